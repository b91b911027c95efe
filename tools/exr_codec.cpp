// OpenEXR files. The OpenEXR core library decodes the blocks of most files on the renderer's
// pool; the C++ library writes files on its own codec threads, which follow the pool, and reads
// the rest (luminance-chroma, B44 and DWA) on one.

#include <Iex.h>
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/openexr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>

#include "codecs.h"
#include "output_file.h"
#include "workers.h"

namespace lumbrix {

namespace {

using codec::for_pieces;
using codec::workers_of;

// OpenEXR keeps one global pool of codec threads; it follows ours, or has none without one.
void use_codec_threads(Workers* pool) {
  const int wanted = pool != nullptr && pool->count() > 1 ? static_cast<int>(pool->count()) : 0;
  if (Imf::globalThreadCount() != wanted) {
    Imf::setGlobalThreadCount(wanted);
  }
}

// The library addresses a frame buffer with the file's own pixel positions, through a base
// pointer that lies outside the buffer for a data window away from the origin. Forming it by
// pointer arithmetic would be undefined behaviour, so it is made from an address computed as an
// integer: the base at which pixel (`x`, `y`) of rows `width` pixels long is `buffer`'s first.
template <class Pixel>
Pixel* addressed_by_position(Pixel* buffer, int64_t x, int64_t y, int64_t width) {
  const uintptr_t offset =
      (static_cast<uintptr_t>(x) + static_cast<uintptr_t>(y) * static_cast<uintptr_t>(width)) *
      sizeof(Pixel);
  return reinterpret_cast<Pixel*>(reinterpret_cast<uintptr_t>(buffer) - offset);
}

// What OpenEXR's core library last said was wrong, on this thread.
thread_local std::string core_complaint;

// What was wrong when the core library answered `result`: its own words since the last call of
// this, else its code's.
std::string complaint_of(exr_result_t result) {
  std::string said = result == EXR_ERR_SUCCESS ? ""
                     : core_complaint.empty()  ? exr_get_error_code_as_string(result)
                                               : core_complaint;
  core_complaint.clear();
  return said;
}

// A file's first part through OpenEXR's core library, which reads and decodes a block at a time
// wherever asked, checking each against the table of where the blocks lie and against what its
// rows need. The C++ library trusts that table only when it seeks, which it does at some thread
// counts and not at others, and takes a block whose data come short of its rows, uncompressed
// or once inflated, as it is, the rest of its pixels from whatever its buffer held before: its
// answer for a damaged file depended on the machine. Here the first damaged block, in the
// file's order, is the answer at every thread count.
class Core_File {
 public:
  explicit Core_File(const std::string& path) : path_(path) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char* message) {
      core_complaint = message;
    };
    // The table is taken as it is, not rebuilt around its damage, as the C++ library takes it.
    init.flags =
        EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE | EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
    // What the core cannot read is left to the C++ library, which has read the header.
    if (exr_start_read(&context_, path.c_str(), &init) != EXR_ERR_SUCCESS ||
        exr_get_storage(context_, 0, &storage_) != EXR_ERR_SUCCESS ||
        exr_get_data_window(context_, 0, &window_) != EXR_ERR_SUCCESS ||
        exr_get_compression(context_, 0, &compression_) != EXR_ERR_SUCCESS) {
      storage_ = EXR_STORAGE_LAST_TYPE;
    } else if (storage_ == EXR_STORAGE_TILED) {
      exr_get_tile_sizes(context_, 0, 0, 0, &block_width_, &block_height_);
    } else {
      exr_get_scanlines_per_chunk(context_, 0, &block_height_);
    }
    block_width_ = std::max(block_width_, 1);
    block_height_ = std::max(block_height_, 1);
    if (storage_ == EXR_STORAGE_SCANLINE) {
      block_width_ = window_.max.x - window_.min.x + 1;
    } else if (storage_ != EXR_STORAGE_TILED) {
      storage_ = EXR_STORAGE_LAST_TYPE;
    }
  }
  ~Core_File() { exr_finish(&context_); }
  Core_File(const Core_File&) = delete;
  Core_File& operator=(const Core_File&) = delete;

