// The running total of the note loop, with a fast path for positive notes.
#ifndef NOTESUM_FRACTION_RUNNING_TOTAL_H_
#define NOTESUM_FRACTION_RUNNING_TOTAL_H_

#include <cstdint>
#include <optional>
#include <utility>

#include "fraction/fraction.h"

namespace notesum {

// Told of every new generation of a running total within the step that
// makes it, so that what was computed for the old one is dropped before
// anyone can read it.
class GenerationWatcher {
 public:
  virtual void NewGeneration(std::uint64_t generation) = 0;

 protected:
  GenerationWatcher() = default;
  GenerationWatcher(const GenerationWatcher&) = default;
  GenerationWatcher& operator=(const GenerationWatcher&) = default;
  ~GenerationWatcher() = default;
};

// Starts at 0/1; Add() is AddFraction(note value, total), bit for bit.
//
// While the total is not negative (a numerator of at least 0 over a
// positive denominator) and every note is positive, the total is kept as
// N/L: a common numerator N over a common denominator L, a multiple of
// every denominator added, reduced only when it is read. Why that is the
// same total, with the same overflow verdicts, and the tests that guard
// each step (all in fraction/):
//
// 1. For values of that sign Gcd is the true greatest common divisor (and
//    Gcd(0, L) = L), so after every AddFraction of such fractions the total
//    is the lowest-terms form of the exact sum. N/L reduced is that same
//    form. (AddFractionTest in fraction_test.cc, the fraction fuzzer.)
// 2. A note a/b need not be reduced: scaling an addend by k > 0 scales
//    AddFraction's n and m by k and leaves its result alone. Over L it adds
//    a * (L / b) units of 1/L, once L is grown to a multiple of b, and N
//    with it. (CommonDenominatorTest in running_total_test.cc, random lists
//    of unreduced notes against AddFraction.)
// 3. AddFraction computes n and m exactly and raises only when a reduced part
//    leaves signed 64 bits. Every reduced partial sum p/q has p <= N and
//    q <= L, so while N and L fit, no partial sum overflows, and the fast
//    path may raise nothing. (FallbackTest in running_total_test.cc, where
//    N or L leaves 64 bits and the exact total fits.)
// 4. When L, a note's units or N would leave 64 bits, the total is reduced
//    and goes on with AddFraction itself, which then decides: the exact
//    total, or the overflow it raises. (FallbackTest.)
// 5. After every note that went through AddFraction, a total that is not
//    negative and is reduced is taken over again as N/L with L its
//    denominator, in a new generation. (CommonDenominatorTest, with negative
//    notes among positive ones; the fraction fuzzer.)
// 6. A later total T2 = N2/L2 of positive notes, started at 0 and kept as
//    N/L throughout, joins a total T1 = N1/L1 kept as N/L as
//    N = N1 * (L / L1) + N2 * (L / L2) over L = lcm(L1, L2), when both fit.
//    That is the total AddFraction gives adding T2's notes one by one onto
//    T1 (step 1), and no partial sum on the way overflows: each is at most
//    N/L, as every note is positive, and its reduced denominator q divides
//    L, as every note's denominator divides L2; so q <= L and its numerator
//    is at most N (step 3). Where N or L does not fit, the join refuses and
//    T2's notes must be added one by one. (JoinTest in
//    running_total_test.cc.)
//
// The generation names the current L: units computed for one generation
// are valid exactly as long as it lasts. Each total counts its own, from 1,
// and tells its watcher of each new one.
class RunningTotal {
 public:
  class Numerator;

  RunningTotal() = default;
  // `watcher` is told the current generation now, and every later one.
  explicit RunningTotal(GenerationWatcher* watcher);
  RunningTotal(const RunningTotal&) = delete;
  RunningTotal& operator=(const RunningTotal&) = delete;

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
  bool AddUnits(std::int64_t units);
  std::uint64_t Generation() const { return generation_; }

  // Starts a new run of notes: the total becomes 0 over the current L, or
  // 0/1 when it is not kept as N/L, so that a cache of units for the
  // current generation stays valid.
  void StartOver();
  // The same from 0/1: a total whose L has grown too large to take more
  // notes starts small again, at the price of a new generation where L was
  // not 1.
  void Restart();
  // Whether every note since the start (the making or StartOver) was added
  // while the total was kept as N/L: only then is it a total that Join takes.
  bool StayedOnCommonDenominator() const { return stayed_; }
  // The notes since the start as N over L: what Join takes of a total. For
  // a total that did not stay on N/L, nothing.
  struct Part {
    std::int64_t common_numerator;
    std::int64_t common_denominator;
  };
  std::optional<Part> SinceStart() const;
  // Adds `later`, the total of notes that follow this total's own, as if
  // they were added one by one (step 6). False, changing nothing, when
  // either total is not kept as N/L, `later` did not stay on it, or the
  // joined N or L would leave 64 bits: then those notes must be added one
  // by one.
  bool Join(const RunningTotal& later);
  bool Join(const Part& later);

 private:
  void NextGeneration();
  void LeaveCommonDenominator();
  void TakeOverIfNotNegative();

  bool kept_as_n_over_l_ = true;
  bool stayed_ = true;
  std::int64_t common_numerator_ = 0;    // N
  std::int64_t common_denominator_ = 1;  // L
  Fraction reduced_{0, 1};               // the total while it is not kept as N/L
  std::uint64_t generation_ = 1;
  GenerationWatcher* watcher_ = nullptr;
};

// A hot loop's copy of N, which it may keep in a register: taken from the
// total when it is made, given units from UnitsOf, each sum checked for
// overflow (a note whose sum overflows goes to Add instead), and given back
// when it goes out of scope. While it is held, the total's own N is stale:
// any other call on that total goes through Lend, which gives N back for
// the length of the call and takes it again after, even when the call
// raises.
class RunningTotal::Numerator {
 public:
  explicit Numerator(RunningTotal& total) : total_(total), n_(total.common_numerator_) {}
  Numerator(const Numerator&) = delete;
  Numerator& operator=(const Numerator&) = delete;
  ~Numerator() { total_.common_numerator_ = n_; }

  // N += units; false, changing nothing, when N would leave 64 bits.
  bool TryAdd(std::int64_t units) {
    if (!__builtin_add_overflow(n_, units, &n_)) [[likely]] {
      return true;
    }
    // Undo the wrapped sum. Written this way, not through a second
    // variable, so that the found line keeps N in one register.
    n_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(n_) -
                                   static_cast<std::uint64_t>(units));
    return false;
  }

  // Calls `step`, which may make any call on the total, with the total
  // whole. Always inlined, so that N stays in its register around the call.
  template <typename Step>
  [[gnu::always_inline]] void Lend(Step&& step) {
    const TakenAgain taken_again{*this};
    total_.common_numerator_ = n_;
    std::forward<Step>(step)();
  }

 private:
  struct TakenAgain {
    Numerator& held;
    ~TakenAgain() { held.n_ = held.total_.common_numerator_; }
  };

  RunningTotal& total_;
  std::int64_t n_;
};

inline bool RunningTotal::AddUnits(std::int64_t units) { return Numerator(*this).TryAdd(units); }

}  // namespace notesum

#endif  // NOTESUM_FRACTION_RUNNING_TOTAL_H_
