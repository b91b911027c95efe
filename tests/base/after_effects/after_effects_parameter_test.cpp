/*
 * Tests how After Effects parameters read, correct and write their values through a simulated
 * host. `Effect_Host` declares the effect's controls once with `params_setup`; each `command` then
 * builds a new factory and `Parameter_Set` over either the host's parameter array or none, so that
 * a read goes to the array or to a checkout and check-in. Tests compare the host's call counts,
 * its checkout records, the log and `imbalance()`. Later groups feed values no conforming host
 * should send and check that each one is replaced by a range end or a default and reported once
 * per control per command. They also cover whether a layer is present on hosts of different
 * versions, and interface changes written back through the host.
 */
#include "base/after_effects/after_effects_parameter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/after_effects/after_effects_parameter_factory.h"
#include "base/after_effects/after_effects_parameter_setup.h"
#include "base/after_effects/helper/ae_exception.h"
#include "base/log.h"
#include "effect/parameter_set.h"
#include "simulated_host.h"

namespace {

using brel::Parameter_Factory_After_Effects;
using brel::Parameter_Set;
using brel::sim::Host_Identity;
using brel::sim::Id;
using brel::sim::Simulated_Host;
using brel::sim::Slot;
namespace fn = brel::sim::fn;
using ::testing::HasSubstr;

// The next call of `function` answers `code`.
void fail_next(Simulated_Host& host, const char* function, int32_t code) {
  // The third argument of `inject` is the call number that fails; the count so far plus one is the
  // next call.
  host.inject(function, code, host.calls(function) + 1);
}

// Empty when the log holds no messages yet.
std::string last_log_line() {
  const auto messages = brel::global_log().recent_messages();
  return messages.empty() ? std::string() : messages.back();
}

// A host that knows the effect's 95 controls; each command builds the parameter set anew over
// that command's records, as the effect does.
class Effect_Host {
 public:
  explicit Effect_Host(Host_Identity identity) : host(identity) {
    // No parameter array at setup: the factory only describes the controls, and `params_setup`
    // registers them with the host.
    Parameter_Factory_After_Effects setup_factory(host.in_data(), nullptr, nullptr);
    Parameter_Set declared(setup_factory, brel::Host_Context{});
    brel::params_setup(host.in_data(), host.out_data(), declared.parameters());
  }

  // A new command, with the host's parameter array or (render-like) without one.
  Parameter_Set& command(bool with_array = true) {
    PF_ParamDef** params = host.begin_command();
    // The old set is dropped first, so that no set outlives the factory it was built over.
    set.reset();
    factory = std::make_unique<Parameter_Factory_After_Effects>(
        host.in_data(), with_array ? params : nullptr, nullptr);
    set = std::make_unique<Parameter_Set>(*factory, brel::Host_Context{});
    return *set;
  }

  brel::sim::Parameter_Store& store() { return host.parameters(); }

