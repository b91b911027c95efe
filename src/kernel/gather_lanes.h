#pragma once

// The gather core's AVX2 lanes: a box mean with the channels of its sums side by side in the
// lanes of a register (vector_box, and the box_gather_*_avx2 routes over it), a triangle's reads
// of a level likewise (vector_triangle, triangle_gather_avx2), and the boxes of eight footprints
// of a row, one a lane. Each lane runs the operations of the rule it stands for (gather_rule.h)
// in the rule's order, so it gives the rule's bits. A part of gather_core.h, included by it and by
// gather_schedule.h, after the rule.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/layer.h"
#include "kernel/gather_rule.h"
#include "util/target_clones.h"

#if BREL_AVX2_ROWS
#include <immintrin.h>
#endif

namespace brel::gather {

#if BREL_AVX2_ROWS

// box_gather_by_signed_terms's mean with the channels of a sum side by side in the lanes of one
// AVX2 register: every lane runs the scalar loops' operations in their order, so the bits are
// theirs. The scalar sums went through memory between the ranges, where wide loads of narrow
// stores stalled the box. For sums of three or four channels; a three-channel cell or pixel
// leaves its fourth lane unread.
namespace vector_box {

template <int32_t N>
__attribute__((target("avx2"))) inline __m256i lane_mask() {
  static_assert(N == 3 || N == 4);
  return _mm256_set_epi64x(N == 4 ? -1 : 0, -1, -1, -1);
}

template <int32_t N>
__attribute__((target("avx2"))) inline __m256d load_cell(const double* channels) {
  if constexpr (N == 4) {
    return _mm256_loadu_pd(channels);
  } else {
    return _mm256_maskload_pd(channels, lane_mask<N>());
  }
}

// A source pixel's channels as doubles, as Gather_Pixel::load converts them.
template <class P>
__attribute__((target("avx2"))) inline __m256d load_pixel(const P& pixel) {
  using Channel = std::remove_cv_t<std::remove_reference_t<decltype(pixel.channel[0])>>;
  constexpr int32_t n = Gather_Pixel<P>::channels;
  if constexpr (std::is_same_v<Channel, float>) {
    if constexpr (n == 4) {
      return _mm256_cvtps_pd(_mm_loadu_ps(pixel.channel));
    } else {
      return _mm256_cvtps_pd(_mm_maskload_ps(pixel.channel, _mm_set_epi32(0, -1, -1, -1)));
    }
  } else if constexpr (std::is_same_v<Channel, uint16_t> && n == 4) {
    uint64_t word;
    std::memcpy(&word, pixel.channel, sizeof(word));
    return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(word))));
  } else {
    static_assert(std::is_same_v<Channel, uint8_t> && n == 4);
    uint32_t word;
    std::memcpy(&word, pixel.channel, sizeof(word));
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(word))));
  }
}

// The lanes into a sum's channels, all in one store where they fill the register: the caller
// reads them back soon, and narrow stores read by wider loads would stall it.
template <int32_t N>
__attribute__((target("avx2"))) inline void store_sum(Sum<N>& sum, __m256d lanes) {
  if constexpr (N == 4) {
    _mm256_storeu_pd(sum.channel, lanes);
  } else {
    static_assert(N == 3);
    _mm_storeu_pd(sum.channel, _mm256_castpd256_pd128(lanes));
    _mm_store_sd(sum.channel + 2, _mm256_extractf128_pd(lanes, 1));
  }
}

// The weighted sum divided by its weight (left as it is for a weight of 0).
__attribute__((target("avx2"))) inline __m256d mean_lanes(__m256d accumulator, double weight) {
  if (weight != 0.0) {
    accumulator = _mm256_mul_pd(accumulator, _mm256_set1_pd(1.0 / weight));
  }
  return accumulator;
}

// The same as a pixel's sum.
template <class P>
__attribute__((target("avx2"))) inline typename Gather_Pixel<P>::Channel_Sum mean_of(
    __m256d accumulator, double weight) {
  typename Gather_Pixel<P>::Channel_Sum sum;
  store_sum(sum, mean_lanes(accumulator, weight));
  return sum;
}

// A range's sum from 0: row terms outside, column terms inside, as box_gather_by_signed_terms.
template <int32_t N, class Cell>
__attribute__((target("avx2"))) inline __m256d range_sum(const Layer<Cell>& table,
                                                         const Signed_Terms& columns,
                                                         const Signed_Terms& rows) {
  __m256d part = _mm256_setzero_pd();
  for (int32_t j = 0; j < rows.count; ++j) {
    const Cell* const row = table.row(rows.index[j]);
    for (int32_t i = 0; i < columns.count; ++i) {
      const __m256d cell = load_cell<N>(row[columns.index[i]].channel);
      part = Signed_Terms::subtracted(i) != Signed_Terms::subtracted(j) ? _mm256_sub_pd(part, cell)
                                                                        : _mm256_add_pd(part, cell);
    }
  }
  return part;
}

}  // namespace vector_box

