/*
 * Drives one randomised session of the effect library inside a simulated host, all from one seed.
 * It picks a host identity, a thread count and which utilities are missing, then runs global and
 * parameter set-up. After that it sets random and extreme control values, an input frame, textures
 * and at most one injected fault, and sends one to five random commands before closing any open
 * panel contexts. Every command goes through Host_Run::command. It checksums the input and texture
 * worlds and compares the answer with the expected code or the fault's. It also checks the host's
 * books, live handles, output padding and, for successful renders, the output's finiteness or
 * range. Failures gather in the Run_Result with the seed and command count, so a run can be
 * replayed.
 */
#include "host_run.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "param_setting.h"
#include "plugin_driver.h"
#include "simulated_host.h"
#include "value_draws.h"

namespace brel::fuzz {
namespace {

using sim::Host_Identity;
using sim::Plugin_Driver;
using sim::Simulated_Host;
using sim::Slot;
using sim::World;

// The driver writes this byte after every output row before any command; command checks it is
// still there after each render, so any write past a row's width shows.
constexpr std::byte padding_mark{0xA5};
// Used as the accepted colour range, -largest .. largest, in colour_setting.
constexpr float largest_float = std::numeric_limits<float>::max();

// ---- Values ----------------------------------------------------------------------------------

// A float channel: mostly ordinary colour, some of it wild.
enum class Content { ramp, colour, wide, special, bits };

// Draws uniformly from fixed non-finite, huge, denormal, signed-zero and small ordinary floats;
// the special content places these at a random spacing.
float special_float(Random& random) {
  return random.pick(std::vector<float>{
      std::numeric_limits<float>::quiet_NaN(), HUGE_VALF, -HUGE_VALF, 1e19f, -1e19f, 1e30f, -1e30f,
      largest_float, -largest_float, 1e-40f, -1e-40f, 1e-45f, 0.0f, -0.0f, 1.0f, 2.0f});
}

// Both flags start true and are only ever cleared by AND, so one offending channel marks the whole
// world; set_textures folds the records of textures in the frame's format into the frame's record.
struct Pixels_Record {
  bool finite = true;    // every float channel finite
  bool in_range = true;  // every channel within black .. white
};

// Fills a world of `bytes` per pixel (4, 8 or 16) with content of the given kind.
Pixels_Record fill_world(Random& random, World& world, int32_t bytes, Content content) {
  Pixels_Record record;
  PF_EffectWorld* w = world.get();
  // White per depth: 8-bit channels at 255, 16-bit at 32768, float at 1.0; integer channels store
  // the drawn value times this white.
  const float white = bytes == 4 ? 255.0f : (bytes == 8 ? 32768.0f : 1.0f);
  // For special content a channel gets a special float where x + 7y + c is a multiple of this: at
  // 1 every channel is special, at 64 about one in 64.
  const int32_t special_every = static_cast<int32_t>(random.between(1, 64));
  for (int32_t y = 0; y < w->height; ++y) {
    auto* row = static_cast<uint8_t*>(w->data) + static_cast<int64_t>(y) * w->rowbytes;
    for (int32_t x = 0; x < w->width; ++x) {
      for (int32_t c = 0; c < 4; ++c) {
        // Channels lie bytes / 4 apart within a pixel: with 8-byte pixels, channel 2 of pixel 3
        // starts at 3 × 8 + 2 × 2 = 28.
        uint8_t* at = row + x * bytes + c * (bytes / 4);
        if (content == Content::bits) {
          // Raw bits fill the channel, so float channels may hold NaN, infinities or denormals and
          // integer channels any value; such content reaches the read-back below unscaled.
          const uint64_t b = random.bits();
          std::memcpy(at, &b, static_cast<size_t>(bytes / 4));
          continue;
        }
        float value = 0.0f;
        switch (content) {
          case Content::ramp:
            // Channels 0 and 3 stay at 1; the others follow a diagonal ramp repeating every 64
            // steps, e.g. x = 10, y = 5, c = 1 gives 16 / 64 = 0.25.
            value = c == 0 || c == 3 ? 1.0f : static_cast<float>((x + y + c) % 64) / 64.0f;
            break;
          case Content::colour:
            value = static_cast<float>(random.real(0.0, 1.0));
            break;
          case Content::wide:
            // Wide values reach below black and above white; floats keep them, integer formats
            // clamp them below.
            value = static_cast<float>(random.real(-2.0, 3.0));
            break;
          // Only special content reaches here, since bits content continued above.
          default:
            value = (x + y * 7 + c) % special_every == 0 ? special_float(random)
                                                         : static_cast<float>(random.real(0, 1));
            break;
        }
        if (bytes == 16) {
          std::memcpy(at, &value, 4);
        } else {
          const float scaled = value * white;
          const float top = bytes == 8 ? 65535.0f : 255.0f;
          // NaN is unequal to itself and stores as 0; other values clamp to the format's full
          // range, which for 16-bit lies above white: 3.0 × 32768 = 98304 stores as 65535, so
          // in_range comes out false, while 8-bit clamps to 255, which is its white.
          const float stored = scaled != scaled ? 0.0f : std::clamp(scaled, 0.0f, top);
          if (bytes == 8) {
            // The cast truncates, so 0.9 stored in 8-bit becomes 0.
            const auto v = static_cast<uint16_t>(stored);
            std::memcpy(at, &v, 2);
          } else {
            *at = static_cast<uint8_t>(stored);
          }
        }
      }
    }
  }
  // What the stored channels are, read back.
  for (int32_t y = 0; y < w->height; ++y) {
    const auto* row = static_cast<const uint8_t*>(w->data) + static_cast<int64_t>(y) * w->rowbytes;
    // k runs over all four channels of every pixel in the row, at k × 4, k × 2 or k bytes for
    // float, 16-bit and 8-bit.
    for (int64_t k = 0; k < int64_t{w->width} * 4; ++k) {
      float value = 0.0f;
      if (bytes == 16) {
        std::memcpy(&value, row + k * 4, 4);
      } else if (bytes == 8) {
        uint16_t v;
        std::memcpy(&v, row + k * 2, 2);
        value = v;
      } else {
        value = row[k];
      }
      record.finite = record.finite && std::isfinite(value);
      // Integer channels are always finite, so for them only in_range can fail, and only 16-bit
      // values from 32769 to 65535 do so.
      record.in_range = record.in_range && value >= 0.0f && value <= white;
    }
  }
  return record;
}

// Folds every byte of rowbytes × height, the padding after each row included, into a 64-bit hash
// by xor then multiply; a missing world hashes to 0, so an unset input compares equal before and
// after a command.
uint64_t checksum(const World* world) {
  if (world == nullptr) {
    return 0;
  }
  const PF_EffectWorld* w = world->get();
  uint64_t hash = 1469598103934665603ull;
  const auto* bytes = static_cast<const uint8_t*>(w->data);
  const int64_t size = static_cast<int64_t>(w->rowbytes) * w->height;
  for (int64_t k = 0; k < size; ++k) {
    hash = (hash ^ bytes[k]) * 1099511628211ull;
  }
  return hash;
}

// ---- The run -----------------------------------------------------------------------------

const std::vector<PF_PixelFormat> after_effects_formats = {
    PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128, PF_PixelFormat_BGRA128};
// The formats each host carries; set_frame draws from the other host's list to send a format the
// host does not carry.
const std::vector<PF_PixelFormat> premiere_formats = {
    PrPixelFormat_BGRA_4444_8u, PrPixelFormat_BGRA_4444_16u, PrPixelFormat_BGRA_4444_32f,
    PrPixelFormat_ARGB_4444_8u};

// The fault a run injects and what a command answers when it strikes.
struct Fault {
  std::string description;
  // Stays PF_Err_NONE when inject_fault draws no fault; command then allows only the expected
  // answer.
  PF_Err answer = PF_Err_NONE;  // 0: no fault
};

// Host callbacks whose error codes the effect hands back as they are.
const std::vector<const char*> coded_callbacks = {
    sim::fn::checkout_param, sim::fn::iterate_generic, sim::fn::get_pixel_format, sim::fn::abort,
    sim::fn::progress,       sim::fn::update_param_ui, sim::fn::float_color};
// Codes injected into those callbacks and into the driver's checkouts; the command then accepts
// that same code as its answer.
const std::vector<PF_Err> host_codes = {PF_Err_INTERNAL_STRUCT_DAMAGED, PF_Err_INVALID_INDEX,
                                        PF_Err_BAD_CALLBACK_PARAM, PF_Interrupt_CANCEL,
                                        PF_Err_CANNOT_PARSE_KEYFRAME_TEXT};

// A suite as requested from the host, by name and version; fault case 11 removes, nulls or fails
// one of these.
struct Suite_Name {
  const char* name;
  int32_t version;
};
const std::vector<Suite_Name> after_effects_suites = {{kPFHandleSuite, 2},
                                                      {kPFWorldSuite, 2},
                                                      {kPFColorParamSuite, 1},
                                                      {kPFParamUtilsSuite, 2},
                                                      {kAEGPUtilitySuite, 7}};
const std::vector<Suite_Name> premiere_suites = {{kPFHandleSuite, 2},
                                                 {kPFParamUtilsSuite, 2},
                                                 {kPFPixelFormatSuite, 1},
                                                 {kPFUtilitySuite, 4},
                                                 {kPrSDKAppInfoSuite, 2}};

// State of one seed's run, carried from step to step: choose_host sets premiere_ and old_api_,
// which steer formats, suites and expected answers; set_frame and set_textures fill the records
// check_output and command read.
class Host_Run {
 public:
  // What a run set one control to.
  struct Setting {
    std::string text;      // "name = value", with the value the effect takes where it differs
    bool in_range = true;  // with the value taken, finite input must give finite output
    bool beyond = false;   // a slider's value beyond the slider's range
  };

