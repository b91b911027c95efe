#pragma once

// The directional shadow's AVX2 lanes: eight lines marched side by side, and the unshear's
// output rows read eight pixels at a time. Each gives the bits of the rule it stands for
// (kernel_directional_shadow_rule.h), which the kernel's tests compare. Included by
// kernel_directional_shadow_cpu.cpp alone, after the rule.

#include "kernel/kernel_directional_shadow_rule.h"
#include "util/transpose_lanes.h"

#if BREL_AVX2_ROWS
#include <immintrin.h>
#endif

namespace brel {

namespace {

// Lines a lane group marches side by side where the processor has AVX2.
constexpr int lane_count = 8;

#if BREL_AVX2_ROWS

// The four-bit masks of double lanes, for blends.
alignas(32) constexpr int64_t double_lane_masks[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},
    {0, 0, -1, 0},  {-1, 0, -1, 0},  {0, -1, -1, 0},  {-1, -1, -1, 0},
    {0, 0, 0, -1},  {-1, 0, 0, -1},  {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

__attribute__((target("avx2"))) inline __m256d double_mask(int bits) {
  return _mm256_load_pd(reinterpret_cast<const double*>(double_lane_masks[bits & 15]));
}

// clamp_unit in four lanes: no number counts as 0.
__attribute__((target("avx2"))) inline __m256d clamp_unit4(__m256d v) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d below_one = _mm256_blendv_pd(one, v, _mm256_cmp_pd(v, one, _CMP_LT_OQ));
  return _mm256_and_pd(below_one, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ));
}

// Whether the lanes' clamped indices `a` run on from the first lane's, `first`, each `b` next to
// its `a`: neighbouring lines sample neighbouring cells, which loads can read in place of gathers.
__attribute__((target("avx2"))) inline bool runs_on(__m256i a, __m256i b, __m256i lanes,
                                                    int32_t& first) {
  first = _mm256_cvtsi256_si32(a);
  const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(first), lanes);
  return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(
             _mm256_cmpeq_epi32(a, run),
             _mm256_cmpeq_epi32(b, _mm256_add_epi32(run, _mm256_set1_epi32(1)))))) == 0xff;
}

// bilinear_depth in eight lanes: a0, a1 the first row's cells, b0, b1 the second's, weights x_f
// and y_f, the same products and sums in the same order.
__attribute__((target("avx2"))) inline __m256 bilinear8(__m256 a0, __m256 a1, __m256 b0, __m256 b1,
                                                        __m256 x_f, __m256 y_f) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 x_keep = _mm256_sub_ps(one, x_f);
  return _mm256_add_ps(
      _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(x_keep, a0), _mm256_mul_ps(x_f, a1)),
                    _mm256_sub_ps(one, y_f)),
      _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(x_keep, b0), _mm256_mul_ps(x_f, b1)), y_f));
}

constexpr int64_t prefetch_steps = 8;

// The depth of eight lines along y at step row `step`, cross coordinates in columns ca and cb
// with weight f. Lines along y take a new row every step, and the eight lanes leave the
// processor too few steps in flight to wait for it: the cells prefetch_steps on, where the
// lanes' columns have moved by `ahead_columns`, are asked for early (at the default angle,
// 1920 × 1080 on one thread, 21 ms a frame without, 17 with).
__attribute__((target("avx2"))) inline __m256 depth_along_y(const Layer<float>& depth,
                                                            Axis_Sample step, int64_t step_sign,
                                                            __m256i ca, __m256i cb, __m256 f,
                                                            __m256i lanes, int64_t ahead_columns) {
  const float* ra = depth.row(step.a);
  const float* rb = depth.row(step.b);
  __m256 a0;
  __m256 a1;
  __m256 b0;
  __m256 b1;
  int32_t column;
  if (runs_on(ca, cb, lanes, column)) {
    a0 = _mm256_loadu_ps(ra + column);
    a1 = _mm256_loadu_ps(ra + column + 1);
    b0 = _mm256_loadu_ps(rb + column);
    b1 = _mm256_loadu_ps(rb + column + 1);
  } else {
    a0 = _mm256_i32gather_ps(ra, ca, 4);
    a1 = _mm256_i32gather_ps(ra, cb, 4);
    b0 = _mm256_i32gather_ps(rb, ca, 4);
    b1 = _mm256_i32gather_ps(rb, cb, 4);
  }
  const int64_t row =
      std::min(std::max<int64_t>(step.a + prefetch_steps * step_sign, 0), depth.height - 2);
  const int64_t from =
      std::min(std::max<int64_t>(column + ahead_columns, 0), std::max<int64_t>(depth.width - 9, 0));
  for (const float* p : {depth.row(row) + from, depth.row(row + 1) + from}) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + 8), _MM_HINT_T0);
  }
  return bilinear8(a0, a1, b0, b1, f, _mm256_set1_ps(step.f));
}

