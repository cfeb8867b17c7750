#include "app/line_adder.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/block_reader.h"
#include "app/line_adder_builds.h"
#include "app/line_cache.h"
#include "app/reading.h"
#include "fraction/fraction.h"
#include "fraction/running_total.h"
#include "parse/note_line.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace notesum {
namespace {

// The loop loads whole 64-byte chunks, the last one reaching past the end of
// the span's bytes into the room a ReadSpan has behind them.
static_assert(BlockReader::kOverread >= 64);

// Bit i set where p[i] is LF, for the 64 bytes at p.
std::uint64_t LineEnds(const char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::ptrdiff_t{16} * i));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
    mask |= static_cast<std::uint64_t>(bits) << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(p[i] == '\n') << i;
  return mask;
#endif
}

// The lowest `count` set bits of `bits`, which has more than that.
std::uint64_t KeepLowestBits(std::uint64_t bits, int count) {
  std::uint64_t kept = 0;
  for (int i = 0; i < count; ++i) {
    kept |= bits & -bits;
    bits &= bits - 1;
  }
  return kept;
}

class NoteAdder {
 public:
  NoteAdder(CachedTotal& lines, LinePolicy policy)
      : total_(lines.total), cache_(lines.cache), policy_(policy) {}

  // Whether the last line was left alone (LinePolicy::kStopAtUncommon).
  bool Stopped() const { return stopped_; }

  // A line that the hot loop, which holds N in a register and probes only
  // the first way, did not settle; the loop lends it the total whole
  // (RunningTotal::Numerator::Lend). Kept out of line so that the loop's
  // found lines run straight through.
  [[gnu::cold, gnu::noinline]] void AddMissed(const char* line, const char* lf) {
    const std::ptrdiff_t room = LineCache::kMaxKeyedLine - (lf - line);
    if (room >= 0) {
      const std::uint64_t key = LineCache::KeyOf(line, room);
      const std::size_t bucket = LineCache::BucketOf(key);
      if (cache_.Holds(1, bucket, key) && total_.AddUnits(cache_.Units(1, bucket))) return;
    }
    AddUncached(line, lf);
  }

 private:
  // A complete line, [line, lf), that no way of the cache settled.
  void AddUncached(const char* line, const char* lf) {
    const std::ptrdiff_t room = LineCache::kMaxKeyedLine - (lf - line);
    NoteLine note;
    const bool common_shape =
        ParseCommonShape(std::string_view(line, static_cast<std::size_t>(lf - line)), &note);
    if (policy_ == LinePolicy::kStopAtUncommon) return AddOrStop(common_shape, note, line, room);
    if (!common_shape) {
      NoteLineParser parser;
      FeedWithoutCr(parser, line, lf);
      note = parser.Finish();
    }
    const std::optional<Fraction> value = Dotted(note.Value, note.DotCount);
    if (!value) {
      AddNote(note, total_);
      return;
    }
    if (room >= 0) {
      // UnitsOf may grow the common denominator, which empties the cache
      // before the line goes into it.
      if (const auto units = total_.UnitsOf(value->Numerator, value->Denominator)) {
        cache_.Insert(LineCache::KeyOf(line, room), *units);
        if (total_.AddUnits(*units)) return;
      }
    }
    total_.Add(*value);
  }

  // The stopping way: only units, and only for a common note whose units
  // fit, so that the total never leaves N/L and never raises.
  void AddOrStop(bool common_shape, const NoteLine& note, const char* line, std::ptrdiff_t room) {
    const std::optional<Fraction> value =
        common_shape ? Dotted(note.Value, note.DotCount) : std::nullopt;
    if (value) {
      if (const auto units = total_.UnitsOf(value->Numerator, value->Denominator)) {
        if (room >= 0) cache_.Insert(LineCache::KeyOf(line, room), *units);
        if (total_.AddUnits(*units)) return;
      }
    }
    stopped_ = true;
  }

  RunningTotal& total_;
  LineCache& cache_;
  const LinePolicy policy_;
  bool stopped_ = false;
};

}  // namespace

