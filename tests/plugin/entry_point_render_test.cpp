// Renders through the plug-in library that run the pipeline's stages: textures reaching a
// kernel, the host's threads, and aborts, memory exhaustion and failures at every point.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/plugin_fixture.h"
#include "support/text_lines.h"

namespace {

using brel::sim::Host_Identity;
using brel::sim::World;
using brel::test::argb_float_pixel;
using brel::test::fill_ramp;
using brel::test::lines_of;
using brel::test::Loaded;
using brel::test::set_channel;
namespace fn = brel::sim::fn;

// A texture chosen for a layer parameter reaches the pipeline: the normal map shows it.
TEST(Plugin_Library_Render, ATextureReachesThePipeline) {
  for (const bool smart : {true, false}) {
    Loaded loaded;
    loaded.host.parameters().set_popup("render mode", 5);  // normalmap
    fill_ramp(loaded.driver.set_frame(16, 16, PF_PixelFormat_ARGB128), false);
    ASSERT_EQ(smart ? loaded.driver.smart_render() : loaded.driver.render(), PF_Err_NONE);
    const std::vector<float> flat = argb_float_pixel(loaded.driver.output(), 8, 8);

    World& texture = loaded.driver.set_texture("normal texture", 16, 16);
    fill_ramp(texture, false);
    ASSERT_EQ(smart ? loaded.driver.smart_render() : loaded.driver.render(), PF_Err_NONE);
    const std::vector<float> textured = argb_float_pixel(loaded.driver.output(), 8, 8);
    EXPECT_NE(flat, textured) << (smart ? "smart" : "classic");
    EXPECT_EQ(loaded.host.imbalance(), "");
  }
}

TEST(Plugin_Library_Render, AHostWithoutParallelIterationStillRenders) {
  Loaded loaded;
  loaded.host.parameters().set_popup("render mode", 5);
  fill_ramp(loaded.driver.set_frame(16, 16, PF_PixelFormat_ARGB128), false);
  loaded.host.set_utils_present(false);
  ASSERT_EQ(loaded.driver.smart_render(), PF_Err_NONE);
  const std::vector<float> pixel = argb_float_pixel(loaded.driver.output(), 3, 3);
  EXPECT_EQ(pixel[0], 1.0f) << "the view writes alpha white, so the frame was rendered";
}

// The workload column of the timing report in `log`, row by row down to the total below the
// dashes: it lies 7 + 2 + 60 + 17 + 10 + 16 characters into every row whose name fits its 60
// columns, 17 wide. Empty when the log holds no report.
std::vector<std::string> workload_column(const std::string& log) {
  const std::vector<std::string> lines = lines_of(log);
  const auto dashes = std::find(lines.begin(), lines.end(), std::string(152, '-'));
  const auto header = std::find_if(lines.begin(), dashes, [](const std::string& line) {
    return line.find("workload (gb)") != std::string::npos;
  });
  if (dashes == lines.end() || dashes + 1 == lines.end() || header == dashes) {
    return {};
  }
  std::vector<std::string> column;
  for (auto line = header + 1; line != dashes + 2; ++line) {
    if (line != dashes && !line->empty()) {
      column.push_back(line->size() >= 129 ? line->substr(112, 17) : *line);
    }
  }
  return column;
}

// Hosts are not trusted to clamp integer sliders. An occlusion radius at either end of the
// int32 range, with every other integer slider at the largest value its range allows, renders
// as the range's nearer end does, and the timing report counts the work of that radius: no
// row is negative, and every row (the total too) is the one a render at that end reports.
TEST(Plugin_Library_Render, ExtremeIntegerSlidersRenderWithASaneTimingReport) {
  for (const auto& [radius, taken] : {std::pair{std::numeric_limits<int32_t>::max(), 100},
                                      std::pair{std::numeric_limits<int32_t>::min(), 1}}) {
    const std::string at = "radius " + std::to_string(radius);
    const auto report = [&](int32_t sent) {
      Loaded loaded;
      loaded.home.create_log_file();
      auto& parameters = loaded.host.parameters();
      parameters.set_int("occlusion radius", sent);
      parameters.set_float("occlusion amount", 1.0);
      parameters.set_float("illumination amount", 0.5);
      parameters.set_checkbox("quick mode", false);
      parameters.set_int("direct light/shadow softness", 100000000);
      parameters.set_int("point light/shadow softness", 100000000);
      parameters.set_int("shading/shadow softness", 100000000);
      parameters.set_float("point light/light intensity", 1.0);
      parameters.set_float("translucency", 0.5);
      parameters.set_int("pre blur iterations", 100);
      fill_ramp(loaded.driver.set_frame(12, 8, PF_PixelFormat_ARGB128), false);
      EXPECT_EQ(loaded.driver.smart_render(), PF_Err_NONE) << at;
      EXPECT_EQ(loaded.home.crash_reports(), "") << at;
      EXPECT_EQ(loaded.host.imbalance(), "") << at;
      const bool warned = loaded.home.log().find("(id 63): the host sent " +
                                                 std::to_string(sent)) != std::string::npos;
      EXPECT_EQ(warned, sent != taken) << at;
      return workload_column(loaded.home.log());
    };
    const std::vector<std::string> extreme = report(radius);
    ASSERT_FALSE(extreme.empty()) << at << ": no timing report";
    for (const std::string& workload : extreme) {
      EXPECT_GE(std::stod(workload), 0.0) << at;
    }
    EXPECT_EQ(extreme, report(taken)) << at;
  }
}

// The pixels of a world, row after row, without the rows' padding.
std::vector<uint8_t> pixel_bytes(World& world) {
  const PF_EffectWorld* w = world.get();
  const size_t row = static_cast<size_t>(w->width) * 16;
  std::vector<uint8_t> bytes(row * static_cast<size_t>(w->height));
  for (int32_t y = 0; y < w->height; ++y) {
    std::memcpy(bytes.data() + row * static_cast<size_t>(y),
                static_cast<const uint8_t*>(w->data) + static_cast<int64_t>(y) * w->rowbytes, row);
  }
  return bytes;
}

// A host that sends a value no user can type gets the valid range's nearer end: 2147483647 pre
// blur iterations, which would render for hours, render exactly as 100 do, and the log says so.
// A poll of the host beyond those of 100 iterations cancels the render, so that a render that
// does not end fails here instead of stopping the suite.
TEST(Plugin_Library_Render, AValueBeyondItsValidRangeRendersAsTheRangesEnd) {
  Loaded loaded(Host_Identity::after_effects(), 1);
  loaded.home.create_log_file();
  auto& parameters = loaded.host.parameters();
  parameters.set_popup("render mode", 6);  // depthmap: the render ends after the pre blur
  World& input = loaded.driver.set_frame(16, 12, PF_PixelFormat_ARGB128);
  fill_ramp(input, false);
  for (int32_t y = 0; y < 12; ++y) {  // a steep line for the blur to smooth
    set_channel(input, 16, (y * 5) % 16, y, 1, 1.0f);
  }
  const auto render_with = [&](int32_t iterations) {
    parameters.set_int("pre blur iterations", iterations);
    EXPECT_EQ(loaded.driver.smart_render(), PF_Err_NONE) << iterations;
    return pixel_bytes(loaded.driver.output());
  };
  const std::vector<uint8_t> unblurred = render_with(0);
  const int64_t polls_before = loaded.host.calls(fn::abort);
  const std::vector<uint8_t> hundred = render_with(100);
  const int64_t polls = loaded.host.calls(fn::abort) - polls_before;
  ASSERT_NE(hundred, unblurred) << "the iterations change the depth map";
  EXPECT_EQ(loaded.home.log().find("the host sent"), std::string::npos);

  loaded.host.inject(fn::abort, PF_Interrupt_CANCEL, loaded.host.calls(fn::abort) + polls + 1);
  EXPECT_EQ(render_with(std::numeric_limits<int32_t>::max()), hundred);
  EXPECT_NE(loaded.home.log().find("-**### WARNING ###**-: parameter \"pre blur iterations\" (id "
                                   "49): the host sent 2147483647, outside the parameter's valid "
                                   "range; the effect takes 100\n"),
            std::string::npos);
  EXPECT_EQ(loaded.host.imbalance(), "");
}

// ---- Failures ----------------------------------------------------------------------------

// An abort at any poll of a render answers 517; the host running out of memory at any
// allocation answers 4, which is no crash. Either way the host's books stay balanced. With one
// render thread every row polls the host, so the polls of a render are the same from run to run.
TEST(Plugin_Library_Render, AnAbortAtAnyPollAnswers517AndMemoryExhaustionAtAnyAllocation4) {
  const struct {
    const char* function;
    PF_Err injected;
    PF_Err answer;
    int32_t threads;
  } faults[] = {{fn::abort, PF_Interrupt_CANCEL, PF_Interrupt_CANCEL, 1},
                {fn::suite_new_handle, 1, PF_Err_OUT_OF_MEMORY, 2},
                // The handle made just before a refused lock is given back too.
                {fn::suite_lock_handle, 1, PF_Err_OUT_OF_MEMORY, 2}};
  // "normalmap"; "shadow only" with both lights casting both kinds of shadow; and whole renders
  // with environment light to occlude, in quick mode (with its running sums) and in full mode.
  const struct {
    int32_t mode;
    double occlusion;
    bool quick;
  } setups[] = {{5, 0.0, false}, {3, 0.0, false}, {0, 1.0, true}, {0, 1.0, false}};
  for (const auto& setup : setups) {
    const int32_t mode = setup.mode;
    for (const auto& fault : faults) {
      for (const bool smart : {true, false}) {
        Loaded loaded(Host_Identity::after_effects(), fault.threads);
        loaded.home.create_log_folder();
        auto& parameters = loaded.host.parameters();
        parameters.set_popup("render mode", mode);
        parameters.set_float("point light/light intensity", 1.0);
        parameters.set_float("translucency", 0.5);
        parameters.set_int("point light/shadow softness", 1);
        parameters.set_int("direct light/shadow softness", 1);
        parameters.set_float("illumination amount", 0.5);
        parameters.set_float("occlusion amount", setup.occlusion);
        parameters.set_int("occlusion radius", 3);
        parameters.set_checkbox("quick mode", setup.quick);
        fill_ramp(loaded.driver.set_frame(12, 8, PF_PixelFormat_ARGB128), false);
        const auto render = [&] {
          return smart ? loaded.driver.smart_render() : loaded.driver.render();
        };
        const int64_t before = loaded.host.calls(fault.function);
        ASSERT_EQ(render(), PF_Err_NONE);
        const int64_t calls = loaded.host.calls(fault.function) - before;
        ASSERT_GT(calls, 0);
        for (int64_t n = 1; n <= calls; ++n) {
          const std::string at = std::string(fault.function) + " " + std::to_string(n) +
                                 (smart ? " smart" : " classic") + " in mode " +
                                 std::to_string(mode) + (setup.quick ? " quick" : "");
          loaded.host.inject(fault.function, fault.injected, loaded.host.calls(fault.function) + n);
          EXPECT_EQ(render(), fault.answer) << at;
          EXPECT_EQ(loaded.host.imbalance(), "") << at;
          EXPECT_EQ(loaded.host.live_handles(), 0) << at;
        }
        EXPECT_EQ(loaded.home.crash_reports(), "") << fault.function;
      }
    }
  }
}

// Host error codes come back as they are, with the warning line in the log.
TEST(Plugin_Library_Render, AHostErrorOfTheParallelLoopAnswersItsCode) {
  Loaded loaded;
  loaded.home.create_log_file();
  loaded.driver.set_frame(8, 8, PF_PixelFormat_ARGB128);
  loaded.host.inject(fn::iterate_generic, PF_Err_CANNOT_PARSE_KEYFRAME_TEXT,
                     loaded.host.calls(fn::iterate_generic) + 1, -1);
  loaded.host.parameters().set_popup("render mode", 5);
  EXPECT_EQ(loaded.driver.smart_render(), PF_Err_CANNOT_PARSE_KEYFRAME_TEXT);
  EXPECT_NE(loaded.home.log().find("-**### WARNING ###**-: After Effects Error: "
                                   "PF_Err_CANNOT_PARSE_KEYFRAME_TEXT (518)."),
            std::string::npos);
  EXPECT_EQ(loaded.host.imbalance(), "");
}

}  // namespace
