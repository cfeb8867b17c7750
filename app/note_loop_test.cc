#include "app/note_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/block_reader.h"
#include "app/io_result.h"
#include "app/line_cache.h"
#include "errors/errors.h"
#include "testing/plain_total.h"

namespace notesum {
namespace {

using namespace std::string_literals;

std::string PlainOutcome(const std::string& bytes, std::int32_t count) {
  return testing_support::PlainNoteTotal(bytes, count);
}

std::string LoopOutcome(const std::string& bytes, std::int32_t count) {
  return testing_support::NoteLoopTotal(bytes, count);
}

// Lines of every kind the loop treats apart: cached short lines, the common
// shape, the full parser, non-positive notes, failures and overflow.
const std::vector<std::string>& LinePool() {
  static const std::vector<std::string> pool = {"1/4",
                                                "1/8",
                                                "1/16",
                                                "1/8.",
                                                "1/4.",
                                                "3/16..",
                                                "1/12",
                                                "1/24",
                                                "1/2",
                                                "1/1",
                                                "1/32",
                                                "1/64..",
                                                "7/24...",
                                                "5/6",
                                                "1/4\r",
                                                "1/8.\r",
                                                "1/16\r.",
                                                "  1/4",
                                                "   3/8.",
                                                std::string(300, ' ') + "1/16",
                                                "1/4" + std::string(14, '.'),
                                                "1/4" + std::string(31, '.'),
                                                "1/4" + std::string(40, '.'),
                                                "1/0",
                                                "-1/4",
                                                "0/4",
                                                "1/-8",
                                                "1/2147483647",
                                                "2147483647/2147483646",
                                                "$10/x20",
                                                "1/4\0."s,
                                                "1/4.\0"s,
                                                "1/4\0"s,
                                                "\0"
                                                "1/8"s,
                                                "007/08",
                                                "0000000001/4",
                                                "1/ 4",
                                                "1/4x",
                                                "x",
                                                "",
                                                "1/3",
                                                "1/5",
                                                "1/7"};
  return pool;
}

TEST(NoteLoopTest, MatchesThePlainRuleOnRandomFiles) {
  std::mt19937_64 rng(99);
  const auto& pool = LinePool();
  for (int file = 0; file < 400; ++file) {
    const bool big = file % 20 == 0;  // past one read block: lines straddle blocks
    const int lines = big ? 60000 : 1 + static_cast<int>(rng() % 200);
    // Mostly well-behaved files, so that long runs reach the fast paths.
    const int wild = static_cast<int>(rng() % 4);
    std::string bytes;
    for (int i = 0; i < lines; ++i) {
      const std::size_t pick = wild == 0 ? rng() % 14 : rng() % (wild == 1 ? 24 : pool.size());
      bytes += pool[pick];
      bytes += rng() % 50 == 0 ? "\r\n" : "\n";
    }
    if (rng() % 3 == 0) bytes.pop_back();  // no line end after the last line
    if (rng() % 10 == 0) {
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()), '\x1a');
    }
    const auto count = static_cast<std::int32_t>(lines + static_cast<int>(rng() % 3) - 1);
    ASSERT_EQ(LoopOutcome(bytes, count), PlainOutcome(bytes, count)) << "file " << file;
  }
}

// Mainly valid lines that sit on the loop's borders, so that files mostly
// end in a total and the totals themselves are compared: 10-digit numbers on
// both sides of the 32-bit border, 31 and 32 dots, large numerators with
// many dots, denominators whose product nears 2^63, and zero and negative
// notes. Invalid lines come from their own pool, rarely, and mostly last.
const std::vector<std::string>& RunsOfCachedLines() {
  static const std::vector<std::string> lines = {"1/4", "1/8", "1/8.", "1/16", "3/16..", "1/2"};
  return lines;
}

const std::vector<std::string>& AwkwardLines() {
  static const std::vector<std::string> lines = {
      "1000000000/1",
      "1/1000000000",
      "2147483647/1",
      "1/2147483647",
      "2147483647/2147483646",
      "1999999999/2000000000",
      "1/2147483629",
      "1/2147483587",
      "1/4" + std::string(31, '.'),
      "1/4" + std::string(32, '.'),
      "3/8" + std::string(31, '.'),
      "2147483647/2" + std::string(31, '.'),
      "2147483647/1024" + std::string(32, '.'),
      "0/4",
      "0/-5",
      "-1/4",
      "1/-4",
      "-1/-4",
      "-3/8.",
      "-2147483648/1",
      "1/0",
      "   1/4",
      "1/4\r",
  };
  return lines;
}