// Columns x and x + 1 of rows r .. r + 3, as four pairs. A pair need not be aligned for a
// double, so each is copied as bytes.
__attribute__((target("avx2"))) inline __m256 four_pairs(const Layer<float>& depth, int64_t r,
                                                         int64_t x) {
  const auto pair = [&](int64_t row) {
    int64_t bits;
    std::memcpy(&bits, depth.row(row) + x, sizeof(bits));
    return bits;
  };
  return _mm256_castsi256_ps(_mm256_setr_epi64x(pair(r), pair(r + 1), pair(r + 2), pair(r + 3)));
}

// Eight pairs, four in each of `low` and `high`, into their first and their second members, in
// order.
__attribute__((target("avx2"))) inline void split_pairs(__m256 low, __m256 high, __m256& firsts,
                                                        __m256& seconds) {
  firsts = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                            _MM_SHUFFLE(3, 1, 2, 0)));
  seconds = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))),
                            _MM_SHUFFLE(3, 1, 2, 0)));
}

// The depth of eight lines along x at step column `step`, cross coordinates in `rows` (clamped
// row indices a and b, weight f): rows a + lane mostly, so that nine loads of a pair of columns
// and a few shuffles stand for four gathers.
__attribute__((target("avx2"))) inline __m256 depth_along_x(const Layer<float>& depth,
                                                            Axis_Sample step, __m256i ra,
                                                            __m256i rb, __m256 f, __m256i lanes,
                                                            int32_t stride) {
  __m256 a0;
  __m256 a1;
  __m256 b0;
  __m256 b1;
  int32_t first;
  if (runs_on(ra, rb, lanes, first)) {
    // Columns step.a and step.b = step.a + 1 of rows first .. first + 8, a pair each.
    split_pairs(four_pairs(depth, first, step.a), four_pairs(depth, first + 4, step.a), a0, a1);
    split_pairs(four_pairs(depth, first + 1, step.a), four_pairs(depth, first + 5, step.a), b0, b1);
  } else {
    const __m256i strides = _mm256_set1_epi32(stride);
    const __m256i xa = _mm256_set1_epi32(static_cast<int32_t>(step.a));
    const __m256i xb = _mm256_set1_epi32(static_cast<int32_t>(step.b));
    const __m256i row_a = _mm256_mullo_epi32(ra, strides);
    const __m256i row_b = _mm256_mullo_epi32(rb, strides);
    a0 = _mm256_i32gather_ps(depth.pixels, _mm256_add_epi32(row_a, xa), 4);
    a1 = _mm256_i32gather_ps(depth.pixels, _mm256_add_epi32(row_a, xb), 4);
    b0 = _mm256_i32gather_ps(depth.pixels, _mm256_add_epi32(row_b, xa), 4);
    b1 = _mm256_i32gather_ps(depth.pixels, _mm256_add_epi32(row_b, xb), 4);
  }
  return bilinear8(a0, a1, b0, b1, _mm256_set1_ps(step.f), f);
}

