#include "support/private_stores.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

}  // namespace

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "latchkey-redis-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  EXPECT_FALSE(path_.empty());
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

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
  Stop();
  std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool PrivatePostgres::Start() { return run("start_postgres '" + dir_ + "' " + std::to_string(port_)); }

bool PrivatePostgres::Stop() { return run("stop_postgres '" + dir_ + "'"); }

std::string PrivatePostgres::URL() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres?sslmode=disable&pool_max_conns=2";
}

bool PrivatePostgres::run(const std::string& step) {
  std::string cmd = "bash -c '. \"$0\"/scripts/lib/stores.sh && " + escape(step) + "' " LATCHKEY_SOURCE_DIR;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace latchkey::testing
