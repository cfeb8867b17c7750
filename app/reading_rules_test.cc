// The reading rules of input.txt, run through the real binary: the bytes of
// input.txt and the total, or the report, they give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "app/end_to_end.h"

namespace notesum::end_to_end {
namespace {

using namespace std::string_literals;

struct RunCase {
  const char* name;
  std::string input;
  std::string total;      // expected "output.txt" when the run succeeds
  std::string kind = "";  // set: the run fails with this kind; "output.txt" stays empty
  std::string second_line = "";
};

RunCase Fails(const char* name, std::string input, std::string kind, std::string second_line) {
  return {name, std::move(input), "", std::move(kind), std::move(second_line)};
}

const char kEmptyText[] = "'''' is not a valid integer value.";
const char kBadCount[] = "Invalid numeric input.";

// 32766 lines of 1/4 after a count line of `count_line`, then `tail`: with a
// count line of 7 bytes the lines end at byte 131071 of the file, the last
// byte of the first read block, and with 8 bytes at the end of that block.
std::string QuartersThen(const std::string& count_line, const std::string& tail) {
  std::string s = count_line;
  for (int i = 0; i < 32766; ++i) s += "1/4\n";
  return s + tail;
}
std::string TwoBlocksOfHalves() { return Repeat("1/2\n", 65536); }
std::string EachAfterCr(const std::string& digits) {
  std::string s;
  for (const char c : digits) s += std::string("\r") + c;
  return s;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ReadingRulesTest : public testing::TestWithParam<RunCase> {};

TEST_P(ReadingRulesTest, GivesTheTotalOrTheReport) {
  const RunCase& c = GetParam();
  const Outcome o = RunWithInput(c.input);
  if (c.kind.empty()) {
    ExpectTotal(o, c.total);
  } else {
    ExpectReport(o.child, c.kind, c.second_line);
    EXPECT_EQ(o.output, "") << "output.txt should exist and be empty";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingRulesTest,
    testing::Values(
        // The overview's example, and the empty totals.
        RunCase{"dotted_quarter_and_eighth", "2\n1/4.\n1/8\n", "1 2"},
        RunCase{"count_zero", "0", "0 1"}, RunCase{"empty_file", "", "0 1"},
        RunCase{"blanks_only", "\n \t\r\n\x01\x1f ", "0 1"},
        // The loop count is the low 32 bits, signed.
        RunCase{"negative_count", "-3\n1/4\n", "0 1"},
        RunCase{"two_to_32_plus_one", "4294967297\n1/4\n1/4\n", "1 4"},
        RunCase{"two_to_31", "2147483648\n1/4\n", "0 1"},
        RunCase{"two_to_32_minus_one", "4294967295\n1/4\n", "0 1"},
        RunCase{"minus_two_to_32_plus_three", "-4294967293\n" + Repeat("1/4\n", 4), "3 4"},
        RunCase{"most_negative", "-9223372036854775808\n1/4\n", "0 1"},
        RunCase{"hex_minus_one", "$FFFFFFFFFFFFFFFF\n1/4\n", "0 1"},
        // Count forms.
        RunCase{"plus", "+5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"leading_zeros", "005\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"dollar", "$5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"x", "x5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"upper_x", "X5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"zero_x", "0x5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"zero_upper_x", "0X5\n" + Repeat("1/4\n", 5), "5 4"},
        RunCase{"hex_sixteen", "0x10\n" + Repeat("1/16\n", 16), "1 1"},
        RunCase{"dollar_sixteen", "$10\n" + Repeat("1/16\n", 16), "1 1"},
        // Only the first 32 bytes are the count; the rest of its line is ignored.
        RunCase{"thirty_two_zeros_then_one", std::string(32, '0') + "1\n1/4\n", "0 1"},
        RunCase{"text_after_count", "3 and some words\n" + Repeat("1/4\n", 3), "3 4"},
        RunCase{"count_of_exactly_32_bytes", std::string(31, '0') + "5\n" + Repeat("1/4\n", 5),
                "5 4"},
        RunCase{"count_after_empty_lines", "\n\n2\n1/4\n1/4\n", "1 2"},
        Fails("count_with_letters", "3abc\n1/4\n", "EInOutError", kBadCount),
        Fails("count_too_big", "9223372036854775808\n", "EInOutError", kBadCount),
        Fails("count_too_small", "-9223372036854775809\n", "EInOutError", kBadCount),
        Fails("seventeen_hex_digits", "$10000000000000000\n", "EInOutError", kBadCount),
        Fails("byte_order_mark",
              "\xEF\xBB\xBF"
              "1\n1/4\n",
              "EInOutError", kBadCount),
        Fails("count_of_33_bytes", "+" + std::string(32, '1') + "\n", "EInOutError", kBadCount),
        // Line ends.
        RunCase{"crlf_and_no_final_line_end", "2\r\n1/4\r\n1/4.", "5 8"},
        RunCase{"lone_cr_inside_line", "1\n1/\r4\n", "1 4"},
        Fails("cr_only_line_ends", "2\r1/4\r1/4\r", "EConvertError", kEmptyText),
        Fails("fewer_lines_than_count", "3\n1/4\n1/4\n", "EConvertError", kEmptyText),
        RunCase{"more_lines_than_count", "1\n1/4\n1/2\nrubbish\n", "1 4"},
        // Byte 26 ends the input.
        RunCase{"ctrl_z_after_last_note",
                "1\n1/4\n\x1a"
                "1/2\n",
                "1 4"},
        Fails("ctrl_z_inside_second_line",
              "3\n1/4\n1/2\x1a"
              "1/4\n1/4\n",
              "EConvertError", kEmptyText),
        // At the edges of a read block: the byte 26 ends the input there, and
        // the two blocks of halves after it are never read.
        Fails("ctrl_z_last_byte_of_a_block", QuartersThen("32767 \n", "\x1a" + TwoBlocksOfHalves()),
              "EConvertError", kEmptyText),
        Fails("ctrl_z_first_byte_of_a_block",
              QuartersThen("32767  \n", "\x1a" + TwoBlocksOfHalves()), "EConvertError", kEmptyText),
        RunCase{"ctrl_z_last_byte_of_the_file", QuartersThen("32766 \n", "\x1a"), "16383 2"},
        // An empty line first in a block, after a block that ends with a
        // note: the bytes after that note's line end are not part of it.
        Fails("empty_line_first_in_a_block", QuartersThen("32767  \n", "\n1/4\n"), "EConvertError",
              kEmptyText),
        Fails("ctrl_z_after_count",
              "2\x1a"
              "1/4\n1/4\n",
              "EConvertError", kEmptyText),
        // Bytes inside note lines.
        RunCase{"byte_zero_in_line", "1\n1/4\0x\n"s, "1 4"},
        RunCase{"utf8_after_dot", "1\n1/4.\xc3\xa9\n", "15 32"},
        Fails("invalid_denominator", "1\n1/4x\n", "EConvertError",
              "''4x'' is not a valid integer value."),
        Fails("numerator_with_byte_zero", "1\na\0b/4\n"s, "EConvertError", "''a."),
        Fails("invalid_line_stops_the_run", "3\n1/4\nx\n1/0\n", "EConvertError", kEmptyText),
        // Signs and zeros as the arithmetic leaves them.
        RunCase{"negative_quarter", "1\n-1/4\n", "1 -4"},
        RunCase{"negative_dotted_quarter", "1\n-1/4.\n", "-3 8"},
        RunCase{"negative_whole", "1\n-2/1\n", "-2 1"},
        RunCase{"one_over_zero", "2\n1/0\n3/8.\n", "1 0"},
        Fails("one_over_zero_twice", "2\n1/0\n1/0\n", "EDivByZero", "Division by zero."),
        // A dot on a note over 0: n = m = 0 already in the dotted value.
        Fails("dotted_note_over_zero", "1\n1/0.\n", "EDivByZero", "Division by zero."),
        // Beyond 64 bits: the exact total, or an error instead of a wrapped one.
        RunCase{"quarters_with_31_dots",
                Repeat("2\n", 1) + Repeat("1/4" + std::string(31, '.') + "\n", 2),
                "4294967295 4294967296"},
        // The greatest dotted value the fast path adds as units: its
        // numerator (2^31 - 1) * (2^32 - 1) is just below 2^63.
        RunCase{"greatest_common_note_with_31_dots",
                "1\n2147483647/1" + std::string(31, '.') + "\n", "9223372030412324865 2147483648"},
        // One dot more: the numerator (2^31 - 1) * (2^33 - 1) is past 2^63,
        // which the exact rule reports, where units of 32 dots would wrap.
        Fails("greatest_common_note_with_32_dots", "1\n2147483647/1" + std::string(32, '.') + "\n",
              "EIntOverflow", "Arithmetic overflow."),
        Fails("coprime_denominators", "3\n1/2147483647\n1/2147483646\n1/2147483645\n",
              "EIntOverflow", "Arithmetic overflow."),
        Fails("very_many_dots", "1\n1/4" + std::string(200, '.') + "\n", "EIntOverflow",
              "Arithmetic overflow."),
        // The wide path: the Gcd rule ends at a negative value (n and m
        // beyond 64 bits), and the sign of the sum goes where the rule puts it.
        RunCase{"wide_gcd_ends_at_a_negative_value", "1\n-1/1518500256..\n", "1 -867714432"},
        RunCase{"wide_gcd_after_a_whole_note", "2\n1/1\n-1/1518500256..\n",
                "-867714431 -867714432"},
        // The note loop leaves its common denominator for a negative note and
        // must not reuse what it had cached for it.
        RunCase{"cached_lines_after_a_negative_note", "3\n1/4\n-1/2\n1/4\n", "0 1"},
        // The common numerator overflows, on a cached and an uncached line.
        Fails("common_numerator_overflows", "4\n1/2147483647\n1/1073741824.\n1/1\n1/1\n",
              "EIntOverflow", "Arithmetic overflow."),
        // A line of 8 bytes 0 is too long to be a key of the line cache: all
        // of its key bytes would be 0, the mark of an empty slot.
        Fails("line_of_eight_bytes_0", "1\n" + std::string(8, '\0') + "\n", "EConvertError",
              kEmptyText),
        // The count ends among the lines of one 64-byte stretch, with more
        // of the file after it.
        RunCase{"count_ends_inside_a_stretch_of_lines", "3\n" + Repeat("1/4\n", 40), "3 4"},
        // The second read block holds one byte, the last note's dot.
        RunCase{"a_last_block_of_one_byte", "32766   \n" + Repeat("1/4\n", 32765) + "1/4.",
                "65533 8"},
        // A line across two blocks grows the common denominator; the quarters
        // after it must not add what was kept for the old one.
        RunCase{"a_line_across_blocks_grows_the_common_denominator",
                "32770\n" + Repeat("1/4\n", 32766) + "1/3\n" + Repeat("1/4\n", 3), "98311 12"},
        // Past the range, a number stays invalid, whatever digits follow in
        // pieces between CRs: with 64-bit wrapping they would come back to 1.
        Fails("decimal_past_the_range_then_digits_between_crs",
              "1\n2147483648" + EachAfterCr("05654269332163657729") + "/4\n", "EConvertError",
              "''214748364805654269332163657729'' is not a valid integer value."),
        Fails("hex_past_the_range_then_digits_between_crs",
              "1\n$100000000" + EachAfterCr("0000000000000001") + "/4\n", "EConvertError",
              "''$1000000000000000000000001'' is not a valid integer value.")),
    [](const testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

TEST(ReadingRulesTest, LongLinesAcrossReadBlocks) {
  // Lines far longer than any read block, with CRs and the dot run spread
  // over block boundaries, give what short lines give.
  const std::string blanks(300000, ' ');
  const std::string input = "3\r\n" + blanks + "1/4\r\n" + "1/" + std::string(400000, '0') +
                            "8\r\n" + "1/16" + std::string(500000, '.') + "\r\n";
  const Outcome o = RunWithInput(input);
  EXPECT_EQ(o.child.exit_status, 1);  // 500000 dots cannot fit
  ExpectReport(o.child, "EIntOverflow", "Arithmetic overflow.");

  const std::string ok =
      "3\r\n" + blanks + "1/4\r\n" + "1/" + std::string(400000, '0') + "8\r\n" + "1/16\r\r\r..\r\n";
  ExpectTotal(RunWithInput(ok), "31 64");
}

}  // namespace
}  // namespace notesum::end_to_end
