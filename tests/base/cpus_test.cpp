/*
 * Checks how the CPU count is worked out from three sources: cgroup v2 cpu.max text, cgroup v1
 * quota and period files, and the thread's affinity mask. Parsers get raw file text, and
 * cgroupCpuLimit gets the text of /proc/self/cgroup plus a root folder. CgroupTree builds that
 * root in a scratch folder and removes it again, so each case gets its own tree. Zero means "no
 * limit found": no quota, malformed text or a missing controller. A quota rounds up to whole CPUs.
 */
#include "base/cpus.h"

#include <sched.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(Cpus, QuotaFileContents) {
  struct Case {
    const char* text;
    unsigned want;
  };
  // Quota over period rounds up, so 150000/100000 gives 2 and 1000/100000 still gives 1. "max", a
  // zero period, a negative or fractional quota, or a third field gives 0. Spaces around the two
  // fields are accepted.
  const Case v2[] = {{"max 100000\n", 0},
                     {"100000 100000\n", 1},
                     {"150000 100000\n", 2},
                     {"1000 100000", 1},
                     {"200000 100000", 2},
                     {"250000 100000", 3},
                     {"", 0},
                     {"100000", 0},
                     {"abc 100000", 0},
                     {"100000 0", 0},
                     {"-5 100000", 0},
                     {"1.5 1", 0},
                     {"100000 100000 7", 0},
                     {" 300000 100000 ", 3}};
  for (const auto& c : v2) {
    EXPECT_EQ(cpuMaxLimit(c.text), c.want) << '"' << c.text << '"';
  }
  struct V1 {
    const char* quota;
    const char* period;
    unsigned want;
  };
  // A v1 quota of -1 means unlimited, so it gives 0. 400001/100000 rounds up to 5.
  const V1 v1[] = {{"-1\n", "100000\n", 0}, {"50000\n", "100000\n", 1}, {"400000\n", "100000\n", 4},
                   {"400001", "100000", 5}, {"400000", "0", 0},         {"", "100000", 0}};
  for (const auto& c : v1) {
    EXPECT_EQ(cfsQuotaLimit(c.quota, c.period), c.want) << c.quota << " / " << c.period;
  }
}

// A cgroup file system tree in a scratch folder: relative path -> contents.
class CgroupTree {
 public:
  explicit CgroupTree(const std::map<std::string, std::string>& files) {
    // mkdtemp fills in the XXXXXX in place, so it needs the string's own writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "ostrel-cgroup-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const auto& [path, text] : files) {
      // Parent folders are made first so nested paths such as
      // cpu,cpuacct/docker/abc/cpu.cfs_quota_us can be written.
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << text;
    }
  }
  // Each loop iteration builds a fresh tree, and this removes it before the next case.
  ~CgroupTree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(Cpus, CgroupQuotaFromTheHierarchy) {
  struct Case {
    const char* name;
    std::string self;  // /proc/self/cgroup
    std::map<std::string, std::string> files;
    unsigned want;
  };
  // The smallest quota along the path from the root to the process's cgroup wins, so a parent's 2
  // caps a child's 4. When the cgroup's path is absent under the root, the root's cpu.max counts:
  // 300000/50000 gives 6. A malformed file is skipped rather than ending the search.
  const Case cases[] = {
      {"v2 without a quota",
       "0::/system.slice/ostreld.service\n",
       {{"system.slice/ostreld.service/cpu.max", "max 100000\n"}},
       0},
      {"v2 one and a half CPUs round up",
       "0::/system.slice/ostreld.service\n",
       {{"system.slice/ostreld.service/cpu.max", "150000 100000\n"}},
       2},
      {"v2 a parent's quota caps the child's",
       "0::/kubepods/pod1/c1\n",
       {{"kubepods/pod1/cpu.max", "200000 100000\n"}, {"kubepods/pod1/c1/cpu.max", "400000 100000\n"}},
       2},
      {"v2 the child's smaller quota wins",
       "0::/kubepods/pod1/c1\n",
       {{"kubepods/cpu.max", "max 100000\n"}, {"kubepods/pod1/c1/cpu.max", "50000 100000\n"}},
       1},
      {"v2 container with its own cgroup namespace", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v2 host path not mounted here: the mounted root counts",
       "0::/docker/abc\n",
       {{"cpu.max", "300000 50000\n"}},
       6},
      {"v2 no cpu controller (no cpu.max anywhere)", "0::/user.slice\n", {{"user.slice/cgroup.procs", ""}}, 0},
      {"v1 cpu,cpuacct",
       "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota",
       "4:cpu,cpuacct:/\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 mounted as cpu only",
       "3:cpuacct,cpu:/svc\n",
       {{"cpu/svc/cpu.cfs_quota_us", "100000\n"}, {"cpu/svc/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 cpuset and cpuacct are not the cpu controller",
       "3:cpuset:/a\n2:cpuacct:/a\n",
       {{"cpuset/a/cpu.cfs_quota_us", "100000\n"}, {"cpuset/a/cpu.cfs_period_us", "100000\n"}},
       0},
      // Hybrid: the cpu controller is on v1; the unified tree holds no cpu.max.
      {"hybrid reads v1",
       "4:cpu:/x\n0::/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "700000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}, {"cpu.max", "100000 100000"}},
       7},
      {"unreadable text", "garbage\n", {{"cpu.max", "100000 100000\n"}}, 0},
      {"no /proc/self/cgroup", "", {{"cpu.max", "100000 100000\n"}}, 0},
      {"malformed quota ignored", "0::/a\n", {{"a/cpu.max", "lots\n"}, {"cpu.max", "400000 100000\n"}}, 4},
  };
  for (const auto& c : cases) {
    CgroupTree tree(c.files);
    EXPECT_EQ(cgroupCpuLimit(c.self, tree.root()), c.want) << c.name;
  }
}

TEST(Cpus, AffinityMaskCountsAndNeverZero) {
  unsigned all = affinityCpus();
  ASSERT_GE(all, 1u);
  // usableCpus stays between 1 and the affinity count.
  EXPECT_LE(usableCpus(), all);
  EXPECT_GE(usableCpus(), 1u);
  // The mask is per thread: pin a thread of our own to one CPU.
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  unsigned pinnedAffinity = 0, pinnedUsable = 0;
  // The pinning happens in a new thread so the test thread's own mask is left unchanged.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // A failed ASSERT here returns only from the lambda; the two counts then stay 0 and the checks
    // below fail.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    pinnedAffinity = affinityCpus();
    pinnedUsable = usableCpus();
  }).join();
  EXPECT_EQ(pinnedAffinity, 1u);
  EXPECT_EQ(pinnedUsable, 1u);
}

}  // namespace
}  // namespace ostrel