// box_gather_by_signed_terms (the ranges, then box_mean_with_corners) in AVX2.
template <class P, class Rules>
__attribute__((target("avx2"))) typename Gather_Pixel<P>::Channel_Sum
box_gather_by_signed_terms_avx2(const Layer<P>& source,
                                const Layer<typename Gather_Pixel<P>::Cell>& table,
                                const Box_Grid& g, const Box_Terms& terms) {
  constexpr int32_t n = Gather_Pixel<P>::channels;
  const auto w_columns = static_cast<double>(g.ix1 - g.ix0);
  const auto h_rows = static_cast<double>(g.iy1 - g.iy0);
  __m256d accumulator = _mm256_setzero_pd();
  double weight = 0.0;
  const struct {
    int32_t c, r;
    double count, w;
  } ranges[5] = {{0, 0, w_columns * h_rows, 1.0},
                 {1, 0, 1.0 * h_rows, g.wl},
                 {2, 0, 1.0 * h_rows, g.wr},
                 {0, 1, w_columns * 1.0, g.wt},
                 {0, 2, w_columns * 1.0, g.wb}};
  for (const auto& range : ranges) {
    const __m256d part =
        vector_box::range_sum<n>(table, terms.columns[range.c], terms.rows[range.r]);
    accumulator = _mm256_add_pd(accumulator, _mm256_mul_pd(part, _mm256_set1_pd(range.w)));
    weight += range.count * range.w;
  }
  const struct {
    int64_t px, py;
    double w;
  } corners[4] = {{g.ix0, g.iy0, g.wl * g.wt},
                  {g.ix1 + 1, g.iy0, g.wr * g.wt},
                  {g.ix0, g.iy1 + 1, g.wl * g.wb},
                  {g.ix1 + 1, g.iy1 + 1, g.wr * g.wb}};
  for (const auto& corner : corners) {
    const int64_t mx = map_index(Rules::box_x, corner.px, source.width);
    const int64_t my = map_index(Rules::box_y, corner.py, source.height);
    if (mx >= 0 && my >= 0) {
      const __m256d pixel = vector_box::load_pixel(source.row(my)[mx]);
      accumulator = _mm256_add_pd(accumulator, _mm256_mul_pd(pixel, _mm256_set1_pd(corner.w)));
    }
    weight += corner.w;
  }
  return vector_box::mean_of<P>(accumulator, weight);
}

namespace vector_box {

// The range over columns (c0, c1] and rows (r0, r1] of a box inside the layer, from the rows and
// columns it reads: from 0, the row terms r1 then r0 outside, the column terms c1 then c0 inside,
// subtracting where exactly one of the two is a range's lower end.
template <int32_t N, class Cell>
__attribute__((target("avx2"))) inline __m256d inside_range(const Cell* const* rows,
                                                            const int64_t* columns, int32_t c0,
                                                            int32_t c1, int32_t r0, int32_t r1) {
  __m256d part = _mm256_setzero_pd();
  part = _mm256_add_pd(part, load_cell<N>(rows[r1][columns[c1]].channel));
  part = _mm256_sub_pd(part, load_cell<N>(rows[r1][columns[c0]].channel));
  part = _mm256_sub_pd(part, load_cell<N>(rows[r0][columns[c1]].channel));
  return _mm256_add_pd(part, load_cell<N>(rows[r0][columns[c0]].channel));
}

// accumulator += value x w; weight += count x w.
__attribute__((target("avx2"), always_inline)) inline void add_weighted(__m256d& accumulator,
                                                                        double& weight,
                                                                        __m256d value, double count,
                                                                        double w) {
  accumulator = _mm256_add_pd(accumulator, _mm256_mul_pd(value, _mm256_set1_pd(w)));
  weight += count * w;
}

// A box's five ranges, added in the order every route adds them for its bits: the whole pixels
// (w x h of them), the partial columns left and right (h each), the partial rows above and below
// (w each).
__attribute__((target("avx2"), always_inline)) inline void add_ranges(
    __m256d& accumulator, double& weight, const Box_Grid& g, double w, double h, __m256d whole,
    __m256d left, __m256d right, __m256d above, __m256d below) {
  add_weighted(accumulator, weight, whole, w * h, 1.0);
  add_weighted(accumulator, weight, left, 1.0 * h, g.wl);
  add_weighted(accumulator, weight, right, 1.0 * h, g.wr);
  add_weighted(accumulator, weight, above, w * 1.0, g.wt);
  add_weighted(accumulator, weight, below, w * 1.0, g.wb);
}

}  // namespace vector_box

