// OpenEXR files. Every block of a file is judged first (exr_blocks.h), then decoded a block at a
// time on the renderer's pool: undone here where that is faster than the OpenEXR libraries
// (uncompressed, RLE, ZIP and PXR24 blocks: exr_unpack.h), by one C++ library reader a worker
// otherwise (PIZ, B44 and DWA). Luminance-chroma and deep files, whose pixels the C++ library
// builds from several blocks at once, are read by it alone, on the calling thread. Files are
// written by the C++ library, on its own codec threads, which follow the pool.

#include <Iex.h>
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledInputFile.h>
#include <OpenEXR/ImfVersion.h>
#include <OpenEXR/openexr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "codecs.h"
#include "exr_blocks.h"
#include "exr_bytes.h"
#include "exr_unpack.h"
#include "output_file.h"
#include "per_worker.h"
#include "scratch.h"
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

// Rows [top, top + rows) of the data window, `width` pixels each, as straight RGBA floats: what
// blocks are decoded into.
struct Band {
  float* pixels = nullptr;
  int64_t top = 0;
  int64_t rows = 0;
  int64_t left = 0;  // the data window's first column
  int64_t width = 0;

  float* row(int64_t y) const { return pixels + (y - top) * width * 4; }
};

// The channels read as red, green, blue and alpha ("" for none).
using Sources = std::array<std::string, 4>;

// What a colour no channel fills reads as, and an alpha.
constexpr float absent_colour = 0.0f, absent_alpha = 1.0f;

// A frame buffer of the C++ library's over the band, one slice for each channel read.
Imf::FrameBuffer band_frame(const Band& band, const Sources& sources) {
  const Imath::Box2i rows(Imath::V2i(static_cast<int>(band.left), static_cast<int>(band.top)),
                          Imath::V2i(static_cast<int>(band.left + band.width - 1),
                                     static_cast<int>(band.top + band.rows - 1)));
  Imf::FrameBuffer frame;
  for (size_t c = 0; c < sources.size(); ++c) {
    if (!sources[c].empty()) {
      frame.insert(sources[c], Imf::Slice::Make(Imf::FLOAT, band.pixels + c, rows,
                                                4 * sizeof(float), 4 * sizeof(float) * band.width,
                                                1, 1, c == 3 ? absent_alpha : absent_colour));
    }
  }
  return frame;
}

// What the C++ library says is wrong with a block, without the file's name it begins with.
std::string library_complaint(const std::exception& e, const std::string& path) {
  std::string said = e.what();
  const std::string prefix = "Error reading pixel data from image file \"" + path + "\". ";
  if (said.rfind(prefix, 0) == 0) {
    said.erase(0, prefix.size());
  }
  return said;
}

// Where decoded rows go: the file's rows [first, end) into a band shared by the workers, or,
// where each block holds whole rows, handed out one by one as they are decoded, from a buffer
// of the worker's own, so that no band of the image's width exists at all.
struct Rows_Wanted {
  int64_t first = 0;
  int64_t end = 0;
  const Band* band = nullptr;                        // none: handed out
  std::function<void(int64_t y, float* rgba)> hand;  // row y, the data window's whole width

  bool wants(int64_t y) const { return y >= first && y < end; }
};

// One worker's way through blocks whose compression is undone here (exr_unpack.h): each undone,
// then converted a line at a time straight to where its rows go.
class Unpacking_Decoder {
 public:
  Unpacking_Decoder(const Exr_Blocks& blocks, const Sources& sources)
      : blocks_(blocks), unpacker_(blocks) {
    const exr_attr_chlist_t& channels = blocks.channels();
    for (int c = 0; c < channels.num_channels; ++c) {
      const std::string name(channels.entries[c].name.str,
                             static_cast<size_t>(channels.entries[c].name.length));
      const auto source = std::find(sources.begin(), sources.end(), name);
      slot_.push_back(source == sources.end() ? -1 : static_cast<int>(source - sources.begin()));
      if (source != sources.end()) {
        filled_[static_cast<size_t>(source - sources.begin())] = true;
      }
    }
  }

  std::string decode(int64_t index, const Rows_Wanted& wanted) {
    std::string damage = unpacker_.unpack(index);
    if (damage.empty()) {
      convert(index, wanted);
    }
    return damage;
  }

