#include "app/reading.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/files.h"
#include "app/io_result.h"
#include "app/note_count.h"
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

}  // namespace notesum
