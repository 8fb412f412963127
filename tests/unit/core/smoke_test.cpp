/*
 * Fails unless the tests are built with four-byte pointers.
 */
#include <gtest/gtest.h>
TEST(Build, IsI386) { EXPECT_EQ(sizeof(void *), 4u); }
