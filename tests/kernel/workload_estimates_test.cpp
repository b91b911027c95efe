// Workload estimates at the sizes and counts a host may hand over: frames of 2^31 - 1 pixels a
// side and counts straight from the sliders. The products leave the 64-bit range there; the
// estimates then stand at its end instead of overflowing, and below it they are exact.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "base/kernel_clear.h"
#include "base/kernel_copy.h"
#include "base/kernel_prefix_scan_2d.h"
#include "base/layer_holder.h"
#include "kernel/kernel_caustics_cpu.h"
#include "kernel/kernel_directional_shadow_cpu.h"
#include "kernel/kernel_div_shadow_cpu.h"
#include "kernel/kernel_environmental_occlusion_cpu.h"
#include "kernel/kernel_fill_caustics_cpu.h"
#include "kernel/kernel_final_routine_cpu.h"
#include "kernel/kernel_generate_normals_cpu.h"
#include "kernel/kernel_point_shadow_cpu.h"
#include "kernel/kernel_pre_blur_cpu.h"
#include "kernel/kernel_pre_color_correction_cpu.h"
#include "kernel/kernel_prepare_environment_layer_cpu.h"
#include "kernel/kernel_prepare_quick_occlusion_cpu.h"
#include "kernel/kernel_refraction_cpu.h"
#include "kernel/kernel_show_render_mode_caustics_cpu.h"
#include "kernel/kernel_show_render_mode_depth_cpu.h"
#include "kernel/kernel_show_render_mode_normals_cpu.h"
#include "kernel/kernel_show_render_mode_shadows_cpu.h"
#include "kernel/kernel_smooth_shadows_cpu.h"
#include "util/memory_2d.h"