namespace vector_box {

// The mean box_gather_inside_avx2 gives, in the lanes of a register.
template <class P>
__attribute__((target("avx2"))) inline __m256d inside_box_mean(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g) {
  constexpr int32_t n = Gather_Pixel<P>::channels;
  using Cell = typename Gather_Pixel<P>::Cell;
  // Rows iy0 - 1, iy0, iy1 and iy1 + 1 of the table; columns likewise.
  const Cell* const rows[4] = {table.row(g.iy0 - 1), table.row(g.iy0), table.row(g.iy1),
                               table.row(g.iy1 + 1)};
  const int64_t columns[4] = {g.ix0 - 1, g.ix0, g.ix1, g.ix1 + 1};
  const auto w_columns = static_cast<double>(g.ix1 - g.ix0);
  const auto h_rows = static_cast<double>(g.iy1 - g.iy0);
  __m256d accumulator = _mm256_setzero_pd();
  double weight = 0.0;
  // Whole pixels, the partial columns left and right, the partial rows above and below.
  add_ranges(accumulator, weight, g, w_columns, h_rows, inside_range<n>(rows, columns, 1, 2, 1, 2),
             inside_range<n>(rows, columns, 0, 1, 1, 2), inside_range<n>(rows, columns, 2, 3, 1, 2),
             inside_range<n>(rows, columns, 1, 2, 0, 1),
             inside_range<n>(rows, columns, 1, 2, 2, 3));
  // The corner pixels, each weighing its share alone.
  const P* const top = source.row(g.iy0);
  const P* const bottom = source.row(g.iy1 + 1);
  add_weighted(accumulator, weight, load_pixel(top[g.ix0]), 1.0, g.wl * g.wt);
  add_weighted(accumulator, weight, load_pixel(top[g.ix1 + 1]), 1.0, g.wr * g.wt);
  add_weighted(accumulator, weight, load_pixel(bottom[g.ix0]), 1.0, g.wl * g.wb);
  add_weighted(accumulator, weight, load_pixel(bottom[g.ix1 + 1]), 1.0, g.wr * g.wb);
  return mean_lanes(accumulator, weight);
}

}  // namespace vector_box

// box_gather_by_signed_terms_avx2 for a box inside the layer (box_inside): every range has its
// two terms and every corner its own pixel, so the cells are read at fixed places, without the
// terms' set-up and the loops over their counts.
template <class P, class Rules>
__attribute__((target("avx2"))) typename Gather_Pixel<P>::Channel_Sum box_gather_inside_avx2(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g) {
  typename Gather_Pixel<P>::Channel_Sum sum;
  vector_box::store_sum(sum, vector_box::inside_box_mean<P>(source, table, g));
  return sum;
}

namespace vector_box {

// The range over the columns of `columns` and rows (r0, r1] of a box whose rows lie inside the
// layer, as inside_range reads it: row r1 added, row r0 subtracted, each over the column terms.
// A `known_count` above 0 is the terms' count, known where the caller is compiled: the loops
// then run without branches.
template <int32_t N, int32_t known_count = 0, class Cell>
__attribute__((target("avx2"), always_inline)) inline __m256d rows_inside_range(
    const Cell* const* rows, const Signed_Terms& columns, int32_t r0, int32_t r1) {
  const int32_t count = known_count > 0 ? known_count : columns.count;
  __m256d part = _mm256_setzero_pd();
  for (int32_t i = 0; i < count; ++i) {
    const __m256d cell = load_cell<N>(rows[r1][columns.index[i]].channel);
    part = Signed_Terms::subtracted(i) ? _mm256_sub_pd(part, cell) : _mm256_add_pd(part, cell);
  }
  for (int32_t i = 0; i < count; ++i) {
    const __m256d cell = load_cell<N>(rows[r0][columns.index[i]].channel);
    part = Signed_Terms::subtracted(i) ? _mm256_add_pd(part, cell) : _mm256_sub_pd(part, cell);
  }
  return part;
}

// The corner pixel of column px of a row inside the layer, read as the edge rule reads a single
// pixel: accumulator += it x w unless the rule reads nothing there; weight += w.
template <class Rules, class P>
__attribute__((target("avx2"), always_inline)) inline void add_corner(__m256d& accumulator,
                                                                      double& weight, const P* row,
                                                                      int64_t px, int64_t width,
                                                                      double w) {
  const int64_t mx = map_index(Rules::box_x, px, width);
  if (mx >= 0) {
    accumulator = _mm256_add_pd(accumulator, _mm256_mul_pd(load_pixel(row[mx]), _mm256_set1_pd(w)));
  }
  weight += w;
}

}  // namespace vector_box

