#pragma once

// The gather core's schedule: row loops over the footprints of a row in the box modes. They set
// up eight footprints' boxes at a time in lanes, average in registers the boxes whose routes the
// lanes hold, and send every other footprint to footprint_gather, adding the means in the order
// footprint_gather adds them, so a row gives footprint_gather's bits pixel by pixel. Included by
// the gatherer's rows (gatherer_cpu.cpp), which run them.

#include <algorithm>
#include <cstdint>

#include "base/layer.h"
#include "kernel/gather_core.h"
#include "kernel/gather_lanes.h"
#include "kernel/gather_mode.h"
#include "kernel/gather_rule.h"
#include "util/target_clones.h"

#if BREL_AVX2_ROWS
#include <immintrin.h>
#endif

namespace brel::gather {

#if BREL_AVX2_ROWS

// footprint_gather over the panorama for pixels x_begin .. x_end - 1 of row y in a mode of one
// box (below 3; row 0 of mode 2), each from a fresh copy of `scale`, into
// out[0 .. x_end - x_begin - 1]. The boxes are set up eight pixels at a time (panoramic_boxes8,
// the short tail pixel by pixel). A box that panoramic_box_mean takes is averaged there, its mean
// kept in a register and added to a sum of 0 as the footprint's one box is; every other pixel (an
// unmoved one, a box beyond the coordinate limit or reaching the top or bottom rows) takes
// footprint_gather. Same operations in the same order: same bits.
template <class P, class Rules>
__attribute__((target("avx2"))) void panoramic_one_box_footprints_avx2(
    const Gather_Source<P>& g, int64_t y, int64_t x_begin, int64_t x_end, Footprint_Scale scale,
    const Blur_Coordinates* first, const Blur_Coordinates* second,
    typename Gather_Pixel<P>::Result* out) {
  static_assert(Rules::panoramic && Rules::box_x == Edge_Mode::wrap);
  using G = Gather_Pixel<P>;
  static_assert(G::channels == 4);
  const Layer<P>& source = *g.source;
  const float width = static_cast<float>(source.width);
  const float half = static_cast<float>(source.width / 2);
  const float sx = scale.x * box_scale_factor;
  const float sy = scale.y * box_scale_factor;
  Signed_Terms columns[3];
  vector_box::Footprint_Boxes8 boxes;
  for (int64_t x8 = x_begin; x8 < x_end; x8 += 8) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(8, x_end - x8));
    if (count == 8) {
      vector_box::panoramic_boxes8(first, second, x8, width, half, sx, sy, boxes);
    } else {
      for (int32_t l = 0; l < count; ++l) {
        const int64_t x = x8 + l;
        const Blur_Coordinates& d = first[x];
        vector_box::panoramic_box(unwrapped_x(d.x, second[x > 0 ? x - 1 : 0].x, width, half), d.y,
                                  d.blur, sx, sy, boxes, l);
      }
    }
    for (int32_t l = 0; l < count; ++l) {
      const int64_t x = x8 + l;
      typename G::Result& result = out[x - x_begin];
      // An unmoved pixel is read alone, as footprint_gather reads it.
      if ((boxes.small >> l & 1u) == 0 ||
          !unmoved_panoramic_footprint(first, second, x, y, width, half)) {
        __m256d mean;
        if ((boxes.within >> l & 1u) != 0 &&
            vector_box::panoramic_box_mean<P, Rules>(g, boxes.grid(l), columns, mean)) {
          vector_box::store_result<P>(_mm256_add_pd(_mm256_setzero_pd(), mean), result);
          continue;
        }
      }
      Footprint_Scale fresh = scale;
      result = footprint_gather<P, Rules>(g, x, y, fresh, first, second);
    }
  }
}

