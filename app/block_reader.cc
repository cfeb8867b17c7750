/*
 * Hands out a descriptor's bytes block by block, from its own offset with read() or over a fixed
 * range with pread(). Stream, ReadRange or StreamFrom resets the state, then Refill loads a block
 * whenever pos_ has reached end_. Once at_end_ is set no further read is made, though bytes
 * already loaded can still be used.
 */
#include "app/block_reader.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "app/io_result.h"

namespace notesum {

void BlockReader::Stream(int fd, off_t size) {
  fd_ = fd;
  ranged_ = false;
  at_end_ = fd < 0;
  at_byte_26_ = false;
  ended_early_ = false;
  read_error_ = 0;
  next_offset_ = 0;
  limit_ = size;
  block_offset_ = 0;
  pos_ = end_ = buffer_;
}

void BlockReader::ReadRange(int fd, off_t offset, off_t limit) {
  Stream(fd, limit);
  ranged_ = true;
  at_end_ = fd < 0 || offset >= limit;
  next_offset_ = offset;
  block_offset_ = offset;
}

void BlockReader::StreamFrom(int fd, off_t offset, off_t size) {
  Stream(fd, size);
  block_offset_ = offset;
  if (fd >= 0 && lseek(fd, offset, SEEK_SET) != offset) {
    read_error_ = errno;
    SetIoResult(IoResultFromErrno(errno));
    Stop();
  }
}

void BlockReader::Stop() {
  at_end_ = true;
  pos_ = end_ = buffer_;
}

ssize_t BlockReader::ReadBlock() {
  ssize_t got;
  if (!ranged_) {
    do {
      got = read(fd_, buffer_, kBufferSize);
    } while (got < 0 && errno == EINTR);
    return got;
  }
  // Stays positive because at_end_ stops a range at its limit: bytes 0 to 131073 take reads of
  // 131072 and 1.
  const auto size =
      static_cast<std::size_t>(std::min(limit_ - next_offset_, static_cast<off_t>(kBufferSize)));
  do {
    got = pread(fd_, buffer_, size, next_offset_);
  } while (got < 0 && errno == EINTR);
  if (got > 0) next_offset_ += got;
  if (next_offset_ >= limit_) at_end_ = true;
  return got;
}

bool BlockReader::Refill() {
  if (pos_ != end_) return true;
  if (at_end_) return false;
  // Counts the used-up block before reading, so that at the end of the file block_offset_ is where
  // the bytes ended, ready to compare with limit_.
  block_offset_ += end_ - buffer_;
  const ssize_t got = ReadBlock();
  if (got <= 0) {
    if (got < 0) {
      read_error_ = errno;
      SetIoResult(IoResultFromErrno(errno));
    }
    // Short of where the reads were to reach, the file has shrunk.
    ended_early_ = got == 0 && block_offset_ < limit_;
    Stop();
    return false;
  }
  pos_ = buffer_;
  end_ = buffer_ + got;
  // The one search per block, for both ways of reading, so that the readers
  // above never meet a byte 26.
  if (const void* eof = std::memchr(buffer_, 26, static_cast<std::size_t>(got))) {
    end_ = static_cast<const char*>(eof);
    at_end_ = true;
    at_byte_26_ = true;
    // Byte 26 came first, so there is no byte to hand out.
    if (pos_ == end_) return false;
  }
  return true;
}

}  // namespace notesum
