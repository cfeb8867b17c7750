#include "parse/int_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace notesum {
namespace {

using namespace std::string_literals;

std::string InvalidMessage(const std::string& text) {
  return "''" + text + "'' is not a valid integer value";
}

struct IntCase {
  std::string text;
  std::optional<std::int32_t> expected;  // nullopt: rejected
};

class TextToInt32Test : public testing::TestWithParam<IntCase> {};

TEST_P(TextToInt32Test, AcceptsExactlyTheIntegerForm) {
  const IntCase& c = GetParam();
  SCOPED_TRACE("text: [" + c.text + "]");
  if (c.expected) {
    EXPECT_EQ(TextToInt32(c.text), *c.expected);
    return;
  }
  try {
    TextToInt32(c.text);
    FAIL() << "accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, InvalidMessage(c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextToInt32Test,
    testing::Values(
        // Decimal, with its range ends and leading zeros.
        IntCase{"0", 0}, IntCase{"007", 7}, IntCase{"2147483647", 2147483647},
        IntCase{"0000000000"
                "2147483647",
                2147483647},
        IntCase{"-2147483648", INT32_MIN}, IntCase{"+5", 5}, IntCase{"-0", 0},
        IntCase{"2147483648", std::nullopt}, IntCase{"-2147483649", std::nullopt},
        IntCase{"99999999999999999999999", std::nullopt},
        // Hexadecimal prefixes, two's complement, significant digits.
        IntCase{"$10", 16}, IntCase{"x20", 32}, IntCase{"X1f", 31}, IntCase{"0x1F", 31},
        IntCase{"0X8", 8}, IntCase{"$FFFFFFFF", -1}, IntCase{"$80000000", INT32_MIN},
        IntCase{"-$FFFFFFFF", 1}, IntCase{"-$80000000", INT32_MIN}, IntCase{"$000000000FF", 255},
        IntCase{"$100000000", std::nullopt}, IntCase{"$", std::nullopt},
        IntCase{"0x", std::nullopt}, IntCase{"x", std::nullopt}, IntCase{"$0x10", std::nullopt},
        IntCase{"00x5", std::nullopt}, IntCase{"$g", std::nullopt},
        // Blanks: leading spaces only, nothing between sign and digits.
        IntCase{"  -7", -7}, IntCase{"4 ", std::nullopt}, IntCase{"- 1", std::nullopt},
        IntCase{"\t1", std::nullopt}, IntCase{" ", std::nullopt}, IntCase{"", std::nullopt},
        // Other characters.
        IntCase{"++1", std::nullopt}, IntCase{"-", std::nullopt}, IntCase{"1.5", std::nullopt},
        IntCase{"1e3", std::nullopt}, IntCase{"4x", std::nullopt},
        IntCase{"\xd9\xa3", std::nullopt},  // a non-ASCII digit
        // A byte 0 ends the text; the message still names all of it.
        IntCase{"4\0x"s, 4}, IntCase{"a\0b"s, std::nullopt}, IntCase{"\0"s, std::nullopt},
        IntCase{"12\0"s
                "99999999999"s,
                12}));

TEST(TextToInt32Test, PiecesGiveTheSameResultAsTheWhole) {
  // Every split of a few tricky texts, fed in two pieces.
  for (const std::string& text : {"0x1F"s, "-$80000000"s, "  +2147483647"s, "12\0zz"s, "0x"s}) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      IntTextScanner scanner;
      scanner.Feed(std::string_view(text).substr(0, cut));
      scanner.Feed(std::string_view(text).substr(cut));
      IntTextScanner whole;
      whole.Feed(text);
      ASSERT_EQ(scanner.Valid(), whole.Valid()) << text << " cut at " << cut;
      if (whole.Valid()) {
        EXPECT_EQ(scanner.Value(), whole.Value());
      }
    }
  }
}

TEST(TextToInt32Test, RunsOfLeadingBlanksAndZerosOfEveryLength) {
  // Skipped a word at a time where they are long: every length, and a piece
  // that ends inside a run while the bytes after it in memory run on.
  const std::string blanks(48, ' ');
  const std::string zeros(48, '0');
  for (std::size_t k = 0; k <= 40; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(TextToInt32(blanks.substr(0, k) + "7"), 7);
    EXPECT_EQ(TextToInt32(zeros.substr(0, k) + "7"), 7);
    std::string hex = "$";
    hex.append(zeros, 0, k).append("1F");
    EXPECT_EQ(TextToInt32(hex), 31);
    for (const std::string* run : {&blanks, &zeros}) {
      IntTextScanner scanner;
      scanner.Feed(std::string_view(*run).substr(0, k));
      scanner.Feed("7");
      ASSERT_TRUE(scanner.Valid());
      EXPECT_EQ(scanner.Value(), 7);
    }
  }
}

TEST(TextToInt32Test, LongTextKeepsOnlyWhatAMessageCanShow) {
  // A million leading zeros are still a valid number...
  EXPECT_EQ(TextToInt32(std::string(1000000, '0') + "42"), 42);
  // ...and a million digits are not, with the message cut at its limit.
  const std::string digits(1000000, '7');
  try {
    TextToInt32(digits);
    FAIL() << "accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message.size(), kMaxReportLength);
    EXPECT_EQ(e.Message.substr(0, 5), "''777");
  }
}

}  // namespace
}  // namespace notesum
