// A buffer over "input.txt" and a position in it, apart from the file: one
// reader streams from the descriptor's own offset, another reads a range of
// the file at its own offsets, and the reading rules take either.
#ifndef NOTESUM_APP_BLOCK_READER_H_
#define NOTESUM_APP_BLOCK_READER_H_

#include <sys/types.h>

#include <cstddef>

namespace notesum {

// Unread bytes of a block reader's current block, [begin, end), with
// BlockReader::kOverread bytes of the reader's buffer behind end: a unit
// that loads whole stretches may read that far past end, and must mask off
// what it finds there. Only the block reader makes one (tests have
// testing/read_spans.h), so the room behind it is there by construction.
class ReadSpan {
 public:
  const char* begin() const { return begin_; }
  const char* end() const { return end_; }
  // The bytes up to `cut`, a position within the span, with the same room
  // behind them and more.
  ReadSpan Before(const char* cut) const { return {begin_, cut}; }

 private:
  friend class BlockReader;
  friend struct ReadSpanForTests;
  ReadSpan(const char* begin, const char* end) : begin_(begin), end_(end) {}

  const char* begin_;
  const char* end_;
};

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
  // Blocks of at most `block_size` bytes, from 1 to kBufferSize, in the same
  // buffer: tests make small ones, so that a few lines cross many edges.
  explicit BlockReader(std::size_t block_size);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Reads `fd` from its current offset with read(): pipes, FIFOs and
  // devices as well as files. A negative `fd` is an input at its end. Each
  // read ends on a multiple of the block size, counted from where the
  // stream started, so that a stream taken up at any offset of a file reads
  // the blocks that one from the file's start reads. `size` is where the
  // reads are to reach, counted from that offset: a regular file's size at
  // open, or 0 for a file whose size says nothing of its bytes (a pipe, a
  // device: fstat gives them 0).
  void Stream(int fd, off_t size);
  // Reads the bytes [offset, limit) of `fd` with pread(), leaving the
  // descriptor's offset alone. A file that ends before `limit` ends the
  // range there, early.
  void ReadRange(int fd, off_t offset, off_t limit);
  // Reads the range again from `offset`, up to its limit.
  void ReadRangeFrom(off_t offset) { ReadRange(fd_, offset, limit_); }
  // Streams `fd` from `offset`, where it sets the descriptor's offset; a
  // failure to set it is a failed read. `size` as for Stream(), from the
  // start of the file.
  void StreamFrom(int fd, off_t offset, off_t size);
  // Moves a stream of a file to `offset`: within the block it holds where
  // that lies there (its end included), else as StreamFrom(offset) does,
  // its reads to reach where they were to.
  void MoveTo(off_t offset);
  // Reads nothing more: the input is at its end.
  void Stop();

  // The unread bytes of the current block.
  const char* begin() const { return pos_; }
  const char* end() const { return end_; }
  ReadSpan Unread() const { return {pos_, end_}; }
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
  std::size_t BlockSize() const { return block_size_; }

 private:
  // The next block's bytes from the descriptor: their count, 0 at the end,
  // or -1 with errno set.
  ssize_t ReadBlock();

  std::size_t block_size_ = kBufferSize;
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
