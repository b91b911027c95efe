// Whole frames held to stored references: the demo scene rendered through the plug-in library
// in every render mode, at 8 and 16 bits and in float, under After Effects and Premiere Pro, at
// every vector level the processor supports, compared pixel by pixel. The rule (threshold,
// allowed share, hard fail) and the measurements behind it are in support/demo_references.h;
// the second test shows both of its ends.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "support/demo_references.h"
#include "support/plugin_fixture.h"
#include "support/vector_levels.h"

namespace {

namespace refs = brel::test::references;
using lumbrix::Host_Kind;

std::string depth_name(int bits) {
  return bits == 32 ? "float" : std::to_string(bits) + "-bit";
}

// At every vector level the processor supports, plain first: a fault in a plain rule that the
// vector lanes do not share shows in the frames too, not only in the kernels' own tests.
TEST(Plugin_Library_References,
     EveryRenderModeAtEveryDepthAndVectorLevelMatchesItsReferenceUnderBothHosts) {
  const brel::test::Home home;  // for the library's log and crash report
  const std::vector<std::string> modes = refs::render_modes();
  ASSERT_EQ(modes.size(), 8u);
  brel::test::at_every_vector_level<brel::test::Plugin_Vector_Level>([&](brel::Vector_Level level) {
    for (const Host_Kind host : {Host_Kind::after_effects, Host_Kind::premiere_pro}) {
      for (const int bits : refs::depths) {
        // One host thread: the frames agree at any count (measured at 1, 2, 4 and 8), and with
        // the machine's processors all busy a render on several host threads waits several
        // times as long.
        const std::vector<refs::Frame> frames = refs::render_every_mode(host, bits, 1);
        ASSERT_EQ(frames.size(), modes.size());
        double largest = 0.0;
        int64_t differing = 0;
        for (size_t m = 0; m < modes.size(); ++m) {
          const std::string at =
              refs::host_name(host) + ", " + depth_name(bits) + ", \"" + modes[m] + "\"";
          refs::Frame reference;
          try {
            reference = refs::read_reference(
                refs::reference_path(LUMBRIX_REFERENCES_DIR, modes[m], bits), bits);
          } catch (const std::exception& e) {
            ADD_FAILURE() << at << ": " << e.what();
            continue;
          }
          const refs::Comparison comparison = refs::compare(frames[m], reference);
          EXPECT_TRUE(comparison.passes()) << at << ": " << comparison.describe();
          largest = std::max(largest, comparison.largest);
          differing = std::max(differing, comparison.differing_pixels);
        }
        // The measure of the run-to-run differences, build by build.
        std::cout << brel::vector_level_name(level) << ", " << refs::host_name(host) << ", "
                  << depth_name(bits) << ": largest difference from the references " << largest
                  << ", at most " << differing << " pixels beyond the threshold in a mode\n";
      }
    }
  });
}

// The code of a fraction of white at a depth, and back: a planted change is one the world can
// hold.
float quantised(float value, int bits) {
  if (bits == 32) {
    return value;
  }
  const float white = bits == 8 ? 255.0f : 32768.0f;
  return std::round(value * white) / white;
}

// Both ends of the rule, on the stored "all" frame at each depth. The last bits in which renders
// on several host threads differ (the caustics' and the point shadow's additions in the workers'
// order, measured in support/demo_references.h) are at most two float steps (1.2e-7) in up to
// 5.5 % of the pixels and one 16-bit code (3.1e-5) in a few pixels: below the threshold of
// 1e-4, so two float steps in every channel and one 16-bit code in every pixel pass, as do 8-bit
// channels rounded the other way in as many pixels as allowed. One pixel off by 0.01 lies beyond
// the hard fail of 0.005 and fails at every depth and in every channel; so do one more pixel of
// one 8-bit code and a channel that is not a number.
TEST(Plugin_Library_References, TheRuleLetsTheLastBitsPassAndCatchesOnePixelOffByAHundredth) {
  constexpr int64_t pixels = int64_t{refs::width} * refs::height;
  const auto allowed = static_cast<int64_t>(refs::allowed_share * pixels);
  ASSERT_EQ(allowed, 10);
  for (const int bits : refs::depths) {
    const refs::Frame reference =
        refs::read_reference(refs::reference_path(LUMBRIX_REFERENCES_DIR, "all", bits), bits);
    const std::string depth = depth_name(bits);

    if (bits != 8) {
      refs::Frame last_bits = reference;
      for (size_t i = 0; i < last_bits.size(); i += bits == 32 ? 1 : 4) {
        last_bits[i] = bits == 32 ? std::nextafter(std::nextafter(last_bits[i], 2.0f), 2.0f)
                                  : last_bits[i] + (last_bits[i] < 1.0f ? 1.0f : -1.0f) / 32768;
      }
      EXPECT_TRUE(refs::compare(last_bits, reference).passes()) << depth;
    }

    // One code the other way, in pixels spread over the frame.
    const auto rounded_otherwise = [&](int64_t count) {
      refs::Frame frame = reference;
      for (int64_t n = 0; n < count; ++n) {
        float& red = frame[static_cast<size_t>(n * (pixels / count) * 4)];
        red += (red < 0.5f ? 1.0f : -1.0f) / 255;
      }
      return frame;
    };
    if (bits == 8) {
      EXPECT_TRUE(refs::compare(rounded_otherwise(allowed), reference).passes());
      EXPECT_FALSE(refs::compare(rounded_otherwise(allowed + 1), reference).passes());
    }

    // One pixel in the middle of the frame, off by a hundredth in one channel.
    const size_t middle =
        (static_cast<size_t>(refs::height / 2) * refs::width + refs::width / 2) * 4;
    for (size_t channel = 0; channel < 4; ++channel) {
      refs::Frame off = reference;
      float& value = off[middle + channel];
      value = quantised(value + (value < 0.5f ? 0.01f : -0.01f), bits);
      const refs::Comparison comparison = refs::compare(off, reference);
      EXPECT_FALSE(comparison.passes()) << depth << " channel " << channel;
      EXPECT_EQ(comparison.differing_pixels, 1) << depth;
    }
    refs::Frame not_a_number = reference;
    not_a_number[middle] = std::nanf("");
    EXPECT_FALSE(refs::compare(not_a_number, reference).passes()) << depth;
    EXPECT_FALSE(refs::compare(reference, not_a_number).passes()) << depth;
    EXPECT_TRUE(refs::compare(reference, reference).passes()) << depth;
  }
}

}  // namespace
