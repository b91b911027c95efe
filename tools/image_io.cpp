/*
 * Finds an image's format from its file name, opens readers and writes files through the PNG and
 * EXR codecs, and gives those codecs helpers for spreading rows over a worker pool and wrapping
 * their errors. write_image checks the layout, encodes into an Output_File, commits it only once
 * the encoder has returned, and then hands back the file's notes.
 */
#include "image_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "codecs.h"
#include "out_of_memory.h"
#include "output_file.h"
#include "workers.h"

namespace lumbrix {

namespace codec {

std::string reason_of(int error) {
  return std::strerror(error);
}

// Splits rows 0 to count into spans of `piece` rows, which must be positive: count 10 and piece 4
// give spans 0–4, 4–8 and 8–10. With no pool, a single worker or a single span, the spans run in
// order on this thread.
void for_pieces(Workers* pool, int64_t count, int64_t piece,
                const std::function<void(int64_t, int64_t)>& job) {
  const int64_t pieces = (count + piece - 1) / piece;
  if (pool == nullptr || pool->count() <= 1 || pieces <= 1) {
    for (int64_t begin = 0; begin < count; begin += piece) {
      job(begin, std::min(count, begin + piece));
    }
    return;
  }
  pool->run(pieces,
            [&](int64_t index) { job(index * piece, std::min(count, (index + 1) * piece)); });
}

// Never below 1, so callers may divide by it or size per-worker buffers with it.
int64_t workers_of(Workers* pool) {
  return pool != nullptr ? std::max<int64_t>(1, pool->count()) : 1;
}

// Image_Error and out-of-memory errors pass through unchanged so callers can still tell them
// apart; any other exception becomes an Image_Error prefixed with `context`.
void with_image_errors(const std::string& context, const std::function<void()>& work) {
  try {
    work();
  } catch (const Image_Error&) {
    throw;
  } catch (const std::exception& e) {
    if (is_out_of_memory(e)) {
      throw;
    }
    throw Image_Error(context + ": " + e.what());
  }
}

}  // namespace codec

namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Lower-casing first makes ".PNG" match too.
Image_Format image_format_of(const std::string& path) {
  const std::string name = lower(path);
  if (ends_with(name, ".png")) {
    return Image_Format::png;
  }
  if (ends_with(name, ".exr")) {
    return Image_Format::exr;
  }
  // The names the system gives devices, pipes and open descriptors say no format; a link to one
  // under a name that does is the way to read or write it.
  struct stat status {};
  // A failed stat only drops the hint; the error is thrown either way.
  const bool device =
      path.starts_with("/dev/") || path.starts_with("/proc/") ||
      (::stat(path.c_str(), &status) == 0 &&
       (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode)));
  const std::string hint =
      device ? ": the format comes from the name, so name a link to it, e.g. ln -s " + path +
                   " image.png"
             : "";
  throw Image_Error("unknown image format of " + path + " (use .png or .exr)" + hint);
}

// Row y lands at y * width * 4 floats; rows may arrive from several threads, each writing its own
// span.
void Image_Reader::read_rows(float* rgba, int64_t count) {
  const int64_t samples = layout_.width * 4;
  read_rows(count,
            [&](int64_t y, const float* row) { std::copy_n(row, samples, rgba + y * samples); });
}

std::unique_ptr<Image_Reader> open_image(const std::string& path, Workers* pool) {
  const Image_Format format = image_format_of(path);
  std::error_code error;
  // The error_code overloads turn a failed lookup into false instead of throwing.
  if (!fs::exists(path, error)) {
    throw Image_Error("no such file: " + path);
  }
  if (fs::is_directory(path, error)) {
    throw Image_Error(path + " is a folder, not an image");
  }
  if (format == Image_Format::png) {
    return codec::open_png(path, pool);
  }
  return codec::open_exr(path, pool);
}

Image read_image(const std::string& path) {
  const std::unique_ptr<Image_Reader> reader = open_image(path);
  Image image;
  // Copies only the layout part of the Image, leaving rgba to be sized from it.
  static_cast<Image_Layout&>(image) = reader->layout();
  image.rgba.resize(static_cast<size_t>(image.width * image.height * 4));
  reader->read_rows(image.rgba.data(), image.height);
  return image;
}

std::vector<std::string> write_image(const std::string& path, const Image_Layout& layout,
                                     const Row_Source& rows, Workers* pool,
                                     Png_Compression compression, const Rows_Written& written) {
  const Image_Format format = image_format_of(path);
  // Checked before the Output_File exists, so a rejected call creates nothing.
  if (layout.width <= 0 || layout.height <= 0) {
    throw Image_Error("no pixels to write to " + path);
  }
  std::vector<std::string> notes;
  codec::with_image_errors("cannot write " + path, [&] {
    Output_File file(path);
    if (format == Image_Format::png) {
      codec::write_png(file, layout, rows, pool, compression, written);
    } else {
      codec::write_exr(file, layout, rows, pool, written);
    }
    // Reached only if the encoder returned; a throw from it skips the commit.
    file.commit();
    notes = file.notes();
  });
  return notes;
}

std::vector<std::string> write_image(const std::string& path, const Image& image,
                                     Png_Compression compression) {
  // Also catches an rgba vector that was never filled.
  if (image.rgba.size() != static_cast<size_t>(image.width * image.height * 4)) {
    throw Image_Error("no pixels to write to " + path);
  }
  return write_image(
      path, image,
      [&image](int64_t y, float* rgba) { std::copy_n(image.pixel(0, y), image.width * 4, rgba); },
      nullptr, compression);
}

}  // namespace lumbrix
