#pragma once

// The gather core's rule in scalar code: how each axis of a box continues beyond the layer (the
// edge modes and their table terms), the pixel types and the two users' rules, the box mean from
// a summed-area table, the triangle band walk over a level of the pyramid, the means from whole
// periods that stand for boxes and triangles beyond the walk's and the grid's reach, and the boxes
// of a footprint. Every AVX2 route of the core gives this rule's bits. A part of gather_core.h,
// the entry the gather's users include; the mip pyramid's kernel includes it alone for
// Gather_Pixel.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/layer.h"
#include "base/pixel.h"
#include "kernel/gather_mode.h"

namespace brel::gather {

// How one axis of a box sum continues beyond the layer.
enum class Edge_Mode : int32_t {
  clamp = 0,   // the edge pixel
  mirror = 1,  // reflected with the edge pixel repeated: -1 reads 0, n reads n - 1, period 2n
  wrap = 2,    // periodic, period n
  zero = 3,    // nothing: outside pixels add no colour
  // Reflected piece by piece: below the layer pixel -k reads k (the edge pixel is not repeated);
  // past the far edge the part of a range that starts inside reads 2n - 1 - p, a range lying
  // wholly beyond reads 2n - p; ranges further out are first moved by whole periods of 2n.
  mirror_by_piece = 4,
};

// Floor division and the matching non-negative remainder.
inline int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t floor_mod(int64_t a, int64_t b) {
  return a - floor_div(a, b) * b;
}

// floor_mod(a, n) for n > 0, without a division when a lies within one period of 0 .. n - 1.
__attribute__((always_inline)) inline int64_t floor_mod_near(int64_t a, int64_t n) {
  if (a >= 0 && a < n) {
    return a;
  }
  if (a < 0 && a >= -n) {
    return a + n;
  }
  if (a >= n && a < 2 * n) {
    return a - n;
  }
  return floor_mod(a, n);
}

// Where a single pixel index p outside 0 .. n - 1 is read, or -1 when it adds nothing. Both
// mirrors repeat the edge pixel here, as the box corners and the triangle columns read it.
inline int64_t map_index(Edge_Mode mode, int64_t p, int64_t n) {
  if (p >= 0 && p < n) {
    return p;
  }
  switch (mode) {
    case Edge_Mode::clamp:
      return p < 0 ? 0 : n - 1;
    case Edge_Mode::mirror:
    case Edge_Mode::mirror_by_piece: {
      // A mirror repeats with a period of two widths, the second width reversed.
      const int64_t m = floor_mod_near(p, 2 * n);
      return m < n ? m : 2 * n - 1 - m;
    }
    case Edge_Mode::wrap:
      return floor_mod_near(p, n);
    default:
      return -1;
  }
}

// A range sum along one axis as a short signed sum of table entries: sum over (b, e] of the
// extended source = the sum over the terms of coefficient x table[index]. Index -1 stands for
// the empty prefix and is dropped.
struct Axis_Terms {
  static constexpr int32_t capacity = 16;
  int64_t index[capacity];
  double coefficient[capacity];
  int32_t count = 0;

  // Only the first `count` entries are ever read, so the arrays stay uninitialised: zeroing
  // them would cost more than the terms of a box. Where it inlines this into the box routes,
  // GCC cannot follow the count and warns of the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  void add(int64_t i, double c) {
    if (i < 0 || c == 0.0) {
      return;
    }
    for (int32_t k = 0; k < count; ++k) {
      if (index[k] == i) {
        coefficient[k] += c;
        return;
      }
    }
    index[count] = i;
    coefficient[count] = c;
    ++count;
  }
#pragma GCC diagnostic pop
  // Pixels b + 1 .. e of the layer itself, `times` times.
  void add_inside(int64_t b, int64_t e, double times) {
    if (e > b) {
      add(e, times);
      add(b, -times);
    }
  }
};

namespace detail {

// Pixels s .. t - 1 of one period of the edge-repeating mirror (0 <= s <= t <= 2n).
inline void add_mirror_period(int64_t s, int64_t t, int64_t n, Axis_Terms& terms) {
  terms.add_inside(s - 1, std::min(t, n) - 1, 1.0);
  const int64_t reflected_begin = std::max(s, n);
  if (t > reflected_begin) {
    // Pixel p of the second half reads 2n - 1 - p.
    terms.add_inside(2 * n - t - 1, 2 * n - reflected_begin - 1, 1.0);
  }
}

inline void add_mirror_by_piece(int64_t b, int64_t e, int64_t n, double times, Axis_Terms& terms) {
  const int64_t period = 2 * n;
  while (e > b) {
    if (e < 0) {
      // Wholly before: whole periods nearer, then pixel -k reads k.
      const int64_t shift = period * floor_div(-1 - e, period);
      b += shift;
      e += shift;
      std::tie(b, e) = std::pair(-e - 1, -b - 1);
      continue;
    }
    if (b <= -2) {
      // Starts before: pixels b + 1 .. -1 read 1 .. -b - 1; go on from pixel 0.
      add_mirror_by_piece(0, -b - 1, n, times, terms);
      b = -1;
      continue;
    }
    if (b >= n) {
      // Wholly beyond: whole periods nearer, then pixel p reads 2n - p.
      const int64_t shift = period * (b / period);
      b -= shift;
      e -= shift;
      if (b >= n) {
        std::tie(b, e) = std::pair(period - e - 1, period - b - 1);
      }
      continue;
    }
    if (e >= n) {
      // Ends beyond: two or more periods as whole strips, the rest reads 2n - 1 - p.
      const int64_t periods = (e - n) / period;
      if (periods >= 2) {
        terms.add_inside(-1, n - 1, times * static_cast<double>(2 * periods));
        e -= periods * period;
      }
      add_mirror_by_piece(period - e - 2, n - 1, n, times, terms);
      e = n - 1;
    }
    terms.add_inside(b, e, times);
    return;
  }
}

}  // namespace detail

