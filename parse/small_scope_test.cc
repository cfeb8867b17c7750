// Every short text near the borders of the grammars of parse/ (the integer
// text, the note line and its common shape, the note count), against
// references written the way each grammar reads, slowly and plainly. Built
// twice: the everyday suite takes the short lengths, the big group
// (NOTESUM_WIDER_SCOPE) a byte or two more.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "parse/int_text.h"
#include "parse/note_count.h"
#include "parse/note_line.h"

#ifndef NOTESUM_WIDER_SCOPE
#define NOTESUM_WIDER_SCOPE 0
#endif

namespace notesum {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr bool kWider = NOTESUM_WIDER_SCOPE != 0;

// Each range's first and last byte and the bytes just outside it (digits,
// A-F, a-f), the prefixes, the signs, the separators, the blanks and bytes
// outside ASCII.
constexpr std::string_view kNumberBytes = "\0\t\r $+-./019:@AFG`afgxX\x7f\x80\xff"sv;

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

// Every text of `length` bytes with one position holding any of the 256
// bytes and the others bytes of `alphabet`.
void ForEachTextWithOneAnyByte(std::string_view alphabet, std::size_t length,
                               const std::function<void(const std::string&)>& visit) {
  ForEachText(alphabet, length - 1, [&](const std::string& rest) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = rest;
        text.insert(at, 1, static_cast<char>(byte));
        visit(text);
      }
    }
  });
}

std::string Shown(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 33 && byte < 127) {
      shown += c;
    } else {
      shown += "\\x" + std::string(1, "0123456789abcdef"[byte >> 4]) +
               std::string(1, "0123456789abcdef"[byte & 15]);
    }
  }
  return "[" + shown + "]";
}

// The parts one after the other.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) joined.append(part);
  return joined;
}

std::string InvalidMessage(std::string_view text) {
  return "''" + std::string(text) + "'' is not a valid integer value";
}

// A failure collector that stops reporting after a few, so that a slip
// does not print a million lines.
class Failures {
 public:
  void Add(const std::string& what) {
    if (++count_ <= 10) ADD_FAILURE() << what;
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// The integer text, as its contract reads.

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct SignAndBase {
  bool negative;
  int base;
};

// At most one sign, then a hexadecimal prefix or none, taken off the front of
// `text`: the same for the integer text and the note count.
SignAndBase TakeSignAndBase(std::string_view& text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      return {negative, 16};
    }
  }
  return {negative, 10};
}

std::optional<std::int32_t> PlainInt32(std::string_view text) {
  // The text ends at its first byte 0.
  text = text.substr(0, text.find('\0'));
  // Leading spaces, and only spaces.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [negative, base] = TakeSignAndBase(text);
  // One or more digits of the base, to the end.
  if (text.empty()) return std::nullopt;
  const std::string_view digits = base == 16 ? "0123456789abcdef" : "0123456789";
  std::int64_t magnitude = 0;
  for (const char c : text) {
    const std::size_t digit = digits.find(Lower(c));
    if (digit == std::string_view::npos) return std::nullopt;
    magnitude = std::min<std::int64_t>(magnitude * base + static_cast<std::int64_t>(digit),
                                       std::int64_t{1} << 40);
  }
  if (base == 10) {
    if (magnitude > (negative ? 2147483648 : 2147483647)) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  }
  if (magnitude > 0xFFFFFFFF) return std::nullopt;
  std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

// Empty when TextToInt32 does what the reference says, else what differs.
std::string CompareInt32(std::string_view text) {
  const std::optional<std::int32_t> expected = PlainInt32(text);
  // In a block of its own size, where a sanitizer sees any read past it.
  const std::vector<char> alone(text.begin(), text.end());
  IntTextScanner scanner;
  scanner.Feed(std::string_view(alone.data(), alone.size()));
  if (scanner.Valid() != expected.has_value() || (expected && scanner.Value() != *expected)) {
    return Shown(text) + " read differently by the scanner";
  }
  try {
    const std::int32_t got = TextToInt32(text);
    if (!expected) return Shown(text) + " accepted as " + std::to_string(got);
    if (got != *expected) {
      return Shown(text) + " gives " + std::to_string(got) + ", not " + std::to_string(*expected);
    }
  } catch (const EConvertError& e) {
    if (expected) return Shown(text) + " refused, not " + std::to_string(*expected);
    if (e.Message != InvalidMessage(text)) return Shown(text) + " names " + Shown(e.Message);
  }
  return {};
}

// Collects what differs from the reference over the texts `visit` makes.
void CheckInt32Texts(
    const std::function<void(const std::function<void(const std::string&)>&)>& texts) {
  Failures failures;
  texts([&](const std::string& text) {
    if (std::string diff = CompareInt32(text); !diff.empty()) failures.Add(diff);
  });
  EXPECT_EQ(failures.count(), 0);
}

TEST(TextToInt32SmallScopeTest, EveryTextOfUpToTwoBytes) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  CheckInt32Texts([&](const auto& check) {
    for (std::size_t length = 0; length <= 2; ++length) ForEachText(all, length, check);
  });
}

