#include "fraction/fraction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace notesum {

// Lets googletest print a Fraction in failure messages.
void PrintTo(const Fraction& f, std::ostream* os) { *os << f.Numerator << "/" << f.Denominator; }

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---------------------------------------------------------------------------
// Gcd

struct GcdCase {
  std::int64_t first;
  std::int64_t second;
  std::int64_t expected;
};

class GcdTest : public testing::TestWithParam<GcdCase> {};

TEST_P(GcdTest, FollowsTheRemainderRule) {
  const GcdCase& c = GetParam();
  EXPECT_EQ(Gcd(c.first, c.second), c.expected) << "Gcd(" << c.first << ", " << c.second << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GcdTest,
    testing::Values(
        // A zero at the start: the other value, whatever its sign.
        GcdCase{7, 0, 7}, GcdCase{0, -16, -16}, GcdCase{0, 0, 0}, GcdCase{kMin, 0, kMin},
        // Positive values: Euclid. Equal values replace the second.
        GcdCase{12, 32, 4}, GcdCase{5, 5, 5}, GcdCase{4294967296, 4294967296, 4294967296},
        GcdCase{kMax, kMax - 1, 1}, GcdCase{kMax, kMax, kMax}, GcdCase{1 << 20, 3 << 18, 1 << 18},
        // Negative values where the rule ends: the negative value.
        GcdCase{-1, 4, -1}, GcdCase{6, -3, -3}, GcdCase{-3, 6, -3}, GcdCase{-5, -5, -5},
        GcdCase{kMin, kMin, kMin},
        // Where a step would change nothing: the positive divisor of the
        // magnitudes, after any steps that did make progress.
        GcdCase{-5, 4, 1}, GcdCase{1, -4, 1}, GcdCase{8, -16, 8}, GcdCase{-2, -8, 2},
        GcdCase{-2, 1, 1}, GcdCase{-12, 32, 4}, GcdCase{kMin, -1, 1}, GcdCase{-1, kMin, 1},
        GcdCase{kMin, 6, 2}));

// The rule taken literally, with the stall made explicit: a second,
// deliberately plain route to the same answer.
std::int64_t LiteralGcd(std::int64_t x, std::int64_t y) {
  while (x != 0 && y != 0) {
    const std::int64_t before_x = x;
    const std::int64_t before_y = y;
    if (x > y) {
      x = x % y;
    } else {
      y = y % x;
    }
    if (x == before_x && y == before_y) {
      return std::gcd(x, y);  // std::gcd is the positive divisor of the magnitudes
    }
  }
  return x + y;
}

TEST(GcdTest, AgreesWithTheLiteralRuleOnRandomValues) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    // Mix magnitudes so that small, medium and full-width values all occur.
    const int bits_x = static_cast<int>(rng() % 63) + 1;
    const int bits_y = static_cast<int>(rng() % 63) + 1;
    auto x = static_cast<std::int64_t>(rng() >> (64 - bits_x));
    auto y = static_cast<std::int64_t>(rng() >> (64 - bits_y));
    if ((rng() & 1) != 0) x = -x;
    if ((rng() & 1) != 0) y = -y;
    if (rng() % 16 == 0) y = (x / 8) * static_cast<std::int64_t>(rng() % 5);  // shared factors
    ASSERT_EQ(Gcd(x, y), LiteralGcd(x, y)) << "Gcd(" << x << ", " << y << ")";
  }
}

// AddFraction by the letter of its rule, on 128-bit values: n and m exactly,
// the Gcd rule step by step (a step that changes nothing ends in the positive
// divisor of the magnitudes), then n/g and m/g, which must fit in 64 bits.
// Parts up to 2^62 keep every n and m within 2^125.
__extension__ typedef __int128 I128;

I128 Magnitude128(I128 v) { return v < 0 ? -v : v; }

I128 LiteralGcd128(I128 x, I128 y) {
  while (x != 0 && y != 0) {
    const I128 before_x = x;
    const I128 before_y = y;
    if (x > y) {
      x = x % y;
    } else {
      y = y % x;
    }
    if (x == before_x && y == before_y) {
      I128 a = Magnitude128(x);
      I128 b = Magnitude128(y);
      while (b != 0) a = std::exchange(b, a % b);
      return a;
    }
  }
  return x + y;
}