  // Whether the core decodes the file's blocks as the C++ library does: this one does not
  // decode DWA blocks, and decodes B44 blocks otherwise; those are left to the C++ library.
  bool decodes() const {
    switch (compression_) {
      case EXR_COMPRESSION_NONE:
      case EXR_COMPRESSION_RLE:
      case EXR_COMPRESSION_ZIPS:
      case EXR_COMPRESSION_ZIP:
      case EXR_COMPRESSION_PIZ:
      case EXR_COMPRESSION_PXR24:
        return storage_ != EXR_STORAGE_LAST_TYPE;
      default:
        return false;
    }
  }

  // The rows of a block of the file's, 1 where the core does not decode it.
  int64_t block_rows() const { return decodes() ? block_height_ : 1; }

  // Refuses a block whose table entry or leader is damaged, or that holds fewer bytes than its
  // pixels take uncompressed; with `inflate`, also one that does not inflate to its pixels.
  void check(Workers* pool, bool inflate) const {
    if (storage_ == EXR_STORAGE_LAST_TYPE) {
      return;
    }
    const int64_t count = columns() * blocks_down_to(window_.max.y + 1);
    const auto check_one = [&](int64_t index) {
      exr_chunk_info_t block{};
      std::string damage = block_info(index, block);
      if (damage.empty() && block.compression == EXR_COMPRESSION_NONE &&
          block.packed_size < block.unpacked_size) {
        damage = block_name(index) + " holds " + std::to_string(block.packed_size) +
                 " bytes, fewer than the " + std::to_string(block.unpacked_size) +
                 " its pixels take";
      }
      return damage.empty() && inflate && decodes() ? decode(block, index, nullptr, {}) : damage;
    };
    first_damage(pool, 0, count, check_one);
  }

  // Rows [first, first + count) of the file, the channels `sources` names (red, green, blue,
  // alpha; "" for none) as floats, into `band`; a colour no channel fills is 0, an alpha 1.
  void read(int64_t first, int64_t count, const std::array<std::string, 4>& sources, float* band,
            Workers* pool) const {
    const int64_t width = window_.max.x - window_.min.x + 1;
    const int64_t top = (first - window_.min.y) / block_height_;
    const int64_t bottom = blocks_down_to(first + count);
    first_damage(pool, top * columns(), bottom * columns(), [&](int64_t index) {
      exr_chunk_info_t block{};
      std::string damage = block_info(index, block);
      if (!damage.empty()) {
        return damage;
      }
      thread_local std::vector<float> planes;
      const int64_t samples = int64_t{block.width} * block.height;
      planes.assign(static_cast<size_t>(samples * 4), 0.0f);
      std::fill_n(planes.begin() + samples * 3, samples, 1.0f);
      damage = decode(block, index, planes.data(), sources);
      const int64_t x = (index % columns()) * block_width_;
      const int64_t y = window_.min.y + (index / columns()) * block_height_;
      for (int64_t row = std::max(y, first); row < std::min(y + block.height, first + count);
           ++row) {
        float* out = band + ((row - first) * width + x) * 4;
        for (int64_t i = (row - y) * block.width; i < (row - y + 1) * block.width; ++i) {
          for (int64_t c = 0; c < 4; ++c) {
            *out++ = planes[static_cast<size_t>(c * samples + i)];
          }
        }
      }
      return damage;
    });
  }

 private:
  int64_t columns() const {
    const int64_t width = window_.max.x - window_.min.x + 1;
    return (width + block_width_ - 1) / block_width_;
  }

  // How many rows of blocks begin above the file's row `y`.
  int64_t blocks_down_to(int64_t y) const {
    return (y - window_.min.y + block_height_ - 1) / block_height_;
  }

