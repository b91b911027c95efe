#include "render_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "control_groups.h"
#include "frame_io.h"
#include "handle_memory.h"
#include "param_setting.h"
#include "util/checked_arithmetic.h"

namespace lumbrix {

namespace {

using brel::saturating_add;
using brel::saturating_multiply;
using brel::saturating_product;

constexpr int64_t mebibyte = int64_t{1} << 20;

// What the simulated host maps for a block of `bytes`: large blocks are whole huge pages.
int64_t host_block(int64_t bytes) {
  constexpr auto page = static_cast<int64_t>(brel::sim::Handle_Memory::large_block);
  return bytes < page ? bytes : saturating_add(bytes, page - 1) / page * page;
}

// A host world's pixels: rows padded to 64 bytes.
int64_t world_block(int64_t width, int64_t height, int64_t pixel_bytes) {
  const int64_t row = saturating_add(saturating_multiply(width, pixel_bytes), 63) / 64 * 64;
  return host_block(saturating_multiply(row, height));
}

// What filling a world from an image takes beside it: a file's reader says; the demo makes a
// row on each thread.
int64_t reader_bytes(const Render_Shape::Image& image, int64_t threads) {
  return image.file ? image.reading_bytes
                    : saturating_product(threads, image.width, 16);  // RGBA floats
}

// The EXR writer's band of 32 rows a thread, and the library's line buffers of 16 rows, two a
// thread, each with its compressed copy: measured, 3840 x 2160 on 64 threads took 3.2 bands,
// 960 x 540 (its whole height in one band) 4. The PNG writer compresses runs of about
// 1 MiB of pixels on every thread, each into a buffer of deflate's bound, beside its state.
int64_t writer_bytes(const Render_Shape& shape, int64_t threads) {
  if (shape.exr_output) {
    const int64_t bands =
        saturating_product(4, std::min(shape.height, 32 * threads), shape.width, 16);
    // An output that cannot seek gets the whole file encoded first, in a buffer that grows by
    // doubling: twice the uncompressed pixels at the most.
    return shape.streamed_output
               ? saturating_add(bands, saturating_product(2, shape.width, shape.height, 16))
               : bands;
  }
  return saturating_multiply(threads, 3 * mebibyte / 2);
}

// The default stack of a thread, with its guard.
int64_t thread_stack_bytes() {
  pthread_attr_t attr;
  size_t stack = 8 * static_cast<size_t>(mebibyte);
  size_t guard = 4096;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_getguardsize(&attr, &guard);
    ::pthread_attr_destroy(&attr);
  }
  return static_cast<int64_t>(stack + guard);
}

// One figure of /proc/self/status, in bytes; 0 when absent.
uint64_t own_status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// What a resource limit leaves beside what the process holds of it; the most there is without
// a limit.
uint64_t limit_room(int resource, const std::string& held) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  const uint64_t used = own_status_bytes(held);
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

std::string gibibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  return text;
}

// The first measure in which the needs exceed the room: the need and the room; {0, 0} when
// everything fits.
std::pair<uint64_t, uint64_t> shortfall(const Memory_Figures& needs, const Memory_Figures& room) {
  for (const auto& [need, left] : {std::pair{needs.resident, room.resident},
                                   {needs.data, room.data},
                                   {needs.address, room.address}}) {
    if (need > left) {
      return {need, left};
    }
  }
  return {0, 0};
}

}  // namespace

brel::plan::Render_Inputs plan_inputs(const brel::sim::Parameter_Store& store,
                                      const Render_Shape& shape,
                                      const std::vector<int32_t>& texture_slots) {
  // A control's value as a number: a popup's 0-based item, a checkbox's 0 or 1.
  const auto value = [&](const char* name) -> double {
    const auto& p = store.at(find_slot(store, name));
    switch (p.definition.param_type) {
      case PF_Param_FLOAT_SLIDER:
        return p.value.fs_d.value;
      case PF_Param_SLIDER:
        return p.value.sd.value;
      case PF_Param_POPUP:
        return p.value.pd.value - 1;
      case PF_Param_CHECKBOX:
        return p.value.bd.value;
      default:
        return 0.0;
    }
  };
  const auto item = [&](const char* name) { return static_cast<int32_t>(value(name)); };
  const auto count = [&](const char* name) { return static_cast<int64_t>(value(name)); };
  brel::plan::Render_Inputs in;
  in.width = shape.width;
  in.height = shape.height;
  in.pixel_bytes = world_pixel_bytes(shape.bits);
  in.threads = shape.threads;
  in.render_mode = item("render mode");
  in.override_all = item("override all");
  in.refraction_antialias = item("refraction antialias");
  in.environment_antialias = item("environent antialias");
  in.pre_blur_strength = value("pre blur strength");
  in.pre_blur_iterations = count("pre blur iterations");
  in.point_shadows = value("point light/shadows") != 0.0;
  in.point_intensity = value("point light/light intensity");
  in.point_softness = count("point light/shadow softness");
  in.direct_shadows = value("direct light/shadows") != 0.0;
  in.direct_intensity = value("direct light/light intensity");
  in.direct_softness = count("direct light/shadow softness");
  in.shadow_softness = value("shading/shadow softness");
  in.translucency = value("translucency");
  in.caustix = value("caustix");
  in.transparency = value("transparency");
  in.refraction = value("refraction");
  in.blur_transparency = value("blur transparency");
  in.illumination_amount = value("illumination amount");
  in.reflection_amount = value("reflection amount");
  in.reflection_bias = value("bias reflection brightness");
  in.gamma = value("gamma correction");
  in.occlusion_amount = value("occlusion amount");
  in.occlusion_quick_mode = value("quick mode") != 0.0;
  const int32_t normal = find_slot(store, "normal texture");
  const int32_t background = find_slot(store, "background");
  const int32_t environment = find_slot(store, "environmental layer");
  for (size_t i = 0; i < texture_slots.size() && i < shape.textures.size(); ++i) {
    in.normal_texture = in.normal_texture || texture_slots[i] == normal;
    in.background = in.background || texture_slots[i] == background;
    if (texture_slots[i] == environment) {
      in.environment_width = shape.textures[i].width;
      in.environment_height = shape.textures[i].height;
    }
  }
  return in;
}