  Simulated_Host host;
  std::unique_ptr<Parameter_Factory_After_Effects> factory;
  std::unique_ptr<Parameter_Set> set;
};

TEST(Parameter_Values, EveryKindReadsTheHostValueWithItsConversion) {
  Effect_Host effect(Host_Identity::after_effects());
  effect.store().set_popup("render mode", 6);
  effect.store().set_popup("override all", 4);
  // Slot numbers are one below host indices: `Slot{1}` is the depth factor, which is checked out
  // at host index 2.
  effect.store().set_float(Slot{1}, 123.25);
  effect.store().set_angle("direct light angle", -45.5);
  effect.store().set_checkbox("quick mode", false);
  effect.store().set_checkbox(Slot{52}, true);
  effect.store().set_int("occlusion radius", 23);
  effect.store().set_int("point light/shadow softness", 7);
  effect.store().set_float(Slot{50}, 0.1);

  for (const bool with_array : {true, false}) {
    SCOPED_TRACE(with_array ? "with the array" : "without the array");
    Parameter_Set& set = effect.command(with_array);
    // Counted after the set is built, so only the reads below count: 13 checkouts with the array
    // as well as without it.
    const int64_t checkouts = effect.host.calls(fn::checkout_param);
    EXPECT_EQ(set.slot<brel::Slot::render_mode>().value(), 6);  // the host holds 7
    EXPECT_EQ(set.slot<brel::Slot::override_all>().value(), 4);
    EXPECT_EQ(set.slot<brel::Slot::depth_channel>().value(), 0);
    EXPECT_EQ(set.slot<brel::Slot::depth_factor>().value(), 123.25);
    EXPECT_EQ(set.slot<brel::Slot::pre_blur_threshold>().value(),
              0.1);  // a double, not narrowed on the way
    EXPECT_EQ(set.slot<brel::Slot::direct_light_angle>().value(), -45.5);
    EXPECT_FALSE(set.slot<brel::Slot::occlusion_quick_mode>().value());
    EXPECT_TRUE(set.slot<brel::Slot::discontinuity_detection>().value());
    EXPECT_TRUE(set.slot<brel::Slot::direct_shadows>().value());
    EXPECT_EQ(set.slot<brel::Slot::occlusion_radius>().value(), 23);
    EXPECT_EQ(set.slot<brel::Slot::point_shadow_softness>().value(), 7);
    EXPECT_EQ(set.slot<brel::Slot::direct_shadow_softness>().value(), 0);
    EXPECT_EQ(set.slot<brel::Slot::shading_shadow_softness>().value(), 0);
    // One checkout and one check-in per read.
    EXPECT_EQ(effect.host.calls(fn::checkout_param) - checkouts, 13);
    EXPECT_EQ(effect.host.calls(fn::checkin_param), effect.host.calls(fn::checkout_param));
    EXPECT_EQ(effect.host.imbalance(), "");
  }
}

TEST(Parameter_Values, PointsArriveInPixelsOfTheCurrentLayerUnscaledByTheEffect) {
  Effect_Host effect(Host_Identity::after_effects());
  effect.host.set_layer_size(1920, 1080);
  effect.host.set_downsample(1, 2, 1, 2);
  {
    const brel::Point_2d_Value p =
        effect.command().slot<brel::Slot::point_light_position>().value();
    // The 1920 by 1080 layer at half size is 960 by 540, and 50 % of that is 480 by 270.
    EXPECT_EQ(p.x, 480.0);  // the 50 % default of the half-size layer
    EXPECT_EQ(p.y, 270.0);
  }
  // The stored -3, 4.5 arrives as -1.5, 2.25: halved by the host's 1/2 downsample and not scaled
  // again by the effect.
  effect.store().set_point("position", -3.0, 4.5);
  const brel::Point_2d_Value p = effect.command().slot<brel::Slot::point_light_position>().value();
  EXPECT_EQ(p.x, -1.5);
  EXPECT_EQ(p.y, 2.25);
}

// After Effects hands colours over in float through the colour suite, Premiere Pro as bytes.
TEST(Parameter_Values, ColoursComeInFloatUnderAfterEffectsAndFromTheByteUnderPremiere) {
  Effect_Host effect(Host_Identity::after_effects());
  // `PF_PixelFloat` lists alpha first, so this is red 1.5, green 0.25, blue 0; red above 1 is kept
  // as it came.
  effect.store().set_color_float("surface color", PF_PixelFloat{0.0f, 1.5f, 0.25f, 0.0f});
  const brel::Rgb_Value c = effect.command(false).slot<brel::Slot::surface_color>().value();
  EXPECT_EQ(c.red, 1.5f);
  EXPECT_EQ(c.green, 0.25f);
  EXPECT_EQ(c.blue, 0.0f);
  EXPECT_EQ(effect.host.acquires("PF ColorParamSuite", 1), 1);
  EXPECT_EQ(effect.host.imbalance(), "");

  Effect_Host premiere(Host_Identity::premiere());
  // `PF_Pixel` lists alpha first too: red 255, green 128 and blue 0 become 1.0, 128/255 and 0.
  premiere.store().set_color(Slot{7}, PF_Pixel{255, 255, 128, 0});
  const brel::Rgb_Value p = premiere.command().slot<brel::Slot::direct_light_color>().value();
  EXPECT_EQ(p.red, 1.0f);
  EXPECT_EQ(p.green, 128.0f / 255.0f);
  EXPECT_EQ(p.blue, 0.0f);
  EXPECT_EQ(premiere.host.acquires("PF ColorParamSuite", 1), 0);
}

TEST(Parameter_Values, ReadsTakeTheCurrentTimeOrTheGivenOne) {
  Effect_Host effect(Host_Identity::after_effects());
  // The host's current time of 100 in steps of 5 on a scale of 30 is passed with each checkout.
  effect.host.set_time(100, 5, 30);
  Parameter_Set& set = effect.command();
  set.slot<brel::Slot::depth_factor>().value();
  auto calls = effect.host.checkout_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().index, 2);
  EXPECT_EQ(calls.back().what_time, 100);
  EXPECT_EQ(calls.back().time_step, 5);
  EXPECT_EQ(calls.back().time_scale, 30u);

