#include "app/line_walker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/io_result.h"
#include "errors/errors.h"
#include "fraction/fraction.h"
#include "testing/plain_total.h"

namespace notesum {
namespace {

using namespace std::string_literals;

constexpr std::int64_t kNoCount = std::numeric_limits<std::int64_t>::max();
constexpr off_t kNoMark = WalkLimits::kNoEndMark;

// A file of `bytes` in /tmp, open for reading, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char path[] = "/tmp/notesum-walker-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) std::abort();
    unlink(path);
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    size_ = static_cast<off_t>(bytes.size());
  }
  ~TempFile() { close(fd_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  off_t size() const { return size_; }

 private:
  int fd_;
  off_t size_;
};

// The lines of a pool, each with whether the stopping way takes it: a
// positive note of the common shape with at most 31 dots.
const std::map<std::string, bool>& Pool() {
  static const std::map<std::string, bool> pool = {
      {"1/4", true},
      {"1/8", true},
      {"1/8.", true},
      {"3/16..", true},
      {"1/12", true},
      {"5/6", true},
      {"7/24...", true},
      {"1/4\r", true},
      {"  1/4", true},
      {"000000001/4", true},
      {std::string(20, ' ') + "1/16", true},
      {"1/4" + std::string(31, '.'), true},
      {"-1/4", false},
      {"0/4", false},
      {"1/0", false},
      {"1/4" + std::string(32, '.'), false},
      {"1/4x", false},
      {"", false},
      {"$10/x20", false},
      {"1/4\0"s, false},
      {"1/\r4", false},
  };
  return pool;
}

bool Taken(const std::string& line) { return Pool().at(line); }

// Lines drawn from the pool, mostly ones the stopping way takes.
std::string RandomLines(int count, std::mt19937_64& rng, bool last_lf = true) {
  std::vector<std::string> taken;
  std::vector<std::string> left;
  for (const auto& [line, take] : Pool()) (take ? taken : left).push_back(line);
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += rng() % 8 == 0 ? left[rng() % left.size()] : taken[rng() % taken.size()];
    bytes += "\n";
  }
  if (!last_lf) bytes.pop_back();
  return bytes;
}

struct Walk {
  std::string outcome;  // the total, or "<kind>: <message>"
  std::int64_t lines = 0;
  off_t next = 0;
  WalkEnd why = WalkEnd::kCount;
};

bool operator==(const Walk& a, const Walk& b) {
  // An error leaves nothing else to compare.
  if (a.outcome.find(':') != std::string::npos) return a.outcome == b.outcome;
  return a.outcome == b.outcome && a.lines == b.lines && a.next == b.next && a.why == b.why;
}

void PrintTo(const Walk& w, std::ostream* out) {
  *out << "{" << w.outcome << ", " << w.lines << " lines, next " << w.next << ", why "
       << static_cast<int>(w.why) << "}";
}

std::string TotalText(const Fraction& f) {
  return std::to_string(f.Numerator) + " " + std::to_string(f.Denominator);
}

// Walks that follow one another on one reader, with their limits.
std::vector<Walk> WalkInTurn(BlockReader& reader, LinePolicy policy,
                             const std::vector<WalkLimits>& walks) {
  const auto lines = std::make_unique<CachedTotal>();
  std::vector<Walk> done;
  for (const WalkLimits& limits : walks) {
    Walk w;
    try {
      const WalkOutcome o = WalkLines(reader, *lines, policy, limits);
      w = {TotalText(lines->total.Total()), o.lines, o.next, o.why};
    } catch (const Exception& e) {
      w.outcome = std::string(e.KindName()) + ": " + e.Message;
      done.push_back(w);
      break;
    }
    done.push_back(w);
  }
  TakeIoResult();
  return done;
}

// The adding way over a stream of `file` from its start, whose reads are to
// reach `size`: past the file's end, it ends early, as one that shrank.
Walk Adding(const TempFile& file, BlockReader& reader, const WalkLimits& limits, off_t size) {
  lseek(file.fd(), 0, SEEK_SET);
  reader.Stream(file.fd(), size);
  return WalkInTurn(reader, LinePolicy::kAddEvery, {limits}).front();
}

// The stopping way over the range [from, size) of `file`.
Walk Stopping(const TempFile& file, off_t from, off_t size, BlockReader& reader,
              const WalkLimits& limits) {
  reader.ReadRange(file.fd(), from, size);
  return WalkInTurn(reader, LinePolicy::kStopAtUncommon, {limits}).front();
}

// What ReadNoteLine, line by line, makes of the walk: the lines it takes,
// up to the count or the first line whose LF lies at or after the mark, and
// their plain total. Where the file ends `early`, before the size it had
// at open, the walk stops at that end, unless a byte 26 came first: a line
// that the end cuts is not taken, nor an empty line read.
Walk PlainAdding(const std::string& bytes, std::int64_t count, off_t end_mark, bool early) {
  const std::size_t byte_26 = bytes.find('\x1a');
  const std::string text = bytes.substr(0, byte_26);
  std::size_t at = 0;
  Walk w;
  while (w.lines < count) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos && early && byte_26 == std::string::npos) {
      w.why = WalkEnd::kEndedEarly;
      at = text.size();
      break;
    }
    ++w.lines;
    if (lf == std::string::npos) {
      // An empty line past the text raises: the walk ends there.
      if (at == text.size()) break;
      at = text.size();
      continue;
    }
    at = lf + 1;
    // The count's last line ends the walk by its count, mark or not.
    if (end_mark != kNoMark && static_cast<off_t>(lf) >= end_mark && w.lines < count) {
      w.why = WalkEnd::kEndMark;
      break;
    }
  }
  w.next = static_cast<off_t>(at);
  w.outcome = testing_support::PlainNoteTotal(bytes, static_cast<std::int32_t>(w.lines));
  return w;
}

