#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace latchkey {
namespace {

// Runs fn with standard error sent to a temporary file and returns what was
// written there.
template <typename Fn>
std::string captureStderr(Fn fn) {
  char path[] = "/tmp/latchkey_log_testXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  return ss.str();
}

TEST(OneLine, JoinsTheLinesOfAMessageWithSingleBlanks) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"connection refused\n\tIs the server running?", "connection refused Is the server running?"},
      {"a\r\nb\n\n\tc", "a b c"},
      {"tab\tinside", "tab inside"},
      {"ends with a break\n", "ends with a break "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(OneLine(c.in), c.want);
  }
}

TEST(LogLine, PrefixesTheLocalTimeAndEndsTheLine) {
  std::string out = captureStderr([] {
    LogLine("starting server on :8080");
    LogLine("already terminated\n");
  });
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    std::string with_newline = l + "\n";
    ASSERT_TRUE(std::regex_match(with_newline, m, line)) << l;
    got.push_back(m[1]);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"starting server on :8080", "already terminated"}));
  EXPECT_EQ(out.back(), '\n');
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kEach = 200;
  // Long lines make a torn write visible.
  std::string out = captureStderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string body(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) LogLine(body);
      });
    }
    for (auto& th : threads) th.join();
  });
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream lines(out);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    ASSERT_EQ(l.size(), 20u + 2000u) << l.substr(0, 80);
    ASSERT_TRUE(std::regex_match(l.substr(0, 20), prefix)) << l.substr(0, 80);
    std::string body = l.substr(20);
    ASSERT_EQ(body, std::string(2000, body[0])) << "a line holds parts of two lines";
  }
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace latchkey