  std::string block_name(int64_t index) const {
    const int64_t column = index % columns(), row = index / columns();
    if (storage_ == EXR_STORAGE_TILED) {
      return "its tile " + std::to_string(column) + ", " + std::to_string(row);
    }
    const int64_t y = window_.min.y + row * block_height_;
    const int64_t last = std::min<int64_t>(y + block_height_ - 1, window_.max.y);
    std::string name = last == y ? "the block of its row " : "the block of its rows ";
    name += std::to_string(y);
    if (last != y) {
      name += " to ";
      name += std::to_string(last);
    }
    return name;
  }

  // Block `index`'s table entry and leader into `block`, or what is wrong with them.
  std::string block_info(int64_t index, exr_chunk_info_t& block) const {
    complaint_of(EXR_ERR_SUCCESS);
    const auto column = static_cast<int>(index % columns()),
               row = static_cast<int>(index / columns());
    const exr_result_t result =
        storage_ == EXR_STORAGE_TILED
            ? exr_read_tile_chunk_info(context_, 0, column, row, 0, 0, &block)
            : exr_read_scanline_chunk_info(
                  context_, 0, static_cast<int>(window_.min.y + int64_t{row} * block_height_),
                  &block);
    return result == EXR_ERR_SUCCESS ? ""
                                     : block_name(index) + " is damaged: " + complaint_of(result);
  }

  // Decodes `block` into `planes` (red, green, blue and alpha floats, a plane each, row after
  // row), or only inflates it without `planes`; what is wrong with it, or "". Each channel has
  // a plane of its own: this core library's ways of interleaving four half channels put them in
  // the wrong places.
  std::string decode(const exr_chunk_info_t& block, int64_t index, float* planes,
                     const std::array<std::string, 4>& sources) const {
    complaint_of(EXR_ERR_SUCCESS);
    exr_decode_pipeline_t decode = EXR_DECODE_PIPELINE_INITIALIZER;
    exr_result_t result = exr_decoding_initialize(context_, 0, &block, &decode);
    for (int c = 0; result == EXR_ERR_SUCCESS && c < decode.channel_count; ++c) {
      exr_coding_channel_info_t& channel = decode.channels[c];
      const auto source = std::find(sources.begin(), sources.end(), channel.channel_name);
      channel.decode_to_ptr = nullptr;
      if (planes != nullptr && source != sources.end()) {
        channel.decode_to_ptr = reinterpret_cast<uint8_t*>(
            planes + (source - sources.begin()) * int64_t{block.width} * block.height);
        channel.user_pixel_stride = sizeof(float);
        channel.user_line_stride = static_cast<int32_t>(sizeof(float) * block.width);
        channel.user_bytes_per_element = sizeof(float);
        channel.user_data_type = EXR_PIXEL_FLOAT;
      }
    }
    if (result == EXR_ERR_SUCCESS) {
      result = exr_decoding_choose_default_routines(context_, 0, &decode);
    }
    if (result == EXR_ERR_SUCCESS) {
      result = exr_decoding_run(context_, 0, &decode);
    }
    exr_decoding_destroy(context_, &decode);
    return result == EXR_ERR_SUCCESS ? ""
                                     : block_name(index) + " is damaged: " + complaint_of(result);
  }

  // Runs `job` over the blocks [begin, end) on the pool, and refuses the file with what is
  // wrong with the first damaged one, in the file's order.
  void first_damage(Workers* pool, int64_t begin, int64_t end,
                    const std::function<std::string(int64_t)>& job) const {
    std::vector<std::string> damage(static_cast<size_t>(end - begin));
    codec::for_pieces(pool, end - begin, 1, [&](int64_t from, int64_t to) {
      for (int64_t i = from; i < to; ++i) {
        damage[static_cast<size_t>(i)] = job(begin + i);
      }
    });
    for (const std::string& what : damage) {
      if (!what.empty()) {
        throw Image_Error("cannot read " + path_ + ": " + what);
      }
    }
  }

  std::string path_;
  exr_context_t context_ = nullptr;
  exr_storage_t storage_ = EXR_STORAGE_LAST_TYPE;
  exr_attr_box2i_t window_{};
  exr_compression_t compression_ = EXR_COMPRESSION_NONE;
  int32_t block_width_ = 1, block_height_ = 1;  // pixels; a scanline block is the window's width
};