// Eight neighbouring lines, which start on the same row (along y) or column (along x) and step
// the same way, marched side by side: each lane takes line_step's arithmetic in the same order,
// and a lane whose lit state changes takes refined_step itself. A change comes at about one step
// in 170, so the lanes mostly go on together. `rows` and `translucent_rows` (entries null when
// there is no translucent layer) are the lines' sheared rows.
template <bool along_x>
__attribute__((target("avx2"))) void march_lanes(const Layer<float>& depth,
                                                 const Line_March (&march)[lane_count],
                                                 float* const (&rows)[lane_count],
                                                 float* const (&translucent_rows)[lane_count]) {
  const Line& head = march[0].line;
  const bool translucent = translucent_rows[0] != nullptr;
  const float t = head.translucency;
  const float cube = t * t * t;

  alignas(32) int32_t a[lane_count];
  alignas(32) int32_t b[lane_count];
  alignas(32) float m[lane_count];
  alignas(32) float start_cross[lane_count];
  alignas(32) float attenuation[lane_count];
  alignas(32) double drop[lane_count];
  int64_t k_first = std::numeric_limits<int64_t>::max();
  int64_t k_end = std::numeric_limits<int64_t>::min();
  for (int j = 0; j < lane_count; ++j) {
    a[j] = static_cast<int32_t>(march[j].a);
    b[j] = static_cast<int32_t>(march[j].b);
    m[j] = march[j].line.m;
    start_cross[j] = march[j].line.start_cross;
    attenuation[j] = march[j].line.attenuation_factor;
    drop[j] = march[j].line.drop;
    if (march[j].marched()) {
      k_first = std::min(k_first, march[j].a);
      k_end = std::max(k_end, march[j].b);
    }
  }
  const __m256i first_step = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i end_step = _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
  const __m256 slopes = _mm256_load_ps(m);
  const __m256 starts = _mm256_load_ps(start_cross);
  const __m256 attenuations = _mm256_load_ps(attenuation);
  const __m256d drop_low = _mm256_load_pd(drop);
  const __m256d drop_high = _mm256_load_pd(drop + 4);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i last_column =
      _mm256_set1_epi32(static_cast<int32_t>((along_x ? depth.height : depth.width) - 1));
  const int32_t stride =
      static_cast<int32_t>(depth.row_bytes / static_cast<int64_t>(sizeof(float)));
  // How far the lanes' columns move in depth_along_y's prefetch distance. Lines along x stay on
  // the same rows' cache lines for 16 steps and ask for nothing early.
  const int64_t ahead_columns =
      static_cast<int64_t>(static_cast<float>(prefetch_steps) * head.dir * m[0]);

  __m256d horizon_low = _mm256_set1_pd(Line_State{}.horizon);
  __m256d horizon_high = horizon_low;
  __m256d acc_low = _mm256_setzero_pd();
  __m256d acc_high = _mm256_setzero_pd();
  int lit = 0;
  alignas(32) float refined[lane_count];
  alignas(32) float accs[lane_count];
  alignas(32) double spill[2 * lane_count];
  for (int64_t k = k_first; k < k_end; ++k) {
    const __m256i step_k = _mm256_set1_epi32(static_cast<int32_t>(k));
    const int active = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(
        _mm256_cmpgt_epi32(first_step, step_k), _mm256_cmpgt_epi32(end_step, step_k))));
    horizon_low =
        _mm256_blendv_pd(horizon_low, _mm256_sub_pd(horizon_low, drop_low), double_mask(active));
    horizon_high = _mm256_blendv_pd(horizon_high, _mm256_sub_pd(horizon_high, drop_high),
                                    double_mask(active >> 4));

    const float along = static_cast<float>(k + 1) * head.dir;
    const Axis_Sample step = whole_step_sample(along + head.start_step - 0.5f);
    const __m256 cross =
        _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(along), slopes), starts), half);
    // axis_sample in every lane. Marched samples lie inside the layer; the columns of a lane
    // that is not marching are only clamped, as every column is, so that its reads stay inside.
    const __m256 q0 = _mm256_floor_ps(cross);
    const __m256i i = _mm256_cvttps_epi32(q0);
    const __m256i ca = _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), last_column);
    const __m256i cb = _mm256_min_epi32(
        _mm256_add_epi32(_mm256_max_epi32(i, _mm256_set1_epi32(-1)), _mm256_set1_epi32(1)),
        last_column);
    const __m256 f = _mm256_sub_ps(cross, q0);
    const __m256 z =
        along_x ? depth_along_x(depth, step, ca, cb, f, lanes, stride)
                : depth_along_y(depth, step, march[0].step_sign, ca, cb, f, lanes, ahead_columns);
    const int skipped =
        head.skip_zero_depth
            ? _mm256_movemask_ps(_mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_EQ_OQ)) & active
            : 0;
    const __m256d z_low = _mm256_cvtps_pd(_mm256_castps256_ps128(z));
    const __m256d z_high = _mm256_cvtps_pd(_mm256_extractf128_ps(z, 1));
    const int above = _mm256_movemask_pd(_mm256_cmp_pd(z_low, horizon_low, _CMP_GT_OQ)) |
                      (_mm256_movemask_pd(_mm256_cmp_pd(z_high, horizon_high, _CMP_GT_OQ)) << 4);
    const int marching = active & ~skipped;
    const int changing = marching & (lit ^ above);
    const int rising = marching & ~changing & above;
    const int shading = marching & ~changing & ~above;

    // Rising lanes take the surface as their horizon and start a new attenuation.
    horizon_low = _mm256_blendv_pd(horizon_low, z_low, double_mask(rising));
    horizon_high = _mm256_blendv_pd(horizon_high, z_high, double_mask(rising >> 4));
    // Shading lanes add what lies below the horizon to the attenuation (their horizon is the
    // step's own: no shading lane rose).
    const __m256d scale = _mm256_set1_pd(shadow_attenuation_per_depth);
    const __m128 below_low =
        _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(horizon_low, z_low), scale));
    const __m128 below_high =
        _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(horizon_high, z_high), scale));
    const __m256 increment = _mm256_div_ps(
        _mm256_mul_ps(_mm256_set_m128(below_high, below_low), attenuations), _mm256_set1_ps(cube));
    const __m256d sum_low =
        clamp_unit4(_mm256_add_pd(acc_low, _mm256_cvtps_pd(_mm256_castps256_ps128(increment))));
    const __m256d sum_high =
        clamp_unit4(_mm256_add_pd(acc_high, _mm256_cvtps_pd(_mm256_extractf128_ps(increment, 1))));
    acc_low = _mm256_andnot_pd(double_mask(rising),
                               _mm256_blendv_pd(acc_low, sum_low, double_mask(shading)));
    acc_high = _mm256_andnot_pd(double_mask(rising >> 4),
                                _mm256_blendv_pd(acc_high, sum_high, double_mask(shading >> 4)));
    // Lanes that go on keep their lit state: it is what they found.
    if (changing != 0) {
      _mm256_store_pd(spill, horizon_low);
      _mm256_store_pd(spill + 4, horizon_high);
      _mm256_store_pd(spill + 8, acc_low);
      _mm256_store_pd(spill + 12, acc_high);
      for (int j = 0; j < lane_count; ++j) {
        if ((changing >> j) & 1) {
          Line_State state{spill[j], ((lit >> j) & 1) != 0, spill[8 + j]};
          refined[j] = refined_step(depth, march[j].line, state, k);
          spill[j] = state.horizon;
          spill[8 + j] = state.acc;
          lit = state.lit ? lit | (1 << j) : lit & ~(1 << j);
        }
      }
      horizon_low = _mm256_load_pd(spill);
      horizon_high = _mm256_load_pd(spill + 4);
      acc_low = _mm256_load_pd(spill + 8);
      acc_high = _mm256_load_pd(spill + 12);
    }
    const int64_t index = march[0].start_index + k * march[0].step_sign;
    if (translucent) {
      _mm256_store_ps(accs, _mm256_set_m128(_mm256_cvtpd_ps(acc_high), _mm256_cvtpd_ps(acc_low)));
    }
    for (int j = 0; j < lane_count; ++j) {
      if ((active >> j) & 1) {
        // Changing lanes write what their refinement gave, rising ones 0 and the others 1.
        rows[j][index] = (changing >> j) & 1 ? refined[j] : ((rising >> j) & 1 ? 0.0f : 1.0f);
        if (translucent) {
          translucent_rows[j][index] = accs[j];
        }
      }
    }
  }
}