std::string LiteralSum(const Fraction& addend, const Fraction& target) {
  const I128 n =
      I128{addend.Numerator} * target.Denominator + I128{addend.Denominator} * target.Numerator;
  const I128 m = I128{target.Denominator} * addend.Denominator;
  if (n == 0 && m == 0) return "EDivByZero";
  const I128 g = LiteralGcd128(n, m);
  const I128 numerator = n / g;
  const I128 denominator = m / g;
  const auto fits = [](I128 v) { return v >= kMin && v <= kMax; };
  if (!fits(numerator) || !fits(denominator)) return "EIntOverflow";
  return std::to_string(static_cast<std::int64_t>(numerator)) + "/" +
         std::to_string(static_cast<std::int64_t>(denominator));
}

TEST(AddFractionTest, AgreesWithTheLiteralRuleOnWideValues) {
  std::mt19937_64 rng(2718);
  const auto part = [&rng] {
    const int bits = static_cast<int>(rng() % 62) + 1;
    auto v = static_cast<std::int64_t>(rng() >> (64 - bits));
    if (rng() % 8 == 0) v = std::int64_t{1} << (bits - 1);  // powers of two share factors
    if (rng() % 16 == 0) v = static_cast<std::int64_t>(rng() % 3);
    return (rng() & 1) != 0 ? -v : v;
  };
  for (int i = 0; i < 200000; ++i) {
    const Fraction addend{part(), part()};
    Fraction target{part(), part()};
    if (rng() % 8 == 0) target.Denominator = addend.Denominator;  // a common denominator
    if (rng() % 16 == 0) target.Numerator = -addend.Numerator;    // sums of zero
    const std::string expected = LiteralSum(addend, target);
    const Fraction before = target;
    std::string got;
    try {
      AddFraction(addend, target);
      got = std::to_string(target.Numerator) + "/" + std::to_string(target.Denominator);
    } catch (const Exception& e) {
      got = e.KindName();
    }
    ASSERT_EQ(got, expected) << addend.Numerator << "/" << addend.Denominator << " into "
                             << before.Numerator << "/" << before.Denominator;
  }
}

// ---------------------------------------------------------------------------
// AddFraction and ApplyDots through the note loop: each note is dotted, then
// added into a running total that starts at 0/1.

struct Note {
  std::int64_t numerator;
  std::int64_t denominator;
  std::int64_t dots = 0;
};

enum class Failure { kDivByZero, kOverflow };
using Outcome = std::variant<Fraction, Failure>;

struct TotalCase {
  const char* name;
  std::vector<Note> notes;
  Outcome expected;
};

Outcome TotalOf(const std::vector<Note>& notes) {
  Fraction total{0, 1};
  try {
    for (const Note& note : notes) {
      Fraction value{note.numerator, note.denominator};
      ApplyDots(value, note.dots);
      AddFraction(value, total);
    }
  } catch (const EDivByZero& e) {
    EXPECT_EQ(e.Message, "Division by zero");
    return Failure::kDivByZero;
  } catch (const EIntOverflow& e) {
    EXPECT_EQ(e.Message, "Arithmetic overflow");
    return Failure::kOverflow;
  }
  return total;
}

std::string CaseName(const testing::TestParamInfo<TotalCase>& info) { return info.param.name; }

class DottedSumTest : public testing::TestWithParam<TotalCase> {};

