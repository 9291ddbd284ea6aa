#include "support/private_stores.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/redis.h"
#include "support/sockets.h"

namespace latchkey::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Quotes text for use inside a single-quoted shell word.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// The parent process of pid, or 0.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

bool PrivateRedis::Start() {
  std::vector<std::string> argv{"redis-server", "--save", "", "--appendonly", "no", "--dir", Dir()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("redis-server", cargv.data());
    ::_exit(127);
  }
  auto options = db::ParseRedisURL(ready_url_);
  EXPECT_TRUE(options.has_value()) << ready_url_;
  if (!options) return false;
  db::RedisClient probe(*options);
  for (int i = 0; i < 200; ++i) {
    if (probe.Ping(500ms) == nullptr) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

void PrivateRedis::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PrivatePostgres::PrivatePostgres() {
  char dir[] = "/tmp/latchkey_pg_restart_XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  port_ = FreeLoopbackPort();
}

PrivatePostgres::~PrivatePostgres() {
  if (dir_.empty()) return;
  if (frozen_) Thaw();
  Stop();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool PrivatePostgres::Start() { return run("start_postgres '" + dir_ + "' " + std::to_string(port_)); }

bool PrivatePostgres::Stop() { return run("stop_postgres '" + dir_ + "'"); }

std::string PrivatePostgres::URL() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&pool_max_conns=2";
}

bool PrivatePostgres::Freeze() {
  frozen_ = signalAll(SIGSTOP);
  return frozen_;
}

bool PrivatePostgres::Thaw() {
  const bool ok = signalAll(SIGCONT);
  if (ok) frozen_ = false;
  return ok;
}

bool PrivatePostgres::run(const std::string& step) {
  std::string cmd = "bash -c '. \"$0\"/scripts/lib/stores.sh && " + escape(step) + "' " LATCHKEY_SOURCE_DIR;
  return std::system(cmd.c_str()) == 0;
}

// The postmaster's process id is the first line of postmaster.pid in the
// cluster's folder (which the store scripts may have moved); its children
// are the backends and helpers.
bool PrivatePostgres::signalAll(int sig) {
  const std::string step = "head -n 1 \"$(pg_dir '" + dir_ + "')/data/postmaster.pid\"";
  FILE* out =
      ::popen(("bash -c '. \"$0\"/scripts/lib/stores.sh && " + escape(step) + "' " LATCHKEY_SOURCE_DIR).c_str(), "r");
  if (out == nullptr) return false;
  char buf[32] = {};
  const bool read = std::fgets(buf, sizeof buf, out) != nullptr;
  ::pclose(out);
  const pid_t postmaster = read ? static_cast<pid_t>(std::atol(buf)) : 0;
  if (postmaster <= 0) return false;
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (parentOf(pid) == postmaster) children.push_back(pid);
  }
  // Parent first on the way down, children first on the way up: nothing
  // runs while its peers are still stopped half-way.
  if (sig == SIGSTOP && ::kill(postmaster, sig) != 0) return false;
  for (pid_t child : children) ::kill(child, sig);
  if (sig != SIGSTOP && ::kill(postmaster, sig) != 0) return false;
  return true;
}

}  // namespace latchkey::testing