// footprint_gather over the panorama for pixels x_begin .. x_end - 1 of row y in mode 2, each
// from a fresh copy of `scale`, into out[0 .. x_end - x_begin - 1]. Row 0, where a footprint has
// one box, is panoramic_one_box_footprints_avx2's. The four boxes of eight pixels at a time are
// set up in lanes (footprints8; a run's last pixels in the eight that end it, a run
// shorter than eight pixel by pixel), and the boxes that panoramic_box_mean takes averaged there,
// their means added to a sum of 0 in the boxes' order and quartered, as footprint_gather adds
// them. Column 0 (one box), an unmoved pixel and a footprint with any other box take
// footprint_gather, as does a box beyond the coordinate limit. Same operations in the
// same order: same bits.
template <class P, class Rules>
__attribute__((target("avx2"))) void panoramic_four_box_footprints_avx2(
    const Gather_Source<P>& g, int64_t y, int64_t x_begin, int64_t x_end, Footprint_Scale scale,
    const Blur_Coordinates* first, const Blur_Coordinates* second,
    typename Gather_Pixel<P>::Result* out) {
  static_assert(Rules::panoramic && Rules::box_x == Edge_Mode::wrap);
  static_assert(Gather_Pixel<P>::channels == 4);
  if (y == 0) {
    panoramic_one_box_footprints_avx2<P, Rules>(g, y, x_begin, x_end, scale, first, second, out);
    return;
  }
  const auto one_footprint = [&](int64_t x) {
    Footprint_Scale fresh = scale;
    out[x - x_begin] = footprint_gather<P, Rules>(g, x, y, fresh, first, second);
  };
  if (x_end - x_begin < 8) {
    for (int64_t x = x_begin; x < x_end; ++x) {
      one_footprint(x);
    }
    return;
  }
  const float width = static_cast<float>(g.source->width);
  const float half = static_cast<float>(g.source->width / 2);
  const float sx = scale.x * box_scale_factor;
  const float sy = scale.y * box_scale_factor;
  Signed_Terms columns[3];
  vector_box::Footprint_Boxes8 boxes[4];
  for (int64_t x8 = x_begin; x8 < x_end; x8 += 8) {
    const int64_t block = std::min(x8, x_end - 8);
    vector_box::footprints8<true>(first, second, block, width, half, sx, sy, true, boxes);
    const uint32_t within = boxes[0].within & boxes[1].within & boxes[2].within & boxes[3].within;
    for (int64_t x = x8; x < block + 8; ++x) {
      const auto l = static_cast<int32_t>(x - block);
      if (x == 0 || (within >> l & 1u) == 0 ||
          ((boxes[0].small >> l & 1u) != 0 &&
           unmoved_panoramic_footprint(first, second, x, y, width, half))) {
        one_footprint(x);
        continue;
      }
      __m256d sum = _mm256_setzero_pd();
      int32_t k = 0;
      for (__m256d mean;
           k < 4 && vector_box::panoramic_box_mean<P, Rules>(g, boxes[k].grid(l), columns, mean);
           ++k) {
        sum = _mm256_add_pd(sum, mean);
      }
      if (k < 4) {
        one_footprint(x);
        continue;
      }
      vector_box::store_result<P>(_mm256_mul_pd(sum, _mm256_set1_pd(0.25)), out[x - x_begin]);
    }
  }
}

