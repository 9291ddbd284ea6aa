// When consents were last used, written in batches off the requests' path:
// a use is noted at once, and the uses of an interval go to PostgreSQL in
// one statement from a thread of their own. What is noted when the object
// goes (the service stopping) is written then; a failed write is tried
// again with the next batch.
//
//   ConsentTouches touches(oauth_repo, std::chrono::milliseconds(500));
//   touches.Note(user_id, client_row_id);
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "repositories/oauth_repository.h"
#include "util/time.h"
#include "util/uuid.h"

namespace latchkey::services {

class ConsentTouches {
 public:
  ConsentTouches(std::shared_ptr<repositories::OAuthRepo> oauth, std::chrono::milliseconds interval);
  ~ConsentTouches();  // writes what is noted
  ConsentTouches(const ConsentTouches&) = delete;
  ConsentTouches& operator=(const ConsentTouches&) = delete;

  // The consent of user and client (its row id) was used now.
  void Note(const UUID& user, const UUID& client);
  // Writes what is noted now, on the calling thread.
  void Flush();

 private:
  void run();

  std::shared_ptr<repositories::OAuthRepo> oauth_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::pair<UUID, UUID>, Time> noted_;  // the latest use of each pair
  std::mutex writing_;                           // one batch at a time
  bool stopping_ = false;
  std::thread thread_;  // started by the first note
};

}  // namespace latchkey::services
