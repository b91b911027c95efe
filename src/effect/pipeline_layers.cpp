/*
 * Builds the refraction and environment records from the controls, reading each one through its
 * typed slot accessor and each texture through `texture_view` on the by-value copy of the layer
 * map. Both records take the same glossiness texture, glossiness value and perspective, and both
 * combine `override_all` with their own antialias control for the gather mode. The macro at the
 * end instantiates both builders for every host pixel type.
 */
#include "effect/pipeline_layers.h"

#include "effect/parameter_set.h"
#include "effect/render_settings.h"

namespace brel {

// Gathers three textures and the scalar refraction settings into one record for the CPU kernels;
// nothing in `layers` outside this copy is touched.
template <class T>
Refraction_Parameter<T, Implementation_Cpu> prepare_refraction_parameter(
    const Parameter_Set& parameters, Layer_Map layers) {
  Refraction_Parameter<T, Implementation_Cpu> record;
  record.refraction_texture = texture_view<T>(layers, parameters.slot<Slot::refraction_texture>());
  record.refraction_depth_texture =
      texture_view<T>(layers, parameters.slot<Slot::refraction_depth_texture>());
  record.glossiness_texture =
      texture_view<T>(layers, parameters.slot<Slot::glossiness_amount_texture>());
  record.perspective = static_cast<float>(parameters.slot<Slot::perspective_perception>().value());
  // `override_all` is shared with the environment record; here it is paired with the refraction
  // antialias control, so the two stages can gather at different quality.
  record.gather_mode = gather_mode(parameters.slot<Slot::override_all>().value(),
                                   parameters.slot<Slot::refraction_antialias>().value());
  record.refraction_index = static_cast<float>(parameters.slot<Slot::refraction>().value());
  record.depth_multiplier =
      static_cast<float>(parameters.slot<Slot::refraction_depth_multiplier>().value());
  record.refraction_type = parameters.slot<Slot::refraction_type>().value();
  record.invert_refraction = parameters.slot<Slot::invert_refraction>().value();
  // The same conversion the pipeline uses for its own `depth_scale`, so the blur here is measured
  // on the same depth scale as the other stages.
  const float depth_scale = depth_scale_from_factor(parameters.slot<Slot::depth_factor>().value());
  // The blur is stored relative to the depth scale: if the depth scale is 2, a `blur_transparency`
  // of 10 gives a `blur_scale` of 5.
  record.blur_scale =
      static_cast<float>(parameters.slot<Slot::blur_transparency>().value()) / depth_scale;
  record.link_blur_to_glossiness = parameters.slot<Slot::link_blur_to_glossiness>().value();
  record.glossiness = static_cast<float>(parameters.slot<Slot::glossiness>().value());
  return record;
}

// Unlike the refraction record, this one keeps the depth scale itself rather than dividing a
// setting by it, and it also carries gamma, illumination, reflection and occlusion settings.
template <class T>
Environment_Parameter<T> prepare_environment_parameter(const Parameter_Set& parameters,
                                                       Layer_Map layers) {
  Environment_Parameter<T> record;
  record.environment_texture =
      texture_view<T>(layers, parameters.slot<Slot::environmental_layer>());
  record.reflection_texture =
      texture_view<T>(layers, parameters.slot<Slot::reflection_amount_texture>());
  record.glossiness_texture =
      texture_view<T>(layers, parameters.slot<Slot::glossiness_amount_texture>());
  record.gather_mode = gather_mode(parameters.slot<Slot::override_all>().value(),
                                   parameters.slot<Slot::environment_antialias>().value());
  record.perspective = static_cast<float>(parameters.slot<Slot::perspective_perception>().value());
  record.depth_scale = depth_scale_from_factor(parameters.slot<Slot::depth_factor>().value());
  record.gamma = static_cast<float>(parameters.slot<Slot::gamma_correction>().value());
  record.glossiness = static_cast<float>(parameters.slot<Slot::glossiness>().value());
  record.environment_type = parameters.slot<Slot::environment_type>().value();
  record.blur_illumination = static_cast<float>(parameters.slot<Slot::blur_illumination>().value());
  record.illumination_amount =
      static_cast<float>(parameters.slot<Slot::illumination_amount>().value());
  record.illumination_color = parameters.slot<Slot::illumination_color>().value();
  record.reflection_amount = static_cast<float>(parameters.slot<Slot::reflection_amount>().value());
  record.reflection_bias =
      static_cast<float>(parameters.slot<Slot::bias_reflection_brightness>().value());
  record.occlusion_amount = static_cast<float>(parameters.slot<Slot::occlusion_amount>().value());
  // The radius, colour and quick-mode values keep the control's own value type; only the amounts
  // are narrowed to float.
  record.occlusion_radius = parameters.slot<Slot::occlusion_radius>().value();
  record.quick_mode = parameters.slot<Slot::occlusion_quick_mode>().value();
  return record;
}

// The builders are declared in the header but defined only here, so each pixel type must be
// instantiated explicitly or callers in other files would fail to link.
#define BREL_INSTANCES(P)                                                                  \
  template Refraction_Parameter<P, Implementation_Cpu> prepare_refraction_parameter<P>(    \
      const Parameter_Set&, Layer_Map);                                                    \
  template Environment_Parameter<P> prepare_environment_parameter<P>(const Parameter_Set&, \
                                                                     Layer_Map);
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