namespace {

using brel::Implementation_Cpu;
using brel::Layer;
using brel::Layer_Holder;
using brel::RGB32f;
using brel::Vector_3;
using P = brel::ARGB8;  // 4 bytes a pixel, the fewest: every other type overflows sooner

// The value every saturated estimate must equal; a product that would pass the 64-bit range is
// expected to stop here rather than wrap.
constexpr int64_t most = std::numeric_limits<int64_t>::max();
// A square layer of this side holds about 2^62 pixels, so even 2 bytes a pixel leave the 64-bit
// range, which is why one input of this size is enough to saturate any kernel below.
constexpr int64_t side = std::numeric_limits<int32_t>::max();  // the largest host frame side

// A view of width × height; with `pixels` its pixel pointer is set, as estimates count some
// textures only then. Nothing is ever read through it.
template <class T>
Layer<T> view(int64_t width, int64_t height, bool pixels = false) {
  // Static, so the pointer stays valid after the function returns; every view of the same T shares
  // this one pixel.
  static T pixel{};
  Layer<T> layer;
  layer.width = width;
  layer.height = height;
  // Left null by default, so estimates that count a texture only when it has pixels leave it out.
  layer.pixels = pixels ? &pixel : nullptr;
  return layer;
}

template <class T>
Layer<T> largest(bool pixels = false) {
  // Square at the largest side; passing true makes texture inputs count.
  return view<T>(side, side, pixels);
}

// A result layer of width × height pixels of `pixel_bytes`, whose memory is never touched.
std::unique_ptr<Layer_Holder> held(int64_t width, int64_t height, int64_t pixel_bytes) {
  auto holder = std::make_unique<Layer_Holder>();
  // Row bytes are width × pixel_bytes, e.g. (2^31 + 5) × 4 for the bordered depth, which still
  // fits in 64 bits; only the estimate multiplies it by the height.
  auto block = std::make_shared<brel::Memory_2d_Cpu_System_Lazy>(width * pixel_bytes, height);
  // The same block is passed for both arguments of the mapped memory.
  holder->memory = std::make_shared<brel::Mapped_Memory_2d>(block, block);
  return holder;
}

// Each block sets one input to the largest frame, checks the estimate, then clears it before
// setting the next, so every expectation rests on that one input alone.
TEST(Workload_Estimates, PipelineKernelsSaturateAtTheLargestHostFrame) {
  {
    brel::Kernel_Pre_Color_Correction<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.input = largest<P>();
    EXPECT_EQ(kernel.workload(), most) << "source";
    // Resetting to an empty view keeps the source from carrying the next expectations.
    kernel.parameters_in.input = {};
    kernel.parameters_in.surface_color_texture = largest<P>(true);
    EXPECT_EQ(kernel.workload(), most) << "surface colour texture";
    kernel.parameters_in.surface_color_texture = {};
    // The bordered depth is six pixels wider and taller than the frame, so it passes the range's
    // end even where the frame itself just reaches it.
    kernel.depth_holder = held(side + 6, side + 6, 4);
    EXPECT_EQ(kernel.workload(), most) << "bordered depth";
  }
  {
    brel::Kernel_Generate_Normals<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.depth = largest<float>();
    EXPECT_EQ(kernel.workload(), most) << "depth";
    kernel.parameters_in.depth = {};
    kernel.parameters_in.normal_texture = largest<P>(true);
    EXPECT_EQ(kernel.workload(), most) << "normal texture";
    kernel.parameters_in.normal_texture = {};
    // Normals take 12 bytes a pixel, three floats.
    kernel.result = held(side, side, 12);
    EXPECT_EQ(kernel.workload(), most) << "normals";
  }
  {
    brel::Kernel_Show_Render_Mode_Depth<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.output = largest<P>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Show_Render_Mode_Normals<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.normals = largest<Vector_3<float>>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Show_Render_Mode_Shadows<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.point_shadow = largest<float>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Caustics<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.depth = largest<float>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Fill_Caustics<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.background = largest<P>(true);
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Show_Render_Mode_Caustics<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.caustics = largest<RGB32f>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Refraction<Layer<P>, Implementation_Cpu> kernel;
    // The refraction layer is counted through its holder's memory at 12 bytes a pixel, not through
    // a view.
    kernel.refraction_layer = held(side, side, 12);
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Final_Routine<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.depth = largest<float>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Directional_Shadow kernel;
    // This kernel reads only the bordered depth, so that view alone drives its estimate.
    kernel.parameters_in.depth_with_border = view<float>(side + 6, side + 6);
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Point_Shadow kernel;
    kernel.parameters_in.depth = largest<float>();
    EXPECT_EQ(kernel.workload(), most) << "depth";
    kernel.parameters_in.depth = {};
    kernel.shadow_layer = held(side, side, 4);
    EXPECT_EQ(kernel.workload(), most) << "shadow layer";
  }
  {
    brel::Kernel_Smooth_Shadows kernel;
    kernel.parameters_in.shadow = largest<float>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Div_Shadow kernel;
    kernel.parameters_in.weight = largest<float>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Prepare_Environment_Layer<Layer<P>, Implementation_Cpu> kernel;
    kernel.parameters_in.image.out = largest<P>();
    EXPECT_EQ(kernel.workload(), most);
  }
  {
    brel::Kernel_Prepare_Quick_Occlusion kernel;
    kernel.parameters_in.depth = largest<float>();
    EXPECT_EQ(kernel.workload(), most);
  }
}

// Kernels that are generic over layer types: each saturates from one largest layer.
TEST(Workload_Estimates, LayerKernelsSaturateAtTheLargestHostFrame) {
  brel::Kernel_Clear<Layer<float>, Implementation_Cpu> clear;
  clear.parameters_in.layer = largest<float>();
  EXPECT_EQ(clear.workload(), most);

  brel::Kernel_Copy<Layer<float>, Layer<float>, Implementation_Cpu> copy;
  copy.parameters_in.source = largest<float>();
  copy.parameters_in.destination = largest<float>();
  EXPECT_EQ(copy.workload(), most);
  // Twice the smaller layer: 2 × 4 bytes × (2^31 - 1)² would need 2^64.
  copy.parameters_in.source = view<float>(side, side / 2 + 1);
  EXPECT_EQ(copy.workload(), most);

  using Sum = brel::Sum_Pixel_Of<P, double>::type;
  brel::Kernel_Prefix_Scan_2d<Layer<P>, Layer<Sum>, Implementation_Cpu> scan;
  // A 1 × 1 source keeps the source's share tiny, so saturation here comes from the destination of
  // sums alone.
  scan.parameters_in.source = view<P>(1, 1);
  scan.parameters_in.destination = largest<Sum>();
  EXPECT_EQ(scan.workload(), most);
}

// The pre blur's count and the occlusion radius come from host sliders, unclamped.
TEST(Workload_Estimates, HostCountsSaturateAndStayExactBelowTheRangesEnd) {
  brel::Kernel_Pre_Blur<Layer<P>, Implementation_Cpu> blur;
  // One row of the largest side: side × 40 × 100 ≈ 8.6e12, far below the range's end, so it must
  // be exact.
  blur.parameters_in.depth = view<float>(side, 1);
  blur.parameters_in.iterations = 100;
  EXPECT_EQ(blur.workload(), side * 40 * 100);
  // side / 400 rows: 2.1e9 × 5.4e6 × 40 × 100 ≈ 4.6e19, past the end at about 9.2e18.
  blur.parameters_in.depth = view<float>(side, side / 400);
  EXPECT_EQ(blur.workload(), most);
  blur.parameters_in.depth = view<float>(4, 4);
  blur.parameters_in.iterations = std::numeric_limits<int32_t>::max();
  // A tiny 4 × 4 depth with the largest count: 16 × 40 × (2^31 - 1) ≈ 1.4e12, exact.
  EXPECT_EQ(blur.workload(), 16 * 40 * int64_t{std::numeric_limits<int32_t>::max()});

  brel::Kernel_Environmental_Occlusion<Layer<P>, Implementation_Cpu> occlusion;
  occlusion.parameters_in.normals = view<Vector_3<float>>(3, 2);
  occlusion.parameters_in.depth = view<float>(3, 2);
  // Both extremes of a 32-bit radius saturate, the negative one included, so its sign does not
  // lower the estimate.
  for (const int64_t radius : {int64_t{std::numeric_limits<int32_t>::max()},
                               int64_t{std::numeric_limits<int32_t>::min()}}) {
    occlusion.parameters_in.environment.occlusion_radius = radius;
    EXPECT_EQ(occlusion.workload(), most) << radius;
  }
  // A window of 2^16 + 1 pixels a side: (2^16 + 1)² × 6 × 4 bytes fit.
  occlusion.parameters_in.environment.occlusion_radius = -(int64_t{1} << 15);
  // 6 × 12 is the 3 × 2 normals at 12 bytes; the second term is (2^16 - 1)² × 24 ≈ 1.03e11, exact.
  EXPECT_EQ(occlusion.workload(),
            6 * 12 + ((int64_t{1} << 16) - 1) * ((int64_t{1} << 16) - 1) * 24);
  // Without depth pixels only the normals count, whatever the radius.
  occlusion.parameters_in.depth = {};
  // The most negative radius, which saturated with depth pixels present, now adds nothing.
  occlusion.parameters_in.environment.occlusion_radius = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(occlusion.workload(), 6 * 12);
  // The normals still count on their own and saturate at the largest frame.
  occlusion.parameters_in.normals = largest<Vector_3<float>>();
  EXPECT_EQ(occlusion.workload(), most);
}

// Below the range's end the figures are those of plain arithmetic: a 1920 × 1080 frame.
TEST(Workload_Estimates, OrdinaryFramesKeepTheirFigures) {
  constexpr int64_t pixels = 1920 * 1080;
  brel::Kernel_Final_Routine<Layer<P>, Implementation_Cpu> final_routine;
  final_routine.parameters_in.output = view<P>(1920, 1080);
  final_routine.parameters_in.depth = view<float>(1920, 1080);
  final_routine.parameters_in.normals = view<Vector_3<float>>(1920, 1080);
  // 20 bytes a pixel: 4 for the output, 4 for the depth and 12 for the normals.
  EXPECT_EQ(final_routine.workload(), 20 * pixels);

  brel::Kernel_Pre_Color_Correction<Layer<P>, Implementation_Cpu> correction;
  correction.parameters_in.input = view<P>(1920, 1080);
  correction.parameters_in.output = view<P>(1920, 1080);
  correction.parameters_in.surface_color_texture = view<P>(1920, 1080, true);
  // The bordered depth is 1926 × 1086, the frame plus six each way, and counts at its own size.
  correction.depth_holder = held(1926, 1086, 4);
  // 12 bytes a pixel for input, output and colour texture at 4 each, plus the bordered depth's 4 ×
  // 1926 × 1086.
  EXPECT_EQ(correction.workload(), 12 * pixels + 4 * 1926 * 1086);

  brel::Kernel_Caustics<Layer<P>, Implementation_Cpu> caustics;
  caustics.parameters_in.depth = view<float>(1920, 1080);
  caustics.parameters_in.normals = view<Vector_3<float>>(1920, 1080);
  // 32 bytes a frame pixel for the depth and normals inputs together.
  EXPECT_EQ(caustics.workload(), 32 * pixels);

  brel::Kernel_Point_Shadow point;
  point.parameters_in.depth = view<float>(1920, 1080);
  point.shadow_layer = held(1920, 1080, 4);
  // Both shadow layers count along with the depth.
  point.translucent_shadow_layer = held(1920, 1080, 4);
  EXPECT_EQ(point.workload(), 4 * 12 * pixels);

  using Sum = brel::Sum_Pixel_Of<P, double>::type;
  brel::Kernel_Prefix_Scan_2d<Layer<P>, Layer<Sum>, Implementation_Cpu> scan;
  scan.parameters_in.source = view<P>(1920, 1080);
  scan.parameters_in.destination = view<Sum>(1920, 1080);
  // sizeof(Sum) bytes for each of the 1920 × 1080 destination pixels.
  const int64_t sums = pixels * static_cast<int64_t>(sizeof(Sum));
  // With the vertical pass on, the sums count three times besides the 4-byte source.
  EXPECT_EQ(scan.workload(), 4 * pixels + 3 * sums);
  scan.parameters_in.vertical_pass = false;
  // Without the vertical pass, the sums count once.
  EXPECT_EQ(scan.workload(), 4 * pixels + sums);
}

}  // namespace
