#pragma once

// The working layers of a render, planned before it runs: the layers each stage of the pipeline
// takes from the render context, of what size, and when it gives them back, played through the
// render's pool of working blocks (base/memory_pool_2d.h) to find the most memory the host is
// asked to hold at once. Header-only, so that a program that drives the plug-in through a host
// (the command-line renderer) plans with the effect's own plan without linking its code.
//
// Sizes follow the stages as they are (effect/*_stages.cpp and the kernels they run) at full
// resolution; tests/effect/layer_plan_test.cpp holds the plan against a render's real peak.
// Where a size depends on the geometry of a light (the direct light's sheared layers, the
// point light's tiles), the plan takes the most it can be.

#include "effect/layer_guard.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "util/checked_arithmetic.h"

namespace brel::plan {

// What decides a render's working layers: the frame, the host's render threads, and the
// controls as the host holds them (popups by 0-based item), before the render mode's
// adjustments, which the plan makes itself.
struct Render_Inputs {
  int64_t width = 0;
  int64_t height = 0;
  int64_t pixel_bytes = 16;  // of the host's frame: 4, 8 or 16
  int64_t threads = 1;       // the host's render threads

  int32_t render_mode = 0;
  int32_t override_all = 0;
  int32_t refraction_antialias = 0;
  int32_t environment_antialias = 0;

  double pre_blur_strength = 0.0;
  int64_t pre_blur_iterations = 0;
  bool point_shadows = true;
  double point_intensity = 0.0;
  int64_t point_softness = 0;
  bool direct_shadows = true;
  double direct_intensity = 0.0;
  int64_t direct_softness = 0;
  double shadow_softness = 0.0;  // the shading group's
  double translucency = 0.0;
  double caustix = 0.0;
  double transparency = 0.0;
  double refraction = 1.0;
  double blur_transparency = 0.0;
  double illumination_amount = 0.0;
  double reflection_amount = 0.0;
  double reflection_bias = 0.0;
  double gamma = 1.0;
  double occlusion_amount = 0.0;
  bool occlusion_quick_mode = false;

  // The textures that change what the stages make: a normal texture spares the pre blur, a
  // background gives the caustics a buffer, the environment is gathered in the final shading.
  bool normal_texture = false;
  bool background = false;
  int64_t environment_width = 0;  // 0 without one
  int64_t environment_height = 0;
};

// Plays a render's requests for working memory through the render's pool as it serves them: a
// released block serves the next request it holds (the smallest such block); a request no kept
// block holds gives every kept block back to the host, then takes a fresh one. Each block costs
// the host `block_bytes` of its capacity.
//
// Three peaks come of it. The pool's: every block the pool has, in use or kept. A host that
// keeps what it is given back (as a host's memory manager does) and makes a fresh block of
// those pages first, moving them into the new block's range, holds more: what it keeps beyond
// what the fresh blocks took since. And it maps more for a moment: a fresh block's whole range
// beside the pages it keeps, before they move in; address-space and data-segment limits count
// that.
struct Working_Peaks {
  int64_t pool = 0;
  int64_t host = 0;
  int64_t mapped = 0;
};

class Pool_Play {
 public:
  explicit Pool_Play(std::function<int64_t(int64_t)> block_bytes = {})
      : block_bytes_(std::move(block_bytes)) {}

  // A block for `rows` rows of `row_bytes` bytes, each row padded to 64 bytes as the context's
  // two-dimensional memory is; the index to give it back by.
  size_t take(int64_t row_bytes, int64_t rows) {
    const int64_t bytes = saturating_multiply((saturating_add(row_bytes, 63) / 64) * 64, rows);
    size_t best = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i) {
      const Block& block = blocks_[i];
      if (block.kept && block.capacity >= bytes &&
          (best == blocks_.size() || block.capacity < blocks_[best].capacity)) {
        best = i;
      }
    }
    if (best == blocks_.size()) {
      for (Block& block : blocks_) {
        if (block.kept) {
          held_ -= cost(block.capacity);
          host_kept_ = saturating_add(host_kept_, cost(block.capacity));
          block = Block{};
        }
      }
      blocks_.push_back({bytes, false});
      const int64_t fresh = cost(bytes);
      peaks_.mapped =
          std::max(peaks_.mapped, saturating_add(saturating_add(held_, host_kept_), fresh));
      host_kept_ -= std::min(host_kept_, fresh);
      held_ = saturating_add(held_, fresh);
      peaks_.pool = std::max(peaks_.pool, held_);
      peaks_.host = std::max(peaks_.host, saturating_add(held_, host_kept_));
      return blocks_.size() - 1;
    }
    blocks_[best].kept = false;
    return best;
  }