// Adds the terms of the range (b, e] of an axis of n pixels under `mode` to the empty `terms`,
// by the mode's own rule.
inline void add_axis_terms_by_mode(Edge_Mode mode, int64_t b, int64_t e, int64_t n,
                                   Axis_Terms& terms) {
  if (e <= b) {
    return;
  }
  switch (mode) {
    case Edge_Mode::clamp: {
      terms.add_inside(std::max(b, int64_t{-1}), std::min(e, n - 1), 1.0);
      const int64_t before = std::min(e, int64_t{-1}) - b;
      if (before > 0) {
        terms.add_inside(-1, 0, static_cast<double>(before));
      }
      const int64_t after = e - std::max(b, n - 1);
      if (after > 0) {
        terms.add_inside(n - 2, n - 1, static_cast<double>(after));
      }
      break;
    }
    case Edge_Mode::mirror: {
      const int64_t period = 2 * n;
      const int64_t length = e - b;
      const int64_t start = floor_mod_near(b + 1, period);
      const int64_t periods = length < period ? 0 : length / period;
      terms.add_inside(-1, n - 1, static_cast<double>(2 * periods));
      const int64_t end = start + (length - periods * period);
      detail::add_mirror_period(start, std::min(end, period), n, terms);
      if (end > period) {
        detail::add_mirror_period(0, end - period, n, terms);
      }
      break;
    }
    case Edge_Mode::wrap: {
      const int64_t length = e - b;
      const int64_t start = floor_mod_near(b + 1, n);
      const int64_t periods = length < n ? 0 : length / n;
      terms.add_inside(-1, n - 1, static_cast<double>(periods));
      const int64_t end = start + (length - periods * n);
      terms.add_inside(start - 1, std::min(end, n) - 1, 1.0);
      if (end > n) {
        terms.add_inside(-1, end - n - 1, 1.0);
      }
      break;
    }
    case Edge_Mode::mirror_by_piece:
      detail::add_mirror_by_piece(b, e, n, 1.0, terms);
      break;
    default:
      terms.add_inside(std::max(b, int64_t{-1}), std::min(e, n - 1), 1.0);
      break;
  }
}

inline Axis_Terms axis_terms_by_mode(Edge_Mode mode, int64_t b, int64_t e, int64_t n) {
  Axis_Terms terms;
  add_axis_terms_by_mode(mode, b, e, n, terms);
  return terms;
}

// The terms of the range (b, e] of an axis of n pixels under `mode`. A range inside the layer,
// as most are, is the same two prefixes under every mode; it is taken without the mode's
// divisions.
inline Axis_Terms axis_terms(Edge_Mode mode, int64_t b, int64_t e, int64_t n) {
  Axis_Terms terms;
  if (b >= -1 && b < e && e < n) {
    terms.add_inside(b, e, 1.0);
  } else {
    add_axis_terms_by_mode(mode, b, e, n, terms);
  }
  return terms;
}

// Per-channel sums in double, in the channel order of the pixel type they come from.
template <int32_t N>
struct Sum {
  double channel[N] = {};

  Sum& operator+=(const Sum& other) {
    for (int32_t c = 0; c < N; ++c) {
      channel[c] += other.channel[c];
    }
    return *this;
  }
  Sum& add_scaled(const Sum& other, double factor) {
    for (int32_t c = 0; c < N; ++c) {
      channel[c] += other.channel[c] * factor;
    }
    return *this;
  }
  Sum& scale(double factor) {
    for (int32_t c = 0; c < N; ++c) {
      channel[c] *= factor;
    }
    return *this;
  }
};

// What the core needs of a pixel type P: its double cell for tables and row sums, the float
// pixel of the same channel order that gathers return, how a level pixel is weighted by its
// alpha in a triangle integral, and the factor that brings a raw mean to white 1.
template <class P>
struct Gather_Pixel;

template <class Layout, class Channel, bool has_alpha, int64_t min, int64_t white>
struct Gather_Pixel<Rgb_Core<Layout, Channel, has_alpha, min, white>> {
  using Pixel = Rgb_Core<Layout, Channel, has_alpha, min, white>;
  using Traits = Pixel_Traits<Pixel>;
  using Cell = Rgb_Core<Layout, double, has_alpha, 0, 1>;
  using Result = Rgb_Core<Layout, float, has_alpha, 0, 1>;
  static constexpr int32_t channels = Traits::channel_count;
  using Channel_Sum = Sum<channels>;

  static constexpr float result_factor = white == 32768 ? 3.0517578e-05f
                                         : white == 255 ? 0.0039215689f
                                                        : 1.0f;

  static Channel_Sum load(const Pixel& pixel) {
    Channel_Sum sum;
    for (int32_t c = 0; c < channels; ++c) {
      sum.channel[c] = static_cast<double>(pixel.channel[c]);
    }
    return sum;
  }
  static Channel_Sum load(const Cell& cell) {
    Channel_Sum sum;
    for (int32_t c = 0; c < channels; ++c) {
      sum.channel[c] = cell.channel[c];
    }
    return sum;
  }

  // accumulator += the level pixel with weight v. With alpha the pixel's colour is straight: its
  // alpha weighs v, its colour v x alpha / white, as the row sums hold them.
  static void add(Channel_Sum& accumulator, const Pixel& pixel, double v) {
    if constexpr (has_alpha) {
      const double alpha = static_cast<double>(pixel.channel[Traits::alpha]);
      double t = alpha * v;
      accumulator.channel[Traits::alpha] += t;
      if constexpr (white == 32768) {
        t = t * 3.0517578e-05;
      } else if constexpr (white == 255) {
        t = t / 255.0;
      }
      accumulator.channel[Traits::red] += static_cast<double>(pixel.channel[Traits::red]) * t;
      accumulator.channel[Traits::green] += static_cast<double>(pixel.channel[Traits::green]) * t;
      accumulator.channel[Traits::blue] += static_cast<double>(pixel.channel[Traits::blue]) * t;
    } else {
      for (int32_t c = 0; c < channels; ++c) {
        accumulator.channel[c] += static_cast<double>(pixel.channel[c]) * v;
      }
    }
  }

  // The sum rounded to float once and scaled to white 1.
  static Result result(const Channel_Sum& sum) {
    Result result;
    for (int32_t c = 0; c < channels; ++c) {
      result.channel[c] = static_cast<float>(sum.channel[c]) * result_factor;
    }
    return result;
  }
};

// What the two users of the core do differently, fixed per user at compile time:
//   box_x, box_y        edge modes of the box sums; box corners read the same modes, with
//                        both mirrors repeating the edge pixel
//   columns_wrap        triangle columns and row sums repeat the level (else mirror them)
//   panoramic           unwrap the footprint's x around its reference corner first
//   wide_band_offset_one a right boundary's wide band weighs its columns ramp + 1, not
//                        ramp + |band weight|
//   reciprocal_area     a triangle is normalised by 1 / area rather than divided by it
struct Refraction_Rules {
  static constexpr Edge_Mode box_x = Edge_Mode::mirror_by_piece;
  static constexpr Edge_Mode box_y = Edge_Mode::mirror_by_piece;
  static constexpr bool columns_wrap = false;
  static constexpr bool panoramic = false;
  static constexpr bool wide_band_offset_one = true;
  static constexpr bool reciprocal_area = false;
};

