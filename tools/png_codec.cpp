// PNG files: read with libpng, or, for the plainest layouts, decoded here, inflating and
// unfiltering on two threads when there are workers enough; written here, compressed on every
// worker.

#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "codecs.h"
#include "output_file.h"
#include "workers.h"

namespace lumbrix {

namespace {

using codec::File;
using codec::for_pieces;
using codec::reason_of;
using codec::workers_of;

// Reading.

// A file that ends before its image data does, in the words of both decoders.
std::string cut_short(uint64_t bytes) {
  return "the file ends after " + std::to_string(bytes) +
         " bytes, before its image data is complete (was it cut short?)";
}

// A file that ends inside `what`, after its image data.
std::string cut_inside(uint64_t bytes, const std::string& what) {
  return "the file ends after " + std::to_string(bytes) + " bytes, inside " + what +
         " (was it cut short?)";
}

// libpng reports errors through longjmp; turning them into C++ exceptions from the error
// callback would unwind through C frames, so the message is kept and setjmp catches it. All
// the state a longjmp must not clobber lives here, in memory libpng already knows.
struct Png_Read_State {
  std::FILE* file = nullptr;
  uint64_t bytes_read = 0;
  std::array<char, 160> reason{};  // formatted before png_error, which never returns
  std::string message;
  std::vector<std::string> chunk_warnings;  // damage libpng reads past, as "TYPE: what"
};

void png_error_callback(png_structp png, png_const_charp message) {
  auto* state = static_cast<Png_Read_State*>(png_get_error_ptr(png));
  if (state != nullptr) {
    state->message = message;
  }
  png_longjmp(png, 1);
}

// libpng reads past damage to a chunk it can do without (an invalid value, a chunk out of
// place), passing the chunk over; it says so as "TYPE: what". Its other warnings speak of the
// calls made to it, not of the file.
void png_warning_callback(png_structp png, png_const_charp message) {
  auto* state = static_cast<Png_Read_State*>(png_get_error_ptr(png));
  const std::string text = message;
  const bool of_a_chunk = text.size() > 6 && text[4] == ':' && text[5] == ' ' &&
                          std::all_of(text.begin(), text.begin() + 4, [](char c) {
                            return std::isalpha(static_cast<unsigned char>(c));
                          });
  if (state != nullptr && of_a_chunk) {
    state->chunk_warnings.push_back(text);
  }
}

// Reads through stdio, telling a file that ends early from one that cannot be read.
void png_read_callback(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<Png_Read_State*>(png_get_io_ptr(png));
  const size_t got = std::fread(data, 1, length, state->file);
  state->bytes_read += got;
  if (got == length) {
    return;
  }
  if (std::ferror(state->file) != 0) {
    std::snprintf(state->reason.data(), state->reason.size(), "%s", std::strerror(errno));
  } else {
    std::snprintf(state->reason.data(), state->reason.size(), "%s",
                  cut_short(state->bytes_read).c_str());
  }
  png_error(png, state->reason.data());
}

struct Png_Read_Handles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Png_Read_Handles() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Raw rows (8 or 16 bits big-endian, 1 to 4 channels) to straight RGBA floats.
void raw_to_rgba(const unsigned char* raw, int channels, int depth, int64_t width, float* out) {
  const int64_t samples = width * channels;
  auto sample = [&](int64_t i) -> float {
    if (depth == 8) {
      return static_cast<float>(raw[i]) / 255.0f;
    }
    return static_cast<float>((raw[2 * i] << 8) | raw[2 * i + 1]) / 65535.0f;
  };
  for (int64_t i = 0, x = 0; i < samples; i += channels, ++x) {
    float* p = out + x * 4;
    if (channels <= 2) {
      p[0] = p[1] = p[2] = sample(i);
      p[3] = channels == 2 ? sample(i + 1) : 1.0f;
    } else {
      p[0] = sample(i);
      p[1] = sample(i + 1);
      p[2] = sample(i + 2);
      p[3] = channels == 4 ? sample(i + 3) : 1.0f;
    }
  }
}

// The Paeth filter's prediction: of the pixels to the left, above and above-left, the one
// nearest to left + above - above-left, ties going in that order. The distances are written out
// so that the choice compiles to conditional moves: on noisy rows a branch would mispredict
// every other byte.
inline unsigned char paeth_predictor(int left, int above, int above_left) {
  const int to_left = std::abs(above - above_left);
  const int to_above = std::abs(left - above_left);
  const int to_above_left = std::abs(left + above - 2 * above_left);
  const int other = to_above <= to_above_left ? above : above_left;
  return static_cast<unsigned char>(to_left <= to_above && to_left <= to_above_left ? left : other);
}

uint32_t big_endian_u32(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// A chunk's type as libpng holds it.
uint32_t chunk_type(const char (&name)[5]) {
  return big_endian_u32(reinterpret_cast<const unsigned char*>(name));
}

// The chunks of a PNG file, read in order from where `file` stands, `offset` bytes into it.
class Png_Chunks {
 public:
  Png_Chunks(std::FILE* file, uint64_t offset, const std::string& path)
      : file_(file), offset_(offset), path_(path) {}

  uint64_t offset() const { return offset_; }
  bool is(const char type[4]) const { return std::memcmp(type_, type, 4) == 0; }
  std::string type() const { return std::string(type_, 4); }
  uint32_t left() const { return left_; }  // bytes of the chunk's data not read yet

  [[noreturn]] void fail(const std::string& what) const {
    throw Image_Error("cannot read " + path_ + ": " + what);
  }

  // Reads the next chunk's header; false when the file ends first.
  bool next() {
    unsigned char head[8];
    if (!read_exactly(head, sizeof head)) {
      return false;
    }
    left_ = big_endian_u32(head);
    std::memcpy(type_, head + 4, 4);
    crc_ = crc32(0, head + 4, 4);
    return true;
  }

  // Reads `size` bytes of the chunk's data, at most left(); false when the file ends first.
  bool read(unsigned char* out, size_t size) {
    if (!read_exactly(out, size)) {
      return false;
    }
    crc_ = crc32(crc_, out, static_cast<uInt>(size));
    left_ -= static_cast<uint32_t>(size);
    return true;
  }

  // Reads the rest of the chunk and its checksum, which must be right when `check` is set;
  // false when the file ends first.
  bool finish(bool check) {
    unsigned char rest[4096];
    while (left_ > 0) {
      if (!read(rest, std::min<size_t>(sizeof rest, left_))) {
        return false;
      }
    }
    unsigned char stored[4];
    if (!read_exactly(stored, sizeof stored)) {
      return false;
    }
    if (check && big_endian_u32(stored) != static_cast<uint32_t>(crc_)) {
      fail(type() + ": CRC error");
    }
    return true;
  }

 private:
  bool read_exactly(unsigned char* out, size_t size) {
    const size_t got = std::fread(out, 1, size, file_);
    offset_ += got;
    if (got < size && std::ferror(file_) != 0) {
      fail(reason_of(errno));
    }
    return got == size;
  }

  std::FILE* file_;
  uint64_t offset_;
  std::string path_;
  char type_[4] = {};
  uint32_t left_ = 0;
  uLong crc_ = 0;
};

// A chunk's type is four letters; a header that does not have one is damaged.
bool valid_type(const std::string& type) {
  return std::all_of(type.begin(), type.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// "a tEXt chunk", "an iTXt chunk".
std::string a_chunk(const std::string& type) {
  const bool vowel = std::string("aeiouAEIOU").find(type[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + type + " chunk";
}

// Image data that stops at a chunk of another type, `chunks` standing after that chunk's
// header: split by it when image data chunks follow further on, else ended early, or at a
// damaged header (nullopt).
std::optional<std::string> split_by(Png_Chunks& chunks) {
  const std::string type = chunks.type();
  while (valid_type(type) && !chunks.is("IEND") && chunks.finish(false) && chunks.next()) {
    if (chunks.is("IDAT")) {
      return "its image data is split by " + a_chunk(type);
    }
  }
  return std::nullopt;
}

// The image data of a plain PNG (not interlaced, 8 or 16 bits, no palette and no transparency
// key, so its rows need no expansion) decoded here rather than by libpng, at any number of
// workers, so that a file is read or refused alike on every machine; inflating and unfiltering,
// the two halves of the work that must go in order, can run on two threads. As strict as
// libpng made strict: every chunk's checksum and the stream's are checked, and the stream holds
// the image's rows, no more.
class Png_Image_Data {
 public:
  // `file` stands at the header of the first IDAT chunk, `offset` bytes into the file.
  Png_Image_Data(std::FILE* file, uint64_t offset, const std::string& path, int64_t rows,
                 size_t row_bytes, size_t pixel_bytes)
      : chunks_(file, offset, path),
        rows_left_(rows),
        row_bytes_(row_bytes),
        pixel_bytes_(pixel_bytes),
        above_(row_bytes, 0) {
    if (inflateInit(&stream_) != Z_OK) {
      throw std::bad_alloc();
    }
    if (!next_chunk()) {
      chunks_.fail("its image data is missing");
    }
  }
  ~Png_Image_Data() { inflateEnd(&stream_); }
  Png_Image_Data(const Png_Image_Data&) = delete;
  Png_Image_Data& operator=(const Png_Image_Data&) = delete;

  // How far into the file the reading is: after the image's last row, at the header of the
  // chunk after the one the compressed stream ends in.
  uint64_t offset() const { return chunks_.offset(); }

  // Inflates the next `count` rows, each its filter byte and its bytes, to `out`; after the
  // image's last row, checks the stream's end and its chunk's.
  void inflate_rows(unsigned char* out, int64_t count) {
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(static_cast<size_t>(count) * (row_bytes_ + 1));
    while (stream_.avail_out > 0) {
      if (!step() && stream_.avail_out > 0) {
        chunks_.fail("its image data ends before its last row");
      }
    }
    // Found here rather than while unfiltering, so that when inflating and unfiltering run on
    // two threads, the first fault in the file is still the one told.
    for (int64_t y = 0; y < count; ++y) {
      const unsigned char filter = out[static_cast<size_t>(y) * (row_bytes_ + 1)];
      if (filter > 4) {
        chunks_.fail("a row has an unknown filter (" + std::to_string(filter) + ")");
      }
    }
    rows_left_ -= count;
    // After the last row the stream ends, and its chunk with it: more data either way is damage,
    // as libpng holds it too.
    unsigned char rest[1];
    while (rows_left_ == 0 && !ended_) {
      stream_.next_out = rest;
      stream_.avail_out = sizeof rest;
      step();
      if (stream_.avail_out == 0) {
        chunks_.fail("its image data is damaged (too much image data)");
      }
    }
    if (rows_left_ == 0) {
      if (stream_.avail_in > 0 || chunks_.left() > 0) {
        chunks_.fail("its image data is damaged (extra compressed data)");
      }
      whole(chunks_.finish(true));
    }
  }

  // Undoes the filter of each of `count` rows inflated to `rows`, in order, in place.
  void unfilter_rows(unsigned char* rows, int64_t count) {
    // In locals: the rows' bytes, written through a char pointer, could otherwise be the
    // members', which the loops would read again at every byte.
    const size_t step = pixel_bytes_;
    const size_t size = row_bytes_;
    for (int64_t y = 0; y < count; ++y) {
      unsigned char* row = rows + static_cast<size_t>(y) * (size + 1);
      unsigned char* r = row + 1;
      // Inside the piece the row above is the last one unfiltered here.
      const unsigned char* a = y == 0 ? above_.data() : r - (size + 1);
      switch (row[0]) {
        case 1:
          for (size_t i = step; i < size; ++i) {
            r[i] = static_cast<unsigned char>(r[i] + r[i - step]);
          }
          break;
        case 2:
          for (size_t i = 0; i < size; ++i) {
            r[i] = static_cast<unsigned char>(r[i] + a[i]);
          }
          break;
        // The first pixel, with nothing to its left, apart: the loops over the rest test
        // nothing but their end.
        case 3:
          for (size_t i = 0; i < step; ++i) {
            r[i] = static_cast<unsigned char>(r[i] + (a[i] >> 1));
          }
          for (size_t i = step; i < size; ++i) {
            r[i] = static_cast<unsigned char>(r[i] + ((r[i - step] + a[i]) >> 1));
          }
          break;
        case 4:
          for (size_t i = 0; i < step; ++i) {
            r[i] = static_cast<unsigned char>(r[i] + a[i]);  // the prediction from above alone
          }
          for (size_t i = step; i < size; ++i) {
            r[i] =
                static_cast<unsigned char>(r[i] + paeth_predictor(r[i - step], a[i], a[i - step]));
          }
          break;
        default:  // 0, the only other filter inflate_rows lets through
          break;
      }
    }
    // The piece's last row is kept apart: its ring slot may be refilled before the next piece is
    // unfiltered.
    if (count > 0) {
      std::copy_n(rows + static_cast<size_t>(count - 1) * (row_bytes_ + 1) + 1, row_bytes_,
                  above_.begin());
    }
  }

 private:
  // Image data must be whole: `read` is false when the file ends first.
  void whole(bool read) const {
    if (!read) {
      chunks_.fail(cut_short(chunks_.offset()));
    }
  }

  // Reads the next chunk's header: true for image data.
  bool next_chunk() {
    whole(chunks_.next());
    if (!chunks_.is("IDAT")) {
      return false;
    }
    if (chunks_.left() > 0x7FFFFFFFu) {
      chunks_.fail("an image data chunk is too long");
    }
    return true;
  }

  // Up to `capacity` bytes of image data; each chunk's checksum is checked once its data is used
  // up and more is needed.
  size_t read_data(unsigned char* out, size_t capacity) {
    while (chunks_.left() == 0) {
      whole(chunks_.finish(true));
      if (!next_chunk()) {
        chunks_.fail(split_by(chunks_).value_or("its image data ends early"));
      }
    }
    const size_t size = std::min<size_t>(capacity, chunks_.left());
    whole(chunks_.read(out, size));
    return size;
  }

  // One call of inflate, with more input first when it has none; false at the stream's end.
  bool step() {
    if (ended_) {
      return false;
    }
    if (stream_.avail_in == 0) {
      stream_.avail_in = static_cast<uInt>(read_data(input_.data(), input_.size()));
      stream_.next_in = input_.data();
    }
    const int status = inflate(&stream_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      ended_ = true;
      return false;
    }
    if (status != Z_OK) {
      chunks_.fail(std::string("its image data is damaged (") +
                   (stream_.msg != nullptr ? stream_.msg : zError(status)) + ")");
    }
    return true;
  }

  Png_Chunks chunks_;
  int64_t rows_left_;
  size_t row_bytes_;
  size_t pixel_bytes_;
  std::vector<unsigned char> above_;  // the last row unfiltered
  std::array<unsigned char, 1 << 16> input_{};
  z_stream stream_{};
  bool ended_ = false;  // the compressed stream has ended, its checksum checked
};

class Png_Reader final : public Image_Reader {
 public:
  Png_Reader(const std::string& path, Workers* pool) : path_(path), pool_(pool) {
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) {
      throw Image_Error("cannot open " + path + ": " + reason_of(errno));
    }
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, file_.get()) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
      throw Image_Error(path + " is not a PNG file");
    }
    state_.file = file_.get();
    state_.bytes_read = sizeof signature;
    png_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, png_error_callback,
                                      png_warning_callback);
    png_.info = png_.png != nullptr ? png_create_info_struct(png_.png) : nullptr;
    if (png_.info == nullptr) {
      throw Image_Error("out of memory reading " + path);
    }
    if (setjmp(png_jmpbuf(png_.png)) != 0) {
      // libpng meets IEND before any image data only while it reads the header.
      if (png_get_io_chunk_type(png_.png) == chunk_type("IEND") &&
          png_get_image_width(png_.png, png_.info) > 0) {
        state_.message = "it has no image data";
      }
      fail();
    }
    if (read_header()) {
      open_image_data();
    }
  }

  using Image_Reader::read_rows;

  // A ring of pieces of rows as decoded, four pieces a worker, and a row as converted on each;
  // an interlaced image is decoded whole first.
  int64_t reading_bytes() const override {
    const int64_t workers = workers_of(pool_);
    const auto stride = static_cast<int64_t>(this->stride());
    int64_t bytes = 4 * workers * piece_rows * stride + workers * layout_.width * 16;
    if (interlaced_) {
      bytes += layout_.height * static_cast<int64_t>(row_bytes_);
    }
    return bytes;
  }

  // The file can only be decoded in order: on a pool, one worker decodes pieces of rows into a
  // ring of slots (or two, one inflating and one unfiltering) while the others convert the
  // pieces already decoded and hand their rows on, so decoding never waits for a band's
  // conversion; without one, the caller decodes and converts piece by piece.
  void read_rows(int64_t count, const Row_Sink& take) override {
    const int64_t first = next_row_;
    if (count <= 0 || first + count > layout_.height) {
      throw Image_Error("cannot read " + path_ + ": rows beyond its height were asked for");
    }
    if (interlaced_) {
      if (first == 0) {
        read_everything();
      }
      const unsigned char* raw = whole_.get() + first * row_bytes_;
      for_pieces(pool_, count, piece_rows, [&](int64_t begin, int64_t end) {
        convert(raw + begin * row_bytes_, row_bytes_, begin, end - begin, take);
      });
    } else if (workers_of(pool_) <= 1) {
      raw_.resize(static_cast<size_t>(std::min(count, piece_rows)) * stride());
      for (int64_t begin = 0; begin < count; begin += piece_rows) {
        const int64_t rows = std::min(piece_rows, count - begin);
        decode(raw_.data(), rows);
        convert(raw_.data() + lead(), stride(), begin, rows, take);
      }
    } else {
      read_in_ring(count, take);
    }
    next_row_ += count;
    if (next_row_ == layout_.height) {
      std::vector<unsigned char>().swap(raw_);
      whole_.reset();
      read_to_end();
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw Image_Error("cannot read " + path_ + ": " + state_.message);
  }

  // libpng stops at a chunk of another type amid the image data ("Not enough image data"),
  // having read its header; when image data follows further on, the data is split by it.
  [[noreturn]] void fail_in_image_data() {
    const uint64_t header = state_.bytes_read - 8;
    if (png_get_io_chunk_type(png_.png) != chunk_type("IDAT") &&
        std::fseek(file_.get(), static_cast<long>(header), SEEK_SET) == 0) {
      Png_Chunks chunks(file_.get(), header, path_);
      if (chunks.next()) {
        state_.message = split_by(chunks).value_or(state_.message);
      }
    }
    fail();
  }

  // Deflate codes at best 258 bytes in 2 bits, 1,032 to 1: a file smaller than its rows (each
  // with its filter byte) shrunk that far cannot hold them, and is refused before anything is
  // allocated for them, whatever memory there is. Only a file whose size is known is checked.
  void check_file_size() const {
    struct stat status {};
    if (fstat(fileno(file_.get()), &status) != 0 || !S_ISREG(status.st_mode)) {
      return;
    }
    const uint64_t width = png_get_image_width(png_.png, png_.info);
    const uint64_t height = png_get_image_height(png_.png, png_.info);
    const uint64_t filtered = height * (1 + png_get_rowbytes(png_.png, png_.info));
    if (static_cast<uint64_t>(status.st_size) < filtered / 1100) {  // with a margin
      throw Image_Error("cannot read " + path_ + ": the file is too small (" +
                        std::to_string(status.st_size) + " bytes) to hold a " +
                        std::to_string(width) + " x " + std::to_string(height) + " image");
    }
  }

  // A palette image is read as its indices, a byte each, looked up while converting, so that
  // an index beyond the palette is found (libpng would draw it black).
  void read_palette() {
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png_.png, png_.info, &entries, &count);
    png_bytep alpha = nullptr;
    int alphas = 0;
    if (png_get_valid(png_.png, png_.info, PNG_INFO_tRNS) != 0) {
      png_get_tRNS(png_.png, png_.info, &alpha, &alphas, nullptr);
    }
    for (int i = 0; i < count; ++i) {
      palette_.push_back({static_cast<float>(entries[i].red) / 255.0f,
                          static_cast<float>(entries[i].green) / 255.0f,
                          static_cast<float>(entries[i].blue) / 255.0f,
                          i < alphas ? static_cast<float>(alpha[i]) / 255.0f : 1.0f});
    }
    png_set_packing(png_.png);
  }

  // `count` rows of indices from `raw`, decoded in the file's order.
  void check_indices(const unsigned char* raw, int64_t count) const {
    if (palette_.empty()) {
      return;
    }
    const unsigned char* end = raw + static_cast<size_t>(count) * row_bytes_;
    const unsigned char* beyond =
        std::find_if(raw, end, [&](unsigned char index) { return index >= palette_.size(); });
    if (beyond != end) {
      throw Image_Error("cannot read " + path_ + ": its pixels use palette index " +
                        std::to_string(*beyond) + ", beyond the " +
                        std::to_string(palette_.size()) + " entries of its PLTE chunk");
    }
  }

  // Everything becomes 8 or 16 bits a sample, transparency keys expanded, palette indices a
  // byte each; grey, alpha, byte order and palette entries are left to the parallel conversion.
  // Whether the image is plain: its rows need no expansion, so its image data can be decoded
  // here.
  bool read_header() {
    png_set_read_fn(png_.png, &state_, png_read_callback);
    png_set_sig_bytes(png_.png, 8);
    // A wrong checksum refuses the file in any chunk, as in the image data: libpng would only
    // warn for the chunks a reader may skip.
    png_set_crc_action(png_.png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    // libpng allocates (and clears) the length these chunks claim, before it finds the file
    // shorter: skipped unread, they cost nothing. Nothing here uses them.
    static const png_byte skipped[] = "iCCP\0iTXt\0pCAL\0sCAL\0sPLT\0tEXt\0zTXt\0eXIf";
    png_set_keep_unknown_chunks(png_.png, PNG_HANDLE_CHUNK_NEVER, skipped, sizeof skipped / 5);
    // libpng calls any chunk longer than its allocation limit (8,000,000 bytes by default) too
    // large, warning of a valid one, though here it never allocates a chunk's length: the chunks
    // it would are skipped above, the others it reads into room of a fixed size. So the limit is
    // lifted: what a chunk may cost stays bounded by the skipping (a chunk ever kept needs a
    // limit of its own), and a long chunk that is damaged is still found by its checksum, the
    // file's end, or, in the image data, the decoders' check for extra compressed data.
    png_set_chunk_malloc_max(png_.png, PNG_UINT_31_MAX);
    png_read_info(png_.png, png_.info);
    check_file_size();
    // The same on either decoder, at any thread count: only the header is libpng's on both.
    for (const std::string& warning : state_.chunk_warnings) {
      notes_.push_back("warning: " + path_ + ": its " + warning.substr(0, 4) +
                       " chunk is passed over (" + warning.substr(6) + ")");
    }
    const int file_depth = png_get_bit_depth(png_.png, png_.info);
    const int colour_type = png_get_color_type(png_.png, png_.info);
    const bool plain = png_get_interlace_type(png_.png, png_.info) == PNG_INTERLACE_NONE &&
                       (file_depth == 8 || file_depth == 16) &&
                       (colour_type & PNG_COLOR_MASK_PALETTE) == 0 &&
                       png_get_valid(png_.png, png_.info, PNG_INFO_tRNS) == 0;
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
      read_palette();
    } else {
      png_set_expand(png_.png);
    }
    interlaced_ = png_get_interlace_type(png_.png, png_.info) != PNG_INTERLACE_NONE;
    if (interlaced_) {
      png_set_interlace_handling(png_.png);
    }
    png_read_update_info(png_.png, png_.info);
    // libpng calls a wrong checksum of the compressed stream an error when it meets it while
    // decoding the last row, but a benign error (by default a warning) when it meets it after,
    // which depends only on where its reads happen to fall. From here on benign errors are
    // errors, so damage to the image data (extra data too) refuses the file either way; the
    // chunks before it stay as lenient as libpng makes them (a colour profile it does not like
    // is only a warning).
    png_set_benign_errors(png_.png, 0);
    layout_.width = png_get_image_width(png_.png, png_.info);
    layout_.height = png_get_image_height(png_.png, png_.info);
    channels_ = png_get_channels(png_.png, png_.info);
    depth_ = png_get_bit_depth(png_.png, png_.info);
    layout_.bits = depth_ == 16 ? 16 : 8;
    row_bytes_ = png_get_rowbytes(png_.png, png_.info);
    if (channels_ < 1 || channels_ > 4 || (depth_ != 8 && depth_ != 16) ||
        row_bytes_ != static_cast<size_t>(layout_.width) * channels_ * (depth_ / 8)) {
      png_error(png_.png, "unexpected row layout");
    }
    return plain;
  }

  static constexpr int64_t piece_rows = 8;

  // Rows [y, y + count) of the call, from `raw`, `stride` bytes apart, converted and handed on.
  void convert(const unsigned char* raw, size_t stride, int64_t y, int64_t count,
               const Row_Sink& take) const {
    std::vector<float> rgba(static_cast<size_t>(layout_.width) * 4);
    for (int64_t i = 0; i < count; ++i) {
      const unsigned char* row = raw + i * stride;
      if (palette_.empty()) {
        raw_to_rgba(row, channels_, depth_, layout_.width, rgba.data());
      } else {
        for (int64_t x = 0; x < layout_.width; ++x) {
          std::copy_n(palette_[row[x]].data(), 4, rgba.data() + x * 4);
        }
      }
      take(y + i, rgba.data());
    }
  }

  // Bytes in front of each decoded row: the filter byte, which rows inflated here keep.
  size_t lead() const { return image_data_ ? 1 : 0; }
  size_t stride() const { return row_bytes_ + lead(); }

  // Decoding goes piece by piece into slot (piece % slots) of a ring, each piece once the piece
  // before it in that slot has been converted; job 0 decodes, or only inflates when job 1
  // unfilters; each later job converts one piece once it is decoded. Pieces are handed out in
  // order, so the piece a wait depends on is always held by a running job.
  void read_in_ring(int64_t count, const Row_Sink& take) {
    // Inflating and unfiltering apart take two workers, and converting a third: on two workers
    // the first two jobs would wait forever for a converter.
    const bool split = image_data_ && workers_of(pool_) >= 3;
    const int64_t pieces = (count + piece_rows - 1) / piece_rows;
    const int64_t slots = std::min(pieces, 4 * workers_of(pool_));
    const size_t stride = this->stride();
    const size_t slot_bytes = static_cast<size_t>(piece_rows) * stride;
    raw_.resize(static_cast<size_t>(slots) * slot_bytes);
    const auto slot_of = [&](int64_t piece) {
      return raw_.data() + static_cast<size_t>(piece % slots) * slot_bytes;
    };
    const auto rows_of = [&](int64_t piece) {
      return std::min(piece_rows, count - piece * piece_rows);
    };
    std::atomic<int64_t> inflated{0};  // pieces inflated, when split
    std::atomic<int64_t> decoded{0};   // pieces ready to convert
    // Per slot, the last piece converted in it; the first round finds every slot free.
    std::vector<std::atomic<int64_t>> converted(static_cast<size_t>(slots));
    for (int64_t slot = 0; slot < slots; ++slot) {
      converted[slot].store(slot - slots);
    }
    std::atomic<bool> stopped{false};
    // Waits until `value` reaches `target`; false when a job failed meanwhile.
    const auto wait_for = [&stopped](std::atomic<int64_t>& value, int64_t target) {
      for (int64_t now = value.load(); now < target; now = value.load()) {
        if (stopped.load()) {
          return false;
        }
        value.wait(now);
      }
      return !stopped.load();
    };
    const auto publish = [](std::atomic<int64_t>& value, int64_t now) {
      value.store(now);
      value.notify_all();
    };
    const auto stop_everyone = [&] {
      stopped.store(true);
      publish(inflated, INT64_MAX);
      publish(decoded, INT64_MAX);
      for (std::atomic<int64_t>& slot : converted) {
        publish(slot, INT64_MAX);
      }
    };
    const int64_t first_converter = split ? 2 : 1;
    pool_->run(pieces + first_converter, [&](int64_t job) {
      try {
        if (job == 0) {
          for (int64_t piece = 0; piece < pieces; ++piece) {
            if (!wait_for(converted[piece % slots], piece - slots)) {
              return;
            }
            if (split) {
              image_data_->inflate_rows(slot_of(piece), rows_of(piece));
              publish(inflated, piece + 1);
            } else {
              decode(slot_of(piece), rows_of(piece));
              publish(decoded, piece + 1);
            }
          }
        } else if (job == 1 && split) {
          for (int64_t piece = 0; piece < pieces; ++piece) {
            if (!wait_for(inflated, piece + 1)) {
              return;
            }
            image_data_->unfilter_rows(slot_of(piece), rows_of(piece));
            publish(decoded, piece + 1);
          }
        } else {
          const int64_t piece = job - first_converter;
          if (!wait_for(decoded, piece + 1)) {
            return;
          }
          convert(slot_of(piece) + lead(), stride, piece * piece_rows, rows_of(piece), take);
          publish(converted[piece % slots], piece);
        }
      } catch (...) {
        stop_everyone();
        throw;
      }
    });
  }

  // A plain image's data is decoded here, whatever the number of workers.
  void open_image_data() {
    // libpng has read up to the first IDAT chunk's header and no further.
    const uint64_t offset = state_.bytes_read - 8;
    unsigned char head[8];
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(head, 1, sizeof head, file_.get()) != sizeof head ||
        std::memcmp(head + 4, "IDAT", 4) != 0 ||
        std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) {
      std::fseek(file_.get(), static_cast<long>(state_.bytes_read), SEEK_SET);
      return;
    }
    image_data_ =
        std::make_unique<Png_Image_Data>(file_.get(), offset, path_, layout_.height, row_bytes_,
                                         static_cast<size_t>(channels_ * depth_ / 8));
  }

  // The next `count` rows into `raw`, stride() bytes apart.
  void decode(unsigned char* raw, int64_t count) {
    if (image_data_) {
      image_data_->inflate_rows(raw, count);
      image_data_->unfilter_rows(raw, count);
      return;
    }
    if (setjmp(png_jmpbuf(png_.png)) != 0) {
      fail_in_image_data();
    }
    for (int64_t y = 0; y < count; ++y) {
      png_read_row(png_.png, raw + y * row_bytes_, nullptr);
    }
    check_indices(raw, count);
  }

  // Interlaced rows come complete only after the last pass. Every pass writes to rows all over
  // the image, so its memory is left as allocated, not cleared: the system gives it as the
  // passes fill it, not before anything is read.
  void read_everything() {
    whole_.reset(new unsigned char[static_cast<size_t>(layout_.height) * row_bytes_]);
    std::vector<png_bytep> rows(static_cast<size_t>(layout_.height));
    for (int64_t y = 0; y < layout_.height; ++y) {
      rows[y] = whole_.get() + y * row_bytes_;
    }
    png_bytepp pointers = rows.data();
    if (setjmp(png_jmpbuf(png_.png)) != 0) {
      fail_in_image_data();
    }
    png_read_image(png_.png, pointers);
    check_indices(whole_.get(), layout_.height);
  }

  // After the last row, what follows the image data is read alike whoever decoded it: both
  // stop at the end of the chunk the compressed stream ends in, its checksum checked. Every
  // chunk from there on up to IEND must be whole and right, as those before: damage there
  // leaves the pixels whole but shows the file is not what was written. Only a file that ends
  // where a chunk ends, before IEND, is read, with a warning: every row is whole and verified
  // by then, and a copy cut short there has lost nothing else a reader needs.
  void read_to_end() {
    Png_Chunks chunks(file_.get(), image_data_ ? image_data_->offset() : state_.bytes_read, path_);
    std::optional<std::string> other;  // the first chunk after the image data but IDAT
    uint64_t start = chunks.offset();
    while (chunks.next()) {
      check_after_image_data(chunks, other);
      if (!chunks.finish(true)) {
        chunks.fail(cut_inside(
            chunks.offset(), chunks.is("IEND") ? "its IEND chunk"
                                               : a_chunk(chunks.type()) + " after its image data"));
      }
      if (chunks.is("IEND")) {
        return;
      }
      if (!chunks.is("IDAT") && !other) {
        other = chunks.type();
      }
      start = chunks.offset();
    }
    if (chunks.offset() > start) {
      chunks.fail(cut_inside(chunks.offset(), "a chunk's header after its image data"));
    }
    notes_.push_back("warning: " + path_ + " ends after " + std::to_string(chunks.offset()) +
                     " bytes without its closing IEND chunk (was it cut short?); its image data "
                     "is complete");
  }

  // After the image data come only chunks a reader may skip (their type's first letter in lower
  // case), then IEND, empty; image data chunks only empty, before any other.
  static void check_after_image_data(const Png_Chunks& chunks,
                                     const std::optional<std::string>& other) {
    const std::string type = chunks.type();
    if (chunks.left() > 0x7FFFFFFFu || !valid_type(type)) {
      chunks.fail("a chunk's header after its image data is damaged");
    }
    if (chunks.is("IDAT")) {
      if (other) {
        chunks.fail("its image data is split by " + a_chunk(*other));
      }
      if (chunks.left() > 0) {
        chunks.fail("its image data is damaged (extra compressed data)");
      }
    } else if (chunks.is("IEND")) {
      if (chunks.left() > 0) {
        chunks.fail("its IEND chunk holds " + std::to_string(chunks.left()) +
                    " bytes of data, where it must be empty");
      }
    } else if (type[0] <= 'Z') {  // critical
      chunks.fail((chunks.is("IHDR")   ? std::string("a second IHDR chunk")
                   : chunks.is("PLTE") ? std::string("a PLTE chunk")
                                       : "an unknown critical chunk, " + type + ",") +
                  " follows its image data");
    }
  }

  std::string path_;
  Workers* pool_;
  File file_;
  Png_Read_State state_;
  Png_Read_Handles png_;
  bool interlaced_ = false;
  int channels_ = 4;
  int depth_ = 8;
  size_t row_bytes_ = 0;
  int64_t next_row_ = 0;
  std::vector<unsigned char> raw_;              // decoded rows: the ring
  std::unique_ptr<unsigned char[]> whole_;      // an interlaced image's rows
  std::vector<std::array<float, 4>> palette_;   // a palette image's entries, straight RGBA
  std::unique_ptr<Png_Image_Data> image_data_;  // when it is
};

// Writing.

template <typename T>
T quantise(float value, float white) {
  if (!(value > 0.0f)) {
    return 0;  // also NaN
  }
  const float scaled = value * white + 0.5f;
  return scaled >= white ? static_cast<T>(white) : static_cast<T>(scaled);
}

// One row as PNG samples: 8 bits, or 16 bits big-endian.
void quantise_row(const float* rgba, int64_t width, int bits, unsigned char* out) {
  const int64_t samples = width * 4;
  if (bits == 8) {
    for (int64_t i = 0; i < samples; ++i) {
      out[i] = quantise<unsigned char>(rgba[i], 255.0f);
    }
    return;
  }
  for (int64_t i = 0; i < samples; ++i) {
    const uint16_t value = quantise<uint16_t>(rgba[i], 65535.0f);
    out[2 * i] = static_cast<unsigned char>(value >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(value & 0xFF);
  }
}

enum Png_Filter : unsigned char { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Filters one row of `size` bytes with `step` bytes a pixel against the row above (zeros above
// the first row), as the format defines its five filters. One loop per filter, so each
// compiles to its own tight code.
template <Png_Filter filter>
void filter_row(const unsigned char* row, const unsigned char* above, size_t size, size_t step,
                unsigned char* out) {
  for (size_t i = 0; i < size; ++i) {
    const int left = i >= step ? row[i - step] : 0;
    int prediction = 0;
    if constexpr (filter == sub) {
      prediction = left;
    } else if constexpr (filter == up) {
      prediction = above[i];
    } else if constexpr (filter == average) {
      prediction = (left + above[i]) >> 1;
    } else if constexpr (filter == paeth) {
      prediction = paeth_predictor(left, above[i], i >= step ? above[i - step] : 0);
    }
    out[i] = static_cast<unsigned char>(row[i] - prediction);
  }
}

void filter_row(Png_Filter filter, const unsigned char* row, const unsigned char* above,
                size_t size, size_t step, unsigned char* out) {
  switch (filter) {
    case none:
      std::copy_n(row, size, out);
      return;
    case sub:
      return filter_row<sub>(row, above, size, step, out);
    case up:
      return filter_row<up>(row, above, size, step, out);
    case average:
      return filter_row<average>(row, above, size, step, out);
    case paeth:
      return filter_row<paeth>(row, above, size, step, out);
  }
}

// The usual choice of filter for the smallest file: the one whose bytes, read as signed, sum to
// the least magnitude.
Png_Filter best_filter(const unsigned char* row, const unsigned char* above, size_t size,
                       size_t step, std::vector<unsigned char>& scratch) {
  scratch.resize(size);
  Png_Filter best = none;
  uint64_t best_sum = UINT64_MAX;
  for (const Png_Filter filter : {none, sub, up, average, paeth}) {
    filter_row(filter, row, above, size, step, scratch.data());
    uint64_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
      sum +=
          static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<signed char>(scratch[i]))));
    }
    if (sum < best_sum) {
      best_sum = sum;
      best = filter;
    }
  }
  return best;
}

// A run of rows filtered and compressed on its own: a raw deflate stream that ends on a byte
// boundary (or ends the whole stream), so the runs of all threads concatenate into one.
struct Compressed_Rows {
  // Room for the zlib header, which only the first run writes, then the run's bytes.
  static constexpr size_t head_room = 2;
  std::unique_ptr<unsigned char[]> buffer;
  size_t size = 0;  // bytes after the head room
  uLong adler = 1;  // of the filtered rows
  size_t filtered_size = 0;
};

// Owns a raw deflate stream.
class Deflater {
 public:
  explicit Deflater(Png_Compression compression) {
    const int level = compression == Png_Compression::fast ? 1 : 9;
    if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The most that `size` bytes of input compress to, flushes included.
  size_t bound(size_t size) { return deflateBound(&stream_, size) + 64; }

  // Compresses `size` bytes into out[used, capacity), advancing `used`; `flush` as deflate
  // takes it. The capacity comes from `bound`, so the output always fits.
  void compress(const unsigned char* data, size_t size, int flush, unsigned char* out,
                size_t capacity, size_t& used) {
    stream_.next_in = const_cast<unsigned char*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    stream_.next_out = out + used;
    stream_.avail_out = static_cast<uInt>(capacity - used);
    const int status = deflate(&stream_, flush);
    used = capacity - stream_.avail_out;
    const bool complete = flush == Z_FINISH
                              ? status == Z_STREAM_END
                              : status == Z_OK && stream_.avail_in == 0 && stream_.avail_out > 0;
    if (!complete) {
      throw std::runtime_error("the compressor stopped early");
    }
  }

 private:
  z_stream stream_{};
};

// Each row is quantised, filtered and compressed as soon as it is made, so a run holds only two
// rows and its compressed bytes.
Compressed_Rows compress_rows(const Image_Layout& layout, const Row_Source& rows, int64_t begin,
                              int64_t end, bool last, Png_Compression compression) {
  const size_t step = static_cast<size_t>(4 * layout.bits / 8);
  const size_t size = static_cast<size_t>(layout.width) * step;
  std::vector<float> floats(static_cast<size_t>(layout.width) * 4);
  std::vector<unsigned char> above(size, 0), row(size), filtered(size + 1), scratch;
  if (begin > 0) {
    rows(begin - 1, floats.data());
    quantise_row(floats.data(), layout.width, layout.bits, above.data());
  }
  Compressed_Rows result;
  result.filtered_size = filtered.size() * static_cast<size_t>(end - begin);
  result.adler = adler32(0, nullptr, 0);
  Deflater deflater(compression);
  // Not cleared: only what the compressor writes is touched.
  const size_t capacity = deflater.bound(result.filtered_size);
  result.buffer.reset(new unsigned char[Compressed_Rows::head_room + capacity]);
  unsigned char* out = result.buffer.get() + Compressed_Rows::head_room;
  for (int64_t y = begin; y < end; ++y) {
    rows(y, floats.data());
    quantise_row(floats.data(), layout.width, layout.bits, row.data());
    // Paeth predicts smooth images best at little cost: the fast choice.
    const Png_Filter filter = compression == Png_Compression::fast
                                  ? paeth
                                  : best_filter(row.data(), above.data(), size, step, scratch);
    filtered[0] = filter;
    filter_row(filter, row.data(), above.data(), size, step, filtered.data() + 1);
    std::swap(row, above);
    result.adler = adler32(result.adler, filtered.data(), static_cast<uInt>(filtered.size()));
    deflater.compress(filtered.data(), filtered.size(), Z_NO_FLUSH, out, capacity, result.size);
  }
  deflater.compress(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH, out, capacity, result.size);
  return result;
}

void put_u32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(value >> shift));
  }
}