namespace vector_box {

// The mean box_gather_rows_inside_avx2 gives, in the lanes of a register. Counts above 0 are
// those of the three column ranges' terms (see rows_inside_range).
template <class P, class Rules, int32_t whole_count = 0, int32_t side_count = 0>
__attribute__((target("avx2"))) inline __m256d rows_inside_box_mean(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g,
    const Signed_Terms (&columns)[3]) {
  constexpr int32_t n = Gather_Pixel<P>::channels;
  using Cell = typename Gather_Pixel<P>::Cell;
  const Cell* const rows[4] = {table.row(g.iy0 - 1), table.row(g.iy0), table.row(g.iy1),
                               table.row(g.iy1 + 1)};
  const auto w_columns = static_cast<double>(g.ix1 - g.ix0);
  const auto h_rows = static_cast<double>(g.iy1 - g.iy0);
  __m256d accumulator = _mm256_setzero_pd();
  double weight = 0.0;
  add_ranges(accumulator, weight, g, w_columns, h_rows,
             rows_inside_range<n, whole_count>(rows, columns[0], 1, 2),
             rows_inside_range<n, side_count>(rows, columns[1], 1, 2),
             rows_inside_range<n, side_count>(rows, columns[2], 1, 2),
             rows_inside_range<n, whole_count>(rows, columns[0], 0, 1),
             rows_inside_range<n, whole_count>(rows, columns[0], 2, 3));
  const P* const top = source.row(g.iy0);
  const P* const bottom = source.row(g.iy1 + 1);
  add_corner<Rules>(accumulator, weight, top, g.ix0, source.width, g.wl * g.wt);
  add_corner<Rules>(accumulator, weight, top, g.ix1 + 1, source.width, g.wr * g.wt);
  add_corner<Rules>(accumulator, weight, bottom, g.ix0, source.width, g.wl * g.wb);
  add_corner<Rules>(accumulator, weight, bottom, g.ix1 + 1, source.width, g.wr * g.wb);
  return mean_lanes(accumulator, weight);
}

}  // namespace vector_box

// box_gather_by_signed_terms_avx2 for a box whose rows lie inside the layer (rows_inside) and
// whose three column ranges (whole, left, right) have the signed terms `columns`: the rows are
// read at fixed places, the columns from their terms. Environment boxes across the panorama's
// seam take it.
template <class P, class Rules>
__attribute__((target("avx2"))) typename Gather_Pixel<P>::Channel_Sum box_gather_rows_inside_avx2(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g,
    const Signed_Terms (&columns)[3]) {
  typename Gather_Pixel<P>::Channel_Sum sum;
  vector_box::store_sum(sum, vector_box::rows_inside_box_mean<P, Rules>(source, table, g, columns));
  return sum;
}

namespace vector_box {

// The mean box_gather_pixels_avx2 gives, in the lanes of a register.
template <class P, class Rules>
__attribute__((target("avx2"), always_inline)) inline __m256d pixels_box_mean(
    const Layer<P>& source, const Box_Grid& g) {
  // Columns ix0, ix1 = ix0 + 1 and ix1 + 1, rows likewise, where the edge rules read them.
  const int64_t x[3] = {map_index(Rules::box_x, g.ix0, source.width),
                        map_index(Rules::box_x, g.ix1, source.width),
                        map_index(Rules::box_x, g.ix1 + 1, source.width)};
  const P* const rows[3] = {source.row(map_index(Rules::box_y, g.iy0, source.height)),
                            source.row(map_index(Rules::box_y, g.iy1, source.height)),
                            source.row(map_index(Rules::box_y, g.iy1 + 1, source.height))};
  __m256d accumulator = _mm256_setzero_pd();
  double weight = 0.0;
  // The ranges as box_mean_of_ranges takes them, with their counts of 1 x 1, then the corners.
  add_ranges(accumulator, weight, g, 1.0, 1.0, load_pixel(rows[1][x[1]]), load_pixel(rows[1][x[0]]),
             load_pixel(rows[1][x[2]]), load_pixel(rows[0][x[1]]), load_pixel(rows[2][x[1]]));
  add_weighted(accumulator, weight, load_pixel(rows[0][x[0]]), 1.0, g.wl * g.wt);
  add_weighted(accumulator, weight, load_pixel(rows[0][x[2]]), 1.0, g.wr * g.wt);
  add_weighted(accumulator, weight, load_pixel(rows[2][x[0]]), 1.0, g.wl * g.wb);
  add_weighted(accumulator, weight, load_pixel(rows[2][x[2]]), 1.0, g.wr * g.wb);
  return mean_lanes(accumulator, weight);
}

}  // namespace vector_box

// box_gather_by_terms for a box of one whole column and one whole row (one_pixel_ranges) over
// the integer source its table sums exactly (exact_sum_table): each of the five ranges is then
// one pixel of the source as the edge rules continue it, the whole number the table's terms
// give, so the nine pixels around the box are read instead of twenty cells.
template <class P, class Rules>
__attribute__((target("avx2"))) typename Gather_Pixel<P>::Channel_Sum box_gather_pixels_avx2(
    const Layer<P>& source, const Box_Grid& g) {
  typename Gather_Pixel<P>::Channel_Sum sum;
  vector_box::store_sum(sum, vector_box::pixels_box_mean<P, Rules>(source, g));
  return sum;
}

