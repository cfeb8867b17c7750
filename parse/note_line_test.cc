/*
 * Pins down both readings of a note line by comparing values, dot counts and error messages. A
 * table drives ParseNoteLine: a row either gives the expected note or names the text the
 * EConvertError must quote. A further test feeds NoteLineParser a few lines, cut in two at every
 * position, and expects the outcome of the whole line. The ParseCommonShape tests check that the
 * lines it takes agree with the full parser, and that it leaves others alone, even valid ones such
 * as "-1/4".
 */
#include "parse/note_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace notesum {
namespace {

using namespace std::string_literals;

// The doubled quotes are part of the message, and blanks or a byte 0 in the text stay in it: "4 "
// gives "''4 '' is not a valid integer value".
std::string InvalidMessage(const std::string& text) {
  return "''" + text + "'' is not a valid integer value";
}

// ---------------------------------------------------------------------------
// ParseNoteLine

struct LineCase {
  std::string line;
  std::int64_t numerator = 0;
  std::int64_t denominator = 0;
  std::int64_t dots = 0;
  std::optional<std::string> failing_text = std::nullopt;  // set: the text the error names
};

// The three zeros only fill the fields; SplitsTheLine compares no numbers once failing_text is
// set.
LineCase Fails(std::string line, std::string failing_text) {
  return {std::move(line), 0, 0, 0, std::move(failing_text)};
}

class ParseNoteLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ParseNoteLineTest, SplitsTheLine) {
  const LineCase& c = GetParam();
  SCOPED_TRACE("line: [" + c.line + "]");
  if (!c.failing_text) {
    const NoteLine note = ParseNoteLine(c.line);
    // The fraction is compared as written, not reduced: "$10/x20" must give 16 and 32, not 1 and
    // 2.
    EXPECT_EQ(note.Value.Numerator, c.numerator);
    EXPECT_EQ(note.Value.Denominator, c.denominator);
    EXPECT_EQ(note.DotCount, c.dots);
    return;
  }
  try {
    ParseNoteLine(c.line);
    FAIL() << "accepted";
  } catch (const EConvertError& e) {
    // The named text shows which number failed and where it was cut: "1/2/4" must name "2/4",
    // because only the first "/" separates.
    EXPECT_EQ(e.Message, InvalidMessage(*c.failing_text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNoteLineTest,
    testing::Values(
        // Dots: everything from the first "." on counts.
        LineCase{"1/4", 1, 4, 0}, LineCase{"1/4.", 1, 4, 1}, LineCase{"3/8..", 3, 8, 2},
        LineCase{"1/4...", 1, 4, 3}, LineCase{"1/4.5", 1, 4, 2}, LineCase{"1/4.x", 1, 4, 2},
        LineCase{"1/4. ", 1, 4, 2}, LineCase{"1/4./", 1, 4, 2},
        LineCase{"1/4.\xc3\xa9", 1, 4, 3},  // a UTF-8 character is two bytes
        // Signs, zeros and blanks as written.
        LineCase{"-1/4", -1, 4, 0}, LineCase{"+1/4", 1, 4, 0}, LineCase{"1/-4", 1, -4, 0},
        LineCase{"1/0", 1, 0, 0}, LineCase{"0/4", 0, 4, 0}, LineCase{" 1/4", 1, 4, 0},
        LineCase{"1/ 4", 1, 4, 0}, LineCase{"  -7/8", -7, 8, 0},
        // Number forms.
        LineCase{"007/08", 7, 8, 0}, LineCase{"$10/x20", 16, 32, 0}, LineCase{"0x1F/0X8", 31, 8, 0},
        LineCase{"$1f/1", 31, 1, 0}, LineCase{"x10/4", 16, 4, 0}, LineCase{"$FFFFFFFF/1", -1, 1, 0},
        LineCase{"$80000000/1", INT32_MIN, 1, 0}, LineCase{"-$FFFFFFFF/1", 1, 1, 0},
        LineCase{"$000000000FF/1", 255, 1, 0}, LineCase{"2147483647/1", 2147483647, 1, 0},
        LineCase{"-2147483648/1", INT32_MIN, 1, 0},
        LineCase{"0000000000"
                 "2147483647/1",
                 2147483647, 1, 0},
        // A byte 0 ends a number text but not the line.
        LineCase{"1/4\0x"s, 1, 4, 0}, LineCase{"1/4\0/5"s, 1, 4, 0},
        LineCase{"1\0zz/4.."s, 1, 4, 2}, LineCase{"1/4\0.."s, 1, 4, 2},
        // Failures, the numerator first.
        Fails("1/4 ", "4 "), Fails("1 /4", "1 "), Fails("- 1/4", "- 1"), Fails("\t1/4", "\t1"),
        Fails("++1/4", "++1"), Fails("", ""), Fails("5", ""), Fails("/4", ""), Fails("1/", ""),
        Fails("1/.", ""), Fails("1.5/4", "1.5"), Fails("1/2/4", "2/4"), Fails("x/y", "x"),
        Fails("1e3/4", "1e3"), Fails("$/4", "$"), Fails("0x/4", "0x"),
        Fails("$100000000/1", "$100000000"), Fails("2147483648/1", "2147483648"),
        Fails("-2147483649/1", "-2147483649"), Fails("1/4x", "4x"), Fails("a\0b/4"s, "a\0b"s),
        // A "." before the "/" leaves the denominator text empty.
        Fails("1\0.5/4"s, "")));

TEST(ParseNoteLineTest, PiecesGiveTheSameResultAsTheWhole) {
  // Two of these lines parse and three fail, each failure in the denominator. The s suffix keeps
  // the byte 0 and what follows it in "1\0./4"; a plain C string would end there and leave "1".
  for (const std::string& line : {"3/8.."s, "1/2/4"s, " -7/x10. z"s, "1\0./4"s, "12/"s}) {
    std::optional<NoteLine> whole;
    std::string whole_error;
    try {
      whole = ParseNoteLine(line);
    } catch (const EConvertError& e) {
      whole_error = e.Message;
    }
    // The first and last cuts make one piece empty, which must change nothing.
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      NoteLineParser parser;
      parser.Feed(std::string_view(line).substr(0, cut));
      parser.Feed(std::string_view(line).substr(cut));
      try {
        const NoteLine note = parser.Finish();
        // Must stop here if the whole line was refused, since the next lines read through the
        // optional.
        ASSERT_TRUE(whole) << line << " cut at " << cut;
        EXPECT_EQ(note.Value, whole->Value);
        EXPECT_EQ(note.DotCount, whole->DotCount);
      } catch (const EConvertError& e) {
        // If the whole line parsed, whole_error is still empty, so an error raised only for the
        // pieces fails here too.
        EXPECT_EQ(e.Message, whole_error) << line << " cut at " << cut;
      }
    }
  }
}

TEST(ParseNoteLineTest, DotCountIsNotBoundedByTheMessageLimit) {
  const NoteLine note = ParseNoteLine("1/4" + std::string(5000, '.'));
  EXPECT_EQ(note.DotCount, 5000);
}

}  // namespace
}  // namespace notesum

