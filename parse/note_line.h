// The note line parser: splits one line such as "3/8.." into its written
// value and its dot count.
#ifndef NOTESUM_PARSE_NOTE_LINE_H_
#define NOTESUM_PARSE_NOTE_LINE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/errors.h"
#include "fraction/fraction.h"

namespace notesum {

// The value of a hexadecimal digit 0-9, a-f or A-F; -1 for any other byte.
int HexDigitValue(char c);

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

struct NoteLine {
  Fraction Value;  // numerator and denominator exactly as written
  std::int64_t DotCount;
};

// Splits a note line (its line end and every CR already removed): the
// numerator is the text before the first "/", the denominator the text
// between that "/" and the first "." (or the line's end), and the dot count
// the number of characters from the first "." to the end, whatever they are.
// The numerator is converted first; a line without "/" has an empty
// numerator text. Raises EConvertError for the first invalid number text.
NoteLine ParseNoteLine(std::string_view line);

// The common shape of a note line, which the note loop parses on its own:
// blanks, 1 to 9 decimal digits, "/", 1 to 9 decimal digits, then the dots
// (any bytes; CRs, if the line still holds them, are not counted). Returns
// false for anything else. Where it returns true, ParseNoteLine on the line
// without its CRs gives the same note; the fuzzer note_line checks that.
bool ParseCommonShape(std::string_view line, NoteLine* note);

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

// Incremental form of ParseNoteLine: feed the line in pieces (CRs removed),
// then Finish(). Failure is settled as soon as it is known and the rest of
// the line is then only counted, but the error is raised by Finish(), so that
// the caller can first settle whatever else may have failed while reading.
class NoteLineParser {
 public:
  void Feed(std::string_view piece);
  // Raises EConvertError for an invalid number text.
  NoteLine Finish();

 private:
  enum class Phase : std::uint8_t {
    kNumerator,
    kDenominator,
    kDots,
    kFailed,
  };

  void FinishNumerator();
  void FinishDenominator();

  Phase phase_ = Phase::kNumerator;
  bool dot_in_numerator_ = false;
  std::int64_t dot_count_ = 0;
  std::int32_t numerator_ = 0;
  std::int32_t denominator_ = 0;
  IntTextScanner numerator_text_;
  IntTextScanner denominator_text_;
  const IntTextScanner* failed_text_ = nullptr;
};

}  // namespace notesum

#endif  // NOTESUM_PARSE_NOTE_LINE_H_
