// The note loop the slow way, for tests and fuzzers to compare against:
// split the text at LF, end it at byte 26, drop CRs, then ParseNoteLine,
// ApplyDots and AddFraction one line at a time.
#ifndef NOTESUM_TESTING_PLAIN_TOTAL_H_
#define NOTESUM_TESTING_PLAIN_TOTAL_H_

#include <cstdint>
#include <string>

namespace notesum::testing_support {

// "numerator denominator", or "<kind>: <message>" for the error that stops it.
std::string PlainNoteTotal(const std::string& bytes, std::int32_t count);

// The same through the note loop reading a real file.
std::string NoteLoopTotal(const std::string& bytes, std::int32_t count);

}  // namespace notesum::testing_support

#endif  // NOTESUM_TESTING_PLAIN_TOTAL_H_
