#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    SetIoResult(kIoAccessDenied);
    return;
  }
  fd_ = fd;
  at_end_ = false;
  pos_ = end_ = buffer_;
}

void InputFile::Close() {
  if (fd_ < 0) return;
  CloseRecording(fd_);
  fd_ = -1;
  at_end_ = true;
  pos_ = end_ = buffer_;
}

bool InputFile::Refill() {
  if (pos_ != end_) return true;
  if (at_end_ || fd_ < 0) return false;
  ssize_t got;
  do {
    got = read(fd_, buffer_, kBufferSize);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got < 0) SetIoResult(IoResultFromErrno(errno));
    at_end_ = true;
    pos_ = end_ = buffer_;
    return false;
  }
  pos_ = buffer_;
  end_ = buffer_ + got;
  // One search per block, so that the readers above never meet a byte 26.
  if (const void* eof = std::memchr(buffer_, 26, static_cast<std::size_t>(got))) {
    end_ = static_cast<const char*>(eof);
    at_end_ = true;
    if (pos_ == end_) return false;
  }
  return true;
}

void OutputFile::Create(const char* name) {
  const int fd = OpenRetrying(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    RecordOpenFailure(errno);
    return;
  }
  fd_ = fd;
  size_ = 0;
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
