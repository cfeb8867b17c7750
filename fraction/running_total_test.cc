#include "fraction/running_total.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "fraction/fraction.h"

namespace notesum {
namespace {

__extension__ using U128 = unsigned __int128;

// What the note loop would hold after each note with nothing but
// AddFraction: the total, or the name of the error that stopped it.
std::string PlainTotal(const std::vector<Fraction>& notes) {
  Fraction total{0, 1};
  try {
    for (const Fraction& n : notes) AddFraction(n, total);
  } catch (const Exception& e) {
    return e.KindName();
  }
  return std::to_string(total.Numerator) + "/" + std::to_string(total.Denominator);
}

std::string FastTotal(const std::vector<Fraction>& notes) {
  RunningTotal total;
  try {
    for (const Fraction& n : notes) total.Add(n);
  } catch (const Exception& e) {
    return e.KindName();
  }
  const Fraction f = total.Total();
  return std::to_string(f.Numerator) + "/" + std::to_string(f.Denominator);
}

TEST(CommonDenominatorTest, LeavingTheCommonDenominatorKeepsTheExactTotal) {
  // Three primes near 2^31: their product leaves 64 bits, but each pair of
  // notes sums to 1, so the reduced totals stay small.
  const std::vector<std::int64_t> primes = {2147483647, 2147483629, 2147483587};
  U128 product = 1;
  for (const std::int64_t p : primes) product *= static_cast<U128>(p);
  ASSERT_GT(product, static_cast<U128>(INT64_MAX)) << "premise: L must overflow";
  std::vector<Fraction> notes;
  for (const std::int64_t p : primes) {
    notes.push_back({1, p});
    notes.push_back({p - 1, p});
  }
  notes.push_back({1, 4});
  EXPECT_EQ(FastTotal(notes), "13/4");
  EXPECT_EQ(FastTotal(notes), PlainTotal(notes));
}

TEST(CommonDenominatorTest, AgreesWithAddFractionOnRandomNoteLists) {
  std::mt19937_64 rng(2024);
  const std::int64_t kDenominators[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 7, 5};
  for (int list = 0; list < 3000; ++list) {
    std::vector<Fraction> notes;
    const int length = 1 + static_cast<int>(rng() % 60);
    const auto style = rng() % 4;
    for (int i = 0; i < length; ++i) {
      Fraction f{1 + static_cast<std::int64_t>(rng() % 7),
                 kDenominators[rng() % std::size(kDenominators)]};
      if (style >= 1 && rng() % 10 == 0) f.Numerator = -f.Numerator;  // negative notes
      if (style >= 2 && rng() % 20 == 0) f.Denominator = -f.Denominator;
      if (style >= 2 && rng() % 25 == 0) f.Numerator = 0;
      if (style == 3) {  // large parts that overflow sooner or later
        f.Numerator = static_cast<std::int64_t>(rng() % 2147483647) + 1;
        f.Denominator = static_cast<std::int64_t>(rng() % 2147483647) + 1;
      }
      if (rng() % 200 == 0) f.Denominator = 0;
      notes.push_back(f);
    }
    ASSERT_EQ(FastTotal(notes), PlainTotal(notes)) << "list " << list;
  }
}

TEST(CommonDenominatorTest, ReentersTheCommonDenominatorAfterANegativeNote) {
  RunningTotal total;
  total.Add({1, 4});
  const std::uint64_t before = total.Generation();
  total.Add({-1, 8});  // 1/8
  EXPECT_NE(total.Generation(), before);
  const auto units = total.UnitsOf(3, 8);  // positive again: fast path open
  ASSERT_TRUE(units);
  ASSERT_TRUE(total.AddUnits(*units));
  EXPECT_EQ(total.Total(), (Fraction{1, 2}));
}

}  // namespace
}  // namespace notesum