void AddNote(NoteLine note, RunningTotal& total) {
  ApplyDots(note.Value, note.DotCount);
  total.Add(note.Value);
}

namespace {

// The loop itself, built once per instruction set below: always inlined, so
// that each build is the whole loop compiled for its set.
[[gnu::always_inline]] inline SpanOutcome AddSpanLinesIn(ReadSpan span, std::int64_t max_lines,
                                                         CachedTotal& lines, LinePolicy policy) {
  const char* const end = span.end();
  constexpr std::ptrdiff_t kMaxKeyedLine = LineCache::kMaxKeyedLine;
  const LineCache& cache = lines.cache;
  NoteAdder adder(lines, policy);
  std::int64_t remaining = max_lines;
  RunningTotal::Numerator n(lines.total);
  const char* chunk = span.begin();
  // Where, from `chunk`, the latest LF of a line short enough to be keyed
  // may lie: the line starts kMaxKeyedLine bytes before. An offset, not a
  // pointer, so that a line end is just its bit's index.
  std::ptrdiff_t key_end = kMaxKeyedLine;
  // Every complete line of the span, found 64 bytes at a time.
  for (; chunk < end && remaining > 0; chunk += 64, key_end -= 64) {
    std::uint64_t ends = LineEnds(chunk);
    if (end - chunk < 64) ends &= (std::uint64_t{1} << (end - chunk)) - 1;
    // Count per chunk, not per line, until the last lines are near.
    const int found = std::popcount(ends);
    if (remaining <= found) {
      ends = remaining == found ? ends : KeepLowestBits(ends, static_cast<int>(remaining));
    }
    remaining -= std::popcount(ends);
    while (ends != 0) {
      const std::ptrdiff_t lf = std::countr_zero(ends);
      ends &= ends - 1;
      const std::ptrdiff_t room = key_end - lf;
      const char* const line = chunk + key_end - kMaxKeyedLine;
      // The found line is the straight path, with no taken branch: a taken
      // branch per line costs more than any instruction here.
      if (room >= 0) [[likely]] {
        const std::uint64_t key = LineCache::KeyOf(line, room);
        const std::size_t bucket = LineCache::BucketOf(key);
        if (cache.Holds(0, bucket, key)) [[likely]] {
          if (n.TryAdd(cache.Units(0, bucket))) [[likely]] {
            key_end = lf + 1 + kMaxKeyedLine;
            continue;
          }
        }
      }
      n.Lend([&adder, line, line_end = chunk + lf] { adder.AddMissed(line, line_end); });
      if (adder.Stopped()) [[unlikely]] {
        // This line and the later ones of the chunk were counted already.
        return {line, max_lines - remaining - std::popcount(ends) - 1, SpanStop::kUncommonLine};
      }
      key_end = lf + 1 + kMaxKeyedLine;
    }
  }
  const char* const stop = chunk + key_end - kMaxKeyedLine;
  const SpanStop why = remaining == 0 ? SpanStop::kCountReached
                       : stop == end  ? SpanStop::kSpanEnd
                                      : SpanStop::kPartialLine;
  return {stop, max_lines - remaining, why};
}

}  // namespace

#if NOTESUM_HOT_LOOP_BUILDS
SpanOutcome AddSpanLinesBaseline(ReadSpan span, std::int64_t max_lines, CachedTotal& lines,
                                 LinePolicy policy) {
  return AddSpanLinesIn(span, max_lines, lines, policy);
}

[[gnu::target("arch=x86-64-v3")]] SpanOutcome AddSpanLinesV3(ReadSpan span, std::int64_t max_lines,
                                                             CachedTotal& lines,
                                                             LinePolicy policy) {
  return AddSpanLinesIn(span, max_lines, lines, policy);
}
#else
SpanOutcome AddSpanLines(ReadSpan span, std::int64_t max_lines, CachedTotal& lines,
                         LinePolicy policy) {
  return AddSpanLinesIn(span, max_lines, lines, policy);
}
#endif

}  // namespace notesum