const std::vector<std::string>& InvalidLines() {
  static const std::vector<std::string> lines = {"\t1/4", "2147483648/1", "1/4294967296", "1/4 ",
                                                 ""};
  return lines;
}

TEST(NoteLoopTest, MatchesThePlainRuleOnMostlyValidAwkwardFiles) {
  std::mt19937_64 rng(2026);
  int totals = 0;
  constexpr int kFiles = 300;
  for (int file = 0; file < kFiles; ++file) {
    const int lines = file % 25 == 0 ? 40000 : 1 + static_cast<int>(rng() % 120);
    std::string bytes;
    for (int i = 0; i < lines; ++i) {
      const std::uint64_t roll = rng() % 1000;
      if (roll < 2) {
        bytes += InvalidLines()[rng() % InvalidLines().size()];
      } else if (roll < 25) {
        bytes += AwkwardLines()[rng() % AwkwardLines().size()];
      } else {
        bytes += RunsOfCachedLines()[rng() % RunsOfCachedLines().size()];
      }
      bytes += "\n";
    }
    if (rng() % 10 == 0) bytes += InvalidLines()[rng() % InvalidLines().size()] + "\n";
    const auto count = static_cast<std::int32_t>(lines + (rng() % 10 == 0 ? 1 : 0));
    const std::string plain = PlainOutcome(bytes, count);
    ASSERT_EQ(LoopOutcome(bytes, count), plain) << "file " << file;
    if (plain.find(':') == std::string::npos) ++totals;
  }
  // The premise: most files are compared by their totals, not their errors.
  EXPECT_GT(totals, kFiles / 2) << totals << " of " << kFiles << " files ended in a total";
}

TEST(NoteLoopTest, CachedLinesDoNotOutliveTheirTotal) {
  // Regression: the line cache outlives a total, and a new total once
  // started from the same generation, so its first lines took units that
  // were computed for another common denominator.
  // The first total caches 1/2 at its second generation (L = 2); the second
  // reaches its own second generation with L = 3.
  EXPECT_EQ(LoopOutcome("1/2\n1/4\n", 2), "3 4");
  EXPECT_EQ(LoopOutcome("1/3\n1/2\n", 2), "5 6");
}

TEST(NoteLoopTest, CommonDenominatorGrowthRefreshesCachedLines) {
  // 1/4 is cached, then 1/3 and 1/5 grow the common denominator; later 1/4
  // lines must add units for the new one.
  const std::string bytes = "1/4\n1/4\n1/3\n1/4\n1/5\n1/4\n1/4\n";
  EXPECT_EQ(LoopOutcome(bytes, 7), "107 60");
  EXPECT_EQ(PlainOutcome(bytes, 7), "107 60");
}

TEST(NoteLoopTest, OverflowOfTheCommonNumeratorFallsBackExactly) {
  // Whole notes of 2^31-1 push N past 2^63 after 2^32 of them; 1/2147483647
  // first makes L large, so N overflows within a few thousand lines, while
  // the exact totals still fit for a while and then overflow for real.
  std::string bytes = "1/2147483647\n";
  for (int i = 0; i < 5000; ++i) bytes += "2147483647/1\n";
  EXPECT_EQ(LoopOutcome(bytes, 5001), PlainOutcome(bytes, 5001));
}

TEST(NoteLoopTest, ALeadingByte0IsPartOfTheLine) {
  // Regression, found by fuzzing: keys that held a line in their top bytes
  // filled the rest with bytes 0, so that a line of byte 0 and "1/4" took
  // the units of "1/4".
  for (const std::string& lead : {"\0"s, "\0\0"s, "\0\0\0\0"s}) {
    const std::string bytes = "1/4\n" + lead + "1/4\n";
    EXPECT_EQ(LoopOutcome(bytes, 2), PlainOutcome(bytes, 2));
    EXPECT_EQ(LoopOutcome(bytes, 2).rfind("EConvertError: ''\0", 0), 0U);
  }
}

