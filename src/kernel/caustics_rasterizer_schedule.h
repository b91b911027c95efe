#pragma once

// The caustics rasteriser's schedule: bands of rows that one worker adds into privately, their
// flush into the shared buffer, the row locks of workers that share it, and which triangles go
// into a band and which straight into the buffer. A part of caustics_rasterizer.cpp and included
// by it alone, after the rule.

#include <algorithm>
#include <cmath>

#include "base/exception.h"
#include "kernel/caustics_rasterizer.h"
#include "kernel/caustics_rasterizer_rule.h"
#include "util/target_clones.h"

namespace brel {

namespace {

// Adds the band row's values in columns [lowest, highest] into the buffer row, atomically, and
// zeroes them. A locked addition waits for its cache line and lets no later load start before
// it, so the buffer's lines, seldom cached, are asked for a few lines ahead of the additions.
void flush_row_atomically(RGB32f* from, RGB32f* to, int64_t lowest, int64_t highest) {
  constexpr int64_t ahead = 24;  // pixels, four or five cache lines
  for (int64_t x = lowest; x <= highest; ++x) {
    if (x + ahead <= highest) {
      __builtin_prefetch(&to[x + ahead], 1);
    }
    for (int32_t c = 0; c < 3; ++c) {
      float& value = from[x].channel[c];
      // Adding a zero changes no sum (-0 only where the sum was -0 already).
      if (value != 0.0f) {
        std::atomic_ref<float>(to[x].channel[c]).fetch_add(value, std::memory_order_relaxed);
        value = 0.0f;
      }
    }
  }
}

// flush_row_atomically's additions made without atomics, over the n floats of a row's pixels taken
// as one array, in a loop without branches that vector code runs.
BREL_VECTOR_BODY void flush_nonatomic_body(float* from, float* to, int64_t n) {
  for (int64_t e = 0; e < n; ++e) {
    const float value = from[e];
    // Adding a zero changes no sum (-0 only where the sum was -0 already); a zero, of either
    // sign, is left in the band.
    const bool nonzero = value != 0.0f;
    to[e] = nonzero ? to[e] + value : to[e];
    from[e] = nonzero ? 0.0f : value;
  }
}

void flush_nonatomic(float* from, float* to, int64_t n) {
  with_avx2_clone<flush_nonatomic_body>(from, to, n);
}

// Rasterises, through `draw`, a triangle the band does not hold straight into the buffer: under
// the locks of the rows between `top` and `bottom` (its vertices' least and greatest row, not
// truncated) if the band has locks, else atomically. A triangle whose rows all lie outside the
// buffer, or that is not finite, adds nothing and takes no lock.
template <class Draw>
[[gnu::always_inline]] inline void draw_outside_band(const Caustics_Band& band,
                                                     const Layer<RGB32f>& buffer, float top,
                                                     float bottom, Draw draw) {
  Caustics_Row_Locks* locks = band.locks();
  if (locks == nullptr) {
    Shared_Buffer target(buffer);
    draw(target);
    return;
  }
  const float first = std::max(std::trunc(top), 0.0f);
  const float last = std::min(std::trunc(bottom), static_cast<float>(buffer.height - 1));
  if (!(first <= last)) {
    return;
  }
  const Caustics_Row_Locks::Hold hold(*locks, index_of(first), index_of(last));
  Locked_Buffer target(buffer);
  draw(target);
}
}  // namespace

Caustics_Row_Locks::Caustics_Row_Locks(int64_t buffer_height)
    : locks_(std::make_unique<std::mutex[]>(
          static_cast<size_t>(std::max<int64_t>(buffer_height, 1) + group_rows - 1) / group_rows)) {
}

Caustics_Row_Locks::Hold::Hold(Caustics_Row_Locks& locks, int64_t first_row, int64_t last_row)
    : first_(&locks.of_row(first_row)), end_(&locks.of_row(last_row) + 1) {
  for (std::mutex* lock = first_; lock != end_; ++lock) {
    try {
      lock->lock();
    } catch (...) {
      // The locks taken so far are given back: no caller is left holding them.
      while (lock != first_) {
        (--lock)->unlock();
      }
      throw;
    }
  }
}

Caustics_Row_Locks::Hold::~Hold() {
  for (std::mutex* lock = first_; lock != end_; ++lock) {
    lock->unlock();
  }
}

Caustics_Band::Caustics_Band(Layer<RGB32f> scratch, int64_t buffer_width, int64_t buffer_height,
                             bool sole_writer)
    : width(buffer_width), height(buffer_height), scratch_(scratch), sole_writer_(sole_writer) {
  BREL_ASSERT(scratch.height >= rows && scratch.width >= buffer_width);
  BREL_ASSERT(buffer_width < std::numeric_limits<int32_t>::max() &&
              rows * scratch.row_bytes < std::numeric_limits<int32_t>::max());
  lowest_.fill(static_cast<int32_t>(buffer_width));
  highest_.fill(-1);
}

Caustics_Band::Caustics_Band(Layer<RGB32f> scratch, int64_t buffer_width, int64_t buffer_height,
                             Caustics_Row_Locks& locks)
    : Caustics_Band(scratch, buffer_width, buffer_height) {
  locks_ = &locks;
}

void Caustics_Band::place(int64_t first_row) {
  if (!zeroed_) {
    for (int64_t i = 0; i < rows; ++i) {
      std::fill_n(scratch_.row(i), width, RGB32f{{0.0f, 0.0f, 0.0f}});
    }
    zeroed_ = true;
  }
  first_row_ = first_row;
}

void Caustics_Band::flush(const Layer<RGB32f>& buffer) {
  // With locks, one group's lock at a time, taken as the rows reach it: ascending.
  std::unique_lock<std::mutex> group;
  for (int64_t i = 0; i < rows; ++i) {
    if (lowest_[i] > highest_[i]) {
      continue;
    }
    RGB32f* from = scratch_.row(i);
    RGB32f* to = buffer.row(first_row_ + i);
    if (locks_ != nullptr) {
      std::mutex& lock = locks_->of_row(first_row_ + i);
      if (group.mutex() != &lock) {
        group = std::unique_lock<std::mutex>(lock);
      }
    }
    if (locks_ != nullptr || sole_writer_) {
      static_assert(sizeof(RGB32f) == 3 * sizeof(float));
      flush_nonatomic(from[lowest_[i]].channel, to[lowest_[i]].channel,
                      3 * (highest_[i] - lowest_[i] + 1));
    } else {
      flush_row_atomically(from, to, lowest_[i], highest_[i]);
    }
    lowest_[i] = static_cast<int32_t>(width);
    highest_[i] = -1;
  }
}

namespace {

// rasterize_triangle of mode 1, into the band when it holds the triangle's rows: each row's
// truncation taken once for the two edges that share it.
[[gnu::always_inline]] inline void aliased_triangle(const Caustics_Triangle& t, Caustics_Band& band,
                                                    const Layer<RGB32f>& buffer, float width,
                                                    float height) {
  if (!(finite_bits(t.x0) && finite_bits(t.y0) && finite_bits(t.x1) && finite_bits(t.y1) &&
        finite_bits(t.x2) && finite_bits(t.y2))) {
    return;
  }
  Vertex u{t.x0, t.y0};
  Vertex m{t.x1, t.y1};
  Vertex l{t.x2, t.y2};
  order_by_y(u, m);
  order_by_y(m, l);
  order_by_y(u, m);
  if (!band.holds(u.y, l.y)) {
    draw_outside_band(band, buffer, u.y, l.y, [&](auto& target) {
      rasterize_triangle(t.k, target, caustics_antialias_off, t.x0, t.y0, t.x1, t.y1, t.x2, t.y2);
    });
    return;
  }
  if (!(l.y > u.y) || std::max({u.x, m.x, l.x}) < 0.0f || !(std::min({u.x, m.x, l.x}) < width) ||
      l.y < 0.0f || u.y >= height) {
    return;
  }
  const float tu = std::trunc(u.y);
  const float tl = std::trunc(l.y);
  // All three edges within one row add nothing.
  if (tu == tl) {
    return;
  }
  const float tm = std::trunc(m.y);
  const float long_x = u.x + (m.y - u.y) * (l.x - u.x) / (l.y - u.y);
  const float short_sign = m.x < long_x ? 1.0f : -1.0f;
  const float long_sign = -short_sign;
  aliased_edge_rows(u.x, u.y, tu, l.x, l.y, tl, long_sign, t.k, band, width, height);
  aliased_edge_rows(u.x, u.y, tu, m.x, m.y, tm, short_sign, t.k, band, width, height);
  aliased_edge_rows(m.x, m.y, tm, l.x, l.y, tl, short_sign, t.k, band, width, height);
}

// rasterize_triangle of mode 2 or 3 (`mode`), into the band when it holds the triangle's rows,
// else straight into the buffer.
void banded_triangle(const Caustics_Triangle& t, Caustics_Band& band, const Layer<RGB32f>& buffer,
                     int64_t mode) {
  const float top = std::min({t.y0, t.y1, t.y2});
  const float bottom = std::max({t.y0, t.y1, t.y2});
  if (band.holds(top, bottom)) {
    rasterize_triangle(t.k, band, mode, t.x0, t.y0, t.x1, t.y1, t.x2, t.y2);
  } else {
    draw_outside_band(band, buffer, top, bottom, [&](auto& target) {
      rasterize_triangle(t.k, target, mode, t.x0, t.y0, t.x1, t.y1, t.x2, t.y2);
    });
  }
}

}  // namespace

}  // namespace brel
