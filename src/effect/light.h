#pragma once

// The effect's two lights, built once per render from their parameter groups into the records
// that the shadow, caustics and final-shading kernels copy whole.

#include "effect/layer_guard.h"

#include "base/pixel.h"
#include "kernel/render_records.h"

namespace brel {

class Parameter_Set;

// The direction of the direct light from "direct light angle" (degrees, around the view axis)
// and "light forward angle" (radians; pi / 2 lies in the image plane, 0 points straight into
// it). The angles are converted in double and narrowed; sine, cosine and products are float.
Vector_3<float> direct_light_direction(double angle_degrees, double forward_angle);

// A fully transparent surface without gloss and without reflection casts no shadow from either
// light; otherwise a light's own "shadows" switch decides.
bool light_casts_shadows(const Parameter_Set& parameters, bool shadows_switch);

Point_Light build_point_light(const Parameter_Set& parameters);
Direct_Light build_direct_light(const Parameter_Set& parameters);

}  // namespace brel
