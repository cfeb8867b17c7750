// The note loop the slow way, for tests and fuzzers to compare against:
// split the text at LF, end it at byte 26, drop CRs, then ParseNoteLine,
// ApplyDots and AddFraction one line at a time.
#ifndef NOTESUM_TESTING_PLAIN_TOTAL_H_
#define NOTESUM_TESTING_PLAIN_TOTAL_H_

#include <cstdint>
#include <optional>
#include <string>

namespace notesum::testing_support {

// "numerator denominator", or "<kind>: <message>" for the error that stops it.
std::string PlainNoteTotal(const std::string& bytes, std::int32_t count);

// The same through the note loop reading a real file.
std::string NoteLoopTotal(const std::string& bytes, std::int32_t count);

// The note loop on a real file with its raise point: "numerator
// denominator", or "<kind>: <message> at <address>". With `piece_size`, the
// shared loop with no threshold and pieces of that size; without, the
// one-thread loop.
std::string LoopOutcome(const std::string& bytes, std::int32_t count,
                        std::optional<std::int64_t> piece_size);

}  // namespace notesum::testing_support

#endif  // NOTESUM_TESTING_PLAIN_TOTAL_H_
