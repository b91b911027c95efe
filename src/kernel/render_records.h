#pragma once

// The settings of one render that the kernels read, as simple records: the refraction, the
// environment and the two lights. The effect builds them once per render from its parameters
// and copies them whole into the kernels; nothing here knows where the values come from.

#include <cstdint>

#include "base/layer.h"
#include "base/pixel.h"
#include "kernel/gather_mode.h"

namespace brel {

// The refraction settings of one render, copied into the caustics and refraction kernels.
// T is the host pixel type of the textures.
template <class T, class Implementation>
struct Refraction_Parameter {
  Layer<T> refraction_texture;        // scales the bend per pixel by its luminance
  Layer<T> refraction_depth_texture;  // scales the depth per pixel by its luminance
  Layer<T> glossiness_texture;
  float perspective = 0.0f;  // 0 is an orthographic view
  Gather_Mode gather_mode = gather_mode_off;
  float refraction_index = 1.0f;
  float depth_multiplier = 1.0f;
  int64_t refraction_type = 0;  // "accurate", "normalized", "wicked", "whatever"
  bool invert_refraction = false;
  float blur_scale = 0.0f;  // "blur transparency" in depth units
  bool link_blur_to_glossiness = false;
  float glossiness = 0.0f;
};

// Items of "refraction type", 0-based.
enum Refraction_Type : int64_t {
  refraction_type_accurate = 0,
  refraction_type_normalized = 1,
  refraction_type_wicked = 2,
  refraction_type_whatever = 3,
};

// Settings of the environment: reflections, illumination and occlusion.
template <class T>
struct Environment_Parameter {
  Layer<T> environment_texture;
  Layer<T> reflection_texture;
  Layer<T> glossiness_texture;
  Gather_Mode gather_mode = gather_mode_off;
  float perspective = 0.0f;
  float depth_scale = 0.0f;
  float gamma = 1.0f;
  float glossiness = 0.0f;
  int64_t environment_type = 0;  // 0 panoramic, 1 spherical
  float blur_illumination = 0.0f;
  float illumination_amount = 0.0f;
  Rgb_Value illumination_color{0.0f, 0.0f, 0.0f};
  float reflection_amount = 0.0f;
  float reflection_bias = 0.0f;
  float occlusion_amount = 0.0f;
  int64_t occlusion_radius = 0;
  bool quick_mode = false;
};

// The effect's two lights.
struct Point_Light {
  float intensity = 0.0f;
  float size = 0.0f;
  float falloff = 0.0f;
  float position_x = 0.0f;  // the host's layer coordinates of the current render, unscaled
  float position_y = 0.0f;
  float position_z = 0.0f;  // on the depth axis
  Rgb_Value color{0.0f, 0.0f, 0.0f};
  Rgb_Value attenuation_color{0.0f, 0.0f, 0.0f};
  bool shadows = false;
  int64_t softness = 0;
};

struct Direct_Light {
  float intensity = 0.0f;
  float size = 0.0f;
  // Unit vector (up to rounding) along which the light travels, towards the surface.
  Vector_3<float> direction{0.0f, 0.0f, 0.0f};
  Rgb_Value color{0.0f, 0.0f, 0.0f};
  bool shadows = false;
  int64_t softness = 0;
};

}  // namespace brel