// The triangle rules with the channels of a sum in the lanes of one AVX2 register, as the box
// route keeps them (vector_box): every lane sees the plain rule's additions and products in the
// plain rule's order, so the bits are the plain rule's.
namespace vector_triangle {

// floor_div(a, n) for n > 0, without a division when a lies within one period of 0 .. n - 1.
inline int64_t floor_div_near(int64_t a, int64_t n) {
  if (a >= 0 && a < n) {
    return 0;
  }
  if (a < 0 && a >= -n) {
    return -1;
  }
  if (a >= n && a < 2 * n) {
    return 1;
  }
  return floor_div(a, n);
}

// The level pixel weighed by v as Gather_Pixel::add weighs it, in the lanes of its channels:
// with alpha, alpha x v in the alpha lane and the colour times that, brought to white 1, in the
// others; the same operations per lane.
template <class P>
__attribute__((target("avx2"), always_inline)) inline __m256d pixel_term(const P& pixel, double v) {
  using Traits = typename Gather_Pixel<P>::Traits;
  const __m256d channels = vector_box::load_pixel(pixel);
  if constexpr (Traits::has_alpha) {
    constexpr int32_t a = Traits::alpha;
    const __m256d t = _mm256_mul_pd(_mm256_permute4x64_pd(channels, a * 0x55), _mm256_set1_pd(v));
    __m256d colour_weight = t;
    if constexpr (Traits::white_value == 32768.0f) {
      colour_weight = _mm256_mul_pd(t, _mm256_set1_pd(3.0517578e-05));
    } else if constexpr (Traits::white_value == 255.0f) {
      colour_weight = _mm256_div_pd(t, _mm256_set1_pd(255.0));
    }
    return _mm256_blend_pd(_mm256_mul_pd(channels, colour_weight), t, 1 << a);
  } else {
    return _mm256_mul_pd(channels, _mm256_set1_pd(v));
  }
}

// Level_Reader's reads with the channels of its sums in the lanes of one AVX2 register: the same
// pixels and the same operations in the same order, so the same bits. Rows and columns inside
// the level, and within a period of it, are taken without the divisions of the reflections and
// repeats; the accumulator stays in its register from band to band.
template <class P, class Rules>
struct Level_Reader {
  using G = Gather_Pixel<P>;
  using Cell = typename G::Cell;
  using Accumulator = __m256d;
  static constexpr int32_t n_channels = G::channels;

  const Layer<P>& level;
  const Layer<Cell>& row_sums;
  const P* pixels = nullptr;
  const Cell* sums = nullptr;

  void select_row(int64_t j) {
    const int64_t h = level.height;
    int64_t row = j;
    if (j < 0 || j >= h) {
      const int64_t r = (j < 0 ? -j : j) % h;
      row = (j / h) % 2 != 0 ? h - 1 - r : r;
    }
    pixels = level.row(row);
    sums = row_sums.row(row);
  }

  // Where column `column` is read: within a period of the row either side by comparisons,
  // further out as Level_Reader::add maps it.
  __attribute__((always_inline)) int64_t column_of(int64_t column) const {
    const int64_t w = level.width;
    const int64_t period = Rules::columns_wrap ? w : 2 * w;
    const int64_t a = column < 0 ? column + period : column;
    int64_t p = a >= period ? a - period : a;
    if (static_cast<uint64_t>(p) >= static_cast<uint64_t>(period)) [[unlikely]] {
      p = floor_mod(column, period);
    }
    if constexpr (Rules::columns_wrap) {
      return p;
    } else {
      return p < w ? p : period - 1 - p;
    }
  }

  __attribute__((target("avx2"))) void add(__m256d& accumulator, int64_t column, double v) const {
    accumulator = _mm256_add_pd(accumulator, pixel_term(pixels[column_of(column)], v));
  }

  __attribute__((target("avx2"))) __m256d cell(int64_t i) const {
    return vector_box::load_cell<n_channels>(sums[i].channel);
  }

  // Level_Reader::subtract_prefix. The cell of a partial row is read where there is none too
  // (m = 0, as often for prefixes ending at the row's start) and cleared, instead of branching.
  __attribute__((target("avx2"))) void subtract_prefix(__m256d& accumulator, int64_t n,
                                                       double v) const {
    const int64_t w = level.width;
    const __m256d total = cell(w - 1);
    double periods;
    __m256d partial;
    if (Rules::columns_wrap) {
      const int64_t q = floor_div_near(n, w);
      const int64_t m = n - q * w;
      periods = static_cast<double>(q);
      const __m256d read = _mm256_castsi256_pd(_mm256_set1_epi64x(m > 0 ? -1 : 0));
      partial = _mm256_and_pd(cell(m > 0 ? m - 1 : 0), read);
    } else {
      const int64_t q = floor_div_near(n, 2 * w);
      const int64_t m = n - q * 2 * w;
      periods = 2.0 * static_cast<double>(q);
      if (m <= w) {
        const __m256d read = _mm256_castsi256_pd(_mm256_set1_epi64x(m > 0 ? -1 : 0));
        partial = _mm256_and_pd(cell(m > 0 ? m - 1 : 0), read);
      } else {
        // 2w - m - 1 lies in 0 .. w - 2 here.
        partial = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(total, _mm256_set1_pd(2.0)));
        partial = _mm256_add_pd(partial, _mm256_mul_pd(cell(2 * w - m - 1), _mm256_set1_pd(-1.0)));
      }
    }
    partial = _mm256_add_pd(partial, _mm256_mul_pd(total, _mm256_set1_pd(periods)));
    accumulator = _mm256_add_pd(accumulator, _mm256_mul_pd(partial, _mm256_set1_pd(-v)));
  }

