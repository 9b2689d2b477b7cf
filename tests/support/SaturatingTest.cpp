/*
 * Checks that byte arithmetic stops at its limits instead of wrapping.
 */
#include "support/Saturating.hpp"

#include <gtest/gtest.h>

namespace vantry {
namespace {

TEST(SaturatingTest, ClampsAtTheLargestCount) {
  EXPECT_EQ(saturatingAdd(kMaxBytes - 1, 1), kMaxBytes);
  EXPECT_EQ(saturatingAdd(kMaxBytes, kMaxBytes), kMaxBytes);
  EXPECT_EQ(saturatingAdd(2, 3), 5u);
  // The product is 2 to the power of 64, which wraps to 0 in plain 64-bit arithmetic.
  EXPECT_EQ(saturatingMultiply(1ull << 32, 1ull << 32), kMaxBytes);
  EXPECT_EQ(saturatingMultiply(kMaxBytes, 0), 0u);
  EXPECT_EQ(saturatingMultiply(1'000'000, 1'000'000), 1'000'000'000'000ull);
  EXPECT_EQ(saturatingSubtract(3, 5), 0u);
  EXPECT_EQ(saturatingSubtract(5, 3), 2u);
}

}  // namespace
}  // namespace vantry
