// The running total of the note loop, with a fast path for positive notes.
#ifndef NOTESUM_FRACTION_RUNNING_TOTAL_H_
#define NOTESUM_FRACTION_RUNNING_TOTAL_H_

#include <cstdint>
#include <optional>

#include "fraction/fraction.h"

namespace notesum {

// Starts at 0/1; Add() is AddFraction(note value, total), bit for bit.
//
// While the total and every note are positive, the total is kept as N/L: a
// common numerator N over a common denominator L, a multiple of every
// denominator added, reduced only when it is read. Why that is the same
// total, with the same overflow verdicts:
//
// 1. For positive values Gcd is the true greatest common divisor, so after
//    every AddFraction of positive fractions the total is the lowest-terms
//    form of the exact sum. N/L reduced is that same form. (AddFractionTest,
//    the fraction fuzzer.)
// 2. A note a/b need not be reduced: scaling an addend by k > 0 scales
//    AddFraction's n and m by k and leaves its result alone. Over L it adds
//    a * (L / b) units of 1/L, once L is a multiple of b.
// 3. AddFraction computes n and m exactly and raises only when a reduced part
//    leaves signed 64 bits. Every reduced partial sum p/q has p <= N and
//    q <= L, so while N and L fit, no partial sum overflows.
// 4. When L, a note's units or N would leave 64 bits, the total is reduced
//    and goes on with AddFraction itself, which then decides: the exact
//    total, or the overflow it raises.
// 5. After every note that went through AddFraction, a total that is
//    positive and reduced is taken over again as N/L with L its denominator.
//    (CommonDenominatorTest, the fraction fuzzer.)
//
// The generation names the current L: units computed for one generation
// are valid exactly as long as it lasts. Each total counts its own, from 1.
class RunningTotal {
 public:
  // Any note value, as ApplyDots left it.
  void Add(const Fraction& note_value);

  // The total as AddFraction would have left it.
  Fraction Total() const;

  // The fast path for a positive note a/b, reduced or not: the units it adds
  // to N, growing L to a multiple of b first where it must (a new
  // generation). Nothing when the total is not kept as N/L now, or when L or
  // the units would leave 64 bits.
  std::optional<std::int64_t> UnitsOf(std::int64_t a, std::int64_t b);
  // Adds units from UnitsOf to N; false, changing nothing, when N would
  // leave 64 bits (the note then goes to Add).
  bool AddUnits(std::int64_t units) {
    std::int64_t sum;
    if (__builtin_add_overflow(common_numerator_, units, &sum)) return false;
    common_numerator_ = sum;
    return true;
  }
  std::uint64_t Generation() const { return generation_; }

  // N. A loop may keep it in a register: read it, add units to it, each sum
  // checked for overflow (a note whose sum overflows goes to Add instead),
  // and set it back before any other call on this total.
  std::int64_t CommonNumerator() const { return common_numerator_; }
  void SetCommonNumerator(std::int64_t n) { common_numerator_ = n; }

 private:
  void LeaveCommonDenominator();
  void TakeOverIfPositive();

  bool kept_as_n_over_l_ = true;
  std::int64_t common_numerator_ = 0;    // N
  std::int64_t common_denominator_ = 1;  // L
  Fraction reduced_{0, 1};               // the total while it is not kept as N/L
  std::uint64_t generation_ = 1;
};

}  // namespace notesum

#endif  // NOTESUM_FRACTION_RUNNING_TOTAL_H_
