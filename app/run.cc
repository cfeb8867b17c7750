#include "app/run.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "app/note_loop.h"
#include "fraction/fraction.h"
#include "fraction/running_total.h"
#include "parse/note_line.h"

namespace notesum {
namespace {

constexpr std::size_t kMaxCountText = 32;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Discards bytes through the next LF, or to the end of input.
void SkipToNextLine(InputFile& input) {
  while (input.Refill()) {
    const auto* lf = static_cast<const char*>(
        std::memchr(input.begin(), '\n', static_cast<std::size_t>(input.end() - input.begin())));
    if (lf != nullptr) {
      input.Advance(lf + 1);
      return;
    }
    input.Advance(input.end());
  }
}

}  // namespace

std::optional<std::int64_t> ParseNoteCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!text.empty() &&
      (text[0] == '$' || text[0] == 'x' || text[0] == 'X' ||
       (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')))) {
    text.remove_prefix(text[0] == '0' ? 2 : 1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
      const int digit = HexDigitValue(c);
      if (digit < 0 || magnitude >> 60 != 0) return std::nullopt;  // a 17th significant digit
      magnitude = magnitude << 4 | static_cast<std::uint64_t>(digit);
    }
    // The bits are the value; a minus negates modulo 2^64.
    if (negative) magnitude = 0 - magnitude;
    return static_cast<std::int64_t>(magnitude);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t ReadNoteCount(InputFile& input) {
  char text[kMaxCountText];
  std::size_t size = 0;
  for (;;) {
    if (!input.Refill()) {
      SkipToNextLine(input);
      return 0;
    }
    const char* p = input.begin();
    while (p != input.end() && IsBlank(*p)) ++p;
    input.Advance(p);
    if (p != input.end()) break;
  }
  // The blank byte that ends the text, or a 33rd non-blank one, stays unread
  // and goes with the rest of the line.
  while (size < kMaxCountText && input.Refill()) {
    const char* p = input.begin();
    while (p != input.end() && size < kMaxCountText && !IsBlank(*p)) text[size++] = *p++;
    input.Advance(p);
    if (p != input.end()) break;
  }
  const std::optional<std::int64_t> count = ParseNoteCount(std::string_view(text, size));
  // Set before the skip, so that a read failing there replaces it.
  if (!count) SetIoResult(kIoInvalidNumericInput);
  SkipToNextLine(input);
  return count.value_or(0);
}

void FeedWithoutCr(NoteLineParser& parser, const char* from, const char* to) {
  while (from != to) {
    const auto* cr =
        static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(to - from)));
    const char* stop = cr != nullptr ? cr : to;
    parser.Feed(std::string_view(from, static_cast<std::size_t>(stop - from)));
    from = cr != nullptr ? cr + 1 : to;
  }
}

void ReadNoteLine(InputFile& input, NoteLineParser& parser) {
  while (input.Refill()) {
    const char* from = input.begin();
    const auto* lf = static_cast<const char*>(
        std::memchr(from, '\n', static_cast<std::size_t>(input.end() - from)));
    FeedWithoutCr(parser, from, lf != nullptr ? lf : input.end());
    if (lf != nullptr) {
      input.Advance(lf + 1);
      return;
    }
    input.Advance(input.end());
  }
}

void WriteTotal(OutputFile& output, const Fraction& total) {
  // Two 20-character numbers and the space.
  char text[41];
  char* end = std::to_chars(text, text + 20, total.Numerator).ptr;
  *end++ = ' ';
  end = std::to_chars(end, end + 20, total.Denominator).ptr;
  output.Write(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void RunMainSequence(RunFiles& files) {
  files.input.Open(kInputFileName);
  NOTESUM_IO_CHECK(IoCheck::kOpenInput);
  files.output.Create(kOutputFileName);
  NOTESUM_IO_CHECK(IoCheck::kCreateOutput);
  files.output.Claim(files.input);
  NOTESUM_IO_CHECK(IoCheck::kClaimOutput);

  const std::int64_t note_count = ReadNoteCount(files.input);
  NOTESUM_IO_CHECK(IoCheck::kReadCount);

  RunningTotal total;
  // Only the low 32 bits count, as a signed number.
  const auto loop_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(note_count));
  SumNoteLines(files.input, loop_count, total);
  files.input.CheckUnchanged();
  NOTESUM_IO_CHECK(IoCheck::kInputUnchanged);

  WriteTotal(files.output, total.Total());
  NOTESUM_IO_CHECK(IoCheck::kWriteTotal);
  files.input.Close();
  NOTESUM_IO_CHECK(IoCheck::kCloseInput);
  files.output.Close();
  NOTESUM_IO_CHECK(IoCheck::kCloseOutput);
}

}  // namespace notesum
