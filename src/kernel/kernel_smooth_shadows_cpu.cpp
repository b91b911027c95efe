#include "kernel/kernel_smooth_shadows_cpu.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

#include "base/kernel_copy.h"
#include "base/layer_holder.h"
#include "util/target_clones.h"

namespace brel {

namespace {

// A float count truncated, with no number and everything below 1 giving 0 and counts beyond any
// render finishing saturating, so the conversion stays defined.
int64_t truncated_count(float count) {
  if (!(count >= 1.0f)) {
    return 0;
  }
  if (count >= 9.2e18f) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(count);
}

// Rows of a pass handed out at a time: small enough for the workers to finish together.
constexpr int64_t rows_per_iteration = 16;

// The settings a row body needs, fixed for a whole pass.
struct Pass_Rule {
  float threshold;
  float abs_threshold;
  bool skip_zero_depth;
};

// One neighbour under the opaque rule: another surface, or no surface, gives the centre.
inline float opaque_neighbour(float c, float dc, float v, float dn, const Pass_Rule& rule) {
  const bool empty = rule.skip_zero_depth && dn == 0.0f;
  const bool far = std::fabs(dc - dn) > rule.abs_threshold;
  return empty || far ? c : v;
}

// One neighbour under the translucent rule: a surface above a shadowed centre gives the centre,
// one below a lit centre gives 0, and the result is clamped to 0 .. 1.
inline float translucent_neighbour(float c, float dc, float v, float dn, const Pass_Rule& rule) {
  const bool empty = rule.skip_zero_depth && dn == 0.0f;
  float n = empty ? c : v;
  n = dn - dc > rule.threshold && c > 0.0f ? c : n;
  n = dc - dn > rule.threshold && c == 0.0f ? 0.0f : n;
  return smooth_shadows_unit(n);
}

template <bool opaque, bool skip_zero_depth>
inline float smooth_pixel(const float* s_up, const float* s_row, const float* s_down,
                          const float* d_up, const float* d_row, const float* d_down, int64_t left,
                          int64_t x, int64_t right, const float* out, const Pass_Rule& rule) {
  const auto neighbour = [&](float c, float dc, float v, float dn) {
    if constexpr (opaque) {
      return opaque_neighbour(c, dc, v, dn, rule);
    } else {
      return translucent_neighbour(c, dc, v, dn, rule);
    }
  };
  const float c = s_row[x];
  const float dc = d_row[x];
  const float r = neighbour(c, dc, s_row[right], d_row[right]);
  const float l = neighbour(c, dc, s_row[left], d_row[left]);
  const float u = neighbour(c, dc, s_up[x], d_up[x]);
  const float d = neighbour(c, dc, s_down[x], d_down[x]);
  const float smoothed = 0.2f * (((c + (l + u)) + r) + d);
  // Only a pass that skips pixels without surface reads what the target holds.
  if constexpr (skip_zero_depth) {
    return dc == 0.0f ? out[x] : smoothed;
  } else {
    return smoothed;
  }
}

// What a row body found while writing, bit by bit: a pixel that differs from the source's (the
// pass changed the layer), and one that differs from what the target held before (a target that
// held the state two passes back is not back at it). Compared bit for bit, so that a pass that
// finds nothing changed runs exactly as the next one would.
constexpr uint32_t changed_layer = 1;
constexpr uint32_t left_previous_state = 2;

inline uint32_t bits_of(float v) {
  return std::bit_cast<uint32_t>(v);
}

// Writes one row through `pixel` (left, x, right), where the columns at either end clamp their
// outer neighbour to themselves, and returns what it found as the bits above. The inner loop has
// no branch, so where the processor has AVX2 it runs eight pixels an instruction.
template <class Pixel>
inline uint32_t write_row(const float* s_row, float* out, int64_t w, const Pixel& pixel) {
  uint32_t from_source = 0;
  uint32_t from_target = 0;
  const auto put = [&](int64_t left, int64_t x, int64_t right) {
    const float before = out[x];
    const float v = pixel(left, x, right);
    out[x] = v;
    from_source |= bits_of(v) ^ bits_of(s_row[x]);
    from_target |= bits_of(v) ^ bits_of(before);
  };
  if (w == 1) {
    put(0, 0, 0);
  } else {
    put(0, 0, 1);
    for (int64_t x = 1; x + 1 < w; ++x) {
      put(x - 1, x, x + 1);
    }
    put(w - 2, w - 1, w - 1);
  }
  return (from_source != 0 ? changed_layer : 0u) | (from_target != 0 ? left_previous_state : 0u);
}

// One row by the rules on the depth.
template <bool opaque, bool skip_zero_depth>
BREL_VECTOR_BODY uint32_t smooth_row_body(const float* s_up, const float* s_row,
                                          const float* s_down, const float* d_up,
                                          const float* d_row, const float* d_down, float* out,
                                          int64_t w, Pass_Rule rule) {
  return write_row(s_row, out, w, [&](int64_t left, int64_t x, int64_t right) {
    return smooth_pixel<opaque, skip_zero_depth>(s_up, s_row, s_down, d_up, d_row, d_down, left, x,
                                                 right, out, rule);
  });
}

template <bool opaque, bool skip_zero_depth>
uint32_t smooth_row(const float* s_up, const float* s_row, const float* s_down, const float* d_up,
                    const float* d_row, const float* d_down, float* out, int64_t w,
                    Pass_Rule rule) {
  return with_avx2_clone<smooth_row_body<opaque, skip_zero_depth>>(s_up, s_row, s_down, d_up, d_row,
                                                                   d_down, out, w, rule);
}

using Smooth_Row = uint32_t (*)(const float*, const float*, const float*, const float*,
                                const float*, const float*, float*, int64_t, Pass_Rule);

Smooth_Row smooth_row_for(bool opaque, bool skip_zero_depth) {
  if (opaque) {
    return skip_zero_depth ? &smooth_row<true, true> : &smooth_row<true, false>;
  }
  return skip_zero_depth ? &smooth_row<false, true> : &smooth_row<false, false>;
}

// What the rules take from the depth around a pixel is the same in every pass, so a run of
// passes works it out once, into a code per pixel. Neighbour i (0 right, 1 left, 2 up, 3 down)
// has bit i when it gives the centre's value (opaque rule: no surface or another surface;
// translucent rule: no surface), bit 4 + i when its depth lies more than the threshold above
// the centre's, bit 8 + i when it lies more than that below; a centre without surface that is
// skipped has bit 12. The comparisons are those of the rules, so the codes decide as they do.
using Code = uint16_t;
constexpr int above_bit = 4;
constexpr int below_bit = 8;
constexpr uint32_t skipped_centre = 1u << 12;

void code_row(const float* d_up, const float* d_row, const float* d_down, Code* code, int64_t w,
              bool opaque, const Pass_Rule& rule) {
  for (int64_t x = 0; x < w; ++x) {
    const float dc = d_row[x];
    const float dn[4] = {d_row[std::min(x + 1, w - 1)], d_row[std::max<int64_t>(x - 1, 0)], d_up[x],
                         d_down[x]};
    uint32_t k = rule.skip_zero_depth && dc == 0.0f ? skipped_centre : 0u;
    for (int i = 0; i < 4; ++i) {
      const bool empty = rule.skip_zero_depth && dn[i] == 0.0f;
      if (opaque) {
        k |= static_cast<uint32_t>(empty || std::fabs(dc - dn[i]) > rule.abs_threshold) << i;
      } else {
        k |= static_cast<uint32_t>(empty) << i;
        k |= static_cast<uint32_t>(dn[i] - dc > rule.threshold) << (above_bit + i);
        k |= static_cast<uint32_t>(dc - dn[i] > rule.threshold) << (below_bit + i);
      }
    }
    code[x] = static_cast<Code>(k);
  }
}

// One row by the codes: the same selections and the same sum as smooth_pixel.
template <bool opaque, bool skip_zero_depth>
BREL_VECTOR_BODY uint32_t smooth_coded_row_body(const float* s_up, const float* s_row,
                                                const float* s_down, const Code* code, float* out,
                                                int64_t w) {
  return write_row(s_row, out, w, [&](int64_t left, int64_t x, int64_t right) {
    const uint32_t k = code[x];
    const float c = s_row[x];
    // The centre's conditions as bits joined with the code's, and the clamp as two selections,
    // leave the loop without branches or boolean arithmetic, so the translucent rule is
    // vectorised too.
    const uint32_t shadowed = c > 0.0f ? 1u : 0u;
    const uint32_t lit = c == 0.0f ? 1u : 0u;
    const auto neighbour = [&](float v, int i) {
      if constexpr (opaque) {
        return ((k >> i) & 1u) != 0 ? c : v;
      } else {
        float n = ((k >> i) & 1u) != 0 ? c : v;
        n = ((k >> (above_bit + i)) & shadowed) != 0 ? c : n;
        n = ((k >> (below_bit + i)) & lit) != 0 ? 0.0f : n;
        const float at_most_1 = n < 1.0f ? n : 1.0f;
        return n > 0.0f ? at_most_1 : 0.0f;
      }
    };
    const float r = neighbour(s_row[right], 0);
    const float l = neighbour(s_row[left], 1);
    const float u = neighbour(s_up[x], 2);
    const float d = neighbour(s_down[x], 3);
    const float smoothed = 0.2f * (((c + (l + u)) + r) + d);
    if constexpr (skip_zero_depth) {
      return (k & skipped_centre) != 0 ? out[x] : smoothed;
    } else {
      return smoothed;
    }
  });
}

template <bool opaque, bool skip_zero_depth>
uint32_t smooth_coded_row(const float* s_up, const float* s_row, const float* s_down,
                          const Code* code, float* out, int64_t w) {
  return with_avx2_clone<smooth_coded_row_body<opaque, skip_zero_depth>>(s_up, s_row, s_down, code,
                                                                         out, w);
}

using Smooth_Coded_Row = uint32_t (*)(const float*, const float*, const float*, const Code*, float*,
                                      int64_t);

Smooth_Coded_Row smooth_coded_row_for(bool opaque, bool skip_zero_depth) {
  if (opaque) {
    return skip_zero_depth ? &smooth_coded_row<true, true> : &smooth_coded_row<true, false>;
  }
  return skip_zero_depth ? &smooth_coded_row<false, true> : &smooth_coded_row<false, false>;
}

Pass_Rule pass_rule(const Smooth_Shadows_Parameters_In& in) {
  const float threshold = smooth_shadows_threshold(in);
  return Pass_Rule{threshold, std::fabs(threshold), in.skip_zero_depth};
}

// The rows above and below row y, clamped to the layer.
std::pair<int64_t, int64_t> rows_around(int64_t y, int64_t h) {
  return {y > 0 ? y - 1 : 0, y + 1 < h ? y + 1 : h - 1};
}

// Row y of a pass from `source` into `target` by the codes.
struct Row_Pass {
  Row_Pass(const Smooth_Shadows_Parameters_In& in, const Layer<Code>& codes)
      : codes(codes), row(smooth_coded_row_for(in.opaque, in.skip_zero_depth)) {}

