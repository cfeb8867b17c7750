#include "app/line_adder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/block_reader.h"
#include "app/line_cache.h"
#include "errors/errors.h"
#include "fraction/fraction.h"
#include "testing/plain_total.h"

namespace notesum {
namespace {

std::string TotalText(const Fraction& f) {
  return std::to_string(f.Numerator) + " " + std::to_string(f.Denominator);
}

struct SpanRun {
  std::string outcome;  // the total, or "<kind>: <message>"
  std::ptrdiff_t stop = -1;
  std::int64_t lines = -1;
  SpanStop why = SpanStop::kSpanEnd;
};

// One call over `bytes`, in a buffer whose room behind them is full of LFs
// that are not part of the span.
SpanRun RunSpan(const std::string& bytes, std::int64_t max_lines) {
  std::vector<char> buffer(bytes.begin(), bytes.end());
  buffer.resize(bytes.size() + BlockReader::kOverread, '\n');
  CachedTotal lines;
  SpanRun run;
  try {
    const SpanOutcome done =
        AddSpanLines(buffer.data(), buffer.data() + bytes.size(), max_lines, lines);
    run.stop = done.stop - buffer.data();
    run.lines = done.lines;
    run.why = done.why;
    run.outcome = TotalText(lines.total.Total());
  } catch (const Exception& e) {
    run.outcome = std::string(e.KindName()) + ": " + e.Message;
  }
  return run;
}

TEST(AddSpanLinesTest, SaysWhereAndWhyItStopped) {
  struct Case {
    const char* bytes;
    std::int64_t max_lines;
    std::ptrdiff_t stop;
    std::int64_t lines;
    SpanStop why;
    const char* total;
  };
  const Case cases[] = {
      {"", 5, 0, 0, SpanStop::kSpanEnd, "0 1"},
      {"1/4\n", 5, 4, 1, SpanStop::kSpanEnd, "1 4"},
      {"1/4\n1/8", 5, 4, 1, SpanStop::kPartialLine, "1 4"},
      {"1/4", 5, 0, 0, SpanStop::kPartialLine, "0 1"},
      {"1/4\n1/8\n", 1, 4, 1, SpanStop::kCountReached, "1 4"},
      // The count reached with the span's last line: the count is the reason.
      {"1/4\n1/8\n", 2, 8, 2, SpanStop::kCountReached, "3 8"},
      {"1/4\n1/8\n", 0, 0, 0, SpanStop::kCountReached, "0 1"},
      {"1/4\r\n1/8.\n3/16..\n", 9, 17, 3, SpanStop::kSpanEnd, "49 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " up to " + std::to_string(c.max_lines));
    const SpanRun run = RunSpan(c.bytes, c.max_lines);
    EXPECT_EQ(run.outcome, c.total);
    EXPECT_EQ(run.stop, c.stop);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.why, c.why);
  }
  EXPECT_EQ(RunSpan("1/4\n\n", 5).outcome, "EConvertError: '''' is not a valid integer value");
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = {"1/4",
                                                 "1/8",
                                                 "1/8.",
                                                 "3/16..",
                                                 "1/2",
                                                 "1/12",
                                                 "5/6",
                                                 "1/4\r",
                                                 "   1/4",
                                                 "1/64....",
                                                 "7/24...",
                                                 std::string(70, ' ') + "1/16",
                                                 "1/3",
                                                 "2147483647/2147483646",
                                                 "-1/4",
                                                 "0/4",
                                                 "1/4" + std::string(31, '.'),
                                                 "1/4" + std::string(40, '.'),
                                                 "$10/x20",
                                                 "1/4x"};
  return lines;
}

TEST(AddSpanLinesTest, AgreesWithThePlainRuleOnRandomSpans) {
  std::mt19937_64 rng(18);
  for (int span = 0; span < 2000; ++span) {
    std::string bytes;
    const int count = static_cast<int>(rng() % 80);
    // Mostly valid lines, so that most spans end in a total.
    const std::size_t pool = span % 4 == 0 ? Lines().size() : Lines().size() - 2;
    for (int i = 0; i < count; ++i) bytes += Lines()[rng() % pool] + "\n";
    if (rng() % 2 == 0) bytes += Lines()[rng() % pool];  // a partial line
    const auto max_lines = static_cast<std::int64_t>(rng() % 100);
    const SpanRun run = RunSpan(bytes, max_lines);
    SCOPED_TRACE(span);
    // Where the plain rule stops: after the max_lines-th LF, or the last one.
    std::int64_t lines = 0;
    std::size_t stop = 0;
    while (lines < max_lines) {
      const std::size_t lf = bytes.find('\n', stop);
      if (lf == std::string::npos) break;
      stop = lf + 1;
      ++lines;
    }
    const std::string plain =
        testing_support::PlainNoteTotal(bytes.substr(0, stop), static_cast<std::int32_t>(lines));
    ASSERT_EQ(run.outcome, plain);
    if (plain.find(':') != std::string::npos) continue;
    EXPECT_EQ(run.stop, static_cast<std::ptrdiff_t>(stop));
    EXPECT_EQ(run.lines, lines);
    const SpanStop why = lines == max_lines     ? SpanStop::kCountReached
                         : stop == bytes.size() ? SpanStop::kSpanEnd
                                                : SpanStop::kPartialLine;
    EXPECT_EQ(run.why, why);
  }
}

TEST(AddSpanLinesTest, SpansInTurnGiveTheTotalOfOneSpan) {
  // The loops hand the unit one span after another with one total: split
  // at line starts anywhere, the total is that of the whole.
  std::mt19937_64 rng(19);
  for (int file = 0; file < 200; ++file) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += Lines()[rng() % (Lines().size() - 2)] + "\n";
    std::vector<char> buffer(bytes.begin(), bytes.end());
    buffer.resize(bytes.size() + BlockReader::kOverread, '\n');
    std::string outcome;
    CachedTotal lines;
    try {
      const char* from = buffer.data();
      const char* const end = buffer.data() + bytes.size();
      while (from != end) {
        // To the start of some line ahead.
        const char* to = from + 1 + static_cast<std::ptrdiff_t>(rng() % 200);
        while (to < end && to[-1] != '\n') ++to;
        if (to > end) to = end;
        const SpanOutcome done = AddSpanLines(from, to, 1000, lines);
        ASSERT_EQ(done.stop, to);
        from = to;
      }
      outcome = TotalText(lines.total.Total());
    } catch (const Exception& e) {
      outcome = std::string(e.KindName()) + ": " + e.Message;
    }
    ASSERT_EQ(outcome, testing_support::PlainNoteTotal(bytes, 300)) << file;
  }
}

TEST(CachedTotalTest, TheStepThatMovesTheGenerationEmptiesTheCache) {
  CachedTotal lines;
  const std::string line = "1/4\n" + std::string(8, 'z');
  const std::uint64_t key = LineCache::KeyOf(line.data(), LineCache::kMaxKeyedLine - 3);
  const std::size_t bucket = LineCache::BucketOf(key);
  const auto units = lines.total.UnitsOf(1, 4);  // L grows from 1 to 4
  ASSERT_TRUE(units);
  lines.cache.Insert(key, *units);
  ASSERT_TRUE(lines.cache.Holds(0, bucket, key));
  ASSERT_TRUE(lines.total.UnitsOf(1, 2));  // L stays: the line stays
  EXPECT_TRUE(lines.cache.Holds(0, bucket, key));
  ASSERT_TRUE(lines.total.UnitsOf(1, 3));  // L grows to 12
  EXPECT_FALSE(lines.cache.Holds(0, bucket, key));
  lines.cache.Insert(key, 3);
  lines.total.Add({-1, 8});  // leaves the common denominator
  EXPECT_FALSE(lines.cache.Holds(0, bucket, key));
  // A join that grows L: the cached units were for the old one.
  lines.total.StartOver();
  ASSERT_TRUE(lines.total.UnitsOf(1, 4));
  lines.cache.Insert(key, 1);
  RunningTotal later;
  later.Add({1, 3});
  ASSERT_TRUE(lines.total.Join(later));
  EXPECT_FALSE(lines.cache.Holds(0, bucket, key));
}

}  // namespace
}  // namespace notesum

