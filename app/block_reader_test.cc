#include "app/block_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "app/io_result.h"

namespace notesum {
namespace {

constexpr off_t kBlock = static_cast<off_t>(BlockReader::kBufferSize);

// A file of `bytes` in /tmp, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char path[] = "/tmp/notesum-reader-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) std::abort();
    path_ = path;
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd_);
    fd_ = open(path, O_RDONLY);
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Every byte the reader hands out, block by block, checking that each
// block's offset is where the previous one ended, and the end's offset too.
std::string Drain(BlockReader& reader, off_t first_offset) {
  std::string got;
  while (reader.Refill()) {
    EXPECT_NE(reader.begin(), reader.end()) << "a block handed out holds a byte";
    EXPECT_EQ(reader.OffsetOf(reader.begin()), first_offset + static_cast<off_t>(got.size()));
    got.append(reader.begin(), reader.end());
    reader.Advance(reader.end());
  }
  EXPECT_FALSE(reader.Refill()) << "the end stays the end";
  // At the end the position is where the bytes handed out ended.
  EXPECT_EQ(reader.OffsetOf(reader.begin()), first_offset + static_cast<off_t>(got.size()));
  EXPECT_EQ(reader.begin(), reader.end());
  return got;
}

// What a range holds: the file's bytes in it, up to the first byte 26.
std::string Expected(const std::string& file, off_t offset, off_t limit) {
  const auto from = static_cast<std::size_t>(std::min<off_t>(offset, std::ssize(file)));
  const auto to = static_cast<std::size_t>(std::min<off_t>(limit, std::ssize(file)));
  std::string bytes = from < to ? file.substr(from, to - from) : "";
  return bytes.substr(0, bytes.find('\x1a'));
}

std::string NoteBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(rng() % 255);
    if (c == '\x1a') c = '\n';
  }
  return bytes;
}

TEST(BlockReaderTest, ARangeIsReadWholeAcrossBlockEdges) {
  const std::string file = NoteBytes(3 * BlockReader::kBufferSize + 100, 1);
  const TempFile temp(file);
  const off_t size = std::ssize(file);
  struct Range {
    off_t offset;
    off_t limit;
  };
  const Range ranges[] = {
      {0, size},                     // the whole file
      {0, kBlock},                   // exactly one block
      {0, kBlock + 1},               // one byte into the second
      {1, kBlock + 1},               // one block, not aligned
      {kBlock - 1, 2 * kBlock + 1},  // a byte before and after an edge
      {kBlock, 2 * kBlock},          // the second block exactly
      {7, 8},                        // one byte
      {100, 100},                    // empty
      {200, 100},                    // backwards: empty
      {size - 5, size + 100},        // past the file's end: ends with it
      {size, size + 10},             // all past the end
  };
  BlockReader reader;
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::to_string(r.offset) + " to " + std::to_string(r.limit));
    reader.ReadRange(temp.fd(), r.offset, r.limit);
    EXPECT_EQ(Drain(reader, r.offset), Expected(file, r.offset, r.limit));
    EXPECT_EQ(reader.ReadError(), 0);
    EXPECT_FALSE(reader.EndedAtByte26());
    // The file ends before a range that reaches past it.
    EXPECT_EQ(reader.EndedEarly(), r.offset < r.limit && r.limit > size);
  }
  // pread leaves the descriptor's own offset alone.
  EXPECT_EQ(lseek(temp.fd(), 0, SEEK_CUR), 0);
  EXPECT_EQ(PendingIoResult(), 0);
}

TEST(BlockReaderTest, ARangeKnowsItsLastBlockWhenItHandsItOut) {
  // The shared loop reads a line cut by a block's end again from its start,
  // unless the block was the range's last: there nothing more will come.
  const std::string file = NoteBytes(3 * BlockReader::kBufferSize, 7);
  const TempFile temp(file);
  struct Range {
    off_t offset;
    off_t limit;
  };
  const Range ranges[] = {
      {0, kBlock}, {0, kBlock + 1}, {kBlock - 1, 2 * kBlock + 1}, {7, 8}, {0, 3 * kBlock},
  };
  BlockReader reader;
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::to_string(r.offset) + " to " + std::to_string(r.limit));
    reader.ReadRange(temp.fd(), r.offset, r.limit);
    EXPECT_FALSE(reader.ReadAll());
    int blocks = 0;
    while (reader.Refill()) {
      ++blocks;
      EXPECT_EQ(reader.ReadAll(), reader.OffsetOf(reader.end()) == r.limit);
      reader.Advance(reader.end());
    }
    EXPECT_EQ(blocks, (r.limit - r.offset + kBlock - 1) / kBlock);
  }
  // An empty range has nothing to read from the start.
  reader.ReadRange(temp.fd(), 100, 100);
  EXPECT_TRUE(reader.ReadAll());
  EXPECT_FALSE(reader.Refill());
}

