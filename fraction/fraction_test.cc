#include "fraction/fraction.h"
#include <gtest/gtest.h>
TEST(X, Y) { EXPECT_EQ(notesum::Gcd(12, 32), 4); }
