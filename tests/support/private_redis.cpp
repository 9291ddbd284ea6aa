#include "support/private_redis.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/redis.h"

namespace latchkey::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "latchkey-redis-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  EXPECT_FALSE(path_.empty());
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

PrivateRedis::PrivateRedis(std::vector<std::string> args, std::string ready_url)
    : args_(std::move(args)), ready_url_(std::move(ready_url)) {}

PrivateRedis::~PrivateRedis() { Stop(); }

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

}  // namespace latchkey::testing