TEST(BlockReaderTest, AStreamIsReadWholeFromTheDescriptorsOffset) {
  const std::string file = NoteBytes(2 * BlockReader::kBufferSize + 1, 2);
  const TempFile temp(file);
  BlockReader reader;
  reader.Stream(temp.fd(), std::ssize(file));
  EXPECT_EQ(Drain(reader, 0), file);
  // From where the descriptor is, counted from there.
  ASSERT_EQ(lseek(temp.fd(), 5, SEEK_SET), 5);
  reader.Stream(temp.fd(), std::ssize(file) - 5);
  EXPECT_EQ(Drain(reader, 0), file.substr(5));
  reader.Stream(-1, 0);
  EXPECT_EQ(Drain(reader, 0), "");
}

TEST(BlockReaderTest, AStreamThatEndsBeforeItsSizeEndsEarly) {
  // A stream is to reach the size the file had at open; a file that ends
  // before it has shrunk. One that goes on past it has grown, which the
  // reader cannot tell. A byte 26 ends the input with no read at the end.
  const std::string file = NoteBytes(2 * BlockReader::kBufferSize + 10, 8);
  const off_t size = std::ssize(file);
  std::string with_26 = file;
  with_26[100] = '\x1a';
  struct Case {
    const char* name;
    const std::string& bytes;
    off_t offset;  // where the stream starts
    off_t size;    // where it is to reach
    bool early;
  };
  const Case cases[] = {
      {"the size at open", file, 0, size, false},
      {"one byte past the file", file, 0, size + 1, true},
      {"a block past the file", file, 0, size + kBlock, true},
      {"a file that grew", file, 0, size - 1, false},
      {"no size: a pipe or a device", file, 0, 0, false},
      {"from an offset, the size at open", file, 7, size, false},
      {"from an offset, past the file", file, 7, size + 1, true},
      {"from past the file's end", file, size + 5, size + 10, true},
      {"a byte 26 before the end", with_26, 0, size + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile temp(c.bytes);
    BlockReader reader;
    if (c.offset == 0) {
      reader.Stream(temp.fd(), c.size);
    } else {
      reader.StreamFrom(temp.fd(), c.offset, c.size);
    }
    const std::string got = Drain(reader, c.offset);
    EXPECT_EQ(got, Expected(c.bytes, c.offset, std::ssize(c.bytes)));
    EXPECT_EQ(reader.EndedEarly(), c.early);
    EXPECT_EQ(reader.ReadError(), 0);
    // Taken again, it keeps nothing of it.
    reader.Stream(temp.fd(), 0);
    EXPECT_FALSE(reader.EndedEarly());
  }
  // A failed read is a failure, not an early end.
  const TempFile temp(file);
  const int write_only = open(temp.path().c_str(), O_WRONLY);
  ASSERT_GE(write_only, 0);
  BlockReader reader;
  reader.Stream(write_only, size);
  EXPECT_FALSE(reader.Refill());
  EXPECT_EQ(TakeIoResult(), EBADF);
  EXPECT_FALSE(reader.EndedEarly());
  close(write_only);
}

TEST(BlockReaderTest, DescriptorZeroIsAFileLikeAnyOther) {
  // With standard input closed, input.txt may be opened as descriptor 0:
  // only a negative descriptor is no input.
  const std::string file = NoteBytes(kBlock + 10, 6);
  const TempFile temp(file);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(temp.fd(), STDIN_FILENO), STDIN_FILENO);
  BlockReader reader;
  reader.ReadRange(STDIN_FILENO, 3, kBlock + 5);
  EXPECT_EQ(Drain(reader, 3), file.substr(3, kBlock + 2));
  reader.Stream(STDIN_FILENO, std::ssize(file));
  EXPECT_EQ(Drain(reader, 0), file);
  EXPECT_EQ(reader.ReadError(), 0);
  reader.StreamFrom(STDIN_FILENO, 5, std::ssize(file));
  EXPECT_EQ(Drain(reader, 5), file.substr(5));
  EXPECT_EQ(reader.ReadError(), 0);
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);
}

TEST(BlockReaderTest, EveryRangeOfASmallFileEndsAtItsFirstByte26) {
  // Every range of a 10-byte file with a byte 26 at each place, or none,
  // against the plain rule.
  for (int at = -1; at < 10; ++at) {
    std::string file = "0123456789";
    if (at >= 0) file[static_cast<std::size_t>(at)] = '\x1a';
    const TempFile temp(file);
    BlockReader reader;
    for (off_t offset = 0; offset <= 11; ++offset) {
      for (off_t limit = offset; limit <= 12; ++limit) {
        SCOPED_TRACE(std::to_string(at) + ": " + std::to_string(offset) + " to " +
                     std::to_string(limit));
        reader.ReadRange(temp.fd(), offset, limit);
        EXPECT_EQ(Drain(reader, offset), Expected(file, offset, limit));
        const bool inside = at >= offset && at < std::min<off_t>(limit, 10);
        EXPECT_EQ(reader.EndedAtByte26(), inside);
        EXPECT_EQ(reader.EndedEarly(), !inside && offset < limit && limit > 10);
      }
    }
  }
}