TEST_P(DottedSumTest, MatchesTheHandWorkedTotal) {
  const Outcome got = TotalOf(GetParam().notes);
  if (std::holds_alternative<Fraction>(GetParam().expected)) {
    ASSERT_TRUE(std::holds_alternative<Fraction>(got)) << "raised instead of totalling";
    EXPECT_EQ(std::get<Fraction>(got), std::get<Fraction>(GetParam().expected));
  } else {
    ASSERT_TRUE(std::holds_alternative<Failure>(got))
        << "totalled " << std::get<Fraction>(got).Numerator << "/"
        << std::get<Fraction>(got).Denominator;
    EXPECT_EQ(std::get<Failure>(got), std::get<Failure>(GetParam().expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DottedSumTest,
    testing::Values(
        // Positive notes: lowest terms, reduced after every addition.
        TotalCase{"two_quarters", {{1, 4}, {1, 4}}, Fraction{1, 2}},
        TotalCase{"mixed_dots", {{1, 4}, {1, 4, 1}, {1, 8}, {1, 2, 2}}, Fraction{13, 8}},
        TotalCase{"unreduced_written_value", {{2, 8}}, Fraction{1, 4}},
        TotalCase{"wide_gcd", {{1, 65536}, {65535, 65536}}, Fraction{1, 1}},
        TotalCase{"largest_32_bit_denominators",
                  {{1, 2147483647}, {1, 2147483647}},
                  Fraction{2, 2147483647}},
        // Zero sums become 0/1.
        TotalCase{"zero_over_negative", {{0, -5}}, Fraction{0, 1}},
        TotalCase{"zero_dotted", {{0, 4, 1}}, Fraction{0, 1}},
        TotalCase{"cancelling", {{-1, 4}, {1, 4}}, Fraction{0, 1}},
        // Negative parts keep the signs the rule gives them.
        TotalCase{"negative_quarter", {{-1, 4}}, Fraction{1, -4}},
        TotalCase{"quarter_minus_half", {{1, 4}, {-1, 2}}, Fraction{1, -4}},
        TotalCase{"negative_denominator", {{6, -3}}, Fraction{-2, 1}},
        TotalCase{"one_over_minus_one", {{1, -1}}, Fraction{-1, 1}},
        TotalCase{"both_negative", {{-1, -1}}, Fraction{1, 1}},
        // Where the plain rule would loop forever.
        TotalCase{"negative_whole", {{-2, 1}}, Fraction{-2, 1}},
        TotalCase{"negative_dotted_quarter", {{-1, 4, 1}}, Fraction{-3, 8}},
        TotalCase{"negative_quarter_twice", {{-1, 4}, {-1, 4}}, Fraction{1, -2}},
        // A zero denominator.
        TotalCase{"one_over_zero", {{1, 0}}, Fraction{1, 0}},
        TotalCase{"one_over_zero_absorbs", {{1, 0}, {3, 8, 1}, {5, 7}}, Fraction{1, 0}},
        TotalCase{"one_over_zero_twice", {{1, 0}, {1, 0}}, Failure::kDivByZero},
        TotalCase{"zero_over_zero", {{0, 0}}, Failure::kDivByZero},
        TotalCase{"zero_denominator_dotted", {{5, 0, 1}}, Failure::kDivByZero},
        TotalCase{"zero_denominator_many_dots", {{5, 0, 1000000000}}, Failure::kDivByZero},
        // Where 64-bit arithmetic would wrap: the exact result, or overflow.
        TotalCase{"two_quarters_with_31_dots",
                  {{1, 4, 31}, {1, 4, 31}},
                  Fraction{4294967295, 4294967296}},
        TotalCase{"three_coprime_denominators",
                  {{1, 2147483647}, {1, 2147483646}, {1, 2147483645}},
                  Failure::kOverflow}),
    CaseName);

class DotsTest : public testing::TestWithParam<TotalCase> {};

TEST_P(DotsTest, GivesTheDottedValue) {
  const Note& note = GetParam().notes.at(0);
  Fraction value{note.numerator, note.denominator};
  Outcome got;
  try {
    ApplyDots(value, note.dots);
    got = value;
  } catch (const EDivByZero&) {
    got = Failure::kDivByZero;
  } catch (const EIntOverflow&) {
    got = Failure::kOverflow;
  }
  EXPECT_EQ(got.index(), GetParam().expected.index());
  if (got.index() == 0 && GetParam().expected.index() == 0) {
    EXPECT_EQ(std::get<Fraction>(got), std::get<Fraction>(GetParam().expected));
  }
}

// Expected values beyond 31 dots were worked out with unbounded integers.
INSTANTIATE_TEST_SUITE_P(
    Cases, DotsTest,
    testing::Values(
        TotalCase{"no_dots_unreduced", {{2, 8, 0}}, Fraction{2, 8}},
        TotalCase{"quarter_one", {{1, 4, 1}}, Fraction{3, 8}},
        TotalCase{"unreduced_one", {{2, 8, 1}}, Fraction{3, 8}},
        TotalCase{"eighth_two", {{1, 8, 2}}, Fraction{7, 32}},
        TotalCase{"half_two", {{1, 2, 2}}, Fraction{7, 8}},
        TotalCase{"half_three", {{1, 2, 3}}, Fraction{15, 16}},
        TotalCase{"zero_one", {{0, 4, 1}}, Fraction{0, 1}},
        // Parts beyond 32 bits with no more than 31 dots, whose dot addend
        // would wrap in 64 bits: a * (2^31 - 1) here, b * 2^31 below.
        TotalCase{"wide_numerator_31", {{std::int64_t{1} << 40, 3, 31}}, Fraction{733007751680, 1}},
        TotalCase{"wide_negative_numerator_31",
                  {{-(std::int64_t{1} << 40), 3, 31}},
                  Fraction{-733007751680, 1}},
        TotalCase{"wide_numerator_negative_denominator_31",
                  {{std::int64_t{1} << 40, -3, 31}},
                  Fraction{-733007751680, 1}},
        TotalCase{"wide_denominator_31", {{1, 8589934590, 31}}, Fraction{1, 4294967296}},
        TotalCase{"wide_negative_denominator_31", {{1, -8589934590, 31}}, Fraction{1, -4294967296}},
        TotalCase{
            "negative_over_wide_denominator_31", {{-1, 8589934590, 31}}, Fraction{1, -4294967296}},
        // Both parts wide: a fast path that took only such parts would wrap.
        TotalCase{"both_parts_wide_31",
                  {{std::int64_t{1} << 40, std::int64_t{3} << 40, 31}},
                  Fraction{1431655765, 2147483648}},
        TotalCase{"quarter_31", {{1, 4, 31}}, Fraction{4294967295, 8589934592}},
        TotalCase{"quarter_32", {{1, 4, 32}}, Fraction{8589934591, 17179869184}},
        TotalCase{"three_eighths_40", {{3, 8, 40}}, Fraction{6597069766653, 8796093022208}},
        TotalCase{"sign_from_rule", {{-1, 3, 1}}, Fraction{1, -2}},
        TotalCase{"negative_denominator_33", {{5, -7, 33}}, Fraction{-85899345915, 60129542144}},
        TotalCase{"whole_62_fits", {{1, 1, 62}}, Fraction{kMax, std::int64_t{1} << 62}},
        TotalCase{"negative_whole_62", {{-1, 1, 62}}, Fraction{-kMax, std::int64_t{1} << 62}},
        TotalCase{"whole_63_overflows", {{1, 1, 63}}, Failure::kOverflow},
        // 2^71-1 shares the factor 212885833 with the denominator.
        TotalCase{"seventy_dots_fit",
                  {{-2147483648, 212885833, 70}},
                  Fraction{-11091312221959, 549755813888}},
        TotalCase{
            "both_negative_60", {{-2147483648, -1, 60}}, Fraction{2305843009213693951, 536870912}},
        TotalCase{"ninety_three_overflows", {{7, 12, 93}}, Failure::kOverflow},
        // 2^93-1 shares the factor 2^31-1 with the denominator: 92 dots that
        // fit. Then the borders where n' or m' would need more than 128 bits.
        TotalCase{"ninety_two_dots_fit",
                  {{-2147483648, 2147483647, 92}},
                  Fraction{-4611686020574871553, 2305843009213693952}},
        // At both of those borders exactly, with 64-bit parts, and fitting:
        // the denominator divides 2^(d+1)-1.
        TotalCase{"both_borders_fit",
                  {{std::int64_t{1} << 61, 8198552921648689607, 65}},
                  Fraction{9, 16}},
        TotalCase{"numerator_border_fits", {{kMin, 6148914691236517205, 63}}, Fraction{-3, 1}},
        TotalCase{"numerator_past_128_bits", {{1, 1, 127}}, Failure::kOverflow},
        TotalCase{"denominator_past_128_bits", {{1, -2147483648, 97}}, Failure::kOverflow},
        TotalCase{"billion_dots_overflow", {{1, 4, 1000000000}}, Failure::kOverflow},
        TotalCase{"zero_billion_dots", {{0, 4, 1000000000}}, Fraction{0, 1}}),
    CaseName);

TEST(DottedTest, GivesTheUnreducedValueExactlyWithinItsBorders) {
  // Every pair of parts at and around the borders, with dot counts around
  // 0 and the bound: a value exactly for positive parts below 2^31 and 0 to
  // 31 dots, equal to ApplyDots' value once both are reduced; nothing
  // otherwise.
  const std::vector<std::int64_t> parts = {kMin, -1,         0,          1,          2,
                                           3,    2147483646, 2147483647, 2147483648, kMax};
  for (const std::int64_t a : parts) {
    for (const std::int64_t b : parts) {
      for (const std::int64_t d : {-1, 0, 1, 2, 30, 31, 32, 62}) {
        SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b) + " with " + std::to_string(d));
        const std::optional<Fraction> got = Dotted({a, b}, d);
        const bool within = a > 0 && a < 2147483648 && b > 0 && b < 2147483648 && d >= 0 && d <= 31;
        ASSERT_EQ(got.has_value(), within);
        if (!within) continue;
        const I128 numerator = static_cast<I128>(a) * ((I128{2} << d) - 1);
        const I128 denominator = static_cast<I128>(b) << d;
        EXPECT_EQ(static_cast<I128>(got->Numerator), numerator);
        EXPECT_EQ(static_cast<I128>(got->Denominator), denominator);
        Fraction reduced = *got;
        AddFraction({0, 1}, reduced);
        Fraction dotted{a, b};
        ApplyDots(dotted, d);
        AddFraction({0, 1}, dotted);
        EXPECT_EQ(reduced, dotted);
      }
    }
  }
}

TEST(AddFractionTest, ExtremePartsAreExact) {
  Fraction target{kMin, 1};
  AddFraction({0, 1}, target);
  EXPECT_EQ(target, (Fraction{kMin, 1}));

  target = {kMin, kMin};
  AddFraction({kMin, kMin}, target);  // n = 2^127, m = 2^126
  EXPECT_EQ(target, (Fraction{2, 1}));

  target = {kMax, 1};
  AddFraction({-1, 1}, target);
  EXPECT_EQ(target, (Fraction{kMax - 1, 1}));

  // b*c wraps, and the product of magnitude 1, d*b = -1, keeps its sign:
  // the rule then ends at -1.
  target = {kMin, 1};
  AddFraction({-1, -1}, target);
  EXPECT_EQ(target, (Fraction{-kMax, 1}));

  // Products that wrap and sum to n = -1, with m = 6: the rule ends at -1,
  // so the sign goes to the denominator. Both orders of the two products.
  target = {-3074457345618258605, 2};
  AddFraction({(std::int64_t{1} << 62) + 3, 3}, target);
  EXPECT_EQ(target, (Fraction{1, -6}));
  target = {(std::int64_t{1} << 62) + 3, 3};  // the larger product negative this time
  AddFraction({-3074457345618258605, 2}, target);
  EXPECT_EQ(target, (Fraction{1, -6}));

  // A zero sum of products that wrap (n = 2^64 - 2^64 = 0): 0/1, no error.
  target = {-(std::int64_t{1} << 62), 4};
  AddFraction({std::int64_t{1} << 62, 4}, target);
  EXPECT_EQ(target, (Fraction{0, 1}));

  // Through the wide path (n = -2^64, m = 2) back to the most negative value.
  target = {0, 2};
  AddFraction({kMin, 1}, target);
  EXPECT_EQ(target, (Fraction{kMin, 1}));
}

TEST(AddFractionTest, OverflowLeavesTheTargetUnchanged) {
  Fraction target{kMax, 1};
  EXPECT_THROW(AddFraction({1, 1}, target), EIntOverflow);
  EXPECT_EQ(target, (Fraction{kMax, 1}));
  target = {kMin, 1};
  EXPECT_THROW(AddFraction({kMin, 1}, target), EIntOverflow);
  EXPECT_EQ(target, (Fraction{kMin, 1}));
}

TEST(AddFractionTest, ErrorsAreOfTheArithmeticFamily) {
  Fraction target{0, 0};
  try {
    AddFraction({0, 0}, target);
    FAIL() << "no error";
  } catch (const EIntError& e) {
    EXPECT_STREQ(e.KindName(), "EDivByZero");
  }
}

}  // namespace
}  // namespace notesum
