/*
 * Gives a test a scratch folder and runs a program as a child, returning its output, how it ended
 * and its peak memory. RunChild prepares pipes and environment before the fork; the child then
 * arranges descriptors, mounts, folder and limits before execve. The parent reads both pipes to
 * their end and only then waits. Failures of pipe2 and fork throw in the parent, while a checked
 * step that fails in the child shows up as an exit status.
 */
#include "testing/test_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace notesum::testing_support {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "notesum-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempFolder::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream(File(name), std::ios::binary) << bytes;
}

std::optional<std::string> TempFolder::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Polls both pipes together: reading one to its end first could hang once the child blocks on the
// other, full one. Takes over both descriptors and closes each when its read ends.
void DrainBoth(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up can arrive without POLLIN and the read then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes it.
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
}

}  // namespace

ChildResult RunChild(const std::string& binary, const std::string& folder,
                     const ChildOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& e : options.environment) env_strings.push_back(e);
  std::vector<char*> env;
  env.reserve(env_strings.size() + 1);
  // Pointers are taken only once every string is in place, as growth of env_strings could move
  // them.
  for (std::string& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    // Gone at exec: the program gets no descriptor of the test's own that it
    // did not ask for, and descriptor limits mean for it what they mean for
    // a program started from a shell.
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Copies made by dup2 lack the close-on-exec flag, so these three outlive execve.
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Nor any that the test runner left open to it. Marked, not closed: a
    // program started as /proc/self/fd/N is still found.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    if (options.close_stdin) close(0);
    if (options.close_stdout) close(1);
    if (options.close_stderr) close(2);
    if (options.stderr_unread) {
      int unread[2];
      if (pipe(unread) != 0) _exit(kChildSetUpFailed);
      close(unread[0]);
      dup2(unread[1], 2);
    }
    // Mounts are made private first, so that the changes after it do not spread to the parent's
    // namespace.
    if ((options.without_dev_null || options.without_proc) &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         (options.without_dev_null && mount("none", "/dev", "tmpfs", 0, nullptr) != 0) ||
         (options.without_proc && umount2("/proc", MNT_DETACH) != 0))) {
      _exit(kChildNoNamespace);
    }
    if (chdir(folder.c_str()) != 0) _exit(kChildSetUpFailed);
    if (options.remove_folder_first && rmdir(folder.c_str()) != 0) _exit(kChildSetUpFailed);
    // Set late, so the limits do not hinder the steps above.
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(kChildSetUpFailed);
    }
    // Kept across exec: a program that hangs still ends, and the test with it.
    if (options.alarm_seconds > 0) alarm(options.alarm_seconds);
    const std::string& name = options.program_name.empty() ? binary : options.program_name;
    char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
    execve(binary.c_str(), argv, env.data());
    // Reached only when execve fails.
    _exit(126);
  }
  // While the parent held a write end, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult result;
  DrainBoth(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Exit with 3 gives exit_status 3 and signal 0; death by SIGALRM leaves exit_status at -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

}  // namespace notesum::testing_support