struct Environment_Rules {
  static constexpr Edge_Mode box_x = Edge_Mode::wrap;
  static constexpr Edge_Mode box_y = Edge_Mode::mirror;
  static constexpr bool columns_wrap = true;
  static constexpr bool panoramic = true;
  static constexpr bool wide_band_offset_one = false;
  static constexpr bool reciprocal_area = true;
};

// ---- Box sums -----------------------------------------------------------------------------

// Sum of the source over the ranges whose terms are `columns` and `rows`, read from the
// inclusive summed-area table (cells of the source's channel order): row terms outside, column
// terms inside.
// (Reads only the terms' first `count` entries: see Axis_Terms::add.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class Cell, int32_t N>
void box_sum_of_terms(const Layer<Cell>& table, Sum<N>& sum, const Axis_Terms& columns,
                      const Axis_Terms& rows) {
  sum = Sum<N>{};
  for (int32_t j = 0; j < rows.count; ++j) {
    const Cell* const row = table.row(rows.index[j]);
    for (int32_t i = 0; i < columns.count; ++i) {
      const Cell& cell = row[columns.index[i]];
      const double factor = columns.coefficient[i] * rows.coefficient[j];
      for (int32_t c = 0; c < N; ++c) {
        sum.channel[c] += cell.channel[c] * factor;
      }
    }
  }
}
#pragma GCC diagnostic pop

// Sum of the source over columns (xb, xe] and rows (yb, ye], each axis extended by its mode.
// Returns the range's pixel count, whatever the modes.
template <class Cell, int32_t N>
double box_sum_edge_mode(const Layer<Cell>& table, Sum<N>& sum, Edge_Mode x_mode, Edge_Mode y_mode,
                         int64_t xb, int64_t xe, int64_t yb, int64_t ye) {
  box_sum_of_terms(table, sum, axis_terms(x_mode, xb, xe, table.width),
                   axis_terms(y_mode, yb, ye, table.height));
  return static_cast<double>(xe - xb) * static_cast<double>(ye - yb);
}

// The pixel grid of the box [x0, x1] x [y0, y1]: whole columns ix0 + 1 .. ix1 and rows
// iy0 + 1 .. iy1, and the covered share of the partial column or row on each side.
struct Box_Grid {
  int64_t ix0, ix1, iy0, iy1;
  double wl, wr, wt, wb;
};

inline Box_Grid box_grid(double x0, double x1, double y0, double y1) {
  const double fx0 = std::floor(x0);
  const double fx1 = std::floor(x1);
  const double fy0 = std::floor(y0);
  const double fy1 = std::floor(y1);
  return {static_cast<int64_t>(fx0), static_cast<int64_t>(fx1),
          static_cast<int64_t>(fy0), static_cast<int64_t>(fy1),
          (fx0 - x0) + 1.0,          x1 - fx1,
          (fy0 - y0) + 1.0,          y1 - fy1};
}

// The box mean from the sum of its five ranges and their weight: adds the four corner pixels,
// each read as the edge rule reads a single pixel, and divides by the whole weight unless it is 0.
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum box_mean_with_corners(
    const Layer<P>& source, const Box_Grid& g, typename Gather_Pixel<P>::Channel_Sum accumulator,
    double weight) {
  using G = Gather_Pixel<P>;
  const auto add_corner = [&](int64_t px, int64_t py, double w) {
    const int64_t mx = map_index(Rules::box_x, px, source.width);
    const int64_t my = map_index(Rules::box_y, py, source.height);
    if (mx >= 0 && my >= 0) {
      accumulator.add_scaled(G::load(source.row(my)[mx]), w);
    }
    weight += w;
  };
  add_corner(g.ix0, g.iy0, g.wl * g.wt);
  add_corner(g.ix1 + 1, g.iy0, g.wr * g.wt);
  add_corner(g.ix0, g.iy1 + 1, g.wl * g.wb);
  add_corner(g.ix1 + 1, g.iy1 + 1, g.wr * g.wb);
  if (weight != 0.0) {
    accumulator.scale(1.0 / weight);
  }
  return accumulator;
}

// The box mean from its five ranges (whole pixels, then the partial columns and rows beside
// them) and the four corner pixels. `range_sum(c, r)` sums column range c and row range r, each
// 0 for the whole pixels, 1 and 2 for the partial ones before and after them.
template <class P, class Rules, class Range_Sum>
typename Gather_Pixel<P>::Channel_Sum box_mean_of_ranges(const Layer<P>& source, const Box_Grid& g,
                                                         Range_Sum range_sum) {
  const auto w_columns = static_cast<double>(g.ix1 - g.ix0);
  const auto h_rows = static_cast<double>(g.iy1 - g.iy0);
  typename Gather_Pixel<P>::Channel_Sum accumulator;
  double weight = 0.0;
  const auto add_range = [&](int32_t c, int32_t r, double count, double w) {
    accumulator.add_scaled(range_sum(c, r), w);
    weight += count * w;
  };
  add_range(0, 0, w_columns * h_rows, 1.0);
  add_range(1, 0, 1.0 * h_rows, g.wl);
  add_range(2, 0, 1.0 * h_rows, g.wr);
  add_range(0, 1, w_columns * 1.0, g.wt);
  add_range(0, 2, w_columns * 1.0, g.wb);
  return box_mean_with_corners<P, Rules>(source, g, accumulator, weight);
}

// The box mean by the edge rule, each range from its axes' terms.
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum box_gather_by_terms(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g) {
  const Axis_Terms columns[3] = {axis_terms(Rules::box_x, g.ix0, g.ix1, table.width),
                                 axis_terms(Rules::box_x, g.ix0 - 1, g.ix0, table.width),
                                 axis_terms(Rules::box_x, g.ix1, g.ix1 + 1, table.width)};
  const Axis_Terms rows[3] = {axis_terms(Rules::box_y, g.iy0, g.iy1, table.height),
                              axis_terms(Rules::box_y, g.iy0 - 1, g.iy0, table.height),
                              axis_terms(Rules::box_y, g.iy1, g.iy1 + 1, table.height)};
  return box_mean_of_ranges<P, Rules>(source, g, [&](int32_t c, int32_t r) {
    typename Gather_Pixel<P>::Channel_Sum part;
    box_sum_of_terms(table, part, columns[c], rows[r]);
    return part;
  });
}

// The terms of a range whose coefficients are all 1 or -1: at most three table indices, added,
// subtracted and added in turn.
struct Signed_Terms {
  int64_t index[3] = {};
  int32_t count = 0;

  void add(int64_t i) { index[count++] = i; }
  static bool subtracted(int32_t term) { return term % 2 == 1; }
};