  const auto& bound = dynamic_cast<const brel::Parameter_AE&>(set.slot<brel::Slot::depth_factor>());
  // An explicit time replaces the current one in the checkout.
  bound.get_ae_param(bound.index, 7);
  EXPECT_EQ(effect.host.checkout_calls().back().what_time, 7);
  EXPECT_EQ(effect.host.imbalance(), "");
}

TEST(Parameter_Values, AnInterfaceOnlyControlIsReadFromTheArrayUnlessATimeIsGiven) {
  Simulated_Host host(Host_Identity::after_effects());
  brel::Int_Parameter_Description d("counter", "", 1);
  d.ui_only = true;
  {
    Parameter_Factory_After_Effects factory(host.in_data(), nullptr, nullptr);
    auto declared = factory.create_int(d);
    brel::params_setup(host.in_data(), host.out_data(), {declared.get()});
  }
  host.parameters().set_int(Slot{0}, 41);
  Parameter_Factory_After_Effects factory(host.in_data(), host.begin_command(), nullptr);
  auto counter = factory.create_int(d);
  // An interface-only control with the array is read from it without any checkout.
  EXPECT_EQ(counter->value(), 41);
  EXPECT_EQ(host.calls(fn::checkout_param), 0);
  // Given a time, the same control is checked out of the host.
  dynamic_cast<brel::Parameter_AE&>(*counter).get_ae_param(1, 0);
  EXPECT_EQ(host.calls(fn::checkout_param), 1);
  EXPECT_EQ(host.imbalance(), "");
}

TEST(Parameter_Values, ARefusedCheckoutIsAHostErrorWithItsWarningLine) {
  Effect_Host effect(Host_Identity::after_effects());
  Parameter_Set& set = effect.command();
  // With no call number the failure hits the read below; the read at the end of the test succeeds
  // again, at gamma's default of 1.0.
  effect.host.inject(fn::checkout_param, PF_Err_INVALID_INDEX);
  try {
    set.slot<brel::Slot::gamma_correction>().value();
    FAIL() << "no exception";
  } catch (const brel::Exception_After_Effects& e) {
    EXPECT_EQ(e.code(), PF_Err_INVALID_INDEX);
    EXPECT_STREQ(e.what(), "PF_CHECKOUT_PARAM() failed");
  }
  EXPECT_EQ(last_log_line(),
            "-**### WARNING ###**-: After Effects Error: PF_Err_INVALID_INDEX (513). Thrown in "
            "file base/after_effects/after_effects_parameter line 77. PF_CHECKOUT_PARAM() "
            "failed\n");
  // A refused checkout has nothing to check in.
  EXPECT_EQ(effect.host.calls(fn::checkin_param), 0);
  EXPECT_EQ(effect.host.imbalance(), "");
  // The next read works again.
  EXPECT_EQ(set.slot<brel::Slot::gamma_correction>().value(), 1.0);
}

TEST(Parameter_Values, ARefusedCheckInIsLoggedAndTheValueStillArrives) {
  Effect_Host effect(Host_Identity::after_effects());
  Parameter_Set& set = effect.command();
  effect.host.inject(fn::checkin_param, PF_Err_BAD_CALLBACK_PARAM);
  // The check-in failure is only logged, and the read still returns 16.
  EXPECT_EQ(set.slot<brel::Slot::occlusion_radius>().value(), 16);
  EXPECT_EQ(last_log_line(),
            "-**### WARNING ###**-: PF_CHECKIN_PARAM() failed in AE_Param destructor. Error "
            "code: 516\n");
}

