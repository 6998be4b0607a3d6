// How many CPUs this process may use: the ones its affinity mask allows
// (taskset, a container's cpuset), lowered to its cgroup's CPU quota (a
// container's or a service's CPU limit), which caps the time the process gets
// on however many CPUs it may run on.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

/// The CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned affinityCpus();

/// A cgroup v2 cpu.max ("quota period", or "max period" for none) as whole
/// CPUs, rounded up; 0 for none and for anything that does not parse.
unsigned cpuMaxLimit(std::string_view cpuMax);

/// The same from cgroup v1's cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us.
unsigned cfsQuotaLimit(std::string_view quotaUs, std::string_view periodUs);

/// The CPU quota in whole CPUs of the cgroup that selfCgroup (the text of
/// /proc/self/cgroup) names, read below root (where the cgroup file systems
/// are mounted, /sys/fs/cgroup): the smallest quota set on that cgroup or on
/// any of its ancestors, since each caps everything below it. A v1 cpu
/// controller is looked for at root/<its controller list> and root/cpu; with
/// none, the unified (v2) hierarchy at root. A path that does not exist below
/// root (a container that sees the host's path but has its own cgroup mounted)
/// is walked up until it does. 0 when no quota is set.
unsigned cgroupCpuLimit(std::string_view selfCgroup, const std::string& root);

/// The number of CPUs the process may use: affinityCpus() (or the machine's
/// count when the mask cannot be read), lowered to the quota of its cgroup,
/// at least 1.
unsigned usableCpus();

}  // namespace ostrel
