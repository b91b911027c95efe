#pragma once

// The directional shadow's per-pixel rule. The kernel marches one line per sheared row, from the
// border towards the light, with a running horizon (rule: line_step, refined where the lit state
// changes), and then unshears the lines into the image (rule: unsheared and between_lines). The
// AVX2 lanes that stand for these rules are in kernel_directional_shadow_lanes.h, the banding and
// threading in kernel_directional_shadow_cpu.cpp, which alone includes both headers: the names
// here keep internal linkage there, so that the compiler inlines them as it did within one file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "kernel/kernel_directional_shadow_cpu.h"
#include "kernel/shadow_rule.h"
#include "util/target_clones.h"

namespace brel {

namespace {

// v clamped to [low, high], no number giving `low`, so that it truncates safely.
float clamp_number(float v, float low, float high) {
  return v >= low ? (v <= high ? v : high) : low;
}

// One axis of a bilinear sample: the indices of the two pixels the coordinate lies between,
// clamped into the layer's n, and its distance from the first.
struct Axis_Sample {
  int64_t a;
  int64_t b;
  float f;
};

inline Axis_Sample axis_sample(float q, int64_t n) {
  const float q0 = std::floor(q);
  // Samples lie inside the layer, so the floor converts safely.
  const int64_t i = static_cast<int64_t>(q0);
  return {std::min(std::max<int64_t>(i, 0), n - 1), std::min(std::max<int64_t>(i, -1) + 1, n - 1),
          q - q0};
}

// The axis sample of a step's own stepping coordinate, j + 0.5 with j and j + 1 inside the layer
// (see line_step): what axis_sample gives it, without the floor and the clamps, which took 5 to
// 10 % of a frame on one thread and on eight (frames of the old and the new march alternated in
// one process, 1920 × 1080 and 3840 × 2160, lines along y and along x).
inline Axis_Sample whole_step_sample(float q) {
  // q > 0, so the conversion floors.
  const int64_t j = static_cast<int64_t>(q);
  return {j, j + 1, 0.5f};
}

inline float bilinear(const Layer<float>& depth, Axis_Sample x, Axis_Sample y) {
  const float* ra = depth.row(y.a);
  const float* rb = depth.row(y.b);
  return bilinear_depth(ra, rb, x.a, x.b, x.f, y.f);
}

// The depth at q by bilinear interpolation, indices clamped into the layer.
inline float bilinear(const Layer<float>& depth, float qx, float qy) {
  return bilinear(depth, axis_sample(qx, depth.width), axis_sample(qy, depth.height));
}

// What one line keeps fixed while it marches, in stepping and cross coordinates: along x the
// stepping coordinate is x, along y it is y.
struct Line {
  bool along_x;
  float dir;  // +1 or -1 along the stepping coordinate
  float m;    // cross per stepping unit
  float start_step;
  float start_cross;
  double drop;  // horizon drop per step
  float attenuation_factor;
  float translucency;
  bool skip_zero_depth;
};

struct Line_State {
  double horizon = shadow_start_horizon;
  bool lit = false;
  double acc = 0.0;
};

inline float depth_at(const Layer<float>& depth, const Line& line, float step, float cross) {
  return line.along_x ? bilinear(depth, step, cross) : bilinear(depth, cross, step);
}

inline double clamp_unit(double v) {
  return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;
}

// Step k of a line whose lit state changes there, from the state after the step's drop of the
// horizon: the step refines between the previous step and this one in ten sub-samples, each that
// rises above the horizon taking a tenth of the shadow away. Returns the value the step writes.
[[gnu::always_inline]] inline float refined_step(const Layer<float>& depth, const Line& line,
                                                 Line_State& state, int64_t k) {
  const float t = line.translucency;
  const float cube = t * t * t;
  state.horizon = state.horizon + line.drop;
  const double sub_drop = static_cast<float>(line.drop) * 0.1f;
  float value = 1.0f;
  bool above = false;
  for (float f = 0.0f; f <= 1.0f; f += 0.1f) {
    state.horizon = state.horizon - sub_drop;
    const float sub_along = (f + static_cast<float>(k)) * line.dir;
    const float zs = depth_at(depth, line, sub_along + line.start_step - 0.5f,
                              sub_along * line.m + line.start_cross - 0.5f);
    above = zs > state.horizon;
    if (above) {
      state.horizon = zs;
      value = value - 0.1f;
      state.acc = 0.0;
    } else {
      const float increment =
          static_cast<float>((state.horizon - zs) * shadow_attenuation_per_depth) *
          line.attenuation_factor * 0.1f / cube;
      state.acc = clamp_unit(state.acc + increment);
    }
  }
  state.lit = above;
  return value;
}

// Step k of a line: the shadow value it writes (see refined_step for a change of the lit
// state). Inlined into both builds of march_steps.
[[gnu::always_inline]] inline float line_step(const Layer<float>& depth, const Line& line,
                                              Line_State& state, int64_t k) {
  state.horizon = state.horizon - line.drop;
  const float along = static_cast<float>(k + 1) * line.dir;
  // A line starts on the layer's first or last row (along y) or column (along x) and steps by
  // whole ones: the step's sample lies halfway between two of them, which the march keeps inside
  // the layer (k + 1 from 1 to the extent - 2). The sum is exact below 2^23 pixels.
  const Axis_Sample step = whole_step_sample(along + line.start_step - 0.5f);
  const float cross = along * line.m + line.start_cross - 0.5f;
  const float z = line.along_x ? bilinear(depth, step, axis_sample(cross, depth.height))
                               : bilinear(depth, axis_sample(cross, depth.width), step);
  if (line.skip_zero_depth && z == 0.0f) {
    return 1.0f;
  }
  const float t = line.translucency;
  const float cube = t * t * t;
  if (state.lit == (z > state.horizon)) {
    if (z > state.horizon) {
      state.horizon = z;
      state.acc = 0.0;
      state.lit = true;
      return 0.0f;
    }
    const float increment = static_cast<float>((state.horizon - z) * shadow_attenuation_per_depth) *
                            line.attenuation_factor / cube;
    state.acc = clamp_unit(state.acc + increment);
    state.lit = false;
    return 1.0f;
  }
  return refined_step(depth, line, state, k);
}

// What line i keeps while it marches, and where: steps a .. b - 1, step k writing the cell
// start_index + k × step_sign of the line's sheared rows.
struct Line_March {
  Line line;
  int64_t a;
  int64_t b;
  int64_t start_index;
  int64_t step_sign;
  bool marched() const { return a < b; }
  int64_t first() const { return step_sign > 0 ? start_index + a : start_index - (b - 1); }
  int64_t last() const { return step_sign > 0 ? start_index + (b - 1) : start_index - a; }
};

Line_March line_march(const Layer<float>& depth, const Transformation_Information& transformation,
                      const Directional_Shadow_Parameters_In& in, int64_t i) {
  const bool along_x = transformation.along_x != 0;
  const float shift = static_cast<float>(i);
  const float sx = along_x ? transformation.x0 : transformation.x0 + shift;
  const float sy = along_x ? transformation.y0 + shift : transformation.y0;
  const float ex = along_x ? transformation.x1 : transformation.x1 + shift;
  const float ey = along_x ? transformation.y1 + shift : transformation.y1;
  const float start_step = along_x ? sx : sy;
  const float start_cross = along_x ? sy : sx;
  const float d_step = along_x ? ex - sx : ey - sy;
  const float d_cross = along_x ? ey - sy : ex - sx;
  const float step_extent = static_cast<float>(along_x ? depth.width : depth.height);
  const float cross_extent = static_cast<float>(along_x ? depth.height : depth.width);

  const float dir = start_step <= (along_x ? ex : ey) ? 1.0f : -1.0f;
  const float m = d_cross / d_step;
  // The steps whose cross coordinate stays between 0.51 and the extent - 1.51.
  const float c = dir * m;
  const float cross_low = 0.51f - start_cross;
  const float cross_high = cross_extent - 1.51f - start_cross;
  float k_low = -std::numeric_limits<float>::infinity();
  float k_high = std::numeric_limits<float>::infinity();
  if (c > 0.0f) {
    k_low = cross_low / c;
    k_high = cross_high / c;
  } else if (c < 0.0f) {
    k_low = cross_high / c;
    k_high = cross_low / c;
  }
  const float sxs = depth.scale_x;
  const float sys = depth.scale_y;
  const Line line{.along_x = along_x,
                  .dir = dir,
                  .m = m,
                  .start_step = start_step,
                  .start_cross = start_cross,
                  .drop = std::sqrt(d_step * d_step + d_cross * d_cross) / std::fabs(d_step) *
                          transformation.slope,
                  .attenuation_factor = 1.4142135f / std::sqrt(sxs * sxs + sys * sys),
                  .translucency = in.translucency,
                  .skip_zero_depth = in.skip_zero_depth};
  return {.line = line,
          .a = static_cast<int64_t>(clamp_number(k_low, 0.51f, step_extent - 1.51f)),
          .b = static_cast<int64_t>(clamp_number(k_high, 0.51f, step_extent - 1.51f)),
          .start_index = static_cast<int64_t>(start_step),
          .step_sign = dir > 0.0f ? 1 : -1};
}

// Of the cells in [read_begin, read_end), the positions the unshear reads, sets those the line
// does not reach to 0.
void zero_unmarched(const Line_March& march, float* row, int64_t read_begin, int64_t read_end) {
  const auto zero = [row](int64_t begin, int64_t end) {
    if (begin < end) {
      std::fill(row + begin, row + end, 0.0f);
    }
  };
  if (march.marched()) {
    zero(read_begin, std::min(march.first(), read_end));
    zero(std::max(march.last() + 1, read_begin), read_end);
  } else {
    zero(read_begin, read_end);
  }
}

// The steps of a line into its sheared rows. The baseline processor has no rounding
// instruction, so each of a sample's two floors is a run of converts, compares and masks; where
// the processor has AVX2 (and with it rounding) the same steps give the same values about 15 %
// sooner on one thread (frames alternated in one process, lines along y and along x,
// 1920 × 1080).
BREL_VECTOR_BODY void march_steps_body(const Layer<float>& depth, const Line_March& march,
                                       float* sheared, float* sheared_translucent) {
  // Copies, which the stores into the rows cannot change: the fields stay in registers.
  const Line line = march.line;
  const int64_t start_index = march.start_index;
  const int64_t step_sign = march.step_sign;
  Line_State state;
  for (int64_t k = march.a; k < march.b; ++k) {
    const float value = line_step(depth, line, state, k);
    const int64_t index = start_index + k * step_sign;
    sheared[index] = value;
    if (sheared_translucent != nullptr) {
      sheared_translucent[index] = static_cast<float>(state.acc);
    }
  }
}

void march_steps(const Layer<float>& depth, const Line_March& march, float* sheared,
                 float* sheared_translucent) {
  with_avx2_clone<march_steps_body>(depth, march, sheared, sheared_translucent);
}

// Output rows (along x) or columns (along y) with a line of their own: lines beyond the output
// write nothing, so they are not handed out.
int64_t unshear_extent(const Transformation_Information& transformation,
                       const Layer<float>& shadow) {
  const int64_t outer = transformation.along_x != 0 ? shadow.height : shadow.width;
  return std::min(transformation.line_count, outer);
}

// How the unshear reads the sheared layers: output pixel (o, p), o the output column (lines
// along y) or row (along x) and p the position along the lines, reads position p of lines
// floor(u) and floor(u) + 1, u = t(p) × shift + o. The sweep asks it which cells are read.
struct Unshear_Reading {
  // `output` has the size of the shadow layers (the bordered depth's).
  Unshear_Reading(const Transformation_Information& transformation, const Layer<float>& output)
      : lines(transformation.line_count),
        extent(unshear_extent(transformation, output)),
        inner(transformation.along_x != 0 ? output.width : output.height),
        last(static_cast<float>(inner - 1)) {
    const float dx = transformation.x1 - transformation.x0;
    const float dy = transformation.y1 - transformation.y0;
    flip = (dx < 0.0f) != (dy < 0.0f);
    shift = std::fabs(transformation.along_x != 0 ? dy : dx);
  }

