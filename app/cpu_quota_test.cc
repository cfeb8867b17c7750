#include "app/cpu_quota.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_process.h"

namespace notesum {
namespace {

using testing_support::TempFolder;

// A root of its own: /proc/self/cgroup and the files under /sys/fs/cgroup,
// each given by its path under the root and its text; a text of "/" makes a
// folder there instead, which cannot be read as a file.
std::optional<int> LimitOf(const std::vector<std::pair<std::string, std::string>>& files) {
  const TempFolder root;
  for (const auto& [path, text] : files) {
    const std::filesystem::path file = root.path() + path;
    std::filesystem::create_directories(file.parent_path());
    if (text == "/") {
      std::filesystem::create_directories(file);
    } else {
      std::ofstream(file) << text;
    }
  }
  return CgroupCpuLimit(root.path().c_str());
}

TEST(CpuQuotaTest, TheLeastQuotaOfTheProcesssCgroupAndItsParents) {
  const std::string v2 = "0::/user.slice/run.scope\n";
  const std::string v2_dir = "/sys/fs/cgroup/user.slice/run.scope/";
  const std::string v2_parent = "/sys/fs/cgroup/user.slice/";
  const std::string v1 = "12:memory:/a\n4:cpu,cpuacct:/a/b\n3:cpuset:/\n";
  const std::string v1_dir = "/sys/fs/cgroup/cpu,cpuacct/a/b/";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<int> limit;
  };
  const Case cases[] = {
      {"no files at all", {}, std::nullopt},
      {"no cgroup files", {{"/proc/self/cgroup", v2}}, std::nullopt},
      {"no quota", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "max 100000\n"}}, std::nullopt},
      {"two CPUs", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "200000 100000\n"}}, 2},
      {"a CPU and a half", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "150000 100000\n"}}, 1},
      {"a fraction of a CPU", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "20000 100000"}}, 1},
      {"a parent's quota below its own",
       {{"/proc/self/cgroup", v2},
        {v2_dir + "cpu.max", "800000 100000\n"},
        {v2_parent + "cpu.max", "300000 100000\n"}},
       3},
      {"a parent's quota, none of its own",
       {{"/proc/self/cgroup", v2},
        {v2_dir + "cpu.max", "max 100000\n"},
        {v2_parent + "cpu.max", "400000 50000\n"}},
       8},
      // A container's own mount shows its cgroup as the top, its path the
      // host's.
      {"the top of the mount", {{"/proc/self/cgroup", v2}, {"/sys/fs/cgroup/cpu.max", "5 1\n"}}, 5},
      {"an unreadable quota", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "/"}}, std::nullopt},
      {"an unreadable cgroup list",
       {{"/proc/self/cgroup", "/"}, {v2_dir + "cpu.max", "2 1"}},
       std::nullopt},
      {"no number",
       {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "two 100000\n"}},
       std::nullopt},
      {"no period", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "200000\n"}}, std::nullopt},
      {"v1, four CPUs",
       {{"/proc/self/cgroup", v1},
        {v1_dir + "cpu.cfs_quota_us", "400000\n"},
        {v1_dir + "cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1, no quota",
       {{"/proc/self/cgroup", v1},
        {v1_dir + "cpu.cfs_quota_us", "-1\n"},
        {v1_dir + "cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, no period",
       {{"/proc/self/cgroup", v1}, {v1_dir + "cpu.cfs_quota_us", "400000\n"}},
       std::nullopt},
      {"v1, mounted as cpu alone",
       {{"/proc/self/cgroup", "2:cpu:/\n1:cpuacct:/\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, linked as cpu",
       {{"/proc/self/cgroup", v1},
        {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, the cpuset and cpuacct controllers are not the cpu one",
       {{"/proc/self/cgroup", "3:cpuset:/\n2:cpuacct:/\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"both, the least",
       {{"/proc/self/cgroup", v1 + v2},
        {v1_dir + "cpu.cfs_quota_us", "400000\n"},
        {v1_dir + "cpu.cfs_period_us", "100000\n"},
        {v2_dir + "cpu.max", "200000 100000\n"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LimitOf(c.files), c.limit);
  }
}

}  // namespace
}  // namespace notesum