// Whether eight lines can march side by side: lines that start on the same row or column, step
// the same way and share the settings line_step reads of the first, over a layer whose cells
// have 32-bit lane indices.
bool lanes_fit(const Layer<float>& depth, const Line_March (&march)[lane_count]) {
  constexpr int64_t most = std::numeric_limits<int32_t>::max();
  if (depth.row_bytes % static_cast<int64_t>(sizeof(float)) != 0 || depth.height < 2 ||
      depth.width < 2 ||
      depth.height * (depth.row_bytes / static_cast<int64_t>(sizeof(float))) + depth.width > most) {
    return false;
  }
  const Line_March& head = march[0];
  for (const Line_March& line : march) {
    if (line.line.along_x != head.line.along_x || line.start_index != head.start_index ||
        line.step_sign != head.step_sign || line.line.dir != head.line.dir ||
        line.line.start_step != head.line.start_step ||
        line.line.translucency != head.line.translucency ||
        line.line.skip_zero_depth != head.line.skip_zero_depth || line.a < 0 || line.b > most) {
      return false;
    }
  }
  return true;
}
#endif

#if BREL_AVX2_ROWS
// Lines of a band that the turned unshear takes: the most directional_shadow_lines_per_band
// gives.
constexpr int64_t turned_lines = 128;
// A turned row: up to turned_lines lines and room for an eight-float load at the last.
constexpr int64_t turned_stride = turned_lines + 8;

