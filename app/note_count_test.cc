#include "app/note_count.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/block_reader.h"
#include "app/files.h"
#include "app/io_result.h"
#include "app/reading.h"
#include "parse/note_line.h"

// The big group builds this file again with NOTESUM_WIDER_SCOPE, for longer
// texts in the small-scope tests.
#ifndef NOTESUM_WIDER_SCOPE
#define NOTESUM_WIDER_SCOPE 0
#endif

namespace notesum {
namespace {

struct CountCase {
  std::string text;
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
  EXPECT_EQ(ParseNoteCount(std::string_view("+0x1", 2)), 0);
}

// ---------------------------------------------------------------------------
// Every short count text, against the count form read plainly.

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr bool kWider = NOTESUM_WIDER_SCOPE != 0;

std::optional<std::int64_t> PlainNoteCount(std::string_view text) {
  // At most one sign.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A hexadecimal prefix, or none.
  int base = 10;
  for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      base = 16;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // One or more digits of the base, to the end.
  if (text.empty()) return std::nullopt;
  const std::string_view digits = base == 16 ? "0123456789abcdef" : "0123456789";
  __extension__ using U128 = unsigned __int128;
  U128 magnitude = 0;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::size_t digit = digits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    magnitude = std::min<U128>(magnitude * static_cast<unsigned>(base) + digit, U128{1} << 100);
  }
  const U128 two_to_63 = U128{1} << 63;
  if (base == 10) {
    if (magnitude > (negative ? two_to_63 : two_to_63 - 1)) return std::nullopt;
  } else if (magnitude >> 64 != 0) {
    return std::nullopt;  // a 17th significant digit
  }
  // The 64 bits, negated modulo 2^64 after a minus.
  auto bits = static_cast<std::uint64_t>(magnitude);
  if (negative) bits = 0 - bits;
  return static_cast<std::int64_t>(bits);
}

// Calls `visit` on every text of exactly `length` bytes over `alphabet`.
void ForEachText(std::string_view alphabet, std::size_t length,
                 const std::function<void(const std::string&)>& visit) {
  std::vector<std::size_t> digit(length, 0);
  std::string text(length, alphabet[0]);
  for (;;) {
    visit(text);
    std::size_t i = 0;
    while (i < length && ++digit[i] == alphabet.size()) {
      digit[i] = 0;
      text[i] = alphabet[0];
      ++i;
    }
    if (i == length) return;
    text[i] = alphabet[digit[i]];
  }
}

// Empty when ParseNoteCount reads `text` as the reference does, else what
// differs. The text is a view into a buffer whose next bytes could extend it.
std::string CompareCount(const std::string& text) {
  const std::string buffer = text + "x1";
  const std::optional<std::int64_t> got =
      ParseNoteCount(std::string_view(buffer).substr(0, text.size()));
  const std::optional<std::int64_t> expected = PlainNoteCount(text);
  // And in a block of its own size, where a sanitizer sees any read past it.
  const std::vector<char> alone(text.begin(), text.end());
  if (got == expected && ParseNoteCount(std::string_view(alone.data(), alone.size())) == got) {
    return {};
  }
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte > 32 && byte < 127 ? std::string(1, c) : "\\" + std::to_string(byte);
  }
  return "[" + shown + "] gives " + (got ? std::to_string(*got) : "nothing") + ", not " +
         (expected ? std::to_string(*expected) : "nothing");
}

// Each range's first and last byte and the bytes just outside it, the
// prefixes and signs, and bytes outside ASCII.
constexpr std::string_view kCountBytes = "\0 $+-/019:@AFG`afgxX\x7f\x80\xff"sv;

void ExpectAllAgree(
    const std::function<void(const std::function<void(const std::string&)>&)>& texts) {
  int failures = 0;
  texts([&](const std::string& text) {
    const std::string diff = CompareCount(text);
    if (!diff.empty() && ++failures <= 10) ADD_FAILURE() << diff;
  });
  EXPECT_EQ(failures, 0);
}

TEST(ParseNoteCountSmallScopeTest, EveryShortText) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  ExpectAllAgree([&](const auto& check) {
    // Up to two bytes, each any of the 256; longer ones over the border bytes.
    for (std::size_t length = 0; length <= 2; ++length) ForEachText(all, length, check);
    for (std::size_t length = 3; length <= (kWider ? 6 : 4); ++length) {
      ForEachText(kCountBytes, length, check);
    }
  });
}

