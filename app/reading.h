// The reading rules of input.txt: the count line, the note lines, CRs. The
// input itself ends at its first byte 26 (see BlockReader).
#ifndef NOTESUM_APP_READING_H_
#define NOTESUM_APP_READING_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "app/block_reader.h"
#include "parse/note_line.h"

namespace notesum {

// Reads the note count: skips blank bytes (0 to 32) across lines, takes at
// most 32 non-blank bytes, then skips the rest of the line. An invalid count
// sets the I/O result code 106; at the end of input the count is 0.
std::int64_t ReadNoteCount(BlockReader& input);

// Discards bytes through the next LF that lies before the offset `until`;
// returns whether it found one. Without one it stops at `until`, at the end
// of input, or before its next block once `quit` is set, having read no
// block that starts at or after `until`.
bool SkipToNextLine(BlockReader& input, off_t until = std::numeric_limits<off_t>::max(),
                    const std::atomic<bool>* quit = nullptr);

// Reads one note line (to its LF, the end of input, or a byte 26), dropping
// every CR, and feeds it to `parser`. Reads nothing at the end of input, which
// leaves an empty line. Returns whether an LF ended it.
bool ReadNoteLine(BlockReader& input, NoteLineParser& parser);

// The first byte of `span` that is not blank (0 to 32), or its end. Reads
// whole 64-byte stretches, the last reaching past the end into the span's
// room.
const char* SkipBlanks(ReadSpan span);

// Feeds the bytes [from, to) of a line to `parser`, without its CRs: no CR
// is ever part of a line's text.
void FeedWithoutCr(NoteLineParser& parser, const char* from, const char* to);

}  // namespace notesum

#endif  // NOTESUM_APP_READING_H_
