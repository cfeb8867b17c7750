#include "fraction/running_total.h"

#include <cstdint>

#include "fraction/fraction.h"

namespace notesum {
namespace {

// N/L reduced, N >= 0 and L > 0; exactly what AddFraction leaves for them:
// Gcd(0, L) = L gives 0/1.
Fraction Reduce(std::int64_t n, std::int64_t l) {
  const std::int64_t g = Gcd(n, l);
  return {n / g, l / g};
}

}  // namespace

std::uint64_t RunningTotal::NewGeneration() {
  // One thread runs the program; a plain counter suffices. It starts above 0,
  // which marks an empty cache slot.
  static std::uint64_t last = 0;
  return ++last;
}

void RunningTotal::LeaveCommonDenominator() {
  exact_ = Reduce(units_, denominator_);
  common_ = false;
  generation_ = NewGeneration();
}

void RunningTotal::EnterCommonDenominatorIfPositive() {
  // Reduced and positive: the state the common denominator starts from.
  if (exact_.Numerator < 0 || exact_.Denominator <= 0) return;
  units_ = exact_.Numerator;
  denominator_ = exact_.Denominator;
  common_ = true;
  generation_ = NewGeneration();
}

bool RunningTotal::Units(std::int64_t a, std::int64_t b, std::int64_t* units) {
  if (!common_ || a <= 0 || b <= 0) return false;
  std::int64_t scale = denominator_ / b;
  if (denominator_ % b != 0) {
    // Grow L to lcm(L, b), and N with it.
    const std::int64_t g = Gcd(denominator_, b);
    const std::int64_t grow = b / g;
    std::int64_t l;
    std::int64_t n;
    if (__builtin_mul_overflow(denominator_, grow, &l) ||
        __builtin_mul_overflow(units_, grow, &n)) {
      return false;
    }
    denominator_ = l;
    units_ = n;
    generation_ = NewGeneration();
    scale = l / b;
  }
  return !__builtin_mul_overflow(a, scale, units);
}

void RunningTotal::Add(const Fraction& note_value) {
  std::int64_t units;
  if (Units(note_value.Numerator, note_value.Denominator, &units) && AddUnits(units)) return;
  if (common_) LeaveCommonDenominator();
  AddFraction(note_value, exact_);
  EnterCommonDenominatorIfPositive();
}

Fraction RunningTotal::Total() const { return common_ ? Reduce(units_, denominator_) : exact_; }

}  // namespace notesum