  // random_ is seeded with the seed alone, so every draw of a run replays from it.
  Host_Run(uint64_t seed, const Run_Options& options)
      : seed_(seed), options_(options), random_(seed) {}

  Run_Result run();

 private:
  void say(const std::string& text) {
    if (options_.verbose) {
      std::cout << "  " << text << std::endl;
    }
  }
  // A failure does not stop the run; each records the seed, the commands sent so far and the
  // current command's name, which is enough to find and replay it.
  void fail(const std::string& text) {
    result_.failures.push_back("seed " + std::to_string(seed_) + ", command " +
                               std::to_string(result_.commands) + " (" + command_ + "): " + text);
  }

  Host_Identity choose_host();
  void set_parameters();
  // About one run in ten sets a few controls to the extremes of the types the host keeps them
  // in, which no conforming host sends.
  void set_extremes(std::map<int32_t, Setting>& settings);
  void set_frame();
  void set_textures();
  void inject_fault();
  // The effect panel as a host runs it: contexts opened and closed, and events with data that
  // is plausible or hostile.
  void panel_session();
  void event();
  void arbitrary_data();
  // The host closes every context still open, as when the panel goes away.
  void close_contexts();
  // Handles the effect holds between commands: one state block for each open context.
  int64_t expected_live_handles() const;
  // Sends one command and checks everything after it; `valid` is false for a render the
  // effect must refuse.
  void command(const std::string& name, const std::function<PF_Err()>& send, PF_Err expected,
               bool render);
  // Sends a render and fails the run when it takes longer than its frame's budget.
  PF_Err timed_render(const std::function<PF_Err()>& send);
  void check_output();

  uint64_t seed_;
  Run_Options options_;
  Random random_;
  Run_Result result_;
  std::string command_;