  __attribute__((target("avx2"))) static typename G::Channel_Sum sum_of(
      const __m256d& accumulator) {
    typename G::Channel_Sum sum;
    vector_box::store_sum(sum, accumulator);
    return sum;
  }
};

}  // namespace vector_triangle

// triangle_gather through the AVX2 reader, every read inlined so that the accumulator stays in
// its register. For pixels of three or four channels.
template <class P, class Rules, bool smooth>
__attribute__((target("avx2"), flatten)) typename Gather_Pixel<P>::Channel_Sum triangle_gather_avx2(
    const Layer<P>* levels, const Layer<typename Gather_Pixel<P>::Cell>* row_sums,
    int64_t level_count, Point p0, Point p1, Point p2) {
  return triangle_gather<P, Rules, smooth, vector_triangle::Level_Reader<P, Rules>>(
      levels, row_sums, level_count, p0, p1, p2);
}

namespace vector_box {

// A box of up to eight neighbouring footprints, lane l for the l-th pixel: its
// grid, and as bits of `small` and `within` whether the box is a pixel or less (hx and hy at most
// 0.5: it may be the unmoved pixel) and whether its four edges lie within the coordinate limit
// (the grid stands only for those).
struct Footprint_Boxes8 {
  int64_t ix0[8], ix1[8], iy0[8], iy1[8];
  double wl[8], wr[8], wt[8], wb[8];
  uint32_t small = 0;
  uint32_t within = 0;

  Box_Grid grid(int32_t l) const {
    return {ix0[l], ix1[l], iy0[l], iy1[l], wl[l], wr[l], wt[l], wb[l]};
  }
};

// The box of footprint point (dx, dy) (its x unwrapped) with blur `blur` into lane l, as
// footprint_gather makes it.
inline void panoramic_box(float dx, float dy, float blur, float sx, float sy,
                          Footprint_Boxes8& boxes, int32_t l) {
  const float hx = std::fabs(blur * sx) + 0.5f;
  const float hy = std::fabs(blur * sy) + 0.5f;
  const float x0 = dx - hx;
  const float x1 = dx + hx;
  const float y0 = dy - hy;
  const float y1 = dy + hy;
  const uint32_t bit = 1u << l;
  boxes.small = hx <= 0.5f && hy <= 0.5f ? boxes.small | bit : boxes.small & ~bit;
  if (within_limit(x0) && within_limit(x1) && within_limit(y0) && within_limit(y1)) {
    boxes.within |= bit;
    const Box_Grid g = box_grid(x0, x1, y0, y1);
    boxes.ix0[l] = g.ix0;
    boxes.ix1[l] = g.ix1;
    boxes.iy0[l] = g.iy0;
    boxes.iy1[l] = g.iy1;
    boxes.wl[l] = g.wl;
    boxes.wr[l] = g.wr;
    boxes.wt[l] = g.wt;
    boxes.wb[l] = g.wb;
  } else {
    boxes.within &= ~bit;
  }
}

// The box grid of four lanes' edges into lanes `first` .. `first` + 3, as box_grid makes it
// (floor, truncation of a whole number below 2^31, the same differences), and the lanes' within
// bits. Lanes beyond the coordinate limit get an undefined grid.
__attribute__((target("avx2"), always_inline)) inline void box_grids4(__m128 x0, __m128 x1,
                                                                      __m128 y0, __m128 y1,
                                                                      Footprint_Boxes8& boxes,
                                                                      int32_t first) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d limit = _mm256_set1_pd(coordinate_limit);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d edges[4] = {_mm256_cvtps_pd(x0), _mm256_cvtps_pd(x1), _mm256_cvtps_pd(y0),
                            _mm256_cvtps_pd(y1)};
  __m256d within = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d floors[4];
  int64_t* const whole[4] = {boxes.ix0 + first, boxes.ix1 + first, boxes.iy0 + first,
                             boxes.iy1 + first};
  for (int32_t e = 0; e < 4; ++e) {
    within =
        _mm256_and_pd(within, _mm256_cmp_pd(_mm256_andnot_pd(sign, edges[e]), limit, _CMP_LT_OQ));
    floors[e] = _mm256_round_pd(edges[e], _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(whole[e]),
                        _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(floors[e])));
  }
  _mm256_storeu_pd(boxes.wl + first, _mm256_add_pd(_mm256_sub_pd(floors[0], edges[0]), one));
  _mm256_storeu_pd(boxes.wr + first, _mm256_sub_pd(edges[1], floors[1]));
  _mm256_storeu_pd(boxes.wt + first, _mm256_add_pd(_mm256_sub_pd(floors[2], edges[2]), one));
  _mm256_storeu_pd(boxes.wb + first, _mm256_sub_pd(edges[3], floors[3]));
  boxes.within |= static_cast<uint32_t>(_mm256_movemask_pd(within)) << first;
}