// The first two lines "<n><suffix>", n = from, from + step, ..., that share
// a bucket of the line cache; empty strings when none do.
std::pair<std::string, std::string> TwoLinesOfOneBucket(int from, int step,
                                                        const std::string& suffix) {
  std::unordered_map<std::size_t, std::string> line_in_bucket;
  for (int n = from; n > 0 && n < 100000; n += step) {
    const std::string line = std::to_string(n) + suffix;
    const auto [seen, fresh] = line_in_bucket.emplace(LineCache::BucketOfLine(line), line);
    if (!fresh) return {seen->second, line};
  }
  return {};
}

TEST(NoteLoopTest, LinesSharingACacheBucketAddExactly) {
  // Two whole notes whose lines share a bucket, alternating, so that one of
  // them is always found in the second way. After 1/2147483647 their units
  // are so large that N, and then the exact total, overflow among them.
  const auto [first, second] = TwoLinesOfOneBucket(99999, -1, "/1");
  ASSERT_FALSE(first.empty());
  for (const std::string start : {"", "1/2147483647\n"}) {
    std::string bytes = start;
    for (int i = 0; i < 50000; ++i) bytes += (i % 2 == 0 ? first : second) + "\n";
    const auto count = static_cast<std::int32_t>(50000 + (start.empty() ? 0 : 1));
    EXPECT_EQ(LoopOutcome(bytes, count), PlainOutcome(bytes, count)) << first << " " << second;
  }
}

}  // namespace
}  // namespace notesum

namespace notesum {
namespace {

TEST(NoteLoopTest, ALineFoundInTheSecondWayAddsItsOwnUnits) {
  // Two whole notes of one bucket in a random order, so that a line found
  // in the second way is not always followed by the other one: units taken
  // from the wrong way no longer cancel out in pairs.
  const auto [first, second] = TwoLinesOfOneBucket(99999, -1, "/1");
  ASSERT_FALSE(first.empty());
  std::mt19937_64 rng(7);
  for (int file = 0; file < 20; ++file) {
    const int count = 3 + file;
    std::string bytes = first;
    bytes.append("\n").append(second).append("\n");
    for (int i = 2; i < count; ++i) bytes += (rng() % 2 == 0 ? first : second) + "\n";
    EXPECT_EQ(LoopOutcome(bytes, count), PlainOutcome(bytes, count)) << bytes;
  }
  const std::string three = first + "\n" + second + "\n" + first + "\n";
  EXPECT_EQ(LoopOutcome(three, 3), PlainOutcome(three, 3));
}

TEST(NoteLoopTest, ANewCommonDenominatorEmptiesBothWaysOfABucket) {
  // Two lines of one bucket, so that the first moves to the second way;
  // then 1/3 changes the common denominator, and both lines come again.
  const auto [first, second] = TwoLinesOfOneBucket(1, 1, "/64");
  ASSERT_FALSE(first.empty());
  const std::string bytes = first + "\n" + second + "\n1/3\n" + first + "\n" + second + "\n";
  EXPECT_EQ(LoopOutcome(bytes, 5), PlainOutcome(bytes, 5)) << first << " " << second;
}

TEST(NoteLoopTest, TheCountEndsInAStretchThatStartsWithALineEnd) {
  // The lines are found 64 bytes at a time; here the second stretch starts
  // with the LF of the 16th line, and the count ends a few lines into it.
  std::string bytes = "01/4\n";
  for (int i = 0; i < 39; ++i) bytes += "1/4\n";
  ASSERT_EQ(bytes[64], '\n');
  for (const std::int32_t count : {17, 18, 19}) {
    EXPECT_EQ(LoopOutcome(bytes, count), PlainOutcome(bytes, count)) << count;
  }
  EXPECT_EQ(LoopOutcome(bytes, 18), "9 2");
}

TEST(NoteLoopTest, AnInputThatEndsBeforeItsSizeLeavesTheLoopAtOnce) {
  // A file that shrank while it was read: the loop reads no empty line at
  // the early end, nor parses what is left of a cut line, but leaves for
  // the run's changed-input check. Where the file ends as large as it was,
  // the end reads as an empty line as ever.
  constexpr std::size_t kBlock = BlockReader::kBufferSize;
  std::string across = "1/4\n";  // its last line straddles the first block's end
  while (across.size() < kBlock - 2) across += "1/4\n";
  across += "1/";
  std::string block;  // lines that fill the first block exactly
  while (block.size() < kBlock) block += "1/4\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"at a line end", "1/4\n1/8\n"},
      {"inside a line", "1/4\n1/"},
      {"inside a line across two blocks", across},
      {"at the end of the first block", block},
      {"with nothing read", ""},
  };
  for (const Case& c : cases) {
    for (const bool shrank : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (shrank ? ", shrunk" : ", as large as it was"));
      char path[] = "/tmp/notesum-early-XXXXXX";
      const int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), std::ssize(c.bytes));
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      unlink(path);
      const auto size = static_cast<off_t>(c.bytes.size());
      BlockReader reader;
      reader.Stream(fd, shrank ? size + 4 : size);
      NoteLoop loop;
      if (shrank) {
        EXPECT_NO_THROW(loop.AddLines(reader, std::int32_t{1} << 20));
        EXPECT_TRUE(reader.EndedEarly());
      } else {
        EXPECT_THROW(loop.AddLines(reader, std::int32_t{1} << 20), EConvertError);
        EXPECT_FALSE(reader.EndedEarly());
      }
      EXPECT_EQ(TakeIoResult(), 0);
      close(fd);
    }
  }
}

