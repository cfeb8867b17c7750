#include <gtest/gtest.h>
TEST(report_test, Placeholder) {}
