// A buffer over "input.txt" and a position in it, apart from the file: one
// reader streams from the descriptor's own offset, another reads a range of
// the file at its own offsets, and the reading rules take either.
#ifndef NOTESUM_APP_BLOCK_READER_H_
#define NOTESUM_APP_BLOCK_READER_H_

#include <sys/types.h>

#include <cstddef>

namespace notesum {

// The input ends at the end of the file (or of the range), at its first
// byte 26 (Ctrl-Z), or at a failed read, whichever comes first; no byte at
// or after the first byte 26 is ever handed out. A failed read records its
// I/O result code for the reading thread's next check and ends the input.
// An end of the file found before the end the reader was to reach, a
// regular file's size at open or a range's limit, is recorded as well
// (EndedEarly): the file shrank while it was read.
class BlockReader {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{128} * 1024;
  // Readers may load up to this many bytes past end(), never past the
  // buffer; what they find there is stale and must be masked off.
  static constexpr std::size_t kOverread = 64;

  BlockReader() = default;
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Reads `fd` from its current offset with read(): pipes, FIFOs and
  // devices as well as files. A negative `fd` is an input at its end.
  // `size` is where the reads are to reach, counted from that offset: a
  // regular file's size at open, or 0 for a file whose size says nothing
  // of its bytes (a pipe, a device: fstat gives them 0).
  void Stream(int fd, off_t size);
  // Reads the bytes [offset, limit) of `fd` with pread(), leaving the
  // descriptor's offset alone. A file that ends before `limit` ends the
  // range there, early.
  void ReadRange(int fd, off_t offset, off_t limit);
  // Streams `fd` from `offset`, where it sets the descriptor's offset; a
  // failure to set it is a failed read. `size` as for Stream(), from the
  // start of the file.
  void StreamFrom(int fd, off_t offset, off_t size);
  // Reads nothing more: the input is at its end.
  void Stop();

  // The unread bytes of the current block.
  const char* begin() const { return pos_; }
  const char* end() const { return end_; }
  void Advance(const char* to) { pos_ = to; }
  // Fetches the next block once the current one is used up. Returns false at
  // the end of input.
  bool Refill();

  // The file offset of `p`, a position in the current block; for a stream,
  // counted from where the stream started.
  off_t OffsetOf(const char* p) const { return block_offset_ + (p - buffer_); }
  // The error number of the read that ended the input; 0 when none failed.
  int ReadError() const { return read_error_; }
  // Whether no read is left to make: what the block holds is all there is.
  bool ReadAll() const { return at_end_; }
  // Whether the input ended at a byte 26.
  bool EndedAtByte26() const { return at_byte_26_; }
  // Whether a read found the end of the file before the end it was to
  // reach: the file is shorter than it was, its bytes changed under the
  // reader. Neither a byte 26 nor a failed read is such an end.
  bool EndedEarly() const { return ended_early_; }

 private:
  // The next block's bytes from the descriptor: their count, 0 at the end,
  // or -1 with errno set.
  ssize_t ReadBlock();

  int fd_ = -1;
  bool ranged_ = false;
  bool at_end_ = true;
  bool at_byte_26_ = false;
  bool ended_early_ = false;
  int read_error_ = 0;
  off_t next_offset_ = 0;  // where a range's next pread starts
  off_t limit_ = 0;        // a range's end; where a stream's reads are to reach
  off_t block_offset_ = 0;
  const char* pos_ = buffer_;
  const char* end_ = buffer_;
  char buffer_[kBufferSize + kOverread] = {};
};

}  // namespace notesum

#endif  // NOTESUM_APP_BLOCK_READER_H_