TEST(BlockReaderTest, AByte26EndsARangeInItsBlocks) {
  struct Case {
    const char* name;
    off_t offset;
    off_t limit;
    off_t byte_26;
  };
  const Case cases[] = {
      {"inside the first block", 10, 3 * kBlock, 20},
      {"first byte of the second block", 10, 3 * kBlock, 10 + kBlock},
      {"last byte of the first block", 10, 3 * kBlock, 10 + kBlock - 1},
      {"last byte of the range", 10, 2 * kBlock + 5, 2 * kBlock + 4},
      {"first byte of the range", 10, 2 * kBlock, 10},
      {"just past the range", 10, 2 * kBlock, 2 * kBlock},
      {"just before the range", 10, 2 * kBlock, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = NoteBytes(3 * BlockReader::kBufferSize, 3);
    file[static_cast<std::size_t>(c.byte_26)] = '\x1a';
    const TempFile temp(file);
    BlockReader reader;
    reader.ReadRange(temp.fd(), c.offset, c.limit);
    const std::string got = Drain(reader, c.offset);
    EXPECT_EQ(got, Expected(file, c.offset, c.limit));
    const bool inside = c.byte_26 >= c.offset && c.byte_26 < c.limit;
    EXPECT_EQ(got.size(), static_cast<std::size_t>((inside ? c.byte_26 : c.limit) - c.offset));
    EXPECT_EQ(reader.EndedAtByte26(), inside);
  }
}

TEST(BlockReaderTest, AFailedReadEndsTheInputWithItsCode) {
  const TempFile temp("3\n1/4\n");
  struct Case {
    const char* name;
    int flags;
    int error_number;
    std::int32_t code;
  };
  const Case cases[] = {
      {"a descriptor open for writing only", O_WRONLY, EBADF, EBADF},
      {"a folder", O_RDONLY | O_DIRECTORY, EISDIR, kIoAccessDenied},
  };
  for (const Case& c : cases) {
    for (const bool ranged : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ranged ? ", pread" : ", read"));
      const int fd = open((c.flags & O_DIRECTORY) != 0 ? "/tmp" : temp.path().c_str(), c.flags);
      ASSERT_GE(fd, 0);
      BlockReader reader;
      if (ranged) {
        reader.ReadRange(fd, 0, 100);
      } else {
        reader.Stream(fd, 100);
      }
      EXPECT_FALSE(reader.Refill());
      EXPECT_EQ(reader.ReadError(), c.error_number);
      EXPECT_EQ(TakeIoResult(), c.code);
      EXPECT_FALSE(reader.Refill()) << "no second read after a failed one";
      EXPECT_EQ(PendingIoResult(), 0);
      close(fd);
    }
  }
}

TEST(BlockReaderTest, AReaderTakenAgainKeepsNothingOfItsLastInput) {
  const std::string file = NoteBytes(1000, 4);
  const TempFile temp(file);
  BlockReader reader;
  // A failed read, then a range, then a stream over the same reader.
  const int write_only = open(temp.path().c_str(), O_WRONLY);
  ASSERT_GE(write_only, 0);
  reader.Stream(write_only, 1000);
  EXPECT_FALSE(reader.Refill());
  EXPECT_EQ(reader.ReadError(), EBADF);
  TakeIoResult();
  close(write_only);
  reader.ReadRange(temp.fd(), 10, 20);
  EXPECT_EQ(Drain(reader, 10), file.substr(10, 10));
  EXPECT_EQ(reader.ReadError(), 0);
  reader.Stream(temp.fd(), std::ssize(file));
  EXPECT_EQ(Drain(reader, 0), file) << "a stream reads to the end, not to a range's";
}

TEST(BlockReaderTest, AStreamFromAnOffsetReadsThereOrFails) {
  const std::string file = NoteBytes(BlockReader::kBufferSize + 10, 5);
  const TempFile temp(file);
  BlockReader reader;
  reader.StreamFrom(temp.fd(), 7, std::ssize(file));
  EXPECT_EQ(Drain(reader, 7), file.substr(7));
  // A pipe has no offset to set: a failed read.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  reader.StreamFrom(ends[0], 7, 0);
  EXPECT_FALSE(reader.Refill());
  EXPECT_EQ(reader.ReadError(), ESPIPE);
  EXPECT_EQ(TakeIoResult(), ESPIPE);
  close(ends[0]);
  close(ends[1]);
}

TEST(BlockReaderTest, AStaleInterruptionIsNoReasonToReadAgainAtTheEnd) {
  // A successful call leaves errno as it was, EINTR after an interrupted
  // call that was retried; the end of the input must still end it.
  const TempFile temp("1/4\n");
  for (const bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "pread" : "read");
    BlockReader reader;
    if (ranged) {
      reader.ReadRange(temp.fd(), 0, 100);  // past the end of the file
    } else {
      ASSERT_EQ(lseek(temp.fd(), 0, SEEK_SET), 0);
      reader.Stream(temp.fd(), 4);
    }
    ASSERT_TRUE(reader.Refill());
    reader.Advance(reader.end());
    errno = EINTR;
    EXPECT_FALSE(reader.Refill());
    EXPECT_EQ(reader.ReadError(), 0);
  }
}

}  // namespace
}  // namespace notesum
