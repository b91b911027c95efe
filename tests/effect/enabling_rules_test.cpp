/*
 * Checks the enabling rules by comparing, for a set of inputs, which control slots come out
 * enabled against the slots enabled for the same render mode with every other input at its
 * default. One helper gathers the enabled slots and flags any slot reported twice. A second takes
 * the symmetric difference with that baseline. The table pins which slots each switch flips, and a
 * loop expects slots 90 to 93 flipped for every override item in each of the eight modes.
 */
#include "effect/enabling_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

namespace {

using brel::Enabling_Inputs;

// Every slot the rules report must appear once; the set of seen slots catches a rule list that
// sets one slot twice, even when both entries agree.
std::set<int32_t> enabled_slots(const Enabling_Inputs& inputs) {
  std::set<int32_t> seen, enabled;
  for (const brel::Enabling& e : brel::enabling_rules(inputs)) {
    EXPECT_TRUE(seen.insert(e.slot).second) << "slot " << e.slot << " set twice";
    if (e.enabled) {
      enabled.insert(e.slot);
    }
  }
  return enabled;
}

// The controls whose state differs from the one the same render mode gives with every switch at
// its default. The defaults of each mode are checked through the host.
std::set<int32_t> toggled(const Enabling_Inputs& inputs) {
  // The designated initialiser keeps only the render mode, so every other input takes its declared
  // default.
  const std::set<int32_t> a = enabled_slots({.render_mode = inputs.render_mode});
  const std::set<int32_t> b = enabled_slots(inputs);
  std::set<int32_t> diff;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                std::inserter(diff, diff.end()));
  return diff;
}

TEST(Enabling_Rules, EachSwitchTogglesItsControlsOnlyInTheModesThatUseThem) {
  const std::set<int32_t> transparent = {73, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84};
  // NaN is used because it fails every comparison, so transparency tests must treat it as
  // non-zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Enabling_Inputs inputs;
    std::set<int32_t> toggled;
  } cases[] = {
      {{.direct_shadows = false}, {12}},
      {{.render_mode = brel::render_mode_shadow_only, .point_shadows = false}, {23}},
      {{.has_environment_layer = true}, {27, 28, 29, 30, 33}},
      {{.render_mode = brel::render_mode_refraction_only, .has_environment_layer = true},
       {}},  // no lights, layer or not
      {{.render_mode = brel::render_mode_depthmap, .pre_blur_iterations = 1}, {49, 50}},
      {{.render_mode = brel::render_mode_normalmap, .discontinuity_detection = true}, {53}},
      // A normal texture disables pre blur and discontinuity detection whatever their values.
      {{.has_normal_texture = true, .pre_blur_iterations = 5, .discontinuity_detection = true},
       {51, 52}},
      {{.render_mode = brel::render_mode_surface_color, .has_surface_color_texture = true}, {60}},
      {{.render_mode = brel::render_mode_surface_color,
        .has_environment_layer = true,
        .pre_blur_iterations = 3,
        .transparency = 0.5},
       {}},
      {{.render_mode = brel::render_mode_normalmap,
        .has_surface_color_texture = true,
        .transparency = 1.0},
       {}},
      {{.render_mode = brel::render_mode_refraction_only, .transparency = 0.25}, transparent},
      {{.render_mode = brel::render_mode_caustix_only, .transparency = nan},
       transparent},  // NaN is not 0: transparent
      {{.render_mode = brel::render_mode_highlights_only, .transparency = 1.0}, {}},
  };
  for (const auto& c : cases) {
    // The pointer difference gives the failing case's index in the table.
    EXPECT_EQ(toggled(c.inputs), c.toggled) << "case " << &c - cases;
  }
  // Modes 0 to 7 with items 1 to 4 of "override all": each item is expected to flip the same four
  // slots.
  for (int32_t mode = 0; mode < 8; ++mode) {
    for (int32_t item = 1; item < 5; ++item) {
      EXPECT_EQ(toggled({.render_mode = brel::Render_Mode{mode}, .override_all = item}),
                (std::set<int32_t>{90, 91, 92, 93}))
          << "mode " << mode << " override all " << item;
    }
  }
}

}  // namespace
