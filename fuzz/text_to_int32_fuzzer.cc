// TextToInt32 against a second conversion written plainly for this check:
// every accepted text must give the same value, every rejected one the same
// message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "parse/int_text.h"

namespace {

// Strips the text from the front (spaces, sign, prefix, leading zeros) and converts what is left.
// An empty optional means TextToInt32 has to raise for the same text.
std::optional<std::int32_t> PlainConversion(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Only a single 0 can open a prefix: 00x5 matches neither test, stays decimal and is rejected at
  // its x.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Leading zeros carry no value; what is left is short or out of range.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // At most ten digits go on to the sum, so value stays below 16^10 = 2^40 and cannot overflow.
  // Ten are needed for 2147483648; hex texts of nine or ten digits fall to the range check below.
  if (text.size() > 10) {
    for (const char c : text) {
      const bool digit = (c >= '0' && c <= '9') ||
                         (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!digit) return std::nullopt;
    }
    return std::nullopt;  // all digits, but too many of them
  }
  std::int64_t value = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + d;
  }
  if (base == 10) {
    if (negative) value = -value;
    // Checked after the sign is applied, so -2147483648 passes and 2147483648 does not.
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (value > 0xFFFFFFFFll) return std::nullopt;
  std::uint32_t bits = static_cast<std::uint32_t>(value);
  // Negates modulo 2^32: $FFFFFFFF becomes 1, and $80000000 stays itself, INT32_MIN.
  if (negative) bits = ~bits + 1;
  return static_cast<std::int32_t>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> expected = PlainConversion(text);
  try {
    const std::int32_t got = notesum::TextToInt32(text);
    if (!expected || *expected != got) __builtin_trap();
  } catch (const notesum::EConvertError& e) {
    if (expected) __builtin_trap();
    // Built from the whole input, a byte 0 and what follows included, then cut like the raised
    // message, so a long text loses the closing words.
    const std::string message = "''" + std::string(text) + "'' is not a valid integer value";
    if (e.Message != message.substr(0, notesum::kMaxReportLength)) __builtin_trap();
  }
  return 0;
}
