// Exact fraction arithmetic on signed 64-bit parts.
//
// Representation note: a Fraction carries no invariant on input. Either part
// may be zero or negative and it need not be reduced; 1/-4 and 2/8 are legal
// and are kept as they are. What AddFraction guarantees is stated with it.
#ifndef NOTESUM_FRACTION_FRACTION_H_
#define NOTESUM_FRACTION_FRACTION_H_

#include <cstdint>
#include <optional>

namespace notesum {

struct Fraction {
  std::int64_t Numerator;
  std::int64_t Denominator;

  friend bool operator==(const Fraction&, const Fraction&) = default;
};

// The common divisor of `x` and `y` by this remainder rule: while both are
// nonzero, replace the greater (by signed comparison) by its remainder modulo
// the other, `y` when they are equal; then return the one that is left. Remainders truncate toward
// zero. For two positive values this is Euclid's algorithm. With a negative value the rule can
// reach a step that changes neither value; there the result is the greatest common divisor of the
// magnitudes, positive. So Gcd(7, 0) = 7, Gcd(0, -16) = -16, Gcd(-1, 4) = -1, Gcd(6, -3) = -3,
// Gcd(-5, -5) = -5, Gcd(-2, 1) = 1. The result is 0 only when both values are 0.
std::int64_t Gcd(std::int64_t x, std::int64_t y);

// Replaces `target` (C/D) by `addend` (A/B) plus `target`, reduced:
// n = A*D + B*C and m = D*B are computed exactly, g is Gcd(n, m) by the rule
// above applied to those exact values, and the new target is n/g over m/g.
// When n and m are both positive the result is in lowest terms with a positive
// denominator; otherwise the signs follow the rule (-1/4 added to 0/1 gives
// 1/-4). Raises EDivByZero when n and m are both 0, and EIntOverflow when a new
// part does not fit in signed 64 bits; `target` is then left unchanged.
void AddFraction(const Fraction& addend, Fraction& target);

// Extends a note's written value by `dot_count` augmentation dots: d dots
// multiply it by (2^(d+1) - 1) / 2^d, by adding the dot addend
// (a * (2^d - 1)) / (b * 2^d) into it with AddFraction. A dot count of 0 (or
// less) leaves it exactly as written, unreduced. Any dot count is accepted;
// only the reduced result has to fit in 64 bits, or EIntOverflow is raised.
// A zero denominator with dots raises EDivByZero. The parts may be any 64-bit
// values; the note line parser gives 32-bit ones.
void ApplyDots(Fraction& note_value, std::int64_t dot_count);

// The most dots for which Dotted gives a note's value.
inline constexpr std::int64_t kMaxUnreducedDots = 31;

// A note a/b with 0 < a, b < 2^31 and 0 to kMaxUnreducedDots dots d: its
// dotted value unreduced, a * (2^(d+1) - 1) over b * 2^d. The numerator
// stays below 2^31 * 2^32 = 2^63 and the denominator below 2^62, so neither
// wraps, and ApplyDots could raise nothing for the note. Adding it gives
// what adding ApplyDots' reduced value gives, since scaling an addend by
// k > 0 scales AddFraction's n and m alike. For any other note, nothing:
// it needs ApplyDots.
inline std::optional<Fraction> Dotted(const Fraction& value, std::int64_t dot_count) {
  constexpr std::int64_t kPartBound = std::int64_t{1} << 31;
  if (value.Numerator <= 0 || value.Numerator >= kPartBound || value.Denominator <= 0 ||
      value.Denominator >= kPartBound || dot_count < 0 || dot_count > kMaxUnreducedDots) {
    return std::nullopt;
  }
  const auto d = static_cast<int>(dot_count);
  return Fraction{value.Numerator * ((std::int64_t{2} << d) - 1), value.Denominator << d};
}

}  // namespace notesum

#endif  // NOTESUM_FRACTION_FRACTION_H_