class Png_Writer {
 public:
  Png_Writer(std::FILE* file, const std::string& path) : file_(file), path_(path) {}

  void chunk(const char type[4], const unsigned char* data, size_t size,
             const std::vector<unsigned char>& tail = {}) {
    std::vector<unsigned char> head;
    put_u32(head, static_cast<uint32_t>(size + tail.size()));
    head.insert(head.end(), type, type + 4);
    // zlib answers a null buffer with the initial value, so empty parts are skipped.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (size > 0) {
      crc = crc32(crc, data, static_cast<uInt>(size));
    }
    if (!tail.empty()) {
      crc = crc32(crc, tail.data(), static_cast<uInt>(tail.size()));
    }
    std::vector<unsigned char> crc_bytes;
    put_u32(crc_bytes, static_cast<uint32_t>(crc));
    write(head.data(), head.size());
    write(data, size);
    write(tail.data(), tail.size());
    write(crc_bytes.data(), crc_bytes.size());
  }

  void write(const unsigned char* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
      throw Image_Error("cannot write " + path_ + ": " + reason_of(errno));
    }
  }

 private:
  std::FILE* file_;
  std::string path_;
};

}  // namespace

namespace codec {

std::unique_ptr<Image_Reader> open_png(const std::string& path, Workers* pool) {
  return std::make_unique<Png_Reader>(path, pool);
}

void write_png(Output_File& file, const Image_Layout& layout, const Row_Source& rows, Workers* pool,
               Png_Compression compression, const Rows_Written& rows_written) {
  const std::string& path = file.path();
  if (layout.bits != 8 && layout.bits != 16) {
    throw Image_Error("PNG files hold 8 or 16 bits a channel, not " + std::to_string(layout.bits));
  }
  if (layout.width > 0x7FFFFFFF || layout.height > 0x7FFFFFFF) {
    throw Image_Error("cannot write " + path + ": too large for a PNG file");
  }
  Png_Writer out(file.stream(), path);
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.write(signature, sizeof signature);
  std::vector<unsigned char> header;
  put_u32(header, static_cast<uint32_t>(layout.width));
  put_u32(header, static_cast<uint32_t>(layout.height));
  header.insert(header.end(), {static_cast<unsigned char>(layout.bits), 6 /* RGBA */, 0, 0, 0});
  out.chunk("IHDR", header.data(), header.size());

  // Runs of about 1 MiB of pixels are compressed on every worker at once; each finished run is
  // written as soon as the runs before it are, by whichever worker finished last, so no worker
  // waits for a batch and only the runs that finished early wait in memory.
  const int64_t row_size = layout.width * 4 * layout.bits / 8;
  const int64_t run_rows = std::clamp<int64_t>((int64_t{1} << 20) / row_size, 1, layout.height);
  const int64_t runs = (layout.height + run_rows - 1) / run_rows;
  // The zlib header: a 32 KiB window and the level class, checked modulo 31.
  std::vector<unsigned char> stream_head = {
      0x78, static_cast<unsigned char>(compression == Png_Compression::fast ? 0x01 : 0xDA)};
  uLong adler = adler32(0, nullptr, 0);
  std::mutex mutex;
  std::map<int64_t, Compressed_Rows> finished;  // guarded by the mutex
  int64_t written = 0;                          // runs written, guarded by the mutex
  const auto write_run = [&](Compressed_Rows& part, bool last) {
    adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.filtered_size));
    std::vector<unsigned char> tail;
    if (last) {
      put_u32(tail, static_cast<uint32_t>(adler));
    }
    unsigned char* bytes = part.buffer.get() + Compressed_Rows::head_room;
    size_t size = part.size;
    if (!stream_head.empty()) {
      bytes -= stream_head.size();
      size += stream_head.size();
      std::copy(stream_head.begin(), stream_head.end(), bytes);
      stream_head.clear();
    }
    out.chunk("IDAT", bytes, size, tail);
  };
  for_pieces(pool, runs, 1, [&](int64_t run, int64_t) {
    const int64_t begin = run * run_rows;
    Compressed_Rows part =
        compress_rows(layout, rows, begin, std::min(layout.height, begin + run_rows),
                      run == runs - 1, compression);
    const std::lock_guard lock(mutex);
    finished.emplace(run, std::move(part));
    for (auto next = finished.begin(); next != finished.end() && next->first == written;
         next = finished.erase(next)) {
      write_run(next->second, written == runs - 1);
      if (rows_written) {
        rows_written(std::min(run_rows, layout.height - written * run_rows));
      }
      ++written;
    }
  });
  out.chunk("IEND", nullptr, 0);
}

}  // namespace codec

}  // namespace lumbrix
