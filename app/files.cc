#include "app/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/io_result.h"
#include "errors/never.h"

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
// both totals, so each run takes output.txt for itself, by both kinds of
// lock that other tools use: whichever one a cooperating tool takes, the
// run sees it. Both are on the open file, not the name, so they hold the
// file that was opened, whatever becomes of the name.
//
// Errors that mean "no such lock here" rather than "held elsewhere": a file
// system without locks (ENOLCK, EOPNOTSUPP), a file that takes none
// (EINVAL), a sandbox without the call (ENOSYS). The run goes on without
// that kind of lock.
bool LockIsMissingHere(int error_number) {
  return error_number == ENOLCK || error_number == EOPNOTSUPP || error_number == EINVAL ||
         error_number == ENOSYS;
}

// The code for a lock that was not taken, or 0 to go on: `held` is the
// errno by which the call says another holder has it.
std::int32_t LockFailure(int error_number, int held) {
  if (error_number == held) return kIoSharingViolation;
  if (LockIsMissingHere(error_number)) return 0;
  return IoResultFromErrno(error_number);
}

// The types fstatfs gives a FUSE file system and an overlay mount.
constexpr FileSystemType kFuse = 0x65735546;
constexpr FileSystemType kOverlay = 0x794c7630;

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

// False, with errno set, when the cut fails.
bool CutToZero(int fd) {
  int cut;
  do {
    cut = ftruncate(fd, 0);
  } while (cut != 0 && errno == EINTR);
  return cut == 0;
}

void CloseRecording(int fd) {
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close a descriptor opened since.
  if (close(fd) != 0 && errno != EINTR) SetIoResult(IoResultFromErrno(errno));
}

}  // namespace

bool PassesThrough(FileSystemType type) { return type == kFuse || type == kOverlay; }

bool IsOneFile(const struct stat& a, FileSystemType a_type, const struct stat& b,
               FileSystemType b_type) {
  if (S_ISBLK(a.st_mode)) return S_ISBLK(b.st_mode) && b.st_rdev == a.st_rdev;
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode) || b.st_ino != a.st_ino) return false;
  if (b.st_dev == a.st_dev) return true;
  // A view passes the inode number through under a device of its own, but
  // not always the attributes: a FUSE view keeps them for a second, so a
  // file just written through the real path shows its old size and times
  // there; an overlay shows a file of its lower layer that it copied up
  // with a change time of the copy's own. Either way the bytes under the
  // two names may be the same.
  if (PassesThrough(a_type) || PassesThrough(b_type)) return true;
  // Elsewhere two distinct files that agree in all of these (a copy on
  // another file system, made with its times, that happens to get the same
  // inode number) are refused too: a refusal is safe, a cut of the notes is
  // not.
  return b.st_size == a.st_size && SameTime(b.st_mtim, a.st_mtim) && SameTime(b.st_ctim, a.st_ctim);
}

void InputFile::Open(const char* name) {
  const int fd = OpenRetrying(name, O_RDONLY);
  if (fd < 0) {
    RecordOpenFailure(errno);
    return;
  }
  struct stat st;
  struct statfs fs;
  if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) {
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
  at_open_ = st;
  file_system_ = fs.f_type;
}

bool InputFile::IsSameFile(const struct stat& other, FileSystemType other_type) const {
  return fd_ >= 0 && IsOneFile(at_open_, file_system_, other, other_type);
}

void InputFile::CheckUnchanged(bool ended_early) {
  if (!IsRegular()) return;
  // A file that ended early has shrunk, whatever fstat says of it now: a
  // view may show its old size still.
  if (ended_early) return SetIoResult(kIoSharingViolation);
  // The change time is left out on purpose: chmod, new links and backup
  // tools move it without touching a byte.
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    SetIoResult(IoResultFromErrno(errno));
  } else if (st.st_size != at_open_.st_size || !SameTime(st.st_mtim, at_open_.st_mtim)) {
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
}

void OutputFile::Claim(const InputFile& input) {
  // The run claims output.txt only once it is created: a failed create
  // ended it at its check.
  if (NOTESUM_NEVER(fd_ < 0)) return;
  struct stat st;
  struct statfs fs;
  if (fstat(fd_, &st) != 0 || fstatfs(fd_, &fs) != 0) return Refuse(IoResultFromErrno(errno));
  regular_ = S_ISREG(st.st_mode);
  // Cutting output.txt when it is input.txt would destroy the notes before
  // a byte of them is read.
  if (input.IsSameFile(st, fs.f_type)) Refuse(kIoSharingViolation);
}

void OutputFile::Lock() {
  if (fd_ < 0 || !regular_) return;
  int locked;
  do {
    locked = flock(fd_, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (const std::int32_t code = LockFailure(errno, EWOULDBLOCK)) Refuse(code);
  }
}

void OutputFile::LockRecords() {
  if (fd_ < 0 || !regular_) return;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from 0, length 0: the whole file, however it grows
  int locked;
  do {
    locked = fcntl(fd_, F_OFD_SETLK, &whole);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // A conflicting lock is EAGAIN; some systems say EACCES for the same.
    const int error_number = errno == EACCES ? EAGAIN : errno;
    if (const std::int32_t code = LockFailure(error_number, EAGAIN)) Refuse(code);
  }
}

void OutputFile::Cut() {
  if (fd_ < 0 || !regular_) return;
  if (!CutToZero(fd_)) Refuse(IoResultFromErrno(errno));
}

void OutputFile::Refuse(std::int32_t code) {
  SetIoResult(code);
  close(fd_);  // unchanged; closing also drops a lock already taken
  fd_ = -1;
}

void OutputFile::Write(std::string_view text) {
  // The run writes its total, at most 41 bytes, once, with output.txt open.
  if (NOTESUM_NEVER(fd_ < 0 || text.size() > kCapacity - size_)) {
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
  // The first bytes of a total read as another total ("27500" of
  // "27500000 1"): what was stored of it goes. A failure of this cut is
  // left unrecorded, since the report is to name the store's failure.
  if (done < size_ && regular_) CutToZero(fd_);
  size_ = 0;
}

void OutputFile::Close() {
  if (fd_ < 0) return;
  StoreWaitingText();
  CloseRecording(fd_);
  fd_ = -1;
}

}  // namespace notesum
