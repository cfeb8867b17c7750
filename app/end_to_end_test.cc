#include <gtest/gtest.h>
TEST(end_to_end_test, Placeholder) {}