  uint32_t operator()(const Layer<float>& source, const Layer<float>& target, int64_t y) const {
    const auto [up, down] = rows_around(y, codes.height);
    return row(source.row(up), source.row(y), source.row(down), codes.row(y), target.row(y),
               codes.width);
  }

  Layer<Code> codes;
  Smooth_Coded_Row row;
};

void code_rows(const Iteration& iteration, Render_Context context, Smooth_Shadows_Parameters_In in,
               Layer<Code> codes) {
  const Layer<float>& depth = in.depth;
  const Pass_Rule rule = pass_rule(in);
  const auto [begin, end] = grain_iteration_range(iteration, depth.height, rows_per_iteration);
  for (int64_t y = begin; y < end; ++y) {
    const auto [up, down] = rows_around(y, depth.height);
    code_row(depth.row(up), depth.row(y), depth.row(down), codes.row(y), depth.width, in.opaque,
             rule);
    context.check_abort();
  }
}

// Several passes run on a band of rows while its rows are in the cache. Pass j of a block
// (1-based) reads layers[(j - 1) % 2] and writes layers[j % 2]; row y of pass j needs rows
// y - 1 .. y + 1 of pass j - 1 and overwrites row y of pass j - 2, which pass j - 1 read there
// last. So a band runs its passes as a wave down its rows, pass j one row behind pass j - 1, on
// rows that shrink by one at each inner edge per pass (a trapezoid); then the seams between
// bands fill the rows the trapezoids left, growing by one a pass. Every row of every pass is
// computed once, by the same row body, so the result does not depend on the blocking.
struct Block {
  Layer<float> layers[2];
  Layer<Code> codes;
  int64_t passes = 0;
  int64_t bands = 0;
  uint32_t* changes = nullptr;  // per band, then per seam: the row bodies' bits of each pass
};

int64_t band_begin(const Block& block, int64_t band, int64_t h) {
  return h * band / block.bands;
}

// Runs the block's passes over rows [begin(j), end(j)) for pass j, as a wave, ORing the row
// bodies' bits of pass j into changes[j - 1].
template <class Rows>
void smooth_wave(Render_Context& context, const Row_Pass& row_pass, const Block& block,
                 const Rows& rows, uint32_t* changes) {
  int64_t step_begin = std::numeric_limits<int64_t>::max();
  int64_t step_end = std::numeric_limits<int64_t>::min();
  for (int64_t j = 1; j <= block.passes; ++j) {
    const auto [begin, end] = rows(j);
    if (begin < end) {
      step_begin = std::min(step_begin, begin + j - 1);
      step_end = std::max(step_end, end + j - 1);
    }
  }
  for (int64_t step = step_begin; step < step_end; ++step) {
    for (int64_t j = 1; j <= block.passes; ++j) {
      const int64_t y = step - (j - 1);
      const auto [begin, end] = rows(j);
      if (y >= begin && y < end) {
        changes[j - 1] |= row_pass(block.layers[(j - 1) % 2], block.layers[j % 2], y);
        context.check_abort();
      }
    }
  }
}

// The trapezoid of band `iteration.index`; the image's own top and bottom rows do not shrink.
void smooth_band(const Iteration& iteration, Render_Context context,
                 Smooth_Shadows_Parameters_In in, Block block) {
  const int64_t h = in.depth.height;
  const int64_t band = iteration.index;
  const int64_t first = band_begin(block, band, h);
  const int64_t last = band_begin(block, band + 1, h);
  const auto rows = [&](int64_t j) {
    return std::pair<int64_t, int64_t>{first == 0 ? 0 : first + j - 1,
                                       last == h ? h : last - j + 1};
  };
  smooth_wave(context, Row_Pass(in, block.codes), block, rows, block.changes + band * block.passes);
}

// The rows around the seam below band `iteration.index` that its trapezoid and the next left.
void smooth_seam(const Iteration& iteration, Render_Context context,
                 Smooth_Shadows_Parameters_In in, Block block) {
  const int64_t seam = band_begin(block, iteration.index + 1, in.depth.height);
  const auto rows = [&](int64_t j) {
    return std::pair<int64_t, int64_t>{seam - j + 1, seam + j - 1};
  };
  smooth_wave(context, Row_Pass(in, block.codes), block, rows,
              block.changes + (block.bands + iteration.index) * block.passes);
}

}  // namespace

int64_t smooth_shadows_pass_count(int64_t passes, float scale_x, float scale_y) {
  const float m = (scale_x + scale_y) * 0.5f;
  return truncated_count(static_cast<float>(passes) * m * m * m);
}

int64_t smooth_shadows_opaque_passes(int64_t softness, float scale_y) {
  // 2 × softness rounded to float is softness rounded and doubled: no 64-bit product to overflow.
  return truncated_count(static_cast<float>(softness) * 2.0f / (2.0f * scale_y));
}

int64_t smooth_shadows_translucent_passes(int64_t softness, float shadow_softness, float scale_y) {
  return truncated_count((2.0f * shadow_softness + static_cast<float>(softness)) /
                         (2.0f * scale_y));
}

void smooth_shadows_rows(const Iteration& iteration, Render_Context context,
                         Smooth_Shadows_Parameters_In in, Layer<float> source,
                         Layer<float> target) {
  const Layer<float>& depth = in.depth;
  const Pass_Rule rule = pass_rule(in);
  const Smooth_Row row = smooth_row_for(in.opaque, in.skip_zero_depth);
  const auto [begin, end] = grain_iteration_range(iteration, depth.height, rows_per_iteration);
  for (int64_t y = begin; y < end; ++y) {
    const auto [up, down] = rows_around(y, depth.height);
    if (depth.width > 0) {
      row(source.row(up), source.row(y), source.row(down), depth.row(up), depth.row(y),
          depth.row(down), target.row(y), depth.width, rule);
    }
    context.check_abort();
  }
}

int64_t smooth_shadows_block_passes(int64_t width) {
  // A wave works on about block + 3 rows of the layer, its partner and the codes (10 bytes a
  // pixel); about half of a core's 1 MB second-level cache holds them. 16 passes a block keep
  // the seams' share of the work small and waste little where the layer settles.
  constexpr int64_t cache_bytes = 512 * 1024;
  const int64_t row_bytes = 10 * std::max<int64_t>(width, 1);
  return std::clamp<int64_t>(cache_bytes / row_bytes - 3, 2, 16);
}

int64_t smooth_shadows_passes(Render_Context context, const Smooth_Shadows_Parameters_In& in,
                              Layer<float> source, Layer<float> target, int64_t passes,
                              int64_t block_passes) {
  const int64_t h = in.depth.height;
  if (in.depth.width <= 0 || h <= 0) {
    return 0;
  }
  // A pass or two do not repay working out the codes, nor need a check for their end.
  if (passes <= 2) {
    for (int64_t pass = 0; pass < passes; ++pass) {
      cpu_kernel_launch(grain_iteration_count(h, rows_per_iteration), &smooth_shadows_rows, context,
                        in, source, target);
      std::swap(source, target);
    }
    return passes;
  }
  const Layer_Holder codes_holder =
      make_layer_memory<Code>(context, in.depth.width, h, 0, 0, 0, 1.0f, 1.0f, 1.0f);
  const Layer<Code> codes = layer_view<Code>(codes_holder);
  cpu_kernel_launch(grain_iteration_count(h, rows_per_iteration), &code_rows, context, in, codes);
  // Asked once: a host may answer by running a probe on all its threads.
  const int64_t workers = context.iteration_count(h);
  std::vector<uint32_t> changes;
  int64_t done = 0;
  while (done < passes) {
    Block block;
    block.passes = std::min(std::max<int64_t>(block_passes, 1), passes - done);
    // Seams must not meet: every band at least two rows a pass.
    const int64_t most_bands = h / (2 * block.passes);
    block.bands = std::clamp<int64_t>(std::min(workers, most_bands), 1, h);
    changes.assign(static_cast<size_t>((2 * block.bands - 1) * block.passes), 0);
    block.changes = changes.data();
    block.layers[0] = source;
    block.layers[1] = target;
    block.codes = codes;
    cpu_kernel_launch(block.bands, &smooth_band, context, in, block);
    if (block.bands > 1 && block.passes > 1) {
      cpu_kernel_launch(block.bands - 1, &smooth_seam, context, in, block);
    }
    // A pass that changed nothing leaves every later pass nothing to change; one that brought
    // the layer back to its state two passes before makes every later pass alternate between
    // the last two states. Either way the layer that the last pass would write already holds
    // the result: the passes alternate between the layers, so it holds the last pass's state
    // when the passes left to run are even, and the one before when they are odd. The first
    // pass's target holds no earlier state.
    bool settled = false;
    for (int64_t j = 1; j <= block.passes; ++j) {
      uint32_t bits = 0;
      for (int64_t region = 0; region < 2 * block.bands - 1; ++region) {
        bits |= changes[static_cast<size_t>(region * block.passes + j - 1)];
      }
      const bool back = done + j >= 2 && (bits & left_previous_state) == 0;
      settled = settled || (bits & changed_layer) == 0 || back;
    }
    done += block.passes;
    if (block.passes % 2 == 1) {
      std::swap(source, target);
    }
    if (settled) {
      break;
    }
  }
  return done;
}

void Kernel_Smooth_Shadows::run(Render_Context context) {
  const Parameters_In in = parameters_in;
  if (in.shadow.pixels == nullptr || in.depth.pixels == nullptr) {
    return;
  }
  const int64_t passes = smooth_shadows_pass_count(in.passes, in.depth.scale_x, in.depth.scale_y);
  // No pass, or a layer without pixels, leaves the layer as it is: no scratch layer and no copy.
  if (passes == 0 || in.depth.width <= 0 || in.depth.height <= 0) {
    return;
  }
  const Layer<float>& shadow = in.shadow;
  Layer_Holder scratch_holder = make_temporary_float_layer(
      context, shadow.width, shadow.height, shadow.flag, shadow.origin_x, shadow.origin_y,
      shadow.pixel_aspect_ratio, shadow.scale_x, shadow.scale_y);
  const Layer<float> scratch = layer_view<float>(scratch_holder);
  // Passes alternate between the layer and the scratch layer and must end in the layer: an odd
  // count starts from a copy in the scratch layer. Pixels without surface keep what the target
  // holds, which is then the layer's value in both, so an even count that skips them copies too.
  Layer<float> source = shadow;
  Layer<float> target = scratch;
  if (passes % 2 == 1 || in.skip_zero_depth) {
    copy_layer_pixels(context, shadow, scratch);
  }
  if (passes % 2 == 1) {
    std::swap(source, target);
  }
  smooth_shadows_passes(context, in, source, target, passes,
                        smooth_shadows_block_passes(in.depth.width));
}

}  // namespace brel
