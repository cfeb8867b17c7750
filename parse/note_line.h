// The note line: one line such as "3/8.." split into its written value and
// its dot count, by the full grammar and, for the usual lines, by the note
// loop's quicker reading of their common shape.
#ifndef NOTESUM_PARSE_NOTE_LINE_H_
#define NOTESUM_PARSE_NOTE_LINE_H_

#include <cstdint>
#include <string_view>

#include "fraction/fraction.h"
#include "parse/int_text.h"

namespace notesum {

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
  // Each set when its text is finished, before any phase that returns it.
  std::int32_t numerator_{};
  std::int32_t denominator_{};
  IntTextScanner numerator_text_;
  IntTextScanner denominator_text_;
  const IntTextScanner* failed_text_ = nullptr;
};

}  // namespace notesum

#endif  // NOTESUM_PARSE_NOTE_LINE_H_
