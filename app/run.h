// The program run: "input.txt" in, the reduced total to "output.txt".
#ifndef NOTESUM_APP_RUN_H_
#define NOTESUM_APP_RUN_H_

#include "app/block_reader.h"
#include "app/files.h"
#include "fraction/fraction.h"

namespace notesum {

struct RunFiles {
  InputFile input;
  BlockReader reader;  // over `input`
  OutputFile output;
};

// Numerator, one space, denominator, in decimal, no line end.
void WriteTotal(OutputFile& output, const Fraction& total);

// Opens both files, totals the notes, writes and closes. Raises on the first
// failure, leaving what is still open for the caller to close. output.txt is
// cut only once it is known not to be input.txt by any view and this run
// holds both of its locks, and the total is written only when input.txt did
// not change while it was read.
void RunMainSequence(RunFiles& files);

}  // namespace notesum

#endif  // NOTESUM_APP_RUN_H_
