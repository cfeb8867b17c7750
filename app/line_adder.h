// The per-line work of the note loop over a span of bytes in memory. Only
// the line walker (app/line_walker.h) calls it, for every loop that totals
// note lines, so there is one hot path to build, tune and prove. It adds
// each line's dotted value into its running total exactly as ReadNoteLine,
// ParseNoteLine, ApplyDots and AddFraction would one line at a time.
//
// Why it gives the same total, the same error and the same point of failure,
// step by step, with what guards each step:
//
// 1. A key is unique to its line. A line of at most 7 bytes is keyed by its
//    bytes and its LF (LineCache::KeyOf); no line holds an LF, so lines of
//    different lengths differ in the LF's place, and no key is 0, an empty
//    slot. (LineCacheTest, NoteLoopTest.ALeadingByte0IsPartOfTheLine,
//    the reading rule line_of_eight_bytes_0.)
// 2. The common-shape parse agrees with the full one. ParseCommonShape takes
//    only lines that ParseNoteLine reads to the same note, CRs dropped, and
//    refuses the rest, which go to the full parser. (ParseCommonShapeTest,
//    the note_line fuzzer.)
// 3. The dot bound of the fast path. Only positive notes with at most 31
//    dots are added as units: their dotted value a*(2^(d+1)-1) / (b*2^d)
//    has a numerator below 2^63 and a denominator below 2^62 unreduced, so
//    neither wraps, and ApplyDots can raise nothing for them. Every other
//    note goes through ApplyDots and RunningTotal::Add. (the reading rules
//    quarters_with_31_dots, greatest_common_note_with_31_dots,
//    dotted_note_over_zero.)
// 4. The cache's generation rule. Cached units are valid for one generation
//    of the total, which changes with every change of the common
//    denominator; the cache watches its total, and the step that moves the
//    generation empties it before returning. The cache and the total are
//    made and die together in one CachedTotal, so no cache is ever read
//    against another total. (NoteLoopTest.CommonDenominatorGrowthRefreshes-
//    CachedLines, ANewCommonDenominatorEmptiesBothWaysOfABucket,
//    cached_lines_after_a_negative_note.)
// 5. The exact fallback on overflow. Where the common numerator N would
//    overflow, on a cached or an uncached line, the note goes through
//    RunningTotal::Add, which reduces the total and lets AddFraction decide:
//    the exact total, or the overflow it raises. (NoteLoopTest.Overflow-
//    OfTheCommonNumeratorFallsBackExactly, common_numerator_overflows.)
// 6. Within a span, lines are taken in order: their ends are found 64 bytes
//    at a time, the count kept per stretch until its last lines are near.
//    Across blocks, the line walker's header takes it on.
//    (AddSpanLinesTest.SaysWhereAndWhyItStopped.)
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
