// The note loop: reads note lines and adds their dotted values into the
// running total.
#ifndef NOTESUM_APP_NOTE_LOOP_H_
#define NOTESUM_APP_NOTE_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/files.h"
#include "fraction/running_total.h"

namespace notesum {

// Reads `count` note lines (none when it is 0 or negative), each parsed and
// added before the next is read, exactly as ReadNoteLine, ParseNoteLine,
// ApplyDots and AddFraction would one line at a time. Raises on the first
// failure.
void SumNoteLines(InputFile& input, std::int32_t count, RunningTotal& total);

namespace internal {

// The line cache's bucket for a line of at most 7 bytes, without its LF: lets
// tests build lines that share a bucket.
std::size_t LineCacheBucket(std::string_view line);

}  // namespace internal

}  // namespace notesum

#endif  // NOTESUM_APP_NOTE_LOOP_H_
