// The CPU time a container or a service manager grants the process: the
// cgroup CPU quota, which caps the CPUs worth using below those it may run on.
#ifndef NOTESUM_APP_CPU_QUOTA_H_
#define NOTESUM_APP_CPU_QUOTA_H_

#include <optional>

namespace notesum {

// The CPUs' worth of time per period that the process's cgroup may use, by
// the CPU controller's quota over its period (cgroup v2 "cpu.max", v1
// "cpu.cfs_quota_us" and "cpu.cfs_period_us"), the least of its own cgroup's
// and every parent's under the mount, rounded down and at least 1. Nothing
// where no quota is set, or where the files are missing or cannot be read.
// The cgroups are those "/proc/self/cgroup" names, under "/sys/fs/cgroup":
// both paths are taken under `root`, so that tests can lay out their own.
std::optional<int> CgroupCpuLimit(const char* root = "");

}  // namespace notesum

#endif  // NOTESUM_APP_CPU_QUOTA_H_
