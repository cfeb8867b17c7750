/*
 * Sums fractions in one of two forms, and kept_as_n_over_l_ tells which one is current; the fields
 * of the other are stale. Add tries UnitsOf and AddUnits on N/L first, and otherwise reduces the
 * total, hands it to AddFraction and takes the result back as N/L if its sign allows. Each change
 * of L or of form ends in NextGeneration, so units worked out earlier are not used over another L.
 */
#include "fraction/running_total.h"

#include <cstdint>
#include <optional>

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

// The watcher must not be null here, as it is called at once; only a default-made total has none.
RunningTotal::RunningTotal(GenerationWatcher* watcher) : watcher_(watcher) {
  watcher_->NewGeneration(generation_);
}

void RunningTotal::NextGeneration() {
  ++generation_;
  if (watcher_ != nullptr) watcher_->NewGeneration(generation_);
}

void RunningTotal::LeaveCommonDenominator() {
  reduced_ = Reduce(common_numerator_, common_denominator_);
  kept_as_n_over_l_ = false;
  stayed_ = false;
  NextGeneration();
}

// The sign may sit in either part, as in 1/-4, so both are tested. stayed_ remains false: the
// notes so far did not all go through N/L.
void RunningTotal::TakeOverIfNotNegative() {
  // Reduced and not negative: the state the common denominator starts from.
  if (reduced_.Numerator < 0 || reduced_.Denominator <= 0) return;
  common_numerator_ = reduced_.Numerator;
  common_denominator_ = reduced_.Denominator;
  kept_as_n_over_l_ = true;
  NextGeneration();
}

std::optional<std::int64_t> RunningTotal::UnitsOf(std::int64_t a, std::int64_t b) {
  if (!kept_as_n_over_l_ || a <= 0 || b <= 0) return std::nullopt;
  std::int64_t scale = common_denominator_ / b;
  // With N/L = 1/4 and b = 6, grow is 6 / 2 = 3, so N/L becomes 3/12 and scale 2.
  if (common_denominator_ % b != 0) {
    // Grow L to lcm(L, b), and N with it.
    const std::int64_t grow = b / Gcd(common_denominator_, b);
    std::int64_t l;
    std::int64_t n;
    if (__builtin_mul_overflow(common_denominator_, grow, &l) ||
        __builtin_mul_overflow(common_numerator_, grow, &n)) {
      return std::nullopt;
    }
    common_denominator_ = l;
    common_numerator_ = n;
    NextGeneration();
    scale = l / b;
  }
  std::int64_t units;
  // A failure here may follow a grown L, but N grew with it, so the value of the total is
  // unchanged.
  if (__builtin_mul_overflow(a, scale, &units)) return std::nullopt;
  return units;
}

void RunningTotal::StartOver() {
  if (!kept_as_n_over_l_) {
    common_denominator_ = 1;
    kept_as_n_over_l_ = true;
    NextGeneration();
  }
  common_numerator_ = 0;
  stayed_ = true;
}

void RunningTotal::Restart() {
  if (!kept_as_n_over_l_ || common_denominator_ != 1) {
    common_denominator_ = 1;
    kept_as_n_over_l_ = true;
    NextGeneration();
  }
  common_numerator_ = 0;
  stayed_ = true;
}

std::optional<RunningTotal::Part> RunningTotal::SinceStart() const {
  if (!kept_as_n_over_l_ || !stayed_) return std::nullopt;
  return Part{common_numerator_, common_denominator_};
}

bool RunningTotal::Join(const RunningTotal& later) {
  const std::optional<Part> part = later.SinceStart();
  return part && Join(*part);
}

bool RunningTotal::Join(const Part& later) {
  if (!kept_as_n_over_l_) return false;
  const std::int64_t l1 = common_denominator_;
  const std::int64_t l2 = later.common_denominator;
  // Both positive, so Gcd is their greatest common divisor.
  const std::int64_t grow = l2 / Gcd(l1, l2);
  std::int64_t l;
  std::int64_t n1;
  std::int64_t n2;
  std::int64_t n;
  // For 1/4 joined by 1/6, grow is 3, l 12, n1 3, n2 2 and n 5. The results go to locals, so a
  // refusal leaves this total as it was.
  if (__builtin_mul_overflow(l1, grow, &l) ||
      __builtin_mul_overflow(common_numerator_, grow, &n1) ||
      __builtin_mul_overflow(later.common_numerator, l / l2, &n2) ||
      __builtin_add_overflow(n1, n2, &n)) {
    return false;
  }
  common_numerator_ = n;
  // With L unchanged, cached units still hold, so the generation stays.
  if (l != l1) {
    common_denominator_ = l;
    NextGeneration();
  }
  return true;
}

void RunningTotal::Add(const Fraction& note_value) {
  const auto units = UnitsOf(note_value.Numerator, note_value.Denominator);
  if (units && AddUnits(*units)) return;
  if (kept_as_n_over_l_) LeaveCommonDenominator();
  // If this raises, the total stays off N/L until a later Add, StartOver or Restart brings it
  // back.
  AddFraction(note_value, reduced_);
  TakeOverIfNotNegative();
}

Fraction RunningTotal::Total() const {
  return kept_as_n_over_l_ ? Reduce(common_numerator_, common_denominator_) : reduced_;
}

}  // namespace notesum
