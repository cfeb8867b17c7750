// The running total of the note loop, with a fast path for positive notes.
#ifndef NOTESUM_FRACTION_RUNNING_TOTAL_H_
#define NOTESUM_FRACTION_RUNNING_TOTAL_H_

#include <cstdint>

#include "fraction/fraction.h"

namespace notesum {

// Starts at 0/1. Add() is AddFraction(note value, total), bit for bit.
//
// While the total and every note are positive, the total is kept as N/L over
// a common denominator L (a multiple of every denominator added), and reduced
// only when it is read. That is the same total: for positive fractions
// AddFraction's Gcd is the true greatest common divisor, so after every
// addition the per-addition total is the lowest-terms form of the exact sum,
// and so is N/L reduced. It also gives the same overflow verdicts: AddFraction
// computes n and m exactly and raises only when a reduced part leaves signed
// 64 bits, and every reduced partial sum p/q has p <= N and q <= L at that
// point, so while N and L fit, none of them overflows. When N or L would
// leave 64 bits the total is reduced and that note, and the ones after it
// until the total fits again, go through AddFraction itself.
class RunningTotal {
 public:
  RunningTotal() : generation_(NewGeneration()) {}

  // Any note value, as ApplyDots left it.
  void Add(const Fraction& note_value);

  // The total as AddFraction would have left it.
  Fraction Total() const;

  // The fast path. A positive note a/b (unreduced is fine: scaling the addend
  // by k > 0 scales AddFraction's n and m by k and leaves its result alone)
  // adds a * (L / b) units of 1/L. Units() gives that count for the current L,
  // growing L to a multiple of b when it must; false when the total is not
  // kept over a common denominator now, or L or the units would overflow.
  // The units stay valid as long as Generation() does not change. No two
  // states of any two totals in the process share a generation, so a cache
  // of units may outlive the total it was filled for.
  bool Units(std::int64_t a, std::int64_t b, std::int64_t* units);
  // Adds units from Units(); false, changing nothing, when N would overflow.
  bool AddUnits(std::int64_t units) {
    std::int64_t sum;
    if (__builtin_add_overflow(units_, units, &sum)) return false;
    units_ = sum;
    return true;
  }
  std::uint64_t Generation() const { return generation_; }

  // N itself, for a loop that keeps it in a register between slow steps:
  // read it, add units to it with the same overflow rule as AddUnits, and
  // store it back before any other call on this object.
  std::int64_t CommonNumerator() const { return units_; }
  void SetCommonNumerator(std::int64_t n) { units_ = n; }

 private:
  static std::uint64_t NewGeneration();
  void LeaveCommonDenominator();
  void EnterCommonDenominatorIfPositive();

  bool common_ = true;            // the total is units_ / denominator_
  std::int64_t units_ = 0;        // N
  std::int64_t denominator_ = 1;  // L
  Fraction exact_{0, 1};          // the total while !common_
  std::uint64_t generation_;
};

}  // namespace notesum

#endif  // NOTESUM_FRACTION_RUNNING_TOTAL_H_
