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
// - Renders on several host threads differ in the last bits: two stages add in an order that
//   depends on the plug-in's workers, which an ordered sum would fix for no visible gain.
//   Measured on the demo scene in "all", renders on 8 host threads (and 2, 4 and 16) against
//   each other and against a render on one, at this size and at the renderer's 960 x 540, in
//   the release and sanitizer builds, each stage alone:
//   - The caustics rasteriser, whose workers add their triangles' rows into the shared buffer
//     under row locks (or atomically), differs from render to render: by one or two float
//     steps (at most 1.2e-7) in up to 287 of the 5,184 pixels here (5.5 %) and up to 367 of the
//     518,400 at 960 x 540, by one 16-bit code (3.1e-5) in up to 4 pixels at 960 x 540 (none
//     here), never at 8 bits. (Point shadow off, caustics on.) The same with both at work, in
//     "all" at 960 x 540, ten renders on 8 threads each way, pair by pair, on a quiet machine
//     and on one whose every processor was busy with other work: float frames differed in 0,
//     57, 303 or 360 pixels quietly and 0, 57, 310 or 367 under load, always by one or two
//     steps; 16-bit frames in 0 to 2 pixels either way (up to 4 in other loaded runs), by one
//     code.
//   - The point shadow, whose workers sum their splats near the light apart and add the sums
//     together afterwards, gave one frame in every render on a thread count (40 renders on 8,
//     12 on 2, 4 and 16), but one that differs from the render on one thread: by one float step
//     (at most 6e-8) in up to 36 of the 518,400 pixels at 960 x 540 (none here), in float
//     frames only. (Point shadow on, caustics off.)
//   Renders on one host thread, as the tests make, agreed with each other in every case. That
//   far off is no difference: `threshold` is three 16-bit codes.
// - An 8-bit channel can still round the other way by one code (0.0039) when a float value
//   lies that close to the middle between two codes: a few such pixels may differ.
// - Anything further off is a fault however rare: `hard_fail` lies above one 8-bit code, at
//   half the 0.01 that one pixel off must be caught by at every depth.
inline constexpr double threshold = 1e-4;
inline constexpr double allowed_share = 0.002;  // of the pixels: 10 of 96 x 54
inline constexpr double hard_fail = 0.005;

Comparison compare(const Frame& rendered, const Frame& reference);

}  // namespace brel::test::references