// Eight landing points in the lanes of three registers.
struct Points8 {
  __m256 x, y, blur;
};

// The points of `row` whose first floats lie `offsets` floats from its start, one a lane.
__attribute__((target("avx2"), always_inline)) inline Points8 gather_points8(
    const Blur_Coordinates* row, __m256i offsets) {
  static_assert(sizeof(Blur_Coordinates) == 3 * sizeof(float));
  const float* const points = &row[0].x;
  return {_mm256_i32gather_ps(points, offsets, 4), _mm256_i32gather_ps(points + 1, offsets, 4),
          _mm256_i32gather_ps(points + 2, offsets, 4)};
}

// The float offsets of points x .. x + 7 of a row (`own`) and of their left neighbours, column
// 0's being itself (`left`).
__attribute__((target("avx2"), always_inline)) inline void point_offsets8(int64_t x, __m256i& own,
                                                                          __m256i& left) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i three = _mm256_set1_epi32(3);
  const auto column = static_cast<int32_t>(x);
  own = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(column), lane), three);
  left = _mm256_mullo_epi32(_mm256_max_epi32(_mm256_add_epi32(_mm256_set1_epi32(column - 1), lane),
                                             _mm256_setzero_si256()),
                            three);
}

// unwrapped_x in lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 unwrapped_x8(__m256 px, __m256 ax,
                                                                          float width, float half) {
  const __m256 apart = _mm256_sub_ps(px, ax);
  const __m256 turned = _mm256_blendv_ps(_mm256_add_ps(px, _mm256_set1_ps(width)),
                                         _mm256_add_ps(px, _mm256_set1_ps(-width)),
                                         _mm256_cmp_ps(apart, _mm256_setzero_ps(), _CMP_GT_OQ));
  return _mm256_blendv_ps(px, turned,
                          _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), apart),
                                        _mm256_set1_ps(half), _CMP_GT_OQ));
}

// A box's half side |blur x s| + 0.5 in lanes.
__attribute__((target("avx2"), always_inline)) inline __m256 half_side8(__m256 blur, float s) {
  return _mm256_add_ps(
      _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_mul_ps(blur, _mm256_set1_ps(s))),
      _mm256_set1_ps(0.5f));
}

// The grids and within bits of eight boxes of centre (cx, cy) and half sides (hx, hy) into
// `boxes`.
__attribute__((target("avx2"), always_inline)) inline void box_grids8(__m256 cx, __m256 cy,
                                                                      __m256 hx, __m256 hy,
                                                                      Footprint_Boxes8& boxes) {
  const __m256 x0 = _mm256_sub_ps(cx, hx);
  const __m256 x1 = _mm256_add_ps(cx, hx);
  const __m256 y0 = _mm256_sub_ps(cy, hy);
  const __m256 y1 = _mm256_add_ps(cy, hy);
  boxes.within = 0;
  box_grids4(_mm256_castps256_ps128(x0), _mm256_castps256_ps128(x1), _mm256_castps256_ps128(y0),
             _mm256_castps256_ps128(y1), boxes, 0);
  box_grids4(_mm256_extractf128_ps(x0, 1), _mm256_extractf128_ps(x1, 1),
             _mm256_extractf128_ps(y0, 1), _mm256_extractf128_ps(y1, 1), boxes, 4);
}

// The `small` bits of eight boxes of half sides (hx, hy): a pixel or less.
__attribute__((target("avx2"), always_inline)) inline uint32_t small_boxes8(__m256 hx, __m256 hy) {
  const __m256 a_half = _mm256_set1_ps(0.5f);
  return static_cast<uint32_t>(_mm256_movemask_ps(
      _mm256_and_ps(_mm256_cmp_ps(hx, a_half, _CMP_LE_OQ), _mm256_cmp_ps(hy, a_half, _CMP_LE_OQ))));
}

// panoramic_box for the eight pixels x .. x + 7 of a row in lanes 0 .. 7: pixel x + l reads
// first[x + l] and, unwrapped around it, the x of second[x + l - 1] (of second[0] at column 0).
// The float steps run in the lanes of one register, the same operations in the same order.
__attribute__((target("avx2"), always_inline)) inline void panoramic_boxes8(
    const Blur_Coordinates* first, const Blur_Coordinates* second, int64_t x, float width,
    float half, float sx, float sy, Footprint_Boxes8& boxes) {
  __m256i own, left;
  point_offsets8(x, own, left);
  const Points8 d = gather_points8(first, own);
  const __m256 ax = _mm256_i32gather_ps(&second[0].x, left, 4);
  const __m256 hx = half_side8(d.blur, sx);
  const __m256 hy = half_side8(d.blur, sy);
  boxes.small = small_boxes8(hx, hy);
  box_grids8(unwrapped_x8(d.x, ax, width, half), d.y, hx, hy, boxes);
}

