#include "util/target_clones.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/vector_levels.h"

namespace {

using brel::Vector_Level;

// The setting lowers the processor's level and never raises it; a name it does not know (its
// case included) leaves the processor's, as no setting does.
TEST(Vector_Level, SettingOnlyLowersTheProcessorsLevel) {
  const auto lowered = brel::lowered_vector_level;
  EXPECT_EQ(lowered(Vector_Level::avx512, nullptr), Vector_Level::avx512);
  EXPECT_EQ(lowered(Vector_Level::avx512, "plain"), Vector_Level::plain);
  EXPECT_EQ(lowered(Vector_Level::avx512, "avx2"), Vector_Level::avx2);
  EXPECT_EQ(lowered(Vector_Level::avx512, "avx512"), Vector_Level::avx512);
  EXPECT_EQ(lowered(Vector_Level::avx2, "avx512"), Vector_Level::avx2);
  EXPECT_EQ(lowered(Vector_Level::plain, "avx2"), Vector_Level::plain);
  EXPECT_EQ(lowered(Vector_Level::avx2, "AVX2"), Vector_Level::avx2);
  EXPECT_EQ(lowered(Vector_Level::avx2, ""), Vector_Level::avx2);
  EXPECT_EQ(lowered(Vector_Level::avx512, "avx2 "), Vector_Level::avx512);
}

// A level above the supported one is held to it; a scope gives back the level before it.
TEST(Vector_Level, SetLevelsStayWithinTheSupportedOneAndScopesRestoreTheirs) {
  const Vector_Level supported = brel::supported_vector_level();
  const Vector_Level before = brel::vector_level();
  {
    const brel::Vector_Level_Scope plain(Vector_Level::plain);
    EXPECT_EQ(brel::vector_level(), Vector_Level::plain);
    {
      const brel::Vector_Level_Scope widest(brel::widest_vector_level);
      EXPECT_EQ(brel::vector_level(), supported);
    }
    EXPECT_EQ(brel::vector_level(), Vector_Level::plain);
#if BREL_AVX2_ROWS
    EXPECT_FALSE(brel::cpu_has_avx2());
    EXPECT_FALSE(brel::cpu_has_avx2_fma());
    EXPECT_FALSE(brel::cpu_has_avx512());
#endif
  }
  EXPECT_EQ(brel::vector_level(), before);
}

BREL_VECTOR_BODY int64_t add_row(const std::vector<int32_t>& row, int64_t& sum) {
  for (const int32_t value : row) {
    sum += value;
  }
  return static_cast<int64_t>(row.size());
}

// Each build of a body takes its arguments as the body declares them, references included,
// and gives back its result.
TEST_AT_EVERY_VECTOR_LEVEL(Vector_Level, ClonesPassArgumentsAndResultsAsTheBodyDeclares) {
  const std::vector<int32_t> row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  int64_t sum = 100;
  EXPECT_EQ(brel::with_avx2_clone<add_row>(row, sum), 11);
  EXPECT_EQ(sum, 166);
}

}  // namespace