// The terms axis_terms gives the range (b, e] of an axis of n pixels under `mode`, when they are
// signed terms: an empty range, a range inside the axis under every mode, and a wrapping range
// shorter than the axis. False for every other range.
[[gnu::always_inline]] inline bool signed_axis_terms(Edge_Mode mode, int64_t b, int64_t e,
                                                     int64_t n, Signed_Terms& terms) {
  if (e <= b) {
    return true;
  }
  if (b >= -1 && e < n) {
    terms.add(e);
    if (b >= 0) {
      terms.add(b);
    }
    return true;
  }
  if (mode != Edge_Mode::wrap || e - b >= n) {
    return false;
  }
  // No whole period; the part from `start` to the end of the axis, then the part from 0 on.
  const int64_t start = floor_mod_near(b + 1, n);
  const int64_t end = start + (e - b);
  if (end <= n) {
    terms.add(end - 1);
    if (start >= 1) {
      terms.add(start - 1);
    }
  } else {
    terms.add(n - 1);
    terms.add(start - 1);
    terms.add(end - n - 1);
  }
  return true;
}

// The box's three column ranges (whole, left, right) and three row ranges (whole, top, bottom)
// as signed terms over the table, when all six are.
struct Box_Terms {
  Signed_Terms columns[3];
  Signed_Terms rows[3];
};

// The box's three column ranges (whole, left, right) as signed terms, when all three are. Every
// environment box takes them: the calls are inlined here, where the edge mode is known.
template <class Rules>
[[gnu::flatten, gnu::always_inline]] inline bool signed_column_terms(const Box_Grid& g,
                                                                     int64_t width,
                                                                     Signed_Terms (&columns)[3]) {
  return signed_axis_terms(Rules::box_x, g.ix0, g.ix1, width, columns[0]) &&
         signed_axis_terms(Rules::box_x, g.ix0 - 1, g.ix0, width, columns[1]) &&
         signed_axis_terms(Rules::box_x, g.ix1, g.ix1 + 1, width, columns[2]);
}

template <class Rules>
bool signed_box_terms(const Box_Grid& g, int64_t width, int64_t height, Box_Terms& terms) {
  return signed_axis_terms(Rules::box_x, g.ix0, g.ix1, width, terms.columns[0]) &&
         signed_axis_terms(Rules::box_x, g.ix0 - 1, g.ix0, width, terms.columns[1]) &&
         signed_axis_terms(Rules::box_x, g.ix1, g.ix1 + 1, width, terms.columns[2]) &&
         signed_axis_terms(Rules::box_y, g.iy0, g.iy1, height, terms.rows[0]) &&
         signed_axis_terms(Rules::box_y, g.iy0 - 1, g.iy0, height, terms.rows[1]) &&
         signed_axis_terms(Rules::box_y, g.iy1, g.iy1 + 1, height, terms.rows[2]);
}

// The same mean from signed terms, in the same operations as the edge rule: a cell is added
// where the two terms' signs agree and subtracted where they differ (box_gather_of_grid, in
// gather_core.h, says why that gives the edge rule's bits).
template <class P, class Rules>
typename Gather_Pixel<P>::Channel_Sum box_gather_by_signed_terms(
    const Layer<P>& source, const Layer<typename Gather_Pixel<P>::Cell>& table, const Box_Grid& g,
    const Box_Terms& terms) {
  using G = Gather_Pixel<P>;
  return box_mean_of_ranges<P, Rules>(source, g, [&](int32_t c, int32_t r) {
    const Signed_Terms& columns = terms.columns[c];
    const Signed_Terms& rows = terms.rows[r];
    typename G::Channel_Sum part;
    for (int32_t j = 0; j < rows.count; ++j) {
      const typename G::Cell* const row = table.row(rows.index[j]);
      for (int32_t i = 0; i < columns.count; ++i) {
        const typename G::Cell& cell = row[columns.index[i]];
        if (Signed_Terms::subtracted(i) != Signed_Terms::subtracted(j)) {
          for (int32_t k = 0; k < G::channels; ++k) {
            part.channel[k] = part.channel[k] - cell.channel[k];
          }
        } else {
          for (int32_t k = 0; k < G::channels; ++k) {
            part.channel[k] = part.channel[k] + cell.channel[k];
          }
        }
      }
    }
    return part;
  });
}

// Whether the summed-area table of `source` holds every sum exactly: integer channels, and the
// whole layer's sum below 2^53, where every double is a whole number.
template <class P>
bool exact_sum_table(const Layer<P>& source) {
  using Channel = std::remove_cv_t<std::remove_reference_t<decltype(source.pixels->channel[0])>>;
  if constexpr (std::is_integral_v<Channel>) {
    const auto most = static_cast<double>(std::numeric_limits<Channel>::max());
    return static_cast<double>(source.width) * static_cast<double>(source.height) * most <
           9007199254740992.0;
  } else {
    return false;
  }
}

// Whether the box has one whole column and one whole row, each range a single pixel, under edge
// rules that read a single pixel beyond the layer where its corners read it.
template <class Rules>
bool one_pixel_ranges(const Box_Grid& g) {
  constexpr auto per_pixel = [](Edge_Mode mode) {
    return mode == Edge_Mode::clamp || mode == Edge_Mode::mirror || mode == Edge_Mode::wrap;
  };
  return per_pixel(Rules::box_x) && per_pixel(Rules::box_y) && g.ix1 - g.ix0 == 1 &&
         g.iy1 - g.iy0 == 1;
}

// Whether the box's rows lie inside the layer, one pixel or more from its top and bottom: at
// least one whole row, each row range two table terms, each corner on a row of its own.
inline bool rows_inside(const Box_Grid& g, int64_t height) {
  return g.iy0 >= 1 && g.iy0 < g.iy1 && g.iy1 <= height - 2;
}

// Whether the box's ranges and corners all lie inside the layer, one pixel or more from its
// edges: at least one whole column and row, each range two table terms, each corner a pixel of
// its own. Most boxes are; their ranges and corners read the same cells under every edge rule.
inline bool box_inside(const Box_Grid& g, int64_t width, int64_t height) {
  return g.ix0 >= 1 && g.ix0 < g.ix1 && g.ix1 <= width - 2 && rows_inside(g, height);
}

// ---- Triangles over one level of the pyramid ------------------------------------------------

// One level of the pyramid as the band rules read it: the level's pixels and their row sums. The
// rule of every read; the AVX2 reader (vector_triangle::Level_Reader) gives its bits.
template <class P, class Rules>
struct Level_Reader {
  using G = Gather_Pixel<P>;
  using Cell = typename G::Cell;
  using Channel_Sum = typename G::Channel_Sum;
  using Accumulator = Channel_Sum;

  const Layer<P>& level;
  const Layer<Cell>& row_sums;
  const P* pixels = nullptr;   // the band's row
  const Cell* sums = nullptr;  // its row sums