TEST(NoteLoopTest, ANewCommonDenominatorEmptiesACacheFilledPastItsList) {
  // More distinct lines under one common denominator than the list of
  // written buckets holds, so that the whole cache must be emptied when the
  // denominator changes; then early lines come again.
  std::string bytes;
  int count = 0;
  for (int n = 1; n <= 9999; ++n, ++count) bytes += std::to_string(n) + "/64\n";
  bytes += "1/3\n";
  ++count;
  for (int n = 1; n <= 9999; n += 7, ++count) bytes += std::to_string(n) + "/64\n";
  EXPECT_EQ(LoopOutcome(bytes, count), PlainOutcome(bytes, count));
}

// Where only the loop's numbers overflow and the exact total fits, at each
// place where the loop hands a note to the exact arithmetic: a cached line
// found in either way, a short line seen for the first time, a long line,
// a dotted one, and where the units or the common denominator would leave
// 64 bits. A fallback that raised, skipped the note or added another value
// fails here; the two lines after it show that the loop goes on from the
// right total, with no units left cached for the old common denominator.
//
// The lines first make the total 2 kept as N = 2L over
// L = 2^30 * 2147483647, unreduced: then one whole note adds L units, N
// holds 4L but not 5L, and the exact totals stay small.
constexpr std::string_view kTwoOverALargeL =
    "1/1073741824\n1073741823/1073741824\n1/2147483647\n2147483646/2147483647\n";

struct LoopFallbackCase {
  const char* where;  // the test's name
  std::string lines;  // after kTwoOverALargeL, or in place of it
  bool after_two;
  std::string expected;  // with 1/1 and 1/2 added after the lines

  friend void PrintTo(const LoopFallbackCase& c, std::ostream* out) { *out << c.where; }
};

class LoopFallbackTest : public testing::TestWithParam<LoopFallbackCase> {};

TEST_P(LoopFallbackTest, GivesTheExactTotal) {
  __extension__ using U128 = unsigned __int128;
  const U128 large_l = U128{2147483647} << 30;
  ASSERT_LE(4 * large_l, static_cast<U128>(INT64_MAX)) << "premise";
  ASSERT_GT(5 * large_l, static_cast<U128>(INT64_MAX)) << "premise";
  const LoopFallbackCase& c = GetParam();
  ASSERT_FALSE(c.expected.empty()) << "premise: two lines of one bucket were found";
  const std::string bytes =
      std::string(c.after_two ? kTwoOverALargeL : "").append(c.lines).append("1/1\n1/2\n");
  const auto count = static_cast<std::int32_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  EXPECT_EQ(LoopOutcome(bytes, count), c.expected);
  EXPECT_EQ(PlainOutcome(bytes, count), c.expected);
}

// A whole note and a note a/b below 1 whose lines share a cache bucket, b
// a power of 2 that divides the large L, so that both add units to N; and
// the total they give in the second-way case, worked out from a and b.
struct WholeAndPart {
  std::string whole;
  std::string part;
  std::string total;
};

