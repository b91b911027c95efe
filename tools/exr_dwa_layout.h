#pragma once

// A DWA block begins with the sizes of what it holds: how many 8 x 8 pixel blocks of its
// lossy channels, how many bytes of its run-length and of its other channels. The C++
// library's decoder believes them and takes whatever its pixels need beyond them from buffers
// this block did not fill: stale data of another block, or memory never written. A block whose
// sizes are not those of its own pixels is damaged.

#include <OpenEXR/openexr.h>

#include <cstdint>
#include <string>

namespace lumbrix {

class Exr_Bytes;

// What is wrong with the compressed DWA `block`, whose top-left pixel is (`left`, `top`), of a
// part with `channels`, or "": the sizes it holds against those its pixels take. What the
// decoder refuses by itself (a header cut short, an unknown version) is left to it.
std::string dwa_layout_damage(const Exr_Bytes& bytes, const exr_chunk_info_t& block,
                              const exr_attr_chlist_t& channels, int64_t left, int64_t top);

}  // namespace lumbrix