Box box_of(const Imath::Box2i& box) {
  return {box.min.x, box.min.y, box.max.x, box.max.y};
}

// The names, with commas between.
std::string listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + name;
  }
  return list;
}

// What names a channel's layer, with its dot: "diffuse." for diffuse.R, "" for R.
std::string layer_prefix(const std::string& channel) {
  const size_t dot = channel.rfind('.');
  return dot == std::string::npos ? "" : channel.substr(0, dot + 1);
}

class Exr_Reader final : public Image_Reader {
 public:
  Exr_Reader(const std::string& path, Workers* pool) : path_(path), pool_(pool) {
    // The C++ library reads on the calling thread alone, into one buffer of blocks: on its own
    // threads it reads ahead into several, and which failing block it then reports depends on
    // their number.
    use_codec_threads(nullptr);
    guarded([&] {
      file_ = std::make_unique<Imf::InputFile>(path.c_str(), 0);
      const Imath::Box2i window = file_->header().dataWindow();
      layout_.origin_x = window.min.x;
      layout_.origin_y = window.min.y;
      layout_.width = int64_t{window.max.x} - window.min.x + 1;
      layout_.height = int64_t{window.max.y} - window.min.y + 1;
      layout_.display = box_of(file_->header().displayWindow());
      if (layout_.width <= 0 || layout_.height <= 0) {
        throw Image_Error(path + " has an empty data window");
      }
      const Imf::ChannelList& channels = file_->header().channels();
      layout_.bits = 16;
      for (auto it = channels.begin(); it != channels.end(); ++it) {
        if (it.channel().type != Imf::HALF) {
          layout_.bits = 32;
        }
      }
      choose_channels(channels);
      require_full_resolution(channels);
      note_integer_channels(channels);
      if (Imf::isMultiPart(file_->version())) {
        const Imf::MultiPartInputFile parts(path.c_str());
        if (parts.parts() > 1) {
          std::string first;
          if (file_->header().hasName()) {
            first = " (\"" + file_->header().name() + "\")";
          }
          notes_.push_back("warning: " + path + " has " + std::to_string(parts.parts()) +
                           " parts; only the first" + first + " is read");
        }
      }
      if (chroma_file_) {
        file_.reset();
      }
    });
    core_ = std::make_unique<Core_File>(path);
    // Luminance-chroma files are decoded by the C++ library, which needs its blocks whole.
    core_->check(pool, chroma_file_ != nullptr);
  }

  using Image_Reader::read_rows;

