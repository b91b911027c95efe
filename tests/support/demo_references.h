#pragma once

// Whole frames held to stored references: the demo scene, small, rendered through the plug-in
// library on the simulated host in every render mode, at every channel depth, under After
// Effects and Premiere Pro. scripts/regenerate-references writes the references with the same
// code that the tests compare with.
//
// Files, one per render mode and depth (both hosts give the same bits, so they share it), named
// by the mode with blanks as dashes:
//   MODE-8.png      8-bit PNG, the world's channels as they are
//   MODE-16.png     16-bit PNG of the world's channels (white 32768) scaled to white 65535, the
//                   nearest code; the codes of 0 .. 32768 are distinct, so they map back exactly
//   MODE-float.gz   gzip of the raw little-endian float RGBA rows, top row first

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace brel::test::references {

// Small enough that the references take a few hundred KB in all: float frames of the scene's
// fine textures hardly compress.
inline constexpr int32_t width = 96;
inline constexpr int32_t height = 54;

inline constexpr int depths[] = {8, 16, 32};

// One render of the frame: straight RGBA, channel after channel, as fractions of white (the
// world's channel divided by 255 or 32768; float as it is).
using Frame = std::vector<float>;

// The items of the "render mode" popup, in their order. Loads the library on a host of its own:
// not while another host has it loaded.
std::vector<std::string> render_modes();

// The frame rendered in every render mode (in `render_modes` order) by one loaded library,
// with the demo scene's settings, on `threads` host threads: under After Effects through the
// smart render, under Premiere Pro through the classic render. Throws std::runtime_error naming
// the host, the depth and the mode when a command fails or the library leaves anything behind.
std::vector<Frame> render_every_mode(lumbrix::Host_Kind host, int bits, int32_t threads);

// The file of a mode and depth, inside `folder`.
std::string reference_path(const std::string& folder, const std::string& mode, int bits);

void write_reference(const std::string& path, int bits, const Frame& frame);
// Throws std::runtime_error naming the file when it is missing, unreadable or of another size.
Frame read_reference(const std::string& path, int bits);

std::string host_name(lumbrix::Host_Kind host);

// How far a render is from its reference, channel by channel in fractions of white (float
// channels above white relative to the reference's value, whose last bits weigh more).
struct Comparison {
  int64_t pixels = 0;
  int64_t differing_pixels = 0;  // with a channel more than `threshold` away
  double largest = 0.0;          // NaN where a channel is not a number
  int64_t largest_at = 0;        // the channel's index in the frame
  bool passes() const;
  std::string describe() const;
};

// The rule, and why (the tests show both ends):
// - The point shadow adds its splats outside the workers' tiles atomically, in whatever order
//   the plug-in's workers come, so it, and the caustics and whole renders that use it, differ
//   from render to render in the last bits. Measured over 1, 2, 4 and 8 host threads
//   and the release, baseline and sanitizer builds: by one float step (at most 1.2e-7) in up to
//   5% of the pixels of the float frames, by one code (3.1e-5) in single pixels of the 16-bit
//   frames, never in the 8-bit frames. That far off is no difference: `threshold` is three
//   16-bit codes.
// - An 8-bit channel can still round the other way by one code (0.0039) when a float value
//   lies that close to the middle between two codes: a few such pixels may differ.
// - Anything further off is a fault however rare: `hard_fail` lies above one 8-bit code, at
//   half the 0.01 that one pixel off must be caught by at every depth.
inline constexpr double threshold = 1e-4;
inline constexpr double allowed_share = 0.002;  // of the pixels: 10 of 96 x 54
inline constexpr double hard_fail = 0.005;

Comparison compare(const Frame& rendered, const Frame& reference);

}  // namespace brel::test::references
