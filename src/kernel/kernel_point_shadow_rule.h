#pragma once

// The point shadow's per-ray rule: a ray's running horizon, its samples and their splats, and its
// march in coarse steps refined in fifths where the lit state changes. Included by
// kernel_point_shadow_cpu.cpp alone, which keeps the schedule (the groups of rays, their launch
// order, the workers' tiles and the division): the names here keep internal linkage there, so
// that the compiler inlines the march into the launch as it did when both were one file.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "kernel/kernel_point_shadow_cpu.h"
#include "kernel/shadow_rule.h"

namespace brel {

namespace {

// Rays marched at once on other threads may cross the same pixels near the light, so splats
// there that no worker's tile holds are atomic. Adding 0 to a sum that starts at +0 changes
// nothing, so it is skipped: samples on a pixel's row or column (every coarse sample of a ray from
// a light at whole pixel coordinates) have two zero weights, and an atomic addition costs far more
// than the test.
struct Atomic_Add {
  void operator()(float& target, float value) const {
    if (value != 0.0f) {
      std::atomic_ref<float>(target).fetch_add(value, std::memory_order_relaxed);
    }
  }
};

// Pixels no other thread reaches meanwhile. A sum never holds -0, so adding a zero leaves its
// bits as they are, as the skipped atomic addition does.
struct Unshared_Add {
  void operator()(float& target, float value) const { target += value; }
};

// One ray's running state.
struct Ray_State {
  double horizon = shadow_start_horizon;
  double slope = 1e8;
  double acc = 0.0;  // translucent attenuation, 0 .. 1
  bool shadowed = false;
};

// What a ray keeps fixed while it marches.
struct Ray {
  Point_Shadow_Ray_Layers layers;  // a copy: a march keeps their addresses in registers
  bool skip_zero_depth;
  bool translucent;
  Shadow_Point light;
  float exclusive_from_squared;   // samples this far from the light (squared) add without atomics
  const Point_Shadow_Tile* tile;  // nearer ones it holds add there, without atomics; may be null
  Point_Shadow_Marks marks;       // where shadow splats are marked; may have no rows
  float light_z;
  float step;                // length of a coarse step
  float attenuation_factor;  // scales shadow_attenuation_per_depth
  float translucency;
};

// One sample at q with splat weight f. Coarse samples first run the quick test: one that looks
// like a change of state, or whose cell straddles the horizon, reports the opposite of the
// current state and does nothing else, so that the ray refines there. Returns whether the sample
// lies in shadow.
template <bool coarse>
[[gnu::always_inline]] inline bool sample(const Ray& ray, Ray_State& state, Shadow_Point q,
                                          float f) {
  const Layer<float>& depth = ray.layers.depth;
  const int64_t w = depth.width;
  const int64_t h = depth.height;
  // q lies inside the image (up to rounding), so truncation is the floor.
  const int64_t x0 = std::min(static_cast<int64_t>(q.x), w - 1);
  const int64_t y0 = std::min(static_cast<int64_t>(q.y), h - 1);
  const int64_t x1 = std::min(x0 + 1, w - 1);
  const int64_t y1 = std::min(y0 + 1, h - 1);
  const float fx = q.x - static_cast<float>(x0);
  const float fy = q.y - static_cast<float>(y0);
  const float* row0 = depth.row(y0);
  const float* row1 = depth.row(y1);
  const float d00 = row0[x0];
  const float d10 = row0[x1];
  const float d01 = row1[x0];
  const float d11 = row1[x1];
  const float z = bilinear_depth(row0, row1, x0, x1, fx, fy);

  bool shadowed = false;
  if (!(ray.skip_zero_depth && z == 0.0f)) {
    const double horizon = state.horizon;
    if constexpr (coarse) {
      const int32_t above = (d00 > horizon) + (d10 > horizon) + (d01 > horizon) + (d11 > horizon);
      if ((z <= horizon) != state.shadowed || (above >= 1 && above <= 3)) {
        return !state.shadowed;
      }
    }
    if (z > horizon) {
      state.horizon = z;
      state.acc = 0.0;
      const float dx = ray.light.x - q.x;
      const float dy = ray.light.y - q.y;
      state.slope = (ray.light_z - z) / (std::sqrt(dx * dx + dy * dy) + 0.0001f);
    } else {
      shadowed = true;
      const float t = ray.translucency;
      const float increment = static_cast<float>((horizon - z) * shadow_attenuation_per_depth) *
                              ray.attenuation_factor * ray.step * f / (t * t) / t;
      const double acc = state.acc + increment;
      // Clamped to 0 .. 1; no number counts as 0.
      state.acc = acc > 0.0 ? (acc < 1.0 ? acc : 1.0) : 0.0;
    }
  }

  const float w00 = (1.0f - fx) * (1.0f - fy) * f;
  const float w10 = fx * (1.0f - fy) * f;
  const float w01 = (1.0f - fx) * fy * f;
  const float w11 = fx * fy * f;
  // Into pixels (x0 - ox, y0 - oy) and on of `into`.
  const auto splat_all = [&](const Point_Shadow_Ray_Layers& into, int64_t ox, int64_t oy,
                             auto add) {
    const auto splat = [&](const Layer<float>& layer, float scale) {
      float* r0 = layer.row(y0 - oy);
      float* r1 = layer.row(y1 - oy);
      add(r0[x0 - ox], w00 * scale);
      add(r0[x1 - ox], w10 * scale);
      add(r1[x0 - ox], w01 * scale);
      add(r1[x1 - ox], w11 * scale);
    };
    if (ray.translucent && state.acc != 0.0) {
      splat(into.translucent, static_cast<float>(state.acc));
    }
    if (shadowed) {
      splat(into.shadow, 1.0f);
    }
    splat(into.weight, 1.0f);
  };
  // The splat's first pixel alone is marked: the division takes every mark to reach a row and
  // a part further.
  const Point_Shadow_Marks& marks = ray.marks;
  if ((shadowed || (ray.translucent && state.acc != 0.0)) && marks.rows != nullptr) {
    marks.rows[y0] |= uint64_t{1} << (x0 >> marks.shift);
  }
  const float lx = ray.light.x - q.x;
  const float ly = ray.light.y - q.y;
  const Point_Shadow_Tile* tile = ray.tile;
  if (lx * lx + ly * ly >= ray.exclusive_from_squared) {
    splat_all(ray.layers, 0, 0, Unshared_Add{});
  } else if (tile != nullptr && x0 >= tile->x && y0 >= tile->y &&
             x1 < tile->x + tile->sums.weight.width && y1 < tile->y + tile->sums.weight.height) {
    splat_all(tile->sums, tile->x, tile->y, Unshared_Add{});
  } else {
    splat_all(ray.layers, 0, 0, Atomic_Add{});
  }
  return shadowed;
}

// One ray's march, which can stop before any coarse step and go on later from there.
class Ray_March {
 public:
  Ray_March(const Ray& ray, Shadow_Point start, float dx, float dy, int64_t n)
      : ray_(ray), start_(start), dx_(dx), dy_(dy), n_(n) {}

