/*
 * Runs the CPU caustics kernel over the surface colour in output, lit by the point and direct
 * lights, and keeps the buffer the kernel produces. The fill kernel then turns that buffer, in
 * place, into the background plus the caustic light that lands on it. show_caustics writes the
 * filled image to the output for the caustix-only mode. In Caustics_Image, the buffer owns the
 * memory and the image is only a view into it, so the view is valid only while the buffer lives.
 */
#include "effect/caustics_stages.h"

#include <utility>

#include "effect/parameter_set.h"
#include "effect/pipeline_layers.h"
#include "kernel/kernel_caustics_cpu.h"
#include "kernel/kernel_fill_caustics_cpu.h"
#include "kernel/kernel_show_render_mode_caustics_cpu.h"

namespace brel {

// The origin and the pixel pointer both move by two elements, so buffer column 2 becomes image
// column 0: for a width of 100 the buffer has 104 columns, and the view covers columns 2 to 101.
Layer<RGB32f> caustics_image_view(const Layer_Holder& buffer, int64_t width, int64_t height) {
  Layer<RGB32f> view = layer_view<RGB32f>(buffer);
  view.width = width;
  view.height = height;
  view.origin_x = buffer.origin_x + 2;
  view.pixels = view.pixels + 2;
  return view;
}

template <class T>
void Caustics_Stages<T>::caustics(const Render_Context& context, const Parameter_Set& parameters,
                                  Layer_Map& layers, const Pipeline_Values<T>& values,
                                  const Layer<T>& input, const Layer<T>& output,
                                  const Depth_Surface& surface, Caustics_Image& caustics) {
  // Both are cleared first, so a run that produces no buffer leaves an empty view rather than a
  // stale one pointing into a released buffer.
  caustics.image = Layer<RGB32f>{};
  caustics.buffer.reset();
  Kernel_Caustics<Layer<T>, Implementation_Cpu> kernel;
  auto& in = kernel.parameters_in;
  in.image = output;
  in.background = texture_view<T>(layers, parameters.slot<Slot::background>());
  in.transparency_texture = texture_view<T>(layers, parameters.slot<Slot::transparency_texture>());
  in.glossiness_texture =
      texture_view<T>(layers, parameters.slot<Slot::glossiness_amount_texture>());
  in.depth = surface.depth;
  in.normals = layer_view<Vector_3<float>>(*surface.normal_layer);
  in.point_light = values.point_light;
  in.direct_light = values.direct_light;
  in.refraction = values.refraction;
  in.falloff_distance = values.depth_scale;
  in.gamma = static_cast<float>(parameters.slot<Slot::gamma_correction>().value());
  in.caustics_amount = values.caustix;
  in.caustics_antialias = values.quality.caustics_quality;
  in.transparency = values.transparency;
  in.glossiness = static_cast<float>(parameters.slot<Slot::glossiness>().value());
  in.alpha_clipping = values.alpha;
  in.discontinuity_detection = parameters.slot<Slot::discontinuity_detection>().value();
  in.discontinuity_threshold =
      static_cast<float>(parameters.slot<Slot::discontinuity_threshold>().value());
  in.colorize = static_cast<float>(parameters.slot<Slot::colorize>().value());
  kernel.execute(context);
  // The kernel may produce no buffer, and then the image stays empty.
  caustics.buffer = std::move(kernel.caustics_buffer);
  if (caustics.buffer != nullptr) {
    caustics.image = caustics_image_view(*caustics.buffer, input.width, input.height);
  }

  Kernel_Fill_Caustics<Layer<T>, Implementation_Cpu> fill;
  fill.parameters_in.background = in.background;
  if (caustics.buffer != nullptr) {
    // The fill is given the whole buffer, border columns included, not the shifted image view.
    fill.parameters_in.caustics_buffer = layer_view<RGB32f>(*caustics.buffer);
  }
  fill.parameters_in.gamma = in.gamma;
  // caustics_are_drawn, applied to the same kernel inputs, decides whether the fill adds caustic
  // light or lays down the background alone.
  fill.parameters_in.integrate = caustics_are_drawn(in);
  fill.execute(context);
}

template <class T>
void Caustics_Stages<T>::show_caustics(const Render_Context& context,
                                       const Parameter_Set& parameters,
                                       const Caustics_Image& caustics, const Layer<T>& output) {
  // If no buffer was made, caustics.image is an empty view.
  Kernel_Show_Render_Mode_Caustics<Layer<T>, Implementation_Cpu> view;
  view.parameters_in.caustics = caustics.image;
  view.parameters_in.output = output;
  view.parameters_in.gamma = static_cast<float>(parameters.slot<Slot::gamma_correction>().value());
  view.execute(context);
}

#define BREL_INSTANCES(P) template struct Caustics_Stages<P>;
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