// The same for the stopping way from `from`, a line's start, in blocks of
// `block_size`: it stops before a line it does not take, before a line
// longer than a block, and at the input's end.
Walk PlainStopping(const std::string& bytes, off_t from, std::size_t block_size, std::int64_t count,
                   off_t end_mark) {
  const std::size_t byte_26 = bytes.find('\x1a');
  const std::string text = bytes.substr(0, byte_26);
  // Where the reader's last block ends: at the file's end, or just past
  // the byte 26.
  const std::size_t input_end = byte_26 == std::string::npos ? bytes.size() : byte_26 + 1;
  auto at = static_cast<std::size_t>(from);
  Walk w;
  w.why = WalkEnd::kCount;
  while (w.lines < count) {
    if (at == text.size()) {
      w.why = WalkEnd::kInputEnd;
      break;
    }
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) {
      w.why = input_end - at <= block_size ? WalkEnd::kInputEnd : WalkEnd::kLongLine;
      break;
    }
    if (lf - at + 1 > block_size) {
      w.why = WalkEnd::kLongLine;
      break;
    }
    if (!Taken(text.substr(at, lf - at))) {
      w.why = WalkEnd::kUncommonLine;
      break;
    }
    ++w.lines;
    at = lf + 1;
    if (end_mark != kNoMark && static_cast<off_t>(lf) >= end_mark && w.lines < count) {
      w.why = WalkEnd::kEndMark;
      break;
    }
  }
  w.next = static_cast<off_t>(at);
  w.outcome = testing_support::PlainNoteTotal(bytes.substr(static_cast<std::size_t>(from)),
                                              static_cast<std::int32_t>(w.lines));
  return w;
}

// Files of the pool's lines: every kind of line at the start, in the
// middle and last, with and without a last line end, with a byte 26.
std::vector<std::string> Files() {
  std::mt19937_64 rng(26);
  std::vector<std::string> files;
  files.reserve(10);
  for (int i = 0; i < 6; ++i) files.push_back(RandomLines(30, rng, i % 2 == 0));
  std::string all;
  for (const auto& [line, take] : Pool()) all += line + "\n";
  files.push_back(all);
  std::string cut = RandomLines(30, rng);
  cut[cut.size() / 2] = '\x1a';
  files.push_back(cut);
  files.push_back(
      "1/4\n1/8\n\x1a"
      "1/4\n");
  files.push_back("");
  files.push_back("1/4");
  return files;
}

const std::size_t kBlockSizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 16, 17, 64, 200};