// A box inside the layer reads the table and the source down to the row below its last whole
// row. The footprints of the next image row lie about a row lower, and the one row they read that
// this row's did not is a row further down, met a whole sweep of the tile's columns later:
// fetched now, it is in the cache by then, where the sweep would otherwise wait for it on every
// footprint. Values are not touched.
template <class P>
__attribute__((target("avx2"))) inline void prefetch_row_below(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g) {
  const int64_t below = g.iy1 + 2;
  if (below < table.height && below < source.height) {
    const auto* cells = table.row(below);
    _mm_prefetch(reinterpret_cast<const char*>(cells + (g.ix0 - 1)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(cells + (g.ix1 + 1)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(source.row(below) + (g.ix1 + 1)), _MM_HINT_T0);
  }
}

// footprint_gather for pixels x_begin .. x_end - 1 of row y in the box modes (below 3), each
// from a fresh copy of `scale`, into out[0 .. x_end - x_begin - 1]. The boxes of eight pixels at
// a time are set up in lanes (footprints8; a run's last pixels in the eight that end it, a run
// shorter than eight pixel by pixel as footprint_gather sets them up); a box inside the layer
// (box_inside) is averaged as box_gather_inside_avx2 averages it, its mean kept in a register,
// any other box by box_gather_of_grid; the means are added to a sum of 0 in the boxes' order and
// four of them quartered, as footprint_gather adds them. An unmoved pixel, a box beyond the
// coordinate limit and an exact table take footprint_gather itself. Same operations in the same
// order: same bits.
template <class P, class Rules>
__attribute__((target("avx2"))) void box_footprints_avx2(const Gather_Source<P>& g, int64_t y,
                                                         int64_t x_begin, int64_t x_end,
                                                         Footprint_Scale scale,
                                                         const Blur_Coordinates* first,
                                                         const Blur_Coordinates* second,
                                                         typename Gather_Pixel<P>::Result* out) {
  static_assert(!Rules::panoramic, "a panoramic footprint moves its corners first");
  using G = Gather_Pixel<P>;
  constexpr int32_t n = G::channels;
  static_assert(n == 3 || n == 4);
  const Layer<P>& source = *g.source;
  const Layer<typename G::Cell>& table = *g.table;
  const float sx = scale.x * box_scale_factor;
  const float sy = scale.y * box_scale_factor;
  const auto fy = static_cast<float>(y);
  const auto one_footprint = [&](int64_t x) {
    Footprint_Scale fresh = scale;
    out[x - x_begin] = footprint_gather<P, Rules>(g, x, y, fresh, first, second);
  };
  if (g.exact_table || x_end - x_begin < 8) {
    for (int64_t x = x_begin; x < x_end; ++x) {
      one_footprint(x);
    }
    return;
  }
  const bool neighbours = g.mode == gather_mode_low && y != 0;
  vector_box::Footprint_Boxes8 boxes[4];
  for (int64_t x8 = x_begin; x8 < x_end; x8 += 8) {
    const int64_t block = std::min(x8, x_end - 8);
    vector_box::footprints8<false>(first, second, block, 0.0f, 0.0f, sx, sy, neighbours, boxes);
    for (int64_t x = x8; x < block + 8; ++x) {
      const auto l = static_cast<int32_t>(x - block);
      const int32_t count = neighbours && x != 0 ? 4 : 1;
      // A box of a pixel at most may be the unmoved pixel, which footprint_gather reads alone.
      bool own_route =
          (boxes[0].small >> l & 1u) == 0 ||
          !unmoved_footprint(second[x > 0 ? x - 1 : 0], second[x], first[x > 0 ? x - 1 : 0],
                             first[x], static_cast<float>(x), fy);
      for (int32_t i = 0; i < count; ++i) {
        own_route = own_route && (boxes[i].within >> l & 1u) != 0;
      }
      if (!own_route) {
        one_footprint(x);
        continue;
      }
      __m256d sum = _mm256_setzero_pd();
      for (int32_t i = 0; i < count; ++i) {
        const Box_Grid grid = boxes[i].grid(l);
        if (box_inside(grid, table.width, table.height)) {
          if (i == 0) {
            prefetch_row_below(source, table, grid);
          }
          sum = _mm256_add_pd(sum, vector_box::inside_box_mean<P>(source, table, grid));
        } else {
          const typename G::Channel_Sum part =
              box_gather_of_grid<P, Rules>(source, table, grid, false);
          sum = _mm256_add_pd(sum, vector_box::load_cell<n>(part.channel));
        }
      }
      if (count == 4) {
        sum = _mm256_mul_pd(sum, _mm256_set1_pd(0.25));
      }
      vector_box::store_result<P>(sum, out[x - x_begin]);
    }
  }
}

#endif

}  // namespace brel::gather
