#include "app/line_walker.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/block_reader.h"
#include "app/cached_total.h"
#include "app/io_result.h"
#include "app/line_adder.h"
#include "app/reading.h"
#include "errors/never.h"
#include "parse/note_line.h"

namespace notesum {
namespace {

// The check after reading a note line. Never inlined, so that it is one
// point in the code however many places call it.
[[gnu::noinline]] void CheckNoteLineRead() { NOTESUM_IO_CHECK(IoCheck::kReadNoteLine); }

// How a line read by the streaming reader ended.
enum class Streamed : std::uint8_t {
  kAtLf,
  kAtInputEnd,
  // The input ended before the size the file had at open: the line is left
  // unparsed, whatever its remains hold, as the file shrank; the run's
  // changed-input check says so.
  kEarly,
};

// A line read by the streaming reader: one that straddles two blocks or
// ends the input.
Streamed AddStreamed(BlockReader& input, CachedTotal& lines) {
  NoteLineParser parser;
  const bool ended_by_lf = ReadNoteLine(input, parser);
  CheckNoteLineRead();
  if (input.EndedEarly()) return Streamed::kEarly;
  AddNote(parser.Finish(), lines.total);
  return ended_by_lf ? Streamed::kAtLf : Streamed::kAtInputEnd;
}

// Just after the first LF at or after `end_mark` in the unread bytes of
// `input`'s block; null where none lies there.
const char* AfterEndMarkLine(const BlockReader& input, off_t end_mark) {
  if (end_mark == WalkLimits::kNoEndMark) return nullptr;
  // A walk begins at or before its mark and reads past it only within its
  // last line, which a straddle streams or reads again from its start: no
  // block it searches here begins past the mark. One that did would have
  // added that line already, and would end where it stands.
  const std::ptrdiff_t from = end_mark - input.OffsetOf(input.begin());
  if (NOTESUM_NEVER(from < 0)) return input.begin();
  if (from >= input.end() - input.begin()) return nullptr;
  const void* lf = std::memchr(input.begin() + from, '\n',
                               static_cast<std::size_t>(input.end() - input.begin() - from));
  return lf != nullptr ? static_cast<const char*>(lf) + 1 : nullptr;
}

}  // namespace

WalkOutcome WalkLines(BlockReader& input, CachedTotal& lines, LinePolicy policy,
                      const WalkLimits& limits) {
  const bool stopping = policy == LinePolicy::kStopAtUncommon;
  std::int64_t added = 0;
  off_t reread_at = -1;  // where the stopping way last read the range again
  while (added < limits.lines) {
    if (input.begin() == input.end() && limits.quit != nullptr &&
        limits.quit->load(std::memory_order_relaxed)) {
      return {added, input.OffsetOf(input.begin()), WalkEnd::kQuit};
    }
    if (input.Refill()) {
      const char* const last_line_end = AfterEndMarkLine(input, limits.end_mark);
      const ReadSpan span =
          last_line_end != nullptr ? input.Unread().Before(last_line_end) : input.Unread();
      const SpanOutcome done = AddSpanLines(span, limits.lines - added, lines, policy);
      added += done.lines;
      input.Advance(done.stop);
      const off_t next = input.OffsetOf(done.stop);
      switch (done.why) {
        case SpanStop::kCountReached:
          return {added, next, WalkEnd::kCount};
        case SpanStop::kUncommonLine:
          return {added, next, WalkEnd::kUncommonLine};
        case SpanStop::kSpanEnd:
          if (last_line_end != nullptr) return {added, next, WalkEnd::kEndMark};
          continue;
        case SpanStop::kPartialLine:
          break;
      }
      if (stopping) {
        // Read again from its start, where it is whole; one at the input's
        // end, or still not whole from its start, is left alone.
        if (input.ReadAll()) return {added, next, WalkEnd::kInputEnd};
        if (next == reread_at) return {added, next, WalkEnd::kLongLine};
        input.ReadRangeFrom(next);
        reread_at = next;
        continue;
      }
    } else if (stopping) {
      return {added, input.OffsetOf(input.begin()), WalkEnd::kInputEnd};
    }
    // The line that straddles the block's end, or the end of the input,
    // which reads as an empty line; where the input ended early, the walk
    // ends there.
    const Streamed streamed = AddStreamed(input, lines);
    if (streamed == Streamed::kEarly) {
      return {added, input.OffsetOf(input.begin()), WalkEnd::kEndedEarly};
    }
    ++added;
    if (added < limits.lines && streamed == Streamed::kAtLf &&
        limits.end_mark != WalkLimits::kNoEndMark &&
        input.OffsetOf(input.begin()) - 1 >= limits.end_mark) {
      return {added, input.OffsetOf(input.begin()), WalkEnd::kEndMark};
    }
  }
  return {added, input.OffsetOf(input.begin()), WalkEnd::kCount};
}

void ReadOnToBlockEnd(BlockReader& input, off_t offset) {
  input.MoveTo(offset);
  if (input.begin() != input.end() ||
      input.OffsetOf(input.begin()) % static_cast<off_t>(input.BlockSize()) == 0) {
    return;
  }
  input.Refill();
  CheckNoteLineRead();
}

}  // namespace notesum