TEST(ParseNoteCountSmallScopeTest, NumbersAroundEveryBorderOfTheRange) {
  // Values around every power of 10 and of 16 up to the 64-bit ends, in
  // decimal and in hexadecimal with each prefix, signed, with leading zeros.
  __extension__ using U128 = unsigned __int128;
  std::vector<U128> values;
  for (U128 power = 1; power <= U128{10000000000000000000u} * 100; power *= 10) {
    for (U128 v = power - 1; v <= power + 1; ++v) values.push_back(v);
  }
  for (U128 power = 1; power <= U128{1} << 68; power *= 16) {
    for (U128 v = power - 1; v <= power + 1; ++v) values.push_back(v);
  }
  for (const U128 border : {U128{1} << 63, U128{1} << 64}) {
    for (U128 v = border - 3; v <= border + 3; ++v) values.push_back(v);
  }
  ExpectAllAgree([&](const auto& check) {
    for (const U128 v : values) {
      std::string decimal;
      std::string hex;
      for (U128 rest = v; rest != 0; rest /= 10) {
        decimal.insert(0, 1, static_cast<char>('0' + static_cast<int>(rest % 10)));
      }
      for (U128 rest = v; rest != 0; rest /= 16) {
        hex.insert(0, 1, "0123456789abcdef"[static_cast<int>(rest % 16)]);
      }
      if (v == 0) decimal = hex = "0";
      std::string upper = hex;
      for (char& c : upper) c = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
      for (const std::string sign : {"", "+", "-"}) {
        for (const std::string zeros : {"", "0", "00"}) {
          check(std::string(sign).append(zeros).append(decimal));
          for (const std::string prefix : {"$", "x", "X", "0x", "0X"}) {
            check(std::string(sign).append(prefix).append(zeros).append(hex));
            check(std::string(sign).append(prefix).append(zeros).append(upper));
          }
        }
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The count as the reading rule takes it from a file, where blanks fill whole
// read blocks and the count text straddles two of them.

struct CountRead {
  std::int64_t count;
  std::int32_t code;
  std::string next_line;  // the note the line after the count holds, or the error
};

CountRead ReadCountOfFile(const std::string& bytes) {
  char path[] = "/tmp/notesum-count-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  InputFile input;
  input.Open(path);
  unlink(path);
  EXPECT_EQ(TakeIoResult(), 0);
  static BlockReader reader;  // its buffer is large
  reader.Stream(input.Descriptor(), input.SizeAtOpen());
  CountRead read{ReadNoteCount(reader), TakeIoResult(), {}};
  NoteLineParser parser;
  ReadNoteLine(reader, parser);
  try {
    const NoteLine note = parser.Finish();
    read.next_line =
        std::to_string(note.Value.Numerator) + "/" + std::to_string(note.Value.Denominator);
  } catch (const EConvertError& e) {
    read.next_line = e.Message;
  }
  input.Close();
  return read;
}

TEST(ReadNoteCountTest, BlanksAndCountTextAcrossReadBlocks) {
  const std::size_t block = BlockReader::kBufferSize;
  for (const std::size_t blanks :
       {std::size_t{0}, block - 3, block - 2, block - 1, block, block + 1, 2 * block}) {
    SCOPED_TRACE(blanks);
    std::string lead;
    for (std::size_t i = 0; i < blanks; ++i) lead += " \n\t\r\x01"[i % 5];
    const CountRead valid = ReadCountOfFile(lead + "+12 x\n1/4\n");
    EXPECT_EQ(valid.count, 12);
    EXPECT_EQ(valid.code, 0);
    EXPECT_EQ(valid.next_line, "1/4");
    // Invalid, with the rest of its line skipped all the same.
    const CountRead invalid = ReadCountOfFile(lead + "12x y\n3/8\n");
    EXPECT_EQ(invalid.code, kIoInvalidNumericInput);
    EXPECT_EQ(invalid.next_line, "3/8");
  }
}

TEST(ReadNoteCountTest, EveryByteBeforeAndAfterTheCount) {
  // Bytes 0 to 32 are blank and 26 ends the input; any other byte joins the
  // count text, which the count form then reads.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string c(1, static_cast<char>(byte));
    for (const bool before : {true, false}) {
      const std::string text = before ? c + "5" : "5" + c;
      const CountRead read = ReadCountOfFile(text + "\n1/4\n");
      if (byte == 26) {
        // The input ends there: the count is what came before, and no
        // note line follows.
        EXPECT_EQ(read.count, before ? 0 : 5);
        EXPECT_EQ(read.code, 0);
        EXPECT_EQ(read.next_line, "'''' is not a valid integer value");
      } else if (byte <= 32) {
        EXPECT_EQ(read.count, 5);
        EXPECT_EQ(read.code, 0);
        // An LF after the count ends its line: an empty line comes next.
        EXPECT_EQ(read.next_line,
                  byte == '\n' && !before ? "'''' is not a valid integer value" : "1/4");
      } else {
        const std::optional<std::int64_t> expected = PlainNoteCount(text);
        EXPECT_EQ(read.code, expected ? 0 : kIoInvalidNumericInput);
        if (expected) {
          EXPECT_EQ(read.count, *expected);
        }
        EXPECT_EQ(read.next_line, "1/4");
      }
    }
  }
}

}  // namespace
}  // namespace notesum
