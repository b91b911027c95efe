/*
 * Opens an EXR file through OpenEXR's core library and checks its first part's blocks before any
 * pixels are read. The constructor routes the library's reads and size queries to the Exr_Bytes it
 * is given, then reads the header fields and block size. The library's error messages land in
 * thread-local strings that core_complaint hands out and clears. Block geometry (columns, count,
 * corner, name) comes from the data window and block size. locate fetches a block's table entry.
 * judge and unpack_all run per-block checks through first_damage, which throws the damage of the
 * lowest-indexed failing block.
 */
#include "exr_blocks.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "codecs.h"
#include "exr_bytes.h"
#include "exr_dwa_layout.h"
#include "exr_unpack.h"
#include "image_io.h"
#include "per_worker.h"
#include "workers.h"

namespace lumbrix {

namespace {

// What the core library said was wrong, on this thread, first and last.
thread_local std::string first_complaint, last_complaint;

// The most bytes that `packed` bytes of `compression` unpack to as data its encoder could have
// written. Deflate codes at best 258 bytes in 2 bits, 1,032 to 1; run-length codes 128 bytes
// in 2; PIZ's Huffman code repeats a 16-bit value at most 255 times in 9 bits; PXR24 deflates
// floats cut to 3 bytes; B44 packs 4 x 4 halves into no fewer than 3 bytes; DWA keeps at least
// a deflated 2-byte value for each 8 x 8 block of floats.
uint64_t most_unpacked(exr_compression_t compression, uint64_t packed) {
  // Worked bound: 10 ZIP bytes may unpack to 10,320. PIZ gives up to 510 bytes per 9 bits, so 9
  // bytes allow 4,080. PXR24 adds a third for the cut fourth byte. B44 turns 3 bytes into 32. DWA
  // turns each deflated 2-byte value into 64 four-byte floats.
  switch (compression) {
    case EXR_COMPRESSION_NONE:
      return packed;
    case EXR_COMPRESSION_RLE:
      return packed * 64;
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP:
      return packed * 1032;
    case EXR_COMPRESSION_PIZ:
      return packed * 2 * 255 * 8 / 9;
    case EXR_COMPRESSION_PXR24:
      return packed * 1032 * 4 / 3;
    case EXR_COMPRESSION_B44:
    case EXR_COMPRESSION_B44A:
      return packed * 32 / 3;
    case EXR_COMPRESSION_DWAA:
    case EXR_COMPRESSION_DWAB:
      return packed * 1032 * 64 * 4 / 2;
    default:
      // With no known bound, size_damage never flags a block.
      return UINT64_MAX;
  }
}

// What is wrong with a block that holds `packed` bytes for `unpacked` bytes of pixels, `what`
// naming them ("its pixels", "its sample counts"), or "".
std::string size_damage(exr_compression_t compression, uint64_t packed, uint64_t unpacked,
                        const std::string& what) {
  // An uncompressed block must hold all its bytes: 100 packed for 120 unpacked is refused.
  if (compression == EXR_COMPRESSION_NONE && packed < unpacked) {
    return " holds " + std::to_string(packed) + " bytes, fewer than the " +
           std::to_string(unpacked) + " " + what + " take";
  }
  // Only blocks smaller than their pixels are tested: ZIP with 1 byte for 2,000 gives 1,032 <
  // 2,000, so damaged.
  if (packed < unpacked && most_unpacked(compression, packed) < unpacked) {
    return " holds " + std::to_string(packed) + " bytes, which " + compression_name(compression) +
           " cannot unpack to the " + std::to_string(unpacked) + " " + what + " take";
  }
  return "";
}

}  // namespace

const char* compression_name(exr_compression_t compression) {
  static const char* const names[] = {"uncompressed", "RLE", "ZIPS", "ZIP",  "PIZ",
                                      "PXR24",        "B44", "B44A", "DWAA", "DWAB"};
  // The array follows the enum's order; a value at or past LAST_TYPE gets "unknown".
  return compression < EXR_COMPRESSION_LAST_TYPE ? names[compression] : "unknown";
}

int64_t samples_between(int64_t sampling, int64_t a, int64_t b) {
  const auto below = [sampling](int64_t v) {
    // Floor division, negative positions included: below(-3) with sampling 2 is -2.
    return v >= 0 ? v / sampling : -((-v + sampling - 1) / sampling);
  };
  const int64_t first = below(a), last = below(b);
  // For sampling 2 on [-3, 4]: first -2, last 2, and -4 < -3 drops the first, giving 4 samples
  // (-2, 0, 2, 4).
  return last - first + (first * sampling < a ? 0 : 1);
}

std::string core_complaint(exr_result_t result, bool first) {
  const std::string& complaint = first ? first_complaint : last_complaint;
  // The result is chosen before both strings are cleared, so each failure's words are reported
  // once.
  std::string said = result == EXR_ERR_SUCCESS ? ""
                     : complaint.empty()       ? exr_get_error_code_as_string(result)
                                               : complaint;
  first_complaint.clear();
  last_complaint.clear();
  return said;
}

Exr_Blocks::Exr_Blocks(const Exr_Bytes& bytes) : bytes_(bytes) {
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  // A lambda without captures converts to the C callback; writing thread_local strings keeps each
  // thread's complaints apart.
  init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char* message) {
    if (first_complaint.empty()) {
      first_complaint = message;
    }
    last_complaint = message;
  };
  // user_data is a plain void pointer; the callbacks only call const members through it.
  init.user_data = const_cast<Exr_Bytes*>(&bytes);
  init.read_fn = [](exr_const_context_t, void* user_data, void* buffer, uint64_t size,
                    uint64_t offset, exr_stream_error_func_ptr_t) -> int64_t {
    return static_cast<const Exr_Bytes*>(user_data)->read(offset, size, buffer);
  };
  init.size_fn = [](exr_const_context_t, void* user_data) -> int64_t {
    return static_cast<int64_t>(static_cast<const Exr_Bytes*>(user_data)->size());
  };
  // The table is taken as it is, not rebuilt around its damage, as the C++ library takes it.
  init.flags = EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
  // Drops words left on this thread by earlier contexts, so a failure here names only this header.
  core_complaint(EXR_ERR_SUCCESS);
  exr_result_t result = exr_start_read(&context_, bytes.path().c_str(), &init);
  if (result == EXR_ERR_SUCCESS) {
    result = exr_get_count(context_, &parts_);
  }
  if (result == EXR_ERR_SUCCESS) {
    result = exr_get_storage(context_, 0, &storage_);
  }
  if (result == EXR_ERR_SUCCESS) {
    result = exr_get_data_window(context_, 0, &window_);
  }
  if (result == EXR_ERR_SUCCESS) {
    result = exr_get_channels(context_, 0, &channels_);
  }
  if (result == EXR_ERR_SUCCESS) {
    result = exr_get_compression(context_, 0, &compression_);
  }
  // A scanline part's block spans the whole window width and the library's rows per chunk.
  int32_t width = 1, height = 1;
  if (result == EXR_ERR_SUCCESS) {
    if (storage_ == EXR_STORAGE_TILED || storage_ == EXR_STORAGE_DEEP_TILED) {
      result = exr_get_tile_sizes(context_, 0, 0, 0, &width, &height);
    } else {
      result = exr_get_scanlines_per_chunk(context_, 0, &height);
      width = window_.max.x - window_.min.x + 1;
    }
  }
  if (result != EXR_ERR_SUCCESS) {
    // A header's damage is told first; what follows is where the reading of it stopped.
    const std::string complaint = core_complaint(result, true);
    // The destructor does not run for a throwing constructor, so the context is released here.
    exr_finish(&context_);
    throw Image_Error("cannot read " + bytes.path() + ": " + complaint);
  }
  // Both are at least 1, so the divisions in columns and blocks_down_to never divide by zero.
  block_width_ = std::max<int64_t>(width, 1);
  block_height_ = std::max<int64_t>(height, 1);
}

