// The per-line work of the note loop over a span of bytes in memory. Only
// the line walker (app/line_walker.h) calls it, for every loop that totals
// note lines, so there is one hot path to build, tune and prove. It adds
// each line's dotted value into its running total exactly as ReadNoteLine,
// ParseNoteLine, ApplyDots and AddFraction would one line at a time.
//
// Why it gives the same total, the same error and the same point of failure,
// step by step, with the tests that guard each step:
//
// 1. A key is unique to its line. A line of at most 7 bytes is keyed by its
//    bytes and its LF (LineCache::KeyOf); no line holds an LF, so lines of
//    different lengths differ in the LF's place, and no key is 0, an empty
//    slot. (LineCacheTest in app/line_cache_test.cc.)
// 2. The common-shape parse agrees with the full one. ParseCommonShape takes
//    only lines that ParseNoteLine reads to the same note, CRs dropped, and
//    refuses the rest, which go to the full parser. (ParseCommonShapeTest and
//    ParseCommonShapeSmallScopeTest in parse/, the note_line fuzzer.)
// 3. Which notes are added as units. Only a note that Dotted (fraction.h)
//    gives an unreduced value for, positive parts below 2^31 and at most
//    kMaxUnreducedDots dots, goes the way of units: for it ApplyDots can
//    raise nothing, and adding the unreduced value adds what ApplyDots'
//    value would. Every other note goes through ApplyDots, which raises
//    where it must, and then RunningTotal::Add, which takes any value.
//    (DottedTest in fraction/fraction_test.cc, app/reading_rules_test.cc.)
// 4. The cache's generation rule. Cached units are valid for one generation
//    of the total, which changes with every change of the common
//    denominator; the cache watches its total, and the step that moves the
//    generation empties it before returning. The cache and the total are
//    made and die together in one CachedTotal, so no cache is ever read
//    against another total. (NoteLoopTest in app/note_loop_test.cc,
//    CachedTotalTest in app/line_adder_test.cc.)
// 5. The exact fallback on overflow. Where the common numerator N would
//    overflow, on a cached or an uncached line, the note goes through
//    RunningTotal::Add, which reduces the total and lets AddFraction decide:
//    the exact total, or the overflow it raises. (LoopFallbackTest in
//    app/note_loop_test.cc, where only N overflows and the exact total
//    fits.)
// 6. The numerator. The loop holds N in a RunningTotal::Numerator, which
//    gives it back when the loop returns, by any way, and around every line
//    that needs the total whole (Lend), so that no call on the total sees a
//    stale N. (NumeratorTest in fraction/running_total_test.cc,
//    AddSpanLinesTest in app/line_adder_test.cc.)
// 7. Within a span, lines are taken in order, and only the span's: their
//    ends are found 64 bytes at a time, the bits past the span's end masked
//    off, the count kept per stretch until its last lines are near. Across
//    blocks, the line walker's header takes it on. (AddSpanLinesTest and
//    AddSpanLinesCacheTest in app/line_adder_test.cc.)
#ifndef NOTESUM_APP_LINE_ADDER_H_
#define NOTESUM_APP_LINE_ADDER_H_

#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "fraction/running_total.h"
#include "parse/note_line.h"

namespace notesum {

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

// Adds the complete lines of `span`, each ended by an LF, in order,
// into `lines`, exactly as ReadNoteLine, ParseNoteLine, ApplyDots and
// AddFraction would one line at a time (the proof is above), up to
// `max_lines` of them. Raises on the first line that fails, unless `policy`
// stops before it. The span holds no byte 26, and begins at the start of a
// line.
SpanOutcome AddSpanLines(ReadSpan span, std::int64_t max_lines, CachedTotal& lines,
                         LinePolicy policy = LinePolicy::kAddEvery);

// A note however it came: through ApplyDots and RunningTotal::Add.
void AddNote(NoteLine note, RunningTotal& total);

}  // namespace notesum

#endif  // NOTESUM_APP_LINE_ADDER_H_
