#include <gtest/gtest.h>
TEST(run_test, Placeholder) {}
