/*
 * Counts the CPUs the process may use. It reads the affinity mask with a buffer that grows until
 * the kernel accepts it. It lowers that count to the smallest cgroup quota found on the process's
 * cgroup or any of its ancestors, and never goes below 1. The parsing helpers turn quota text into
 * whole CPUs, rounded up, and treat unreadable or malformed input as no limit, 0.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace ostrel {
namespace {

std::optional<std::string> readSmall(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A whole decimal number above zero; 0 otherwise.
std::int64_t positive(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0 ? v : 0;
}

unsigned wholeCpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up: a quota of 150000 over a period of 100000 gives 1 plus 1, so 2 CPUs.
  std::int64_t n = quota / period + (quota % period != 0);
  return n > INT_MAX ? INT_MAX : static_cast<unsigned>(n);
}

// The smallest non-zero limit that limitAt gives for base + path and for each
// of its ancestors up to base itself.
template <class F>
unsigned smallestUpwards(const std::string& base, std::string_view path, F limitAt) {
  unsigned best = 0;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    unsigned n = limitAt(base + std::string(path));
    if (n != 0 && (best == 0 || n < best)) best = n;
    if (path.empty()) return best;
    // Cuts the last component: "/a/b" becomes "/a" and then empty, so base is read last; a path
    // without a slash goes straight to empty.
    path = path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
  }
}

bool listsCpu(std::string_view controllers) {
  while (!controllers.empty()) {
    std::size_t comma = controllers.find(',');
    // Each comma-separated item must equal "cpu" exactly: "cpu,cpuacct" matches, but "cpuacct"
    // alone does not.
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

unsigned affinityCpus() {
  // Masks larger than CPU_SETSIZE for machines with more CPUs than that.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return static_cast<unsigned>(n);
    }
    CPU_FREE(set);
    // EINVAL means the mask was too small, so the loop doubles it, up to 1 << 20 CPUs; any other
    // error gives 0.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

unsigned cpuMaxLimit(std::string_view cpuMax) {
  cpuMax = trim(cpuMax);
  std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  // A quota of "max" fails to parse, so positive gives 0 and wholeCpus reports no limit.
  return wholeCpus(positive(cpuMax.substr(0, space)), positive(trim(cpuMax.substr(space + 1))));
}

unsigned cfsQuotaLimit(std::string_view quotaUs, std::string_view periodUs) {
  return wholeCpus(positive(trim(quotaUs)), positive(trim(periodUs)));
}

unsigned cgroupCpuLimit(std::string_view selfCgroup, const std::string& root) {
  namespace fs = std::filesystem;
  std::optional<std::string> unified;
  std::istringstream lines{std::string(selfCgroup)};
  std::string line;
  // Lines are "hierarchy-id:controllers:path".
  while (std::getline(lines, line)) {
    std::size_t a = line.find(':');
    std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string_view id = std::string_view(line).substr(0, a);
    std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    std::string_view path = std::string_view(line).substr(b + 1);
    if (listsCpu(controllers)) {
      std::error_code ec;
      std::string base = root + "/" + std::string(controllers);
      // The joined list, such as root/cpu,cpuacct, may not exist as a directory; root/cpu is tried
      // then.
      if (!fs::is_directory(base, ec)) base = root + "/cpu";
      return smallestUpwards(base, path, [](const std::string& dir) {
        auto quota = readSmall(dir + "/cpu.cfs_quota_us");
        auto period = readSmall(dir + "/cpu.cfs_period_us");
        return quota && period ? cfsQuotaLimit(*quota, *period) : 0u;
      });
    }
    // The v2 line "0::path" is only a fallback: a v1 cpu line returns first, even when it comes
    // later.
    if (id == "0" && controllers.empty()) unified = std::string(path);
  }
  if (!unified) return 0;
  return smallestUpwards(root, *unified, [](const std::string& dir) {
    auto max = readSmall(dir + "/cpu.max");
    return max ? cpuMaxLimit(*max) : 0u;
  });
}

unsigned usableCpus() {
  unsigned n = affinityCpus();
  if (n == 0) n = std::thread::hardware_concurrency();
  unsigned quota = cgroupCpuLimit(readSmall("/proc/self/cgroup").value_or(""), "/sys/fs/cgroup");
  // The quota only lowers the count; when the CPU count came back 0 the quota stands alone, and
  // max then keeps the result at least 1.
  if (quota != 0 && (n == 0 || quota < n)) n = quota;
  return std::max(n, 1u);
}

}  // namespace ostrel
