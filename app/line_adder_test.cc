#include "app/line_adder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/block_reader.h"
#include "app/line_adder_builds.h"
#include "app/line_cache.h"
#include "errors/errors.h"
#include "fraction/fraction.h"
#include "testing/plain_total.h"
#include "testing/read_spans.h"

namespace notesum {
namespace {

#if NOTESUM_HOT_LOOP_BUILDS
// The suites of this program run twice (app/CMakeLists.txt): as the machine
// chooses, and with AVX2 masked, where the loader must choose the baseline
// build, or the second run would only repeat the first.
TEST(AddSpanLinesBuildTest, TheLoaderChoosesTheBaselineExactlyWhereAvx2IsMaskedOrMissing) {
  const char* const tunables = std::getenv("GLIBC_TUNABLES");
  const bool masked =
      tunables != nullptr && std::string_view(tunables).find("-AVX2") != std::string_view::npos;
  __builtin_cpu_init();
  const bool v3 = !masked && __builtin_cpu_supports("x86-64-v3");
  EXPECT_EQ(ChooseAddSpanLines(), v3 ? &AddSpanLinesV3 : &AddSpanLinesBaseline);
  EXPECT_EQ(&AddSpanLines, ChooseAddSpanLines());
}
#endif

std::string TotalText(const Fraction& f) {
  return std::to_string(f.Numerator) + " " + std::to_string(f.Denominator);
}

struct SpanRun {
  std::string outcome;  // the total, or "<kind>: <message>"
  std::ptrdiff_t stop = -1;
  std::int64_t lines = -1;
  SpanStop why = SpanStop::kSpanEnd;
  bool joinable = false;  // the total still has a part since its start
};

// One call over `bytes`, in a buffer whose room behind them is full of LFs
// that are not part of the span.
SpanRun RunSpan(const std::string& bytes, std::int64_t max_lines,
                LinePolicy policy = LinePolicy::kAddEvery) {
  std::vector<char> buffer(bytes.begin(), bytes.end());
  buffer.resize(bytes.size() + BlockReader::kOverread, '\n');
  CachedTotal lines;
  SpanRun run;
  try {
    const SpanOutcome done =
        AddSpanLines(ReadSpanForTests::Of(buffer, 0, bytes.size()), max_lines, lines, policy);
    run.stop = done.stop - buffer.data();
    run.lines = done.lines;
    run.why = done.why;
    run.outcome = TotalText(lines.total.Total());
    run.joinable = lines.total.SinceStart().has_value();
  } catch (const Exception& e) {
    run.outcome = std::string(e.KindName()) + ": " + e.Message;
  }
  return run;
}

std::string Quarters(int lines) {
  std::string bytes;
  for (int i = 0; i < lines; ++i) bytes += "1/4\n";
  return bytes;
}

TEST(AddSpanLinesTest, SaysWhereAndWhyItStopped) {
  struct Case {
    std::string bytes;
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
      // Spans that end on a whole 64-byte stretch, or just before or after
      // one: every line end of the last stretch counts, and none past it.
      {Quarters(16), 20, 64, 16, SpanStop::kSpanEnd, "4 1"},
      {Quarters(32), 40, 128, 32, SpanStop::kSpanEnd, "8 1"},
      {Quarters(32), 32, 128, 32, SpanStop::kCountReached, "8 1"},
      {Quarters(16) + "1/8", 20, 64, 16, SpanStop::kPartialLine, "4 1"},
      {Quarters(15) + "1/8", 20, 60, 15, SpanStop::kPartialLine, "15 4"},
      {Quarters(31) + "1/8.", 40, 124, 31, SpanStop::kPartialLine, "31 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " up to " + std::to_string(c.max_lines));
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
        const SpanOutcome done = AddSpanLines(
            ReadSpanForTests::Of(buffer, static_cast<std::size_t>(from - buffer.data()),
                                 static_cast<std::size_t>(to - buffer.data())),
            1000, lines);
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

using namespace std::string_literals;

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
    const SpanRun run = RunSpan(before + stop + "\n1/2\n", 10, LinePolicy::kStopAtUncommon);
    EXPECT_EQ(run.why, SpanStop::kUncommonLine);
    EXPECT_EQ(run.stop, static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(run.lines, 3);
    EXPECT_EQ(run.outcome, "49 64");
    EXPECT_TRUE(run.joinable);
  }
  // Where the units would take N past 64 bits.
  std::string big = "1/999999937\n";  // nine digits: the common shape
  for (int i = 0; i < 50; ++i) big += "999999999/1\n";
  const SpanRun run = RunSpan(big, 6000, LinePolicy::kStopAtUncommon);
  EXPECT_EQ(run.why, SpanStop::kUncommonLine);
  ASSERT_GT(run.lines, 1);
  ASSERT_LT(run.lines, 51);
  const std::string plain =
      testing_support::PlainNoteTotal(big, static_cast<std::int32_t>(run.lines));
  EXPECT_EQ(run.outcome, plain);
  EXPECT_TRUE(run.joinable);
  // Common lines, the same as the adding way.
  EXPECT_EQ(RunSpan(before, 10).outcome, "49 64");
}

TEST(AddSpanLinesTest, TheStoppingWayTakesEveryCommonNoteUpToItsBorders) {
  // The greatest parts of the common shape (nine digits) and the most dots
  // that the units can take without ApplyDots: each line is added, and the
  // span ends with it.
  const std::vector<std::string> takes = {"1/4" + std::string(31, '.'),
                                          "999999999/1" + std::string(31, '.'),
                                          "1/999999999" + std::string(31, '.'),
                                          "999999999/999999999",
                                          "999999999/999999999.",
                                          "1/1"};
  for (const std::string& take : takes) {
    SCOPED_TRACE(take);
    const std::string bytes = take + "\n";
    const SpanRun run = RunSpan(bytes, 10, LinePolicy::kStopAtUncommon);
    EXPECT_EQ(run.why, SpanStop::kSpanEnd);
    EXPECT_EQ(run.lines, 1);
    EXPECT_EQ(run.outcome, testing_support::PlainNoteTotal(bytes, 1));
    EXPECT_TRUE(run.joinable);
  }
}

TEST(AddSpanLinesTest, ALineIsFoundOnlyByItsOwnBytesWhateverFollowsItsSpan) {
  // The bytes behind a span are not part of it (the block reader clears
  // them to 0; in a shared buffer they are the next span's). After a span
  // of two lines with any such bytes behind it, a span of one more line:
  // the three give the plain rule's outcome, an empty line among them too,
  // for which no note's cached units may stand.
  const std::vector<std::string> lines = {"",
                                          "1/4",
                                          "1/8.",
                                          "3/16..",
                                          "1/64...",
                                          "1/2",
                                          "\0"
                                          "1/4"s,
                                          "1/4\0"s,
                                          "x"};
  const std::string behind = "\0\n\r /.14x\xff"s;
  for (const std::string& first : lines) {
    for (const std::string& second : lines) {
      for (const char fill : behind) {
        for (const std::string& next : lines) {
          std::string head = first;
          head += '\n';
          head += second;
          head += '\n';
          const std::string tail = next + "\n";
          std::vector<char> buffer(head.begin(), head.end());
          buffer.resize(head.size() + BlockReader::kOverread, fill);
          std::vector<char> later(tail.begin(), tail.end());
          later.resize(tail.size() + BlockReader::kOverread, fill);
          CachedTotal total;
          std::string outcome;
          try {
            AddSpanLines(ReadSpanForTests::Of(buffer, 0, head.size()), 2, total);
            AddSpanLines(ReadSpanForTests::Of(later, 0, tail.size()), 1, total);
            outcome = TotalText(total.total.Total());
          } catch (const Exception& e) {
            outcome = std::string(e.KindName()) + ": " + e.Message;
          }
          ASSERT_EQ(outcome, testing_support::PlainNoteTotal(head + tail, 3))
              << testing::PrintToString(head + tail) << " with "
              << static_cast<int>(static_cast<unsigned char>(fill)) << " behind";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// What the loop leaves in its cache, against a model: in each bucket, a
// short line that neither way holds goes first and the line it displaces
// second; a line either way holds moves nothing; a line of 8 bytes or more
// is never held. Every note over a denominator that divides 256, so that
// the first line sets the common denominator and none grows it again: the
// cache is never emptied, and every line's units are its value times 256.

struct ShortNote {
  std::string text;
  std::int64_t units;  // of 1/256
};

// n/2^b with d dots, for every such line of at most `longest` bytes whose
// dotted denominator 2^(b+d) divides 256.
std::vector<ShortNote> NotesOver256(std::size_t longest) {
  std::vector<ShortNote> notes;
  for (std::int64_t n = 1; n <= 9999; ++n) {
    for (int b = 0; b <= 8; ++b) {
      for (int d = 0; b + d <= 8; ++d) {
        std::string text = std::to_string(n) + "/" + std::to_string(1 << b) +
                           std::string(static_cast<std::size_t>(d), '.');
        if (text.size() > longest) continue;
        notes.push_back({std::move(text), n * ((std::int64_t{2} << d) - 1) << (8 - b - d)});
      }
    }
  }
  return notes;
}

class LoopCacheModel {
 public:
  struct Slot {
    std::uint64_t key = 0;  // 0: empty
    std::int64_t units = 0;
  };

  void Add(const ShortNote& note) {
    if (note.text.size() > static_cast<std::size_t>(LineCache::kMaxKeyedLine)) return;
    const std::uint64_t key = KeyOfText(note.text);
    auto& bucket = buckets_[LineCache::BucketOf(key)];
    if (bucket[0].key == key || bucket[1].key == key) return;
    bucket[1] = bucket[0];
    bucket[0] = {key, note.units};
  }
  // The first few slots of `cache` that differ from the model, as text.
  std::string Differences(const LineCache& cache) const {
    std::string found;
    int differences = 0;
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      const auto held = buckets_.find(bucket);
      for (const int way : {0, 1}) {
        const Slot slot =
            held == buckets_.end() ? Slot{} : held->second[static_cast<std::size_t>(way)];
        const bool same = cache.Holds(way, bucket, slot.key) &&
                          (slot.key == 0 || cache.Units(way, bucket) == slot.units);
        if (!same && ++differences <= 3) {
          found += " way " + std::to_string(way) + " of bucket " + std::to_string(bucket) +
                   (slot.key == 0 ? " should be empty;"
                                  : " should hold " + std::to_string(slot.key) + ";");
        }
      }
    }
    return found;
  }

  static std::uint64_t KeyOfText(const std::string& text) {
    const std::string bytes = text + "\n" + std::string(8, 'z');
    return LineCache::KeyOf(bytes.data(),
                            LineCache::kMaxKeyedLine - static_cast<std::ptrdiff_t>(text.size()));
  }

  // Every bucket number a key can have.
  static constexpr std::size_t kBuckets = 4096;

 private:
  std::map<std::size_t, std::array<Slot, 2>> buckets_;
};

TEST(AddSpanLinesCacheTest, EachBucketKeepsTheTwoNewestShortLinesBothWays) {
  // Three short lines of one bucket, one of 7 bytes (the longest a key
  // holds) and one shorter, and a line of 8 bytes: every sequence of up to
  // five of them, after a first line that sets the common denominator,
  // with either policy.
  const std::vector<ShortNote> notes = NotesOver256(7);
  std::map<std::size_t, std::vector<ShortNote>> by_bucket;
  for (const ShortNote& note : notes) {
    by_bucket[LineCache::BucketOf(LoopCacheModel::KeyOfText(note.text))].push_back(note);
  }
  ASSERT_EQ(by_bucket.rbegin()->first, LoopCacheModel::kBuckets - 1) << "premise: every bucket";
  std::vector<ShortNote> alphabet;
  for (const auto& [bucket, in_bucket] : by_bucket) {
    const auto longest = std::find_if(in_bucket.begin(), in_bucket.end(),
                                      [](const ShortNote& n) { return n.text.size() == 7; });
    const auto shorter = std::find_if(in_bucket.begin(), in_bucket.end(),
                                      [](const ShortNote& n) { return n.text.size() <= 5; });
    if (in_bucket.size() < 3 || longest == in_bucket.end() || shorter == in_bucket.end()) continue;
    alphabet = {*longest, *shorter};
    for (const ShortNote& note : in_bucket) {
      if (note.text != longest->text && note.text != shorter->text) {
        alphabet.push_back(note);
        break;
      }
    }
    break;
  }
  ASSERT_EQ(alphabet.size(), 3u) << "premise: a bucket of three lines";
  alphabet.push_back({"1/16....", 31});  // 8 bytes: no key
  const ShortNote first = {"1/256", 1};
  std::vector<std::vector<std::size_t>> sequences = {{}};
  for (std::size_t start = 0, length = 1; length <= 5; ++length) {
    const std::size_t end = sequences.size();
    for (std::size_t i = start; i < end; ++i) {
      for (std::size_t letter = 0; letter < alphabet.size(); ++letter) {
        sequences.push_back(sequences[i]);
        sequences.back().push_back(letter);
      }
    }
    start = end;
  }
  for (const LinePolicy policy : {LinePolicy::kAddEvery, LinePolicy::kStopAtUncommon}) {
    for (const std::vector<std::size_t>& sequence : sequences) {
      std::string bytes = first.text + "\n";
      LoopCacheModel model;
      model.Add(first);
      std::int64_t units = first.units;
      for (const std::size_t letter : sequence) {
        bytes += alphabet[letter].text + "\n";
        model.Add(alphabet[letter]);
        units += alphabet[letter].units;
      }
      std::vector<char> buffer(bytes.begin(), bytes.end());
      buffer.resize(bytes.size() + BlockReader::kOverread, '\n');
      CachedTotal lines;
      const SpanOutcome done =
          AddSpanLines(ReadSpanForTests::Of(buffer, 0, bytes.size()), 10, lines, policy);
      SCOPED_TRACE(testing::PrintToString(bytes) +
                   (policy == LinePolicy::kAddEvery ? " adding every line" : " stopping"));
      ASSERT_EQ(done.why, SpanStop::kSpanEnd);
      ASSERT_EQ(lines.total.SinceStart()->common_numerator, units);
      ASSERT_EQ(lines.total.SinceStart()->common_denominator, 256);
      ASSERT_EQ(model.Differences(lines.cache), "");
    }
  }
}

}  // namespace
}  // namespace notesum
