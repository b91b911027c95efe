// lumbrix-render: renders image files, or the built-in demo scene, through the Lumbrix plug-in
// library, driving it through the simulated host exactly as a host would.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo_scene.h"
#include "frame_io.h"
#include "host_api.h"
#include "image_io.h"
#include "options.h"
#include "out_of_memory.h"
#include "output_file.h"
#include "param_setting.h"
#include "plugin_driver.h"
#include "plugin_failure.h"
#include "progress.h"
#include "render_memory.h"
#include "simulated_host.h"
#include "thread_count.h"
#include "timing_folder.h"
#include "util/target_clones.h"
#include "workers.h"

namespace {

namespace fs = std::filesystem;
using brel::sim::Host_Identity;
using brel::sim::Plugin_Driver;
using brel::sim::Simulated_Host;
using lumbrix::Image;
using lumbrix::Options;
using lumbrix::Progress;
using lumbrix::Usage_Error;

constexpr const char* program = "lumbrix-render";

// A failure of the render itself, after the input was accepted.
class Render_Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the plug-in reads its log switch: the log is written only when this file exists.
fs::path log_file_in(const fs::path& home) {
  return home / "tarvolen" / "lumbrix_ae.log";
}

std::string tail_of(const fs::path& file, size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) {
      last.pop_front();
    }
  }
  std::string text;
  for (const std::string& line : last) {
    text += "  " + line + "\n";
  }
  return text;
}