  // u at output line 0: t(p) × shift.
  float offset(int64_t p) const {
    // A layer one position long has only its first: 0 / 0 would make every u a NaN, which the
    // column searches never get past.
    float t = last > 0.0f ? static_cast<float>(p) / last : 0.0f;
    if (!flip) {
      t = 1.0f - t;
    }
    return t * shift;
  }

  float u(int64_t o, int64_t p) const { return offset(p) + static_cast<float>(o); }

  // The positions at which line l is read, [begin, end): u grows with o, and with p (flip) or
  // against it, so at every p the lines read run from floor(u(0, p)) to floor(u(extent - 1, p))
  // + 1, and each bound moves one way along p.
  std::pair<int64_t, int64_t> positions_of_line(int64_t l) const {
    if (extent <= 0) {
      return {0, 0};
    }
    const auto first_line = [&](int64_t p) { return static_cast<int64_t>(std::floor(u(0, p))); };
    const auto last_line = [&](int64_t p) {
      return static_cast<int64_t>(std::floor(u(extent - 1, p))) + 1;
    };
    // The first p of [0, inner) at which `holds` does, for a condition that holds from some p on.
    const auto first_holding = [&](const auto& holds) {
      int64_t low = 0;
      int64_t high = inner;
      while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        if (holds(middle)) {
          high = middle;
        } else {
          low = middle + 1;
        }
      }
      return low;
    };
    if (flip) {
      return {first_holding([&](int64_t p) { return last_line(p) >= l; }),
              first_holding([&](int64_t p) { return first_line(p) > l; })};
    }
    return {first_holding([&](int64_t p) { return first_line(p) <= l; }),
            first_holding([&](int64_t p) { return last_line(p) < l; })};
  }

