#include "app/module.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace notesum {
namespace {

TEST(LearnModuleTest, WithoutProcTheNameIsTheExecutedFilesNotTheOneInvoked) {
  // Where /proc is not mounted the program's path cannot be read there; its
  // name is that of the file the kernel executed, whatever name it was
  // started by. Learnt in a child of its own, in a mount namespace without
  // /proc, under another invoked name.
  const std::string running = std::filesystem::read_symlink("/proc/self/exe").filename();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0) {
      _exit(2);
    }
    char other[] = "/somewhere/other-name";
    program_invocation_name = other;
    program_invocation_short_name = other + std::strlen("/somewhere/");
    LearnModule();
    _exit(ModuleName() == running ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace notesum
