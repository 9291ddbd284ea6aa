// How many CPUs this process may actually use: the CPUs of its affinity mask,
// lowered to the CPU quota of its control group (rounded up) when one is set.
// The machine's core count says nothing of a container or a pinned process,
// so thread and connection counts are sized from this instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace latchkey {

// At least 1. Read once; later changes of the mask or quota are not seen.
std::size_t UsableCPUs();

// The quota of cgroup v2's cpu.max ("200000 100000" -> 2, "150000 100000" ->
// 2, "max 100000" -> nullopt) or of v1's quota and period in microseconds
// (quota -1 -> nullopt), as whole CPUs rounded up, at least 1.
std::optional<std::size_t> CPUQuotaFromCgroupV2(std::string_view cpu_max);
std::optional<std::size_t> CPUQuotaFromCgroupV1(std::string_view quota_us, std::string_view period_us);

}  // namespace latchkey
