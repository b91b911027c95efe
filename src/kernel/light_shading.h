#pragma once

// Light of the direct and the point light on the surface at one pixel: a diffuse sum (Lambert
// term with a softened terminator, plus light passing through translucent parts) and a specular
// sum (a highlight around the mirrored view ray), both shadowed. Where the normals turn sharply
// between neighbours the pixel is shaded at up to 5 × 5 sub-pixel positions with interpolated
// depth and normal; flat parts cost one sample.

#include <cstdint>

#include "base/pixel.h"
#include "kernel/final_routine_parameters.h"

namespace brel {

// base^exponent in single precision, except that a negative base whose power is not a number
// (a fractional exponent) gives 0: rounding can push 1 - cos slightly below 0, and no such
// value may turn a pixel into NaN.
float shading_power(float base, float exponent);

// shading_power for `count` pairs of bases and exponents, as the row bodies take them, eight at a
// time in vector lanes.
void shading_powers(const float* base, const float* exponent, float* power, int64_t count);

// The unit view ray through pixel (x, y) of a width × height image: straight into the image
// without perspective, fanning out with it (x to the right, y upwards).
Vector_3<float> view_direction(float perspective, int64_t x, int64_t y, int64_t width,
                               int64_t height);

// One light on one normal, as shade_light takes it. The vectors are unit vectors.
struct Light_At_Normal {
  Vector_3<float> normal;        // N
  Vector_3<float> direction;     // L: the direction the light travels
  Vector_3<float> view;          // V: the view ray
  float size;                    // s: softens the terminator and the highlight
  Rgb_Value color;               // col: the light's colour with its intensity
  float shadow;                  // t: 0 none, 1 all
  float glossiness;              // g
  float specular_tint;           // m: above 1 it strengthens the highlight
  float translucency;            // tau
  float translucency_shadow;     // u: the light's secondary shadow
  Rgb_Value translucency_color;  // K
};

// Adds one light on one normal into diffuse and specular.
void shade_light(const Light_At_Normal& light, Rgb_Value& diffuse, Rgb_Value& specular);

// The point light as seen from a surface point: the unit direction it travels to the point and
// its colour there, weakened by the distance with the falloff and tinted by the attenuation
// colour where it has grown weak.
struct Point_Light_Sample {
  Vector_3<float> direction;
  Rgb_Value color;
};

// For the sample position (qx, qy) in image pixels at depth d; the horizontal distances are
// divided by the input's downsample factors, depth_scale sets the falloff's unit distance.
Point_Light_Sample point_light_sample(const Point_Light& light, float qx, float qy, float d,
                                      float scale_x, float scale_y, float depth_scale);

// Adds both lights at pixel (x, y) into diffuse and specular, which the caller clears first:
// the supersampling divides and the gamma correction raises the whole sums. The direct light's
// colour must already include its intensity.
template <class T>
void shade_lights_pixel(int64_t x, int64_t y, Rgb_Value& diffuse, Rgb_Value& specular,
                        const Final_Routine_Parameters_In<T>& in);

// shade_lights_pixel for pixels x0 .. x0 + n - 1 of row y, their sums cleared first: the same
// bits, eight pixels at a time in vector registers where they take one sample, and eight samples
// of a pixel at a time where it takes more.
template <class T>
void shade_lights_row(int64_t x0, int64_t n, int64_t y, Rgb_Value* diffuse, Rgb_Value* specular,
                      const Final_Routine_Parameters_In<T>& in);

// Sub-pixel samples a side for oversampling 1 to 4 and the bend measure of the neighbourhood
// (the sum of 1 - max(0, Na · Nb) over six pairs of neighbouring normals): 1, 3 or 5.
int64_t light_samples_per_side(int32_t oversampling, float bend);

#define BREL_INSTANCES(P)                                                              \
  extern template void shade_lights_pixel<P>(int64_t, int64_t, Rgb_Value&, Rgb_Value&, \
                                             const Final_Routine_Parameters_In<P>&);
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