  // A band is decoded at a time, in whole blocks of rows where the core decodes them, and then
  // handed out, so no copy of the whole image exists beside the caller's.
  void read_rows(int64_t count, const Row_Sink& take) override {
    const int64_t width = layout_.width;
    const int64_t block = chroma_file_ ? 1 : core_->block_rows();
    const int64_t band_rows =
        std::min<int64_t>(count, (16 * 2 * workers_of(pool_) + block - 1) / block * block);
    band_.resize(static_cast<size_t>(band_rows * width * 4));
    for (int64_t done = 0; done < count; done += band_rows) {
      const int64_t rows = std::min(band_rows, count - done);
      read_band(rows);
      for_pieces(pool_, rows, 4, [&](int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; ++y) {
          take(done + y, band_.data() + y * width * 4);
        }
      });
    }
  }

 private:
  // The band's `count` rows from the file's row `first`, in the file's pixel positions.
  Imath::Box2i band_window(int64_t first, int64_t count) const {
    return {Imath::V2i(static_cast<int>(layout_.origin_x), static_cast<int>(first)),
            Imath::V2i(static_cast<int>(layout_.origin_x + layout_.width - 1),
                       static_cast<int>(first + count - 1))};
  }

  // The next `count` rows into the band.
  void read_band(int64_t count) {
    if (chroma_file_) {
      read_chroma_band(count);
    } else {
      read_channel_band(count);
    }
    next_row_ += count;
  }

  // Channels straight from the file into the band.
  void read_channel_band(int64_t count) {
    if (core_->decodes()) {
      core_->read(layout_.origin_y + next_row_, count, sources_, band_.data(), pool_);
    } else {
      read_channel_band_through_library(count);
    }
    spread_grey_and_alpha(count);
  }

  // Channels of a file the core library cannot decode straight from the file into the band.
  void read_channel_band_through_library(int64_t count) {
    guarded([&] {
      const int64_t first = layout_.origin_y + next_row_;
      const Imath::Box2i rows = band_window(first, count);
      const auto slice = [&](int c, double fill) {
        return Imf::Slice::Make(Imf::FLOAT, band_.data() + c, rows, 4 * sizeof(float),
                                4 * sizeof(float) * layout_.width, 1, 1, fill);
      };
      Imf::FrameBuffer frame;
      for (int c = 0; c < (grey_ ? 1 : 3); ++c) {
        frame.insert(sources_[c], slice(c, 0.0));
      }
      if (!sources_[3].empty()) {
        frame.insert(sources_[3], slice(3, 1.0));
      }
      file_->setFrameBuffer(frame);
      file_->readPixels(static_cast<int>(first), static_cast<int>(first + count - 1));
    });
  }

  // A frame buffer holds a channel once, so a grey channel is spread here.
  void spread_grey_and_alpha(int64_t count) {
    if (grey_ || sources_[3].empty()) {
      for (float* p = band_.data(); p != band_.data() + count * layout_.width * 4; p += 4) {
        if (grey_) {
          p[1] = p[2] = p[0];
        }
        if (sources_[3].empty()) {
          p[3] = 1.0f;
        }
      }
    }
  }

  // The library turns luminance and chroma into half RGBA, rebuilding the sub-sampled chroma
  // and weighing luminance by the file's chromaticities; the halves are widened here.
  void read_chroma_band(int64_t count) {
    const int64_t width = layout_.width;
    halves_.resize(static_cast<size_t>(count * width));
    guarded([&] {
      const int64_t first = layout_.origin_y + next_row_;
      chroma_file_->setFrameBuffer(
          addressed_by_position(halves_.data(), layout_.origin_x, first, width), 1,
          static_cast<size_t>(width));
      chroma_file_->readPixels(static_cast<int>(first), static_cast<int>(first + count - 1));
    });
    for_pieces(pool_, count, 4, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin * width; i < end * width; ++i) {
        const Imf::Rgba& half = halves_[static_cast<size_t>(i)];
        float* p = band_.data() + i * 4;
        p[0] = half.r;
        p[1] = half.g;
        p[2] = half.b;
        p[3] = half.a;
      }
    });
  }

  // A file of one channel, or of one channel and its alpha, is read from it as grey, whatever
  // its name (a depth pass: Z, depth.Z). Otherwise colour from at least two of R, G and B (the
  // third, if missing, is 0), luminance with chroma (Y, RY, BY) or luminance alone (Y, saying
  // so) is read; chroma the library cannot read is refused. A file with none of them is read when
  // what to read is plain: the one layer its channels form (diffuse.R, diffuse.G, diffuse.B and
  // perhaps diffuse.A). Any other file, a lone colour channel among others too (as likely a mask as
  // red), is refused with its channels, rather than read from a guess.
  void choose_channels(const Imf::ChannelList& channels) {
    std::vector<std::string> names;
    for (auto it = channels.begin(); it != channels.end(); ++it) {
      names.emplace_back(it.name());
    }
    const auto has = [&](const std::string& name) { return channels.findChannel(name) != nullptr; };
    // Two channels are one and its alpha when the alpha is A in the other's layer.
    std::string alpha;
    if (names.size() == 2) {
      for (size_t i = 0; i < 2; ++i) {
        if (names[i] == layer_prefix(names[1 - i]) + "A") {
          alpha = names[i];
        }
      }
    }
    if (names.size() == 1 || !alpha.empty()) {
      read_as_grey("one channel", names[0] == alpha ? names[1] : names[0], alpha);
      return;
    }
    const std::array<const char*, 3> colours = {"R", "G", "B"};
    if (std::count_if(colours.begin(), colours.end(), has) >= 2) {
      const std::array<const char*, 3> read_as = {"red", "green", "blue"};
      for (size_t c = 0; c < 3; ++c) {
        if (!has(colours[c])) {
          notes_.push_back(path_ + ": it has no " + colours[c] + " channel; " + read_as[c] +
                           " is read as 0");
        }
      }
      sources_ = {"R", "G", "B", "A"};
      return;
    }
    if (has("Y")) {
      if (has("RY") && has("BY")) {
        require_half_resolution_chroma(channels);
        chroma_file_ = std::make_unique<Imf::RgbaInputFile>(path_.c_str(), 0);
        return;
      }
      read_as_grey("luminance", "Y", has("A") ? "A" : "");
      return;
    }
    const bool three_or_four = names.size() == 3 || names.size() == 4;
    const std::string layer = three_or_four ? layer_prefix(names[0]) : "";
    if (!layer.empty() && has(layer + "R") && has(layer + "G") && has(layer + "B") &&
        (names.size() == 3 || has(layer + "A"))) {
      sources_ = {layer + "R", layer + "G", layer + "B", layer + "A"};
      notes_.push_back(path_ + ": reading its one layer, " + layer.substr(0, layer.size() - 1));
      return;
    }
    throw Image_Error("cannot tell which channels of " + path_ + " to read: its channels (" +
                      listed(names) +
                      ") are not R, G and B, luminance (Y), one channel with or without its "
                      "alpha, or one layer's R, G and B");
  }

  // Integer channels (ids, masks) come through the library as their values, not scaled to 0 to
  // 1 as a PNG's samples are, which surprises unless said: the reader names those it reads.
  void note_integer_channels(const Imf::ChannelList& channels) {
    const std::array<std::string, 4> read =
        chroma_file_ ? std::array<std::string, 4>{"Y", "RY", "BY", "A"} : sources_;
    std::vector<std::string> integers;
    for (const std::string& name : read) {
      const Imf::Channel* channel = channels.findChannel(name);
      if (channel != nullptr && channel->type == Imf::UINT) {
        integers.push_back(name);
      }
    }
    if (!integers.empty()) {
      const bool one = integers.size() == 1;
      notes_.push_back(path_ + (one ? ": its channel " : ": its channels ") + listed(integers) +
                       (one ? " holds" : " hold") +
                       " 32-bit integers, read as their values (not scaled to 0 to 1)");
    }
  }

  // The library rebuilds chroma only from samples at half resolution each way, as it writes
  // them, and refuses any other sampling in terms of its frame buffers, as it is asked to read;
  // such a file is refused here in its own terms instead.
  void require_half_resolution_chroma(const Imf::ChannelList& channels) const {
    const std::string wanted = resolution(*channels.findChannel("RY"), 2);
    const std::string ry = resolution(*channels.findChannel("RY")),
                      by = resolution(*channels.findChannel("BY"));
    if (ry != wanted || by != wanted) {
      throw Image_Error(
          "cannot read " + path_ + ": its chroma " +
          (ry == by ? "channels RY and BY are " + ry : "channel RY is " + ry + " and BY " + by) +
          "; luminance-chroma files are read with chroma " + wanted + ", as OpenEXR writes them");
    }
  }

  // How often `channel` is sampled, in words; with `as` above 0, as if it were sampled once
  // per `as` x `as` pixels.
  static std::string resolution(const Imf::Channel& channel, int as = 0) {
    const int x = as > 0 ? as : channel.xSampling, y = as > 0 ? as : channel.ySampling;
    if (x == 1 && y == 1) {
      return "at full resolution";
    }
    if (x == 2 && y == 2) {
      return "at half resolution each way";
    }
    return "sampled once per " + std::to_string(x) + " x " + std::to_string(y) + " pixels";
  }

  // Every other channel read is read a sample a pixel, as the library reads a sub-sampled
  // channel only into a frame buffer sampled alike: such a file is refused here in its own
  // terms rather than by the library at the first band.
  void require_full_resolution(const Imf::ChannelList& channels) const {
    const std::array<std::string, 4> read =
        chroma_file_ ? std::array<std::string, 4>{"Y", "A", "", ""} : sources_;
    for (const std::string& name : read) {
      const Imf::Channel* channel = name.empty() ? nullptr : channels.findChannel(name);
      if (channel != nullptr && (channel->xSampling != 1 || channel->ySampling != 1)) {
        throw Image_Error("cannot read " + path_ + ": its channel " + name + " is " +
                          resolution(*channel) + "; it is read only at full resolution");
      }
    }
  }

  // Reads `channel`, the file's `what`, as grey, with `alpha` unless that is "", and says so.
  void read_as_grey(const std::string& what, const std::string& channel, const std::string& alpha) {
    sources_ = {channel, "", "", alpha};
    grey_ = true;
    notes_.push_back(path_ + ": reading its " + what + ", " + channel + ", as grey" +
                     (alpha.empty() ? "" : ", with its alpha, " + alpha));
  }

  void guarded(const std::function<void()>& work) {
    codec::with_image_errors("cannot read " + path_, work);
  }

  std::string path_;
  Workers* pool_;
  std::unique_ptr<Imf::InputFile> file_;
  std::unique_ptr<Core_File> core_;
  // A file of luminance with chroma is read through this instead, into half pixels.
  std::unique_ptr<Imf::RgbaInputFile> chroma_file_;
  std::vector<Imf::Rgba> halves_;
  std::vector<float> band_;
  // The channels read as red, green, blue and alpha; a grey file's one channel is red's, and no
  // alpha channel leaves alpha at 1.
  std::array<std::string, 4> sources_;
  bool grey_ = false;
  int64_t next_row_ = 0;
};

