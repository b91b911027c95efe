#include "kernel/light_shading.h"

// The entry of the light shading: which route shades a row. The per-pixel rule is in
// light_shading_rule.h, the AVX2 lanes that follow it bit for bit in light_shading_lanes.h; both
// are parts of this file, and the lanes include the rule first, so that the functions and
// templates are defined and instantiated in one translation unit in the order they always were
// (GCC's code for the lanes has been seen to change with that order).

#include <algorithm>
#include <cmath>

#include "kernel/shading_lanes.h"
#include "util/target_clones.h"

#if BREL_AVX2_ROWS
#include <immintrin.h>
#endif

#include "kernel/light_shading_lanes.h"
#include "kernel/light_shading_rule.h"

namespace brel {

void shading_powers(const float* base, const float* exponent, float* power, int64_t count) {
  int64_t i = 0;
#if BREL_AVX2_ROWS
  if (cpu_has_avx2()) {
    i = shading_powers_avx2(base, exponent, power, count);
  }
#endif
  for (; i < count; ++i) {
    power[i] = shading_power(base[i], exponent[i]);
  }
}

template <class T>
void shade_lights_row(int64_t x0, int64_t n, int64_t y, Rgb_Value* diffuse, Rgb_Value* specular,
                      const Final_Routine_Parameters_In<T>& in) {
  int64_t done = 0;
#if BREL_AVX2_ROWS
  if (cpu_has_avx2()) {
    done = shade_lights_run_avx2(x0, n, y, diffuse, specular, in);
  }
#endif
  for (int64_t i = done; i < n; ++i) {
    diffuse[i] = {0.0f, 0.0f, 0.0f};
    specular[i] = {0.0f, 0.0f, 0.0f};
    shade_lights_pixel(x0 + i, y, diffuse[i], specular[i], in);
  }
}

#define BREL_SHADE_LIGHTS_ROW(T)                                                       \
  template void shade_lights_row<T>(int64_t, int64_t, int64_t, Rgb_Value*, Rgb_Value*, \
                                    const Final_Routine_Parameters_In<T>&);
BREL_FOR_EACH_HOST_PIXEL(BREL_SHADE_LIGHTS_ROW)
#undef BREL_SHADE_LIGHTS_ROW

#define BREL_INSTANCES(P)                                                       \
  template void shade_lights_pixel<P>(int64_t, int64_t, Rgb_Value&, Rgb_Value&, \
                                      const Final_Routine_Parameters_In<P>&);
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