Exr_Blocks::~Exr_Blocks() {
  exr_finish(&context_);
}

int64_t Exr_Blocks::columns() const {
  // Widened before subtracting so extreme int32 windows do not overflow; x from 0 to 99 with
  // 32-wide tiles gives 4 columns.
  const int64_t width = int64_t{window_.max.x} - window_.min.x + 1;
  return (width + block_width_ - 1) / block_width_;
}

int64_t Exr_Blocks::count() const {
  return columns() * blocks_down_to(int64_t{window_.max.y} + 1);
}

std::pair<int64_t, int64_t> Exr_Blocks::corner(int64_t index) const {
  return {window_.min.x + (index % columns()) * block_width_,
          window_.min.y + (index / columns()) * block_height_};
}

int64_t Exr_Blocks::blocks_down_to(int64_t y) const {
  // Rounds up: with min.y 0 and 16-row blocks, y 33 gives 3, the blocks starting at 0, 16 and 32.
  return (y - window_.min.y + block_height_ - 1) / block_height_;
}

uint64_t Exr_Blocks::leader_size() const {
  // Multi-part files put a 4-byte part number before each leader.
  const uint64_t part = parts_ > 1 ? 4 : 0;
  switch (storage_) {
    case EXR_STORAGE_SCANLINE:
      return part + 8;  // row, size
    case EXR_STORAGE_TILED:
      return part + 20;  // tile, level, size
    case EXR_STORAGE_DEEP_SCANLINE:
      return part + 28;  // row, three sizes
    default:
      return part + 40;  // tile, level, three sizes
  }
}

