#pragma once

// How a gatherer averages a texture over a pixel's footprint, one mode per item of the antialias
// popups ("off", "low", "sharp", "smooth": the 0-based item plus one). The box modes average
// boxes from a summed-area table of the texture: "off" one box around the pixel, "low" also the
// boxes between the pixel and three of its neighbours. The triangle modes integrate the
// footprint's triangles over the texture's mip pyramid, "sharp" with the sharp and "smooth" with
// the smooth edge rule. A value below "sharp" counts as a box mode, one above "smooth" as
// "smooth".

#include <cstdint>

namespace brel {

enum Gather_Mode : int32_t {
  gather_mode_off = 1,
  gather_mode_low = 2,
  gather_mode_sharp = 3,
  gather_mode_smooth = 4,
};

// True for the modes that average boxes from a summed-area table.
constexpr bool box_gather_mode(Gather_Mode mode) {
  return mode < gather_mode_sharp;
}

}  // namespace brel