TEST(Parameter_Values, ColourSuiteFailuresStillCheckTheColourIn) {
  Effect_Host effect(Host_Identity::after_effects());
  Parameter_Set& set = effect.command();
  // Three colour suite failures in turn, with the array present: an error becomes a host
  // exception, a cancel becomes an abort and a missing suite becomes a suite exception.
  fail_next(effect.host, fn::float_color, PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_THROW(set.slot<brel::Slot::point_light_color>().value(), brel::Exception_After_Effects);
  EXPECT_THAT(last_log_line(), HasSubstr("(512). Thrown in file "
                                         "base/after_effects/after_effects_parameter line 124."));
  fail_next(effect.host, fn::float_color, PF_Interrupt_CANCEL);
  EXPECT_THROW(set.slot<brel::Slot::point_light_color>().value(), brel::Exception_Abort);
  effect.host.remove_suite("PF ColorParamSuite", 1);
  EXPECT_THROW(set.slot<brel::Slot::point_light_color>().value(), brel::Exception_Ae_Suite);
  // One check-in for each of the three colour checkouts, so every failure still returned its
  // parameter.
  EXPECT_EQ(effect.host.calls(fn::checkin_param), 3);
  EXPECT_EQ(effect.host.imbalance(), "");
}

// ---- Values a host should not send ---------------------------------------------------------

constexpr int32_t int_max = std::numeric_limits<int32_t>::max();
constexpr int32_t int_min = std::numeric_limits<int32_t>::min();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr float largest_float = std::numeric_limits<float>::max();

// The log lines of replaced values since `from` lines ago were written.
std::vector<std::string> replacement_warnings(size_t from) {
  const auto messages = brel::global_log().recent_messages();
  std::vector<std::string> lines;
  for (size_t k = from; k < messages.size(); ++k) {
    if (messages[k].find("the host sent") != std::string::npos) {
      lines.push_back(messages[k]);
    }
  }
  return lines;
}

size_t log_size() {
  return brel::global_log().recent_messages().size();
}

// Hosts keep values within the valid range; one that does not gets the nearer end taken
// instead, so that a value no user can type never reaches the render (2147483647 pre blur
// iterations would never end).
TEST(Parameter_Out_Of_Range, IntegersFloatsAndPopupsBeyondTheRangeAreTakenAsItsNearerEnd) {
  Effect_Host effect(Host_Identity::after_effects());
  auto& store = effect.store();
  store.set_int("pre blur iterations", int_max);  // valid 0 .. 100
  store.set_int("occlusion radius", int_min);     // valid 1 .. 100
  store.set_int("point light/shadow softness", -1);
  store.set_float(Slot{1}, infinity);                    // "depth factor", valid +-1e8
  store.set_float("perspective perception", -infinity);  // valid +-1000
  store.set_float("gamma correction", 1e300);            // valid 0 .. 100
  store.set_float("front level", -std::numeric_limits<double>::max());  // valid 0 .. 1
  // The host keeps 1e11 as the float 99999997952; the description's end is taken.
  store.set_float("pre blur threshold", 1e12);
  // Raw popup values count items from 1, while the effect counts from 0: 0 is below item 1 and
  // becomes 0, 6 is above item 5 and becomes 4.
  store.set_raw_popup("render mode", 0);  // items 1 .. 8
  store.set_raw_popup("depth channel", int_min);
  store.set_raw_popup("override all", 6);  // items 1 .. 5
  store.set_raw_popup("refraction type", int_max);

  for (const bool with_array : {true, false}) {
    SCOPED_TRACE(with_array ? "with the array" : "without the array");
    const size_t before = log_size();
    Parameter_Set& set = effect.command(with_array);
    // The largest int becomes the top end, 100.
    EXPECT_EQ(set.slot<brel::Slot::pre_blur_iterations>().value(), 100);
    EXPECT_EQ(set.slot<brel::Slot::occlusion_radius>().value(), 1);
    EXPECT_EQ(set.slot<brel::Slot::point_shadow_softness>().value(), 0);
    EXPECT_EQ(set.slot<brel::Slot::depth_factor>().value(), 1e8);
    EXPECT_EQ(set.slot<brel::Slot::perspective_perception>().value(), -1000.0);
    EXPECT_EQ(set.slot<brel::Slot::gamma_correction>().value(), 100.0);
    EXPECT_EQ(set.slot<brel::Slot::front_level>().value(), 0.0);
    // The pre blur threshold takes the description's end, 1e11, and not the host's float of 1e12.
    EXPECT_EQ(set.slot<brel::Slot::pre_blur_threshold>().value(), 1e11);
    EXPECT_EQ(set.slot<brel::Slot::render_mode>().value(), 0);
    EXPECT_EQ(set.slot<brel::Slot::depth_channel>().value(), 0);
    EXPECT_EQ(set.slot<brel::Slot::override_all>().value(), 4);
    EXPECT_EQ(set.slot<brel::Slot::refraction_type>().value(), 3);
    // Twelve warnings, one for each control set above: 3 integers, 5 floats and 4 popups.
    EXPECT_EQ(replacement_warnings(before).size(), 12u);
    EXPECT_EQ(effect.host.imbalance(), "");
  }
}

TEST(Parameter_Out_Of_Range, ANanSliderIsTakenAsItsDefault) {
  Effect_Host effect(Host_Identity::after_effects());
  // NaN has no nearer end, so a slider takes its default instead; a negative NaN is treated the
  // same way.
  effect.store().set_float(Slot{1}, nan);  // "depth factor", default 100
  effect.store().set_float("gamma correction", -nan);
  effect.store().set_float("light forward angle", nan);
  Parameter_Set& set = effect.command();
  EXPECT_EQ(set.slot<brel::Slot::depth_factor>().value(), 100.0);
  EXPECT_EQ(set.slot<brel::Slot::gamma_correction>().value(), 1.0);
  EXPECT_EQ(set.slot<brel::Slot::direct_light_forward_angle>().value(), 0.5);
}

// Whatever a conforming host can send stays exactly as it came, without a warning: the ends
// themselves (the host's float end of a 1e11 range too), subnormals and a negative zero.
TEST(Parameter_Out_Of_Range, ValuesInsideTheRangeAreTakenAsTheyCome) {
  Effect_Host effect(Host_Identity::after_effects());
  auto& store = effect.store();
  const double subnormal = std::numeric_limits<double>::denorm_min();
  const double float_subnormal = std::numeric_limits<float>::denorm_min();
  store.set_int("pre blur iterations", 100);
  store.set_int("occlusion radius", 1);
  store.set_float(Slot{1}, -1e8);
  store.set_float("perspective perception", subnormal);
  store.set_float("gamma correction", float_subnormal);
  store.set_float("light forward angle", -subnormal);
  store.set_float("direct light/light size", -0.0);
  store.set_float("pre blur threshold", 1e11);
  // The host's float of 1e11 is 99999997952, slightly below the range end; it is taken as it came,
  // without a warning.
  store.set_float("discontinuity threshold", static_cast<float>(1e11));
  store.set_popup("render mode", 7);
  store.set_popup("refraction type", 0);
  store.set_angle("direct light angle", -32768.0);  // the smallest the host's fixed point holds
  const size_t before = log_size();
  Parameter_Set& set = effect.command(false);
  EXPECT_EQ(set.slot<brel::Slot::pre_blur_iterations>().value(), 100);
  EXPECT_EQ(set.slot<brel::Slot::occlusion_radius>().value(), 1);
  EXPECT_EQ(set.slot<brel::Slot::depth_factor>().value(), -1e8);
  EXPECT_EQ(set.slot<brel::Slot::perspective_perception>().value(), subnormal);
  EXPECT_EQ(set.slot<brel::Slot::gamma_correction>().value(), float_subnormal);
  EXPECT_EQ(set.slot<brel::Slot::direct_light_forward_angle>().value(), -subnormal);
  const double zero = set.slot<brel::Slot::direct_light_size>().value();
  EXPECT_EQ(zero, 0.0);
  // The negative zero keeps its sign and is not replaced by +0.
  EXPECT_TRUE(std::signbit(zero));
  EXPECT_EQ(set.slot<brel::Slot::pre_blur_threshold>().value(), 1e11);
  EXPECT_EQ(set.slot<brel::Slot::discontinuity_threshold>().value(), 99999997952.0);
  EXPECT_EQ(set.slot<brel::Slot::render_mode>().value(), 7);
  EXPECT_EQ(set.slot<brel::Slot::refraction_type>().value(), 0);
  EXPECT_EQ(set.slot<brel::Slot::direct_light_angle>().value(), -32768.0);
  EXPECT_EQ(replacement_warnings(before), std::vector<std::string>{});
}

// A colour declares no range: NaN channels take the default's, infinite ones the largest
// finite float of their sign; finite channels stay, above 1 and below 0 too.
TEST(Parameter_Out_Of_Range, ColoursLoseOnlyTheirNanAndInfiniteChannels) {
  Effect_Host effect(Host_Identity::after_effects());
  const float float_nan = std::numeric_limits<float>::quiet_NaN();
  const float float_infinity = std::numeric_limits<float>::infinity();
  // Alpha comes first again: surface has red NaN, green 2.5 and blue -0.25.
  effect.store().set_color_float("surface color", PF_PixelFloat{0.0f, float_nan, 2.5f, -0.25f});
  effect.store().set_color_float("translucency color",
                                 PF_PixelFloat{0.0f, float_infinity, -float_infinity, 0.5f});
  effect.store().set_color_float("illumination color",
                                 PF_PixelFloat{0.0f, largest_float, -largest_float, 1e-45f});
  const size_t before = log_size();
  Parameter_Set& set = effect.command();
  const brel::Rgb_Value surface = set.slot<brel::Slot::surface_color>().value();
  EXPECT_EQ(surface.red, 1.0f);  // the default's red
  EXPECT_EQ(surface.green, 2.5f);
  EXPECT_EQ(surface.blue, -0.25f);
  const brel::Rgb_Value translucency = set.slot<brel::Slot::translucency_color>().value();
  EXPECT_EQ(translucency.red, largest_float);
  EXPECT_EQ(translucency.green, -largest_float);
  EXPECT_EQ(translucency.blue, 0.5f);
  const brel::Rgb_Value illumination = set.slot<brel::Slot::illumination_color>().value();
  EXPECT_EQ(illumination.red, largest_float);
  EXPECT_EQ(illumination.green, -largest_float);
  EXPECT_EQ(illumination.blue, 1e-45f);
  // Two reports, for surface and translucency; illumination has none.
  EXPECT_EQ(replacement_warnings(before).size(), 2u);
}

// A checkbox is on for any value but 0, as a C truth value: nothing to replace or report.
TEST(Parameter_Out_Of_Range, CheckboxesAreOnForAnyValueButZero) {
  Effect_Host effect(Host_Identity::after_effects());
  for (const int32_t value : {2, -1, int_min, int_max, 0}) {
    effect.store().set_raw_checkbox("additive mix", value);
    const size_t before = log_size();
    // Any non-zero raw value, the largest and smallest int included, reads as on.
    EXPECT_EQ(effect.command().slot<brel::Slot::additive_mix>().value(), value != 0) << value;
    EXPECT_EQ(replacement_warnings(before), std::vector<std::string>{});
  }
}

TEST(Parameter_Out_Of_Range, RgbaOpacityAndAnglesKeepToTheirRangesToo) {
  Simulated_Host host(Host_Identity::after_effects());
  brel::Rgba_Parameter_Description tint("tint", "", 7);
  // The RGBA control takes its alpha from a separate slider with id 8.
  tint.disc_id_alpha = 8;
  tint.green = 0.5;
  brel::Angle_Parameter_Description turn("turn", "", 9);
  turn.valid_min = -90.0;
  turn.valid_max = 90.0;
  {
    Parameter_Factory_After_Effects factory(host.in_data(), nullptr, nullptr);
    auto declared_tint = factory.create_rgba(tint);
    auto declared_turn = factory.create_angle(turn);
    // Both controls are declared in one setup so that colour, alpha and angle sit in slots 0, 1
    // and 2.
    brel::params_setup(host.in_data(), host.out_data(), factory.parameters());
  }
  const float float_nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float green;
    double alpha;
    double degrees;
    float green_taken;
    float alpha_taken;
    double degrees_taken;
  } cases[] = {{float_nan, nan, 180.0, 0.5f, 1.0f, 90.0},
               {0.25f, 5.0, -1000.5, 0.25f, 1.0f, -90.0},
               {0.25f, -infinity, 45.5, 0.25f, 0.0f, 45.5}};
  for (const auto& c : cases) {
    host.parameters().set_color_float(Slot{0}, PF_PixelFloat{0.0f, 0.0f, c.green, 0.0f});
    host.parameters().set_float(Slot{1}, c.alpha);
    host.parameters().set_angle(Slot{2}, c.degrees);
    // A new factory for each case, each over a new command's array.
    Parameter_Factory_After_Effects factory(host.in_data(), host.begin_command(), nullptr);
    const brel::Rgba_Value v = factory.create_rgba(tint)->value();
    EXPECT_EQ(v.green, c.green_taken) << c.alpha;
    EXPECT_EQ(v.alpha, c.alpha_taken) << c.alpha;
    EXPECT_EQ(factory.create_angle(turn)->value(), c.degrees_taken);
  }
  EXPECT_EQ(host.imbalance(), "");
}

