/*
 * Tests a cache that remembers which client secret checks succeeded, so that a later identical
 * check can be answered from memory. KeyFor turns a row's id, its stored hash and the presented
 * secret into a key; Remember stores that key with the current time, and Holds tells whether it is
 * still within its lifetime. The tests of expiry and of room pass in a clock they move by hand,
 * while the others run on the default clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "services/client_auth_cache.h"
#include "util/uuid.h"

namespace latchkey::services {
namespace {

using namespace std::chrono_literals;
using Clock = ClientAuthCache::Clock;

// A clock the test moves by hand.
struct ManualClock {
  // Starts an hour past the clock's zero point, so a default-constructed time point lies in the
  // past instead of equalling now.
  Clock::time_point now = Clock::time_point() + 1h;
  // The returned function reads now through this, so the cache sees each move at its next call,
  // and the ManualClock must outlive the cache.
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

constexpr char kHash[] = "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

TEST(ClientAuthCache, KeepsASuccessfulCheckForItsLifetimeOnly) {
  ManualClock clock;
  ClientAuthCache cache(5min, ClientAuthCache::kDefaultCapacity, clock.Fn());
  ASSERT_TRUE(cache.Enabled());
  const UUID id = NewUUID();
  const auto key = cache.KeyFor(id, kHash, "secret");
  EXPECT_FALSE(cache.Holds(key));
  cache.Remember(key);
  EXPECT_TRUE(cache.Holds(key));
  // The lifetime is half-open: at an age of 5min - 1ns the key is held, and one nanosecond later,
  // at exactly 5min, it is gone.
  clock.now += 5min - 1ns;
  EXPECT_TRUE(cache.Holds(key));
  clock.now += 1ns;
  EXPECT_FALSE(cache.Holds(key));
  // A new successful check starts a new lifetime.
  cache.Remember(key);
  EXPECT_TRUE(cache.Holds(key));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ClientAuthCache, AnyOtherRowHashOrSecretMisses) {
  ClientAuthCache cache(5min);
  const UUID id = NewUUID();
  cache.Remember(cache.KeyFor(id, kHash, "secret"));
  struct Case {
    const char* name;
    UUID id;
    std::string hash;
    std::string secret;
  };
  // The last case keeps the joined text of hash and secret the same and moves only the border
  // between them. A key made by plain joining, without lengths or a separator, would hit there.
  const Case cases[] = {
      {"another row with the same hash and secret", NewUUID(), kHash, "secret"},
      {"a changed stored hash", id, std::string(kHash) + "x", "secret"},
      {"another secret", id, kHash, "secreT"},
      {"a longer secret", id, kHash, "secret "},
      {"a part moved from the hash into the secret", id, std::string(kHash).substr(0, 10),
       std::string(kHash).substr(10) + "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache.Holds(cache.KeyFor(c.id, c.hash, c.secret)));
  }
  // The original key still hits, so the misses above come from the changed inputs and not from a
  // lost entry.
  EXPECT_TRUE(cache.Holds(cache.KeyFor(id, kHash, "secret")));
}

TEST(ClientAuthCache, KeysDependOnARandomKeyOfTheirOwn) {
  ClientAuthCache one(5min);
  ClientAuthCache two(5min);
  const UUID id = NewUUID();
  EXPECT_EQ(one.KeyFor(id, kHash, "secret"), one.KeyFor(id, kHash, "secret"));
  EXPECT_NE(one.KeyFor(id, kHash, "secret"), two.KeyFor(id, kHash, "secret"));
  // A thread that alternates between caches, and others, get each cache's
  // own key every time.
  const auto first = one.KeyFor(id, kHash, "secret");
  const auto second = two.KeyFor(id, kHash, "secret");
  // Switching caches on one thread would expose per-thread hashing state that was set up for one
  // cache and then reused for the other.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(two.KeyFor(id, kHash, "secret"), second);
    EXPECT_EQ(one.KeyFor(id, kHash, "secret"), first);
  }
  // A new thread starts without any state left by the calls above. It is joined at once, so the
  // captured references stay valid.
  std::thread([&] {
    EXPECT_EQ(one.KeyFor(id, kHash, "secret"), first);
    EXPECT_EQ(two.KeyFor(id, kHash, "secret"), second);
  }).join();
}

TEST(ClientAuthCache, ZeroLifetimeKeepsNothing) {
  for (std::chrono::nanoseconds ttl : {0ns, -1000000000ns}) {
    ClientAuthCache cache(ttl);
    EXPECT_FALSE(cache.Enabled());
    const auto key = cache.KeyFor(NewUUID(), kHash, "secret");
    // With no lifetime, Remember has no effect but may still be called, so callers can run the
    // same sequence whether or not the cache is enabled.
    cache.Remember(key);
    EXPECT_FALSE(cache.Holds(key));
    EXPECT_EQ(cache.Size(), 0u);
  }
}

TEST(ClientAuthCache, StaysWithinItsRoomAndKeepsTheNewest) {
  ManualClock clock;
  constexpr std::size_t kRoom = 64;
  ClientAuthCache cache(1h, kRoom, clock.Fn());
  std::vector<ClientAuthCache::Key> keys;
  // The 1000 steps of 1ms add up to one second, far below the lifetime of 1h, so the first key can
  // only have left to make room.
  for (int i = 0; i < 1000; ++i) {
    keys.push_back(cache.KeyFor(NewUUID(), kHash, "secret"));
    cache.Remember(keys.back());
    clock.now += 1ms;
    ASSERT_LE(cache.Size(), kRoom);
  }
  EXPECT_TRUE(cache.Holds(keys.back()));
  EXPECT_FALSE(cache.Holds(keys.front()));
}

}  // namespace
}  // namespace latchkey::services
