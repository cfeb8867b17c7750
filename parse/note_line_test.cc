#include <gtest/gtest.h>
#include "fraction/fraction.h"
TEST(P, Q) { EXPECT_EQ(notesum::Gcd(12, 32), 4); }