  void give(size_t block) { blocks_[block].kept = true; }

  // The most held and mapped at once, so far.
  const Working_Peaks& peaks() const { return peaks_; }

 private:
  struct Block {
    int64_t capacity = 0;
    bool kept = false;  // given back: the pool keeps it for the next request it holds
  };

  int64_t cost(int64_t capacity) const { return block_bytes_ ? block_bytes_(capacity) : capacity; }

  std::function<int64_t(int64_t)> block_bytes_;
  std::vector<Block> blocks_;
  int64_t held_ = 0;       // by the pool
  int64_t host_kept_ = 0;  // given back to the host, not yet made into a fresh block
  Working_Peaks peaks_;
};

// What the effect asks the host for to hold a block of `bytes`: one handle, with room to align
// the block to 64 bytes and to keep the handle in front of it (after_effects_memory.cpp).
inline constexpr int64_t handle_bytes(int64_t block) {
  return saturating_add(block, 64 + 8);
}

namespace detail {

// The stages' own figures, named as they are there.
inline constexpr int64_t point_shadow_tile_side = 2 * 160 + 5;  // reach 160 on either side
inline constexpr int64_t caustics_band_rows = 96;
inline constexpr int64_t final_routine_rows = 8;
inline constexpr int64_t gather_cell_bytes = 32;      // four double channels
inline constexpr int64_t rgb_gather_cell_bytes = 24;  // three
inline constexpr int64_t rgb32f_bytes = 12;
inline constexpr int64_t vector_3_bytes = 12;
inline constexpr int64_t blur_coordinates_bytes = 12;
inline constexpr int64_t smoothing_code_bytes = 2;

// True unless the value is 0 in single precision, as the stages test their settings.
inline bool nonzero(double value) {
  return static_cast<float>(value) != 0.0f;
}

// The gather mode (1 "off" to 4 "smooth") of an antialias popup under "override all".
inline int32_t gather_mode(int32_t override_all, int32_t antialias) {
  return override_all >= 1 && override_all <= 4 ? override_all : antialias + 1;
}

// A gatherer over a `width` x `height` source of `pixel` bytes with `cell`-byte sums: a
// summed-area table and its scan's shared edges in the box modes, the mip pyramid with a row-sum
// layer for every level in the others. Returns what it took, for the caller to give back.
inline std::vector<size_t> gatherer(Pool_Play& pool, int32_t mode, int64_t width, int64_t height,
                                    int64_t pixel, int64_t cell, int64_t channels,
                                    int64_t threads) {
  std::vector<size_t> taken;
  if (width < 1 || height < 1) {
    return taken;
  }
  if (mode < 3) {
    taken.push_back(pool.take(saturating_multiply(cell, width), height));
    const int64_t shares = std::min(threads, width);
    if (shares > 1) {
      const int64_t sums = saturating_product(shares - 1, height, channels, 8);
      pool.give(pool.take(saturating_add(64 * (shares + 1), sums), 1));
    }
    return taken;
  }
  taken.push_back(pool.take(saturating_multiply(cell, width), height));
  if (width < 3 || height < 3) {
    return taken;
  }
  for (int64_t levels = 1; levels < 32; ++levels) {
    const int64_t next_width = (width + 1) / 2;
    const int64_t next_height = (height + 1) / 2;
    taken.push_back(pool.take(saturating_multiply(pixel, next_width), next_height));
    taken.push_back(pool.take(saturating_multiply(cell, next_width), next_height));
    if (width < 5 || height < 5) {
      break;
    }
    width = next_width;
    height = next_height;
  }
  return taken;
}

inline void give_all(Pool_Play& pool, const std::vector<size_t>& blocks) {
  for (const size_t block : blocks) {
    pool.give(block);
  }
}

// The smoothing of one shadow layer of `width` x `height` floats over `passes` passes: a scratch
// layer, and the depth codes beside it for more than two passes.
inline void smoothing(Pool_Play& pool, int64_t width, int64_t height, int64_t passes) {
  if (passes <= 0) {
    return;
  }
  const size_t scratch = pool.take(4 * width, height);
  if (passes > 2) {
    pool.give(pool.take(smoothing_code_bytes * width, height));
  }
  pool.give(scratch);
}

// The passes of the translucent shadow's smoothing: (2 shadow softness + softness) / 2.
inline int64_t translucent_passes(int64_t softness, double shadow_softness) {
  const float passes =
      (2.0f * static_cast<float>(shadow_softness) + static_cast<float>(softness)) / 2.0f;
  return passes > 0.0f ? static_cast<int64_t>(std::min(passes, 1e9f)) : 0;
}

}  // namespace detail

