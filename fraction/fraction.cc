#include "fraction/fraction.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "errors/errors.h"
#include "errors/never.h"

namespace notesum {
namespace {

using U64 = std::uint64_t;
__extension__ using U128 = unsigned __int128;

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr U64 kTwoTo63 = U64{1} << 63;

U64 Magnitude(std::int64_t v) {
  // Well defined for the most negative value too: unsigned negation wraps.
  return v < 0 ? U64{0} - static_cast<U64>(v) : static_cast<U64>(v);
}

bool FitsIn32Bits(std::int64_t v) { return static_cast<std::int32_t>(v) == v; }

// Whether the signs of a and b differ, zeros counting as positive.
bool SignsDiffer(std::int64_t a, std::int64_t b) { return (a ^ b) < 0; }

// The trailing zero bits of a nonzero value.
int TrailingZeros(U64 v) { return std::countr_zero(v); }
int TrailingZeros(U128 v) {
  const auto low = static_cast<U64>(v);
  return low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<U64>(v >> 64));
}

// Binary gcd; both arguments nonzero. Equal to Euclid's result because both
// compute the greatest common divisor, which is unique.
template <typename U>
U BinaryGcd(U a, U b) {
  const int shift = TrailingZeros(a | b);
  a >>= TrailingZeros(a);
  do {
    b >>= TrailingZeros(b);
    if (a > b) std::swap(a, b);
    b -= a;
  } while (b != 0);
  return a << shift;
}

// An exact signed integer of up to 128 magnitude bits, enough for every n and
// m that AddFraction and ApplyDots form from 64-bit parts (at most 2^127).
// Zero is never negative.
struct Wide {
  bool negative;
  U128 magnitude;

  static Wide Product(std::int64_t a, std::int64_t b) {
    const U128 mag = static_cast<U128>(Magnitude(a)) * Magnitude(b);
    return {mag != 0 && SignsDiffer(a, b), mag};
  }
  bool IsZero() const { return magnitude == 0; }
};

Wide Sum(Wide a, Wide b) {
  if (a.negative == b.negative) return {a.negative, a.magnitude + b.magnitude};
  if (a.magnitude >= b.magnitude) {
    const U128 mag = a.magnitude - b.magnitude;
    return {mag != 0 && a.negative, mag};
  }
  return {b.negative, b.magnitude - a.magnitude};
}

bool Greater(Wide a, Wide b) {
  if (a.negative != b.negative) return b.negative;
  return a.negative ? a.magnitude < b.magnitude : a.magnitude > b.magnitude;
}

// Remainder truncated toward zero: the sign of the dividend, or zero.
Wide Remainder(Wide a, Wide b) {
  const U128 mag = a.magnitude % b.magnitude;
  return {mag != 0 && a.negative, mag};
}

// Gcd's rule on exact values. Only the sign of the result depends on the
// rule: every step keeps the greatest common divisor of the magnitudes, so
// the magnitude of the result is always that divisor.
Wide WideGcd(Wide x, Wide y) {
  if (x.IsZero()) return y;
  if (y.IsZero()) return x;
  if (!x.negative && !y.negative) return {false, BinaryGcd(x.magnitude, y.magnitude)};
  // With a negative value the rule either ends or stalls within two steps,
  // so following it literally costs nothing.
  while (!x.IsZero() && !y.IsZero()) {
    Wide& replaced = Greater(x, y) ? x : y;
    const Wide& other = (&replaced == &x) ? y : x;
    const Wide r = Remainder(replaced, other);
    if (r.magnitude == replaced.magnitude) {
      // A step that changes nothing would repeat forever.
      return {false, BinaryGcd(x.magnitude, y.magnitude)};
    }
    replaced = r;
  }
  return x.IsZero() ? y : x;
}

// Fits a quotient of known sign and magnitude into signed 64 bits.
std::int64_t ToInt64(bool negative, U128 magnitude) {
  if (magnitude < kTwoTo63) {
    const auto v = static_cast<std::int64_t>(magnitude);
    return negative ? -v : v;
  }
  if (negative && magnitude == kTwoTo63) return kMin64;
  Raise(EIntOverflow());
}

// target := n/g over m/g with g = Gcd(n, m), all exact. Never given n = m = 0:
// AddFraction comes here only when a product or the sum wrapped, which makes
// n or m nonzero, and ApplyDots only with a and b nonzero.
void StoreReduced(Wide n, Wide m, Fraction& target) {
  if (NOTESUM_NEVER(n.IsZero() && m.IsZero())) Raise(EDivByZero());
  const Wide g = WideGcd(n, m);
  const std::int64_t numerator = ToInt64(n.negative != g.negative, n.magnitude / g.magnitude);
  const std::int64_t denominator = ToInt64(m.negative != g.negative, m.magnitude / g.magnitude);
  target = {numerator, denominator};
}

}  // namespace

