/*
 * Sets up and runs the CPU kernels of the depth stages, taking control values from the parameter
 * set and derived values from Pipeline_Values. pre_color_correction must run first: it writes the
 * surface colour and fills Depth_Surface with the depth holder and its two views, which pre_blur,
 * show_depth and generate_normals then read. generate_normals fills normal_layer, which
 * show_normals dereferences, so it must come before it. Textures are looked up in the layer map
 * through texture_view.
 */
#include "effect/depth_stages.h"

#include <utility>

#include "effect/parameter_set.h"
#include "effect/pipeline_layers.h"
#include "kernel/kernel_generate_normals_cpu.h"
#include "kernel/kernel_pre_blur_cpu.h"
#include "kernel/kernel_pre_color_correction_cpu.h"
#include "kernel/kernel_show_render_mode_depth_cpu.h"
#include "kernel/kernel_show_render_mode_normals_cpu.h"

namespace brel {

template <class T>
void Depth_Stages<T>::pre_color_correction(const Render_Context& context,
                                           const Parameter_Set& parameters, Layer_Map& layers,
                                           const Pipeline_Values<T>& values, const Layer<T>& input,
                                           const Layer<T>& output, Depth_Surface& surface) {
  // The kernel writes the surface colour into output and allocates the bordered depth layer.
  Kernel_Pre_Color_Correction<Layer<T>, Implementation_Cpu> kernel;
  auto& in = kernel.parameters_in;
  in.input = input;
  in.output = output;
  in.surface_color_texture =
      texture_view<T>(layers, parameters.slot<Slot::surface_color_texture>());
  in.depth_channel = parameters.slot<Slot::depth_channel>().value();
  in.depth_scale = values.depth_scale;
  in.saturation = static_cast<float>(parameters.slot<Slot::saturation>().value());
  in.depth_bias = static_cast<float>(parameters.slot<Slot::depth_bias>().value());
  in.depth_gain = static_cast<float>(parameters.slot<Slot::depth_gain>().value());
  in.back_level = static_cast<float>(parameters.slot<Slot::back_level>().value());
  in.front_level = static_cast<float>(parameters.slot<Slot::front_level>().value());
  in.surface_color = parameters.slot<Slot::surface_color>().value();
  in.surface_tint_amount = static_cast<float>(parameters.slot<Slot::surface_tint_amount>().value());
  in.color_mix = static_cast<float>(parameters.slot<Slot::color_mix>().value());
  in.additive_mix = parameters.slot<Slot::additive_mix>().value();
  kernel.execute(context);
  // Ownership of the holder moves into the surface, so the depth views copied next stay valid
  // after the kernel goes out of scope.
  surface.depth_layer = std::move(kernel.depth_holder);
  surface.depth = kernel.depth;
  surface.depth_with_border = kernel.depth_with_border;
}

template <class T>
void Depth_Stages<T>::pre_blur(const Render_Context& context, const Parameter_Set& parameters,
                               Layer_Map& layers, const Pipeline_Values<T>& values,
                               const Depth_Surface& surface) {
  // With a normal texture, the normals do not come from the depth, so the blur would have no
  // effect; an unset texture slot yields a view with null pixels.
  if (texture_view<T>(layers, parameters.slot<Slot::normal_texture>()).pixels != nullptr) {
    return;
  }
  // A strength that is not a number is not 0 and blurs.
  const float strength = static_cast<float>(values.pre_blur_strength);
  // The test is done after narrowing to float: a strength of 1e-50 becomes 0.0f and skips the
  // blur, while NaN is unequal to 0 and blurs.
  if (strength == 0.0f) {
    return;
  }
  Kernel_Pre_Blur<Layer<T>, Implementation_Cpu> kernel;
  auto& in = kernel.parameters_in;
  // The blur works in place through this view; the surface is const, but the view points into
  // memory owned by its holder.
  in.depth = surface.depth;
  in.strength = strength;
  in.threshold = static_cast<float>(values.pre_blur_threshold);
  in.depth_scale = values.depth_scale;
  in.iterations = values.pre_blur_iterations;
  kernel.execute(context);
}

template <class T>
void Depth_Stages<T>::show_depth(const Render_Context& context, const Pipeline_Values<T>& values,
                                 const Depth_Surface& surface, const Layer<T>& output) {
  // The kernel is given the depth scale, which the "depthmap" view shows as white.
  Kernel_Show_Render_Mode_Depth<Layer<T>, Implementation_Cpu> view;
  view.parameters_in.depth = surface.depth;
  view.parameters_in.output = output;
  view.parameters_in.depth_scale = values.depth_scale;
  view.execute(context);
}

template <class T>
void Depth_Stages<T>::generate_normals(const Render_Context& context,
                                       const Parameter_Set& parameters, Layer_Map& layers,
                                       const Pipeline_Values<T>& values, const Layer<T>& input,
                                       Depth_Surface& surface) {
  Kernel_Generate_Normals<Layer<T>, Implementation_Cpu> kernel;
  auto& in = kernel.parameters_in;
  // The kernel uses the normal texture when one is set; otherwise it derives normals from the
  // depth, subject to the discontinuity settings.
  in.normal_texture = texture_view<T>(layers, parameters.slot<Slot::normal_texture>());
  in.depth = surface.depth;
  in.discontinuity_detection = parameters.slot<Slot::discontinuity_detection>().value();
  in.discontinuity_threshold =
      static_cast<float>(parameters.slot<Slot::discontinuity_threshold>().value());
  in.depth_scale = values.depth_scale;
  // The input's pixel scales are passed in, so slopes taken from the depth follow the layer's
  // scale.
  in.scale_x = input.scale_x;
  in.scale_y = input.scale_y;
  kernel.execute(context);
  // Later stages dereference normal_layer, so every render path that reads normals must pass
  // through this call.
  surface.normal_layer = std::move(kernel.result);
}

template <class T>
void Depth_Stages<T>::show_normals(const Render_Context& context, const Depth_Surface& surface,
                                   const Layer<T>& output) {
  Kernel_Show_Render_Mode_Normals<Layer<T>, Implementation_Cpu> view;
  // Dereferences normal_layer, so generate_normals must have run first.
  view.parameters_in.normals = layer_view<Vector_3<float>>(*surface.normal_layer);
  view.parameters_in.output = output;
  view.execute(context);
}

#define BREL_INSTANCES(P) template struct Depth_Stages<P>;
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
