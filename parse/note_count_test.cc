/*
 * Checks ParseNoteCount against a table of texts, each paired with its exact value or with nullopt
 * for a refusal, and against views that stop inside a longer literal. The table crowds the
 * borders: both ends of the signed 64-bit range in decimal, 16 and 17 hex digits, long runs of
 * leading zeros, and signs or prefixes with no digits after them. The parameterized test runs once
 * per row, so another form needs only another row.
 */
#include "parse/note_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace notesum {
namespace {

struct CountCase {
  std::string text;
  // nullopt means the text must be refused; 0 would be an accepted count.
  std::optional<std::int64_t> expected;
};

class ParseNoteCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(ParseNoteCountTest, AcceptsExactlyTheCountForm) {
  EXPECT_EQ(ParseNoteCount(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNoteCountTest,
    testing::Values(
        CountCase{"5", 5}, CountCase{"+5", 5}, CountCase{"-5", -5}, CountCase{"005", 5},
        CountCase{"$5", 5}, CountCase{"x5", 5}, CountCase{"X5", 5}, CountCase{"0x5", 5},
        CountCase{"0X5", 5}, CountCase{"$10", 16}, CountCase{"$9", 9}, CountCase{"$a", 10},
        CountCase{"$f", 15}, CountCase{"$F", 15}, CountCase{"$A", 10}, CountCase{"-0x10", -16},
        CountCase{"9223372036854775807", INT64_MAX}, CountCase{"-9223372036854775808", INT64_MIN},
        CountCase{"00000000000000000000009223372036854775807", INT64_MAX},
        CountCase{"9223372036854775808", std::nullopt},
        CountCase{"-9223372036854775809", std::nullopt}, CountCase{"$FFFFFFFFFFFFFFFF", -1},
        CountCase{"$8000000000000000", INT64_MIN}, CountCase{"-$8000000000000000", INT64_MIN},
        CountCase{"-$FFFFFFFFFFFFFFFF", 1}, CountCase{"$0000FFFFFFFFFFFFFFFF", -1},
        CountCase{"$10000000000000000", std::nullopt}, CountCase{"", std::nullopt},
        CountCase{"+", std::nullopt}, CountCase{"$", std::nullopt}, CountCase{"0x", std::nullopt},
        CountCase{"--1", std::nullopt}, CountCase{"+-1", std::nullopt},
        CountCase{"3abc", std::nullopt}, CountCase{"1.0", std::nullopt},
        CountCase{"$1g", std::nullopt},
        CountCase{"\xEF\xBB\xBF"
                  "1",
                  std::nullopt},
        CountCase{"0x0x1", std::nullopt}));

TEST(ParseNoteCountTest, ReadsNothingPastItsText) {
  // The count text lies in a larger buffer; what follows it there is not
  // part of it.
  EXPECT_EQ(ParseNoteCount(std::string_view("0x1", 1)), 0);
  // Two characters make the text "+0", which is 0. Reading on would find the "0x" prefix and no
  // longer give 0.
  EXPECT_EQ(ParseNoteCount(std::string_view("+0x1", 2)), 0);
}

}  // namespace
}  // namespace notesum