// Positions p0 .. p0 + 7 of rows 0 .. n - 1 of `rows`, turned: turned[k * turned_stride + r]
// holds rows.row(r)[p0 + k].
__attribute__((target("avx2"))) void turn_positions(const Layer<float>& rows, int64_t n, int64_t p0,
                                                    float* turned) {
  int64_t r = 0;
  for (; r + 8 <= n; r += 8) {
    __m256 block[8];
    for (int64_t j = 0; j < 8; ++j) {
      block[j] = _mm256_loadu_ps(rows.row(r + j) + p0);
    }
    transpose_lanes(block);
    for (int64_t k = 0; k < 8; ++k) {
      _mm256_storeu_ps(turned + k * turned_stride + r, block[k]);
    }
  }
  for (; r < n; ++r) {
    const float* row = rows.row(r) + p0;
    for (int64_t k = 0; k < 8; ++k) {
      turned[k * turned_stride + r] = row[k];
    }
  }
}

// unshear_row's pixels [begin, stop) of one output row whose lines both exist, from the row's
// turned lines (line l at turned[l - first]). Across eight pixels u mostly steps from one whole
// number to the next, so that their lines are side by side and each of the two is read with a
// load; where rounding repeats or skips one, the plain rule takes the eight.
__attribute__((target("avx2"))) void unshear_turned_row(float offset, int64_t begin, int64_t stop,
                                                        const float* turned, int64_t first,
                                                        float* out) {
  const auto pixel = [&](int64_t o) {
    const float u = offset + static_cast<float>(o);
    const float lf = std::floor(u);
    const float* a = turned + (static_cast<int64_t>(lf) - first);
    const float g = lf - u + 1.0f;
    out[o] = a[0] * g + a[1] * (1.0f - g);
  };
  const __m256 offsets = _mm256_set1_ps(offset);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 float_steps = _mm256_cvtepi32_ps(steps);
  int64_t o = begin;
  for (; o + 8 <= stop; o += 8) {
    const __m256i columns = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(o)), steps);
    const __m256 u = _mm256_add_ps(offsets, _mm256_cvtepi32_ps(columns));
    const __m256 lf = _mm256_floor_ps(u);
    const float l0 = _mm256_cvtss_f32(lf);
    const __m256 following = _mm256_add_ps(_mm256_set1_ps(l0), float_steps);
    if (_mm256_movemask_ps(_mm256_cmp_ps(lf, following, _CMP_EQ_OQ)) != 0xff) {
      for (int64_t q = o; q < o + 8; ++q) {
        pixel(q);
      }
      continue;
    }
    const float* a = turned + (static_cast<int64_t>(l0) - first);
    const __m256 g = _mm256_add_ps(_mm256_sub_ps(lf, u), one);
    _mm256_storeu_ps(out + o,
                     _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a), g),
                                   _mm256_mul_ps(_mm256_loadu_ps(a + 1), _mm256_sub_ps(one, g))));
  }
  for (; o < stop; ++o) {
    pixel(o);
  }
}

