/*
 * Tests the random value draws a fuzzer makes for effect parameters. Slider draws must cluster in
 * the slider, reach every decade of the valid range and its ends, and step a few units past each
 * end. Extreme draws must hit the limits of each numeric type, effective_value must clamp to the
 * range or fall back to the default for NaN, and Render_Budget must turn a frame size into a time
 * limit. Each test seeds its own Random, so results repeat run to run.
 */
#include "fuzz/value_draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "fuzz/host_run.h"

namespace brel::fuzz {
namespace {

// The share checks below scale with this count: 45% is 9,000 and 60% is 12,000 of the 20,000
// draws.
constexpr int draws = 20000;

// An integer slider like a "shadow softness": valid 0 to 100,000,000, slider 0 to 10.
std::vector<int32_t> softness_draws(uint64_t seed) {
  Random random(seed);
  std::vector<int32_t> values;
  for (int k = 0; k < draws; ++k) {
    values.push_back(integer_value(random, 0, 100000000, 0, 10));
  }
  return values;
}

TEST(Value_Draws, IntegerSlidersReachEveryDecadeOfTheValidRangeAndItsEnds) {
  const std::vector<int32_t> values = softness_draws(7);
  int in_slider = 0;
  std::set<int> decades;  // of values above the slider
  bool low_end = false;
  bool high_end = false;
  bool near_high_end = false;
  std::set<int32_t> beyond;
  for (const int32_t v : values) {
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 100000003);
    in_slider += v >= 0 && v <= 10;
    if (v > 10 && v <= 100000000) {
      // The decade is floor(log10 v): 11 gives 1 and 99,999,999 gives 7. Decade 8 can only come
      // from exactly 100,000,000, since larger values are excluded.
      decades.insert(static_cast<int>(std::floor(std::log10(static_cast<double>(v)))));
    }
    low_end = low_end || v == 0;
    high_end = high_end || v == 100000000;
    // This counts values within 100,000 below the top but not the top itself, so some draws must
    // land near the end as well as on it.
    near_high_end = near_high_end || (v < 100000000 && v >= 100000000 - 100000);
    if (v < 0 || v > 100000000) {
      beyond.insert(v);
    }
  }
  // Half stay where the slider shows, so the ordinary settings keep their coverage.
  EXPECT_GT(in_slider, draws * 45 / 100);
  EXPECT_LT(in_slider, draws * 60 / 100);
  EXPECT_EQ(decades, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(low_end);
  EXPECT_TRUE(high_end);
  EXPECT_TRUE(near_high_end);
  // The set must match exactly, so draws go at most three units past either end and reach each of
  // those values.
  EXPECT_EQ(beyond, (std::set<int32_t>{-3, -2, -1, 100000001, 100000002, 100000003}));
}

TEST(Value_Draws, ASmallIntegerRangeIsDrawnWhole) {
  // "occlusion radius": valid 1 to 100, slider 1 to 30.
  Random random(3);
  std::set<int32_t> seen;
  for (int k = 0; k < draws; ++k) {
    seen.insert(integer_value(random, 1, 100, 1, 30));
  }
  // With a valid range of 1 to 100, the draws go three below (-2) and three above (103).
  EXPECT_EQ(*seen.begin(), -2);
  EXPECT_EQ(*seen.rbegin(), 103);
  // Every integer between the extremes must appear, so the narrow range is covered with no gaps.
  for (int32_t v = -2; v <= 103; ++v) {
    EXPECT_EQ(seen.count(v), 1u) << v;
  }
}

TEST(Value_Draws, ASeedDrawsTheSameValuesEveryTime) {
  // The same seed must give an identical sequence, and a different seed a different one.
  EXPECT_EQ(softness_draws(11), softness_draws(11));
  EXPECT_NE(softness_draws(11), softness_draws(12));
}

TEST(Value_Draws, FloatSlidersReachEveryDecadeOfBothSignsAndTheEnds) {
  // "depth factor": valid -100,000,000 to 100,000,000, slider 0 to 1000.
  Random random(5);
  std::set<int> positive_decades;
  std::set<int> negative_decades;
  bool near_low_end = false;
  bool near_high_end = false;
  int in_slider = 0;
  for (int k = 0; k < draws; ++k) {
    bool in_range = false;
    const double v = parameter_value(random, -1e8, 1e8, 0, 1000, in_range);
    // The flag must agree with the value itself: a NaN, an infinity or a value outside ±1e8 must
    // report false.
    EXPECT_EQ(in_range, std::isfinite(v) && v >= -1e8 && v <= 1e8);
    in_slider += v >= 0 && v <= 1000;
    // Values below 1e-3 in magnitude are left out, so the lowest decade counted is -3 (0.0042
    // gives floor(-2.38) = -3), and 1e8 gives 8.
    if (in_range && std::abs(v) >= 1e-3) {
      const int decade = static_cast<int>(std::floor(std::log10(std::abs(v))));
      (v > 0 ? positive_decades : negative_decades).insert(decade);
    }
    near_low_end = near_low_end || (v > -1e8 && v < -1e8 + 1e5);
    near_high_end = near_high_end || (v < 1e8 && v > 1e8 - 1e5);
  }
  const std::set<int> every = {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(positive_decades, every);
  EXPECT_EQ(negative_decades, every);
  EXPECT_TRUE(near_low_end);
  EXPECT_TRUE(near_high_end);
  // More than 5,000 of the 20,000 draws must fall in the 0 to 1000 slider.
  EXPECT_GT(in_slider, draws / 4);
}

TEST(Value_Draws, DecadesKeepToARangeOfOneSign) {
  Random random(9);
  for (int k = 0; k < 1000; ++k) {
    // Every draw here must lie between the third argument (1e-3) and 1.
    const double v = spread_over_decades(random, 0.0, 1.0, 1e-3);
    ASSERT_GE(v, 1e-3);
    ASSERT_LE(v, 1.0);
    const double w = spread_over_decades(random, -1.0, 1e8, 1.0);
    ASSERT_GE(w, -1.0);
    ASSERT_LE(w, 1e8);
  }
}

// The runs that try a host which ignores the valid ranges reach every extreme of the types a
// host keeps values in.
TEST(Value_Draws, ExtremesCoverTheLimitsOfEveryType) {
  using d = std::numeric_limits<double>;
  using f = std::numeric_limits<float>;
  Random random(13);
  std::set<int32_t> integers;
  std::set<double> doubles;
  int double_nans = 0;
  std::set<float> floats;
  int float_nans = 0;
  std::set<int32_t> items;
  std::set<int32_t> checkboxes;
  std::set<double> fixed;
  for (int k = 0; k < 2000; ++k) {
    integers.insert(integer_extreme(random));
    const double v = float_extreme(random);
    if (std::isnan(v)) {
      ++double_nans;
    } else {
      doubles.insert(v);
    }
    const float c = colour_extreme(random);
    if (std::isnan(c)) {
      ++float_nans;
    } else {
      floats.insert(c);
    }
    items.insert(popup_extreme(random, 4));
    checkboxes.insert(checkbox_extreme(random));
    fixed.insert(fixed_extreme(random));
  }
  // Integer extremes are exactly the two lowest and two highest int32 values, nothing in between.
  EXPECT_EQ(integers, (std::set<int32_t>{INT32_MIN, INT32_MIN + 1, INT32_MAX - 1, INT32_MAX}));
  for (const double magnitude : {d::max(), d::min(), d::denorm_min(), double{f::max()},
                                 double{f::min()}, double{f::denorm_min()}, d::infinity()}) {
    EXPECT_EQ(doubles.count(magnitude), 1u) << magnitude;
    EXPECT_EQ(doubles.count(-magnitude), 1u) << -magnitude;
  }
  EXPECT_GT(double_nans, 0);
  for (const float magnitude : {f::max(), f::min(), f::denorm_min(), f::infinity()}) {
    EXPECT_EQ(floats.count(magnitude), 1u) << magnitude;
    EXPECT_EQ(floats.count(-magnitude), 1u) << -magnitude;
  }
  EXPECT_GT(float_nans, 0);
  // For four items the draws hit 0, -1, 5 and 6 around them and the int32 ends, and never 1 to 4.
  EXPECT_EQ(items, (std::set<int32_t>{INT32_MIN, -1, 0, 5, 6, INT32_MAX}));
  // Checkbox extremes are never 0 or 1, and exactly five distinct values appear.
  EXPECT_EQ(checkboxes.count(0) + checkboxes.count(1), 0u);
  EXPECT_EQ(checkboxes.size(), 5u);
  // The ends of 16.16 fixed point, which the host's rounding keeps exact.
  EXPECT_EQ(fixed, (std::set<double>{INT32_MIN / 65536.0, INT32_MAX / 65536.0}));
}

TEST(Value_Draws, TheEffectiveValueIsTheRangesNearerEndOrTheDefaultForNan) {
  // 2147483647 is above 0 to 100 and becomes 100, and -5 is below 1 and becomes 1.
  EXPECT_EQ(effective_value(2147483647, 0, 100, 0), 100);
  EXPECT_EQ(effective_value(-5, 1, 100, 16), 1);
  EXPECT_EQ(effective_value(50, 1, 100, 16), 50);
  EXPECT_EQ(effective_value(HUGE_VAL, -1e8, 1e8, 100.0), 1e8);
  EXPECT_EQ(effective_value(std::nan(""), -1e8, 1e8, 100.0), 100.0);
  // A subnormal inside the range is returned unchanged, not flushed to zero.
  EXPECT_EQ(effective_value(1e-310, 0.0, 1.0, 0.5), 1e-310);
}

TEST(Render_Budget, AFloorForSmallFramesAndARateForLargeOnes) {
  const Render_Budget budget{5.0, 30.0};
  EXPECT_EQ(budget.seconds(0), 5.0);
  // 100,000 pixels at 30 s per million is 3 s, below the 5 s floor, so the floor applies.
  EXPECT_EQ(budget.seconds(100000), 5.0);
  // 1920 × 1080 is 2,073,600 pixels, which gives about 62.2 s, above the floor.
  EXPECT_DOUBLE_EQ(budget.seconds(1920 * 1080), 30.0 * 1920 * 1080 / 1e6);
  EXPECT_EQ(budget.rule(),
            "a render fails when it takes longer than 5 s or 30 s for each million pixels of "
            "its frame, whichever is more");
}

}  // namespace
}  // namespace brel::fuzz