  // Band row j, reflected at the top and bottom without repeating the edge row.
  void select_row(int64_t j) {
    const int64_t h = level.height;
    const int64_t r = (j < 0 ? -j : j) % h;
    const int64_t row = (j / h) % 2 != 0 ? h - 1 - r : r;
    pixels = level.row(row);
    sums = row_sums.row(row);
  }

  void add(Channel_Sum& accumulator, int64_t column, double v) const {
    const int64_t w = level.width;
    const int64_t c =
        Rules::columns_wrap ? floor_mod(column, w) : map_index(Edge_Mode::mirror, column, w);
    G::add(accumulator, pixels[c], v);
  }

  // accumulator -= v x (the sum of the row's pixels 0 .. n - 1, the row continued beyond its
  // ends as the columns are).
  void subtract_prefix(Channel_Sum& accumulator, int64_t n, double v) const {
    const int64_t w = level.width;
    const Channel_Sum total = G::load(sums[w - 1]);
    double periods;
    Channel_Sum partial;
    if (Rules::columns_wrap) {
      const int64_t q = floor_div(n, w);
      const int64_t m = n - q * w;
      periods = static_cast<double>(q);
      if (m > 0) {
        partial = G::load(sums[m - 1]);
      }
    } else {
      const int64_t q = floor_div(n, 2 * w);
      const int64_t m = n - q * 2 * w;
      periods = 2.0 * static_cast<double>(q);
      if (m <= w) {
        if (m > 0) {
          partial = G::load(sums[m - 1]);
        }
      } else {
        // The reflected half: the row once, then its pixels 2w - m .. w - 1.
        partial.add_scaled(total, 2.0);
        if (2 * w - m - 1 >= 0) {
          partial.add_scaled(G::load(sums[2 * w - m - 1]), -1.0);
        }
      }
    }
    partial.add_scaled(total, periods);
    accumulator.add_scaled(partial, -v);
  }

  static const Channel_Sum& sum_of(const Channel_Sum& accumulator) { return accumulator; }
};

// Where one band [ys, ye] of an edge from (x0, y0) with slope k, clamped to the edge's x range
// [xmin, xmax] and weighing v, reads its row: a narrow band reads column `column` (and in the
// smooth rule column - 1 before it) at its weights; a wide band reads columns `column` .. end - 1
// along the ramp from t by step, raised by offset where v is not positive. Either then takes away
// v x the row's first n pixels. Mode 3 uses the sharp rule, modes 4 and above the smooth one.
struct Band_Reads {
  int64_t row;
  bool narrow;
  int64_t column;
  int64_t end;
  double left_weight;   // the smooth rule's column - 1
  double right_weight;  // column
  double t, step, offset;
  int64_t n;
  double weight;  // a narrow band's weight; a wide band's adds its ramp's sum
};

template <class Rules, bool smooth>
inline Band_Reads band_reads(double k, double x0, double y0, double ys, double ye, double xmin,
                             double xmax, double v) {
  constexpr double reach = smooth ? 0.5 : 0.0;
  const double xs = (ys - reach - y0) * k + x0;
  const double xe = (ye + reach - y0) * k + x0;
  const double lo = std::max(xmin, std::min(xs, xe));
  const double hi = std::min(xmax, std::max(xs, xe));
  Band_Reads b{};
  b.row = static_cast<int64_t>(std::floor(ys));
  b.narrow = hi - lo <= (smooth ? 2.0 : 1.0);
  if (b.narrow) {
    if constexpr (smooth) {
      const double m = ((ys + ye) * 0.5 - y0) * k + (x0 + static_cast<double>(0.33333334f));
      const double fm = std::floor(m);
      const auto c = static_cast<int64_t>(fm);
      const double f = (m - fm) * 0.5;
      const double third2 = static_cast<double>(0.6666667f);
      const double al = (0.5 - f) * third2;
      const double ar = (1.0 - f) * third2;
      const double vl = v > 0.0 ? v * al : (1.0 - al) * -v;
      const double vr = v > 0.0 ? (al + ar) * v : (1.0 - (al + ar)) * -v;
      b.column = c;
      b.left_weight = vl;
      b.right_weight = vr;
      b.n = v >= 0.0 ? c + 1 : c;
      b.weight = vl + vr - static_cast<double>(b.n) * v;
    } else {
      const double m = ((ys + ye) * 0.5 - y0) * k + (x0 - 0.5);
      const double fm = std::floor(m);
      const auto c = static_cast<int64_t>(fm);
      const double f = m - fm;
      const double g = v > 0.0 ? (1.0 - f) * v : f * -v;
      b.column = c;
      b.right_weight = g;
      b.n = c + 1;
      b.weight = g - static_cast<double>(b.n) * v;
    }
    return b;
  }
  const double flo = std::floor(lo);
  b.column = static_cast<int64_t>(flo);
  b.end = static_cast<int64_t>(std::floor(hi));
  b.step = v / (hi - lo);
  b.offset = Rules::wide_band_offset_one ? 1.0 : std::fabs(v);
  b.t = (flo + 1.0 - lo) * b.step;
  b.n = v < 0.0 ? b.column + 1 : b.end;
  return b;
}

// One band of an edge (band_reads) read through `reader` into the accumulator; returns the
// band's weight.
template <class P, class Rules, bool smooth, class Reader>
double scanline_span_integral(double k, double x0, double y0, double ys, double ye, double xmin,
                              double xmax, double v, typename Reader::Accumulator& acc,
                              Reader& reader) {
  const Band_Reads b = band_reads<Rules, smooth>(k, x0, y0, ys, ye, xmin, xmax, v);
  reader.select_row(b.row);
  if (b.narrow) {
    if constexpr (smooth) {
      reader.add(acc, b.column - 1, b.left_weight);
    }
    reader.add(acc, b.column, b.right_weight);
    reader.subtract_prefix(acc, b.n, v);
    return b.weight;
  }
  // Columns column .. end - 1 along the ramp.
  double t = b.t;
  double sum = 0.0;
  for (int64_t c = b.column; c < b.end; ++c) {
    const double weight = v > 0.0 ? t : t + b.offset;
    reader.add(acc, c, weight);
    sum += weight;
    t += b.step;
  }
  reader.subtract_prefix(acc, b.n, v);
  return sum - static_cast<double>(b.n) * v;
}

