// The per-line work of the note loop over a span of bytes in memory: every
// loop that totals note lines calls it, so there is one hot path to build,
// tune and prove.
#ifndef NOTESUM_APP_LINE_ADDER_H_
#define NOTESUM_APP_LINE_ADDER_H_

#include <cstdint>

#include "app/line_cache.h"
#include "fraction/fraction.h"
#include "fraction/running_total.h"
#include "parse/note_line.h"

namespace notesum {

// A running total and the cache of the lines it has seen, made and ending
// together: the cache watches the total, and no cache is ever read against
// another total.
struct CachedTotal {
  CachedTotal() = default;
  // With slots kept elsewhere: see LineCache.
  explicit CachedTotal(LineCache::Slots& zeroed) : cache(zeroed) {}

  LineCache cache;
  RunningTotal total{&cache};
};

// What AddSpanLines does with a line that is not a positive note of the
// common shape with at most 31 dots, or whose units would take the total's
// N or L past 64 bits.
enum class LinePolicy : std::uint8_t {
  kAddEvery,        // adds it the one-by-one way, raising where that raises
  kStopAtUncommon,  // stops before it and raises nothing: the line, and the
                    // total it needs, are for the one-thread loop to settle
};

// Why AddSpanLines stopped.
enum class SpanStop : std::uint8_t {
  kSpanEnd,       // the span ended with the end of its last line
  kCountReached,  // it added as many lines as it was asked to
  kPartialLine,   // bytes after its last LF: a line for the streaming reader
  kUncommonLine,  // LinePolicy::kStopAtUncommon: a line it leaves alone
};

struct SpanOutcome {
  const char* stop;    // the first byte not taken: the start of the next line
  std::int64_t lines;  // the complete lines added
  SpanStop why;
};

// Adds the complete lines of [begin, end), each ended by an LF, in order,
// into `lines`, exactly as ReadNoteLine, ParseNoteLine, ApplyDots and
// AddFraction would one line at a time (the proof is in note_loop.h), up to
// `max_lines` of them. Raises on the first line that fails, unless `policy`
// stops before it. The span lies in a buffer with BlockReader::kOverread
// bytes of room behind `end`, holds no byte 26, and `begin` is the start of
// a line.
SpanOutcome AddSpanLines(const char* begin, const char* end, std::int64_t max_lines,
                         CachedTotal& lines, LinePolicy policy = LinePolicy::kAddEvery);

// A note however it came: through ApplyDots and RunningTotal::Add.
void AddNote(NoteLine note, RunningTotal& total);

}  // namespace notesum

#endif  // NOTESUM_APP_LINE_ADDER_H_