  std::unique_ptr<Simulated_Host> host_;
  std::unique_ptr<Plugin_Driver> driver_;
  // Set by choose_host for Premiere; selects the format lists, the suites faults target and how
  // pixel bytes are read.
  bool premiere_ = false;
  // Set only for the 12.4 host; a plain render then expects PF_Err_INTERNAL_STRUCT_DAMAGED.
  bool old_api_ = false;
  // Cleared in about 3% of runs; opening a context and the about command then expect
  // PF_Err_INTERNAL_STRUCT_DAMAGED.
  bool utils_present_ = true;
  PF_PixelFormat format_ = 0;
  PF_PixelFormat output_format_ = 0;
  // Bytes per pixel of format_; 0 for a format the host does not carry.
  int32_t bytes_ = 16;
  bool frame_valid_ = true;  // a render of this frame must succeed
  // Cleared by any setting outside its range; check_output then skips its checks.
  bool parameters_in_range_ = true;
  // Record of the input frame and of the textures in the frame's format.
  Pixels_Record pixels_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t threads_ = 1;
  std::string beyond_slider_;  // "; name = value (slot n)" for each
  // Worlds the driver holds; command checksums each before and after every command.
  std::vector<World*> textures_;
  // The single fault of the run, if any, which command allows as an answer.
  Fault fault_;
  // The event contexts of the panel; the effect keeps its state in their records.
  std::vector<std::unique_ptr<PF_ContextRecord>> contexts_;
};

// kind 0..19: 0 to 12 give After Effects (13 in 20), 13 to 18 Premiere (6 in 20), 19 a host of
// another id.
Host_Identity Host_Run::choose_host() {
  const int64_t kind = random_.between(0, 19);
  if (kind < 13) {
    // 13.28 is listed twice, so it is drawn one time in three.
    const std::vector<std::pair<A_short, A_short>> versions = {{13, 28}, {13, 28}, {13, 0},
                                                               {12, 5},  {18, 2},  {12, 4}};
    const auto version = random_.pick(versions);
    // Of the listed versions only 12.4 sets old_api_.
    old_api_ = version.first == 12 && version.second < 5;
    return Host_Identity::after_effects(version.first, version.second);
  }
  if (kind < 19) {
    premiere_ = true;
    return Host_Identity::premiere(13, 4,
                                   {static_cast<uint32_t>(random_.between(12, 25)),
                                    static_cast<uint32_t>(random_.between(0, 5)), 0});
  }
  return Host_Identity::other(0x58585858, 13, 28);
}

// A number as a run's report shows it: in its shortest exact form.
template <class T>
std::string number_text(T value) {
  char text[32];
  // to_chars without a format gives the shortest text that reads back to the same value; 32
  // characters hold that for any double or float.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// " (taken as X)" where the effect takes another value than the one a run sent.
template <class T>
std::string taken_note(T value, T taken) {
  // NaN never equals itself, so a NaN value always gets a note; value 5 taken as 1 gives " (taken
  // as 1)".
  if (taken == value) {
    return "";
  }
  std::string note = " (taken as ";
  note += number_text(taken);
  return note + ")";
}

// The entry the effect takes of a popup, whose host item may lie outside 1 .. items.
std::string effective_item(const sim::Parameter_Store& store, int32_t slot) {
  const std::vector<std::string> items = lumbrix::popup_items(store, slot);
  const sim::Parameter_Store::Stored_Param& p = store.at(slot);
  const int32_t item = effective_value<int32_t>(
      p.value.pd.value, 1, static_cast<int32_t>(items.size()), p.definition.u.pd.dephault);
  // Host popup items count from 1, so the taken item minus one indexes the names list.
  return items[static_cast<size_t>(item - 1)];
}

// What a run set a control to, with the value the effect takes of it where that differs.
Host_Run::Setting float_setting(const PF_ParamDef& d, double value) {
  const PF_FloatSliderDef& fs = d.u.fs_d;
  // The host keeps the range in float; the effect compares with its own double range, which
  // differs only where a limit is not exact in float (1e11): no value checked here lies there.
  const double taken =
      effective_value(value, double{fs.valid_min}, double{fs.valid_max}, double{fs.dephault});
  const std::string name = d.name;
  Host_Run::Setting setting;
  setting.text = name + " = " + number_text(value) + taken_note(value, taken);
  // Settings where the curve itself is infinite: the output is what the formula gives.
  setting.in_range =
      !((name == "gamma correction" && taken == 0.0) || (name == "depth gain" && taken == 1.0));
  // The negated range test makes a NaN value, which fails both comparisons, count as beyond the
  // slider.
  setting.beyond = !(value >= fs.slider_min && value <= fs.slider_max);
  return setting;
}

Host_Run::Setting integer_setting(const PF_ParamDef& d, int32_t value) {
  const PF_SliderDef& sd = d.u.sd;
  const int32_t taken = effective_value(value, sd.valid_min, sd.valid_max, sd.dephault);
  Host_Run::Setting setting;
  setting.text = std::string(d.name) + " = " + std::to_string(value) + taken_note(value, taken);
  // Integer sliders leave in_range true, so no integer value turns the output check off.
  setting.beyond = value < sd.slider_min || value > sd.slider_max;
  return setting;
}

// Output stays within black and white only for colours within them.
Host_Run::Setting colour_setting(const PF_ParamDef& d, const PF_PixelFloat& colour) {
  const PF_Pixel& dephault = d.u.cd.dephault;
  const float largest = largest_float;
  Host_Run::Setting setting;
  setting.text = std::string(d.name) + " =";
  const std::pair<float, A_u_char> channels[] = {
      {colour.red, dephault.red}, {colour.green, dephault.green}, {colour.blue, dephault.blue}};
  for (const auto& [value, fallback] : channels) {
    // Each channel is taken within ±largest float with its 8-bit default scaled to 0..1 as
    // fallback; one channel taken outside 0..1, such as a red of 1.5, clears in_range.
    const float taken =
        effective_value(value, -largest, largest, static_cast<float>(fallback) / 255.0f);
    setting.text += ' ';
    setting.text += number_text(value) + taken_note(value, taken);
    setting.in_range = setting.in_range && taken >= 0.0f && taken <= 1.0f;
  }
  return setting;
}

void Host_Run::set_parameters() {
  sim::Parameter_Store& store = host_->parameters();
  std::map<int32_t, Setting> settings;
  // In one run of five each control changes with chance 0.6, otherwise 0.12.
  const double change = random_.chance(0.2) ? 0.6 : 0.12;
  for (int32_t slot = 0; slot < store.size(); ++slot) {
    const PF_ParamDef& d = store.at(slot).definition;
    const std::string name = d.name;
    if (slot == 0) {  // the render mode: every run picks one
      const int32_t mode = static_cast<int32_t>(random_.between(0, d.u.pd.num_choices - 1));
      store.set_popup(Slot{slot}, mode);
      say("render mode " + std::to_string(mode));
      continue;
    }
    if (!random_.chance(change)) {
      continue;
    }
    Setting setting;
    switch (d.param_type) {
      case PF_Param_FLOAT_SLIDER: {
        bool valid = true;  // the effect takes any value: what counts is the value it takes
        const double value = parameter_value(random_, d.u.fs_d.valid_min, d.u.fs_d.valid_max,
                                             d.u.fs_d.slider_min, d.u.fs_d.slider_max, valid);
        store.set_float(Slot{slot}, value);
        setting = float_setting(d, value);
        break;
      }
      case PF_Param_SLIDER: {
        const int32_t value = integer_value(random_, d.u.sd.valid_min, d.u.sd.valid_max,
                                            d.u.sd.slider_min, d.u.sd.slider_max);
        store.set_int(Slot{slot}, value);
        setting = integer_setting(d, value);
        break;
      }
      case PF_Param_POPUP: {
        // The index runs 0 .. num_choices - 1, the same range the render mode draws from.
        const auto index = static_cast<int32_t>(random_.between(0, d.u.pd.num_choices - 1));
        store.set_popup(Slot{slot}, index);
        setting.text = name + " = item " + std::to_string(index);
        break;
      }
      case PF_Param_CHECKBOX: {
        const bool value = random_.chance(0.5);
        store.set_checkbox(Slot{slot}, value);
        setting.text = name + " = " + std::to_string(value);
        break;
      }
      case PF_Param_ANGLE: {
        // Angles mostly lie within two turns either way; one in five reaches ±32000 degrees.
        const double degrees =
            random_.chance(0.8) ? random_.real(-720.0, 720.0) : random_.real(-32000.0, 32000.0);
        store.set_angle(Slot{slot}, degrees);
        setting.text = name + " = " + number_text(degrees) + " degrees";
        break;
      }
      case PF_Param_COLOR: {
        // Red starts at 1 and alpha at 0; the loop below redraws red, green and blue.
        PF_PixelFloat colour{1.0f, 0.0f, 0.0f, 0.0f};
        for (float* channel : {&colour.red, &colour.green, &colour.blue}) {
          *channel = random_.chance(0.8) ? static_cast<float>(random_.real(0.0, 1.0))
                                         : static_cast<float>(random_.real(-2.0, 50.0));
        }
        store.set_color_float(Slot{slot}, colour);
        setting = colour_setting(d, colour);
        break;
      }
      case PF_Param_POINT: {
        // Points mostly lie a little beyond the usual frame sizes; one in five reaches ±3e4 on
        // either axis.
        const double x =
            random_.chance(0.8) ? random_.real(-100.0, 2100.0) : random_.real(-3e4, 3e4);
        const double y =
            random_.chance(0.8) ? random_.real(-100.0, 2100.0) : random_.real(-3e4, 3e4);
        store.set_point(Slot{slot}, x, y);
        setting.text = name + " = " + number_text(x) + ", " + number_text(y);
        break;
      }
      default:
        // Other types, such as layers and groups, skip the map and leave no record.
        continue;
    }
    settings[slot] = setting;
  }
  // Extremes come after the ordinary values, so they can replace the setting already recorded for
  // a slot.
  set_extremes(settings);
  for (const auto& [slot, setting] : settings) {
    // Any out-of-range setting clears parameters_in_range_ for the whole run.
    parameters_in_range_ = parameters_in_range_ && setting.in_range;
    say(setting.text + (setting.in_range ? "" : " (out of range)"));
    if (setting.beyond) {
      beyond_slider_ += "; " + setting.text + " (slot " + std::to_string(slot) + ")";
    }
  }
}

void Host_Run::set_extremes(std::map<int32_t, Setting>& settings) {
  // A stream of its own, so that every other run draws exactly what it drew before.
  Random random(seed_ ^ 0x65787472656d6573ull);
  // Only about one run in ten sets extremes.
  if (!random.chance(0.1)) {
    return;
  }
  sim::Parameter_Store& store = host_->parameters();
  std::vector<int32_t> candidates;
  for (int32_t slot = 0; slot < store.size(); ++slot) {
    const PF_ParamType type = store.at(slot).definition.param_type;
    // Layers and group markers are left out; other types the switch below does not handle stay
    // candidates and are skipped by its default.
    if (type != PF_Param_LAYER && type != PF_Param_GROUP_START && type != PF_Param_GROUP_END) {
      candidates.push_back(slot);
    }
  }
  // One to five draws with replacement; a slot drawn twice keeps its last extreme, since the map
  // entry is overwritten.
  const int64_t count = random.between(1, 5);
  for (int64_t k = 0; k < count; ++k) {
    const int32_t slot = random.pick(candidates);
    const PF_ParamDef& d = store.at(slot).definition;
    const std::string name = d.name;
    Setting setting;
    switch (d.param_type) {
      case PF_Param_FLOAT_SLIDER: {
        const double value = float_extreme(random);
        store.set_float(Slot{slot}, value);
        setting = float_setting(d, value);
        break;
      }
      case PF_Param_SLIDER: {
        const int32_t value = integer_extreme(random);
        store.set_int(Slot{slot}, value);
        setting = integer_setting(d, value);
        break;
      }
      case PF_Param_POPUP: {
        const int32_t item = popup_extreme(random, d.u.pd.num_choices);
        // The drawn host item goes to the store as is, without the range the ordinary popup
        // setting keeps.
        store.set_raw_popup(Slot{slot}, item);
        setting.text = name + " = host item " + std::to_string(item);
        break;
      }
      case PF_Param_CHECKBOX: {
        const int32_t value = checkbox_extreme(random);
        store.set_raw_checkbox(Slot{slot}, value);
        setting.text = name + " = " + std::to_string(value);
        break;
      }
      case PF_Param_ANGLE: {
        const double degrees = fixed_extreme(random);
        store.set_angle(Slot{slot}, degrees);
        setting.text = name + " = " + number_text(degrees) + " degrees";
        break;
      }
      case PF_Param_COLOR: {
        // Channels start at 1 and each is replaced with chance one half, so a colour may be only
        // partly extreme.
        PF_PixelFloat colour{1.0f, 1.0f, 1.0f, 1.0f};
        for (float* channel : {&colour.red, &colour.green, &colour.blue}) {
          if (random.chance(0.5)) {
            *channel = colour_extreme(random);
          }
        }
        store.set_color_float(Slot{slot}, colour);
        setting = colour_setting(d, colour);
        break;
      }
      case PF_Param_POINT: {
        const double x = fixed_extreme(random);
        const double y = fixed_extreme(random);
        store.set_point(Slot{slot}, x, y);
        setting.text = name + " = " + number_text(x) + ", " + number_text(y);
        break;
      }
      default:
        continue;
    }
    setting.text += " (extreme)";
    settings[slot] = setting;
  }
}

void Host_Run::set_frame() {
  const std::vector<PF_PixelFormat>& formats = premiere_ ? premiere_formats : after_effects_formats;
  format_ = random_.pick(formats);
  output_format_ = format_;
  // One draw in fifty sends the other host's format; another in fifty redraws the output format,
  // which may come out the same.
  const int64_t odd = random_.between(0, 49);
  if (odd == 0) {  // a format this host does not carry
    format_ = random_.pick(premiere_ ? after_effects_formats : premiere_formats);
    output_format_ = format_;
    frame_valid_ = false;
  } else if (odd == 1) {  // input and output differ
    output_format_ = random_.pick(formats);
    frame_valid_ = output_format_ == format_;
  }
  // Sizes: 3 in 100 tiny, where width or height may be 0, with height 0 half the time; 72 up to
  // 40; 24 up to 300; 1 up to 2000 on a side.
  const int64_t size_kind = random_.between(0, 99);
  int32_t width = 0;
  int32_t height = 0;
  if (size_kind < 3) {
    width = static_cast<int32_t>(random_.between(0, 3));
    height = random_.chance(0.5) ? 0 : static_cast<int32_t>(random_.between(0, 3));
  } else if (size_kind < 75) {
    width = static_cast<int32_t>(random_.between(1, 40));
    height = static_cast<int32_t>(random_.between(1, 40));
  } else if (size_kind < 99) {
    width = static_cast<int32_t>(random_.between(1, 300));
    height = static_cast<int32_t>(random_.between(1, 300));
  } else {
    width = static_cast<int32_t>(random_.between(1, 2000));
    height = static_cast<int32_t>(random_.between(1, 2000));
  }
  width_ = width;
  height_ = height;
  // The output format goes to the driver before the frame, which is built from it.
  driver_->set_output_format(output_format_);
  World& input = driver_->set_frame(width, height, format_);
  bytes_ = World::pixel_bytes(format_, premiere_);
  // Codes of the other host's formats can name one this host carries too.
  frame_valid_ = bytes_ > 0 && output_format_ == format_;
  const Content content = static_cast<Content>(random_.between(0, 4));
  pixels_ = fill_world(random_, input, bytes_ > 0 ? bytes_ : 16, content);
  say("frame " + std::to_string(width) + " x " + std::to_string(height) + ", format " +
      std::to_string(format_) +
      (output_format_ != format_ ? ", output format " + std::to_string(output_format_)
                                 : std::string()) +
      ", content " + std::to_string(static_cast<int>(content)));
}

// Each layer slot gets a texture, with chance 0.5 in three runs of ten and 0.1 otherwise.
void Host_Run::set_textures() {
  sim::Parameter_Store& store = host_->parameters();
  const double share = random_.chance(0.3) ? 0.5 : 0.1;
  for (int32_t slot = 0; slot < store.size(); ++slot) {
    if (store.at(slot).definition.param_type != PF_Param_LAYER || !random_.chance(share)) {
      continue;
    }
    // Each side is 0 with chance one in ten, so empty textures are sent too.
    const int32_t width = static_cast<int32_t>(random_.chance(0.1) ? 0 : random_.between(1, 80));
    const int32_t height = static_cast<int32_t>(random_.chance(0.1) ? 0 : random_.between(1, 80));
    PF_PixelFormat format = format_;
    // One texture in ten redraws its format from the host's own list, which may give the frame's
    // format again.
    if (random_.chance(0.1)) {
      format = random_.pick(premiere_ ? premiere_formats : after_effects_formats);
    }
    World& texture = driver_->set_texture(Slot{slot}, width, height, format);
    const int32_t bytes = World::pixel_bytes(format, premiere_);
    const Content content = static_cast<Content>(random_.between(0, 4));
    const Pixels_Record record = fill_world(random_, texture, bytes > 0 ? bytes : 16, content);
    if (format == format_) {  // textures in another format are left out of the render
      pixels_.finite = pixels_.finite && record.finite;
      pixels_.in_range = pixels_.in_range && record.in_range;
    }
    // Kept so command can check that no texture is written.
    textures_.push_back(&texture);
    say(std::string("texture ") + store.at(slot).definition.name + " " + std::to_string(width) +
        " x " + std::to_string(height) + ", format " + std::to_string(format) + ", content " +
        std::to_string(static_cast<int>(content)));
  }
}

// kind 0..19: 0 to 2 abort, 3 and 4 suite allocation, 5 suite lock, 6 to 8 a coded callback, 9 and
// 10 a driver checkout, 11 a suite, 12 and 13 utility handles; 14 to 19 leave the run without a
// fault (6 in 20).
void Host_Run::inject_fault() {
  const int64_t kind = random_.between(0, 19);
  // The failing call is counted from the calls made so far: half the time 1 to 8 calls on, else 1
  // to 400.
  const int64_t at = random_.chance(0.5) ? random_.between(1, 8) : random_.between(1, 400);
  // With -1 every call from that one on fails, which the log shows as "and after"; with 1 only
  // that call fails.
  const int64_t times = random_.chance(0.7) ? 1 : -1;
  // The counts already include the set-up commands' calls, so the offset is added to them.
  const auto at_call = [&](const char* function) { return host_->calls(function) + at; };
  std::ostringstream text;
  switch (kind) {
    case 0:
    case 1:
    case 2:
      host_->inject(sim::fn::abort, PF_Interrupt_CANCEL, at_call(sim::fn::abort), times);
      fault_ = {"abort at poll " + std::to_string(at), PF_Interrupt_CANCEL};
      break;
    case 3:
    case 4:
      // The injected value 1 marks the suite call as failing; the command may then answer out of
      // memory.
      host_->inject(sim::fn::suite_new_handle, 1, at_call(sim::fn::suite_new_handle), times);
      fault_ = {"allocation " + std::to_string(at) + " fails", PF_Err_OUT_OF_MEMORY};
      break;
    case 5:
      host_->inject(sim::fn::suite_lock_handle, 1, at_call(sim::fn::suite_lock_handle), times);
      fault_ = {"lock " + std::to_string(at) + " fails", PF_Err_OUT_OF_MEMORY};
      break;
    case 6:
    case 7:
    case 8: {
      const char* function = random_.pick(coded_callbacks);
      const PF_Err code = random_.pick(host_codes);
      host_->inject(function, code, at_call(function), times);
      // Any answer but 0 from the abort poll means the render is to stop.
      fault_ = {std::string(function) + " answers " + std::to_string(code) + " at call " +
                    std::to_string(at),
                function == sim::fn::abort ? PF_Interrupt_CANCEL : code};
      break;
    }
    case 9:
    case 10: {
      const char* function = random_.pick(std::vector<const char*>{
          sim::fn::checkout_layer, sim::fn::checkout_layer_pixels, sim::fn::checkout_output});
      const PF_Err code = random_.pick(host_codes);
      // The checkouts are the driver's own, so the driver counts and fails them.
      driver_->inject(function, code, driver_->calls(function) + at, times);
      fault_ = {std::string(function) + " answers " + std::to_string(code) + " at call " +
                    std::to_string(at),
                code};
      break;
    }
    case 12:
    case 13: {
      // The handles of the utility callbacks, which hold the event contexts' state.
      // Only the panel's events use them, a few calls a run.
      const char* function = kind == 12 ? sim::fn::new_handle : sim::fn::lock_handle;
      const int64_t early = random_.between(1, 4);
      host_->inject(function, 1, host_->calls(function) + early, times);
      fault_ = {std::string(function) + " fails at call " + std::to_string(early),
                PF_Err_OUT_OF_MEMORY};
      break;
    }
    case 11: {
      const Suite_Name suite = random_.pick(premiere_ ? premiere_suites : after_effects_suites);
      const int64_t how = random_.between(0, 3);
      if (how == 0) {
        host_->remove_suite(suite.name, suite.version);
      } else if (how == 1) {
        host_->null_suite(suite.name, suite.version);
      } else if (how == 2) {
        host_->fail_suite(suite.name, suite.version, kSPOutOfMemoryError);
      } else {
        host_->fail_suite(suite.name, suite.version, kSPBadParameterError);
      }
      fault_ = {std::string(suite.name) + " " + std::to_string(how),
                how == 2 ? PF_Err_OUT_OF_MEMORY : PF_Err_INTERNAL_STRUCT_DAMAGED};
      break;
    }
    default:
      break;
  }
  if (fault_.answer != PF_Err_NONE) {
    say("fault: " + fault_.description + (times < 0 ? " and after" : ""));
  }
}

void Host_Run::command(const std::string& name, const std::function<PF_Err()>& send,
                       PF_Err expected, bool render) {
  command_ = name;
  ++result_.commands;
  // Snapshots taken before sending, so any write the command makes to the input or a texture shows
  // after it.
  const uint64_t input_before = checksum(driver_->input_if_set());
  std::vector<uint64_t> textures_before;
  for (const World* texture : textures_) {
    textures_before.push_back(checksum(texture));
  }
  PF_Err answer = PF_Err_NONE;
  if (render) {
    answer = timed_render(send);
  } else {
    answer = send();
  }
  say(name + " -> " + std::to_string(answer));
  // Either the driver's sentinel answer or its count of escaped exceptions marks an exception that
  // crossed the library boundary.
  if (answer == Plugin_Driver::escaped || driver_->escaped_exceptions() != 0) {
    fail("an exception left the library");
  }
  // With a fault the expected code, the fault's answer and PF_Err_NONE are all allowed: a render
  // expecting PF_Err_NONE under an abort fault may answer PF_Interrupt_CANCEL.
  std::set<PF_Err> allowed = {expected};
  if (fault_.answer != PF_Err_NONE) {
    allowed.insert(fault_.answer);
    allowed.insert(PF_Err_NONE);  // the fault may not be reached, or be only a warning
  }
  if (allowed.count(answer) == 0) {
    fail("answered " + std::to_string(answer) + ", expected " + std::to_string(expected) +
         (fault_.answer != PF_Err_NONE ? " or " + std::to_string(fault_.answer) : std::string()));
  }
  const std::string imbalance = host_->imbalance();
  if (!imbalance.empty()) {
    fail("the host's books do not balance: " + imbalance);
  }
  // Live host handles must equal the open contexts' state handles; a handle left behind by any
  // command, or one a closed context dropped without freeing, makes the counts differ.
  if (host_->live_handles() != expected_live_handles()) {
    fail(std::to_string(host_->live_handles()) + " host handles live, " +
         std::to_string(expected_live_handles()) + " held for open event contexts");
  }
  if (checksum(driver_->input_if_set()) != input_before) {
    fail("the input world was written");
  }
  for (size_t k = 0; k < textures_.size(); ++k) {
    if (checksum(textures_[k]) != textures_before[k]) {
      fail("a texture world was written");
    }
  }
  if (render) {
    // Rows are checked after every render, failed ones too, since a write past a row's width can
    // happen before an error.
    if (!driver_->output().padding_is(padding_mark)) {
      fail("the padding after an output row was written");
    }
    // Output values are checked only after a successful render.
    if (answer == PF_Err_NONE) {
      check_output();
    }
  }
}

PF_Err Host_Run::timed_render(const std::function<PF_Err()>& send) {
  // The budget comes from the options by pixel count; a 0 × 0 frame gets the budget for zero
  // pixels.
  const double budget = options_.budget.seconds(int64_t{width_} * height_);
  // The description lists the settings beyond their sliders, so a slow render's report shows the
  // likely cause.
  const std::string what = std::to_string(width_) + " x " + std::to_string(height_) + ", " +
                           std::to_string(threads_) + " threads" + beyond_slider_;
  // The hooks are optional and called only when set.
  if (options_.render_begins) {
    options_.render_begins(budget, what);
  }
  // steady_clock is unaffected by changes to the wall clock.
  const auto start = std::chrono::steady_clock::now();
  const PF_Err answer = send();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (options_.render_ends) {
    options_.render_ends(seconds);
  }
  say("render took " + std::to_string(seconds) + " s of its " + std::to_string(budget) + " s");
  // An over-budget render is recorded as a failure, but its answer is still returned and checked.
  if (seconds > budget) {
    fail("the render took " + std::to_string(seconds) + " s, over its budget of " +
         std::to_string(budget) + " s: " + what);
  }
  return answer;
}

void Host_Run::check_output() {
  // Out-of-range settings or differing formats give no guarantee on the output values.
  if (!parameters_in_range_ || output_format_ != format_) {
    return;
  }
  World& output = driver_->output();
  const int32_t bytes = World::pixel_bytes(output_format_, premiere_);
  const bool float_output = bytes == 16;
  const bool deep_output = bytes == 8;
  // Float output is checked only for all-finite input, 16-bit output only for in-range input;
  // 8-bit output fits neither case and is never checked.
  if (!(float_output && pixels_.finite) && !(deep_output && pixels_.in_range)) {
    return;
  }
  // The surface colour view adds the frame's colour to the surface colour in additive mix:
  // there 16-bit channels above white are what the view defines.
  const sim::Parameter_Store& store = host_->parameters();
  const bool above_white_defined =
      effective_item(store, store.slot("render mode")) == "surface color" &&
      store.at(store.slot("additive mix")).value.bd.value != 0;
  const PF_EffectWorld* w = output.get();
  for (int32_t y = 0; y < w->height; ++y) {
    const auto* row = static_cast<const uint8_t*>(w->data) + static_cast<int64_t>(y) * w->rowbytes;
    // k runs over channels: k % 4 is the channel and k / 4 the pixel.
    for (int32_t k = 0; k < w->width * 4; ++k) {
      if (float_output) {
        float value;
        std::memcpy(&value, row + k * 4, 4);
        if (!std::isfinite(value)) {
          fail("output channel " + std::to_string(k % 4) + " of pixel (" + std::to_string(k / 4) +
               ", " + std::to_string(y) + ") is " + std::to_string(value) + " from finite input");
          // Stops at the first bad channel, so a render gives one message and not one per pixel.
          return;
        }
      } else if (!above_white_defined) {
        uint16_t value;
        std::memcpy(&value, row + k * 2, 2);
        // 32768 is white in 16-bit channels.
        if (value > 32768) {
          fail("16-bit output channel " + std::to_string(k % 4) + " of pixel (" +
               std::to_string(k / 4) + ", " + std::to_string(y) + ") is " + std::to_string(value) +
               " from input in range");
          return;
        }
      }
    }
  }
}

// ---- The effect panel ------------------------------------------------------------------------

int64_t Host_Run::expected_live_handles() const {
  // Contexts whose state handle is set are those the effect opened and no close has cleared.
  return std::count_if(contexts_.begin(), contexts_.end(),
                       [](const auto& context) { return context->effect_stateH != nullptr; });
}

void Host_Run::panel_session() {
  // Contexts are made only when none exist; they stay open across sessions until close_contexts.
  if (contexts_.empty()) {
    // One to three panels: mostly effect-controls windows, some of another kind.
    const int64_t count = random_.between(1, 3);
    for (int64_t k = 0; k < count; ++k) {
      auto context = std::make_unique<PF_ContextRecord>();
      // The magic field gets random bits.
      context->magic = static_cast<A_long>(random_.bits());
      // Four contexts in five are effect-controls windows; the rest take a window type from -1 to
      // 9.
      context->w_type =
          random_.chance(0.8) ? PF_Window_EFFECT : static_cast<A_long>(random_.between(-1, 9));
      contexts_.push_back(std::move(context));
    }
  }
  // One to six events, each with chance 0.15 an arbitrary-data request instead.
  const int64_t events = random_.between(1, 6);
  for (int64_t k = 0; k < events; ++k) {
    if (random_.chance(0.15)) {
      arbitrary_data();
    } else {
      event();
    }
  }
}

void Host_Run::event() {
  // contexts_ is never empty here: event is called only from panel_session after it fills the
  // list.
  const int64_t which = random_.between(0, static_cast<int64_t>(contexts_.size()) - 1);
  // One event in twenty carries no context.
  PF_ContextRecord* context = random_.chance(0.05) ? nullptr : contexts_[which].get();
  A_long type = 0;
  // kind 0..19: 6 in 20 open a context, 4 close one, 7 send a type from 1 to 9, 3 an unknown type.
  const int64_t kind = random_.between(0, 19);
  if (kind < 6) {
    type = PF_Event_NEW_CONTEXT;
  } else if (kind < 10) {
    type = PF_Event_CLOSE_CONTEXT;
  } else if (kind < 17) {
    type = static_cast<A_long>(random_.between(1, 9));
  } else {  // no event type the interface knows
    type = random_.pick(std::vector<A_long>{-1, 10, 11, 255, 100000, INT32_MIN, INT32_MAX,
                                            static_cast<A_long>(random_.bits())});
  }

  PF_EventExtra extra{};
  extra.contextH = context;
  extra.e_type = type;
  // Whatever the host's union holds, and a control the effect never registered.
  for (size_t k = 0; k < sizeof extra.u; k += sizeof(uint64_t)) {
    const uint64_t bits = random_.bits();
    // min trims the last chunk, so a union whose size is not a multiple of 8 is filled without
    // writing past it.
    std::memcpy(reinterpret_cast<std::byte*>(&extra.u) + k, &bits,
                std::min(sizeof bits, sizeof extra.u - k));
  }
  // Four events in five target the control area; the rest an area from -1 to 5.
  extra.effect_win.area =
      random_.chance(0.8) ? PF_EA_CONTROL : static_cast<A_long>(random_.between(-1, 5));
  // Indexes from -2 to 100 can name no control or one beyond the effect's parameters.
  extra.effect_win.index = static_cast<PF_ParamIndex>(random_.between(-2, 100));
  extra.effect_win.refconPV = random_.chance(0.3)
                                  ? nullptr
                                  : reinterpret_cast<void*>(static_cast<uintptr_t>(random_.bits()));
  extra.draw_origin = {static_cast<A_long>(random_.between(-40000, 40000)),
                       static_cast<A_long>(random_.between(-40000, 40000))};
  extra.evt_out_flags = static_cast<A_long>(random_.bits());
  // Three events in a hundred are sent without their extra record.
  const bool without_record = random_.chance(0.03);

  // The effect declares no custom control: events that must find one fail its assertion, and
  // opening a context needs the context and the host's handles.
  PF_Err expected = PF_Err_NONE;
  // The record's absence outranks the type; a close, or a known type from 1 to 9 other than those
  // below, expects PF_Err_NONE even without a context.
  if (without_record) {
    expected = PF_Err_INTERNAL_STRUCT_DAMAGED;
  } else if (type == PF_Event_NEW_CONTEXT) {
    expected = context != nullptr && utils_present_ ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED;
  } else if (type == PF_Event_DO_CLICK || type == PF_Event_DRAG || type == PF_Event_DRAW ||
             type == PF_Event_ADJUST_CURSOR) {
    expected = PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  command(
      "event " + std::to_string(type) + (context == nullptr ? " without a context" : "") +
          (without_record ? " without its record" : ""),
      [&] {
        // The lambda runs inside command before event returns, so its references to extra and
        // context stay valid.
        const PF_Err answer = driver_->send(PF_Cmd_EVENT, without_record ? nullptr : &extra);
        if (type == PF_Event_CLOSE_CONTEXT && context != nullptr && !without_record) {
          // The host lets go of a closed context whatever the effect answered: what the effect
          // left in it is lost, and shows in the books.
          context->effect_stateH = nullptr;
        }
        return answer;
      },
      expected, false);
}

void Host_Run::arbitrary_data() {
  PF_ArbParamsExtra extra{};
  // Four in five use a function code from 0 to 10, the rest random bits.
  extra.which_function = random_.chance(0.8) ? static_cast<A_long>(random_.between(0, 10))
                                             : static_cast<A_long>(random_.bits());
  extra.id = static_cast<A_short>(random_.between(-5, 100));
  for (size_t k = 0; k < sizeof extra.u; k += sizeof(uint64_t)) {
    const uint64_t bits = random_.bits();
    std::memcpy(reinterpret_cast<std::byte*>(&extra.u) + k, &bits,
                std::min(sizeof bits, sizeof extra.u - k));
  }
  // One request in twenty is sent without its record.
  const bool without_record = random_.chance(0.05);
  // No control of the effect owns arbitrary data: every request fails the control's lookup.
  command(
      "arbitrary data " + std::to_string(extra.which_function) +
          (without_record ? " without its record" : ""),
      [&] { return driver_->send(PF_Cmd_ARBITRARY_CALLBACK, without_record ? nullptr : &extra); },
      PF_Err_INTERNAL_STRUCT_DAMAGED, false);
}

void Host_Run::close_contexts() {
  for (size_t k = 0; k < contexts_.size(); ++k) {
    // Only contexts the effect opened are closed.
    if (contexts_[k]->effect_stateH == nullptr) {
      continue;
    }
    PF_EventExtra extra{};
    extra.contextH = contexts_[k].get();
    extra.e_type = PF_Event_CLOSE_CONTEXT;
    command(
        "closing the panel",
        [&] {
          const PF_Err answer = driver_->send(PF_Cmd_EVENT, &extra);
          // Cleared after the close, so expected_live_handles counts the context as gone in the
          // check that follows.
          contexts_[k]->effect_stateH = nullptr;
          return answer;
        },
        PF_Err_NONE, false);
  }
}

Run_Result Host_Run::run() {
  const Host_Identity identity = choose_host();
  host_ = std::make_unique<Simulated_Host>(identity);
  // Mostly few threads: every parallel loop of the simulated host starts threads of its own.
  const int64_t threads = random_.between(0, 9);
  // 0 to 3 give one thread (4 in 10), 4 to 7 two to four, 8 and 9 five to sixteen.
  threads_ = static_cast<int32_t>(
      threads < 4 ? 1 : (threads < 8 ? random_.between(2, 4) : random_.between(5, 16)));
  host_->set_thread_count(threads_);
  if (random_.chance(0.2)) {
    const std::vector<A_u_long> factors = {1, 2, 3, 4, 8};
    // One run in five sets random downsample factors from 1, 2, 3, 4 and 8 on both axes.
    host_->set_downsample(1, random_.pick(factors), 1, random_.pick(factors));
  }
  // One run in twenty has no UI registration.
  if (random_.chance(0.05)) {
    host_->set_register_ui_present(false);
  }
  // One run in about thirty-three lacks the utility callbacks; utils_present_ records it for the
  // expected answers.
  if (random_.chance(0.03)) {
    utils_present_ = false;
    host_->set_utils_present(false);
  }
  say(std::string(premiere_ ? "Premiere Pro" : "After Effects") + " api " +
      std::to_string(identity.api_major) + "." + std::to_string(identity.api_minor) + ", app id " +
      std::to_string(identity.appl_id));
  // The driver is built on the host and must not outlive it.
  driver_ = std::make_unique<Plugin_Driver>(*host_, options_.library);
  // The padding is set before any render, so command's padding check has a known byte to compare.
  driver_->fill_output_padding(padding_mark);

  command(
      "global set-up", [&] { return driver_->global_setup(); }, PF_Err_NONE, false);
  command(
      "parameter set-up", [&] { return driver_->params_setup(); }, PF_Err_NONE, false);
  // Parameters, frame and textures come after set-up, and the fault last, so set-up runs without
  // faults and fault offsets count from the calls made by then.
  set_parameters();
  set_frame();
  set_textures();
  inject_fault();

  // One to five commands, each drawn from 0..11.
  const int64_t commands = random_.between(1, 5);
  for (int64_t k = 0; k < commands; ++k) {
    // 0 to 3 send smart pre-render then smart render, 4 to 6 a plain render, 7 a UI update, 8 a
    // changed parameter, 10 and 11 a panel session; 9 falls to the default.
    switch (random_.between(0, 11)) {
      case 0:
      case 1:
      case 2:
      case 3:
        command(
            "smart pre-render", [&] { return driver_->smart_pre_render(); }, PF_Err_NONE, false);
        command(
            "smart render", [&] { return driver_->smart_render(); },
            frame_valid_ ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED, true);
        break;
      case 4:
      case 5:
      case 6:
        command(
            "render", [&] { return driver_->render(); },
            frame_valid_ && !old_api_ ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED, true);
        break;
      case 7:
        command(
            "update parameter UI", [&] { return driver_->update_params_ui(); }, PF_Err_NONE, false);
        break;
      case 8: {
        // Indexes up to 96 may lie past the effect's parameters.
        const auto index = static_cast<PF_ParamIndex>(random_.between(0, 96));
        command(
            "user changed parameter " + std::to_string(index),
            [&] { return driver_->user_changed_param(index); }, PF_Err_NONE, false);
        break;
      }
      case 10:
      case 11:
        panel_session();
        break;
      default:
        // The default serves draw 9 only: half the time about, else dynamic flags.
        if (random_.chance(0.5)) {
          command(
              "about", [&] { return driver_->about(); },
              utils_present_ ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED, false);
        } else {
          command(
              "dynamic flags", [&] { return driver_->query_dynamic_flags(); }, PF_Err_NONE, false);
        }
        break;
    }
  }
  // Contexts are closed while the driver lives, so the effect can free their state and the books
  // balance.
  close_contexts();
  // The driver goes first, since it was built on the host.
  driver_.reset();
  host_.reset();
  return result_;
}

}  // namespace

// Every draw of the run comes from the seed, so the same seed and options replay the same run.
Run_Result run_seed(uint64_t seed, const Run_Options& options) {
  if (options.verbose) {
    std::cout << "seed " << seed << "\n";
  }
  return Host_Run(seed, options).run();
}

}  // namespace brel::fuzz
