#include "app/reading.h"

#include <sys/types.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/block_reader.h"
#include "app/io_result.h"
#include "parse/note_count.h"
#include "parse/note_line.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace notesum {
namespace {

constexpr std::size_t kMaxCountText = 32;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Bit i set where p[i] is not blank, for the 64 bytes at p.
std::uint64_t NonBlanks(const char* p) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::ptrdiff_t{16} * i));
    // Unsigned: a byte is blank when it is its own minimum with 32.
    const __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes);
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(blank)) ^ 0xFFFFu;
    mask |= static_cast<std::uint64_t>(bits) << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(!IsBlank(p[i])) << i;
  return mask;
#endif
}

}  // namespace

bool SkipToNextLine(BlockReader& input, off_t until, const std::atomic<bool>* quit) {
  while (input.OffsetOf(input.begin()) < until) {
    if (input.begin() == input.end() && quit != nullptr && quit->load(std::memory_order_relaxed)) {
      return false;
    }
    if (!input.Refill()) return false;
    const off_t at = input.OffsetOf(input.begin());
    const char* const end =
        input.OffsetOf(input.end()) <= until ? input.end() : input.begin() + (until - at);
    const auto* lf = static_cast<const char*>(
        std::memchr(input.begin(), '\n', static_cast<std::size_t>(end - input.begin())));
    if (lf != nullptr) {
      input.Advance(lf + 1);
      return true;
    }
    input.Advance(end);
  }
  return false;
}

// A byte at a time, a file of blanks before its count took five times as
// long as a count of its lines: 64 bytes at a time it costs what the note
// loop's search for line ends costs.
const char* SkipBlanks(ReadSpan span) {
  const char* const to = span.end();
  for (const char* chunk = span.begin(); chunk < to; chunk += 64) {
    std::uint64_t found = NonBlanks(chunk);
    if (to - chunk < 64) found &= (std::uint64_t{1} << (to - chunk)) - 1;
    if (found != 0) return chunk + std::countr_zero(found);
  }
  return to;
}

std::int64_t ReadNoteCount(BlockReader& input) {
  char text[kMaxCountText];
  std::size_t size = 0;
  for (;;) {
    if (!input.Refill()) return 0;  // the end of the input, before any count
    const char* p = SkipBlanks(input.Unread());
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
    if (cr == nullptr) {
      parser.Feed(std::string_view(from, static_cast<std::size_t>(to - from)));
      return;
    }
    parser.Feed(std::string_view(from, static_cast<std::size_t>(cr - from)));
    from = cr + 1;
  }
}

bool ReadNoteLine(BlockReader& input, NoteLineParser& parser) {
  while (input.Refill()) {
    const char* from = input.begin();
    const auto* lf = static_cast<const char*>(
        std::memchr(from, '\n', static_cast<std::size_t>(input.end() - from)));
    FeedWithoutCr(parser, from, lf != nullptr ? lf : input.end());
    if (lf != nullptr) {
      input.Advance(lf + 1);
      return true;
    }
    input.Advance(input.end());
  }
  return false;
}

}  // namespace notesum
