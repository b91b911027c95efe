#pragma once

// What the image formats share, and each format's entry points, for image_io.cpp: the codecs
// themselves live one file per format (png_codec.cpp, exr_codec.cpp).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "image_io.h"

namespace lumbrix {

class Output_File;

namespace codec {

// The system's words for an errno value.
std::string reason_of(int error);

// Calls `job(begin, end)` over [0, count) in pieces of `piece` on the pool's workers, or in
// order on the caller without a pool.
void for_pieces(Workers* pool, int64_t count, int64_t piece,
                const std::function<void(int64_t, int64_t)>& job);

// The pool's workers, 1 without a pool.
int64_t workers_of(Workers* pool);

// Runs `work`, passing Image_Error and a lack of memory (out_of_memory.h) on and turning any
// other exception (a library's) into an Image_Error: `context` ("cannot read FILE"), ": " and its
// message.
void with_image_errors(const std::string& context, const std::function<void()>& work);

struct File_Closer {
  void operator()(std::FILE* file) const {
    if (file != nullptr) {
      std::fclose(file);
    }
  }
};
using File = std::unique_ptr<std::FILE, File_Closer>;

// Each reads the header only; errors name the file and what is wrong with it.
std::unique_ptr<Image_Reader> open_png(const std::string& path, Workers* pool);
std::unique_ptr<Image_Reader> open_exr(const std::string& path, Workers* pool);

// Each encodes the whole image into `out`; errors name `out`'s path, the user's.
void write_png(Output_File& out, const Image_Layout& layout, const Row_Source& rows, Workers* pool,
               Png_Compression compression, const Rows_Written& written);
void write_exr(Output_File& out, const Image_Layout& layout, const Row_Source& rows, Workers* pool,
               const Rows_Written& written);

}  // namespace codec

}  // namespace lumbrix
