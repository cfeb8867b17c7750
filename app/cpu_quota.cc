#include "app/cpu_quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace notesum {
namespace {

// Paths and the files read here are small; fixed buffers, so that reading
// them asks for no memory.
constexpr std::size_t kTextSize = 4096;

// `dir` and `name` joined into `path`; false where the path is too long.
bool JoinPath(char (&path)[kTextSize], const char* dir, const char* name) {
  const std::size_t dir_size = std::strlen(dir);
  const std::size_t name_size = std::strlen(name);
  if (dir_size + name_size >= kTextSize) return false;
  std::memmove(path, dir, dir_size);
  std::memcpy(path + dir_size, name, name_size + 1);
  return true;
}

// The text of the file at `path`, ended by a byte 0; false where it cannot
// be read, or holds more than kTextSize - 1 bytes: a list cut short would
// name another cgroup.
bool ReadText(const char* path, char (&text)[kTextSize]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t length = 0;
  ssize_t got = 0;
  do {
    // Up to a byte more than the text may hold, to see that there is one.
    got = read(fd, text + length, kTextSize - length);
    if (got > 0) length += static_cast<std::size_t>(got);
  } while ((got > 0 && length < kTextSize) || (got < 0 && errno == EINTR));
  close(fd);
  if (got < 0 || length == kTextSize) return false;
  text[length] = '\0';
  return true;
}

// A whole positive number at `p`, which it moves past; nothing otherwise.
std::optional<long long> PositiveNumber(const char*& p) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(p, &end, 10);
  if (end == p || errno != 0 || value <= 0) return std::nullopt;
  p = end;
  return value;
}

// The number the file `name` of the folder `dir` begins with, and where it
// ends; nothing where it holds none or cannot be read.
std::optional<long long> NumberIn(const char* dir, const char* name, char (&text)[kTextSize],
                                  const char*& end) {
  char path[kTextSize];
  if (!JoinPath(path, dir, name) || !ReadText(path, text)) return std::nullopt;
  end = text;
  return PositiveNumber(end);
}

// The CPUs that the quota in the cgroup folder `dir` grants; nothing where
// it sets none or its files cannot be read.
std::optional<long long> LevelLimit(const char* dir, bool v2) {
  char text[kTextSize];
  const char* p = nullptr;
  std::optional<long long> quota;
  std::optional<long long> period;
  if (v2) {
    // "<quota> <period>", the quota "max" where there is none.
    quota = NumberIn(dir, "/cpu.max", text, p);
    if (quota && *p == ' ') {
      ++p;
      period = PositiveNumber(p);
    }
  } else {
    // The quota -1 where there is none.
    quota = NumberIn(dir, "/cpu.cfs_quota_us", text, p);
    if (quota) period = NumberIn(dir, "/cpu.cfs_period_us", text, p);
  }
  if (!quota || !period) return std::nullopt;
  return *quota / *period;
}

// The least limit of the cgroup `path` under the mount `mount` and of every
// parent up to the mount itself, which a cgroup namespace or a container's
// own mount may show as the top.
std::optional<long long> LeastLimit(const char* mount, const char* path, bool v2) {
  char dir[kTextSize];
  if (!JoinPath(dir, mount, path)) return std::nullopt;
  // The path's own part of `dir`, cut at its last slash level by level: a
  // path of "/" names the mount itself, read twice.
  char* const own = dir + std::strlen(mount);
  std::optional<long long> least;
  for (;;) {
    if (const std::optional<long long> limit = LevelLimit(dir, v2)) {
      least = least ? std::min(*least, *limit) : *limit;
    }
    char* const slash = std::strrchr(own, '/');
    if (slash == nullptr) break;
    *slash = '\0';
  }
  return least;
}

// Whether the comma-separated list holds `name` itself.
bool ListHolds(const char* list, const char* name) {
  const std::size_t size = std::strlen(name);
  for (const char* p = list;;) {
    const std::size_t length = std::strcspn(p, ",");
    if (length == size && std::strncmp(p, name, size) == 0) return true;
    if (p[length] == '\0') return false;
    p += length + 1;
  }
}

}  // namespace

std::optional<int> CgroupCpuLimit(const char* root) {
  char path[kTextSize];
  char cgroups[kTextSize];
  char mount[kTextSize];
  if (!JoinPath(path, root, "/proc/self/cgroup") || !ReadText(path, cgroups) ||
      !JoinPath(mount, root, "/sys/fs/cgroup")) {
    return std::nullopt;
  }
  std::optional<long long> least;
  // Lines of "<id>:<controllers>:<path>": the one of v2 has no controllers.
  char* rest = nullptr;
  for (char* line = strtok_r(cgroups, "\n", &rest); line != nullptr;
       line = strtok_r(nullptr, "\n", &rest)) {
    char* const controllers = std::strchr(line, ':');
    char* const second = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
    if (second == nullptr) continue;
    // "/<controllers>" in place, the path after it.
    *controllers = '/';
    *second = '\0';
    const char* const cgroup = second + 1;
    std::optional<long long> limit;
    char named[kTextSize];
    if (controllers[1] == '\0') {
      limit = LeastLimit(mount, cgroup, true);
    } else if (ListHolds(controllers + 1, "cpu")) {
      // Mounted under the controllers' names, or linked as "cpu".
      if (!JoinPath(named, mount, controllers) || access(named, F_OK) != 0) {
        JoinPath(named, mount, "/cpu");
      }
      limit = LeastLimit(named, cgroup, false);
    }
    if (limit) least = least ? std::min(*least, *limit) : *limit;
  }
  if (!least) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(*least, 1, std::numeric_limits<int>::max()));
}

}  // namespace notesum