// OpenEXR's output into the temporary file's stream, failing as the library's own file streams
// fail; the library's messages name `name`, the user's file. The first failure is kept, for the
// library keeps to itself one in its last write, made as its file closes.
class Exr_File_Stream final : public Imf::OStream {
 public:
  Exr_File_Stream(std::FILE* file, const std::string& name)
      : Imf::OStream(name.c_str()), file_(file) {}

  int error() const { return error_; }  // errno of the first failure, 0 for none

  void write(const char data[], int size) override {
    errno = 0;
    if (std::fwrite(data, 1, static_cast<size_t>(size), file_) != static_cast<size_t>(size)) {
      fail();
    }
  }
  uint64_t tellp() override { return static_cast<uint64_t>(::ftello(file_)); }
  void seekp(uint64_t position) override {
    errno = 0;
    if (::fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) {
      fail();
    }
  }

 private:
  [[noreturn]] void fail() {
    if (error_ == 0) {
      error_ = errno != 0 ? errno : EIO;
    }
    if (errno != 0) {
      Iex::throwErrnoExc();
    }
    throw Iex::ErrnoExc("File output failed.");
  }

  std::FILE* file_;
  int error_ = 0;
};

// The library writes the table of where the rows lie last, seeking back to its place: an output
// that cannot seek (a FIFO) is encoded into memory, then streamed out whole.
class Exr_Memory_Stream final : public Imf::OStream {
 public:
  explicit Exr_Memory_Stream(const std::string& name) : Imf::OStream(name.c_str()) {}

