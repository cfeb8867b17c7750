// The note count's grammar: the first line of input.txt, as a number.
#ifndef NOTESUM_PARSE_NOTE_COUNT_H_
#define NOTESUM_PARSE_NOTE_COUNT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace notesum {

// The note count's text form: an optional sign, then "$", "x", "X", "0x" or
// "0X" and 1 to 16 significant hex digits (a 64-bit two's-complement
// pattern, a minus negating modulo 2^64), or decimal digits within the signed
// 64-bit range. Leading zeros are free. Nothing else is accepted.
std::optional<std::int64_t> ParseNoteCount(std::string_view text);

}  // namespace notesum

#endif  // NOTESUM_PARSE_NOTE_COUNT_H_