// The most working memory held and mapped at once during a render (Pool_Play), each block
// costing the host `block_bytes` of its capacity (the capacity itself by default).
inline Working_Peaks working_peak(const Render_Inputs& in,
                                  std::function<int64_t(int64_t)> block_bytes = {}) {
  using namespace detail;
  Pool_Play pool(std::move(block_bytes));
  const int64_t w = in.width;
  const int64_t h = in.height;
  const int64_t threads = std::max<int64_t>(in.threads, 1);
  const int32_t mode = in.render_mode;
  // The render mode's adjustments: "refraction only" (1) and "highlights only" (4).
  const bool refraction_only = mode == 1;
  const bool highlights_only = mode == 4;
  const double point = refraction_only ? 0.0 : in.point_intensity;
  const double direct = refraction_only ? 0.0 : in.direct_intensity;
  const double illumination = refraction_only || highlights_only ? 0.0 : in.illumination_amount;
  const double reflection = refraction_only ? 0.0 : in.reflection_amount;
  const double transparency = refraction_only ? 1.0 : highlights_only ? 0.0 : in.transparency;
  const double caustix = refraction_only || highlights_only ? 0.0 : in.caustix;
  const bool translucent = nonzero(in.translucency);

  // The depth, bordered by 3 pixels, kept to the end.
  pool.take(4 * (w + 6), h + 6);
  if (mode == 7) {  // "surface color"
    return pool.peaks();
  }
  if (!in.normal_texture && nonzero(in.pre_blur_strength) && in.pre_blur_iterations > 0) {
    pool.give(pool.take(4 * w, h));
  }
  if (mode == 6) {  // "depthmap"
    return pool.peaks();
  }
  pool.take(vector_3_bytes * w, h);  // the normals
  if (mode == 5) {                   // "normalmap"
    return pool.peaks();
  }

  // The point light: a weight layer always, the shadow layers while it casts shadows, the
  // workers' tiles of sums, and the smoothing while the tiles are still held.
  {
    const size_t weight = pool.take(4 * w, h);
    if (in.point_shadows && nonzero(point)) {
      pool.take(4 * w, h);
      if (translucent) {
        pool.take(4 * w, h);
      }
      std::vector<size_t> tiles;
      if (threads > 1 && std::min(w, h) >= 2) {
        const int64_t sums = translucent ? 3 : 2;
        tiles.push_back(
            pool.take(4 * std::min(w, point_shadow_tile_side),
                      saturating_product(std::min(h, point_shadow_tile_side), sums, threads)));
      }
      smoothing(pool, w, h, in.point_softness);
      if (translucent) {
        smoothing(pool, w, h, translucent_passes(in.point_softness, in.shadow_softness));
      }
      give_all(pool, tiles);
    }
    pool.give(weight);
  }

  // The direct light: its sheared layers over the bordered depth, at most as many lines as
  // cover it twice over, each as long as the depth's longer side; the shadow layers; the
  // workers' bands of up to 128 lines; then the smoothing, the sheared layers given back.
  {
    const int64_t bordered_w = w + 6;
    const int64_t bordered_h = h + 6;
    const int64_t lines = bordered_w + bordered_h - 1;
    const int64_t longer = std::max(bordered_w, bordered_h);
    std::vector<size_t> sheared{pool.take(4 * longer, lines)};
    if (translucent) {
      sheared.push_back(pool.take(4 * longer, lines));
    }
    const bool casts = in.direct_shadows && nonzero(direct);
    if (casts) {
      pool.take(4 * bordered_w, bordered_h);
      if (translucent) {
        pool.take(4 * bordered_w, bordered_h);
      }
      const int64_t band = std::clamp<int64_t>((lines + 47) / 48, 16, 128);
      sheared.push_back(pool.take(
          4 * longer, saturating_product((band + 7) / 8 * 8, translucent ? 2 : 1, threads)));
    }
    give_all(pool, sheared);
    if (casts) {
      smoothing(pool, w, h, in.direct_softness);
      if (translucent) {
        smoothing(pool, w, h, translucent_passes(in.direct_softness, in.shadow_softness));
      }
    }
  }
  if (mode == 3) {  // "shadow only"
    return pool.peaks();
  }

  // The caustics: a buffer two pixels wider each side, kept to the end, the landing points of
  // each light for the splat, and the workers' bands of the splat.
  const bool drawn =
      nonzero(caustix) && nonzero(transparency) && (nonzero(direct) || nonzero(point));
  const bool buffer = drawn || (in.background && nonzero(transparency));
  if (buffer) {
    pool.take(rgb32f_bytes * (w + 4), h);
    std::vector<size_t> coordinates;
    for (const double intensity : {direct, point}) {
      if (nonzero(intensity)) {
        coordinates.push_back(pool.take(blur_coordinates_bytes * w, h));
      }
    }
    if (drawn) {
      pool.give(
          pool.take(rgb32f_bytes * (w + 4), saturating_multiply(caustics_band_rows, threads)));
    }
    give_all(pool, coordinates);
  }
  if (mode == 2) {  // "caustix only"
    return pool.peaks();
  }

  // The refraction of the caustics image: its layer, kept, the gatherer over the image and the
  // landing points.
  const bool unbent = static_cast<float>(in.refraction) == 1.0f && !nonzero(in.blur_transparency);
  if (buffer && nonzero(transparency) && !unbent) {
    pool.take(rgb32f_bytes * w, h);
    const std::vector<size_t> gathered =
        gatherer(pool, gather_mode(in.override_all, in.refraction_antialias), w, h, rgb32f_bytes,
                 rgb_gather_cell_bytes, 3, threads);
    pool.give(pool.take(blur_coordinates_bytes * w, h));
    give_all(pool, gathered);
  }
  // The occlusion layer, kept, and in quick mode its running sums.
  if (nonzero(in.occlusion_amount) && (nonzero(illumination) || nonzero(reflection))) {
    pool.take(4 * w, h);
    if (in.occlusion_quick_mode) {
      pool.give(pool.take(8 * w, h));
    }
  }

  // The final shading: reflections of a brightened or gamma-corrected environment gather from a
  // prepared copy of it, the illumination (and the other reflections) from the environment
  // itself; the workers' landing points.
  const int64_t ew = in.environment_width;
  const int64_t eh = in.environment_height;
  const bool environment = ew > 0 && eh > 0;
  const bool shared = !nonzero(in.reflection_bias) && static_cast<float>(in.gamma) == 1.0f;
  const int32_t environment_mode = gather_mode(in.override_all, in.environment_antialias);
  std::vector<size_t> final_blocks;
  if (environment && nonzero(reflection) && !shared) {
    final_blocks.push_back(pool.take(saturating_multiply(in.pixel_bytes, ew), eh));
    const std::vector<size_t> gathered =
        gatherer(pool, environment_mode, ew, eh, in.pixel_bytes, gather_cell_bytes, 4, threads);
    final_blocks.insert(final_blocks.end(), gathered.begin(), gathered.end());
  }
  if (environment && (nonzero(illumination) || (nonzero(reflection) && shared))) {
    const std::vector<size_t> gathered =
        gatherer(pool, environment_mode, ew, eh, in.pixel_bytes, gather_cell_bytes, 4, threads);
    final_blocks.insert(final_blocks.end(), gathered.begin(), gathered.end());
  }
  if (!final_blocks.empty()) {
    pool.take(blur_coordinates_bytes * w, saturating_product(2, final_routine_rows + 1, threads));
  }
  return pool.peaks();
}

}  // namespace brel::plan