// The edge from (x0, y0) down to (x1, y1) with sign sigma, cut into bands at whole rows.
template <class P, class Rules, bool smooth, class Reader>
double triangle_edge_integral(double x0, double y0, double x1, double y1, double sigma,
                              typename Reader::Accumulator& acc, Reader& reader) {
  if (y0 == y1) {
    return 0.0;
  }
  const double xmin = std::min(x0, x1);
  const double xmax = std::max(x0, x1);
  const double k = (x1 - x0) / (y1 - y0);
  const double f0 = std::floor(y0);
  const double f1 = std::floor(y1);
  const auto band = [&](double ys, double ye, double v) {
    return scanline_span_integral<P, Rules, smooth>(k, x0, y0, ys, ye, xmin, xmax, v, acc, reader);
  };
  if (f0 == f1) {
    return band(y0, y1, (y1 - y0) * sigma);
  }
  double weight = 0.0;
  const auto j0 = static_cast<int64_t>(f0);
  const auto j1 = static_cast<int64_t>(f1);
  for (int64_t j = j0 + 1; j < j1; ++j) {
    const auto row = static_cast<double>(j);
    weight += band(row, row + 1.0, sigma);
  }
  weight += band(y0, f0 + 1.0, sigma * (f0 + (1.0 - y0)));
  // An edge ending exactly on a whole row leaves a last band of no height. It covers nothing,
  // but the smooth rule's wide case would still weigh every column it crosses by 1.
  if (y1 != f1) {
    weight += band(f1, y1, sigma * (y1 - f1));
  }
  return weight;
}

// Footprints with coordinates at or beyond 2^31 pixels leave the grid the vector routes and the
// triangle walks are made for. Boxes there take far_box_gather, triangles their mean from whole
// periods of the level (wide_triangle_mean); only footprints with coordinates that are not finite
// gather nothing.
inline constexpr double coordinate_limit = 2147483648.0;

inline bool within_limit(double v) {
  return std::fabs(v) < coordinate_limit;
}

// ---- Boxes beyond the coordinate limit ------------------------------------------------------
//
// A finite box with an edge at or beyond 2^31 pixels leaves the vector routes' 32-bit grid, but
// the sums take any range of whole numbers below 2^62. An axis of such a box shorter than the
// limit is gridded as box_grid grids it while its edges are exact whole numbers (below 2^53);
// further out, where every box rule of the gathers repeats along the axis with a period of two
// widths of the layer (both mirrors, and the wrap of one width), it is moved by whole periods to
// two or three periods from the layer on the side where it lay. Every range and corner of it
// then reads what it read where it was: a range wholly beyond the layer is first moved by whole
// periods itself, and the remainder of a double by the period is exact. An axis as long as the
// limit or longer takes the mean of whole periods, the layer's own mean along it: the box's mean
// along L pixels of the rule differs from it by at most a few periods' share, 8 n R / L per
// channel of range R (far_box_error_bound), under 2^-28 n R.

// One axis of a box as box_grid grids it: pixels i0 + 1 .. i1 whole, i0 and i1 + 1 weighing w0
// and w1.
struct Far_Axis {
  int64_t i0, i1;
  double w0, w1;
};

// The axis with floors f0 <= f1, whole numbers on one side of 0 less than the coordinate limit
// apart, moved by whole periods of the axis's n pixels to two or three periods from the layer.
inline Far_Axis axis_moved_by_periods(double f0, double f1, double w0, double w1, int64_t n) {
  const double period = 2.0 * static_cast<double>(n);
  const auto span = static_cast<int64_t>(f1 - f0);
  if (f0 >= 0.0) {
    const auto i0 = static_cast<int64_t>(std::fmod(f0, period) + 2.0 * period);
    return {i0, i0 + span, w0, w1};
  }
  const auto i1 = static_cast<int64_t>(std::fmod(f1, period) - 2.0 * period);
  return {i1 - span, i1, w0, w1};
}

// The axis (lo, hi) of a finite box over n pixels, gridded, moved or taken whole.
inline Far_Axis far_axis(double lo, double hi, int64_t n) {
  const double f0 = std::floor(lo);
  const double f1 = std::floor(hi);
  const double w0 = (f0 - lo) + 1.0;
  const double w1 = hi - f1;
  // Whole numbers both: their difference is exact below 2^53.
  if (!(f1 - f0 < coordinate_limit)) {
    return {-1, n - 1, 0.0, 0.0};  // each pixel of the layer once, no partial pixels
  }
  constexpr double exact = 9007199254740992.0;  // 2^53
  if (std::fabs(f0) < exact && std::fabs(f1) < exact) {
    return {static_cast<int64_t>(f0), static_cast<int64_t>(f1), w0, w1};
  }
  // Shorter than the limit with an edge beyond it: the axis lies wholly on one side of 0.
  return axis_moved_by_periods(f0, f1, w0, w1, n);
}

inline double far_box_error_bound(double pixels, int64_t n, double range) {
  return 8.0 * static_cast<double>(n) * range / pixels;
}

struct Point {
  double x;
  double y;
};

// ---- Triangles too large to walk ----------------------------------------------------------
//
// A band walk costs a step per row and per column the triangle's edges cross. A triangle still
// more than `triangle_walk_limit` pixels across on the last level it can be read from (that
// level repeats many times under it) takes its mean from whole periods of the level instead, at
// a cost of a few steps per row of the level whatever its size.
//
// The mean: each band j of the level weighs the triangle's width across it plus one pixel (the
// walk reaches half a pixel beyond either edge), integrated over the band's height, and reads
// its row's mean (the row's total over its width: a period of the mirrored or repeated row
// holds each pixel equally often). Rows reflect as the walk reads them, so row j < 0 is row -j
// and rows 0, 1, ... repeat with period 2H; the bands of a stretch where the width changes
// linearly are summed per phase of that period in closed form.
//
// Bound, per channel, with R the channel's range over the level's pixels (its largest value as
// the walk weighs it less its smallest), and on the level: h the triangle's height, l its widest
// horizontal chord (at the middle vertex), w its width, Px the period of a row (2W mirrored, W
// repeated):
//
//   |mean - walked mean| <= R x (2 Px (h + 3) + 12 (w + 2)) / (h (l + 2))
//
// Within a band, the walk's weights over the columns rise from 0 and fall back to 0 (by at most
// the band's height, or 1 in the few partial bands of a refraction's right edge), and over any
// run of whole periods the row's values less its mean add up to 0; so the walk's band differs
// from the band's weight times the row mean by at most its weights' variation times Px R / 2.
// The band weights themselves differ from the walk's only in those partial bands, by at most
// w + 2 each. Both are divided by the triangle's weight, at least h (l + 2) / 2. For a triangle
// that spans many periods each way the bound is about 2 Px / l of R and shrinks as the triangle
// grows (at the limit, over the 8 x 2 last level of a 59 x 11 layer, about an eighth of R; the
// errors measured on random triangles stayed below a tenth of their bound). For a sliver
// thinner than a period it says nothing beyond R: the walk's own mean there depends on which
// pixels the sliver happens to cross.
//
// The limit, measured with the smooth rule over that level on one thread: a band walk took about
// 3.5 us for triangles 64 pixels across, 15 us at 256, 57 us at 1024 and 1.1 ms at 16384, the
// mean from whole periods 0.07 us at every size. With 1024 a refraction of 267 x 1195 pixels
// whose footprints mostly fell just below it took 12 s on 8 threads; with 256, 2 s.
inline constexpr double triangle_walk_limit = 256.0;

