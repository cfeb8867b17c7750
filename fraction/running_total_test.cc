#include "fraction/running_total.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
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

TEST(CommonDenominatorTest, TheFastPathTakesOnlyPositiveNotes) {
  // Every small note onto an empty total and onto one over L = 6: a note
  // that is not positive, a zero denominator among them, gets no units and
  // leaves the total and its generation alone; a positive one gets its
  // units over the grown L.
  for (const std::int64_t start : {0, 6}) {
    for (std::int64_t a = -3; a <= 3; ++a) {
      for (std::int64_t b = -3; b <= 3; ++b) {
        SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b) + " onto 1/" +
                     std::to_string(start));
        RunningTotal total;
        if (start != 0) total.Add({1, start});
        const Fraction before = total.Total();
        const std::uint64_t generation = total.Generation();
        const std::optional<std::int64_t> units = total.UnitsOf(a, b);
        if (a <= 0 || b <= 0) {
          EXPECT_FALSE(units);
          EXPECT_EQ(total.Generation(), generation);
        } else {
          ASSERT_TRUE(units);
          ASSERT_TRUE(total.AddUnits(*units));
          std::vector<Fraction> notes;
          if (start != 0) notes.push_back({1, start});
          notes.push_back({a, b});
          const Fraction f = total.Total();
          EXPECT_EQ(std::to_string(f.Numerator) + "/" + std::to_string(f.Denominator),
                    PlainTotal(notes));
          continue;
        }
        EXPECT_EQ(total.Total(), before);
      }
    }
  }
}

TEST(NumeratorTest, GivesNBackAtTheEndOfItsScopeAndAroundEveryLentCall) {
  // Units added to a held N reach the total when the handle goes; a lent
  // call sees N whole, and the handle goes on from what the call left, also
  // when the call raised. Units are asked for in lent calls, as UnitsOf may
  // grow L and N with it.
  struct Raised {};
  RunningTotal total;
  {
    RunningTotal::Numerator n(total);
    std::int64_t units = 0;
    const auto units_of = [&](std::int64_t a, std::int64_t b) {
      n.Lend([&] { units = *total.UnitsOf(a, b); });
      return units;
    };
    ASSERT_TRUE(n.TryAdd(units_of(1, 1)));
    EXPECT_FALSE(n.TryAdd(INT64_MAX));
    n.Lend([&] {
      EXPECT_EQ(total.Total(), (Fraction{1, 1}));
      total.Add({1, 2});
    });
    ASSERT_TRUE(n.TryAdd(units_of(1, 2)));
    try {
      n.Lend([&] {
        total.Add({1, 4});
        throw Raised{};
      });
    } catch (const Raised&) {
    }
    ASSERT_TRUE(n.TryAdd(units_of(1, 8)));
  }
  EXPECT_EQ(total.Total(), (Fraction{19, 8}));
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
        // N = 2^40 over L = 2^41, then 1/4194319, a prime: L would be
        // 2^41 * 4194319, past 2^63, while N grown with it, 2^40 * 4194319,
        // still fits. Exactly 1/2 + 1/4194319, then + 1/2.
        FallbackCase{"LWouldOverflowWhileNFits",
                     {{1, 2 * k2To40}, {k2To40 - 1, 2 * k2To40}, {1, 4194319}, {1, 2}},
                     U128{4194319} << 41,
                     {4194320, 4194319}},
        // The same where the total is not positive when the note comes: the
        // fallback takes it over again only once it is.
        FallbackCase{"NWouldOverflowAfterAZeroTotal",
                     {{0, 1}, {1, k2To40}, {k2To40 - 1, k2To40}, {k2To22, 1}, {k2To22, 1}, {1, 2}},
                     U128{1} << 63 | U128{1} << 40,
                     {2 * (2 * k2To22 + 1) + 1, 2}}),
    [](const testing::TestParamInfo<FallbackCase>& row) { return std::string(row.param.where); });

}  // namespace
}  // namespace notesum