std::int64_t Gcd(std::int64_t x, std::int64_t y) {
  if (x > 0 && y > 0) {
    return static_cast<std::int64_t>(BinaryGcd(static_cast<U64>(x), static_cast<U64>(y)));
  }
  while (x != 0 && y != 0) {
    // x % y with x == INT64_MIN and y == -1 cannot occur: the rule replaces
    // the greater value, and INT64_MIN is never greater than -1.
    if (x > y) {
      const std::int64_t r = x % y;
      if (r == x) break;
      x = r;
    } else {
      const std::int64_t r = y % x;
      if (r == y) break;
      y = r;
    }
  }
  if (x != 0 && y != 0) {
    // Stalled. Both nonzero and not both INT64_MIN (equal values never
    // stall), so the divisor is below 2^63.
    return static_cast<std::int64_t>(BinaryGcd(Magnitude(x), Magnitude(y)));
  }
  return x + y;
}

void AddFraction(const Fraction& addend, Fraction& target) {
  const std::int64_t a = addend.Numerator;
  const std::int64_t b = addend.Denominator;
  const std::int64_t c = target.Numerator;
  const std::int64_t d = target.Denominator;
  std::int64_t ad;
  std::int64_t bc;
  std::int64_t n;
  std::int64_t m;
  if (!__builtin_mul_overflow(a, d, &ad) && !__builtin_mul_overflow(b, c, &bc) &&
      !__builtin_add_overflow(ad, bc, &n) && !__builtin_mul_overflow(d, b, &m)) {
    // Nothing wrapped: the 64-bit rule sees the exact values.
    if (n == 0 && m == 0) Raise(EDivByZero());
    const std::int64_t g = Gcd(n, m);
    // g divides both exactly. Only g = -1 could push INT64_MIN out of range,
    // and with INT64_MIN as n or m the rule never ends at -1: INT64_MIN is
    // never the greater value, so it is never replaced, and the other value
    // then stalls (the positive divisor is returned), is 0 or is INT64_MIN.
    target = {n / g, m / g};
    return;
  }
  StoreReduced(Sum(Wide::Product(a, d), Wide::Product(b, c)), Wide::Product(d, b), target);
}

void ApplyDots(Fraction& note_value, std::int64_t dot_count) {
  if (dot_count <= 0) return;
  const std::int64_t a = note_value.Numerator;
  const std::int64_t b = note_value.Denominator;
  if (dot_count <= 31 && FitsIn32Bits(a) && FitsIn32Bits(b)) {
    // The dot addend's parts have magnitudes of at most 2^62 (b * 2^31 at
    // b = -2^31) and cannot wrap.
    const std::int64_t q = std::int64_t{1} << dot_count;
    const Fraction dot_addend{a * (q - 1), b * q};
    AddFraction(dot_addend, note_value);
    return;
  }
  // Longer runs of dots, or wider parts. AddFraction would see
  // n = a*b*(2^(d+1)-1) and m = b*b*2^d. Scaling both by a positive factor
  // scales every step of the Gcd rule by it too, so n/g and m/g do not change;
  // dividing by |b| leaves n' = a*sign(b)*(2^(d+1)-1) and m' = |b|*2^d.
  if (b == 0) Raise(EDivByZero());  // n = m = 0
  if (a == 0) {
    note_value = {0, 1};  // n = 0: Gcd(0, m) = m
    return;
  }
  const U64 mag_a = Magnitude(a);
  const U64 mag_b = Magnitude(b);
  const auto bits_a = static_cast<int>(std::bit_width(mag_a));
  const auto bits_b = static_cast<int>(std::bit_width(mag_b));
  // When n' or m' would not fit in 128 bits the result cannot fit in 64: for
  // 32-bit parts that means d >= 96, where the reduced numerator is at least
  // (2^(d+1)-1)/gcd(2^(d+1)-1, |b|) >= (2^97-1)/2^31 > 2^63.
  if (dot_count > 127 - bits_a || dot_count > 128 - bits_b) Raise(EIntOverflow());
  const auto d = static_cast<int>(dot_count);
  const Wide n{SignsDiffer(a, b), (static_cast<U128>(mag_a) << (d + 1)) - mag_a};
  const Wide m{false, static_cast<U128>(mag_b) << d};
  StoreReduced(n, m, note_value);
}

}  // namespace notesum