WholeAndPart AWholeAndAPartOfOneBucket() {
  std::unordered_map<std::size_t, std::string> wholes;
  for (int n = 1; n <= 512; n *= 2) {
    for (const std::string zeros : {"", "0", "00", "000"}) {
      for (const bool on_top : {true, false}) {
        const std::string line = on_top ? zeros + std::to_string(n) + "/" + std::to_string(n)
                                        : std::to_string(n) + "/" + zeros + std::to_string(n);
        if (line.size() <= LineCache::kMaxKeyedLine) {
          wholes.emplace(LineCache::BucketOfLine(line), line);
        }
      }
    }
  }
  for (std::int64_t b = 2; b <= 512; b *= 2) {
    for (std::int64_t a = 1; a < b; ++a) {
      const std::string line = std::to_string(a) + "/" + std::to_string(b);
      const auto whole = wholes.find(LineCache::BucketOfLine(line));
      if (whole == wholes.end()) continue;
      // 2 + 1 + a/b + 1, then 1 + 1/2.
      std::int64_t numerator = 11 * b + 2 * a;
      std::int64_t denominator = 2 * b;
      const std::int64_t g = std::gcd(numerator, denominator);
      numerator /= g;
      denominator /= g;
      return {whole->second, line, std::to_string(numerator) + " " + std::to_string(denominator)};
    }
  }
  return {};
}

std::vector<LoopFallbackCase> LoopFallbackCases() {
  const WholeAndPart pair = AWholeAndAPartOfOneBucket();
  return {
      // N would overflow: at 5L, after 2 + 3 whole notes; 5 + 3/2 in the end.
      {"CachedInTheFirstWay", "1/1\n1/1\n1/1\n", true, "13 2"},
      // The whole note is found in the second way when N overflows, at
      // 2L + L + a/b * L + L.
      {"CachedInTheSecondWay", pair.whole + "\n" + pair.part + "\n" + pair.whole + "\n", true,
       pair.total},
      {"ShortLineSeenForTheFirstTime", "1/1\n1/1\n2/2\n", true, "13 2"},
      {"LongLine", "000000001/1\n000000001/1\n000000001/1\n", true, "13 2"},
      {"LongLineAfterCachedOnes", "1/1\n1/1\n00000001/1\n", true, "13 2"},
      // A note's units would overflow: 5L, 9/2 * L. 7 + 3/2, 2 + 9/2 + 3/2.
      {"UnitsOfAShortLine", "5/1\n", true, "17 2"},
      {"UnitsOfALongLine", "000000005/1\n", true, "17 2"},
      {"UnitsOfADottedLine", "3/1.\n", true, "8 1"},
      // L would overflow: 3L. 2 + 1/3 + 3/2.
      {"CommonDenominatorOfAShortLine", "1/3\n", true, "23 6"},
      {"CommonDenominatorOfALongLine", "000000001/3\n", true, "23 6"},
      // N would overflow as L grows: N = 2^30 * (3 * 2147483647 + 1), near
      // 3 * 2^61, over L = 2^30; 1/3 grows L to 3 * 2^30, which fits, and N
      // threefold, which does not. 1 + 3 * 2147483647 + 1/3 + 3/2.
      {"NumeratorAsTheCommonDenominatorGrows",
       "1/1073741824\n1073741823/1073741824\n2147483647/1\n2147483647/1\n2147483647/1\n1/3\n",
       false, "38654705663 6"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopFallbackTest, testing::ValuesIn(LoopFallbackCases()),
                         [](const testing::TestParamInfo<LoopFallbackCase>& row) {
                           return std::string(row.param.where);
                         });

TEST(NoteLoopTest, DottedNotesPastTheFastPath) {
  // 32 dots and more leave the 64-bit path of ApplyDots, whose zero parts
  // are settled apart: 0/0 and 1/0 divide by zero, 0/b is 0/1.
  const std::string dots32(32, '.');
  const std::string dots40(40, '.');
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"0/0" + dots32 + "\n", "EDivByZero: Division by zero"},
      {"0/0" + dots40 + "\n", "EDivByZero: Division by zero"},
      {"1/0" + dots40 + "\n", "EDivByZero: Division by zero"},
      {"1/2\n0/4" + dots40 + "\n", "1 2"},
      {"1/2\n0/-4" + dots32 + "\n", "1 2"},
      // (2^33 - 1) / 2^34
      {"1/4" + dots32 + "\n", "8589934591 17179869184"},
  };
  for (const auto& c : cases) {
    const auto count = static_cast<std::int32_t>(std::count(c.bytes.begin(), c.bytes.end(), '\n'));
    EXPECT_EQ(LoopOutcome(c.bytes, count), c.expected) << c.bytes;
    EXPECT_EQ(PlainOutcome(c.bytes, count), c.expected) << c.bytes;
  }
}

}  // namespace
}  // namespace notesum
