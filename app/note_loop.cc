#include "app/note_loop.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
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
// the block's bytes: the buffer must have that much room behind them.
static_assert(InputFile::kOverread >= 64);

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
  NoteAdder(RunningTotal& total, LineCache& cache) : total_(total), cache_(cache) {}

  // A complete line in the buffer, [line, lf), that the caller's cache probe
  // did not settle.
  void AddUncached(const char* line, const char* lf) {
    const std::ptrdiff_t room = LineCache::kMaxKeyedLine - (lf - line);
    NoteLine note;
    if (!ParseCommonShape(std::string_view(line, static_cast<std::size_t>(lf - line)), &note)) {
      NoteLineParser parser;
      FeedWithoutCr(parser, line, lf);
      note = parser.Finish();
    }
    if (!IsCommonNote(note)) {
      AddNote(note);
      return;
    }
    const Fraction value = Dotted(note);
    if (room >= 0) {
      if (const auto units = total_.UnitsOf(value.Numerator, value.Denominator)) {
        // UnitsOf may have grown the common denominator just now.
        cache_.Sync(total_.Generation());
        cache_.Insert(LineCache::KeyOf(line, room), *units);
        if (total_.AddUnits(*units)) return;
      }
    }
    total_.Add(value);
  }

  // A line that the hot loop, which holds N in a register and probes only
  // the first way, did not settle: takes N and returns it, and leaves the
  // cache valid for the generation it ends in. Kept out of line so that the
  // loop's found lines run straight through.
  [[gnu::cold, gnu::noinline]] std::int64_t AddMissed(std::int64_t n, const char* line,
                                                      const char* lf) {
    const std::ptrdiff_t room = LineCache::kMaxKeyedLine - (lf - line);
    if (room >= 0) {
      const std::uint64_t key = LineCache::KeyOf(line, room);
      const std::size_t bucket = LineCache::BucketOf(key);
      std::int64_t sum;
      if (cache_.Holds(1, bucket, key) &&
          !__builtin_add_overflow(n, cache_.Units(1, bucket), &sum)) {
        return sum;
      }
    }
    total_.SetCommonNumerator(n);
    AddUncached(line, lf);
    cache_.Sync(total_.Generation());
    return total_.CommonNumerator();
  }

  // A line read by the streaming reader: one that straddles two blocks or
  // ends the input. Never inlined, so that its read check is one point in
  // the code however many places call it.
  [[gnu::noinline]] void AddStreamed(InputFile& input) {
    NoteLineParser parser;
    ReadNoteLine(input, parser);
    NOTESUM_IO_CHECK(IoCheck::kReadNoteLine);
    AddNote(parser.Finish());
  }

 private:
  // Positive parts and at most 31 dots: the dotted value's parts stay below
  // 2^62 unreduced, and ApplyDots can raise nothing.
  static bool IsCommonNote(const NoteLine& note) {
    return note.Value.Numerator > 0 && note.Value.Denominator > 0 && note.DotCount <= 31;
  }

  // a * (2^(d+1) - 1) over b * 2^d: the dotted value unreduced. Adding it
  // gives what adding ApplyDots' reduced value gives, since scaling an
  // addend by k > 0 scales AddFraction's n and m by k alike.
  static Fraction Dotted(const NoteLine& note) {
    const auto d = static_cast<int>(note.DotCount);
    return {note.Value.Numerator * ((std::int64_t{2} << d) - 1), note.Value.Denominator << d};
  }

  void AddNote(NoteLine note) {
    ApplyDots(note.Value, note.DotCount);
    total_.Add(note.Value);
  }

  RunningTotal& total_;
  LineCache& cache_;
};

}  // namespace

// A second build of the loop for processors with BMI1/BMI2 and AVX2, chosen
// once at start-up by the loader: single-instruction bit clearing and
// variable shifts shorten the path of every line.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NOTESUM_HOT_LOOP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define NOTESUM_HOT_LOOP_CLONES
#endif

// The loop itself, with the total and the cache it owns. At namespace scope
// with a name of its own, where the processor-specific builds can be chosen.
NOTESUM_HOT_LOOP_CLONES
void SumNoteLines(InputFile& input, std::int32_t count, RunningTotal& total, LineCache& cache) {
  constexpr std::ptrdiff_t kMaxKeyedLine = LineCache::kMaxKeyedLine;
  NoteAdder adder(total, cache);
  std::int64_t remaining = count;
  cache.Sync(total.Generation());
  // N lives in a register; every slow step stores it first and reloads it
  // after, and leaves the cache valid for whatever generation it ends in.
  std::int64_t n = total.CommonNumerator();
  const auto slow = [&](auto&& step) {
    total.SetCommonNumerator(n);
    step();
    n = total.CommonNumerator();
    cache.Sync(total.Generation());
  };
  while (remaining > 0) {
    if (!input.Refill()) {
      slow([&] { adder.AddStreamed(input); });  // the end of input: an empty line
      --remaining;
      continue;
    }
    const char* const end = input.end();
    const char* chunk = input.begin();
    // Where, from `chunk`, the latest LF of a line short enough to be keyed
    // may lie: the line starts kMaxKeyedLine bytes before. An offset, not a
    // pointer, so that a line end is just its bit's index.
    std::ptrdiff_t key_end = kMaxKeyedLine;
    // Every complete line of this block, found 64 bytes at a time.
    for (; chunk < end && remaining > 0; chunk += 64, key_end -= 64) {
      std::uint64_t ends = LineEnds(chunk);
      if (end - chunk < 64) ends &= (std::uint64_t{1} << (end - chunk)) - 1;
      // Count per chunk, not per line, until the last lines are near.
      const int lines = std::popcount(ends);
      if (remaining <= lines) {
        ends = remaining == lines ? ends : KeepLowestBits(ends, static_cast<int>(remaining));
      }
      remaining -= std::popcount(ends);
      while (ends != 0) {
        const std::ptrdiff_t lf = std::countr_zero(ends);
        ends &= ends - 1;
        const std::ptrdiff_t room = key_end - lf;
        const char* const line = chunk + key_end - kMaxKeyedLine;
        // The found line is the straight path, with no taken branch: a
        // taken branch per line costs more than any instruction here.
        if (room >= 0) [[likely]] {
          const std::uint64_t key = LineCache::KeyOf(line, room);
          const std::size_t bucket = LineCache::BucketOf(key);
          if (cache.Holds(0, bucket, key)) [[likely]] {
            const std::int64_t units = cache.Units(0, bucket);
            if (!__builtin_add_overflow(n, units, &n)) [[likely]] {
              key_end = lf + 1 + kMaxKeyedLine;
              continue;
            }
            // Undo the wrapped sum; the slow step then settles this note.
            n = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) -
                                          static_cast<std::uint64_t>(units));
          }
        }
        n = adder.AddMissed(n, line, chunk + lf);
        key_end = lf + 1 + kMaxKeyedLine;
      }
    }
    input.Advance(chunk + key_end - kMaxKeyedLine);
    if (remaining > 0) {
      slow([&] { adder.AddStreamed(input); });
      --remaining;
    }
  }
  total.SetCommonNumerator(n);
}

void NoteLoop::AddLines(InputFile& input, std::int32_t count) {
  SumNoteLines(input, count, total_, cache_);
}

}  // namespace notesum