TEST(LineWalkerTest, TheAddingWayTakesTheLinesOfThePlainLoopWhereverBlocksEnd) {
  for (const std::string& bytes : Files()) {
    const TempFile file(bytes);
    const auto size = static_cast<off_t>(bytes.size());
    const auto lines = static_cast<std::int64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    for (const std::size_t block : kBlockSizes) {
      // The file as large as at open, and one that shrank by a byte.
      for (const bool early : {false, true}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block << (early ? ", ended early" : "")
                                        << " over \"" << bytes << "\"");
        const auto reader = std::make_unique<BlockReader>(block);
        const off_t at_open = early ? size + 1 : size;
        // The count ending on every line, and past the last.
        for (std::int64_t count = 0; count <= lines + 2; ++count) {
          const Walk walk = Adding(file, *reader, {.lines = count}, at_open);
          EXPECT_EQ(walk, PlainAdding(bytes, count, kNoMark, early)) << "count " << count;
          // The reader says so too, for the changed-input check.
          EXPECT_EQ(reader->EndedEarly(), walk.why == WalkEnd::kEndedEarly) << "count " << count;
        }
        // Every end mark, with no count and with one that ends first.
        for (off_t mark = 0; mark <= size; ++mark) {
          EXPECT_EQ(Adding(file, *reader, {.lines = kNoCount, .end_mark = mark}, at_open),
                    PlainAdding(bytes, kNoCount, mark, early))
              << "mark " << mark;
          EXPECT_EQ(Adding(file, *reader, {.lines = 3, .end_mark = mark}, at_open),
                    PlainAdding(bytes, 3, mark, early))
              << "mark " << mark;
        }
      }
    }
  }
}

TEST(LineWalkerTest, TheStoppingWayStopsWhereThePlainRuleSaysWhereverBlocksEnd) {
  for (const std::string& bytes : Files()) {
    const TempFile file(bytes);
    const auto size = static_cast<off_t>(bytes.size());
    const std::string text = bytes.substr(0, bytes.find('\x1a'));
    for (const std::size_t block : kBlockSizes) {
      SCOPED_TRACE(testing::Message() << "blocks of " << block << " over \"" << bytes << "\"");
      const auto reader = std::make_unique<BlockReader>(block);
      // From every line's start; from the first and a middle one, with
      // every end mark after it.
      const std::size_t middle = text.find('\n', text.size() / 2);
      for (std::size_t from = 0; from <= text.size();
           from = text.find('\n', from) == std::string::npos ? text.size() + 1
                                                             : text.find('\n', from) + 1) {
        const auto start = static_cast<off_t>(from);
        EXPECT_EQ(Stopping(file, start, size, *reader, {.lines = kNoCount}),
                  PlainStopping(bytes, start, block, kNoCount, kNoMark))
            << "from " << from;
        EXPECT_EQ(Stopping(file, start, size, *reader, {.lines = 2}),
                  PlainStopping(bytes, start, block, 2, kNoMark))
            << "from " << from;
        if (from != 0 && (middle == std::string::npos || from != middle + 1)) continue;
        for (off_t mark = start; mark <= size; ++mark) {
          EXPECT_EQ(Stopping(file, start, size, *reader, {.lines = kNoCount, .end_mark = mark}),
                    PlainStopping(bytes, start, block, kNoCount, mark))
              << "from " << from << ", mark " << mark;
          EXPECT_EQ(Stopping(file, start, size, *reader, {.lines = 2, .end_mark = mark}),
                    PlainStopping(bytes, start, block, 2, mark))
              << "from " << from << ", mark " << mark;
        }
      }
    }
  }
}

TEST(LineWalkerTest, WalksInTurnOnOneReaderGoOnWhereTheLastStopped) {
  // The shared loop's own thread walks a few lines, then a stretch to an
  // end mark, then more lines, on one reader: together they are one walk.
  std::mt19937_64 rng(7);
  std::vector<std::string> taken;
  for (const auto& [line, take] : Pool()) {
    if (take) taken.push_back(line);
  }
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += taken[rng() % taken.size()] + "\n";
  const TempFile file(bytes);
  for (const std::size_t block : kBlockSizes) {
    for (int round = 0; round < 20; ++round) {
      std::vector<WalkLimits> walks;
      std::int64_t count = 0;
      for (int i = 0; i < 4; ++i) {
        walks.push_back({.lines = static_cast<std::int64_t>(rng() % 30)});
        count += walks.back().lines;
      }
      lseek(file.fd(), 0, SEEK_SET);
      BlockReader reader(block);
      reader.Stream(file.fd(), file.size());
      const std::vector<Walk> done = WalkInTurn(reader, LinePolicy::kAddEvery, walks);
      ASSERT_EQ(done.size(), walks.size());
      const Walk whole = PlainAdding(bytes, count, kNoMark, false);
      EXPECT_EQ(done.back().outcome, whole.outcome) << "blocks of " << block;
      EXPECT_EQ(done.back().next, whole.next) << "blocks of " << block;
    }
  }
}

}  // namespace
}  // namespace notesum
