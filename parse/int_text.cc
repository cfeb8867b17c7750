#include "parse/int_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace notesum {
namespace {

constexpr std::uint64_t kDecimalLimit = 2147483648;  // magnitude of INT32_MIN
constexpr std::uint64_t kHexLimit = 0xFFFFFFFF;

bool IsHexPrefix(char c) { return c == '$' || c == 'x' || c == 'X'; }

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte of [p, end) that is not `c`, or end.
const char* SkipRun(const char* p, const char* end, char c) {
  const std::uint64_t eight = 0x0101010101010101ull * static_cast<unsigned char>(c);
  std::uint64_t word = 0;
  while (end - p >= 8 && (std::memcpy(&word, p, 8), word == eight)) p += 8;
  while (p != end && *p == c) ++p;
  return p;
}

}  // namespace

std::optional<int> HexDigitValue(char c) {
  if (IsDecimalDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

void IntTextScanner::Feed(std::string_view piece) {
  const std::size_t kept = std::min(piece.size(), kMaxReportLength - text_size_);
  // An empty piece may have no storage at all; memcpy must not see its null.
  if (kept != 0) std::memcpy(text_ + text_size_, piece.data(), kept);
  text_size_ += kept;
  if (ended_) return;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p != end) {
    // Leading spaces and leading zeros may run to any length and change
    // nothing: skip them a word at a time.
    if (state_ == State::kStart && *p == ' ') {
      p = SkipRun(p, end, ' ');
      continue;
    }
    // Not after a single 0: that may still start a 0x prefix, and 00x is not one.
    if (*p == '0' && magnitude_ == 0 && (state_ == State::kDecimal || state_ == State::kHex)) {
      p = SkipRun(p, end, '0');
      continue;
    }
    const char c = *p++;
    if (c == '\0') {
      ended_ = true;
      return;
    }
    switch (state_) {
      case State::kStart:  // spaces were skipped above
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          state_ = State::kSign;
          break;
        }
        [[fallthrough]];
      case State::kSign:
        if (IsHexPrefix(c)) {
          state_ = State::kPrefix;
        } else if (c == '0') {
          state_ = State::kZero;
        } else if (IsDecimalDigit(c)) {  // 1 to 9: a 0 was taken just above
          magnitude_ = static_cast<std::uint64_t>(c - '0');
          state_ = State::kDecimal;
        } else {
          state_ = State::kInvalid;
        }
        break;
      case State::kZero:
        if (c == 'x' || c == 'X') {
          state_ = State::kPrefix;
          break;
        }
        state_ = State::kDecimal;
        [[fallthrough]];
      case State::kDecimal:
        if (!IsDecimalDigit(c)) {
          state_ = State::kInvalid;
          return;
        }
        magnitude_ = magnitude_ * 10 + static_cast<std::uint64_t>(c - '0');
        // Out of range now is out of range whatever follows: more digits
        // only grow it, anything else is invalid anyway.
        if (magnitude_ > kDecimalLimit) {
          state_ = State::kInvalid;
          return;
        }
        break;
      case State::kPrefix:
      case State::kHex: {
        const std::optional<int> digit = HexDigitValue(c);
        if (!digit) {
          state_ = State::kInvalid;
          return;
        }
        // A ninth significant digit can never be taken back.
        magnitude_ = magnitude_ * 16 + static_cast<std::uint64_t>(*digit);
        if (magnitude_ > kHexLimit) {
          state_ = State::kInvalid;
          return;
        }
        state_ = State::kHex;
        break;
      }
      case State::kInvalid:
        return;
    }
  }
}

bool IntTextScanner::Valid() const {
  switch (state_) {
    case State::kZero:
      return true;
    case State::kDecimal:
      return magnitude_ < kDecimalLimit || (negative_ && magnitude_ == kDecimalLimit);
    case State::kHex:
      return magnitude_ <= kHexLimit;
    default:
      return false;
  }
}

std::int32_t IntTextScanner::Value() const {
  // Two's complement on 32 bits covers both forms: a decimal magnitude of at
  // most 2^31 negates exactly, a hex one is the bit pattern negated mod 2^32.
  auto bits = static_cast<std::uint32_t>(magnitude_);
  if (negative_) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

void IntTextScanner::RaiseInvalid() const {
  std::string message;
  message.reserve(kMaxReportLength + 40);
  message.append("''");
  message.append(text_, text_size_);
  message.append("'' is not a valid integer value");
  // Every conversion failure is raised from this one point.
  Raise(EConvertError(message));
}

std::int32_t TextToInt32(std::string_view text) {
  IntTextScanner scanner;
  scanner.Feed(text);
  if (!scanner.Valid()) scanner.RaiseInvalid();
  return scanner.Value();
}

}  // namespace notesum
