// OpenEXR files, read and written through the OpenEXR library on its own codec threads, which
// follow the renderer's pool.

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

// OpenEXR keeps one global pool of codec threads; it follows ours.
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

// The C++ library trusts the table of where a file's blocks lie only when it seeks, which it
// does at some thread counts and not at others, and takes a block whose pixels come short of
// what its rows need, uncompressed or once inflated, as it is: the pixels past its end come from
// whatever the library's buffer held before. The core library reads each block's table entry and
// leader, and inflates each compressed block once, on the pool, so all of these are refused here,
// the first in the file's order at every thread count alike, before any pixel is read.
void check_blocks(const std::string& path, Workers* pool) {
  struct Core_File {
    exr_context_t context = nullptr;
    ~Core_File() { exr_finish(&context); }
  } file;
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char* message) {
    core_complaint = message;
  };
  // The table is taken as it is, not rebuilt around its damage, for the C++ library takes it so.
  init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE | EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
  exr_storage_t storage{};
  if (exr_start_read(&file.context, path.c_str(), &init) != EXR_ERR_SUCCESS ||
      exr_get_storage(file.context, 0, &storage) != EXR_ERR_SUCCESS) {
    return;  // the C++ library has read the header, and says itself what else it cannot read
  }
  struct Block {
    exr_chunk_info_t info;
    std::string name;
  };
  std::vector<Block> blocks;
  const auto check = [&](exr_result_t result, Block&& block) {
    if (result != EXR_ERR_SUCCESS) {
      throw Image_Error("cannot read " + path + ": " + block.name +
                        " is damaged: " + core_complaint);
    }
    const exr_chunk_info_t& info = block.info;
    if (info.compression == EXR_COMPRESSION_NONE && info.packed_size < info.unpacked_size) {
      throw Image_Error("cannot read " + path + ": " + block.name + " holds " +
                        std::to_string(info.packed_size) + " bytes, fewer than the " +
                        std::to_string(info.unpacked_size) + " its pixels take");
    }
    // A block no smaller than its pixels is taken as it stands, not inflated.
    if (info.packed_size < info.unpacked_size) {
      blocks.push_back(std::move(block));
    }
  };
  if (storage == EXR_STORAGE_SCANLINE) {
    exr_attr_box2i_t window{};
    int32_t lines = 1;
    exr_get_data_window(file.context, 0, &window);
    exr_get_scanlines_per_chunk(file.context, 0, &lines);
    for (int64_t y = window.min.y; y <= window.max.y; y += lines) {
      const int64_t last = std::min<int64_t>(y + lines - 1, window.max.y);
      Block block{{}, last == y ? "the block of its row " : "the block of its rows "};
      block.name += std::to_string(y);
      if (last != y) {
        block.name += " to ";
        block.name += std::to_string(last);
      }
      check(exr_read_scanline_chunk_info(file.context, 0, static_cast<int>(y), &block.info),
            std::move(block));
    }
  } else if (storage == EXR_STORAGE_TILED) {
    int32_t width = 0, height = 0, tile_width = 1, tile_height = 1;
    exr_get_level_sizes(file.context, 0, 0, 0, &width, &height);
    exr_get_tile_sizes(file.context, 0, 0, 0, &tile_width, &tile_height);
    for (int y = 0; y < (height + tile_height - 1) / tile_height; ++y) {
      for (int x = 0; x < (width + tile_width - 1) / tile_width; ++x) {
        Block block{{}, "its tile " + std::to_string(x) + ", " + std::to_string(y)};
        check(exr_read_tile_chunk_info(file.context, 0, x, y, 0, 0, &block.info), std::move(block));
      }
    }
  }
  std::vector<std::string> damage(blocks.size());
  for_pieces(pool, static_cast<int64_t>(blocks.size()), 4, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      // Inflated only: no channel is unpacked anywhere.
      exr_decode_pipeline_t decode = EXR_DECODE_PIPELINE_INITIALIZER;
      exr_result_t result = exr_decoding_initialize(file.context, 0, &blocks[i].info, &decode);
      for (int c = 0; result == EXR_ERR_SUCCESS && c < decode.channel_count; ++c) {
        decode.channels[c].decode_to_ptr = nullptr;
      }
      if (result == EXR_ERR_SUCCESS) {
        result = exr_decoding_choose_default_routines(file.context, 0, &decode);
      }
      if (result == EXR_ERR_SUCCESS) {
        result = exr_decoding_run(file.context, 0, &decode);
      }
      // DWA blocks are beyond this core library; the C++ library alone reads them.
      if (result != EXR_ERR_SUCCESS && result != EXR_ERR_FEATURE_NOT_IMPLEMENTED) {
        damage[i] = blocks[i].name + " is damaged: " + core_complaint;
      }
      exr_decoding_destroy(file.context, &decode);
    }
  });
  for (const std::string& what : damage) {
    if (!what.empty()) {
      throw Image_Error("cannot read " + path + ": " + what);
    }
  }
}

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
    use_codec_threads(pool);
    guarded([&] {
      file_ = std::make_unique<Imf::InputFile>(path.c_str());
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
    check_blocks(path, pool);
  }

  using Image_Reader::read_rows;

  // The library decodes a band at a time on its own threads; each band is then handed out, so
  // no copy of the whole image exists beside the caller's.
  void read_rows(int64_t count, const Row_Sink& take) override {
    const int64_t width = layout_.width;
    const int64_t band_rows = std::min<int64_t>(count, 16 * 2 * workers_of(pool_));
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
    // A frame buffer holds a channel once, so a grey channel is spread here.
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
        chroma_file_ = std::make_unique<Imf::RgbaInputFile>(path_.c_str());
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
