#include "errors/never.h"

#include <gtest/gtest.h>

#include <csignal>

namespace notesum {
namespace never_test {
// In never_shipped_test.cc: whether the branch is taken.
bool InShippedForm(bool condition, int& evaluations);
}  // namespace never_test
namespace {

TEST(NeverTest, ABranchTakenEndsTheProcessNamingItsPlace) {
  int evaluations = 0;
  const auto holds = [&] {
    ++evaluations;
    return false;
  };
  EXPECT_FALSE(NOTESUM_NEVER(holds()));
  EXPECT_EQ(evaluations, 1);
  // Aborted, as a test or a fuzzer reports it, not by whatever follows.
  EXPECT_EXIT(
      {
        if (NOTESUM_NEVER(evaluations == 1)) evaluations = 2;
      },
      testing::KilledBySignal(SIGABRT),
      "errors/never_test.cc:[0-9]+: a branch believed never to run was taken: evaluations == 1");
}

TEST(NeverTest, TheShippedFormIsThePlainCondition) {
  int evaluations = 0;
  EXPECT_TRUE(never_test::InShippedForm(true, evaluations));
  EXPECT_FALSE(never_test::InShippedForm(false, evaluations));
  EXPECT_EQ(evaluations, 2);
}

}  // namespace
}  // namespace notesum