// unshear_lines where every pixel has both its lines, for a band of at most turned_lines rows,
// where the processor has AVX2. A pixel's two lines are a row apart in the band's rows, so the
// plain rule reads a column down them, a cache line a pixel. Here eight output rows at a time
// first turn their columns of the band's rows into rows of a block that stays in the
// first-level cache, and then read their lines side by side.
__attribute__((target("avx2"))) void unshear_lines_turned(
    const Unshear_Reading& reading, const float* offsets, int64_t first, int64_t end, bool upwards,
    const Layer<float>& shadow, const Layer<float>& sheared, const Layer<float>& translucent,
    const Layer<float>& sheared_translucent, int32_t* begins, int32_t* stops) {
  const int64_t lines = reading.lines;
  const bool with_translucent = translucent.pixels != nullptr;
  // Lines first .. end are read.
  const int64_t n = end - first + 1;
  alignas(32) float turned[8 * turned_stride];
  alignas(32) float turned_translucent[8 * turned_stride];
  // Row p from its turned lines, or by the plain rule where it has none.
  const auto row = [&](int64_t p, int64_t k) {
    const float offset = offsets[p];
    const auto [begin, stop] = band_columns(reading, offset, first, end, p, begins, stops);
    if (k < 0) {
      unshear_row(lines, offset, p, begin, stop, true, shadow, sheared, translucent,
                  sheared_translucent, first);
      return;
    }
    unshear_turned_row(offset, begin, stop, turned + k * turned_stride, first, shadow.row(p));
    if (with_translucent) {
      unshear_turned_row(offset, begin, stop, turned_translucent + k * turned_stride, first,
                         translucent.row(p));
    }
  };
  const auto block = [&](int64_t p0) {
    turn_positions(sheared, n, p0, turned);
    if (with_translucent) {
      turn_positions(sheared_translucent, n, p0, turned_translucent);
    }
    for (int64_t k = 0; k < 8; ++k) {
      row(p0 + k, k);
    }
  };
  const int64_t blocked = reading.inner / 8 * 8;
  if (upwards) {
    for (int64_t p = reading.inner - 1; p >= blocked; --p) {
      row(p, -1);
    }
    for (int64_t p0 = blocked - 8; p0 >= 0; p0 -= 8) {
      block(p0);
    }
  } else {
    for (int64_t p0 = 0; p0 < blocked; p0 += 8) {
      block(p0);
    }
    for (int64_t p = blocked; p < reading.inner; ++p) {
      row(p, -1);
    }
  }
}
#endif

#if BREL_AVX2_ROWS
// between_lines for positions [from, to) of an output row, u = offsets[p] + shift, where the
// processor has AVX2: across eight positions u mostly keeps its whole part, so that both lines
// are read with a load each; where it changes, the plain rule takes the eight (a frame at 70
// degrees, 1920 × 1080 on one thread: 28.7 ms without, 25.6 to 27.4 with).
__attribute__((target("avx2"))) void unshear_positions_lanes(const float* offsets, float shift,
                                                             int64_t from, int64_t to,
                                                             const Layer<float>& source,
                                                             float* out) {
  const __m256 shifts = _mm256_set1_ps(shift);
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t p = from;
  for (; p + 8 <= to; p += 8) {
    const __m256 u = _mm256_add_ps(_mm256_loadu_ps(offsets + p), shifts);
    const __m256 lf = _mm256_floor_ps(u);
    const float first = _mm256_cvtss_f32(lf);
    if (_mm256_movemask_ps(_mm256_cmp_ps(lf, _mm256_set1_ps(first), _CMP_EQ_OQ)) == 0xff) {
      const int64_t l = static_cast<int64_t>(first);
      const __m256 g = _mm256_add_ps(_mm256_sub_ps(lf, u), one);
      const __m256 a = _mm256_loadu_ps(source.row(l) + p);
      const __m256 b = _mm256_loadu_ps(source.row(l + 1) + p);
      _mm256_storeu_ps(out + p,
                       _mm256_add_ps(_mm256_mul_ps(a, g), _mm256_mul_ps(b, _mm256_sub_ps(one, g))));
    } else {
      for (int64_t q = p; q < p + 8; ++q) {
        out[q] = between_lines(source, offsets[q] + shift, q);
      }
    }
  }
  for (; p < to; ++p) {
    out[p] = between_lines(source, offsets[p] + shift, p);
  }
}
#endif

}  // namespace

}  // namespace brel
