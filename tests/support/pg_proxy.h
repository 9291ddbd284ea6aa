// A loopback TCP proxy in front of a PostgreSQL server that can lose a
// COMMIT on the way, as a network cut would: the COMMIT itself (the server
// never sees it, its backend stays idle in the transaction) or only its
// answer (the server commits, the client hears nothing). It can also stall
// every connection, old and new, until it is resumed. It reads the client's
// side of the protocol only, so clients must connect with sslmode=disable.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace latchkey::testing {

class PgProxy {
 public:
  enum class Loss { kNone, kCommit, kCommitAnswer };

  // Forwards to the loopback port of server_url (a postgres:// URL).
  explicit PgProxy(const std::string& server_url);
  ~PgProxy();
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  // The server's URL with the proxy's address and sslmode=disable.
  std::string URL() const;

  // The next COMMIT that any connection sends is lost this way; that
  // connection then stays silent in both directions (its server side open)
  // until the proxy ends. then_stall: every connection stalls right after
  // the loss, as Stall() does.
  void LoseNextCommit(Loss loss, bool then_stall = false) {
    stall_after_loss_ = then_stall;
    next_loss_ = loss;
  }
  // True once the armed loss has happened.
  bool Lost() const { return lost_; }
  // Holds every byte in both directions on every connection until Resume.
  void Stall() { stalled_ = true; }
  void Resume() { stalled_ = false; }

  // What clients ask of the server from now on, in order, one entry per
  // message that does work or ends a round trip: "bind <statement>" (a
  // prepared statement run), "query <text>" (a simple query: BEGIN,
  // COMMIT, ...) and "sync" (the client waits for the answer).
  void StartRecording();
  std::vector<std::string> StopRecording();

 private:
  struct Link;
  void acceptLoop();
  void clientToServer(const std::shared_ptr<Link>& link);
  void serverToClient(const std::shared_ptr<Link>& link);

  std::string server_url_;
  int server_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Loss> next_loss_{Loss::kNone};
  std::atomic<bool> lost_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stall_after_loss_{false};
  std::thread acceptor_;
  std::mutex record_mu_;
  bool recording_ = false;
  std::vector<std::string> record_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace latchkey::testing
