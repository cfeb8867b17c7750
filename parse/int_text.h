// The 32-bit integer text: the grammar of a note's numerator and denominator.
#ifndef NOTESUM_PARSE_INT_TEXT_H_
#define NOTESUM_PARSE_INT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/errors.h"

namespace notesum {

// The value of a hexadecimal digit 0-9, a-f or A-F; nothing for any other byte.
std::optional<int> HexDigitValue(char c);

// Converts a 32-bit integer text. Texts are bytes, each the character of the
// same code. Accepted, and nothing else:
//  - the text ends at its first byte 0; nothing after it is looked at;
//  - any number of leading spaces (U+0020 only: a tab is invalid);
//  - at most one "+" or "-", directly before the digits or the prefix;
//  - hexadecimal: "$", "x", "X", "0x" or "0X", then one or more hex digits,
//    at most 8 significant, read as a two's-complement 32-bit value
//    ("$FFFFFFFF" is -1, a minus negates modulo 2^32);
//  - or decimal: one or more digits, -2147483648 to 2147483647;
//  - and nothing after the last digit, not even a space.
// Raises EConvertError "''<text>'' is not a valid integer value" naming the
// whole text as given, byte 0 and what follows it included.
std::int32_t TextToInt32(std::string_view text);

// Incremental form of TextToInt32 for texts that arrive in pieces. Keeps
// only its state and the first kMaxReportLength bytes of the text, all the
// error report can ever show.
class IntTextScanner {
 public:
  void Feed(std::string_view piece);
  bool Valid() const;
  // Only when Valid().
  std::int32_t Value() const;
  // Raises EConvertError naming the text fed so far.
  [[noreturn]] void RaiseInvalid() const;

 private:
  enum class State : std::uint8_t {
    kStart,   // spaces so far
    kSign,    // after the sign
    kZero,    // a leading 0: a digit, or the start of a 0x prefix
    kPrefix,  // after a hexadecimal prefix, no digit yet
    kHex,
    kDecimal,
    kInvalid,
  };

  State state_ = State::kStart;
  bool ended_ = false;  // a byte 0 has been fed
  bool negative_ = false;
  // The magnitude so far; the text is marked invalid at the first digit
  // that takes it past the range, so it never grows further.
  std::uint64_t magnitude_ = 0;
  std::size_t text_size_ = 0;
  char text_[kMaxReportLength];
};

}  // namespace notesum

#endif  // NOTESUM_PARSE_INT_TEXT_H_
