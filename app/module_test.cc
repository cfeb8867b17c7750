#include "app/module.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace notesum {
namespace {

TEST(LearnModuleTest, WithoutProcTheNameIsTheOneInvoked) {
  // Where /proc is not mounted the program's path cannot be read, and its
  // name is the one it was started by. Learnt in a child of its own, in a
  // mount namespace with an empty /proc.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      _exit(2);
    }
    LearnModule();
    std::string_view invoked = program_invocation_name;
    invoked.remove_prefix(invoked.rfind('/') + 1);
    _exit(ModuleName() == invoked ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace notesum