namespace notesum {
namespace {

// ---------------------------------------------------------------------------
// ParseCommonShape: the note loop's own parser for the usual lines.

TEST(ParseCommonShapeTest, AcceptsTheUsualLinesAsTheFullParserReadsThem) {
  struct {
    std::string line;
    std::int64_t numerator, denominator, dots;
  } const accepted[] = {
      {"1/4", 1, 4, 0},
      {"3/8..", 3, 8, 2},
      {"1/4.x /", 1, 4, 4},         // everything from the first dot counts
      {"         1/16", 1, 16, 0},  // a run of 8 blanks, then one more
      {"0/0", 0, 0, 0},
      {"999999999/999999999", 999999999, 999999999, 0},  // nine digits, the most it reads
      {"1/4\r\r.\r.", 1, 4, 2},                          // CRs are no part of the line
      {"1/4" + std::string(40, '.'), 1, 4, 40},
      {"        1/4", 1, 4, 0},  // a run of exactly 8 blanks
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE("line: [" + c.line + "]");
    NoteLine note{};
    ASSERT_TRUE(ParseCommonShape(c.line, &note));
    EXPECT_EQ(note.Value.Numerator, c.numerator);
    EXPECT_EQ(note.Value.Denominator, c.denominator);
    EXPECT_EQ(note.DotCount, c.dots);
    std::string without_cr = c.line;
    // ParseNoteLine expects its line without CRs, while ParseCommonShape skips them itself:
    // "1/4\r\r.\r." becomes "1/4..", and both must count 2 dots.
    std::erase(without_cr, '\r');
    const NoteLine full = ParseNoteLine(without_cr);
    EXPECT_EQ(full.Value.Numerator, note.Value.Numerator);
    EXPECT_EQ(full.Value.Denominator, note.Value.Denominator);
    EXPECT_EQ(full.DotCount, note.DotCount);
  }
}

TEST(ParseCommonShapeTest, LeavesEverythingElseToTheFullParser) {
  // Being left out does not make a line invalid: "+1/4", "$10/4" and "1/1000000000" are good notes
  // for the full parser. In "\0001/4" the octal escape takes three digits, so the line is a byte 0
  // followed by "1/4".
  const std::string rejected[] = {
      "",      "/4",           "1/",           "1/.",  "-1/4",   "+1/4",    "1/-4",
      "$10/4", "0x1/4",        "1 /4",         "1/ 4", "1/4 ",   "\t1/4",   "1/2/4",
      "1.5/4", "1000000000/1", "1/1000000000", "1/4x", "1\r2/4", "1/4\0."s, "\0001/4"s,
      "1e3/4", "x/y",          "1x4",          "1.4",
  };
  for (const std::string& line : rejected) {
    SCOPED_TRACE("line: [" + line + "]");
    NoteLine note{};
    EXPECT_FALSE(ParseCommonShape(line, &note));
  }
  // A line of 7 blanks in a buffer where the blanks run on: nothing past its
  // end is part of it.
  NoteLine note{};
  // The literal holds 8 blanks, so a step of 8 bytes taken with only 7 left would run past the end
  // and on into "1/4".
  EXPECT_FALSE(ParseCommonShape(std::string_view("        1/4", 7), &note));
}

}  // namespace
}  // namespace notesum
