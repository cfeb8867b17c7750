#include "app/cpu_quota.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_process.h"

namespace notesum {
namespace {

using namespace std::string_literals;
using testing_support::TempFolder;

// A root of its own: /proc/self/cgroup and the files under /sys/fs/cgroup,
// each given by its path under the root and its text; a text of "/" makes a
// folder there instead, which cannot be read as a file.
using Files = std::vector<std::pair<std::string, std::string>>;

void Lay(const std::string& root, const Files& files) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path file = root + path;
    std::filesystem::create_directories(file.parent_path());
    if (text == "/") {
      std::filesystem::create_directories(file);
    } else {
      std::ofstream(file) << text;
    }
  }
}

std::optional<int> LimitOf(const Files& files) {
  const TempFolder root;
  Lay(root.path(), files);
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
      {"both, v1's the least",
       {{"/proc/self/cgroup", v1 + v2},
        {v1_dir + "cpu.cfs_quota_us", "200000\n"},
        {v1_dir + "cpu.cfs_period_us", "100000\n"},
        {v2_dir + "cpu.max", "400000 100000\n"}},
       2},
      {"both, the least first",
       {{"/proc/self/cgroup", v2 + v1},
        {v1_dir + "cpu.cfs_quota_us", "400000\n"},
        {v1_dir + "cpu.cfs_period_us", "100000\n"},
        {v2_dir + "cpu.max", "200000 100000\n"}},
       2},
      {"fifteen CPUs", {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "1500000 100000\n"}}, 15},
      {"a quota of 0",
       {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "0 100000\n"}},
       std::nullopt},
      {"a period of 0",
       {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "100000 0\n"}},
       std::nullopt},
      {"a quota past 64 bits",
       {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "99999999999999999999 100000\n"}},
       std::nullopt},
      {"more CPUs than an int counts",
       {{"/proc/self/cgroup", v2}, {v2_dir + "cpu.max", "9999999999999 1\n"}},
       std::numeric_limits<int>::max()},
      {"a list with no LF at its end",
       {{"/proc/self/cgroup", "0::/user.slice/run.scope"}, {v2_dir + "cpu.max", "200000 100000\n"}},
       2},
      {"lines that name no cgroup",
       {{"/proc/self/cgroup", "\nx\n7:y\n" + v2}, {v2_dir + "cpu.max", "200000 100000\n"}},
       2},
      {"quotas above the mount are no cgroup's",
       {{"/proc/self/cgroup", v2},
        {"/sys/fs/cpu.max", "100000 100000\n"},
        {"/sys/cpu.max", "100000 100000\n"},
        {"/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"v1, files of one byte",
       {{"/proc/self/cgroup", v1},
        {v1_dir + "cpu.cfs_quota_us", "4"},
        {v1_dir + "cpu.cfs_period_us", "1"}},
       4},
      {"v1, a period shorter than the quota",
       {{"/proc/self/cgroup", v1},
        {v1_dir + "cpu.cfs_quota_us", "80\n"},
        {v1_dir + "cpu.cfs_period_us", "2"}},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LimitOf(c.files), c.limit);
  }
}

