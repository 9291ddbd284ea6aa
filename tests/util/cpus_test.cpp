#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <string>

#include "util/cpus.h"

namespace latchkey {
namespace {

TEST(CPUQuota, WholeCPUsRoundedUp) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  const Case v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},     {"150000 100000", 2},
      {"50000 100000\n", 1},          {"1200000 100000\n", 12},   {"", std::nullopt},
      {"100000", std::nullopt},       {"0 100000", std::nullopt}, {"abc 100000", std::nullopt},
  };
  for (const auto& c : v2) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CPUQuotaFromCgroupV2(c.text), c.want);
  }
  EXPECT_EQ(CPUQuotaFromCgroupV1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CPUQuotaFromCgroupV1("250000\n", "100000\n"), 3u);
  EXPECT_EQ(CPUQuotaFromCgroupV1("100000\n", "0\n"), std::nullopt);
}

TEST(UsableCPUs, NoMoreThanTheAffinityMaskAllows) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(UsableCPUs(), 1u);
  EXPECT_LE(UsableCPUs(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace latchkey
