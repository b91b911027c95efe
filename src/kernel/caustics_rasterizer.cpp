/*
 * Entries of the caustics rasteriser that choose, per call, between the AVX2 lane drivers and the
 * one-triangle-at-a-time rule. The batch and lanes entries first try in_lanes when the processor
 * has AVX2. It declines only for an antialiased mode on a band narrower than 3 columns. Otherwise
 * the entries run aliased_triangle for mode 1, or banded_triangle for any other mode, triangle by
 * triangle. The span entry packs triangles into batches. The edge entries wrap the buffer in a
 * Shared_Buffer for the rule's direct path.
 */
#include "kernel/caustics_rasterizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "base/exception.h"
#include "util/target_clones.h"
#include "util/transpose_lanes.h"

#if BREL_AVX2_ROWS
#include <immintrin.h>
#endif

// The caustics rasteriser's entries: which route, the lanes or the rule, rasterises the triangles
// of a batch or of groups. The rule is in caustics_rasterizer_rule.h, the bands and the locks in
// caustics_rasterizer_schedule.h and the AVX2 lanes in caustics_rasterizer_lanes.h; all three are
// parts of this file, and each includes the parts it follows, so they come in that order.
#include "kernel/caustics_rasterizer_lanes.h"
#include "kernel/caustics_rasterizer_rule.h"
#include "kernel/caustics_rasterizer_schedule.h"

namespace brel {

BREL_VECTOR_BODY void rasterize_triangles_body(const Caustics_Triangle_Batch& batch,
                                               Caustics_Band& band, const Layer<RGB32f>& buffer,
                                               int64_t mode) {
#if BREL_AVX2_ROWS
  // in_lanes returns false only when the mode is not "off" and the band is narrower than 3
  // columns; those calls fall through to the loops below.
  if (cpu_has_avx2() && in_lanes(batch, band, buffer, mode)) {
    return;
  }
#endif
  // Mode 1 takes aliased_triangle; every other value takes banded_triangle.
  if (mode == caustics_antialias_off) {
    const float width = static_cast<float>(band.width);
    const float height = static_cast<float>(band.height);
    for (int64_t i = 0; i < batch.count; ++i) {
      aliased_triangle(batch[i], band, buffer, width, height);
    }
    return;
  }
  for (int64_t i = 0; i < batch.count; ++i) {
    banded_triangle(batch[i], band, buffer, mode);
  }
}

void rasterize_triangles(const Caustics_Triangle_Batch& batch, Caustics_Band& band,
                         const Layer<RGB32f>& buffer, int64_t mode) {
  with_avx2_clone<rasterize_triangles_body>(batch, band, buffer, mode);
}

BREL_VECTOR_BODY void rasterize_triangle_lanes_body(std::span<const Caustics_Triangle_Lanes> groups,
                                                    Caustics_Band& band,
                                                    const Layer<RGB32f>& buffer, int64_t mode) {
  // At most four groups, the size of the lane drivers' fixed array of results.
  BREL_ASSERT(groups.size() <= Caustics_Triangle_Lanes::most_groups);
#if BREL_AVX2_ROWS
  if (cpu_has_avx2() && in_lanes(groups, band, buffer, mode)) {
    return;
  }
#endif
  const float width = static_cast<float>(band.width);
  const float height = static_cast<float>(band.height);
  // Lane-major order: lane 0 of every group, then lane 1, and so on, the same order in which the
  // lane driver makes its additions.
  for (int32_t j = 0; j < Caustics_Triangle_Lanes::lanes; ++j) {
    for (const Caustics_Triangle_Lanes& t : groups) {
      // A lane whose drawn bit is clear adds nothing, whatever its coordinates hold.
      if ((t.drawn >> j) & 1) {
        if (mode == caustics_antialias_off) {
          aliased_triangle(t[j], band, buffer, width, height);
        } else {
          banded_triangle(t[j], band, buffer, mode);
        }
      }
    }
  }
}

void rasterize_triangle_lanes(std::span<const Caustics_Triangle_Lanes> groups, Caustics_Band& band,
                              const Layer<RGB32f>& buffer, int64_t mode) {
  with_avx2_clone<rasterize_triangle_lanes_body>(groups, band, buffer, mode);
}

void rasterize_triangles(std::span<const Caustics_Triangle> triangles, Caustics_Band& band,
                         const Layer<RGB32f>& buffer, int64_t mode) {
  Caustics_Triangle_Batch batch;
  for (const Caustics_Triangle& t : triangles) {
    batch.push(t.k, t.x0, t.y0, t.x1, t.y1, t.x2, t.y2);
    // Batches hold 256 triangles, so 600 triangles go out as two full batches and then 88 in the
    // call below; count is reset so the batch can be reused.
    if (batch.full()) {
      rasterize_triangles(batch, band, buffer, mode);
      batch.count = 0;
    }
  }
  // Runs the final partial batch; when it is empty, every loop of the body does nothing.
  rasterize_triangles(batch, band, buffer, mode);
}

void rasterize_edge_sharp(float xa, float ya, float xb, float yb, float sign, const RGB32f& k,
                          const Layer<RGB32f>& buffer) {
  // Adds go straight into the buffer rather than into a band.
  Shared_Buffer target(buffer);
  sharp_edge(xa, ya, xb, yb, sign, k, target);
}

void rasterize_edge_smooth(float xa, float ya, float xb, float yb, float sign, const RGB32f& k,
                           const Layer<RGB32f>& buffer) {
  Shared_Buffer target(buffer);
  smooth_edge(xa, ya, xb, yb, sign, k, target);
}

void rasterize_triangle_edges(const RGB32f& k, const Layer<RGB32f>& buffer, int64_t mode, float x0,
                              float y0, float x1, float y1, float x2, float y2) {
  Shared_Buffer target(buffer);
  rasterize_triangle(k, target, mode, x0, y0, x1, y1, x2, y2);
}

void rasterize_triangle_edges(const RGB32f& k, Caustics_Band& band, int64_t mode, float x0,
                              float y0, float x1, float y1, float x2, float y2) {
  // The caller must make sure the band holds the triangle's rows (Caustics_Band::holds).
  rasterize_triangle(k, band, mode, x0, y0, x1, y1, x2, y2);
}

}  // namespace brel
