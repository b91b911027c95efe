#pragma once

// The direct light's shadow along parallel rays. The kernel lays a family of parallel lines over
// the bordered depth layer, all along the light's direction in the image plane, and marches each
// with a falling horizon, writing one shadow value per step into a row of a sheared layer; a
// second pass resamples the sheared layer back to image pixels between the two nearest lines.
// Every line is one row of work and every output pixel is written once from finished lines, so
// the results do not depend on the thread count. For lines along y a run does both passes band
// by band (see Directional_Shadow_Bands); the two bodies below are the plain passes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel.h"
#include "base/layer.h"
#include "base/layer_holder.h"
#include "kernel/render_records.h"

namespace brel {

struct Directional_Shadow_Parameters_In {
  Layer<float> depth_with_border;  // the whole (w + 6) × (h + 6) depth layer
  float depth_scale = 0.0f;        // not read here; the pipeline smooths with it
  bool skip_zero_depth = false;    // depth 0 is no surface: shadowed, and no occluder
  float translucency = 0.0f;       // 0: no translucent shadow layer
  float shadow_softness = 0.0f;    // not read here; the pipeline smooths with it
  Direct_Light light;
};

// The lines of one run. Line i is line 0 moved by i rows (along x) or i columns (along y).
struct Transformation_Information {
  uint8_t along_x = 0;  // 1: lines step in x; 0: they step in y
  int64_t line_count = 0;
  float x0 = 0.0f;  // line 0 from (x0, y0) to (x1, y1), in the light's direction
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;
  float slope = 0.0f;  // horizon drop per pixel of length along a line
};

class Kernel_Directional_Shadow : public Kernel_Implementation<Implementation_Cpu> {
 public:
  using Parameters_In = Directional_Shadow_Parameters_In;

  Parameters_In parameters_in;
  // Empty until a run makes them, each of the bordered size: 0 lit to 1 shadowed; the
  // translucent layer's attenuation 0 .. 1. Declared in this order so that the translucent
  // layer goes first.
  std::unique_ptr<Layer_Holder> shadow_layer;
  std::unique_ptr<Layer_Holder> translucent_shadow_layer;

  std::string name() const override { return "directional shadows"; }
  int64_t workload() const override { return layer_bytes(parameters_in.depth_with_border, 32); }
  void run(Render_Context context) override;
};

// The lines for the light's direction over the bordered depth. A direction whose lines cannot be
// laid (one that is not a number) gives no lines.
Transformation_Information directional_light_setup(const Directional_Shadow_Parameters_In& in);

// Marches the iteration's share of the lines into rows of the sheared layers. Of a row's cells
// that its line does not reach, those the unshear reads are set to 0 and the others left as
// they are.
void directional_shadow_sweep_body(const Iteration& iteration, Render_Context context,
                                   Transformation_Information transformation,
                                   Directional_Shadow_Parameters_In in, Layer<float> sheared,
                                   Layer<float> sheared_translucent);

// Resamples the iteration's share of output columns (lines along y) or rows (along x) from the
// sheared layers.
void directional_shadow_unshear_body(const Iteration& iteration, Render_Context context,
                                     Transformation_Information transformation, Layer<float> shadow,
                                     Layer<float> sheared, Layer<float> translucent,
                                     Layer<float> sheared_translucent);

// The unshear's u at output line 0 for every position along the lines: pixel (o, p) reads lines
// floor(u) and floor(u) + 1 at u = offsets[p] + o. `output` has the size of the shadow layers.
std::vector<float> directional_shadow_offsets(const Transformation_Information& transformation,
                                              const Layer<float>& output);

// For lines along x: the iteration's share of output rows, written as the unshear body writes
// them, from `offsets` (directional_shadow_offsets), and on rows whose pixels all have both of
// their lines without testing for the last line at each pixel.
void directional_shadow_unshear_rows_body(const Iteration& iteration, Render_Context context,
                                          Transformation_Information transformation,
                                          const float* offsets, Layer<float> shadow,
                                          Layer<float> sheared, Layer<float> translucent,
                                          Layer<float> sheared_translucent);

// A run's lines along y in bands of neighbouring lines: a band's worker marches the band's lines
// and at once resamples the output pixels that read only them, while those sheared rows are
// still in its cache. Pixels that read the last line of one band and the first of the next are
// resampled by whichever of the two bands finishes second.
//
// Bands go out in groups of neighbours, one group per iteration, whose worker does them one
// after the other. A band's output pixels in a row meet the next band's in a cache line, and
// the memory fetches the lines after a band's writes, which are the next band's: a worker that
// writes the next band next finds them still in its caches, where two workers writing
// neighbouring bands at once each fetch them and pass them between their caches. On 8 threads
// frames took 7 % less at 1920 × 1080 and up to 5 % less at 3840 × 2160 than with one band an
// iteration (frames of both alternated in one process, lines along y at 135 and 30 degrees).
// Each group is a share of the bands left for every worker, the last ones single bands, so that
// the workers still finish together.
//
// A band marches into rows of its worker's own, which the worker's next band overwrites, so
// that the sheared rows of a frame stay in the worker's cache instead of going out to memory
// and back; only a band's first and last lines, which the seams read, are copied into the
// sheared layers. Their other rows are left as they are.
struct Directional_Shadow_Bands {
  // `output` has the size of the shadow layers; `translucent`: the run has a translucent
  // sheared layer. Allocates the workers' rows from the context.
  Directional_Shadow_Bands(const Render_Context& context,
                           const Transformation_Information& transformation,
                           const Layer<float>& output, int64_t lines_per_band, bool translucent);

  int64_t line_count;
  int64_t lines_per_band;
  int64_t count;
  // At seam b (1 .. count - 1, between bands b - 1 and b), how many of the two have finished.
  std::unique_ptr<std::atomic<int>[]> bands_done_at_seam;
  // The unshear's u at output line 0 for every position along the lines.
  std::vector<float> offsets;
  // At seam b, for every output row: the first column whose first line is band b - 1's last,
  // then the first whose first line is band b's first (2 × rows a seam, seams 0 .. count). Each
  // band records its side as it resamples its own pixels; the seam's pixels lie between.
  std::unique_ptr<int32_t[]> seam_columns;
  // For every worker the loop can hand bands to, lines_per_band rows of the sheared layer's
  // width, then as many for the translucent one where the run has it.
  int64_t workers;
  Layer_Holder worker_rows_holder;
  Layer<float> worker_rows;  // made here: workers must not bring the memory into being
  // Group g holds bands group_first_bands[g] .. group_first_bands[g + 1] - 1.
  std::vector<int64_t> group_first_bands;
  int64_t group_count() const { return static_cast<int64_t>(group_first_bands.size()) - 1; }
};

// Lines per band for a run of `line_count` lines.
int64_t directional_shadow_lines_per_band(int64_t line_count);

// The bands of group `iteration.index`, one after the other: marches each band's lines into its
// worker's rows, as the sweep body does into the sheared layers, copies its first and last lines
// into those, and writes the output pixels that read those lines, as the unshear body does.
// Lines along y only.
void directional_shadow_band_body(const Iteration& iteration, Render_Context context,
                                  const Directional_Shadow_Bands* bands,
                                  Transformation_Information transformation,
                                  Directional_Shadow_Parameters_In in, Layer<float> sheared,
                                  Layer<float> sheared_translucent, Layer<float> shadow,
                                  Layer<float> translucent);

}  // namespace brel