TEST(TextToInt32SmallScopeTest, EveryLongerTextOverTheBorderBytes) {
  CheckInt32Texts([&](const auto& check) {
    for (std::size_t length = 3; length <= (kWider ? 5 : 4); ++length) {
      ForEachText(kNumberBytes, length, check);
    }
  });
}

TEST(TextToInt32SmallScopeTest, EveryLongerTextWithAnyByteInOnePlace) {
  CheckInt32Texts([&](const auto& check) {
    for (std::size_t length = 3; length <= (kWider ? 4 : 3); ++length) {
      ForEachTextWithOneAnyByte(kNumberBytes, length, check);
    }
  });
}

// Decimal and hexadecimal texts of values around every power of 10 and of 16
// and around the 32-bit borders, with signs, prefixes, leading zeros and
// spaces.
std::vector<std::string> NumberTextsAroundTheBorders() {
  std::vector<std::uint64_t> values;
  for (std::uint64_t power = 1; power <= 10000000000; power *= 10) {
    for (std::uint64_t v = power - 1; v <= power + 1; ++v) values.push_back(v);
  }
  for (std::uint64_t power = 1; power <= std::uint64_t{1} << 36; power *= 16) {
    for (std::uint64_t v = power - 1; v <= power + 1; ++v) values.push_back(v);
  }
  for (const std::uint64_t border : {std::uint64_t{1} << 31, std::uint64_t{1} << 32}) {
    for (std::uint64_t v = border - 3; v <= border + 3; ++v) values.push_back(v);
  }
  std::vector<std::string> texts;
  for (const std::uint64_t v : values) {
    std::string hex;
    for (std::uint64_t rest = v; rest != 0; rest /= 16) {
      hex.insert(0, 1, "0123456789abcdef"[rest % 16]);
    }
    if (hex.empty()) hex = "0";
    std::string upper = hex;
    for (char& c : upper) c = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    for (const std::string lead : {"", " ", "  "}) {
      for (const std::string sign : {"", "+", "-"}) {
        for (const std::string zeros : {"", "0", "00"}) {
          texts.push_back(Joined({lead, sign, zeros, std::to_string(v)}));
          for (const std::string prefix : {"$", "x", "X", "0x", "0X"}) {
            texts.push_back(Joined({lead, sign, prefix, zeros, hex}));
            texts.push_back(Joined({lead, sign, prefix, zeros, upper}));
          }
        }
      }
    }
  }
  return texts;
}

TEST(TextToInt32SmallScopeTest, NumbersAroundEveryBorderOfTheRange) {
  Failures failures;
  for (const std::string& text : NumberTextsAroundTheBorders()) {
    if (std::string diff = CompareInt32(text); !diff.empty()) failures.Add(diff);
    // And with the text going on past a byte 0, or past its end in memory.
    if (std::string diff = CompareInt32(text + "\0"s + "9"); !diff.empty()) failures.Add(diff);
  }
  EXPECT_EQ(failures.count(), 0);
}

