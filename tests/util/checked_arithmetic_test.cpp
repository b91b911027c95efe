/*
 * Checks the int64_t helpers: saturating_add and saturating_multiply clamp an overflowing result
 * to the maximum or minimum, whichever the true result's sign points to; saturating_product does
 * so across four factors; and checked_multiply returns whether the product fits, writing it to its
 * out parameter.
 */
#include "util/checked_arithmetic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace brel {
namespace {

constexpr int64_t most = std::numeric_limits<int64_t>::max();
constexpr int64_t least = std::numeric_limits<int64_t>::min();

TEST(Checked_Arithmetic, SumsSaturateAtTheEndOnTheirSide) {
  EXPECT_EQ(saturating_add(most - 1, 1), most);
  EXPECT_EQ(saturating_add(most, 1), most);
  EXPECT_EQ(saturating_add(most, most), most);
  EXPECT_EQ(saturating_add(least + 1, -1), least);
  EXPECT_EQ(saturating_add(least, -1), least);
  EXPECT_EQ(saturating_add(most, least), -1);
  EXPECT_EQ(saturating_add(40, 2), 42);
}

TEST(Checked_Arithmetic, ProductsSaturateByTheirSign) {
  EXPECT_EQ(saturating_multiply(int64_t{1} << 31, int64_t{1} << 31), int64_t{1} << 62);
  // 2^32 times 2^31 is 2^63, one past the maximum.
  EXPECT_EQ(saturating_multiply(int64_t{1} << 32, int64_t{1} << 31), most);
  EXPECT_EQ(saturating_multiply(-(int64_t{1} << 32), int64_t{1} << 31), least);
  EXPECT_EQ(saturating_multiply(-(int64_t{1} << 32), -(int64_t{1} << 31)), most);
  // least times -1 would be 2^63, which int64_t cannot hold, so it clamps to most.
  EXPECT_EQ(saturating_multiply(least, -1), most);
  EXPECT_EQ(saturating_multiply(0, most), 0);
  EXPECT_EQ(saturating_product(2147483647, 2147483647, 40, 100), most);
  EXPECT_EQ(saturating_product(1920, 1080, 40, 100), int64_t{1920} * 1080 * 40 * 100);
}

TEST(Checked_Arithmetic, CheckedProductsAnswerWhetherTheyFit) {
  int64_t product = 0;
  // The last product of a power of two that fits, and the first that does not.
  EXPECT_TRUE(checked_multiply(int64_t{1} << 40, int64_t{1} << 22, product));
  EXPECT_EQ(product, int64_t{1} << 62);
  EXPECT_FALSE(checked_multiply(int64_t{1} << 40, int64_t{1} << 23, product));
  EXPECT_TRUE(checked_multiply(most, 1, product));
  EXPECT_EQ(product, most);
  // most / 2 + 1 is 2^62, and doubling it gives 2^63, which does not fit.
  EXPECT_FALSE(checked_multiply(most / 2 + 1, 2, product));
}

}  // namespace
}  // namespace brel