TEST(CpuQuotaTest, AV1QuotaIsTheCpuControllersAlone) {
  // The list of a v1 line names the cpu controller itself, anywhere in it;
  // its path, which may hold commas, is no part of it.
  const struct {
    const char* list;
    std::optional<int> limit;
  } cases[] = {
      {"cpu", 3},
      {"cpu,cpuacct", 3},
      {"cpuacct,cpu", 3},
      {"blkio,cpu", 3},
      {"cpuset,cpuacct,cpu", 3},
      {"cpuacct", std::nullopt},
      {"cpuset", std::nullopt},
      {"cp", std::nullopt},
      {"cpv", std::nullopt},
      {"xcpu", std::nullopt},
      {"cpuacct,cpuset", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string dir = "/sys/fs/cgroup/"s + c.list + "/x,cpu/";
    EXPECT_EQ(LimitOf({{"/proc/self/cgroup", "4:"s + c.list + ":/x,cpu\n"},
                       {dir + "cpu.cfs_quota_us", "300000\n"},
                       {dir + "cpu.cfs_period_us", "100000\n"}}),
              c.limit);
  }
}

TEST(CpuQuotaTest, APathTooLongForTheBufferIsNoQuota) {
  // Paths up to 4095 bytes are read; a longer one, which no file can have,
  // is never put together.
  const TempFolder root;
  const std::string mount = root.path() + "/sys/fs/cgroup";
  // A cgroup path that makes the quota file's path `size` bytes long.
  const auto path_of = [&](std::size_t size) {
    std::string path;
    const std::size_t want = size - mount.size() - std::string("/cpu.max").size();
    // Folders of 200 bytes, and one of 50 to 250 to end it.
    while (want - path.size() > 250) {
      path += '/';
      path.append(200, 'd');
    }
    path += '/';
    path.append(want - path.size(), 'd');
    return path;
  };
  const std::string fits = path_of(4095);
  Lay(root.path(), {{"/sys/fs/cgroup" + fits + "/cpu.max", "200000 100000\n"},
                    {"/sys/fs/cgroup/cpu.max", "700000 100000\n"}});
  const auto limit = [&](const std::string& cgroup) {
    std::ofstream(root.path() + "/proc/self/cgroup") << "0::" << cgroup << "\n";
    return CgroupCpuLimit(root.path().c_str());
  };
  std::filesystem::create_directories(root.path() + "/proc/self");
  EXPECT_EQ(limit(fits), 2);
  // One byte more for its quota file: only the levels above it are read.
  EXPECT_EQ(limit(fits + "e"), 7);
  // A path that does not fit beside the mount: not even those.
  EXPECT_EQ(limit(fits + std::string(4096 - (mount.size() + fits.size()), 'e')), std::nullopt);
  EXPECT_EQ(limit(fits + "/" + std::string(200, 'e')), std::nullopt);
  // A root whose list's path is 4096 bytes long, or longer than the buffer.
  const std::string list = "/proc/self/cgroup";
  EXPECT_EQ(CgroupCpuLimit(std::string(4096 - list.size(), '/').c_str()), std::nullopt);
  EXPECT_EQ(CgroupCpuLimit(std::string(5000, '/').c_str()), std::nullopt);
}

TEST(CpuQuotaTest, AListLongerThanTheBufferIsNoQuota) {
  // Lines of other controllers in front of the v2 one, the whole 4095 bytes
  // long, or 4096: a list cut short would have named another cgroup.
  const std::string v2 = "0::/ab\n";
  for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}}) {
    std::string list;
    while (list.size() + v2.size() < size) {
      const std::size_t room = size - v2.size() - list.size();
      list += "9:pids:/";
      list.append(std::min<std::size_t>(room, 100) - 9, 'p');
      list += '\n';
    }
    list += v2;
    ASSERT_EQ(list.size(), size);
    SCOPED_TRACE(size);
    EXPECT_EQ(LimitOf({{"/proc/self/cgroup", list},
                       {"/sys/fs/cgroup/ab/cpu.max", "200000 100000\n"},
                       {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}}),
              size < 4096 ? std::optional<int>(2) : std::nullopt);
  }
}

TEST(CpuQuotaTest, AFileReadInPiecesIsReadWhole) {
  // A list that arrives in pieces, one of a byte, as a pipe gives it: the
  // quota of the whole path, not of a part of it.
  const TempFolder root;
  Lay(root.path(), {{"/sys/fs/cgroup/abc/cpu.max", "300000 100000\n"},
                    {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}});
  std::filesystem::create_directories(root.path() + "/proc/self");
  const std::string list = root.path() + "/proc/self/cgroup";
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(list.c_str(), O_WRONLY | O_CLOEXEC);
    for (const std::string piece : {"0::/", "a", "bc\n"}) {
      if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
  });
  const std::optional<int> limit = CgroupCpuLimit(root.path().c_str());
  writer.join();
  EXPECT_EQ(limit, 3);
}

TEST(CpuQuotaTest, TheFilesAreReadWhateverTheDescriptorsAndErrno) {
  // Descriptor 0 free, so that the first file read takes it, and a stale
  // EINTR: the quota all the same. No descriptor is left open, whether the
  // files could be read or not (a folder, a list too long).
  const TempFolder root;
  Lay(root.path(),
      {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000 100000"}});
  const auto descriptors = [] {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
  };
  const auto before = descriptors();
  const int in = dup(0);
  ASSERT_GE(in, 0);
  close(0);
  const std::optional<int> without_0 = CgroupCpuLimit(root.path().c_str());
  dup2(in, 0);
  close(in);
  errno = EINTR;
  const std::optional<int> stale = CgroupCpuLimit(root.path().c_str());
  EXPECT_EQ(without_0, 2);
  EXPECT_EQ(stale, 2);
  const TempFolder unreadable;
  Lay(unreadable.path(), {{"/proc/self/cgroup", "0::/a\n0::/b\n"},
                          {"/sys/fs/cgroup/a/cpu.max", "/"},
                          {"/sys/fs/cgroup/b/cpu.max", std::string(5000, '1')}});
  EXPECT_EQ(CgroupCpuLimit(unreadable.path().c_str()), std::nullopt);
  EXPECT_EQ(descriptors(), before);
}

}  // namespace
}  // namespace notesum
