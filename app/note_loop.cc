#include "app/note_loop.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "app/run.h"
#include "fraction/fraction.h"
#include "fraction/running_total.h"
#include "parse/note_line.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace notesum {
namespace {

// Most files hold a few dozen distinct short lines ("1/4", "1/8.", "3/16..")
// over and over. A line of at most 8 bytes is its own key: its bytes decide
// its parse, so a line seen before needs no parsing, only its units.
constexpr std::size_t kMaxKeyBytes = 8;
constexpr std::size_t kCacheSlots = 4096;

struct CachedLine {
  std::uint64_t key = 0;  // the line's bytes, zero-padded
  std::uint64_t tag = 0;  // length | generation << 4; 0 never matches
  std::int64_t units = 0;
};

// The unreduced dotted value a'/b' of a cached line, to recompute its units
// when the common denominator grows.
struct CachedValue {
  std::int64_t numerator;
  std::int64_t denominator;
};

struct LineCache {
  CachedLine hot[kCacheSlots];
  CachedValue cold[kCacheSlots];
};

std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian: byte i of the line is bits 8i to 8i+7
}

std::uint64_t KeyOf(const char* line, std::size_t length) {
  const std::uint64_t word = Load8(line);
  return length >= kMaxKeyBytes ? word : word & ((std::uint64_t{1} << (8 * length)) - 1);
}

std::size_t SlotOf(std::uint64_t key, std::size_t length) {
  return static_cast<std::size_t>(((key ^ length) * 0x9E3779B97F4A7C15ull) >> 52);
}

std::uint64_t TagOf(std::size_t length, std::uint64_t generation) {
  return length | generation << 4;
}

// Bit i set where p[i] is LF, for the 64 bytes at p.
std::uint64_t LineEnds(const char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to 9 decimal digits, so the value stays below 2^31 with no checks.
const char* ReadSmallDecimal(const char* p, const char* end, std::int64_t* value) {
  std::int64_t v = 0;
  const char* start = p;
  while (p != end && IsDigit(*p) && p - start < 9) v = v * 10 + (*p++ - '0');
  *value = v;
  return p == start || (p != end && IsDigit(*p)) ? nullptr : p;
}

// The common shape of a note line: blanks, decimal numerator, "/", decimal
// denominator, then the dots (any bytes but CR, which the line does not
// hold). Anything else returns false and goes to the full parser; where this
// accepts, the full parser gives the same numbers.
bool ParseCommonShape(const char* p, const char* end, NoteLine* note) {
  while (end - p >= 8 && Load8(p) == 0x2020202020202020ull) p += 8;
  while (p != end && *p == ' ') ++p;
  std::int64_t numerator;
  std::int64_t denominator;
  p = ReadSmallDecimal(p, end, &numerator);
  if (p == nullptr || p == end || *p != '/') return false;
  p = ReadSmallDecimal(p + 1, end, &denominator);
  if (p == nullptr) return false;
  while (p != end && *p == '\r') ++p;
  if (p != end && *p != '.') return false;
  std::int64_t dots = 0;
  for (; p != end; ++p) dots += *p != '\r';
  *note = {{numerator, denominator}, dots};
  return true;
}

class NoteAdder {
 public:
  NoteAdder(RunningTotal& total, LineCache& cache) : total_(total), cache_(cache) {}

  // One complete line in the buffer, [line, lf).
  void AddLine(const char* line, const char* lf) {
    const auto length = static_cast<std::size_t>(lf - line);
    if (length <= kMaxKeyBytes) {
      const std::uint64_t key = KeyOf(line, length);
      const std::size_t slot = SlotOf(key, length);
      const CachedLine& hit = cache_.hot[slot];
      if (hit.key == key && hit.tag == TagOf(length, total_.Generation()) &&
          total_.AddUnits(hit.units)) {
        return;
      }
      AddUncached(line, lf, key, slot);
      return;
    }
    AddUncached(line, lf, 0, kCacheSlots);
  }

  // A line read by the streaming reader: one that straddles two blocks or
  // ends the input.
  void AddStreamed(InputFile& input) {
    NoteLineParser parser;
    ReadNoteLine(input, parser);
    NOTESUM_IO_CHECK(kInputFileName);
    AddNote(parser.Finish());
  }

 private:
  void AddUncached(const char* line, const char* lf, std::uint64_t key, std::size_t slot) {
    NoteLine note;
    if (!ParseCommonShape(line, lf, &note)) {
      NoteLineParser parser;
      // No CR is part of a line's text.
      for (const char* p = line; p != lf;) {
        const auto* cr =
            static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(lf - p)));
        const char* stop = cr != nullptr ? cr : lf;
        parser.Feed(std::string_view(p, static_cast<std::size_t>(stop - p)));
        p = cr != nullptr ? cr + 1 : lf;
      }
      note = parser.Finish();
    }
    if (!IsCommonNote(note)) {
      AddNote(note);
      return;
    }
    const CachedValue value = Dotted(note);
    std::int64_t units;
    if (slot < kCacheSlots && total_.Units(value.numerator, value.denominator, &units)) {
      const auto length = static_cast<std::size_t>(lf - line);
      cache_.hot[slot] = {key, TagOf(length, total_.Generation()), units};
      cache_.cold[slot] = value;
      if (total_.AddUnits(units)) return;
    }
    total_.Add({value.numerator, value.denominator});
  }

  // Positive parts and at most 31 dots: the dotted value's parts stay below
  // 2^62 unreduced, and ApplyDots can raise nothing.
  static bool IsCommonNote(const NoteLine& note) {
    return note.Value.Numerator > 0 && note.Value.Denominator > 0 && note.DotCount <= 31;
  }

  // a * (2^(d+1) - 1) over b * 2^d: the dotted value unreduced. Adding it
  // gives what adding ApplyDots' reduced value gives, since scaling an
  // addend by k > 0 scales AddFraction's n and m by k alike.
  static CachedValue Dotted(const NoteLine& note) {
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

void SumNoteLines(InputFile& input, std::int32_t count, RunningTotal& total) {
  static LineCache cache;
  NoteAdder adder(total, cache);
  std::int64_t remaining = count;
  while (remaining > 0) {
    if (!input.Refill()) {
      adder.AddStreamed(input);  // the end of input: an empty line
      --remaining;
      continue;
    }
    const char* line = input.begin();
    const char* const end = input.end();
    // Every complete line of this block, found 64 bytes at a time.
    for (const char* chunk = line; chunk < end && remaining > 0; chunk += 64) {
      std::uint64_t ends = LineEnds(chunk);
      if (end - chunk < 64) ends &= (std::uint64_t{1} << (end - chunk)) - 1;
      while (ends != 0) {
        const char* lf = chunk + __builtin_ctzll(ends);
        ends &= ends - 1;
        adder.AddLine(line, lf);
        line = lf + 1;
        if (--remaining == 0) break;
      }
    }
    input.Advance(line);
    if (remaining > 0) {
      adder.AddStreamed(input);
      --remaining;
    }
  }
}

}  // namespace notesum
