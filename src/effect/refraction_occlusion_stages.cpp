/*
 * Runs the refraction and environmental occlusion kernels of one frame and stores their layers and
 * views in the caller's results record. The refraction layer is moved out of a local kernel, while
 * the occlusion kernel itself lives in the results. Either way, each view stays valid for as long
 * as the results record does.
 */
#include "effect/refraction_occlusion_stages.h"

#include <utility>

namespace brel {

template <class T>
void Refraction_Occlusion_Stages<T>::refraction(const Render_Context& context,
                                                const Pipeline_Values<T>& values,
                                                const Depth_Surface& surface,
                                                const Layer<RGB32f>& caustics_image,
                                                Refraction_Occlusion_Results<T>& results) {
  Kernel_Refraction<Layer<T>, Implementation_Cpu> kernel;
  auto& in = kernel.parameters_in;
  in.lit_background = caustics_image;
  in.depth = surface.depth;
  in.normals = layer_view<Vector_3<float>>(*surface.normal_layer);
  in.transparency = values.transparency;
  in.refraction = values.refraction;
  kernel.execute(context);
  // The layer is moved out before the local kernel is destroyed on return, and the view is taken
  // from the moved-to owner so that it does not dangle.
  results.refraction_layer = std::move(kernel.refraction_layer);
  results.refraction = results.refraction_layer != nullptr
                           ? layer_view<RGB32f>(*results.refraction_layer)
                           : Layer<RGB32f>{};
}

template <class T>
void Refraction_Occlusion_Stages<T>::environmental_occlusion(
    const Render_Context& context, const Pipeline_Values<T>& values, const Depth_Surface& surface,
    Refraction_Occlusion_Results<T>& results) {
  // This kernel lives in `results` rather than on the stack, so its `result` layer outlives this
  // call and `results.occlusion` keeps pointing at live pixels.
  auto& kernel = results.occlusion_kernel;
  auto& in = kernel.parameters_in;
  in.depth = surface.depth;
  in.normals = layer_view<Vector_3<float>>(*surface.normal_layer);
  in.environment = values.environment;
  // With alpha clipping or fading active, pixels of zero depth are passed to the kernel as ones to
  // skip.
  in.skip_zero_depth = values.alpha;
  kernel.execute(context);
  results.occlusion = kernel.result != nullptr ? layer_view<float>(*kernel.result) : Layer<float>{};
}

#define BREL_INSTANCES(P) template struct Refraction_Occlusion_Stages<P>;
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
