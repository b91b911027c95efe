#include "kernel/kernel_smooth_shadows_cpu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "support/float_layer.h"
#include "support/standalone_render.h"
#include "support/vector_levels.h"

namespace {

using brel::Kernel_Smooth_Shadows;
using brel::test::Float_Layer;
using brel::test::Standalone_Render;
using brel::test::values_of;

// One pass with the plain pixel rule from `source` into `target`, copies of the layer's values.
void reference_pass(const Kernel_Smooth_Shadows::Parameters_In& in, std::vector<float>& source,
                    std::vector<float>& target) {
  const brel::Layer<float> view = brel::test::view_of(source, in.shadow);
  for (int64_t y = 0; y < in.depth.height; ++y) {
    for (int64_t x = 0; x < in.depth.width; ++x) {
      float& out = target[y * in.shadow.width + x];
      out = brel::smooth_shadows_pixel_reference(view, x, y, out, in);
    }
  }
}

// The passes one by one with the plain pixel rule.
std::vector<float> reference_passes(const Kernel_Smooth_Shadows::Parameters_In& in,
                                    int64_t passes) {
  std::vector<float> source = values_of(in.shadow);
  std::vector<float> target = source;
  for (int64_t pass = 0; pass < passes; ++pass) {
    reference_pass(in, source, target);
    std::swap(source, target);
  }
  return source;
}

// The passes one by one until the layer settles: a pass that changes nothing, or one that
// brings it back to its state two passes before, decides all later ones. `settled` tells which
// (0: neither within `passes`, 1: unchanged, 2: back).
std::vector<float> settled_passes(const Kernel_Smooth_Shadows::Parameters_In& in, int64_t passes,
                                  int& settled) {
  std::vector<float> before = values_of(in.shadow);
  std::vector<float> now = before;
  std::vector<float> next = now;
  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  settled = 0;
  for (int64_t pass = 1; pass <= passes; ++pass) {
    // `next` holds the values of `now`, which a skipped pixel keeps.
    reference_pass(in, now, next);
    if (same(next, now)) {
      settled = 1;
      return next;
    }
    if (pass >= 2 && same(next, before)) {
      settled = 2;
      return (passes - pass) % 2 == 0 ? next : now;
    }
    before = now;
    now = next;
  }
  return now;
}

// A depth layer of w × h on a few levels with holes of no surface (or flat: one surface, where
// rounding often ends the passes alternating between two states), and a shadow layer of values
// in and beyond 0 .. 1 (0 often, so that both translucent rules fire).
struct Random_Layers {
  Random_Layers(const brel::Render_Context& context, std::mt19937& random, int64_t w, int64_t h,
                bool flat = false)
      : depth(context, w, h), shadow(context, w, h) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    depth.fill([&](int64_t, int64_t) {
      const float r = flat ? 0.5f : unit(random);
      return r < 0.15f ? 0.0f : (r < 0.6f ? 10.0f : 10.0f + 3.0f * r);
    });
    shadow.fill([&](int64_t, int64_t) {
      const float r = unit(random);
      return r < 0.3f ? 0.0f : 1.4f * r - 0.2f;
    });
  }

  Float_Layer depth;
  Float_Layer shadow;
};

// Depth on two levels with holes of no surface, and shadow values in and beyond 0 .. 1, so that
// every rule of both kinds fires; a layer larger than the depth keeps its extra cells.
TEST_AT_EVERY_VECTOR_LEVEL(Smooth_Shadows, PassesFollowThePixelRuleAtEveryThreadCount) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const int64_t threads : brel::test::thread_counts) {
    for (const auto& [opaque, skip, passes, scale, expected_passes] :
         std::vector<std::tuple<bool, bool, int64_t, float, int64_t>>{
             {true, false, 3, 1.0f, 3},
             {true, true, 2, 1.0f, 2},
             {false, true, 5, 1.0f, 5},
             {false, false, 20, 0.5f, 2}}) {
      Standalone_Render render(threads);
      Float_Layer depth(render.context, 37, 23, scale);
      depth.fill([&](int64_t, int64_t) {
        const float r = unit(random);
        return r < 0.15f ? 0.0f : (r < 0.6f ? 10.0f : 10.0f + 3.0f * r);
      });
      Float_Layer shadow(render.context, 39, 24);
      shadow.fill([&](int64_t, int64_t) {
        const float r = unit(random);
        return r < 0.3f ? 0.0f : 1.4f * r - 0.2f;
      });
      Kernel_Smooth_Shadows kernel;
      kernel.parameters_in = {depth.view, shadow.view, passes, 141.42136f, skip, opaque};
      const std::vector<float> expected = reference_passes(kernel.parameters_in, expected_passes);
      kernel.execute(render.context);
      EXPECT_EQ(values_of(shadow.view), expected)
          << threads << " threads, opaque " << opaque << ", " << passes << " passes";
    }
  }
}