// The pipeline reads a control many times a render: a replaced value is reported once for each
// control in each command, in one line that names the control, what came and what is taken.
TEST(Parameter_Out_Of_Range, EachReplacedControlIsReportedOnceACommand) {
  Effect_Host effect(Host_Identity::after_effects());
  effect.store().set_int("pre blur iterations", int_max);
  effect.store().set_float(Slot{1}, nan);
  effect.store().set_raw_popup("environment type", 3);
  effect.store().set_color_float("surface color",
                                 PF_PixelFloat{0.0f, 0.5f, -HUGE_VALF, std::nanf("")});
  // Two commands, each reading every control three times; each command still logs exactly four
  // lines, one per control.
  for (int command = 0; command < 2; ++command) {
    const size_t before = log_size();
    Parameter_Set& set = effect.command();
    for (int read = 0; read < 3; ++read) {
      set.slot<brel::Slot::pre_blur_iterations>().value();
      set.slot<brel::Slot::depth_factor>().value();
      set.slot<brel::Slot::environment_type>().value();
      set.slot<brel::Slot::surface_color>().value();
    }
    // The colour report lists red, green and blue without alpha: the -inf blue becomes the lowest
    // float, and the NaN becomes the default's 1.
    EXPECT_EQ(replacement_warnings(before),
              (std::vector<std::string>{
                  "-**### WARNING ###**-: parameter \"pre blur iterations\" (id 49): the host "
                  "sent 2147483647, outside the parameter's valid range; the effect takes 100\n",
                  "-**### WARNING ###**-: parameter \"depth factor\" (id 5): the host sent nan, "
                  "outside the parameter's valid range; the effect takes 100\n",
                  "-**### WARNING ###**-: parameter \"environment type\" (id 87): the host sent "
                  "3, outside the parameter's valid range; the effect takes 2\n",
                  "-**### WARNING ###**-: parameter \"surface color\" (id 88): the host sent "
                  "(0.5, -inf, nan), outside the parameter's valid range; the effect takes (0.5, "
                  "-3.4028235e+38, 1)\n"}))
        << "command " << command;
  }
}

