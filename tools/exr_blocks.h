#pragma once

// The blocks of an EXR file's first part, as OpenEXR's core library finds them: scanline
// blocks or the tiles of its full-resolution level, where each lies, and whether what each
// holds can be what its pixels take. Every block is judged before anything the size of the
// image is made, so that a small damaged file costs no more memory than it holds, and the
// first damaged block in the file's order is the answer at every thread count.

#include <OpenEXR/openexr.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace lumbrix {

class Exr_Bytes;
class Workers;

class Exr_Blocks {
 public:
  // Reads the part's header. Throws Image_Error "cannot read PATH: " and what is wrong with it.
  explicit Exr_Blocks(const Exr_Bytes& bytes);
  ~Exr_Blocks();
  Exr_Blocks(const Exr_Blocks&) = delete;
  Exr_Blocks& operator=(const Exr_Blocks&) = delete;

  exr_const_context_t context() const { return context_; }
  const Exr_Bytes& bytes() const { return bytes_; }
  int parts() const { return parts_; }
  bool tiled() const { return storage_ == EXR_STORAGE_TILED; }
  bool deep() const {
    return storage_ == EXR_STORAGE_DEEP_SCANLINE || storage_ == EXR_STORAGE_DEEP_TILED;
  }
  exr_compression_t compression() const { return compression_; }
  // The part's channels, in the file's order (by name).
  const exr_attr_chlist_t& channels() const { return *channels_; }

  const exr_attr_box2i_t& window() const { return window_; }
  int64_t block_width() const { return block_width_; }
  // The blocks: `columns()` a row of them, each `block_height()` rows of pixels (a scanline
  // block is the whole width); index = row of blocks * columns + column.
  int64_t block_height() const { return block_height_; }
  int64_t columns() const;
  int64_t count() const;
  // The rows of blocks that begin above the file's row `y` (a data window position).
  int64_t blocks_down_to(int64_t y) const;
  // The top-left pixel of block `index`.
  std::pair<int64_t, int64_t> corner(int64_t index) const;

  // Block `index`'s place and sizes into `block`; "" or what is wrong with its entry in the
  // file's table and its leader.
  std::string locate(int64_t index, exr_chunk_info_t& block) const;
  // "the block of its rows 32 to 47", "its tile 2, 1".
  std::string name(int64_t index) const;
  // The bytes of a block's leader, before its data.
  uint64_t leader_size() const;

  // Refuses the file (Image_Error) when its table cannot fit in it, or for its first damaged
  // block: an entry or leader out of place, fewer bytes than its pixels take uncompressed or
  // than its compression could unpack to them, a DWA block whose own sizes are not its pixels'.
  void judge(Workers* pool);
  // The most bytes a block of the file unpacks to (with a deep block's sample counts), once
  // judged.
  uint64_t largest_block() const { return largest_block_; }
  // Refuses the file for its first block that does not undo to its pixels, where the block's
  // compression is undone here (exr_unpack.h): for files the C++ library reads, which takes such
  // a block as it is.
  void unpack_all(Workers* pool) const;

  // Runs `job` over the blocks [begin, end) on the pool; refuses the file with what `job` says
  // is wrong with the first damaged one in the file's order ("" for none).
  void first_damage(Workers* pool, int64_t begin, int64_t end,
                    const std::function<std::string(int64_t)>& job) const;

 private:
  const Exr_Bytes& bytes_;
  exr_context_t context_ = nullptr;
  int parts_ = 1;
  exr_storage_t storage_ = EXR_STORAGE_LAST_TYPE;
  exr_attr_box2i_t window_{};
  exr_compression_t compression_ = EXR_COMPRESSION_NONE;
  const exr_attr_chlist_t* channels_ = nullptr;
  int64_t block_width_ = 1;   // pixels; a scanline block is the window's width
  int64_t block_height_ = 1;  // rows
  std::atomic<uint64_t> largest_block_{0};
};

// "ZIP", "PIZ", "uncompressed": the compression's name in messages.
const char* compression_name(exr_compression_t compression);

// The samples in the positions [a, b] of a channel sampled every `sampling` positions (of
// them, those divisible by `sampling`).
int64_t samples_between(int64_t sampling, int64_t a, int64_t b);

// What the core library said was wrong on this thread since the last call of this, last (or
// `first`); else `result`'s words. "" for success. Where a block's reading fails, the last words
// name the step that failed.
std::string core_complaint(exr_result_t result, bool first = false);

}  // namespace lumbrix
