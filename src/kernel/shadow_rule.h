#pragma once

#include <cstdint>

// What the directional and the point shadow march share: the constants of their rule and the
// bilinear depth sample. Their scalar rules and their lanes use these, so that the two kernels and
// every body of each agree by construction.

namespace brel {

// The horizon a march starts from: far below any surface, so that its first sample rises above
// it and becomes the first occluder.
inline constexpr double shadow_start_horizon = -999999999.9;

// Translucent attenuation per depth unit a sample lies below the horizon, at full resolution
// (a march then scales it by its attenuation factor and divides it by the translucency's cube).
inline constexpr double shadow_attenuation_per_depth = 0.003;

// The depth between cells x0 and x1 of rows r0 and r1, at distance fx from x0 and fy from r0:
// each row mixes first, then the two rows. (A product and a sum give the same bits either way
// round, so the order of each operation's operands does not matter; the order of the operations
// does.)
inline float bilinear_depth(const float* r0, const float* r1, int64_t x0, int64_t x1, float fx,
                            float fy) {
  return ((1.0f - fx) * r0[x0] + fx * r0[x1]) * (1.0f - fy) +
         ((1.0f - fx) * r1[x0] + fx * r1[x1]) * fy;
}

}  // namespace brel
