#pragma once

// The memory a render needs, judged before anything is allocated, against what the process may
// still take: the system's available memory, its control groups' limits (control_groups.h)
// and its own resource limits. A render the check lets through is meant to complete.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "effect/layer_plan.h"
#include "parameter_store.h"

namespace lumbrix {

// The render needs more memory than the process can have.
class Memory_Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a render is made of, as far as its memory goes.
struct Render_Shape {
  int64_t width = 0;
  int64_t height = 0;
  int bits = 32;        // of the host's frame
  int64_t threads = 1;  // the host's render threads, and the renderer's own
  struct Image {
    int64_t width = 0;
    int64_t height = 0;
    bool file = false;          // read from a file, else made by the demo
    int64_t reading_bytes = 0;  // what reading the file takes (Image_Reader::reading_bytes)
    std::string parameter;      // the layer parameter a texture is given to
  };
  Image frame;                  // the effect's own layer
  std::vector<Image> textures;  // each texture layer's
  bool exr_output = false;
  bool streamed_output = false;    // a pipe or a device, which the EXR writer encodes for in memory
  brel::plan::Render_Inputs plan;  // the effect's settings, threads and textures
};

// The three measures a limit can hold a render to.
struct Memory_Figures {
  uint64_t resident = 0;  // pages touched: against the available memory and the groups' room
  uint64_t data = 0;      // private writable mappings, thread stacks among them: RLIMIT_DATA
  uint64_t address = 0;   // every mapping: RLIMIT_AS
};

// The plan's inputs from the host's controls as they stand, for a frame of the shape's size
// and threads; `texture_slots` holds the slot of each of the shape's textures.
brel::plan::Render_Inputs plan_inputs(const brel::sim::Parameter_Store& store,
                                      const Render_Shape& shape,
                                      const std::vector<int32_t>& texture_slots);

// What a render of this shape still needs from the moment of the check on: the worlds, the
// effect's working layers at their peak as the host holds them, the image readers' and
// writers' bands, and the stacks of the threads the writer starts.
Memory_Figures memory_needs(const Render_Shape& shape);

// What the process may still take now, each measure as its limits leave it.
Memory_Figures memory_room();

// Refuses a render whose needs exceed the room, with a one-line message naming the frame and
// render mode ("a W x H "MODE" render needs about X of memory, more than the Y available") or,
// where the frame alone would fit, the texture larger than the frame that makes it too large.
void check_memory(const Render_Shape& shape, const std::string& render_mode);

// The address space a thread's malloc arena reserves (64 MiB) is taken whenever a thread first
// allocates, so under an address-space limit the render's need would depend on how its threads
// happen to allocate: there the process keeps to one arena, whose reservation is counted with
// the heap. Call before the first thread starts.
void fit_malloc_to_address_limit();

}  // namespace lumbrix
