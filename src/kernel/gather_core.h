#pragma once

// The one gather core behind every texture lookup over a footprint: box means from a
// summed-area table, and triangles integrated band by band over a level of the mip pyramid and
// its row sums. Its users differ only in what their rules (Refraction_Rules, Environment_Rules)
// and Gather_Pixel say: the pixel type and how its channels are read and weighted, the edge mode
// of each axis, and two details of the triangle rules. Sums are taken in double and rounded to
// float once, at the end of a gather.
//
// This file is the core's entry, the one its users include: the routes that send a box, a
// triangle or a footprint to the rule or to the lanes that give its bits. Its parts:
//   gather_rule.h      the rule, in scalar code
//   gather_lanes.h     the AVX2 lanes, each standing for a piece of the rule
//   gather_schedule.h  the row loops over a row's footprints, built on these routes; the
//                      gatherer's rows include it

#include <cmath>
#include <cstdint>

#include "base/layer.h"
#include "kernel/gather_lanes.h"
#include "kernel/gather_mode.h"
#include "kernel/gather_rule.h"
#include "util/target_clones.h"

namespace brel::gather {

// box_gather_by_signed_terms, in AVX2 where the processor has it and the pixel's sums fit one
// register.
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum box_gather_by_signed_terms_fast(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g,
    const Box_Terms& terms) {
#if BREL_AVX2_ROWS
  if constexpr (Gather_Pixel<P>::channels == 3 || Gather_Pixel<P>::channels == 4) {
    if (cpu_has_avx2()) {
      return box_gather_by_signed_terms_avx2<P, Rules>(source, table, g, terms);
    }
  }
#endif
  return box_gather_by_signed_terms<P, Rules>(source, table, g, terms);
}

// Mean of the source over the box [x0, x1] x [y0, y1] of grid g (box_grid): pixel p weighs the
// length of [x0, x1 + 1) within [p, p + 1), times the same in y. In raw channel units; zero total
// weight leaves the sum undivided. `exact_table`: the table is the source's own and exact
// (exact_sum_table), so single-pixel ranges may read the source.
//
// Which route serves which box. Every route gives the bits of box_gather_by_terms, the edge
// rule's own. Where the processor has AVX2 and the pixel's sums fit one register (three or four
// channels), the first of these that fits the box takes it:
//   box_gather_pixels_avx2       one whole column and row (one_pixel_ranges) of an exact table:
//                                the nine source pixels around the box (pixels_box_mean)
//   box_gather_inside_avx2       a box inside the layer (box_inside), as most are: each range's
//                                four cells and each corner's pixel at fixed places
//                                (inside_box_mean)
//   box_gather_rows_inside_avx2  a wrapping x axis, rows inside the layer (rows_inside) and
//                                signed column terms: the environment's boxes across the
//                                panorama's seam (rows_inside_box_mean)
// Then, with or without AVX2, a box whose six ranges all have signed terms (signed_box_terms)
// takes box_gather_by_signed_terms (its AVX2 twin where it can), and every other box
// box_gather_by_terms. A finite box at or beyond the coordinate limit comes here from
// far_box_gather, moved by whole periods. The row loops (gather_schedule.h) take the same routes
// with the means kept in registers: box_footprints_avx2 sends a box inside the layer to
// inside_box_mean and any other here; panoramic_box_mean sends the boxes of box_gather_pixels_avx2
// to pixels_box_mean and every box with rows inside the layer and signed column terms to
// rows_inside_box_mean, a box inside the layer too (its signed terms are the fixed cells that
// inside_box_mean reads, in the same order); every other footprint takes footprint_gather.
//
// Why they agree: every route makes the same double operations in the same order. The five
// ranges are added in one order (the whole pixels, the partial columns left and right, the
// partial rows above and below), each adding count x w to the weight in that order. Each range
// is summed from 0, row terms outside and column terms inside, a cell added where the two terms'
// signs agree and subtracted where they differ: what adding it times the coefficients' product
// of 1 or -1 gives. Then the four corners (top left, top right, bottom left, bottom right), each
// read as the edge rule reads a single pixel (map_index), and one product by 1 / weight. A lane
// runs its channel's operations as the scalar loops do (the code is built without contraction),
// and on an exact table each single-pixel range's terms sum exactly to the pixel's value, so the
// pixel read alone is the same double.
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum box_gather_of_grid(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g,
    [[maybe_unused]] bool exact_table) {
#if BREL_AVX2_ROWS
  if constexpr (Gather_Pixel<P>::channels == 3 || Gather_Pixel<P>::channels == 4) {
    if (exact_table && one_pixel_ranges<Rules>(g) && cpu_has_avx2()) {
      return box_gather_pixels_avx2<P, Rules>(source, g);
    }
    if (box_inside(g, table.width, table.height) && cpu_has_avx2()) {
      return box_gather_inside_avx2<P, Rules>(source, table, g);
    }
    if constexpr (Rules::box_x == Edge_Mode::wrap) {
      Signed_Terms columns[3];
      if (rows_inside(g, table.height) && signed_column_terms<Rules>(g, table.width, columns) &&
          cpu_has_avx2()) {
        return box_gather_rows_inside_avx2<P, Rules>(source, table, g, columns);
      }
    }
  }
#endif
  Box_Terms terms;
  if (signed_box_terms<Rules>(g, table.width, table.height, terms)) {
    return box_gather_by_signed_terms_fast<P, Rules>(source, table, g, terms);
  }
  return box_gather_by_terms<P, Rules>(source, table, g);
}

// box_gather_of_grid of the box's grid (box_grid).
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum box_gather(const Layer<P>& source,
                                                 const Layer<typename Gather_Pixel<P>::Cell>& table,
                                                 double x0, double x1, double y0, double y1,
                                                 bool exact_table = false) {
  return box_gather_of_grid<P, Rules>(source, table, box_grid(x0, x1, y0, y1), exact_table);
}

// box_gather of a finite box with an edge at or beyond the coordinate limit: its axes by
// far_axis. Axes within the limit keep their grid, so a box within it gives box_gather's bits.
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum far_box_gather(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, double x0,
    double x1, double y0, double y1, bool exact_table = false) {
  constexpr auto periodic = [](Edge_Mode mode) {
    return mode == Edge_Mode::mirror || mode == Edge_Mode::wrap ||
           mode == Edge_Mode::mirror_by_piece;
  };
  static_assert(periodic(Rules::box_x) && periodic(Rules::box_y),
                "only rules that repeat are moved by whole periods");
  const Far_Axis x = far_axis(x0, x1, table.width);
  const Far_Axis y = far_axis(y0, y1, table.height);
  return box_gather_of_grid<P, Rules>(
      source, table, {x.i0, x.i1, y.i0, y.i1, x.w0, x.w1, y.w0, y.w1}, exact_table);
}

// triangle_gather, in AVX2 where the processor has it and the pixel's sums fit one register.
template <class P, class Rules, bool smooth>
typename Gather_Pixel<P>::Channel_Sum triangle_gather_fast(
    const Layer<P>* levels, const Layer<typename Gather_Pixel<P>::Cell>* row_sums,
    int64_t level_count, Point p0, Point p1, Point p2) {
#if BREL_AVX2_ROWS
  if constexpr (Gather_Pixel<P>::channels == 3 || Gather_Pixel<P>::channels == 4) {
    if (cpu_has_avx2()) {
      return triangle_gather_avx2<P, Rules, smooth>(levels, row_sums, level_count, p0, p1, p2);
    }
  }
#endif
  return triangle_gather<P, Rules, smooth>(levels, row_sums, level_count, p0, p1, p2);
}

// The mean of the source over the footprint of pixel (x, y): the landing points of the pixel
// (D = first[x]), its left neighbour (C = first[x - 1]), the one above (B = second[x]) and the
// one above-left (A = second[x - 1]); column x - 1 is column 0 at x = 0. Box modes (below 3)
// average one box around D, or in mode 2 four boxes; triangle modes cut the quadrilateral A B D C
// into triangles A B C and D B C, pushed outward by each corner's blur.
template <class P, class Rules>
typename Gather_Pixel<P>::Result footprint_gather(const Gather_Source<P>& g, int64_t x, int64_t y,
                                                  Footprint_Scale& scale,
                                                  const Blur_Coordinates* first,
                                                  const Blur_Coordinates* second) {
  using G = Gather_Pixel<P>;
  using Channel_Sum = typename G::Channel_Sum;
  const Layer<P>& source = *g.source;
  const int64_t left = x > 0 ? x - 1 : 0;
  Blur_Coordinates d = first[x];
  Blur_Coordinates c = first[left];
  Blur_Coordinates b = second[x];
  Blur_Coordinates a = second[left];
  if constexpr (Rules::panoramic) {
    const float width = static_cast<float>(source.width);
    const float half = static_cast<float>(source.width / 2);
    for (Blur_Coordinates* p : {&b, &c, &d}) {
      const float dx = p->x - a.x;
      if (std::fabs(dx) > half) {
        p->x = dx > 0.0f ? p->x + -width : p->x + width;
      }
    }
  }
  const auto source_pixel = [&](int64_t px, int64_t py, typename G::Result& result) {
    if (px < 0 || py < 0 || px >= source.width || py >= source.height) {
      return false;  // the shortcut only stands for pixels the layer has
    }
    result = G::result(G::load(source.row(py)[px]));
    return true;
  };
  const auto fx = static_cast<float>(x);
  const auto fy = static_cast<float>(y);
  typename G::Result result{};

  if (box_gather_mode(g.mode)) {
    scale.x = scale.x * box_scale_factor;
    scale.y = scale.y * box_scale_factor;
    const float hx = std::fabs(d.blur * scale.x) + 0.5f;
    const float hy = std::fabs(d.blur * scale.y) + 0.5f;
    if (unmoved_footprint(a, b, c, d, fx, fy) && hx <= 0.5f && hy <= 0.5f &&
        source_pixel(x, y, result)) {
      return result;
    }
    Footprint_Box boxes[4];
    const int32_t count = footprint_boxes(a, b, c, d, scale.x, scale.y,
                                          g.mode == gather_mode_low && x != 0 && y != 0, boxes);
    for (int32_t i = 0; i < count; ++i) {
      const Footprint_Box& box = boxes[i];
      if (!std::isfinite(box.x0) || !std::isfinite(box.x1) || !std::isfinite(box.y0) ||
          !std::isfinite(box.y1)) {
        return result;
      }
    }
    Channel_Sum sum;
    for (int32_t i = 0; i < count; ++i) {
      const Footprint_Box& box = boxes[i];
      if (within_limit(box.x0) && within_limit(box.x1) && within_limit(box.y0) &&
          within_limit(box.y1)) {
        sum +=
            box_gather<P, Rules>(source, *g.table, box.x0, box.x1, box.y0, box.y1, g.exact_table);
      } else {
        sum += far_box_gather<P, Rules>(source, *g.table, box.x0, box.x1, box.y0, box.y1,
                                        g.exact_table);
      }
    }
    if (count == 4) {
      sum.scale(0.25);
    }
    return G::result(sum);
  }

  if (scale.x * scale.y != 0.0f) {
    const float sx = scale.x;
    const float sy = scale.y;
    float ex = b.x - c.x;
    float ey = c.y - b.y;
    float length = std::sqrt(ex * ex + ey * ey);
    if (!(length > 0.0f)) {
      ex = a.x - d.x;
      ey = d.y - a.y;
      length = std::sqrt(ex * ex + ey * ey);
    }
    if (length > 0.0f) {
      ex = ex / length;
      ey = ey / length;
      float s_a = (a.y - b.y) * ex - (a.x - b.x) * ey;
      float s_d = (d.y - b.y) * ex - (d.x - b.x) * ey;
      if ((s_a > 0.0f && s_d < 0.0f) || (s_a < 0.0f && s_d > 0.0f)) {
        if (std::fabs(s_d) <= std::fabs(s_a)) {
          s_d = -s_d;
        } else {
          s_a = -s_a;
        }
      }
      const float g_a = s_a == 0.0f ? 1.0f : s_a / std::fabs(s_a);
      const float g_d = s_d == 0.0f ? 1.0f : s_d / std::fabs(s_d);
      a.x -= g_a * ey * sx * a.blur;
      a.y -= g_a * ex * sy * a.blur;
      b.x += ex * sx * b.blur;
      b.y -= ey * sy * b.blur;
      c.x -= ex * sx * c.blur;
      c.y += ey * sy * c.blur;
      d.x += g_d * ey * sx * d.blur;
      d.y += g_d * ex * sy * d.blur;
    } else {
      a.x -= sx * a.blur;
      a.y -= sy * a.blur;
      b.x += sx * b.blur;
      b.y += -sy * b.blur;
      c.x += -sx * c.blur;
      c.y += sy * c.blur;
      d.x += sx * d.blur;
      d.y += sy * d.blur;
    }
  }
  for (Blur_Coordinates* p : {&a, &b, &c, &d}) {
    p->x += 1.0f;
    p->y += 1.0f;
  }
  if (a.x == fx && a.y == fy && b.x == fx + 1.0f && b.y == fy && c.x == fx && c.y == fy + 1.0f &&
      d.x == fx + 1.0f && d.y == fy + 1.0f && source_pixel(x, y, result)) {
    return result;
  }
  if (a.y == c.y || a.x == b.x) {
    b.x += 0.1f;
    c.y += 0.1f;
  }
  bool far = false;
  for (const Blur_Coordinates* p : {&a, &b, &c, &d}) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) {
      return result;
    }
    far = far || !within_limit(p->x) || !within_limit(p->y);
  }
  const auto point = [](const Blur_Coordinates& p) {
    return Point{static_cast<double>(p.x), static_cast<double>(p.y)};
  };
  const auto triangle = [&](const Blur_Coordinates& p0) {
    if (far) {  // either rule: the mean from whole periods reads no band of its own
      return triangle_gather<P, Rules, false, Level_Reader<P, Rules>, true>(
          g.levels, g.row_sums, g.level_count, point(p0), point(b), point(c));
    }
    if (g.mode == gather_mode_sharp) {
      return triangle_gather_fast<P, Rules, false>(g.levels, g.row_sums, g.level_count, point(p0),
                                                   point(b), point(c));
    }
    return triangle_gather_fast<P, Rules, true>(g.levels, g.row_sums, g.level_count, point(p0),
                                                point(b), point(c));
  };
  Channel_Sum sum = triangle(a);
  sum += triangle(d);
  sum.scale(0.5);
  return G::result(sum);
}

}  // namespace brel::gather
