// Other ways to reach one file: a FUSE passthrough view, an overlay mount, a
// loop device. Each is made in a mount namespace of the test's own, so that
// nothing it mounts is seen outside the test, and each says why it could not
// be made, for the test to skip with that reason.
#ifndef NOTESUM_TESTING_VIEWS_H_
#define NOTESUM_TESTING_VIEWS_H_

#include <sys/types.h>

#include <string>

namespace notesum::testing_support {

// Moves this process, and the children it starts from now on, into a mount
// namespace of its own. Empty when it did, otherwise why not.
std::string EnterOwnMountNamespace();

// `view` shows the folder `real` through bindfs: the same files under a
// device of the view's own. Unmounted when the object goes away.
class BindfsView {
 public:
  BindfsView(const std::string& real, const std::string& view);
  ~BindfsView();
  BindfsView(const BindfsView&) = delete;
  BindfsView& operator=(const BindfsView&) = delete;

  // Empty once the view is up, otherwise why it is not.
  const std::string& failure() const { return failure_; }

 private:
  std::string view_;
  bool mounted_ = false;
  std::string failure_;
};

// An overlay of `lower` and `upper` (with `work` beside it) at `merged`.
class OverlayMount {
 public:
  OverlayMount(const std::string& lower, const std::string& upper, const std::string& work,
               const std::string& merged);
  ~OverlayMount();
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;

  const std::string& failure() const { return failure_; }

 private:
  std::string merged_;
  std::string failure_;
};

// A loop device over the file `backing`, detached when the object goes away.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& backing);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& failure() const { return failure_; }
  // Its device number, for device nodes of its own.
  dev_t device_number() const { return device_number_; }

 private:
  int fd_ = -1;
  dev_t device_number_ = 0;
  std::string failure_;
};

}  // namespace notesum::testing_support

#endif  // NOTESUM_TESTING_VIEWS_H_