struct Layer_Case {
  Host_Identity identity;
  bool answers;               // false: the host is too old to tell
  int64_t checkouts_per_ask;  // 0: read from the array
};

class Has_Layer : public ::testing::TestWithParam<Layer_Case> {};

TEST_P(Has_Layer, AnswersFromTheArrayTheCheckoutOrNotAtAll) {
  // After Effects 13.9 answers from the array; 13.8 and both Premiere versions check the layer out
  // for each ask; 12.10 answers false with no call even though a world is set.
  const Layer_Case c = GetParam();
  Effect_Host effect(c.identity);
  brel::sim::World world(8, 4, PF_PixelFormat_ARGB32, 4);
  effect.store().set_layer("environmental layer", world.get());
  Parameter_Set& set = effect.command();
  // `has_layer` is asked twice, so the checkouts are twice the per-ask count.
  EXPECT_EQ(set.slot<brel::Slot::environmental_layer>().has_layer(), c.answers);
  // A texture slot with nothing set reports no layer on every host here.
  EXPECT_FALSE(set.slot<brel::Slot::reflection_amount_texture>().has_layer());
  EXPECT_EQ(effect.host.calls(fn::checkout_param), 2 * c.checkouts_per_ask);
  EXPECT_EQ(effect.host.imbalance(), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, Has_Layer,
                         ::testing::Values(Layer_Case{Host_Identity::after_effects(13, 9), true, 0},
                                           Layer_Case{Host_Identity::after_effects(13, 8), true, 1},
                                           Layer_Case{Host_Identity::premiere(13, 9), true, 1},
                                           Layer_Case{Host_Identity::premiere(12, 11), true, 1},
                                           Layer_Case{Host_Identity::after_effects(12, 10), false,
                                                      0}));

// Switches change the entry in the array; all but layers are redrawn through the host, whose
// failures become exceptions.
TEST(Parameter_Interface, SwitchesFlagTheEntryAndRedrawAllButLayers) {
  Effect_Host effect(Host_Identity::after_effects());
  Parameter_Set& set = effect.command();
  // Index 3 in the array is perspective perception, and index 27 the environmental layer.
  PF_ParamDef** params = effect.host.params();
  set.slot<brel::Slot::perspective_perception>().set_enabled(false);
  EXPECT_EQ(params[3]->ui_flags & PF_PUI_DISABLED, PF_PUI_DISABLED);
  // Disabling sets the flag in the array and also sends one interface update to the host.
  ASSERT_EQ(effect.host.update_ui_calls().size(), 1u);
  EXPECT_EQ(effect.host.update_ui_calls().back().index, 3);
  EXPECT_EQ(effect.host.update_ui_calls().back().ui_flags & PF_PUI_DISABLED, PF_PUI_DISABLED);
  set.slot<brel::Slot::perspective_perception>().set_enabled(true);
  EXPECT_EQ(params[3]->ui_flags & PF_PUI_DISABLED, 0);
  set.slot<brel::Slot::environmental_layer>().set_enabled(false);
  EXPECT_EQ(params[27]->ui_flags & PF_PUI_DISABLED, PF_PUI_DISABLED);
  // The count was 1 after disabling and 2 after enabling again, and stays 2 after the layer
  // switch, which only sets the array's flag.
  EXPECT_EQ(effect.host.update_ui_calls().size(), 2u);
  set.slot<brel::Slot::point_light_group>().set_expanded(true);
  // Expanding a group clears its collapse flag.
  EXPECT_EQ(params[15]->flags & PF_ParamFlag_COLLAPSE_TWIRLY, 0);
  set.slot<brel::Slot::point_light_group>().set_visible(false);
  EXPECT_EQ(params[15]->ui_flags & PF_PUI_INVISIBLE, PF_PUI_INVISIBLE);

  fail_next(effect.host, fn::update_param_ui, PF_Err_INVALID_CALLBACK);
  EXPECT_THROW(set.slot<brel::Slot::perspective_perception>().set_enabled(false),
               brel::Exception_After_Effects);
  fail_next(effect.host, fn::update_param_ui, PF_Interrupt_CANCEL);
  EXPECT_THROW(set.slot<brel::Slot::perspective_perception>().set_enabled(true),
               brel::Exception_Abort);
  // With the param utils suite gone, a switch fails when it asks for the suite.
  effect.host.remove_suite("PF Param Utils Suite", 2);
  EXPECT_THROW(set.slot<brel::Slot::perspective_perception>().set_enabled(true),
               brel::Exception_Ae_Suite);
  EXPECT_EQ(effect.host.imbalance(), "");
}

TEST(Parameter_Interface, SetValuesGoToTheArrayAndBackToTheHost) {
  Effect_Host effect(Host_Identity::premiere());
  {
    Parameter_Set& set = effect.command();
    PF_ParamDef** params = effect.host.params();
    set.slot<brel::Slot::depth_factor>().set_value(2.5);
    // The value goes into the array together with its changed-value flag.
    EXPECT_EQ(params[2]->u.fs_d.value, 2.5);
    EXPECT_EQ(params[2]->uu.change_flags & PF_ChangeFlag_CHANGED_VALUE,
              PF_ChangeFlag_CHANGED_VALUE);
    set.slot<brel::Slot::refraction_type>().set_value(0);
    // Popups count from 1 in the array, so the effect's 0 is stored as 1.
    EXPECT_EQ(params[77]->u.pd.value, 1);
    set.slot<brel::Slot::additive_mix>().set_value(true);
    EXPECT_EQ(params[41]->u.bd.value, 1);
    set.slot<brel::Slot::surface_color>().set_value(1.0f, 0.5f, 0.0f);
    // Premiere keeps colours as bytes: 1.0 becomes 255, and 0.5 x 255 = 127.5 is stored as 127.
    EXPECT_EQ(params[59]->u.cd.value.red, 255);
    EXPECT_EQ(params[59]->u.cd.value.green, 127);
    EXPECT_EQ(params[59]->u.cd.value.blue, 0);
    set.slot<brel::Slot::depth_factor>().set_slider_range(-2.0, 2.0);
    // The array keeps the slider ends as floats, and the control reads its new end back.
    EXPECT_EQ(params[2]->u.fs_d.slider_min, -2.0f);
    EXPECT_EQ(set.slot<brel::Slot::depth_factor>().slider_max(), 2.0);
  }
  Parameter_Set& next = effect.command();
  // The next command reads the values the previous one wrote.
  EXPECT_EQ(next.slot<brel::Slot::depth_factor>().value(), 2.5);
  EXPECT_EQ(next.slot<brel::Slot::refraction_type>().value(), 0);
  EXPECT_TRUE(next.slot<brel::Slot::additive_mix>().value());
  EXPECT_EQ(effect.host.imbalance(), "");
}

TEST(Parameter_Values, RgbaReadsItsAlphaFromTheSlider) {
  Simulated_Host host(Host_Identity::after_effects());
  brel::Rgba_Parameter_Description d("tint", "", 7);
  d.disc_id_alpha = 8;
  {
    Parameter_Factory_After_Effects factory(host.in_data(), nullptr, nullptr);
    auto declared = factory.create_rgba(d);
    brel::params_setup(host.in_data(), host.out_data(), {declared.get()});
  }
  PF_PixelFloat colour{};
  colour.red = 0.5f;
  colour.blue = 2.0f;
  host.parameters().set_color_float(Slot{0}, colour);
  host.parameters().set_float(Slot{1}, 0.75);
  // With the array, the colour comes from slot 0 and the alpha from the slider in slot 1.
  Parameter_Factory_After_Effects factory(host.in_data(), host.begin_command(), nullptr);
  auto tint = factory.create_rgba(d);
  const brel::Rgba_Value v = tint->value();
  EXPECT_EQ(v.red, 0.5f);
  // Green was never set in the zeroed colour and stays 0.
  EXPECT_EQ(v.green, 0.0f);
  EXPECT_EQ(v.blue, 2.0f);
  EXPECT_EQ(v.alpha, 0.75f);
  EXPECT_EQ(host.imbalance(), "");
}

}  // namespace