namespace notesum {
namespace {

TEST(AddSpanLinesTest, TheStoppingWayLeavesEveryUncommonLineAlone) {
  // Before each line that the one-by-one rule must settle, the stopping
  // way stops, having added the lines before it as units and raised
  // nothing; the total stays one that a join takes.
  const std::string before = "1/4\n1/8.\n3/16..\n";
  const std::vector<std::string> stops = {"1/4x",
                                          "",
                                          "0/4",
                                          "-1/4",
                                          "1/-4",
                                          "1/0",
                                          "1/4" + std::string(32, '.'),
                                          "$10/x20",
                                          "2147483648/1",
                                          "1/\r4",
                                          "\t1/4",
                                          "12345678901/2"};
  for (const std::string& stop : stops) {
    SCOPED_TRACE(stop);
    const std::string bytes = before + stop + "\n1/2\n";
    std::vector<char> buffer(bytes.begin(), bytes.end());
    buffer.resize(bytes.size() + BlockReader::kOverread, '\n');
    CachedTotal lines;
    const SpanOutcome done = AddSpanLines(buffer.data(), buffer.data() + bytes.size(), 10, lines,
                                          LinePolicy::kStopAtUncommon);
    EXPECT_EQ(done.why, SpanStop::kUncommonLine);
    EXPECT_EQ(done.stop - buffer.data(), static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(done.lines, 3);
    EXPECT_EQ(TotalText(lines.total.Total()), "49 64");
    EXPECT_TRUE(lines.total.SinceStart());
  }
  // Where the units would take N past 64 bits.
  std::string big = "1/999999937\n";  // nine digits: the common shape
  for (int i = 0; i < 50; ++i) big += "999999999/1\n";
  std::vector<char> buffer(big.begin(), big.end());
  buffer.resize(big.size() + BlockReader::kOverread, '\n');
  CachedTotal lines;
  const SpanOutcome done = AddSpanLines(buffer.data(), buffer.data() + big.size(), 6000, lines,
                                        LinePolicy::kStopAtUncommon);
  EXPECT_EQ(done.why, SpanStop::kUncommonLine);
  ASSERT_GT(done.lines, 1);
  ASSERT_LT(done.lines, 51);
  const std::string plain =
      testing_support::PlainNoteTotal(big, static_cast<std::int32_t>(done.lines));
  EXPECT_EQ(TotalText(lines.total.Total()), plain);
  EXPECT_TRUE(lines.total.SinceStart());
  // Common lines, the same as the adding way.
  EXPECT_EQ(RunSpan(before, 10).outcome, "49 64");
}

}  // namespace
}  // namespace notesum
