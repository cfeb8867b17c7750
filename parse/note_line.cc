#include "parse/note_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace notesum {
namespace {

constexpr std::uint64_t kDecimalLimit = 2147483648;  // magnitude of INT32_MIN
constexpr std::uint64_t kHexLimit = 0xFFFFFFFF;

bool IsHexPrefix(char c) { return c == '$' || c == 'x' || c == 'X'; }

// The first byte of [p, end) that is not `c`, or end.
const char* SkipRun(const char* p, const char* end, char c) {
  const std::uint64_t eight = 0x0101010101010101ull * static_cast<unsigned char>(c);
  std::uint64_t word = 0;
  while (end - p >= 8 && (std::memcpy(&word, p, 8), word == eight)) p += 8;
  while (p != end && *p == c) ++p;
  return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to 9 decimal digits, so the value stays below 2^31 with no checks.
const char* ReadSmallDecimal(const char* p, const char* end, std::int64_t* value) {
  std::int64_t v = 0;
  const char* start = p;
  while (p != end && IsDigit(*p) && p - start < 9) v = v * 10 + (*p++ - '0');
  *value = v;
  return p == start || (p != end && IsDigit(*p)) ? nullptr : p;
}

std::uint64_t Load8(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
        } else if (c >= '1' && c <= '9') {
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
        if (c < '0' || c > '9') {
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
        const int digit = HexDigitValue(c);
        if (digit < 0) {
          state_ = State::kInvalid;
          return;
        }
        // A ninth significant digit can never be taken back.
        magnitude_ = magnitude_ * 16 + static_cast<std::uint64_t>(digit);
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

void NoteLineParser::FinishNumerator() {
  if (!numerator_text_.Valid()) {
    failed_text_ = &numerator_text_;
  } else if (dot_in_numerator_) {
    // The first "." came before the "/": the denominator text is empty.
    failed_text_ = &denominator_text_;
  } else {
    numerator_ = numerator_text_.Value();
    phase_ = Phase::kDenominator;
    return;
  }
  phase_ = Phase::kFailed;
}

void NoteLineParser::FinishDenominator() {
  if (!denominator_text_.Valid()) {
    failed_text_ = &denominator_text_;
    phase_ = Phase::kFailed;
    return;
  }
  denominator_ = denominator_text_.Value();
  phase_ = Phase::kDots;
}

void NoteLineParser::Feed(std::string_view piece) {
  while (!piece.empty()) {
    switch (phase_) {
      case Phase::kNumerator: {
        const std::size_t slash = piece.find('/');
        const std::string_view text = piece.substr(0, slash);
        numerator_text_.Feed(text);
        dot_in_numerator_ = dot_in_numerator_ || text.find('.') != std::string_view::npos;
        if (slash == std::string_view::npos) return;
        piece.remove_prefix(slash + 1);
        FinishNumerator();
        break;
      }
      case Phase::kDenominator: {
        const std::size_t dot = piece.find('.');
        denominator_text_.Feed(piece.substr(0, dot));
        if (dot == std::string_view::npos) return;
        piece.remove_prefix(dot);
        FinishDenominator();
        break;
      }
      case Phase::kDots:
        dot_count_ += static_cast<std::int64_t>(piece.size());
        return;
      case Phase::kFailed:
        return;
    }
  }
}

NoteLine NoteLineParser::Finish() {
  switch (phase_) {
    case Phase::kNumerator:
      // No "/" in the line: the numerator text is empty.
      IntTextScanner().RaiseInvalid();
    case Phase::kDenominator:
      FinishDenominator();
      if (phase_ == Phase::kFailed) failed_text_->RaiseInvalid();
      break;
    case Phase::kDots:
      break;
    case Phase::kFailed:
      failed_text_->RaiseInvalid();
  }
  return {{numerator_, denominator_}, dot_count_};
}

NoteLine ParseNoteLine(std::string_view line) {
  NoteLineParser parser;
  parser.Feed(line);
  return parser.Finish();
}

bool ParseCommonShape(std::string_view line, NoteLine* note) {
  const char* p = line.data();
  const char* const end = p + line.size();
  while (end - p >= 8 && Load8(p) == 0x2020202020202020ull) p += 8;
  while (p != end && *p == ' ') ++p;
  std::int64_t numerator;
  std::int64_t denominator;
  p = ReadSmallDecimal(p, end, &numerator);
  if (p == nullptr || p == end || *p != '/') return false;
  p = ReadSmallDecimal(p + 1, end, &denominator);
  if (p == nullptr) return false;
  while (p != end && *p == '\r') ++p;
  if (p != end && *p != '.') return false;
  std::int64_t dots = 0;
  for (; p != end; ++p) dots += *p != '\r' ? 1 : 0;
  *note = {{numerator, denominator}, dots};
  return true;
}

}  // namespace notesum
