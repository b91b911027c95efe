/*
 * Renders the demo scene through the plug-in library on a simulated host, stores and loads the
 * resulting frames as reference files, and measures how far a render is from its reference.
 * render_every_mode loads one library, sets the parameters, fills the input frame and three
 * textures, then renders each popup mode in turn and reads the output world back as straight RGBA.
 * reference_path, write_reference and read_reference map a mode and depth to a PNG or gzip file
 * and back. compare walks two frames channel by channel into a Comparison, which passes judges
 * against threshold, allowed_share and hard_fail.
 */
#include "support/demo_references.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "demo_scene.h"
#include "frame_io.h"
#include "image_io.h"
#include "param_setting.h"
#include "plugin_driver.h"
#include "simulated_host.h"

namespace brel::test::references {

namespace {

using lumbrix::Channel_Order;
using lumbrix::Host_Kind;

// The host's own channel order for the depth.
Channel_Order order_of(Host_Kind host) {
  // The demo is filled and the output read back in this same order, so a Frame always comes out as
  // straight RGBA whatever the host.
  return host == Host_Kind::after_effects ? Channel_Order::argb : Channel_Order::bgra;
}

// One row of straight RGBA floats at a time goes into a reused buffer, which fill_world_rows
// converts to the world's depth and channel order.
void fill_demo(PF_EffectWorld& world, lumbrix::Demo_Layer layer, int bits, Channel_Order order) {
  std::vector<float> row(static_cast<size_t>(width) * 4);
  for (int32_t y = 0; y < height; ++y) {
    lumbrix::demo_row(layer, width, height, y, row.data());
    lumbrix::fill_world_rows(world, bits, order, y, 1, row.data());
  }
}

std::string describe(Host_Kind host, int bits) {
  return host_name(host) + ", " + std::to_string(bits) + " bits";
}

// Turns a failing PF_Err into an exception of the form "where: what answered N", so a failure
// names the host, the depth and the step.
void check(PF_Err err, const std::string& what, const std::string& where) {
  if (err != PF_Err_NONE) {
    throw std::runtime_error(where + ": " + what + " answered " + std::to_string(err));
  }
}

}  // namespace

std::string host_name(Host_Kind host) {
  return host == Host_Kind::after_effects ? "After Effects" : "Premiere Pro";
}

// The popup exists only after both set-ups succeed; the host and driver are destroyed on return,
// which is why this must not overlap another loaded host.
std::vector<std::string> render_modes() {
  sim::Simulated_Host host(sim::Host_Identity::after_effects());
  sim::Plugin_Driver driver(host, LUMBRIX_PLUGIN_PATH);
  check(driver.global_setup(), "global set-up", "listing the render modes");
  check(driver.params_setup(), "parameter set-up", "listing the render modes");
  return lumbrix::popup_items(host.parameters(),
                              lumbrix::find_slot(host.parameters(), "render mode"));
}

std::vector<Frame> render_every_mode(Host_Kind host_kind, int bits, int32_t threads) {
  sim::Simulated_Host host(host_kind == Host_Kind::after_effects
                               ? sim::Host_Identity::after_effects()
                               : sim::Host_Identity::premiere());
  // Set before the driver loads the library.
  host.set_thread_count(threads);
  sim::Plugin_Driver driver(host, LUMBRIX_PLUGIN_PATH);
  const std::string where = describe(host_kind, bits);
  check(driver.global_setup(), "global set-up", where);
  check(driver.params_setup(), "parameter set-up", where);
  auto& parameters = host.parameters();
  // Settings go in only after parameter set-up, since the slots exist only from then on.
  for (const auto& [key, value] : lumbrix::demo_settings()) {
    lumbrix::apply_setting(parameters, key, value, width, height);
  }

  const Channel_Order order = order_of(host_kind);
  // The depth pass is the rendered input; its pixel format follows from host, depth and order.
  fill_demo(
      *driver.set_frame(width, height, lumbrix::pixel_format_for(host_kind, bits, order)).get(),
      lumbrix::Demo_Layer::depth_pass, bits, order);
  const std::pair<const char*, lumbrix::Demo_Layer> textures[] = {
      {"surface color texture", lumbrix::Demo_Layer::surface},
      {"environmental layer", lumbrix::Demo_Layer::environment},
      {"background", lumbrix::Demo_Layer::background}};
  for (const auto& [name, layer] : textures) {
    fill_demo(*driver.set_texture(name, width, height).get(), layer, bits, order);
  }

  // Frames are pushed in popup order, which matches render_modes because both read the same popup.
  std::vector<Frame> frames;
  // The modes from this host: a second loaded library would set the first one up anew.
  for (const std::string& mode :
       lumbrix::popup_items(parameters, lumbrix::find_slot(parameters, "render mode"))) {
    const std::string at = describe(host_kind, bits) + ", \"" + mode + "\"";
    lumbrix::apply_setting(parameters, "render mode", mode, width, height);
    // After Effects renders through the smart render, Premiere Pro through the classic one:
    // both commands reach every reference.
    if (host_kind == Host_Kind::after_effects) {
      check(driver.smart_pre_render(), "the smart pre-render", at);
      check(driver.smart_render(), "the smart render", at);
    } else {
      check(driver.render(), "the classic render", at);
    }
    // An escaped exception or anything the host still holds fails the mode even when every command
    // answered success.
    if (driver.escaped_exceptions() != 0 || !host.imbalance().empty()) {
      throw std::runtime_error(at + ": the library left behind: " + host.imbalance());
    }
    // 96 x 54 pixels x 4 channels = 20,736 floats.
    Frame frame(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y) {
      lumbrix::read_world_row(*driver.output().get(), bits, order, y,
                              frame.data() + static_cast<size_t>(y) * width * 4);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string reference_path(const std::string& folder, const std::string& mode, int bits) {
  std::string name = mode;
  for (char& c : name) {
    // Mode "all" at 16 bits gives FOLDER/all-16.png; at 32 bits it gives FOLDER/all-float.gz.
    c = c == ' ' ? '-' : c;
  }
  // Appended piece by piece: GCC 12 takes "-" + std::string for an overlapping copy.
  std::string path = folder + "/" + name + "-";
  path += bits == 32 ? "float.gz" : std::to_string(bits) + ".png";
  return path;
}

void write_reference(const std::string& path, int bits, const Frame& frame) {
  if (bits != 32) {
    lumbrix::Image image(width, height, bits);
    image.rgba = frame;
    lumbrix::write_image(path, image, lumbrix::Png_Compression::smallest);
    return;
  }
  // "wb9" asks for the strongest compression; gzclose runs on every exit, the throw included.
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> file(gzopen(path.c_str(), "wb9"), gzclose);
  std::vector<unsigned char> bytes(frame.size() * 4);
  for (size_t i = 0; i < frame.size(); ++i) {
    uint32_t word;
    // The float's bits are emitted least significant byte first, so the file is little-endian on
    // any machine.
    std::memcpy(&word, &frame[i], 4);
    for (int b = 0; b < 4; ++b) {
      bytes[i * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
    }
  }
  // A failed gzopen leaves a null pointer, checked before gzwrite touches it.
  if (!file || gzwrite(file.get(), bytes.data(), static_cast<unsigned>(bytes.size())) !=
                   static_cast<int>(bytes.size())) {
    throw std::runtime_error("cannot write " + path);
  }
}

Frame read_reference(const std::string& path, int bits) {
  if (bits != 32) {
    lumbrix::Image image = lumbrix::read_image(path);
    if (image.width != width || image.height != height || image.bits != bits) {
      throw std::runtime_error(path + " is not a " + std::to_string(width) + " x " +
                               std::to_string(height) + " " + std::to_string(bits) + "-bit PNG");
    }
    if (bits == 16) {
      // Back to the world's code, then to its fraction of white, as the world reads.
      for (float& value : image.rgba) {
        // The PNG was stored at white 65535; scaling by 32768 and rounding restores the exact
        // world code, so code 16384 reads back as exactly 0.5.
        value = std::round(value * 32768.0f) / 32768.0f;
      }
    }
    return image.rgba;
  }
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> file(gzopen(path.c_str(), "rb"), gzclose);
  Frame frame(static_cast<size_t>(width) * height * 4);
  // One spare byte: a longer file reads more than a frame and fails the size check rather than
  // being cut short.
  std::vector<unsigned char> bytes(frame.size() * 4 + 1);
  const int read =
      file ? gzread(file.get(), bytes.data(), static_cast<unsigned>(bytes.size())) : -1;
  // Also catches a failed open (-1) and a gzread error.
  if (read != static_cast<int>(frame.size() * 4)) {
    throw std::runtime_error("cannot read " + path + " as " + std::to_string(width) + " x " +
                             std::to_string(height) + " float RGBA");
  }
  for (size_t i = 0; i < frame.size(); ++i) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word |= static_cast<uint32_t>(bytes[i * 4 + b]) << (8 * b);
    }
    std::memcpy(&frame[i], &word, 4);
  }
  return frame;
}

bool Comparison::passes() const {
  // With 5,184 pixels, 0.002 allows 10.368, so at most 10 differing pixels; a NaN largest fails
  // because NaN <= hard_fail is false.
  return largest <= hard_fail &&
         static_cast<double>(differing_pixels) <= allowed_share * static_cast<double>(pixels);
}

std::string Comparison::describe() const {
  // largest_at counts channels; index 4000 is pixel 1000, shown as (40, 10) channel 0.
  const int64_t pixel = largest_at / 4;
  return std::to_string(differing_pixels) + " of " + std::to_string(pixels) +
         " pixels differ by more than " + std::to_string(threshold) + " (" +
         std::to_string(static_cast<int64_t>(allowed_share * static_cast<double>(pixels))) +
         " allowed); largest difference " + std::to_string(largest) + " at (" +
         std::to_string(pixel % width) + ", " + std::to_string(pixel / width) + ") channel " +
         std::to_string(largest_at % 4) + " (fails above " + std::to_string(hard_fail) + ")";
}

Comparison compare(const Frame& rendered, const Frame& reference) {
  Comparison result;
  result.pixels = static_cast<int64_t>(reference.size() / 4);
  if (rendered.size() != reference.size()) {
    // Frames of different sizes fail through the infinite largest, with no pixels counted.
    result.largest = std::numeric_limits<double>::infinity();
    return result;
  }
  for (size_t pixel = 0; pixel < reference.size(); pixel += 4) {
    bool differs = false;
    for (size_t i = pixel; i < pixel + 4; ++i) {
      const double expected = reference[i];
      // Above white the difference is relative: expected 4.0 against 4.001 gives 0.00025.
      const double difference = std::fabs(static_cast<double>(rendered[i]) - expected) /
                                std::max(1.0, std::fabs(expected));
      // A NaN on either side is the largest difference there is.
      if (!(difference <= result.largest) && !std::isnan(result.largest)) {
        result.largest =
            std::isnan(difference) ? std::numeric_limits<double>::quiet_NaN() : difference;
        result.largest_at = static_cast<int64_t>(i);
      }
      // A NaN channel also counts as differing, since it is never <= threshold.
      differs = differs || !(difference <= threshold);
    }
    result.differing_pixels += differs;
  }
  return result;
}

}  // namespace brel::test::references
