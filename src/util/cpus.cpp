#include "util/cpus.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace latchkey {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<long long> parseCount(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::size_t> wholeCPUs(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const long long n = (quota + period - 1) / period;
  return static_cast<std::size_t>(n < 1 ? 1 : n);
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The quota of the process's own group: its path comes from
// /proc/self/cgroup, under the usual mount point of either hierarchy.
std::optional<std::size_t> cgroupQuota() {
  auto groups = readFile("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1).
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")}) {
        if (auto max = readFile((dir + "/cpu.max").c_str())) return CPUQuotaFromCgroupV2(*max);
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const std::string& dir : {"/sys/fs/cgroup/cpu,cpuacct" + path, "/sys/fs/cgroup/cpu" + path}) {
        auto quota = readFile((dir + "/cpu.cfs_quota_us").c_str());
        auto period = readFile((dir + "/cpu.cfs_period_us").c_str());
        if (quota && period) return CPUQuotaFromCgroupV1(*quota, *period);
      }
    }
  }
  return std::nullopt;
}

std::size_t affinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

std::optional<std::size_t> CPUQuotaFromCgroupV2(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parseCount(cpu_max.substr(0, space));
  auto period = parseCount(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return wholeCPUs(*quota, *period);
}

std::optional<std::size_t> CPUQuotaFromCgroupV1(std::string_view quota_us, std::string_view period_us) {
  auto quota = parseCount(quota_us);
  auto period = parseCount(period_us);
  if (!quota || !period) return std::nullopt;
  return wholeCPUs(*quota, *period);
}

std::size_t UsableCPUs() {
  static const std::size_t n = [] {
    std::size_t cpus = affinityCPUs();
    if (auto quota = cgroupQuota(); quota && *quota < cpus) cpus = *quota;
    return cpus;
  }();
  return n;
}

}  // namespace latchkey
