#pragma once

// Texture layers of a render: how a layer parameter's texture is found in the layer map and
// viewed as the frame's pixel type, and the builders of the two records that bundle textures
// with their scalar settings for the refraction and caustics stages and for the occlusion and
// final stages.

#include "effect/layer_guard.h"

#include "base/kernel.h"
#include "base/layer.h"
#include "base/layer_description.h"
#include "base/parameter.h"
#include "kernel/render_records.h"

namespace brel {

class Parameter_Set;

// The texture of a layer parameter: the map's entry under the parameter's identifier. A
// parameter without an entry gets a default one, inserted into `layers`, so an absent texture
// is an empty view and the lookup never fails.
template <class T>
Layer<T> texture_view(Layer_Map& layers, const Layer_Parameter& parameter) {
  return layer_view<T>(layers[parameter.description().identifier]);
}

// Each builder looks its textures up in its own copy of the map; what the lookups insert is
// discarded with it.
template <class T>
Refraction_Parameter<T, Implementation_Cpu> prepare_refraction_parameter(
    const Parameter_Set& parameters, Layer_Map layers);

template <class T>
Environment_Parameter<T> prepare_environment_parameter(const Parameter_Set& parameters,
                                                       Layer_Map layers);

}  // namespace brel