 private:
  // The undone lines, each the samples of every channel sampled on it in the file's order.
  void convert(int64_t index, const Rows_Wanted& wanted) {
    const auto [left, top] = blocks_.corner(index);
    const int64_t width = unpacker_.block().width;
    if (wanted.band == nullptr) {
      row_.resize(static_cast<size_t>(width * 4));
    }
    const uint8_t* at = unpacker_.unpacked();
    for (int64_t y = top; y < top + unpacker_.block().height; ++y) {
      float* out = !wanted.wants(y) ? nullptr
                   : wanted.band    ? wanted.band->row(y) + (left - wanted.band->left) * 4
                                    : row_.data();
      const exr_attr_chlist_t& channels = blocks_.channels();
      for (int c = 0; c < channels.num_channels; ++c) {
        const exr_attr_chlist_entry_t& channel = channels.entries[c];
        const int64_t samples = samples_on_row(channel, y, left, width);
        const int slot = slot_[static_cast<size_t>(c)];
        if (out != nullptr && slot >= 0) {
          convert_samples(channel.pixel_type, at, samples, out + slot);
        }
        at += samples * (channel.pixel_type == EXR_PIXEL_HALF ? 2 : 4);
      }
      if (out == nullptr) {
        continue;
      }
      for (size_t slot = 0; slot < 4; ++slot) {
        if (!filled_[slot]) {
          const float absent = slot == 3 ? absent_alpha : absent_colour;
          for (int64_t x = 0; x < width; ++x) {
            out[x * 4 + static_cast<int64_t>(slot)] = absent;
          }
        }
      }
      if (wanted.band == nullptr) {
        wanted.hand(y, out);
      }
    }
  }

  // `count` little-endian samples of `type` from `in`, every fourth float of `out`, as the C++
  // library converts them: halves and floats exactly, unsigned integers to the nearest float.
  static void convert_samples(exr_pixel_type_t type, const uint8_t* in, int64_t count, float* out) {
    switch (type) {
      case EXR_PIXEL_HALF:
        for (int64_t i = 0; i < count; ++i) {
          Imath::half half;
          half.setBits(static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8));
          out[i * 4] = half;
        }
        break;
      case EXR_PIXEL_FLOAT:
        for (int64_t i = 0; i < count; ++i) {
          std::memcpy(out + i * 4, in + 4 * i, sizeof(float));
        }
        break;
      default:
        for (int64_t i = 0; i < count; ++i) {
          uint32_t value = 0;
          std::memcpy(&value, in + 4 * i, sizeof value);
          out[i * 4] = static_cast<float>(value);
        }
        break;
    }
  }

  const Exr_Blocks& blocks_;
  Exr_Unpacker unpacker_;
  std::vector<int> slot_;         // the band's channel each file channel goes to, or -1
  std::array<bool, 4> filled_{};  // which of the band's channels a file channel fills
  std::vector<float> row_;        // a row handed out
};

// One worker's C++ library reader, with a position of its own in the file, decoding one block
// a call. It is placed at the block's leader first: the library reads the next block without
// seeking where it believes it follows, as the file's line order says it should, and its
// answer would then depend on which blocks the worker read before.
class Library_Decoder {
 public:
  Library_Decoder(const Exr_Blocks& blocks, const Sources& sources)
      : blocks_(blocks), sources_(sources), stream_(blocks.bytes()) {
    if (blocks.tiled()) {
      tiles_ = std::make_unique<Imf::TiledInputFile>(stream_, 0);
    } else {
      scanlines_ = std::make_unique<Imf::InputFile>(stream_, 0);
    }
  }