TEST(Smooth_Shadows, PassCountsFromSoftnessAndResolution) {
  // Softness 1 at full resolution: one pass for the shadow, none for the translucent layer.
  EXPECT_EQ(brel::smooth_shadows_opaque_passes(1, 1.0f), 1);
  EXPECT_EQ(brel::smooth_shadows_translucent_passes(1, 0.0f, 1.0f), 0);
  // Softness 4 and "shadow softness" 3: 4 and 5 at full resolution, 8 and 10 at half, which
  // the cube of the mean scale turns into one pass each.
  EXPECT_EQ(brel::smooth_shadows_opaque_passes(4, 1.0f), 4);
  EXPECT_EQ(brel::smooth_shadows_translucent_passes(4, 3.0f, 1.0f), 5);
  EXPECT_EQ(brel::smooth_shadows_opaque_passes(4, 0.5f), 8);
  EXPECT_EQ(brel::smooth_shadows_translucent_passes(4, 3.0f, 0.5f), 10);
  EXPECT_EQ(brel::smooth_shadows_pass_count(8, 0.5f, 0.5f), 1);
  EXPECT_EQ(brel::smooth_shadows_pass_count(20, 0.5f, 0.5f), 2);
  // Nothing that is not a number, negative or beyond any render reaches a conversion.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(brel::smooth_shadows_opaque_passes(4, 0.0f), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(brel::smooth_shadows_opaque_passes(-4, 1.0f), 0);
  EXPECT_EQ(brel::smooth_shadows_opaque_passes(4, nan), 0);
  EXPECT_EQ(brel::smooth_shadows_translucent_passes(0, infinity, 1.0f),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(brel::smooth_shadows_pass_count(5, nan, 1.0f), 0);
}

// One pass of each rule over a hand-worked 3 × 1 layer: a step in depth between the first two
// pixels (threshold 0.005 × depth scale × sqrt 2 ≈ 0.707 at a depth scale of 100).
TEST(Smooth_Shadows, RulesAtADepthStep) {
  Standalone_Render render(1);
  Float_Layer depth(render.context, 3, 1);
  depth.fill([](int64_t x, int64_t) { return x == 0 ? 5.0f : 1.0f; });
  for (const bool opaque : {true, false}) {
    Float_Layer shadow(render.context, 3, 1);
    shadow.fill([](int64_t x, int64_t) { return x == 0 ? 0.0f : (x == 1 ? 1.0f : 0.5f); });
    Kernel_Smooth_Shadows kernel;
    kernel.parameters_in = {depth.view, shadow.view, 1, 100.0f, false, opaque};
    kernel.execute(render.context);
    // Pixel 0 (lit, on top): opaque, its lower neighbour is another surface and counts as
    // itself; translucent, a surface below a lit centre counts 0 as well.
    EXPECT_EQ(shadow.at(0, 0), 0.0f);
    // Pixel 1 (shadowed, below): opaque, the upper neighbour counts as itself (1); translucent,
    // a surface above a shadowed centre counts as the centre too.
    EXPECT_FLOAT_EQ(shadow.at(1, 0), 0.2f * (1.0f + 1.0f + 1.0f + 1.0f + 0.5f));
    EXPECT_FLOAT_EQ(shadow.at(2, 0), 0.2f * (0.5f + 1.0f + 0.5f + 0.5f + 0.5f));
  }
}

// The translucent rule clamps neighbours, not the centre; the opaque rule clamps nothing.
TEST(Smooth_Shadows, OnlyTranslucentNeighboursAreClamped) {
  Standalone_Render render(1);
  Float_Layer depth(render.context, 2, 1);
  depth.fill([](int64_t, int64_t) { return 1.0f; });
  for (const bool opaque : {true, false}) {
    Float_Layer shadow(render.context, 2, 1);
    shadow.fill([](int64_t x, int64_t) { return x == 0 ? 2.0f : -1.0f; });
    Kernel_Smooth_Shadows kernel;
    kernel.parameters_in = {depth.view, shadow.view, 1, 100.0f, false, opaque};
    kernel.execute(render.context);
    EXPECT_FLOAT_EQ(shadow.at(0, 0),
                    opaque ? 0.2f * (2.0f * 4.0f - 1.0f) : 0.2f * (2.0f + 3.0f + 0.0f));
  }
}

TEST(Smooth_Shadows, EmptyLayersAndZeroPassesLeaveEverythingAlone) {
  Standalone_Render render(2);
  Float_Layer depth(render.context, 4, 4);
  depth.fill([](int64_t x, int64_t) { return static_cast<float>(x); });
  Float_Layer shadow(render.context, 4, 4);
  shadow.fill([](int64_t x, int64_t y) { return static_cast<float>(x * y) * 0.1f; });
  const std::vector<float> before = values_of(shadow.view);
  Kernel_Smooth_Shadows kernel;
  kernel.parameters_in = {depth.view, shadow.view, 0, 100.0f, false, true};
  kernel.execute(render.context);
  EXPECT_EQ(values_of(shadow.view), before);
  kernel.parameters_in.passes = 5;
  kernel.parameters_in.depth = brel::empty_layer<float>();
  kernel.execute(render.context);
  EXPECT_EQ(values_of(shadow.view), before);
  kernel.parameters_in.depth = depth.view;
  kernel.parameters_in.shadow = brel::empty_layer<float>();
  kernel.execute(render.context);
  EXPECT_EQ(kernel.workload(), 16 * 4);
}

// Blocks of passes run as waves down bands of rows and fill the seams between them afterwards;
// every pass count, block size and band count must give the passes one by one, on layers down
// to a single pixel, row or column (where the bands are as few as the rows allow).
TEST_AT_EVERY_VECTOR_LEVEL(Smooth_Shadows, BlockedPassesFollowThePassesOneByOne) {
  std::mt19937 random(5);
  for (const int64_t threads : brel::test::thread_counts) {
    Standalone_Render render(threads);
    for (const auto& [w, h] : std::vector<std::pair<int64_t, int64_t>>{
             {1, 1}, {1, 40}, {41, 1}, {2, 3}, {37, 23}, {7, 64}, {33, 9}}) {
      for (const int64_t block : {1, 2, 3, 5, 16}) {
        for (int rule = 0; rule < 4; ++rule) {
          Random_Layers layers(render.context, random, w, h);
          Float_Layer other(render.context, w, h);
          Kernel_Smooth_Shadows::Parameters_In in{.depth = layers.depth.view,
                                                  .shadow = layers.shadow.view,
                                                  .passes = 0,
                                                  .depth_scale = 141.42136f,
                                                  .skip_zero_depth = rule % 2 == 1,
                                                  .opaque = rule < 2};
          const int64_t passes = 1 + static_cast<int64_t>(random() % 12);
          const std::vector<float> expected = reference_passes(in, passes);
          // Pixels a pass skips keep what the target holds: the layer's own values.
          other.fill([&](int64_t x, int64_t y) { return layers.shadow.at(x, y); });
          brel::smooth_shadows_passes(render.context, in, layers.shadow.view, other.view, passes,
                                      block);
          EXPECT_EQ(values_of(passes % 2 == 0 ? layers.shadow.view : other.view), expected)
              << threads << " threads, " << w << " x " << h << ", block " << block << ", rule "
              << rule << ", " << passes << " passes";
        }
      }
    }
  }
}

// Counts beyond any render's patience end as soon as the layer settles, with the result of the
// passes one by one: unchanged, or alternating between two states, where the parity of the
// count picks the state.
TEST_AT_EVERY_VECTOR_LEVEL(Smooth_Shadows, PassesStopWhereTheLayerSettles) {
  std::mt19937 random(17);
  int settled_counts[3] = {};
  for (const int64_t threads : brel::test::thread_counts) {
    Standalone_Render render(threads);
    for (int trial = 0; trial < 120; ++trial) {
      const int64_t w = 1 + static_cast<int64_t>(random() % 9);
      const int64_t h = 1 + static_cast<int64_t>(random() % 9);
      const int rule = trial % 4;
      const int64_t passes =
          trial % 3 == 0 ? 100000000 + trial % 2 : (trial % 3 == 1 ? 50 + trial : 7);
      Random_Layers layers(render.context, random, w, h, trial % 5 < 2);
      Kernel_Smooth_Shadows kernel;
      kernel.parameters_in = {layers.depth.view, layers.shadow.view, passes,
                              141.42136f,        rule % 2 == 1,      rule < 2};
      int settled = 0;
      // Counts this large lose their last digits to single precision.
      const std::vector<float> expected = settled_passes(
          kernel.parameters_in, brel::smooth_shadows_pass_count(passes, 1.0f, 1.0f), settled);
      ++settled_counts[settled];
      kernel.execute(render.context);
      EXPECT_EQ(values_of(layers.shadow.view), expected)
          << threads << " threads, " << w << " x " << h << ", rule " << rule << ", " << passes
          << " passes, settled " << settled;
    }
  }
  // Counts that end before the layer settles and counts that end unchanged were both met.
  EXPECT_GT(settled_counts[0], 0);
  EXPECT_GT(settled_counts[1], 0);
}

// On one surface the passes average; rounding leaves these layers (found by a search over
// random ones) alternating between two states after some 70 and 120 passes, and the parity of
// the count decides which they end in.
TEST(Smooth_Shadows, PassesStopWhereTheLayerAlternates) {
  const std::vector<std::vector<float>> layers{
      {0x1p+0f, 0x1.8p-8f, 0x0p+0f, 0x1p+1f, 0x1p-18f, 0x1.8p-8f, 0x1p-10f, 0x0p+0f, 0x1p-10f},
      {-0x1.e32c3p-1f, -0x1.23a808p-1f, 0x1.33da5p-3f, 0x1.1a18p-7f, -0x1.245852p-1f, 0x1.c33d7p-2f,
       -0x1.7c1234p-2f, -0x1.d96adp-4f, 0x1.159bap-3f, -0x1.9dd188p-1f, -0x1.8c6702p-1f,
       0x1.580c48p-2f, -0x1.de723p-3f, -0x1.b0dbecp-2f, 0x1.49f07p-3f, -0x1.8cd4cp-4f}};
  for (const int64_t threads : brel::test::thread_counts) {
    Standalone_Render render(threads);
    for (const std::vector<float>& values : layers) {
      const int64_t side = values.size() == 9 ? 3 : 4;
      for (const int64_t passes : {int64_t{100000000}, int64_t{100000001}, int64_t{130},
                                   int64_t{131}, std::numeric_limits<int64_t>::max()}) {
        Float_Layer depth(render.context, side, side);
        depth.fill([](int64_t, int64_t) { return 10.0f; });
        Float_Layer shadow(render.context, side, side);
        shadow.fill([&](int64_t x, int64_t y) { return values[y * side + x]; });
        Kernel_Smooth_Shadows kernel;
        kernel.parameters_in = {depth.view, shadow.view, passes, 141.42136f, false, true};
        int settled = 0;
        // Counts this large lose their last digits to single precision.
        const std::vector<float> expected = settled_passes(
            kernel.parameters_in, brel::smooth_shadows_pass_count(passes, 1.0f, 1.0f), settled);
        EXPECT_EQ(settled, 2);
        // Blocks of any size end where the passes one by one would leave the result.
        const int64_t count = brel::smooth_shadows_pass_count(passes, 1.0f, 1.0f);
        for (const int64_t block : {1, 3, 4}) {
          Float_Layer first(render.context, side, side);
          first.fill([&](int64_t x, int64_t y) { return values[y * side + x]; });
          Float_Layer second(render.context, side, side);
          second.fill([&](int64_t x, int64_t y) { return values[y * side + x]; });
          kernel.parameters_in.shadow = first.view;
          brel::smooth_shadows_passes(render.context, kernel.parameters_in, first.view, second.view,
                                      count, block);
          EXPECT_EQ(values_of(count % 2 == 0 ? first.view : second.view), expected)
              << threads << " threads, " << passes << ", block " << block;
        }
        kernel.parameters_in.shadow = shadow.view;
        kernel.execute(render.context);
        EXPECT_EQ(values_of(shadow.view), expected) << threads << " threads, " << passes;
      }
    }
  }
}

}  // namespace