// Timing reports begin with two empty lines and a header naming the duration column.
std::string last_timing_report(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("duration (s)") != std::string::npos) {
      start = i;
    }
  }
  std::string text;
  for (size_t i = start; i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

// A LUMBRIX_VECTOR_LEVEL that names no level is ignored, by the plug-in too: say so.
void warn_of_unknown_vector_level() {
  const char* setting = std::getenv("LUMBRIX_VECTOR_LEVEL");
  if (setting == nullptr) {
    return;
  }
  for (const auto level :
       {brel::Vector_Level::plain, brel::Vector_Level::avx2, brel::Vector_Level::avx512}) {
    if (brel::vector_level_name(level) == setting) {
      return;
    }
  }
  std::fprintf(stderr,
               "%s: warning: LUMBRIX_VECTOR_LEVEL is '%s', not plain, avx2 or avx512; it is "
               "ignored and the widest level the processor has runs\n",
               program, setting);
}

// Sets the home folder for this process and the plug-in loaded into it.
class Home_Override {
 public:
  explicit Home_Override(const fs::path& home) {
    const char* old = std::getenv("HOME");
    had_ = old != nullptr;
    if (had_) {
      old_ = old;
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Home_Override() {
    if (had_) {
      ::setenv("HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

void check(PF_Err err, const std::string& command, const fs::path& log_file) {
  if (err == PF_Err_NONE) {
    return;
  }
  std::string text = lumbrix::plugin_failure(err, command);
  if (fs::exists(log_file)) {
    text += "; the log's last lines:\n" + tail_of(log_file, 12);
  }
  throw Render_Error(text);
}

std::string plugin_path() {
  if (const char* path = std::getenv("LUMBRIX_PLUGIN"); path != nullptr && *path != '\0') {
    return path;
  }
  // Installed beside the renderer, or where the build puts it.
  std::error_code ignored;
  const fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  for (const fs::path& candidate :
       {self.parent_path() / "liblumbrix.so", self.parent_path() / "../src/liblumbrix.so"}) {
    if (fs::exists(candidate)) {
      return candidate.string();
    }
  }
  return LUMBRIX_DEFAULT_PLUGIN_PATH;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where one world's pixels come from: an image file, or one of the demo scene's images.
struct Layer_Source {
  std::string parameter;  // the layer parameter it is given to; empty for the effect's own
  std::string file_name;  // empty for the demo scene's
  std::unique_ptr<lumbrix::Image_Reader> file;
  lumbrix::Demo_Layer demo = lumbrix::Demo_Layer::depth_pass;
  lumbrix::Image_Layout layout;

  // Hands the next `count` rows, from `first` on, to `take` on the pool's workers.
  void read(lumbrix::Workers& pool, int64_t first, int64_t count,
            const lumbrix::Row_Sink& take) const {
    if (file) {
      file->read_rows(count, take);
      return;
    }
    const int64_t width = layout.width;
    pool.run(count, [&](int64_t index) {
      thread_local std::vector<float> rgba;  // one row of a worker's, kept for its next
      rgba.resize(static_cast<size_t>(width) * 4);
      lumbrix::demo_row(demo, width, layout.height, first + index, rgba.data());
      take(index, rgba.data());
    });
  }
};

Layer_Source open_layer(const std::string& parameter, const std::string& file,
                        lumbrix::Workers& pool) {
  Layer_Source source;
  source.parameter = parameter;
  source.file_name = file;
  source.file = lumbrix::open_image(file, &pool);
  source.layout = source.file->layout();
  for (const std::string& note : source.file->notes()) {
    std::fprintf(stderr, "%s: %s\n", program, note.c_str());
  }
  if (source.layout.width > 32767 || source.layout.height > 32767) {
    throw Usage_Error(file + " is " + std::to_string(source.layout.width) + " x " +
                      std::to_string(source.layout.height) +
                      " pixels, larger than a host frame can be (32767 pixels a side)");
  }
  return source;
}

Layer_Source demo_layer(const std::string& parameter, lumbrix::Demo_Layer layer, int64_t width,
                        int64_t height) {
  Layer_Source source;
  source.parameter = parameter;
  source.demo = layer;
  source.layout.width = width;
  source.layout.height = height;
  return source;
}

// Streams a source into a world, each row converted on into the world by the worker that read
// it, so no whole-frame copy exists beside the world.
void fill_from(const Layer_Source& source, PF_EffectWorld& world, int bits,
               lumbrix::Channel_Order order, lumbrix::Workers& pool, Progress& progress) {
  progress.begin_rows(
      source.file ? "reading " + source.file_name
                  : "making the demo's " +
                        (source.parameter.empty() ? std::string("depth pass") : source.parameter),
      source.layout.height);
  const size_t notes_before = source.file ? source.file->notes().size() : 0;
  source.read(pool, 0, source.layout.height, [&](int64_t y, const float* rgba) {
    lumbrix::fill_world_rows(world, bits, order, y, 1, rgba);
    progress.add_rows(1);
  });
  // Notes that only reading the rows could find.
  for (size_t i = notes_before; source.file && i < source.file->notes().size(); ++i) {
    progress.break_line();
    std::fprintf(stderr, "%s: %s\n", program, source.file->notes()[i].c_str());
  }
}

// What the render is made of, for its memory check.
lumbrix::Render_Shape render_shape(const brel::sim::Parameter_Store& parameters,
                                   const Layer_Source& frame,
                                   const std::vector<Layer_Source>& textures,
                                   const std::vector<int32_t>& texture_slots,
                                   const Options& options, int64_t threads) {
  const auto image = [](const Layer_Source& source) {
    lumbrix::Render_Shape::Image image;
    image.width = source.layout.width;
    image.height = source.layout.height;
    image.file = source.file != nullptr;
    image.reading_bytes = image.file ? source.file->reading_bytes() : 0;
    image.parameter = source.parameter;
    return image;
  };
  lumbrix::Render_Shape shape;
  shape.width = frame.layout.width;
  shape.height = frame.layout.height;
  shape.bits = options.bits;
  shape.threads = threads;
  shape.frame = image(frame);
  for (const Layer_Source& texture : textures) {
    shape.textures.push_back(image(texture));
  }
  shape.exr_output = lumbrix::image_format_of(options.output) == lumbrix::Image_Format::exr;
  struct stat output {};
  shape.streamed_output =
      ::stat(options.output.c_str(), &output) == 0 &&
      (S_ISFIFO(output.st_mode) || S_ISCHR(output.st_mode) || S_ISSOCK(output.st_mode));
  shape.plan = lumbrix::plan_inputs(parameters, shape, texture_slots);
  return shape;
}

// The controls the effect greys out with the settings as they are, by host index: the last
// word of its own enabling rules, as a host's panel shows them. A plug-in that fails the update
// greys out nothing; the render itself tells what is wrong with it.
std::vector<bool> greyed_out(Plugin_Driver& driver) {
  std::vector<bool> disabled(static_cast<size_t>(driver.host().parameters().size() + 1), false);
  if (driver.update_params_ui() != PF_Err_NONE) {
    return disabled;
  }
  for (const auto& call : driver.host().update_ui_calls()) {
    if (call.index >= 0 && static_cast<size_t>(call.index) < disabled.size()) {
      disabled[call.index] = (call.ui_flags & PF_PUI_DISABLED) != 0;
    }
  }
  return disabled;
}

int run(const Options& options, Clock::time_point start) {
  warn_of_unknown_vector_level();
  if (options.version) {
    std::cout << program << " " << LUMBRIX_VERSION << " (vector level "
              << brel::vector_level_name(brel::supported_vector_level()) << ")\n";
    return 0;
  }
  if (!options.list_params) {
    lumbrix::check_writable(options.output);
  }
  const int64_t threads = options.threads > 0 ? options.threads : lumbrix::default_thread_count();
  lumbrix::Workers pool(threads);

  // Inputs first, headers only, so a bad file is refused before anything is loaded.
  Layer_Source frame;
  std::vector<Layer_Source> textures;
  std::vector<std::pair<std::string, std::string>> settings;
  if (options.input.empty()) {
    const int64_t w = options.demo_width, h = options.demo_height;
    frame = demo_layer("", lumbrix::Demo_Layer::depth_pass, w, h);
    textures.push_back(demo_layer("surface color texture", lumbrix::Demo_Layer::surface, w, h));
    textures.push_back(demo_layer("environmental layer", lumbrix::Demo_Layer::environment, w, h));
    textures.push_back(demo_layer("background", lumbrix::Demo_Layer::background, w, h));
    settings = lumbrix::demo_settings();
  } else if (!options.list_params) {
    frame = open_layer("", options.input, pool);
  }
  for (const auto& [name, file] : options.layers) {
    textures.push_back(open_layer(name, file, pool));
  }

  // With --timing the plug-in logs into a folder of our own, where its timing report is read.
  std::optional<lumbrix::Timing_Folder> timing_folder;
  std::unique_ptr<Home_Override> home;
  if (options.timing) {
    home = std::make_unique<Home_Override>(timing_folder.emplace().path());
  }
  const char* home_text = std::getenv("HOME");
  const fs::path log_file = log_file_in(home_text != nullptr ? home_text : "");

  Simulated_Host host(options.host == lumbrix::Host_Kind::after_effects
                          ? Host_Identity::after_effects()
                          : Host_Identity::premiere());
  host.set_thread_count(static_cast<int32_t>(threads));
  Progress progress(host, options.progress && !options.list_params);

  std::unique_ptr<Plugin_Driver> driver;
  try {
    driver = std::make_unique<Plugin_Driver>(host, plugin_path());
  } catch (const std::exception& e) {
    throw Render_Error(std::string("cannot load the plug-in: ") + e.what());
  }
  // Every world is written whole before it is read: the frame and textures here, the output
  // by the effect.
  driver->set_clear_worlds(false);
  check(driver->global_setup(), "global set-up", log_file);
  check(driver->params_setup(), "parameter set-up", log_file);

  if (options.list_params) {
    std::cout << lumbrix::describe_parameters(host.parameters());
    return 0;
  }

  settings.insert(settings.end(), options.settings.begin(), options.settings.end());
  for (const auto& [key, value] : settings) {
    lumbrix::apply_setting(host.parameters(), key, value, frame.layout.width, frame.layout.height);
  }
  std::vector<int32_t> texture_slots;
  for (const Layer_Source& texture : textures) {
    const int32_t slot = lumbrix::find_slot(host.parameters(), texture.parameter);
    if (host.parameters().at(slot).definition.param_type != PF_Param_LAYER) {
      throw Usage_Error("\"" + lumbrix::label_of(host.parameters(), slot) +
                        "\" is not a layer parameter");
    }
    texture_slots.push_back(slot);
  }
  lumbrix::check_memory(
      render_shape(host.parameters(), frame, textures, texture_slots, options, threads),
      lumbrix::current_item(host.parameters(),
                            lumbrix::find_slot(host.parameters(), "render mode")));

  const auto read_start = Clock::now();
  const PF_PixelFormat format =
      lumbrix::pixel_format_for(options.host, options.bits, options.order);
  brel::sim::World& input = driver->set_frame(static_cast<int32_t>(frame.layout.width),
                                              static_cast<int32_t>(frame.layout.height), format);
  fill_from(frame, *input.get(), options.bits, options.order, pool, progress);
  frame.file.reset();
  for (size_t i = 0; i < textures.size(); ++i) {
    brel::sim::World& world = driver->set_texture(brel::sim::Slot{texture_slots[i]},
                                                  static_cast<int32_t>(textures[i].layout.width),
                                                  static_cast<int32_t>(textures[i].layout.height));
    fill_from(textures[i], *world.get(), options.bits, options.order, pool, progress);
    textures[i].file.reset();
  }
  const double read_seconds = seconds_since(read_start);

  // A setting the effect greys out changes nothing: say so rather than let it pass silently.
  const std::vector<bool> disabled = greyed_out(*driver);
  for (const auto& [key, value] : options.settings) {
    const int32_t slot = lumbrix::find_slot(host.parameters(), key);
    if (disabled[brel::sim::Parameter_Store::host_index(slot)]) {
      progress.break_line();
      std::fprintf(stderr,
                   "%s: warning: \"%s\" is greyed out with these settings and changes nothing\n",
                   program, key.c_str());
    }
  }

  const auto render_start = Clock::now();
  progress.begin_render();
  if (options.classic_render) {
    check(driver->render(), "the render", log_file);
  } else {
    check(driver->smart_pre_render(), "the smart pre-render", log_file);
    check(driver->smart_render(), "the smart render", log_file);
  }
  const double render_seconds = seconds_since(render_start);

  const auto write_start = Clock::now();
  const PF_EffectWorld& output = *driver->output().get();
  progress.begin_rows("writing " + options.output, frame.layout.height);
  lumbrix::Image_Layout layout = frame.layout;  // an EXR input's placement is kept
  layout.bits = lumbrix::image_format_of(options.output) == lumbrix::Image_Format::png
                    ? (options.bits == 8 ? 8 : 16)
                    : 32;
  std::vector<std::string> notes;
  try {
    notes = lumbrix::write_image(
        options.output, layout,
        [&](int64_t y, float* rgba) {
          lumbrix::read_world_row(output, options.bits, options.order, y, rgba);
        },
        &pool, options.png_compression, [&](int64_t rows) { progress.add_rows(rows); });
  } catch (const std::exception& e) {
    if (lumbrix::is_out_of_memory(e)) {
      throw lumbrix::Memory_Error("out of memory writing " + options.output +
                                  ": the render needs more memory than there is");
    }
    throw;
  }
  const double write_seconds = seconds_since(write_start);
  for (const std::string& note : notes) {
    progress.break_line();
    std::fprintf(stderr, "%s: %s\n", program, note.c_str());
  }
  progress.finish(read_seconds, render_seconds, write_seconds, seconds_since(start));

  if (options.timing) {
    std::cout << "vector level " << brel::vector_level_name(brel::supported_vector_level()) << "\n"
              << last_timing_report(log_file);
  }
  const std::string imbalance = host.imbalance();
  if (!imbalance.empty()) {
    std::fprintf(stderr, "%s: warning: the plug-in did not give back everything:\n%s", program,
                 imbalance.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  lumbrix::fit_malloc_to_address_limit();
  try {
    const Options options = lumbrix::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    return run(options, start);
  } catch (const Usage_Error& e) {
    if (std::string(e.what()).empty()) {
      std::cout << lumbrix::usage_text();
      return 0;
    }
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return lumbrix::exit_usage;
  } catch (const lumbrix::Image_Error& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return lumbrix::exit_usage;
  } catch (const std::exception& e) {
    if (lumbrix::is_out_of_memory(e)) {
      std::fprintf(stderr, "%s: out of memory: the render needs more memory than there is\n",
                   program);
      return lumbrix::exit_render;
    }
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return lumbrix::exit_render;
  }
}
