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
  LineCache cache;
  RunningTotal total{&cache};
};

// Why AddSpanLines stopped.
enum class SpanStop : std::uint8_t {
  kSpanEnd,       // the span ended with the end of its last line
  kCountReached,  // it added as many lines as it was asked to
  kPartialLine,   // bytes after its last LF: a line for the streaming reader
};

struct SpanOutcome {
  const char* stop;    // the first byte not taken: the start of the next line
  std::int64_t lines;  // the complete lines added
  SpanStop why;
};

// Adds the complete lines of [begin, end), each ended by an LF, in order,
// into `lines`, exactly as ReadNoteLine, ParseNoteLine, ApplyDots and
// AddFraction would one line at a time (the proof is in note_loop.h), up to
// `max_lines` of them. Raises on the first line that fails. The span lies in
// a buffer with BlockReader::kOverread bytes of room behind `end`, holds no
// byte 26, and `begin` is the start of a line.
SpanOutcome AddSpanLines(const char* begin, const char* end, std::int64_t max_lines,
                         CachedTotal& lines);

// A note however it came: through ApplyDots and RunningTotal::Add.
void AddNote(NoteLine note, RunningTotal& total);

}  // namespace notesum

#endif  // NOTESUM_APP_LINE_ADDER_H_
