// The line walker: the note lines of a block reader, in order, into a cached
// total, a block at a time through the per-line unit (app/line_adder.h),
// which nothing else calls. The one-thread loop and each worker of the
// shared loop are a few lines over it.
//
// Why its lines are the ones ReadNoteLine would read, one by one, with no
// byte skipped or read twice, wherever the blocks end. LineWalkerTest
// (app/line_walker_test.cc) walks files of awkward lines both ways, in
// blocks of 1 to 200 bytes, to every count and every end mark, and in turn
// on one reader, against a plain loop over the bytes; it guards every step
// below.
//
// 1. Every span it hands the per-line unit starts at a line's start: the
//    walk's own start, which its callers put there, or the byte after the
//    LF that the unit, the streaming reader or the cut below stopped at.
//    The unit takes only complete lines, each up to its own LF, and says
//    where the next one starts; the walk advances the reader exactly there.
//    (Also AddSpanLinesTest in app/line_adder_test.cc, spans in turn.)
// 2. The bytes of a block from its last LF on are a line that straddles the
//    block's end (or ends the input). The adding way hands it, from its
//    start, to the streaming reader, which reads on through the next blocks
//    to its LF as ReadNoteLine does; the stopping way reads the range again
//    from that line's start, where the line is whole unless it is longer
//    than a block, and then stops before it.
// 3. The end mark: the walk's last line is the first one whose LF lies at or
//    after the mark, so a walk from a piece's first line to the mark of the
//    next piece's nominal start ends exactly where that piece begins (just
//    after the first LF at or after its nominal start). The span is cut just
//    after that LF, and a streamed line is its last when its LF is.
// 4. A count: the unit takes at most the lines still wanted; the streaming
//    reader takes one. At the end of the input the adding way reads empty
//    lines, as ReadNoteLine does, which raise; the stopping way stops there.
//    An end that comes before the size the file had at open is no end of
//    the notes but a file that shrank: the adding way stops there, the line
//    it was reading unparsed, and leaves the rest to the changed-input
//    check.
// 5. The buffer: a span is a ReadSpan, which only the reader hands out, with
//    BlockReader::kOverread bytes of room behind it; the unit loads whole
//    64-byte stretches, the last reaching into that room, and masks off what
//    it finds there. The reader never hands out a byte at or after a byte
//    26, so no span holds one. (Also AddSpanLinesTest, with any bytes behind
//    a span, and BlockReaderTest in app/block_reader_test.cc.)
// 6. The numerator: the unit's RunningTotal::Numerator gives N back to the
//    total before the unit returns, so the streaming reader's note and the
//    next span see the total whole. (Also NumeratorTest in
//    fraction/running_total_test.cc.)
#ifndef NOTESUM_APP_LINE_WALKER_H_
#define NOTESUM_APP_LINE_WALKER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "app/block_reader.h"
#include "app/cached_total.h"

namespace notesum {

// Where a walk stops.
struct WalkLimits {
  static constexpr off_t kNoEndMark = -1;

  std::int64_t lines;  // at most this many lines
  // The line whose LF lies at or after it is the last; a walk begins at or
  // before its mark.
  off_t end_mark = kNoEndMark;
  // The stopping way: once it is set, no more blocks are read.
  const std::atomic<bool>* quit = nullptr;
};

enum class WalkEnd : std::uint8_t {
  kCount,         // it added WalkLimits::lines lines
  kEndMark,       // it added the line whose LF lies at or after the end mark
  kInputEnd,      // the stopping way: the input ended (at its end, a byte 26,
                  // or a failed read) before a line end, or after the last line
  kUncommonLine,  // the stopping way: the line at `next` is left alone
  kLongLine,      // the stopping way: the line at `next` is longer than a block
  kQuit,          // the stopping way: told to quit before its next block
  kEndedEarly,    // the adding way: the input ended before the size the file
                  // had at open (BlockReader::EndedEarly), the line there left
                  // unparsed; `next` is where it ended, and nothing more is read
};

struct WalkOutcome {
  std::int64_t lines;  // the lines added
  off_t next;          // the offset of the first line not added
  WalkEnd why;
};

// Adds the note lines that `input` reads from its position on, which is a
// line's start, into `lines`, as `policy` says, up to `limits`. The adding
// way raises where ReadNoteLine, ParseNoteLine, ApplyDots and AddFraction
// would, line by line, and reads the end of the input as empty lines, but
// for an end that comes early, where it stops; the stopping way raises
// nothing, reads a range (BlockReader::ReadRange), and leaves `input` at
// `next`.
WalkOutcome WalkLines(BlockReader& input, CachedTotal& lines, LinePolicy policy,
                      const WalkLimits& limits);

// For the adding way's stream, when another thread added the lines up to
// `offset`, the end of the count's last line: moves there and reads what
// the one-thread loop would have read of that line's block, the rest of it,
// raising where a read there fails as the adding way does; a read that
// finds the end there early leaves `input` ended early.
void ReadOnToBlockEnd(BlockReader& input, off_t offset);

}  // namespace notesum

#endif  // NOTESUM_APP_LINE_WALKER_H_