  const std::vector<char>& bytes() const { return bytes_; }

  void write(const char data[], int size) override {
    const size_t end = position_ + static_cast<size_t>(size);
    if (end > bytes_.size()) {
      bytes_.resize(end);
    }
    std::copy_n(data, size, bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = end;
  }
  uint64_t tellp() override { return position_; }
  void seekp(uint64_t position) override { position_ = position; }

 private:
  std::vector<char> bytes_;
  size_t position_ = 0;
};

}  // namespace

namespace codec {

std::unique_ptr<Image_Reader> open_exr(const std::string& path, Workers* pool) {
  return std::make_unique<Exr_Reader>(path, pool);
}

void write_exr(Output_File& out, const Image_Layout& layout, const Row_Source& rows, Workers* pool,
               const Rows_Written& rows_written) {
  const std::string& path = out.path();
  if (layout.bits != 16 && layout.bits != 32) {
    throw Image_Error("EXR files hold 16-bit half or 32-bit float channels, not " +
                      std::to_string(layout.bits));
  }
  use_codec_threads(pool);
  const Imath::Box2i data(
      Imath::V2i(static_cast<int>(layout.origin_x), static_cast<int>(layout.origin_y)),
      Imath::V2i(static_cast<int>(layout.origin_x + layout.width - 1),
                 static_cast<int>(layout.origin_y + layout.height - 1)));
  Imath::Box2i display = data;
  if (layout.display) {
    display = Imath::Box2i(Imath::V2i(static_cast<int>(layout.display->min_x),
                                      static_cast<int>(layout.display->min_y)),
                           Imath::V2i(static_cast<int>(layout.display->max_x),
                                      static_cast<int>(layout.display->max_y)));
  }
  Imf::Header header(display, data);
  const Imf::PixelType type = layout.bits == 32 ? Imf::FLOAT : Imf::HALF;
  const char* names[4] = {"R", "G", "B", "A"};
  for (const char* name : names) {
    header.channels().insert(name, Imf::Channel(type));
  }
  // The library's messages name the user's file, not the temporary one.
  std::optional<Exr_File_Stream> file_stream;
  std::optional<Exr_Memory_Stream> memory;
  Imf::OStream& stream = out.seekable()
                             ? static_cast<Imf::OStream&>(file_stream.emplace(out.stream(), path))
                             : memory.emplace(path);
  std::optional<Imf::OutputFile> file(std::in_place, stream, header);

  // Bands of whole compression blocks (16 rows for the default compression), enough of them
  // for every codec thread. The library writes half channels only from half slices.
  const int64_t band_rows = std::min<int64_t>(layout.height, 16 * 2 * workers_of(pool));
  const size_t sample_size = type == Imf::FLOAT ? sizeof(float) : sizeof(Imath::half);
  const int64_t row_samples = layout.width * 4;
  std::vector<char> band(static_cast<size_t>(band_rows * row_samples) * sample_size);
  const size_t x_stride = 4 * sample_size;
  const size_t y_stride = x_stride * layout.width;
  for (int64_t first = 0; first < layout.height; first += band_rows) {
    const int64_t count = std::min(band_rows, layout.height - first);
    for_pieces(pool, count, 8, [&](int64_t begin, int64_t end) {
      std::vector<float> floats(type == Imf::HALF ? row_samples : 0);
      for (int64_t y = begin; y < end; ++y) {
        char* row = band.data() + y * y_stride;
        if (type == Imf::FLOAT) {
          rows(first + y, reinterpret_cast<float*>(row));
          continue;
        }
        rows(first + y, floats.data());
        auto* halves = reinterpret_cast<Imath::half*>(row);
        for (int64_t i = 0; i < row_samples; ++i) {
          halves[i] = Imath::half(floats[i]);
        }
      }
    });
    const Imath::Box2i rows(
        Imath::V2i(data.min.x, static_cast<int>(layout.origin_y + first)),
        Imath::V2i(data.max.x, static_cast<int>(layout.origin_y + first + count - 1)));
    Imf::FrameBuffer frame;
    for (int c = 0; c < 4; ++c) {
      frame.insert(names[c],
                   Imf::Slice::Make(type, band.data() + c * sample_size, rows, x_stride, y_stride));
    }
    file->setFrameBuffer(frame);
    file->writePixels(static_cast<int>(count));
    if (rows_written) {
      rows_written(count);
    }
  }
  file.reset();  // writes the table of where the rows lie
  if (file_stream && file_stream->error() != 0) {
    out.fail(file_stream->error());
  }
  if (memory && std::fwrite(memory->bytes().data(), 1, memory->bytes().size(), out.stream()) !=
                    memory->bytes().size()) {
    out.fail(errno);
  }
}

}  // namespace codec

}  // namespace lumbrix