Memory_Figures memory_needs(const Render_Shape& shape) {
  const int64_t threads = std::max<int64_t>(1, shape.threads);
  const int64_t pixel = world_pixel_bytes(shape.bits);
  // The input and output worlds, and the textures'.
  int64_t bytes = saturating_multiply(2, world_block(shape.width, shape.height, pixel));
  for (const Render_Shape::Image& texture : shape.textures) {
    bytes = saturating_add(bytes, world_block(texture.width, texture.height, pixel));
  }
  // Each block of the effect's is a host handle; the host keeps what the render gave back, so
  // the peak stays taken while the output is written.
  const brel::plan::Working_Peaks working = brel::plan::working_peak(
      shape.plan, [](int64_t block) { return host_block(brel::plan::handle_bytes(block)); });
  // A fresh large block's range is mapped with a huge page to spare, to align it.
  const int64_t mapped =
      saturating_add(working.mapped, static_cast<int64_t>(brel::sim::Handle_Memory::large_block));
  bytes = saturating_add(bytes, working.host);
  // The kernels' own books on the heap: the point light's row marks, the direct light's seams.
  const int64_t longer = std::max(shape.width, shape.height);
  bytes = saturating_add(bytes, saturating_add(saturating_product(threads, shape.height, 8),
                                               saturating_multiply(512, longer)));
  // Reading ends before the render begins, and writing begins after; what either holds comes
  // on top of the rest.
  int64_t io = writer_bytes(shape, threads);
  io = std::max(io, reader_bytes(shape.frame, threads));
  for (const Render_Shape::Image& texture : shape.textures) {
    io = std::max(io, reader_bytes(texture, threads));
  }
  // The libraries' pages as they are first touched, the host's books, the heap's slack.
  constexpr int64_t slack = 16 * mebibyte;
  bytes = saturating_add(bytes, saturating_add(io, slack));

  Memory_Figures needs;
  needs.resident = static_cast<uint64_t>(bytes);
  // The writer's codec threads start with it, each with a whole stack mapped. Each thread of
  // the host's, the renderer's and the codec's leaves room it has taken in the heap: its malloc
  // arena's top and what it freed there (measured, 1080p on 64 threads, about 0.3 MiB a thread
  // beyond the rest).
  const int64_t codec_threads = shape.exr_output && threads > 1 ? threads : 0;
  const int64_t stacks =
      saturating_add(saturating_multiply(codec_threads, thread_stack_bytes()),
                     saturating_product(saturating_add(2 * threads, codec_threads), mebibyte));
  needs.data = static_cast<uint64_t>(
      saturating_add(saturating_add(bytes, stacks), std::max<int64_t>(0, mapped - working.host)));
  needs.address = needs.data;
  return needs;
}

Memory_Figures memory_room() {
  Memory_Figures room;
  room.resident = UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.rfind("MemAvailable:", 0) == 0) {
      room.resident = std::stoull(line.substr(13)) * 1024;
    }
  }
  if (const std::optional<uint64_t> groups = lumbrix::memory_room(own_control_groups())) {
    room.resident = std::min(room.resident, *groups);
  }
  room.data = limit_room(RLIMIT_DATA, "VmData");
  room.address = limit_room(RLIMIT_AS, "VmSize");
  return room;
}

void check_memory(const Render_Shape& shape, const std::string& render_mode) {
  const Memory_Figures room = memory_room();
  const auto [needed, available] = shortfall(memory_needs(shape), room);
  if (needed == 0) {
    return;
  }
  const auto area = [](const Render_Shape::Image& image) {
    return saturating_multiply(image.width, image.height);
  };
  const std::string render = std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                             " \"" + render_mode + "\" render";
  const std::string shortage = " about " + gibibytes(needed) + " of memory, more than the " +
                               gibibytes(available) + " available";
  const Render_Shape::Image* largest = nullptr;
  for (const Render_Shape::Image& texture : shape.textures) {
    if (largest == nullptr || area(texture) > area(*largest)) {
      largest = &texture;
    }
  }
  // Textures of the frame's size or smaller share the blame with the frame.
  if (largest != nullptr && area(*largest) > area(shape.frame)) {
    Render_Shape alone = shape;
    alone.textures.clear();
    alone.plan.normal_texture = false;
    alone.plan.background = false;
    alone.plan.environment_width = 0;
    alone.plan.environment_height = 0;
    if (shortfall(memory_needs(alone), room).first == 0) {
      throw Memory_Error("the " + std::to_string(largest->width) + " x " +
                         std::to_string(largest->height) + " \"" + largest->parameter +
                         "\" layer makes a " + render + " need" + shortage);
    }
  }
  throw Memory_Error("a " + render + " needs" + shortage);
}

void fit_malloc_to_address_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    ::mallopt(M_ARENA_MAX, 1);
  }
}

}  // namespace lumbrix
