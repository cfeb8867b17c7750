/*
 * Sets up mounts and a loop device for as long as an object lives: the constructor tries and, on
 * trouble, stores the reason in failure_ rather than throwing, and the destructor undoes what was
 * set up. No constructor enters a namespace by itself, so EnterOwnMountNamespace has to be called
 * first, or the mounts appear in the namespace the process already had.
 */
#include "testing/views.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern char** environ;

namespace notesum::testing_support {
namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one. EPERM
// from the overlay mount gives "no overlay mount: Operation not permitted".
std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// A path that stat cannot reach counts as a no, so BindfsView reports a failure then as well.
bool OnDevicesOfTheirOwn(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

}  // namespace

std::string EnterOwnMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return Why("no mount namespace of its own");
  // What is mounted here from now on stays here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Why("mounts cannot be made private");
  }
  return "";
}

BindfsView::BindfsView(const std::string& real, const std::string& view) : view_(view) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    failure_ = Why("no FUSE (/dev/fuse)");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard input and output are redirected; bindfs shares the test's standard error, so its
  // messages still show.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string real_arg = real;
  std::string view_arg = view;
  char name[] = "bindfs";
  char* argv[] = {name, real_arg.data(), view_arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "bindfs", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawnp returns its error number rather than setting errno, which is where Why looks.
    errno = spawned;
    failure_ = Why("bindfs cannot be started (install the bindfs package)");
    return;
  }
  // It returns once the view is mounted and its daemon has gone to the
  // background.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failure_ = "bindfs could not mount the view (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    return;
  }
  // Set before the device check, so that a view turned down there is still unmounted by the
  // destructor.
  mounted_ = true;
  if (!OnDevicesOfTheirOwn(real, view)) failure_ = "the bindfs view shows the real device";
}

BindfsView::~BindfsView() {
  // Unmounting ends the view's daemon.
  if (mounted_) umount2(view_.c_str(), MNT_DETACH);
}

OverlayMount::OverlayMount(const std::string& lower, const std::string& upper,
                           const std::string& work, const std::string& merged)
    : merged_(merged) {
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
    failure_ = Why("no overlay mount");
  }
}

OverlayMount::~OverlayMount() {
  // An empty failure_ doubles as the sign that the mount exists. MNT_DETACH takes it out of the
  // tree even while files in it are still in use.
  if (failure_.empty()) umount2(merged_.c_str(), MNT_DETACH);
}

LoopDevice::LoopDevice(const std::string& backing) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    failure_ = Why("no loop devices (/dev/loop-control)");
    return;
  }
  const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
  // Another test may take the free device first: ask again.
  for (int attempt = 0; attempt < 20 && fd_ < 0 && file >= 0; ++attempt) {
    // This only names a free device and reserves nothing; LOOP_SET_FD claims it, and fails if
    // another process was quicker.
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const int device = open(("/dev/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0) continue;
    if (ioctl(device, LOOP_SET_FD, file) == 0) {
      fd_ = device;
    } else {
      close(device);
    }
  }
  if (fd_ < 0) failure_ = Why("no loop device could be set up");
  // An attached device holds its own reference to the backing file, so this descriptor is no
  // longer needed.
  if (file >= 0) close(file);
  close(control);
  struct stat st;
  // st_rdev is the device the node stands for; st_dev would be the file system that holds the
  // node.
  if (fd_ >= 0 && fstat(fd_, &st) == 0) device_number_ = st.st_rdev;
}

LoopDevice::~LoopDevice() {
  if (fd_ < 0) return;
  ioctl(fd_, LOOP_CLR_FD, 0);
  close(fd_);
}

}  // namespace notesum::testing_support
