#include <gtest/gtest.h>
TEST(Inspect, Placeholder) {}