std::string Exr_Blocks::name(int64_t index) const {
  const int64_t column = index % columns(), row = index / columns();
  if (storage_ == EXR_STORAGE_TILED || storage_ == EXR_STORAGE_DEEP_TILED) {
    return "its tile " + std::to_string(column) + ", " + std::to_string(row);
  }
  // Row 2 of 16-row blocks from min.y 0 spans 32 to 47, clamped to the window's last row.
  const int64_t y = window_.min.y + row * block_height_;
  const int64_t last = std::min<int64_t>(y + block_height_ - 1, window_.max.y);
  if (last == y) {
    return "the block of its row " + std::to_string(y);
  }
  return "the block of its rows " + std::to_string(y) + " to " + std::to_string(last);
}

std::string Exr_Blocks::locate(int64_t index, exr_chunk_info_t& block) const {
  core_complaint(EXR_ERR_SUCCESS);
  // Narrowed to int because the library's block API takes int positions.
  const auto column = static_cast<int>(index % columns()),
             row = static_cast<int>(index / columns());
  const exr_result_t result =
      storage_ == EXR_STORAGE_TILED || storage_ == EXR_STORAGE_DEEP_TILED
          ? exr_read_tile_chunk_info(context_, 0, column, row, 0, 0, &block)
          : exr_read_scanline_chunk_info(
                context_, 0, static_cast<int>(window_.min.y + int64_t{row} * block_height_),
                &block);
  return result == EXR_ERR_SUCCESS ? "" : name(index) + " is damaged: " + core_complaint(result);
}

void Exr_Blocks::judge(Workers* pool) {
  int32_t table = 0;
  exr_get_chunk_count(context_, 0, &table);
  // Each block needs an 8-byte table offset plus its leader; dividing avoids overflowing a
  // product. A 1,000-byte single-part scanline file holds at most 62, so a table of 63 is refused.
  if (bytes_.size() / (8 + leader_size()) < static_cast<uint64_t>(std::max(table, 0))) {
    throw Image_Error("cannot read " + bytes_.path() + ": the file is too small (" +
                      std::to_string(bytes_.size()) + " bytes) to hold the table of its " +
                      std::to_string(table) + " blocks and their leaders");
  }
  first_damage(pool, 0, count(), [&](int64_t index) {
    exr_chunk_info_t block{};
    std::string damage = locate(index, block);
    if (!damage.empty()) {
      return damage;
    }
    const uint64_t counts =
        deep() ? static_cast<uint64_t>(block.width) * static_cast<uint64_t>(block.height) * 4 : 0;
    if (deep()) {
      damage =
          size_damage(compression_, block.sample_count_table_size, counts, "its sample counts");
    }
    const uint64_t unpacked = counts + block.unpacked_size;
    // Raises the shared maximum without a lock; a failed exchange reloads `largest`, so the loop
    // ends once the stored value is at least `unpacked`.
    for (uint64_t largest = largest_block_.load();
         unpacked > largest && !largest_block_.compare_exchange_weak(largest, unpacked);) {
    }
    // Pixel sizes are judged only when the sample counts passed.
    if (damage.empty()) {
      damage = size_damage(compression_, block.packed_size, block.unpacked_size, "its pixels");
    }
    if (!damage.empty()) {
      return name(index) + damage;
    }
    // DWA's internal layout is checked only for blocks that are actually compressed.
    if ((compression_ == EXR_COMPRESSION_DWAA || compression_ == EXR_COMPRESSION_DWAB) && !deep() &&
        block.packed_size < block.unpacked_size) {
      const auto [left, top] = corner(index);
      damage = dwa_layout_damage(bytes_, block, *channels_, left, top);
      if (!damage.empty()) {
        return name(index) + " is damaged: " + damage;
      }
    }
    return std::string();
  });
}

void Exr_Blocks::unpack_all(Workers* pool) const {
  // Deep parts and compressions the unpacker does not handle are left as they are.
  if (deep() || !Exr_Unpacker::undoes(compression_)) {
    return;
  }
  // Each worker gets its own unpacker from this factory, so none is shared between threads.
  Per_Worker<Exr_Unpacker> unpackers([this] { return std::make_unique<Exr_Unpacker>(*this); });
  first_damage(pool, 0, count(), [&](int64_t index) {
    return unpackers.with([&](Exr_Unpacker& unpacker) { return unpacker.unpack(index); });
  });
}

void Exr_Blocks::first_damage(Workers* pool, int64_t begin, int64_t end,
                              const std::function<std::string(int64_t)>& job) const {
  // One slot per block keeps the results in file order whichever worker finishes first.
  std::vector<std::string> damage(static_cast<size_t>(end - begin));
  codec::for_pieces(pool, end - begin, 1, [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      damage[static_cast<size_t>(i)] = job(begin + i);
    }
  });
  // Scanning slots in index order throws the lowest-indexed damage, not the first found in time.
  for (const std::string& what : damage) {
    if (!what.empty()) {
      throw Image_Error("cannot read " + bytes_.path() + ": " + what);
    }
  }
}

}  // namespace lumbrix