  int64_t lines;
  int64_t extent;  // output lines handed out
  int64_t inner;   // positions along the lines
  float last;
  bool flip = false;
  float shift = 0.0f;
};

// The unshear's value at position p for u: lines floor(u) and floor(u) + 1 weighted by u's
// distance from them; a line past the last counts 0. Row r of `source` holds line r +
// first_line.
inline float unsheared(const Layer<float>& source, int64_t lines, float u, int64_t p,
                       int64_t first_line = 0) {
  const float lf = std::floor(u);
  const int64_t l = static_cast<int64_t>(lf);
  const float a = l < lines ? source.row(l - first_line)[p] : 0.0f;
  if (l + 1 < lines) {
    const float g = lf - u + 1.0f;
    return a * g + source.row(l + 1 - first_line)[p] * (1.0f - g);
  }
  return a;
}

// The first output column o of [0, n) whose first line, floor(offset + o) capped at the last of
// `lines`, reaches line k, or n. Exact arithmetic puts it at ceil(k - offset); the float sum
// can round across a whole number there, which a step or two settles.
[[gnu::always_inline]] inline int64_t first_column_reaching(float offset, int64_t n, int64_t k,
                                                            int64_t lines) {
  if (n <= 0 || k >= lines) {
    return n > 0 ? n : 0;
  }
  const auto first_line = [&](int64_t o) {
    return std::min(static_cast<int64_t>(std::floor(offset + static_cast<float>(o))), lines - 1);
  };
  const double guess = std::ceil(static_cast<double>(k) - static_cast<double>(offset));
  int64_t o =
      guess <= 0.0 ? 0 : (guess >= static_cast<double>(n) ? n : static_cast<int64_t>(guess));
  while (o > 0 && first_line(o - 1) >= k) {
    --o;
  }
  while (o < n && first_line(o) < k) {
    ++o;
  }
  return o;
}

// The unshear's rule for a pixel whose two lines both exist, rows as for unsheared.
inline float between_lines(const Layer<float>& source, float u, int64_t p, int64_t first_line = 0) {
  const float lf = std::floor(u);
  const int64_t l = static_cast<int64_t>(lf) - first_line;
  const float g = lf - u + 1.0f;
  return source.row(l)[p] * g + source.row(l + 1)[p] * (1.0f - g);
}

// The output pixels [begin, stop) of row p, lines along y: u = offset + o as the reading gives
// it. Below the last line (`inside`) every pixel has both of its lines. Row r of the sheared
// layers holds line r + first_line. Built for AVX2 as well, for the floor of every pixel's u
// (see march_steps).
BREL_VECTOR_BODY void unshear_row_body(int64_t lines, float offset, int64_t p, int64_t begin,
                                       int64_t stop, bool inside, const Layer<float>& shadow,
                                       const Layer<float>& sheared, const Layer<float>& translucent,
                                       const Layer<float>& sheared_translucent,
                                       int64_t first_line) {
  const bool with_translucent = translucent.pixels != nullptr;
  float* out = shadow.row(p);
  float* out_translucent = with_translucent ? translucent.row(p) : nullptr;
  // Copies, so that the stores into the rows need not reload the layers' pointers and row
  // bytes: 3 % of a frame on one thread at 1920 × 1080, lines along y.
  const Layer<float> source = sheared;
  const Layer<float> source_translucent = sheared_translucent;
  for (int64_t o = begin; o < stop; ++o) {
    const float u = offset + static_cast<float>(o);
    if (inside) {
      out[o] = between_lines(source, u, p, first_line);
      if (with_translucent) {
        out_translucent[o] = between_lines(source_translucent, u, p, first_line);
      }
    } else {
      out[o] = unsheared(source, lines, u, p, first_line);
      if (with_translucent) {
        out_translucent[o] = unsheared(source_translucent, lines, u, p, first_line);
      }
    }
  }
}

void unshear_row(int64_t lines, float offset, int64_t p, int64_t begin, int64_t stop, bool inside,
                 const Layer<float>& shadow, const Layer<float>& sheared,
                 const Layer<float>& translucent, const Layer<float>& sheared_translucent,
                 int64_t first_line) {
  with_avx2_clone<unshear_row_body>(lines, offset, p, begin, stop, inside, shadow, sheared,
                                    translucent, sheared_translucent, first_line);
}

// The columns [begin, stop) of output row p, lines along y, whose first line lies in
// [first, end), at u = offset + o; kept in `begins` and `stops` where given.
[[gnu::always_inline]] inline std::pair<int64_t, int64_t> band_columns(
    const Unshear_Reading& reading, float offset, int64_t first, int64_t end, int64_t p,
    int32_t* begins, int32_t* stops) {
  const int64_t begin = first_column_reaching(offset, reading.extent, first, reading.lines);
  const int64_t stop = first_column_reaching(offset, reading.extent, end, reading.lines);
  if (begins != nullptr) {
    begins[p] = static_cast<int32_t>(begin);
  }
  if (stops != nullptr) {
    stops[p] = static_cast<int32_t>(stop);
  }
  return {begin, stop};
}

}  // namespace

}  // namespace brel
