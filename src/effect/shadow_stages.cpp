/*
 * Runs the shadow kernels of a render and keeps what they return in Shadow_Layers. point_shadow
 * moves the point-light kernel's layers in and views each one whole. directional_shadow does the
 * same for the direct light, whose layers carry a 3-pixel border, so its views come from
 * inner_view; it then smooths the opaque and the translucent view in place with one kernel run
 * each. show_shadows draws both shadow views into the output. The views point into the owned
 * layers and stay usable only while Shadow_Layers holds them.
 */
#include "effect/shadow_stages.h"

#include <utility>

#include "effect/parameter_set.h"
#include "kernel/kernel_directional_shadow_cpu.h"
#include "kernel/kernel_point_shadow_cpu.h"
#include "kernel/kernel_show_render_mode_shadows_cpu.h"
#include "kernel/kernel_smooth_shadows_cpu.h"

namespace brel {

namespace {

// "translucency" and the shading group's "shadow softness" as the shadow kernels take them.
float translucency_of(const Parameter_Set& parameters) {
  // The parameter's double value is narrowed to the float the kernels take.
  return static_cast<float>(parameters.slot<Slot::translucency>().value());
}

float shadow_softness_of(const Parameter_Set& parameters) {
  return static_cast<float>(parameters.slot<Slot::shading_shadow_softness>().value());
}

}  // namespace

Layer<float> inner_view(const Layer_Holder& bordered, int64_t width, int64_t height) {
  Layer<float> view = layer_view<float>(bordered);
  view.width = width;
  view.height = height;
  view.origin_x = bordered.origin_x + 3;
  view.origin_y = bordered.origin_y + 3;
  // Skips 3 whole rows and 3 floats of 4 bytes each (12 bytes), so that pixel (0, 0) of the view
  // is pixel (3, 3) of the bordered layer.
  view.pixels = advance_bytes(view.pixels, 3 * view.row_bytes + 3 * 4);
  return view;
}

template <class T>
void Shadow_Stages<T>::point_shadow(const Render_Context& context, const Parameter_Set& parameters,
                                    const Pipeline_Values<T>& values, const Depth_Surface& surface,
                                    Shadow_Layers& shadows) {
  Kernel_Point_Shadow kernel;
  auto& in = kernel.parameters_in;
  in.depth = surface.depth;
  in.depth_scale = values.depth_scale;
  // With alpha on, the kernel treats pixels of depth 0 as empty.
  in.skip_zero_depth = values.alpha;
  in.translucency = translucency_of(parameters);
  in.shadow_softness = shadow_softness_of(parameters);
  in.light = values.point_light;
  kernel.execute(context);
  // The kernel may return no layer when the light casts no shadow; the view is then left empty.
  shadows.point_shadow_layer = std::move(kernel.shadow_layer);
  shadows.point_translucency_layer = std::move(kernel.translucent_shadow_layer);
  if (shadows.point_shadow_layer != nullptr) {
    shadows.point_shadow = layer_view<float>(*shadows.point_shadow_layer);
  }
  if (shadows.point_translucency_layer != nullptr) {
    shadows.point_translucency_shadow = layer_view<float>(*shadows.point_translucency_layer);
  }
}

template <class T>
void Shadow_Stages<T>::directional_shadow(const Render_Context& context,
                                          const Parameter_Set& parameters,
                                          const Pipeline_Values<T>& values,
                                          const Depth_Surface& surface, Shadow_Layers& shadows) {
  Kernel_Directional_Shadow kernel;
  auto& in = kernel.parameters_in;
  in.depth_with_border = surface.depth_with_border;
  in.depth_scale = values.depth_scale;
  in.skip_zero_depth = values.alpha;
  in.translucency = translucency_of(parameters);
  in.shadow_softness = shadow_softness_of(parameters);
  in.light = values.direct_light;
  kernel.execute(context);
  shadows.directional_shadow_layer = std::move(kernel.shadow_layer);
  shadows.directional_translucency_layer = std::move(kernel.translucent_shadow_layer);
  // The unbordered depth's size, so that the inner views cover exactly the frame's w × h pixels.
  const int64_t w = surface.depth.width;
  const int64_t h = surface.depth.height;
  if (shadows.directional_shadow_layer != nullptr) {
    shadows.directional_shadow = inner_view(*shadows.directional_shadow_layer, w, h);
  }
  if (shadows.directional_translucency_layer != nullptr) {
    shadows.directional_translucency_shadow =
        inner_view(*shadows.directional_translucency_layer, w, h);
  }

  // Both runs always; a run over an absent layer does nothing.
  Kernel_Smooth_Shadows smoothing;
  // One parameter block serves both runs; only the shadow view, the pass count and the opaque flag
  // change between them.
  auto& smooth = smoothing.parameters_in;
  smooth.depth = surface.depth;
  smooth.depth_scale = values.depth_scale;
  smooth.skip_zero_depth = values.alpha;
  const int64_t softness = values.direct_light.softness;
  const float scale_y = surface.depth.scale_y;
  smooth.shadow = shadows.directional_shadow;
  // The number of passes depends on the light's softness and on the depth's vertical scale.
  smooth.passes = smooth_shadows_opaque_passes(softness, scale_y);
  smooth.opaque = true;
  smoothing.execute(context);
  smooth.shadow = shadows.directional_translucency_shadow;
  // in.shadow_softness is the value already filled in for the directional kernel above.
  smooth.passes = smooth_shadows_translucent_passes(softness, in.shadow_softness, scale_y);
  smooth.opaque = false;
  smoothing.execute(context);
}

template <class T>
void Shadow_Stages<T>::show_shadows(const Render_Context& context, const Shadow_Layers& shadows,
                                    const Layer<T>& output) {
  // Either view may be empty when its light cast no shadow.
  Kernel_Show_Render_Mode_Shadows<Layer<T>, Implementation_Cpu> view;
  view.parameters_in.directional_shadow = shadows.directional_shadow;
  view.parameters_in.point_shadow = shadows.point_shadow;
  view.parameters_in.output = output;
  view.execute(context);
}

// Explicit instantiations for every host pixel type, matching the extern template declarations in
// the header.
#define BREL_INSTANCES(P) template struct Shadow_Stages<P>;
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
