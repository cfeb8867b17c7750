#include "fraction/running_total.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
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
  total.SetCommonNumerator(total.CommonNumerator() + *units);
  EXPECT_EQ(total.Total(), (Fraction{1, 2}));
}

// Where only the fast path's numbers overflow and the exact total fits: the
// note must go to AddFraction, which gives the total. A fallback that
// raised, skipped the note or added another value fails here. Each list
// first makes N/L unreduced, with L far above the reduced denominator
// (1/2^40 and (2^40 - 1)/2^40 leave N = L = 2^40), so that N or L leaves
// 64 bits long before the total does; a last note after the fallback shows
// that the total goes on from the right value.
struct FallbackCase {
  const char* where;  // the test's name
  std::vector<Fraction> notes;
  // Worked out by hand: N, L or a note's units at the note that falls back,
  // which must leave 64 bits.
  U128 overflowing;
  Fraction expected;

  friend void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.where; }
};

constexpr std::int64_t k2To40 = std::int64_t{1} << 40;
constexpr std::int64_t k2To22 = std::int64_t{1} << 22;
constexpr std::int64_t k2To23 = std::int64_t{1} << 23;

class FallbackTest : public testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, GivesTheExactTotal) {
  const FallbackCase& c = GetParam();
  ASSERT_GT(c.overflowing, static_cast<U128>(INT64_MAX)) << "premise: the fast path overflows";
  RunningTotal total;
  for (const Fraction& note : c.notes) total.Add(note);
  EXPECT_EQ(total.Total(), c.expected);
  EXPECT_EQ(FastTotal(c.notes), PlainTotal(c.notes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    testing::Values(
        // N = 2^40 + 2^62, and 2^22 more wholes add 2^62 units: N would
        // be 2^40 + 2^63. Exactly 1 + 2 * 2^22, then + 1/2.
        FallbackCase{"NWouldOverflow",
                     {{1, k2To40}, {k2To40 - 1, k2To40}, {k2To22, 1}, {k2To22, 1}, {1, 2}},
                     U128{1} << 63 | U128{1} << 40,
                     {2 * (2 * k2To22 + 1) + 1, 2}},
        // 2^23 wholes are 2^63 units of 1/2^40. Exactly 1 + 2^23, then + 1/2.
        FallbackCase{"UnitsWouldOverflow",
                     {{1, k2To40}, {k2To40 - 1, k2To40}, {k2To23, 1}, {1, 2}},
                     U128{1} << 63,
                     {2 * (k2To23 + 1) + 1, 2}},
        // L = 2^40 and N = 2^62 after 2^22 - 1 more wholes; 1/3 grows L to
        // 3 * 2^40, which fits, and N to 3 * 2^62, which does not. Exactly
        // 2^22 + 1/3, then + 1/2.
        FallbackCase{"NWouldOverflowAsLGrows",
                     {{1, k2To40}, {k2To40 - 1, k2To40}, {k2To22 - 1, 1}, {1, 3}, {1, 2}},
                     U128{3} << 62,
                     {6 * k2To22 + 2 + 3, 6}},
        // L = 2^40 * 2147483647, then 1/2147483629 would make it 2^40 times
        // both primes. Exactly 2 + 1/2147483629, then + 1/2.
        FallbackCase{"LWouldOverflow",
                     {{1, k2To40},
                      {k2To40 - 1, k2To40},
                      {1, 2147483647},
                      {2147483646, 2147483647},
                      {1, 2147483629},
                      {1, 2}},
                     U128{2147483647} * 2147483629 << 40,
                     {5 * std::int64_t{2147483629} + 2, 2 * std::int64_t{2147483629}}},
        // The same where the total is not positive when the note comes: the
        // fallback takes it over again only once it is.
        FallbackCase{"NWouldOverflowAfterAZeroTotal",
                     {{0, 1}, {1, k2To40}, {k2To40 - 1, k2To40}, {k2To22, 1}, {k2To22, 1}, {1, 2}},
                     U128{1} << 63 | U128{1} << 40,
                     {2 * (2 * k2To22 + 1) + 1, 2}}),
    [](const testing::TestParamInfo<FallbackCase>& row) { return std::string(row.param.where); });

}  // namespace
}  // namespace notesum
