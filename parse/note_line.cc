/*
 * Splits a note line into numerator, denominator and dot count in two ways. NoteLineParser moves
 * through its phases forward only, from numerator to denominator to dots, or to failed, which it
 * never leaves. Feed moves it on at the first "/" and the first "."; Finish settles a denominator
 * that no dot ended and raises the error. ParseCommonShape keeps no state, raises nothing and
 * returns false for a line it does not take, such as "-1/4".
 */
#include "parse/note_line.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace notesum {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to 9 decimal digits, so the value stays below 2^31 with no checks.
const char* ReadSmallDecimal(const char* p, const char* end, std::int64_t* value) {
  std::int64_t v = 0;
  const char* start = p;
  while (p != end && IsDigit(*p) && p - start < 9) v = v * 10 + (*p++ - '0');
  *value = v;
  // Null when there is no digit or a tenth one follows: "1000000000" stops after nine digits with
  // a digit still ahead.
  return p == start || (p != end && IsDigit(*p)) ? nullptr : p;
}

std::uint64_t Load8(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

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
        // Kept across pieces, since the dot and the "/" may arrive in different ones. It decides
        // the outcome only when the numerator is valid despite the dot, as in "1\0.5/4", where the
        // byte 0 ends the number.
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
        // The dot itself stays in the piece, so kDots counts it: "3/8.." leaves ".." and gives 2.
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
    // Even when text was fed, as for "5", the error must name the empty text, so a fresh scanner
    // raises it instead of numerator_text_.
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