namespace notesum {
namespace {

__extension__ using I128 = __int128;

std::string Text(const Fraction& f) {
  return std::to_string(f.Numerator) + "/" + std::to_string(f.Denominator);
}

// Positive notes, some with large denominators so that joins must refuse.
std::vector<Fraction> PositiveNotes(std::mt19937_64& rng, int length, int style) {
  const std::int64_t kSmall[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 5, 7};
  std::vector<Fraction> notes;
  for (int i = 0; i < length; ++i) {
    Fraction f{1 + static_cast<std::int64_t>(rng() % 7), kSmall[rng() % std::size(kSmall)]};
    if (style >= 1 && rng() % 4 == 0) f.Denominator = 1 + static_cast<std::int64_t>(rng() % 100000);
    if (style >= 2 && rng() % 3 == 0) {
      f.Numerator = 1 + static_cast<std::int64_t>(rng() % 2147483647);
      f.Denominator = 1 + static_cast<std::int64_t>(rng() % 2147483647);
    }
    notes.push_back(f);
  }
  return notes;
}

// lcm and the common numerator of `notes` as the running total grows them,
// exactly; nothing when a step leaves 64 bits, where the total leaves N/L.
struct Common {
  I128 n;
  I128 l;
};
std::optional<Common> CommonOf(const std::vector<Fraction>& notes, std::size_t from,
                               std::size_t to) {
  I128 n = 0;
  I128 l = 1;
  for (std::size_t i = from; i < to; ++i) {
    const I128 b = notes[i].Denominator;
    I128 x = l;
    I128 y = b;
    while (y != 0) x = std::exchange(y, x % y);
    const I128 grown = l / x * b;
    if (grown > INT64_MAX || n * (grown / l) > INT64_MAX) return std::nullopt;
    n = n * (grown / l);
    l = grown;
    const I128 units = notes[i].Numerator * (l / b);
    if (units > INT64_MAX || n + units > INT64_MAX) return std::nullopt;
    n += units;
  }
  return Common{n, l};
}

TEST(JoinTest, AgreesWithAddFractionAtEverySplit) {
  std::mt19937_64 rng(1819);
  int joined = 0;
  int refused = 0;
  int must_refuse = 0;
  for (int list = 0; list < 600; ++list) {
    const int length = 1 + static_cast<int>(rng() % 24);
    const std::vector<Fraction> notes = PositiveNotes(rng, length, list % 3);
    const std::string plain = PlainTotal(notes);
    for (std::size_t split = 0; split <= notes.size(); ++split) {
      SCOPED_TRACE("list " + std::to_string(list) + " split " + std::to_string(split));
      RunningTotal first;
      RunningTotal later;
      try {
        for (std::size_t i = 0; i < split; ++i) first.Add(notes[i]);
        for (std::size_t i = split; i < notes.size(); ++i) later.Add(notes[i]);
      } catch (const Exception&) {
        continue;  // a half that overflows by itself: nothing to join
      }
      const Fraction before = first.Total();
      const std::uint64_t generation = first.Generation();
      // Where both halves stayed on N/L, the join must take them exactly
      // when the joined N and L fit.
      const auto a = CommonOf(notes, 0, split);
      const auto b = CommonOf(notes, split, notes.size());
      std::optional<bool> must_join;
      if (a && b) {
        I128 x = a->l;
        I128 y = b->l;
        while (y != 0) x = std::exchange(y, x % y);
        const I128 l = a->l / x * b->l;
        const I128 n = a->n * (l / a->l) + b->n * (l / b->l);
        must_join = l <= INT64_MAX && n <= INT64_MAX;
        ASSERT_TRUE(later.StayedOnCommonDenominator());
      }
      if (first.Join(later)) {
        ++joined;
        EXPECT_TRUE(must_join.value_or(true));
        ASSERT_EQ(Text(first.Total()), plain);
        // And it goes on from there as one total.
        std::vector<Fraction> more = notes;
        more.push_back({3, 8});
        try {
          first.Add({3, 8});
          EXPECT_EQ(Text(first.Total()), PlainTotal(more));
        } catch (const Exception& e) {
          EXPECT_EQ(e.KindName(), PlainTotal(more));
        }
        continue;
      }
      ++refused;
      EXPECT_FALSE(must_join.value_or(false));
      if (must_join) ++must_refuse;
      // Refused, changing nothing: the later notes are added one by one.
      EXPECT_EQ(first.Total(), before);
      EXPECT_EQ(first.Generation(), generation);
      try {
        for (std::size_t i = split; i < notes.size(); ++i) first.Add(notes[i]);
        EXPECT_EQ(Text(first.Total()), plain);
      } catch (const Exception& e) {
        EXPECT_EQ(e.KindName(), plain);
      }
    }
  }
  // The premise: both verdicts are met often.
  EXPECT_GT(joined, 1000);
  EXPECT_GT(refused, 300);
  EXPECT_GT(must_refuse, 100) << "splits of two clean halves whose N or L overflows";
}

TEST(JoinTest, JoinsEveryPairOfSmallCommonDenominators) {
  // Every relation two L's can have: equal, one a multiple of the other,
  // coprime, sharing some factors, and L2 = L1 * gcd(L1, L2) (2 and 4, 4 and
  // 16), where the factor L grows by equals L1. Random splits of long lists
  // seldom meet the small ones. A note a/b onto an empty total leaves N = a
  // over L = b unreduced; denominator 0 stands for a total with no notes.
  int joined = 0;
  for (std::int64_t l1 = 0; l1 <= 40; ++l1) {
    for (std::int64_t l2 = 0; l2 <= 40; ++l2) {
      for (const std::int64_t a1 : {1, 2, 3}) {
        for (const std::int64_t a2 : {1, 2, 5}) {
          SCOPED_TRACE(std::to_string(a1) + "/" + std::to_string(l1) + " then " +
                       std::to_string(a2) + "/" + std::to_string(l2));
          std::vector<Fraction> notes;
          RunningTotal first;
          RunningTotal later;
          if (l1 != 0) {
            first.Add({a1, l1});
            notes.push_back({a1, l1});
          }
          if (l2 != 0) {
            later.Add({a2, l2});
            notes.push_back({a2, l2});
          }
          ASSERT_TRUE(first.Join(later));
          ++joined;
          ASSERT_EQ(Text(first.Total()), PlainTotal(notes));
          // The joined total goes on over its own L: a note whose
          // denominator is one of the two, and one that is neither.
          for (const Fraction next : {Fraction{1, l1 == 0 ? 1 : l1}, Fraction{1, 27}}) {
            notes.push_back(next);
            first.Add(next);
            ASSERT_EQ(Text(first.Total()), PlainTotal(notes)) << "then " << Text(next);
          }
        }
      }
    }
  }
  EXPECT_EQ(joined, 41 * 41 * 9);
}

TEST(JoinTest, StartingOverForgetsTheNotesBefore) {
  RunningTotal total;
  total.Add({1, 4});
  total.Add({1, 6});
  total.StartOver();
  EXPECT_EQ(total.Total(), (Fraction{0, 1}));
  total.Add({1, 8});
  EXPECT_EQ(total.Total(), (Fraction{1, 8}));
  EXPECT_TRUE(total.StayedOnCommonDenominator());
  // Started over, it keeps its L of 24; restarted, it is 0/1 again, in a
  // new generation, and one more restart changes nothing.
  ASSERT_EQ(total.SinceStart()->common_denominator, 24);
  const std::uint64_t generation = total.Generation();
  total.Restart();
  EXPECT_EQ(total.SinceStart()->common_numerator, 0);
  EXPECT_EQ(total.SinceStart()->common_denominator, 1);
  EXPECT_GT(total.Generation(), generation);
  const std::uint64_t restarted = total.Generation();
  total.Restart();
  EXPECT_EQ(total.Generation(), restarted);
  // So is one that left its common denominator.
  total.Add({-1, 3});
  ASSERT_FALSE(total.StayedOnCommonDenominator());
  total.Restart();
  EXPECT_EQ(total.SinceStart()->common_denominator, 1);
  EXPECT_GT(total.Generation(), restarted);
  total.Add({1, 2});
  EXPECT_EQ(total.Total(), (Fraction{1, 2}));
}

TEST(JoinTest, RefusesATotalThatLeftItsCommonDenominator) {
  // -1/8 then 3/8 is 1/4 by value, but the one-by-one rule on a total that
  // went negative is not the rule on positive values: never joined.
  RunningTotal first;
  first.Add({1, 4});
  RunningTotal later;
  later.Add({-1, 8});
  later.Add({3, 8});
  EXPECT_FALSE(later.StayedOnCommonDenominator());
  EXPECT_FALSE(first.Join(later));
  EXPECT_EQ(first.Total(), (Fraction{1, 4}));
  // Nor onto one that is not kept as N/L now.
  RunningTotal negative;
  negative.Add({-1, 4});
  RunningTotal quarter;
  quarter.Add({1, 4});
  EXPECT_FALSE(negative.Join(quarter));
  EXPECT_EQ(negative.Total(), (Fraction{1, -4}));
  // Nor one that left it and came back: its total is the one-by-one rule's
  // on values that were not all positive.
  RunningTotal back;
  back.Add({1, 2});
  back.Add({-1, 4});  // 1/4, positive again: kept as N/L once more
  EXPECT_FALSE(back.StayedOnCommonDenominator());
  EXPECT_FALSE(first.Join(back));
  EXPECT_EQ(first.Total(), (Fraction{1, 4}));
  // Started over, it is a fresh run of notes, joined again.
  later.StartOver();
  EXPECT_TRUE(later.StayedOnCommonDenominator());
  later.Add({1, 2});
  EXPECT_TRUE(first.Join(later));
  EXPECT_EQ(first.Total(), (Fraction{3, 4}));
}

// Records every generation it is told of.
class Recorder final : public GenerationWatcher {
 public:
  void NewGeneration(std::uint64_t generation) override { told.push_back(generation); }
  std::vector<std::uint64_t> told;
};

TEST(JoinTest, EveryNewGenerationIsToldWithinItsStep) {
  // Random steps of every kind; after each, the watcher knows the total's
  // generation, and was told of each one once.
  std::mt19937_64 rng(20);
  Recorder recorder;
  RunningTotal total(&recorder);
  ASSERT_EQ(recorder.told, std::vector<std::uint64_t>{total.Generation()});
  for (int step = 0; step < 5000; ++step) {
    const std::uint64_t before = total.Generation();
    try {
      switch (rng() % 6) {
        case 0:
          total.Add(PositiveNotes(rng, 1, 1)[0]);
          break;
        case 1:
          total.Add({-1 - static_cast<std::int64_t>(rng() % 3), 4});
          break;
        case 2:
          if (const auto units = total.UnitsOf(1, 1 + static_cast<std::int64_t>(rng() % 50))) {
            total.AddUnits(*units);
          }
          break;
        case 3: {
          RunningTotal later;
          for (const Fraction& f : PositiveNotes(rng, 3, 1)) later.Add(f);
          total.Join(later);
          break;
        }
        case 4:
          total.Restart();
          break;
        default:
          total.StartOver();
          break;
      }
    } catch (const Exception&) {
      total.StartOver();
    }
    EXPECT_EQ(recorder.told.back(), total.Generation());
    EXPECT_GE(total.Generation(), before);
  }
  // Each generation told once, in order.
  for (std::size_t i = 1; i < recorder.told.size(); ++i) {
    ASSERT_EQ(recorder.told[i], recorder.told[i - 1] + 1) << i;
  }
  EXPECT_GT(recorder.told.size(), 1000u);
}

}  // namespace
}  // namespace notesum
