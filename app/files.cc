#include "app/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/io_result.h"

namespace notesum {
namespace {

// A current folder that was removed makes every open fail with ENOENT, but
// the cause is the missing folder, not the missing file.
bool CurrentFolderIsGone() {
  struct stat st;
  return stat(".", &st) != 0 || st.st_nlink == 0;
}

void RecordOpenFailure(int error_number) {
  if (error_number == ENOENT && CurrentFolderIsGone()) {
    SetIoResult(kIoPathNotFound);
  } else {
    SetIoResult(IoResultFromErrno(error_number));
  }
}

// Creating a file fails with ENOENT only when a folder on its path is
// missing (also behind a dangling link): the path, not the file, is at fault.
void RecordCreateFailure(int error_number) {
  SetIoResult(error_number == ENOENT ? kIoPathNotFound : IoResultFromErrno(error_number));
}

// Two runs that cut and write one output.txt at once could leave a mix of
// both totals, so each run takes output.txt for itself. The lock is on the
// descriptor, so it holds the file that was opened, whatever becomes of the
// name. False, with errno set, when another holder has it or locking fails;
// a file system that has no locks is gone on without one.
bool LockOrGoWithout(int fd) {
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int OpenRetrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseRecording(int fd) {
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close a descriptor opened since.
  if (close(fd) != 0 && errno != EINTR) SetIoResult(IoResultFromErrno(errno));
}

}  // namespace

void InputFile::Open(const char* name) {
  const int fd = OpenRetrying(name, O_RDONLY);
  if (fd < 0) {
    RecordOpenFailure(errno);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetIoResult(IoResultFromErrno(errno));
    close(fd);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    SetIoResult(kIoAccessDenied);
    return;
  }
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  size_at_open_ = st.st_size;
  modified_at_open_ = st.st_mtim;
}

bool InputFile::IsRegularFile(dev_t device, ino_t inode) const {
  return fd_ >= 0 && regular_ && device_ == device && inode_ == inode;
}

void InputFile::CheckUnchanged() {
  if (fd_ < 0 || !regular_) return;
  // The change time is left out on purpose: chmod, new links and backup
  // tools move it without touching a byte.
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    SetIoResult(IoResultFromErrno(errno));
  } else if (st.st_size != size_at_open_ || !SameTime(st.st_mtim, modified_at_open_)) {
    SetIoResult(kIoSharingViolation);
  }
}

void InputFile::Close() {
  if (fd_ < 0) return;
  CloseRecording(fd_);
  fd_ = -1;
}

void OutputFile::Create(const char* name) {
  const int fd = OpenRetrying(name, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    RecordCreateFailure(errno);
    return;
  }
  fd_ = fd;
  size_ = 0;
}

void OutputFile::Claim(const InputFile& input) {
  if (fd_ < 0) return;
  struct stat st;
  if (fstat(fd_, &st) != 0) return Refuse(IoResultFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return;  // /dev/null and the like: shared by design, nothing to cut
  // Cutting output.txt when it is input.txt would destroy the notes before
  // a byte of them is read.
  if (input.IsRegularFile(st.st_dev, st.st_ino)) return Refuse(kIoSharingViolation);
  if (!LockOrGoWithout(fd_)) {
    return Refuse(errno == EWOULDBLOCK ? kIoSharingViolation : IoResultFromErrno(errno));
  }
  int cut;
  do {
    cut = ftruncate(fd_, 0);
  } while (cut != 0 && errno == EINTR);
  if (cut != 0) Refuse(IoResultFromErrno(errno));
}

void OutputFile::Refuse(std::int32_t code) {
  SetIoResult(code);
  close(fd_);  // unchanged; closing also drops a lock already taken
  fd_ = -1;
}

void OutputFile::Write(std::string_view text) {
  if (fd_ < 0 || text.size() > kCapacity - size_) {
    SetIoResult(kIoAccessDenied);
    return;
  }
  std::memcpy(text_ + size_, text.data(), text.size());
  size_ += text.size();
}

void OutputFile::StoreWaitingText() {
  if (fd_ < 0 || size_ == 0) return;
  std::size_t done = 0;
  // A short write is continued, so nothing of the total is lost silently.
  while (done < size_) {
    const ssize_t put = write(fd_, text_ + done, size_ - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      SetIoResult(IoResultFromErrno(errno));
      break;
    }
    if (put == 0) {  // no progress and no reason given: never spin on it
      SetIoResult(kIoDeviceError);
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  size_ = 0;
}

void OutputFile::Close() {
  if (fd_ < 0) return;
  StoreWaitingText();
  CloseRecording(fd_);
  fd_ = -1;
}

}  // namespace notesum