// The row of the level that band j (a whole number, of any size) reads, as
// Level_Reader::select_row picks it: |j| taken modulo 2H, the second half reflected.
inline int64_t reflected_row(double j, int64_t height) {
  const auto period = static_cast<double>(2 * height);
  const auto k = static_cast<int64_t>(std::fmod(std::fabs(j), period));
  return k < height ? k : 2 * height - 1 - k;
}

// The weighted sum of the level's row totals over the triangle's bands, and their weight. Band
// indices are whole numbers in double, so that a triangle beyond the coordinate limit (where
// rows of its size no longer have exact indices) still reads rows of the level.
template <class P>
struct Wide_Triangle_Sum {
  using G = Gather_Pixel<P>;
  const Layer<typename G::Cell>& row_sums;
  typename G::Channel_Sum sum;
  double weight = 0.0;

  void add_band(double j, double band_weight) {
    const auto* sums = row_sums.row(reflected_row(j, row_sums.height));
    sum.add_scaled(G::load(sums[row_sums.width - 1]), band_weight);
    weight += band_weight;
  }

  // Bands a .. b (0 <= a) weighing v_a + slope x (j - a) each: the bands of one phase of the
  // rows' period 2H read one row, and their weights add up to an arithmetic series.
  // The phases are counted from a's own, exact at any size.
  void add_bands_from_zero(double a, double b, double v_a, double slope) {
    const auto period = static_cast<double>(2 * row_sums.height);
    const double phase = std::fmod(a, period);
    const double count = b - a + 1.0;
    const double phases = std::min(period, count);
    for (double s = 0.0; s < phases; s += 1.0) {
      const double n = std::floor((count - 1.0 - s) / period) + 1.0;
      const double first = v_a + slope * s;
      add_band(phase + s, n * first + slope * period * (n * (n - 1.0) * 0.5));
    }
  }

  // Bands a .. b weighing v_a + slope x (j - a) each; band j < 0 reads the row of band -j.
  void add_bands(double a, double b, double v_a, double slope) {
    if (a > b) {
      return;
    }
    const auto at = [&](double j) { return v_a + slope * (j - a); };
    if (a < 0.0) {
      const double last_negative = std::min(b, -1.0);
      add_bands_from_zero(-last_negative, -a, at(last_negative), -slope);
    }
    if (b >= 0.0) {
      const double first = std::max(a, 0.0);
      add_bands_from_zero(first, b, at(first), slope);
    }
  }

  // The stretch y0 .. y1 (y0 < y1) where the triangle's width plus one changes linearly from g0
  // to g1.
  void add_stretch(double y0, double y1, double g0, double g1) {
    const double slope = (g1 - g0) / (y1 - y0);
    const auto g = [&](double y) { return g0 + slope * (y - y0); };
    const auto part = [&](double ya, double yb) {
      add_band(std::floor(ya), (yb - ya) * g((ya + yb) * 0.5));
    };
    const double f0 = std::floor(y0);
    const double f1 = std::floor(y1);
    if (f0 == f1) {
      part(y0, y1);
      return;
    }
    part(y0, f0 + 1.0);
    // A whole band weighs the width at its middle.
    add_bands(f0 + 1.0, f1 - 1.0, g(f0 + 1.5), slope);
    if (y1 != f1) {
      part(f1, y1);
    }
  }
};

// The mean of the level over the triangle top, middle, bottom (level coordinates, top.y <
// bottom.y, all finite) from whole periods of the level, for triangles beyond
// triangle_walk_limit or beyond the coordinate limit.
template <class P>
typename Gather_Pixel<P>::Channel_Sum wide_triangle_mean(
    const Layer<typename Gather_Pixel<P>::Cell>& row_sums, Point top, Point middle, Point bottom) {
  const double xc = top.x + (bottom.x - top.x) * (middle.y - top.y) / (bottom.y - top.y);
  const double chord = std::fabs(xc - middle.x);
  Wide_Triangle_Sum<P> sum{row_sums, {}, 0.0};
  if (middle.y > top.y) {
    sum.add_stretch(top.y, middle.y, 1.0, chord + 1.0);
  }
  if (bottom.y > middle.y) {
    sum.add_stretch(middle.y, bottom.y, chord + 1.0, 1.0);
  }
  sum.sum.scale(1.0 / (static_cast<double>(row_sums.width) * sum.weight));
  return sum.sum;
}

// Largest extent, in level-0 pixels, that a triangle may have on the finest level where it
// spans at most 24 x 24 and 144 square pixels.
inline constexpr double triangle_side_limit = 24.0;
inline constexpr double triangle_area_limit = 144.0;

// The level a triangle of extent w x h is integrated at: the finest one where it spans at most
// 24 pixels each way and 144 square pixels, but not past the last level.
inline int64_t triangle_level(double w, double h, int64_t level_count) {
  const auto fits = [](double w, double h) {
    return w <= triangle_side_limit && h <= triangle_side_limit && w * h <= triangle_area_limit;
  };
  int64_t level = 0;
  if (level_count >= 2 && !fits(w, h)) {
    do {
      ++level;
      w *= 0.5;
      h *= 0.5;
    } while (!fits(w, h) && level < level_count - 1);
  }
  return level;
}

// The walked mean of one level over the triangle top, middle, bottom (sorted by y, level
// coordinates, top.y < bottom.y): its three edges' bands read through `reader`, the sum divided
// by their weight when that is positive.
template <class P, class Rules, bool smooth, class Reader>
typename Gather_Pixel<P>::Channel_Sum triangle_band_walk(Reader& reader, Point t, Point m,
                                                         Point b) {
  const double xc = t.x + (b.x - t.x) * (m.y - t.y) / (b.y - t.y);
  const double long_sign = xc <= m.x ? 1.0 : -1.0;
  typename Reader::Accumulator sum{};
  double area =
      triangle_edge_integral<P, Rules, smooth>(t.x, t.y, b.x, b.y, long_sign, sum, reader);
  area += triangle_edge_integral<P, Rules, smooth>(t.x, t.y, m.x, m.y, -long_sign, sum, reader);
  area += triangle_edge_integral<P, Rules, smooth>(m.x, m.y, b.x, b.y, -long_sign, sum, reader);
  typename Gather_Pixel<P>::Channel_Sum acc = Reader::sum_of(sum);
  if (area > 0.0) {
    if (Rules::reciprocal_area) {
      acc.scale(1.0 / area);
    } else {
      for (double& channel : acc.channel) {
        channel /= area;
      }
    }
  }
  return acc;
}

