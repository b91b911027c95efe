#pragma once

// The EXR blocks whose compression is undone here: none, run-length, zlib a line or 16 lines at
// a time, and PXR24's floats cut to 24 bits. A block is undone to the samples the file would
// hold uncompressed: its lines one after another, each with the samples of every channel
// sampled on it, in the file's order of channels, little-endian. One that does not undo to
// exactly the bytes its pixels take is damaged (the C++ library would take its data as they
// come, and the rest of the block from whatever its buffer held).

#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <string>

#include "exr_blocks.h"
#include "scratch.h"

namespace lumbrix {

// The samples `channel` has on the file's row `y` between the columns `left` and
// `left + width - 1`: none on a row it is not sampled on.
inline int64_t samples_on_row(const exr_attr_chlist_entry_t& channel, int64_t y, int64_t left,
                              int64_t width) {
  if (samples_between(channel.y_sampling, y, y) == 0) {
    return 0;
  }
  return samples_between(channel.x_sampling, left, left + width - 1);
}

// One worker's way through the blocks: its buffers kept from one block to the next, as large as
// the largest block so far.
class Exr_Unpacker {
 public:
  explicit Exr_Unpacker(const Exr_Blocks& blocks);
  ~Exr_Unpacker();
  Exr_Unpacker(const Exr_Unpacker&) = delete;
  Exr_Unpacker& operator=(const Exr_Unpacker&) = delete;

  // Whether blocks of `compression` are undone here.
  static bool undoes(exr_compression_t compression);

  // Reads and undoes block `index`: "" or what is wrong with it. After "", `unpacked()` holds
  // its samples and `block()` says where it lies.
  std::string unpack(int64_t index);
  const uint8_t* unpacked() const { return unpacked_; }
  const exr_chunk_info_t& block() const { return block_; }

 private:
  std::string undo_zip();
  std::string undo_run_length();
  std::string undo_pxr24();
  std::string inflate(uint64_t expected);  // the packed block into the scratch buffer

  const Exr_Blocks& blocks_;
  libdeflate_decompressor* inflater_ = nullptr;
  exr_chunk_info_t block_{};
  int64_t index_ = 0;
  Scratch<uint8_t> packed_, scratch_, undone_;
  const uint8_t* unpacked_ = nullptr;  // the packed data themselves, or the undone ones
};

}  // namespace lumbrix