  // Marches on while the next coarse step is below `until`; false once the ray has ended.
  bool march(int64_t until) {
    constexpr int64_t ended = std::numeric_limits<int64_t>::max();
    if (next_ == ended) {
      return false;
    }
    const auto at = [&](float fraction) {
      return Shadow_Point{start_.x + dx_ * fraction, start_.y + dy_ * fraction};
    };
    // The march works on copies, which stay in registers.
    const Ray ray = ray_;
    const int64_t n = n_;
    Ray_State state = state_;
    int64_t i = next_;
    for (; i < until; ++i) {
      state.horizon = state.horizon - state.slope * ray.step;
      const float fraction = static_cast<float>(i) / static_cast<float>(n);
      if (sample<true>(ray, state, at(fraction), 1.0f) != state.shadowed) {
        // Refine in fifth steps from the previous coarse sample to two steps beyond this one;
        // the coarse march then resumes three steps on.
        int64_t j0 = 0;
        if (i > 0) {
          state.horizon = state.horizon + state.slope * ray.step;
          j0 = 5 * i - 5;
        }
        const int64_t j1 = std::min(5 * n, 5 * (i + 2));
        const float fine_steps = static_cast<float>(5 * n);
        for (int64_t j = j0; j < j1; ++j) {
          state.horizon = state.horizon - state.slope * ray.step * 0.2;
          state.shadowed = sample<false>(ray, state, at(static_cast<float>(j) / fine_steps), 0.2f);
        }
        i += 2;
      }
      if (i >= n) {
        next_ = ended;
        return false;
      }
    }
    state_ = state;
    next_ = i;
    return true;
  }

 private:
  Ray ray_;
  Shadow_Point start_;
  float dx_;
  float dy_;
  int64_t n_;
  Ray_State state_;
  int64_t next_ = 0;
};

// The march of the ray from `start` (the light) to `end`, or none where the ray misses the image
// or is shorter than a pixel.
std::optional<Ray_March> start_ray(Shadow_Point start, Shadow_Point end,
                                   const Point_Shadow_Ray_Layers& layers, bool skip_zero_depth,
                                   float light_z, float translucency, float exclusive_from,
                                   const Point_Shadow_Tile* tile, const Point_Shadow_Marks& marks) {
  const Shadow_Point light = start;
  const Layer<float>& depth = layers.depth;
  if (!clip_segment(start, end, 0.0f, static_cast<float>(depth.width - 1), 0.0f,
                    static_cast<float>(depth.height - 1))) {
    return std::nullopt;
  }
  const float dx = end.x - start.x;
  const float dy = end.y - start.y;
  const float span = std::max(std::fabs(dx), std::fabs(dy));
  // Shorter than a pixel, or not a number in either axis (a light position that is not
  // finite): no ray. A clipped ray is never longer than the image, so the count converts.
  if (!(span >= 1.0f && std::isfinite(dx) && std::isfinite(dy))) {
    return std::nullopt;
  }
  const int64_t n = static_cast<int64_t>(span);
  const float sx = depth.scale_x;
  const float sy = depth.scale_y;
  const Ray ray{.layers = layers,
                .skip_zero_depth = skip_zero_depth,
                .translucent = layers.translucent.pixels != nullptr,
                .light = light,
                .exclusive_from_squared = exclusive_from * exclusive_from,
                .tile = tile,
                .marks = marks,
                .light_z = light_z,
                .step = std::sqrt(dx * dx + dy * dy) / static_cast<float>(n),
                .attenuation_factor = 1.4142135f / std::sqrt(sx * sx + sy * sy),
                .translucency = translucency};
  return Ray_March(ray, start, dx, dy, n);
}

}  // namespace

}  // namespace brel