// The alpha-weighted mean of the level pyramid over the triangle (p0, p1, p2), in level-0
// coordinates; zero for a triangle of zero height, undivided when its weight is not positive.
// The level is read through a Reader: Level_Reader, or the AVX2 one that gives its bits. A
// triangle beyond triangle_walk_limit on its level takes wide_triangle_mean instead, and so does
// every triangle with `far` set, for those with coordinates beyond the coordinate limit, where
// the walk's band and column indices do not reach. (Tested for every triangle, the limit slowed
// the walk of small ones by half.)
template <class P, class Rules, bool smooth, class Reader = Level_Reader<P, Rules>,
          bool far = false>
typename Gather_Pixel<P>::Channel_Sum triangle_gather(
    const Layer<P>* levels, const Layer<typename Gather_Pixel<P>::Cell>* row_sums,
    int64_t level_count, Point p0, Point p1, Point p2) {
  // Top, middle, bottom by y.
  if (p1.y < p0.y)
    std::swap(p0, p1);
  if (p2.y < p1.y)
    std::swap(p1, p2);
  if (p1.y < p0.y)
    std::swap(p0, p1);
  const Point top = p0;
  const Point middle = p1;
  const Point bottom = p2;
  if (top.y == bottom.y) {
    return {};
  }
  const double w = std::max(
      {std::fabs(top.x - bottom.x), std::fabs(top.x - middle.x), std::fabs(middle.x - bottom.x)});
  const double h = bottom.y - top.y;
  const int64_t level = triangle_level(w, h, level_count);
  const double s = std::ldexp(1.0, static_cast<int>(-level));
  const auto scaled = [s](Point p) { return Point{p.x * s + 0.25, p.y * s}; };
  const Point t = scaled(top);
  const Point m = scaled(middle);
  const Point b = scaled(bottom);
  if (far || w * s > triangle_walk_limit || h * s > triangle_walk_limit) {
    return wide_triangle_mean<P>(row_sums[level], t, m, b);
  }
  Reader reader{levels[level], row_sums[level]};
  return triangle_band_walk<P, Rules, smooth>(reader, t, m, b);
}

// ---- Footprints ---------------------------------------------------------------------------

// 1 / sqrt(2) in float. The box modes take a footprint's scale pair by it before setting up its
// boxes, so a box's half side is |blur x scale| / sqrt(2) + 0.5: the half side of the square
// inscribed in the circle of radius |blur x scale|, widened by half a pixel.
inline constexpr float box_scale_factor = 0.70710677f;

// What a footprint gather reads of a gatherer: the source, the mode, the summed-area table
// (box modes) and the pyramid levels with their row sums (triangle modes).
template <class P>
struct Gather_Source {
  const Layer<P>* source = nullptr;
  Gather_Mode mode = gather_mode_off;
  const Layer<typename Gather_Pixel<P>::Cell>* table = nullptr;
  const Layer<P>* levels = nullptr;
  const Layer<typename Gather_Pixel<P>::Cell>* row_sums = nullptr;
  int64_t level_count = 0;
  bool exact_table = false;  // the table is the source's, and exact (exact_sum_table)
};

// The scale pair of a footprint; the box modes scale it in place, for the caller to see.
struct Footprint_Scale {
  float x = 0.0f;
  float y = 0.0f;
};

// A box of a footprint in the box modes, in source coordinates.
struct Footprint_Box {
  float x0, x1, y0, y1;
};

// Whether the footprint's corners A B C D are those of pixel (fx, fy) itself, unmoved.
inline bool unmoved_footprint(const Blur_Coordinates& a, const Blur_Coordinates& b,
                              const Blur_Coordinates& c, const Blur_Coordinates& d, float fx,
                              float fy) {
  return a.x == fx - 1.0f && a.y == fy - 1.0f && b.x == fx && b.y == fy - 1.0f &&
         c.x == fx - 1.0f && c.y == fy && d.x == fx && d.y == fy;
}

// Corner x `px` of a panoramic footprint moved by a whole turn (`width`) where it lies more than
// half a turn (`half`) from the reference corner's x `ax`.
inline float unwrapped_x(float px, float ax, float width, float half) {
  const float dx = px - ax;
  if (std::fabs(dx) > half) {
    return dx > 0.0f ? px + -width : px + width;
  }
  return px;
}

// unmoved_footprint for pixel (x, y) of a panoramic gather, its corners B C D unwrapped around A
// (first and second as footprint_gather takes them).
inline bool unmoved_panoramic_footprint(const Blur_Coordinates* first,
                                        const Blur_Coordinates* second, int64_t x, int64_t y,
                                        float width, float half) {
  const int64_t left = x > 0 ? x - 1 : 0;
  const Blur_Coordinates& a = second[left];
  const Blur_Coordinates& b = second[x];
  const Blur_Coordinates& c = first[left];
  const Blur_Coordinates& d = first[x];
  const auto fx = static_cast<float>(x);
  const auto fy = static_cast<float>(y);
  return a.x == fx - 1.0f && a.y == fy - 1.0f && unwrapped_x(b.x, a.x, width, half) == fx &&
         b.y == fy - 1.0f && unwrapped_x(c.x, a.x, width, half) == fx - 1.0f && c.y == fy &&
         unwrapped_x(d.x, a.x, width, half) == fx && d.y == fy;
}

// The boxes of a footprint in the box modes, for the scale pair (sx, sy) already taken by
// box_scale_factor: the box around D, and with `neighbours` (mode 2 away from the first row and
// column) one box between D and each of A, B and C. Returns how many.
inline int32_t footprint_boxes(const Blur_Coordinates& a, const Blur_Coordinates& b,
                               const Blur_Coordinates& c, const Blur_Coordinates& d, float sx,
                               float sy, bool neighbours, Footprint_Box (&boxes)[4]) {
  const float hx = std::fabs(d.blur * sx) + 0.5f;
  const float hy = std::fabs(d.blur * sy) + 0.5f;
  int32_t count = 1;
  boxes[0] = {d.x - hx, d.x + hx, d.y - hy, d.y + hy};
  if (neighbours) {
    for (const Blur_Coordinates* p : {&a, &b, &c}) {
      const float cx = (p->x + d.x) * 0.5f + 0.25f;
      const float cy = (p->y + d.y) * 0.5f + 0.25f;
      const float px = std::fabs(p->blur * sx) + 0.5f;
      const float py = std::fabs(p->blur * sy) + 0.5f;
      boxes[count++] = {cx - px, cx + px, cy - py, cy + py};
    }
  }
  return count;
}

}  // namespace brel::gather
