#include "util/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace latchkey {
namespace {

const char* kCanonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Both generators: the system's and the per-thread one of request ids.
const std::pair<const char*, UUID (*)()> kGenerators[] = {{"NewUUID", NewUUID}, {"NewPlainUUID", NewPlainUUID}};

TEST(NewUUID, IsRandomVersionFourWithCanonicalLowerCaseText) {
  for (const auto& [name, generate] : kGenerators) {
    SCOPED_TRACE(name);
    UUID id = generate();
    EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);
    std::string text = ToString(id);
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    EXPECT_EQ(ParseUUID(text), id);
  }
}

// Threads seed their own generators: none may repeat another's ids.
TEST(NewUUID, ConcurrentGeneratorsNeverRepeat) {
  constexpr int kThreads = 8, kEach = 2000;
  for (const auto& [name, generate] : kGenerators) {
    SCOPED_TRACE(name);
    std::mutex mu;
    std::set<UUID> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, generate = generate] {
        std::vector<UUID> mine;
        for (int i = 0; i < kEach; ++i) mine.push_back(generate());
        std::lock_guard lock(mu);
        seen.insert(mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  }
}

TEST(ParseUUID, AcceptsEveryDocumentedForm) {
  const char* forms[] = {
      "6ba7b810-9dad-41d1-80b4-00c04fd430c8",          "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",        "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6ba7b8109dad41d180b400c04fd430c8",
  };
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto id = ParseUUID(f);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(ToString(*id), kCanonical);
  }
}

TEST(ParseUUID, RejectsEverythingElse) {
  const char* bad[] = {
      "",
      "6ba7b810-9dad-41d1-80b4-00c04fd430c",    // one digit short
      "6ba7b810-9dad-41d1-80b4-00c04fd430c88",  // one digit long
      "6ba7b8109-dad-41d1-80b4-00c04fd430c8",   // dash misplaced
      "6ba7b810-9dad-41d1-80b4-00c04fd430cg",   // not hex
      "{6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "(6ba7b810-9dad-41d1-80b4-00c04fd430c8)",
      "urn:uid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "urn:uuid:6ba7b8109dad41d180b400c04fd430c8",
      "6ba7b8109dad41d180b400c04fd430c-",
      " 6ba7b810-9dad-41d1-80b4-00c04fd430c8",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseUUID(b).has_value());
  }
}

}  // namespace
}  // namespace latchkey