TEST(TextToInt32SmallScopeTest, RunsOfBlanksAndZerosAroundTheWordBorders) {
  // Leading blanks and zeros are skipped 8 bytes at a time: runs of every
  // length up to two words and more, a byte 0 at every place, each text a
  // view into a buffer whose next bytes would extend the run, and each fed
  // to the scanner in two pieces cut anywhere.
  Failures failures;
  for (std::size_t blanks = 0; blanks <= 17; ++blanks) {
    for (const std::string sign : {"", "-"}) {
      for (const std::string prefix : {"", "$", "0x"}) {
        for (std::size_t zeros = 0; zeros <= 17; ++zeros) {
          for (const std::string tail : {"", "7", "1F", " "}) {
            const std::string text =
                Joined({std::string(blanks, ' '), sign, prefix, std::string(zeros, '0'), tail});
            for (const char after : {' ', '0'}) {
              const std::string buffer = text + std::string(16, after);
              const std::string_view view = std::string_view(buffer).substr(0, text.size());
              if (std::string diff = CompareInt32(view); !diff.empty()) {
                failures.Add(diff + " followed by " + Shown(std::string(1, after)));
              }
            }
            for (std::size_t at = 0; at <= text.size(); ++at) {
              std::string ended = text;
              ended.insert(at, "\0"s + "5");
              if (std::string diff = CompareInt32(ended); !diff.empty()) failures.Add(diff);
            }
            const std::optional<std::int32_t> expected = PlainInt32(text);
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
              IntTextScanner scanner;
              scanner.Feed(std::string_view(text).substr(0, cut));
              scanner.Feed(std::string_view(text).substr(cut));
              if (scanner.Valid() != expected.has_value() ||
                  (expected && scanner.Value() != *expected)) {
                failures.Add(Shown(text) + " in pieces cut at " + std::to_string(cut));
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(failures.count(), 0);
}

// ---------------------------------------------------------------------------
// The note line, as its steps read.

struct PlainNote {
  std::optional<NoteLine> note;  // or
  std::string failing_text;      // the text the error names
};

PlainNote PlainParse(std::string_view line) {
  // The first "/"; without one the numerator text is empty.
  const std::size_t slash = line.find('/');
  const std::string_view numerator_text =
      slash == std::string_view::npos ? std::string_view() : line.substr(0, slash);
  const std::optional<std::int32_t> numerator = PlainInt32(numerator_text);
  if (!numerator) return {std::nullopt, std::string(numerator_text)};
  // The first ".": from there to the end are the dots, and the denominator
  // text lies between the "/" and it, empty when it comes first.
  const std::size_t dot = line.find('.');
  std::int64_t dots = 0;
  std::string_view denominator_text;
  if (dot != std::string_view::npos) {
    dots = static_cast<std::int64_t>(line.size() - dot);
    if (dot > slash) denominator_text = line.substr(slash + 1, dot - slash - 1);
  } else {
    denominator_text = line.substr(slash + 1);
  }
  const std::optional<std::int32_t> denominator = PlainInt32(denominator_text);
  if (!denominator) return {std::nullopt, std::string(denominator_text)};
  return {NoteLine{{*numerator, *denominator}, dots}, {}};
}

std::string DescribeNote(const NoteLine& note) {
  return std::to_string(note.Value.Numerator) + "/" + std::to_string(note.Value.Denominator) +
         " with " + std::to_string(note.DotCount) + " dots";
}

// Empty when `parse` gives what the reference says, else what differs.
std::string CompareNote(const std::string& line, const std::function<NoteLine()>& parse) {
  const PlainNote expected = PlainParse(line);
  try {
    const NoteLine got = parse();
    if (!expected.note) return Shown(line) + " accepted as " + DescribeNote(got);
    if (got.Value != expected.note->Value || got.DotCount != expected.note->DotCount) {
      return Shown(line) + " gives " + DescribeNote(got) + ", not " + DescribeNote(*expected.note);
    }
  } catch (const EConvertError& e) {
    if (expected.note) return Shown(line) + " refused, not " + DescribeNote(*expected.note);
    if (e.Message != InvalidMessage(expected.failing_text)) {
      return Shown(line) + " names " + Shown(e.Message) + ", not " + Shown(expected.failing_text);
    }
  }
  return {};
}

// The separators, what makes a number text valid or not, and the bytes that
// end one.
constexpr std::string_view kLineBytes = "\0 +-./019:$x"sv;

TEST(ParseNoteLineSmallScopeTest, EveryShortLine) {
  Failures failures;
  for (std::size_t length = 0; length <= (kWider ? 7 : 5); ++length) {
    ForEachText(kLineBytes, length, [&](const std::string& line) {
      const std::string diff = CompareNote(line, [&] { return ParseNoteLine(line); });
      if (!diff.empty()) failures.Add(diff);
    });
  }
  EXPECT_EQ(failures.count(), 0);
}

TEST(ParseNoteLineSmallScopeTest, EveryShortLineFedInPieces) {
  // As the streaming reader feeds it: cut once anywhere, and byte by byte.
  Failures failures;
  for (std::size_t length = 1; length <= (kWider ? 6 : 4); ++length) {
    ForEachText(kLineBytes, length, [&](const std::string& line) {
      const std::string_view view = line;
      for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        const std::string diff = CompareNote(line, [&] {
          NoteLineParser parser;
          parser.Feed(view.substr(0, cut));
          parser.Feed(view.substr(cut));
          return parser.Finish();
        });
        if (!diff.empty()) failures.Add(diff + " cut at " + std::to_string(cut));
      }
      const std::string diff = CompareNote(line, [&] {
        NoteLineParser parser;
        for (std::size_t i = 0; i < line.size(); ++i) parser.Feed(view.substr(i, 1));
        return parser.Finish();
      });
      if (!diff.empty()) failures.Add(diff + " byte by byte");
    });
  }
  EXPECT_EQ(failures.count(), 0);
}

// ---------------------------------------------------------------------------
// The common shape, as its contract reads: spaces, 1 to 9 decimal digits,
// "/", 1 to 9 decimal digits, then nothing or the dots from a "."; CRs may
// stand anywhere after the denominator's digits and are not counted.

std::optional<NoteLine> PlainCommonShape(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  const auto digits = [&](std::int64_t* value) {
    const std::size_t start = i;
    *value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      *value = *value * 10 + (line[i++] - '0');
    }
    return i - start >= 1 && i - start <= 9;
  };
  std::int64_t numerator;
  std::int64_t denominator;
  if (!digits(&numerator) || i == line.size() || line[i] != '/') return std::nullopt;
  ++i;
  if (!digits(&denominator)) return std::nullopt;
  std::string rest(line.substr(i));
  std::erase(rest, '\r');
  if (!rest.empty() && rest[0] != '.') return std::nullopt;
  return NoteLine{{numerator, denominator}, static_cast<std::int64_t>(rest.size())};
}

// Empty when ParseCommonShape takes exactly the lines of the common shape,
// each as the reference and as ParseNoteLine on the line without its CRs
// read it, else what differs.
std::string CompareCommonShape(std::string_view line) {
  const std::optional<NoteLine> expected = PlainCommonShape(line);
  NoteLine got{};
  const bool taken = ParseCommonShape(line, &got);
  // And in a block of its own size, where a sanitizer sees any read past it.
  const std::vector<char> alone(line.begin(), line.end());
  NoteLine got_alone{};
  if (ParseCommonShape(std::string_view(alone.data(), alone.size()), &got_alone) != taken ||
      (taken && (got_alone.Value != got.Value || got_alone.DotCount != got.DotCount))) {
    return Shown(line) + " read differently in a block of its own size";
  }
  if (taken != expected.has_value()) {
    return Shown(line) + (taken ? " taken" : " not taken");
  }
  if (!taken) return {};
  if (got.Value != expected->Value || got.DotCount != expected->DotCount) {
    return Shown(line) + " gives " + DescribeNote(got) + ", not " + DescribeNote(*expected);
  }
  std::string without_cr(line);
  std::erase(without_cr, '\r');
  return CompareNote(without_cr, [&] { return got; });
}

constexpr std::string_view kShapeBytes = "\0\r -./019:x"sv;

TEST(ParseCommonShapeSmallScopeTest, EveryShortLine) {
  Failures failures;
  for (std::size_t length = 0; length <= (kWider ? 7 : 6); ++length) {
    ForEachText(kShapeBytes, length, [&](const std::string& line) {
      // The line inside a longer buffer whose next bytes could extend it.
      for (const char after : {' ', '1', '.'}) {
        const std::string buffer = line + std::string(16, after);
        const std::string diff =
            CompareCommonShape(std::string_view(buffer).substr(0, line.size()));
        if (!diff.empty()) failures.Add(diff + " followed by " + Shown(std::string(1, after)));
      }
    });
  }
  EXPECT_EQ(failures.count(), 0);
}

TEST(ParseCommonShapeSmallScopeTest, RunsOfBlanksAndZerosAroundTheWordBorders) {
  // The blanks are skipped 8 bytes at a time: runs of every length up to two
  // words and more, bytes 0 before or after them, notes of 1 to 10 digits,
  // dots and CRs, each line at every offset of a word and inside a buffer
  // whose next bytes run on.
  const std::string notes[] = {"1/4",         "12/8",         "999999999/7", "1000000000/1",
                               "5/999999999", "5/1000000000", "0/0"};
  const std::string tails[] = {"", ".", "..", "\r", "\r.", ".\r", "\0"s, ".\0."s, " "};
  Failures failures;
  for (std::size_t blanks = 0; blanks <= 17; ++blanks) {
    for (std::size_t zeros = 0; zeros <= 9; ++zeros) {
      for (const bool zeros_first : {false, true}) {
        const std::string run = zeros_first ? std::string(zeros, '\0') + std::string(blanks, ' ')
                                            : std::string(blanks, ' ') + std::string(zeros, '\0');
        for (const std::string& note : notes) {
          for (const std::string& tail : tails) {
            const std::string line = Joined({run, note, tail});
            for (std::size_t offset = 0; offset < 8; ++offset) {
              for (const char after : {' ', '0'}) {
                std::string buffer = std::string(offset, ' ') + line + std::string(16, after);
                const std::string diff =
                    CompareCommonShape(std::string_view(buffer).substr(offset, line.size()));
                if (!diff.empty()) failures.Add(diff + " at offset " + std::to_string(offset));
              }
            }
          }
        }
      }
    }
  }
  // The blanks alone, and the blanks with the note cut short, where the
  // buffer runs on with more blanks or with the rest of a note.
  for (std::size_t blanks = 0; blanks <= 17; ++blanks) {
    for (const std::string tail : {"", "1", "1/", "/4"}) {
      for (const std::string after : {"1/4", "        1/4", "        1/4.", "/4"}) {
        const std::string line = std::string(blanks, ' ') + tail;
        const std::string buffer = line + after;
        if (std::string diff = CompareCommonShape(std::string_view(buffer).substr(0, line.size()));
            !diff.empty()) {
          failures.Add(diff + " followed by " + Shown(after));
        }
      }
    }
  }
  EXPECT_EQ(failures.count(), 0);
}

// ---------------------------------------------------------------------------
// The note count, as its form reads: a sign, then a hexadecimal prefix and 1
// to 16 significant digits, or decimal digits within the signed 64-bit range.

std::optional<std::int64_t> PlainNoteCount(std::string_view text) {
  const auto [negative, base] = TakeSignAndBase(text);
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
  return Shown(text) + " gives " + (got ? std::to_string(*got) : "nothing") + ", not " +
         (expected ? std::to_string(*expected) : "nothing");
}

// Each range's first and last byte and the bytes just outside it, the
// prefixes and signs, and bytes outside ASCII.
constexpr std::string_view kCountBytes = "\0 $+-/019:@AFG`afgxX\x7f\x80\xff"sv;

void CheckCountTexts(
    const std::function<void(const std::function<void(const std::string&)>&)>& texts) {
  Failures failures;
  texts([&](const std::string& text) {
    if (std::string diff = CompareCount(text); !diff.empty()) failures.Add(diff);
  });
  EXPECT_EQ(failures.count(), 0);
}

TEST(ParseNoteCountSmallScopeTest, EveryShortText) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  CheckCountTexts([&](const auto& check) {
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
  CheckCountTexts([&](const auto& check) {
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

}  // namespace
}  // namespace notesum
