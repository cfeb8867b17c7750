#include "app/note_loop.h"

#include <cstdint>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/line_adder.h"
#include "app/parallel_loop.h"
#include "app/reading.h"
#include "parse/note_line.h"

namespace notesum {
namespace {

// A line read by the streaming reader: one that straddles two blocks or
// ends the input. Where the input ended before the size the file had at
// open, the line is left unparsed and false returned: the file shrank, and
// the run's changed-input check says so, whatever the line's remains hold.
// Never inlined, so that its read check is one point in the code however
// many places call it.
[[gnu::noinline, nodiscard]] bool AddStreamed(BlockReader& input, CachedTotal& lines) {
  NoteLineParser parser;
  ReadNoteLine(input, parser);
  NOTESUM_IO_CHECK(IoCheck::kReadNoteLine);
  if (input.EndedEarly()) return false;
  AddNote(parser.Finish(), lines.total);
  return true;
}

// The loop that feeds the per-line work its blocks.
void SumNoteLines(BlockReader& input, std::int64_t count, CachedTotal& lines) {
  std::int64_t remaining = count;
  while (remaining > 0) {
    if (input.Refill()) {
      const SpanOutcome done = AddSpanLines(input.begin(), input.end(), remaining, lines);
      input.Advance(done.stop);
      remaining -= done.lines;
      if (done.why != SpanStop::kPartialLine) continue;
    }
    // The end of input reads as an empty line, unless it came early.
    if (!AddStreamed(input, lines)) return;
    --remaining;
  }
}

}  // namespace

void NoteLoop::AddLines(BlockReader& input, std::int32_t count) {
  SumNoteLines(input, count, lines_);
}

void NoteLoop::AddLines(BlockReader& input, const InputFile& file, std::int32_t count) {
  std::int64_t remaining = count;
#if NOTESUM_PARALLEL
  shared_lines_ = SumPiecesInParallel(input, file, remaining, lines_, settings_);
  remaining -= shared_lines_;
#else
  static_cast<void>(file);
#endif
  SumNoteLines(input, remaining, lines_);
}

}  // namespace notesum
