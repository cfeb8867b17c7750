// The program run: "input.txt" in, the reduced total to "output.txt".
#ifndef NOTESUM_APP_RUN_H_
#define NOTESUM_APP_RUN_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/files.h"
#include "fraction/fraction.h"
#include "parse/note_line.h"

namespace notesum {

struct RunFiles {
  InputFile input;
  OutputFile output;
};

// The note count's text form: an optional sign, then "$", "x", "X", "0x" or
// "0X" and 1 to 16 significant hex digits (a 64-bit two's-complement
// pattern, a minus negating modulo 2^64), or decimal digits within the signed
// 64-bit range. Leading zeros are free. Nothing else is accepted.
std::optional<std::int64_t> ParseNoteCount(std::string_view text);

// Reads the note count: skips blank bytes (0 to 32) across lines, takes at
// most 32 non-blank bytes, then skips the rest of the line. An invalid count
// sets the I/O result code 106; at the end of input the count is 0.
std::int64_t ReadNoteCount(InputFile& input);

// Reads one note line (to its LF, the end of input, or a byte 26), dropping
// every CR, and feeds it to `parser`. Reads nothing at the end of input, which
// leaves an empty line.
void ReadNoteLine(InputFile& input, NoteLineParser& parser);

// Feeds the bytes [from, to) of a line to `parser`, without its CRs: no CR
// is ever part of a line's text.
void FeedWithoutCr(NoteLineParser& parser, const char* from, const char* to);

// Numerator, one space, denominator, in decimal, no line end.
void WriteTotal(OutputFile& output, const Fraction& total);

// Opens both files, totals the notes, writes and closes. Raises on the first
// failure, leaving what is still open for the caller to close. output.txt is
// cut only once it is known not to be input.txt and no other run holds it,
// and the total is written only when input.txt did not change while it was
// read.
void RunMainSequence(RunFiles& files);

}  // namespace notesum

#endif  // NOTESUM_APP_RUN_H_