// The boxes of the box-mode footprints of pixels x .. x + 7 of a row in lanes 0 .. 7, as
// footprint_gather makes them: boxes[0] around D, with the `small` bits, and with `neighbours`
// (mode 2 away from column 0) boxes[1 .. 3] between D and each of A, B and C. A `panoramic`
// footprint has its corners B C D unwrapped around A first.
template <bool panoramic>
__attribute__((target("avx2"), always_inline)) inline void footprints8(
    const Blur_Coordinates* first, const Blur_Coordinates* second, int64_t x, float width,
    float half, float sx, float sy, bool neighbours, Footprint_Boxes8 (&boxes)[4]) {
  __m256i own, left;
  point_offsets8(x, own, left);
  const Points8 a = gather_points8(second, left);
  Points8 b = gather_points8(second, own);
  Points8 c = gather_points8(first, left);
  Points8 d = gather_points8(first, own);
  if constexpr (panoramic) {
    b.x = unwrapped_x8(b.x, a.x, width, half);
    c.x = unwrapped_x8(c.x, a.x, width, half);
    d.x = unwrapped_x8(d.x, a.x, width, half);
  }
  const __m256 hx = half_side8(d.blur, sx);
  const __m256 hy = half_side8(d.blur, sy);
  boxes[0].small = small_boxes8(hx, hy);
  box_grids8(d.x, d.y, hx, hy, boxes[0]);
  if (!neighbours) {
    return;
  }
  const __m256 mid = _mm256_set1_ps(0.5f);
  const __m256 quarter = _mm256_set1_ps(0.25f);
  const Points8* const corners[3] = {&a, &b, &c};
  for (int32_t k = 0; k < 3; ++k) {
    const Points8& p = *corners[k];
    const __m256 cx = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(p.x, d.x), mid), quarter);
    const __m256 cy = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(p.y, d.y), mid), quarter);
    box_grids8(cx, cy, half_side8(p.blur, sx), half_side8(p.blur, sy), boxes[k + 1]);
  }
}

// The mean box_gather gives a box of a panoramic gather over `g`, in the lanes of `mean`, where
// its ranges are single pixels of an exact table or its rows lie inside the layer with signed
// column terms (most boxes, across the seam or not): false, `mean` untouched, for any other box.
// `columns` is scratch, its indices left uncleared, since clearing three sets of terms for every
// box took a slow string store.
template <class P, class Rules>
__attribute__((target("avx2"), always_inline)) inline bool panoramic_box_mean(
    const Gather_Source<P>& g, const Box_Grid& grid, Signed_Terms (&columns)[3], __m256d& mean) {
  const Layer<P>& source = *g.source;
  const Layer<typename Gather_Pixel<P>::Cell>& table = *g.table;
  columns[0].count = columns[1].count = columns[2].count = 0;
  if (g.exact_table && one_pixel_ranges<Rules>(grid)) {
    mean = pixels_box_mean<P, Rules>(source, grid);
    return true;
  }
  if (!rows_inside(grid, table.height) || !signed_column_terms<Rules>(grid, table.width, columns)) {
    return false;
  }
  // Boxes inside the layer too (see box_gather_of_grid). The counts of a box inside or across
  // the seam are known here.
  const bool sides_two = columns[1].count == 2 && columns[2].count == 2;
  if (sides_two && columns[0].count == 3) {
    mean = rows_inside_box_mean<P, Rules, 3, 2>(source, table, grid, columns);
  } else if (sides_two && columns[0].count == 2) {
    mean = rows_inside_box_mean<P, Rules, 2, 2>(source, table, grid, columns);
  } else {
    mean = rows_inside_box_mean<P, Rules>(source, table, grid, columns);
  }
  return true;
}

// A footprint's sum of box means, rounded to float and scaled to white 1 into `result`, as
// Gather_Pixel::result takes it.
template <class P>
__attribute__((target("avx2"), always_inline)) inline void store_result(
    __m256d sum, typename Gather_Pixel<P>::Result& result) {
  using G = Gather_Pixel<P>;
  const __m128 scaled = _mm_mul_ps(_mm256_cvtpd_ps(sum), _mm_set1_ps(G::result_factor));
  if constexpr (G::channels == 4) {
    _mm_storeu_ps(result.channel, scaled);
  } else {
    static_assert(G::channels == 3);
    _mm_storel_pi(reinterpret_cast<__m64*>(result.channel), scaled);
    _mm_store_ss(result.channel + 2, _mm_movehl_ps(scaled, scaled));
  }
}

}  // namespace vector_box

#endif

}  // namespace brel::gather