  std::string decode(int64_t index, const Rows_Wanted& wanted) {
    exr_chunk_info_t block{};
    std::string damage = blocks_.locate(index, block);
    if (!damage.empty()) {
      return damage;
    }
    const auto [left, top] = blocks_.corner(index);
    const int64_t first = std::max<int64_t>(top, wanted.first);
    const int64_t end = std::min<int64_t>(top + block.height, wanted.end);
    try {
      stream_.seekg(block.data_offset - blocks_.leader_size());
      if (wanted.band != nullptr) {
        read(index, *wanted.band, first, end);
      } else if (tiles_) {
        // A tile is decoded whole into its frame buffer.
        const Band band = own_band(top, block.height);
        read(index, band, first, end);
        hand_out(wanted, band, first, end);
      } else {
        // The library keeps a block it decoded for the next rows asked of it: its rows are
        // handed out a few at a time from a buffer that stays in the processor's cache.
        for (int64_t from = first; from < end; from += rows_at_once) {
          const Band band = own_band(from, std::min(rows_at_once, end - from));
          read(index, band, from, from + band.rows);
          hand_out(wanted, band, from, from + band.rows);
        }
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return blocks_.name(index) + " is damaged: " + library_complaint(e, blocks_.bytes().path());
    }
    return "";
  }

  // Rows handed out at a time.
  static constexpr int64_t rows_at_once = 8;

 private:
  // Rows [first, end) of block `index` into `band`.
  void read(int64_t index, const Band& band, int64_t first, int64_t end) {
    if (band.pixels != frame_pixels_ || band.top != frame_top_) {
      const Imf::FrameBuffer frame = band_frame(band, sources_);
      if (tiles_) {
        tiles_->setFrameBuffer(frame);
      } else {
        scanlines_->setFrameBuffer(frame);
      }
      frame_pixels_ = band.pixels;
      frame_top_ = band.top;
    }
    if (tiles_) {
      tiles_->readTile(static_cast<int>(index % blocks_.columns()),
                       static_cast<int>(index / blocks_.columns()));
    } else {
      scanlines_->readPixels(static_cast<int>(first), static_cast<int>(end - 1));
    }
  }

  static void hand_out(const Rows_Wanted& wanted, const Band& band, int64_t first, int64_t end) {
    for (int64_t y = first; y < end; ++y) {
      wanted.hand(y, band.row(y));
    }
  }

  // Rows of a block, the data window's whole width, in memory kept for the next ones.
  Band own_band(int64_t top, int64_t rows) {
    float* pixels = own_.at_least(static_cast<size_t>(rows * blocks_.block_width() * 4));
    return {pixels, top, rows, blocks_.window().min.x, blocks_.block_width()};
  }

  const Exr_Blocks& blocks_;
  const Sources& sources_;
  Exr_Stream stream_;
  std::unique_ptr<Imf::InputFile> scanlines_;
  std::unique_ptr<Imf::TiledInputFile> tiles_;
  Scratch<float> own_;                   // the library writes each pixel before it is handed out
  const float* frame_pixels_ = nullptr;  // the band the frame buffer was set for
  int64_t frame_top_ = 0;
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
  Exr_Reader(const std::string& path, Workers* pool)
      : path_(path), pool_(pool), bytes_(path), blocks_(bytes_), stream_(bytes_) {
    // What the C++ library reads itself, it reads on the calling thread alone, into one buffer
    // of blocks: on its own threads it reads ahead into several, and which failing block it then
    // reports depends on their number.
    use_codec_threads(nullptr);
    // Before the C++ library makes anything the size the file claims.
    blocks_.judge(pool);
    guarded([&] {
      // The header alone: a reader of the C++ library's would make its buffers besides.
      char start[8] = {};
      stream_.read(start, sizeof start);
      int version =
          static_cast<unsigned char>(start[4]) | static_cast<unsigned char>(start[5]) << 8 |
          static_cast<unsigned char>(start[6]) << 16 | static_cast<unsigned char>(start[7]) << 24;
      header_.readFrom(stream_, version);
      header_.sanityCheck(Imf::isTiled(version));
      const Imath::Box2i window = header_.dataWindow();
      layout_.origin_x = window.min.x;
      layout_.origin_y = window.min.y;
      layout_.width = int64_t{window.max.x} - window.min.x + 1;
      layout_.height = int64_t{window.max.y} - window.min.y + 1;
      layout_.display = box_of(header_.displayWindow());
      if (layout_.width <= 0 || layout_.height <= 0) {
        throw Image_Error(path + " has an empty data window");
      }
      const Imf::ChannelList& channels = header_.channels();
      layout_.bits = 16;
      for (auto it = channels.begin(); it != channels.end(); ++it) {
        if (it.channel().type != Imf::HALF) {
          layout_.bits = 32;
        }
      }
      choose_channels(channels);
      require_full_resolution(channels);
      note_integer_channels(channels);
      if (blocks_.parts() > 1) {
        const std::string first = header_.hasName() ? " (\"" + header_.name() + "\")" : "";
        notes_.push_back("warning: " + path + " has " + std::to_string(blocks_.parts()) +
                         " parts; only the first" + first + " is read");
      }
      stream_.seekg(0);
      if (chroma_) {
        chroma_file_ = std::make_unique<Imf::RgbaInputFile>(stream_, 0);
      } else if (blocks_.deep()) {
        file_ = std::make_unique<Imf::InputFile>(stream_, 0);
      }
    });
    if (by_library_alone()) {
      // The library takes a block whose data come short of its rows as it is.
      blocks_.unpack_all(pool);
    }
  }

  using Image_Reader::read_rows;

  // Each busy worker's decoder holds a block as packed, as unpacked and once more between (the
  // C++ library's compressors keep somewhat more: measured, up to 3.1 blocks for PIZ, B44 and
  // DWA), and the rows it hands out; a file of several blocks a row has a band of them beside.
  // What the C++ library reads alone it reads a block and a band at a time, with as much again
  // for luminance and chroma rebuilt from the rows around.
  int64_t reading_bytes() const override {
    const auto block = static_cast<int64_t>(blocks_.largest_block());
    const int64_t row = layout_.width * 16;
    if (by_library_alone()) {
      return 4 * (block + band_rows() * row);
    }
    const int64_t in_a_band = band_rows() / blocks_.block_height() * blocks_.columns();
    const int64_t busy = std::min(workers_of(pool_), in_a_band);
    const int64_t band = blocks_.columns() > 1 ? band_rows() * row : 0;
    if (Exr_Unpacker::undoes(blocks_.compression())) {
      return busy * (3 * block + row) + band;
    }
    const int64_t rows_out = blocks_.tiled() ? blocks_.block_height() * blocks_.block_width() * 16
                                             : Library_Decoder::rows_at_once * row;
    return busy * (4 * block + rows_out) + band;
  }

  // Rows are decoded a band at a time, in whole blocks, and handed out, so that no copy of the
  // whole image exists beside the caller's. Where a block holds whole rows, each row is handed
  // out as soon as it is decoded; otherwise from a band of the blocks, whose memory is touched
  // only as they are decoded into it.
  void read_rows(int64_t count, const Row_Sink& take) override {
    for (int64_t done = 0; done < count;) {
      const int64_t first = layout_.origin_y + next_row_;
      const int64_t rows = std::min(band_rows(), count - done);
      Rows_Wanted wanted;
      wanted.first = first;
      wanted.end = first + rows;
      if (by_library_alone()) {
        wanted.band = &read_by_library(first, rows);
      } else if (blocks_.columns() == 1) {
        wanted.hand = [&](int64_t y, float* rgba) {
          spread_grey_and_alpha(rgba, 1);
          take(done + y - first, rgba);
        };
        decode(wanted);
      } else {
        wanted.band = &blocks_band(first, rows);
        decode(wanted);
      }
      if (wanted.band != nullptr) {
        const Band& band = *wanted.band;
        if (!chroma_) {
          spread_grey_and_alpha(band.row(first), rows);
        }
        for_pieces(pool_, rows, 4, [&](int64_t begin, int64_t end) {
          for (int64_t y = begin; y < end; ++y) {
            take(done + y, band.row(first + y));
          }
        });
      }
      next_row_ += rows;
      done += rows;
    }
  }

 private:
  // Luminance-chroma and deep files, and their bands, follow no thread count.
  bool by_library_alone() const { return chroma_ || blocks_.deep(); }

  // Rows read at a time: whole rows of blocks, 32 rows for each worker and at least a block
  // for each.
  int64_t band_rows() const {
    if (by_library_alone()) {
      return 32;
    }
    const int64_t workers = workers_of(pool_), block = blocks_.block_height();
    const int64_t for_rows = (32 * workers + block - 1) / block;
    const int64_t for_blocks = (workers + blocks_.columns() - 1) / blocks_.columns();
    return std::max(for_rows, for_blocks) * block;
  }

  // A band of `rows` rows from the file's row `top`, its memory kept for the next band.
  const Band& band_of(int64_t top, int64_t rows) {
    float* pixels = band_memory_.at_least(static_cast<size_t>(rows * layout_.width * 4));
    band_ = {pixels, top, rows, layout_.origin_x, layout_.width};
    return band_;
  }

  // A band of the rows of blocks that hold rows [first, first + rows).
  const Band& blocks_band(int64_t first, int64_t rows) {
    const int64_t block = blocks_.block_height(), top = blocks_.window().min.y;
    const int64_t begin = (first - top) / block * block;
    const int64_t end = std::min(blocks_.blocks_down_to(first + rows) * block, layout_.height);
    return band_of(top + begin, end - begin);
  }

  // The blocks that hold the rows wanted, decoded on the pool.
  void decode(const Rows_Wanted& wanted) {
    const int64_t begin = (wanted.first - blocks_.window().min.y) / blocks_.block_height();
    const int64_t end = blocks_.blocks_down_to(wanted.end);
    const auto each = [&](auto& decoders, auto make) {
      if (!decoders) {
        decoders.emplace(make);
      }
      blocks_.first_damage(
          pool_, begin * blocks_.columns(), end * blocks_.columns(), [&](int64_t index) {
            return decoders->with([&](auto& decoder) { return decoder.decode(index, wanted); });
          });
    };
    if (Exr_Unpacker::undoes(blocks_.compression())) {
      each(unpacking_decoders_,
           [this] { return std::make_unique<Unpacking_Decoder>(blocks_, sources_); });
    } else {
      each(library_decoders_,
           [this] { return std::make_unique<Library_Decoder>(blocks_, sources_); });
    }
  }

  // Rows [first, first + rows) of a file the library reads alone.
  const Band& read_by_library(int64_t first, int64_t rows) {
    const Band& band = band_of(first, rows);
    guarded([&] {
      if (chroma_) {
        read_chroma(band);
        return;
      }
      file_->setFrameBuffer(band_frame(band, sources_));
      file_->readPixels(static_cast<int>(first), static_cast<int>(first + rows - 1));
    });
    return band;
  }

  // The library turns luminance and chroma into half RGBA, rebuilding the sub-sampled chroma
  // and weighing luminance by the file's chromaticities; the halves are widened here.
  void read_chroma(const Band& band) {
    const int64_t width = layout_.width;
    halves_.resize(static_cast<size_t>(band.rows * width));
    chroma_file_->setFrameBuffer(addressed_by_position(halves_.data(), band.left, band.top, width),
                                 1, static_cast<size_t>(width));
    chroma_file_->readPixels(static_cast<int>(band.top),
                             static_cast<int>(band.top + band.rows - 1));
    for_pieces(pool_, band.rows, 4, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin * width; i < end * width; ++i) {
        const Imf::Rgba& half = halves_[static_cast<size_t>(i)];
        float* p = band.pixels + i * 4;
        p[0] = half.r;
        p[1] = half.g;
        p[2] = half.b;
        p[3] = half.a;
      }
    });
  }

  // A frame buffer holds a channel once, so a grey channel is spread here.
  void spread_grey_and_alpha(float* rows, int64_t count) const {
    if (grey_ || sources_[3].empty()) {
      for (float* p = rows; p != rows + count * layout_.width * 4; p += 4) {
        if (grey_) {
          p[1] = p[2] = p[0];
        }
        if (sources_[3].empty()) {
          p[3] = absent_alpha;
        }
      }
    }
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
        chroma_ = true;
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
        chroma_ ? std::array<std::string, 4>{"Y", "RY", "BY", "A"} : sources_;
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
        chroma_ ? std::array<std::string, 4>{"Y", "A", "", ""} : sources_;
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
  Exr_Bytes bytes_;
  Exr_Blocks blocks_;
  Exr_Stream stream_;   // the C++ library's, for the header and what it reads alone
  Imf::Header header_;  // the first part's
  // What the C++ library reads alone, a deep file or one of luminance with chroma (into half
  // pixels), it reads through one of these.
  std::unique_ptr<Imf::InputFile> file_;
  bool chroma_ = false;
  std::unique_ptr<Imf::RgbaInputFile> chroma_file_;
  std::vector<Imf::Rgba> halves_;
  std::optional<Per_Worker<Unpacking_Decoder>> unpacking_decoders_;
  std::optional<Per_Worker<Library_Decoder>> library_decoders_;
  Scratch<float> band_memory_;  // each pixel is decoded into it before it is handed out
  Band band_;
  // The channels read as red, green, blue and alpha; a grey file's one channel is red's, and no
  // alpha channel leaves alpha at 1.
  Sources sources_;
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
