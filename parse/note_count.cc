/*
 * Reads a count as a 64-bit value and reports bad text by an empty result instead of raising.
 * After an optional sign, a prefix selects hex digits taken as a bit pattern, otherwise decimal
 * digits are held to the signed range. Spaces and a byte 0 are rejected like other non-digits.
 */
#include "parse/note_count.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "parse/int_text.h"

namespace notesum {

std::optional<std::int64_t> ParseNoteCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const bool zero_x = text.starts_with("0x") || text.starts_with("0X");
  if (zero_x || text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    text.remove_prefix(zero_x ? 2 : 1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
      const std::optional<int> digit = HexDigitValue(c);
      // Tested before the shift, which would push the top four bits out; leading zeros never trip
      // it.
      if (!digit || magnitude >> 60 != 0) return std::nullopt;  // a 17th significant digit
      magnitude = magnitude << 4 | static_cast<std::uint64_t>(*digit);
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
    // Keeps magnitude * 10 + digit within kLimit without overflowing: after 922337203685477580, an
    // 8 passes and a 9 fails.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  // 2^63 fits only with a minus, returned above.
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace notesum
