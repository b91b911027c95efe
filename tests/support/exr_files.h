#pragma once

// EXR files for the reader's tests: written by the C++ library, then damaged byte by byte where
// a test says.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputFile.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_io.h"
#include "workers.h"

namespace brel::test {

// A file of luminance and sub-sampled chroma (Y, RY, BY and perhaps A) as the library writes
// it from `rgba` (width * height pixels, row after row), its data window placed at `origin`.
inline void write_exr_luminance_chroma(const std::string& file, Imf::RgbaChannels channels,
                                       int width, int height, const std::vector<Imf::Rgba>& rgba,
                                       Imath::V2i origin = {0, 0},
                                       Imf::Compression compression = Imf::ZIP_COMPRESSION) {
  const Imath::Box2i data(origin, origin + Imath::V2i(width - 1, height - 1));
  const Imath::Box2i display(Imath::V2i(0, 0), data.max + Imath::V2i(5, 5));
  Imf::Header header(display, data);
  header.compression() = compression;
  Imf::RgbaOutputFile out(file.c_str(), header, channels);
  // Made from an address: far from the origin, the base lies outside any object.
  const uintptr_t offset = (uintptr_t(origin.x) + uintptr_t(origin.y) * width) * sizeof(Imf::Rgba);
  out.setFrameBuffer(reinterpret_cast<const Imf::Rgba*>(uintptr_t(rgba.data()) - offset), 1, width);
  out.writePixels(height);
}

// The thread counts every reading test runs at: one, a few, and the machine's own.
inline std::vector<int64_t> thread_counts() {
  return {1, 2, 3, std::max<int64_t>(1, std::thread::hardware_concurrency())};
}

// All of `file`'s rows, read on `workers`.
inline std::vector<float> read_exr_rows(const std::string& file, int64_t workers) {
  lumbrix::Workers pool(workers);
  const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file, &pool);
  std::vector<float> rgba(
      static_cast<size_t>(reader->layout().width * reader->layout().height * 4));
  reader->read_rows(rgba.data(), reader->layout().height);
  return rgba;
}

// An EXR of red, green and blue floats, each sample its own, `tile` pixels a side to a tile or
// in scanlines for 0.
inline void write_exr_rgb(const std::string& file, int width, int height,
                          Imf::Compression compression, int tile = 0,
                          Imf::PixelType type = Imf::FLOAT) {
  Imf::Header header(width, height);
  header.compression() = compression;
  std::vector<float> samples(width * height * 3);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(i) / 64.0f;
  }
  const std::vector<Imath::half> halves(samples.begin(), samples.end());
  const size_t size = type == Imf::HALF ? sizeof(Imath::half) : sizeof(float);
  const char* first = type == Imf::HALF ? reinterpret_cast<const char*>(halves.data())
                                        : reinterpret_cast<const char*>(samples.data());
  Imf::FrameBuffer frame;
  for (int c = 0; c < 3; ++c) {
    header.channels().insert(std::string(1, "RGB"[c]), Imf::Channel(type));
    frame.insert(std::string(1, "RGB"[c]),
                 Imf::Slice(type, const_cast<char*>(first + c * size), 3 * size, 3 * size * width));
  }
  if (tile == 0) {
    Imf::OutputFile out(file.c_str(), header);
    out.setFrameBuffer(frame);
    out.writePixels(height);
    return;
  }
  header.setTileDescription(Imf::TileDescription(tile, tile, Imf::ONE_LEVEL));
  Imf::TiledOutputFile out(file.c_str(), header);
  out.setFrameBuffer(frame);
  out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
}

// The red, green and blue of `file` as the C++ library reads them, with alpha 1, as straight
// RGBA floats.
inline std::vector<float> read_rgb_as_the_library_does(const std::string& file) {
  Imf::InputFile in(file.c_str());
  const Imath::Box2i window = in.header().dataWindow();
  const int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
  std::vector<float> rgba(static_cast<size_t>(width * height * 4), 1.0f);
  Imf::FrameBuffer frame;
  for (int c = 0; c < 3; ++c) {
    frame.insert(std::string(1, "RGB"[c]),
                 Imf::Slice::Make(Imf::FLOAT, rgba.data() + c, window, 4 * sizeof(float),
                                  4 * sizeof(float) * width));
  }
  in.setFrameBuffer(frame);
  in.readPixels(window.min.y, window.max.y);
  return rgba;
}

// Fields of an EXR, little-endian as it stores them.
template <class Field>
Field field_at(const std::string& bytes, size_t at) {
  Field value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
template <class Field>
inline void set_field(std::string& bytes, size_t at, Field value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Where the value of the header attribute `name` of a one-part EXR starts, or npos.
inline size_t exr_attribute(const std::string& bytes, const std::string& name) {
  size_t at = 8;
  while (bytes[at] != '\0') {
    const size_t type = bytes.find('\0', at) + 1;
    const size_t size = bytes.find('\0', type) + 1;
    if (bytes.compare(at, type - 1 - at, name) == 0) {
      return size + 4;
    }
    at = size + 4 + field_at<uint32_t>(bytes, size);
  }
  return std::string::npos;
}

// Where the table of block offsets of a one-part EXR starts: after the magic number, the version
// and the header, attributes of a name, a type, a size and a value ended by an empty name.
inline size_t exr_table(const std::string& bytes) {
  size_t at = 8;
  while (bytes[at] != '\0') {
    at = bytes.find('\0', bytes.find('\0', at) + 1) + 1;
    at += 4 + field_at<uint32_t>(bytes, at);
  }
  return at + 1;
}

// The first line of the error reading `file` on `workers` gives, "" for none.
inline std::string exr_error(const std::string& file, int64_t workers) {
  try {
    read_exr_rows(file, workers);
  } catch (const lumbrix::Image_Error& e) {
    const std::string what = e.what();
    return what.substr(0, what.find('\n'));
  }
  return "";
}

// A deep file of one sample a pixel, a float Z and a half A, as deep compositing passes are.
inline void write_exr_deep(const std::string& file, int width, int height,
                           Imf::Compression compression) {
  Imf::Header header(width, height);
  header.compression() = compression;
  header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
  header.channels().insert("A", Imf::Channel(Imf::HALF));
  header.setType(Imf::DEEPSCANLINE);
  const auto pixels = static_cast<size_t>(width * height);
  std::vector<unsigned> counts(pixels, 1);
  std::vector<float> depth(pixels);
  std::vector<Imath::half> alpha(pixels, Imath::half(1.0f));
  std::vector<float*> depth_at(pixels);
  std::vector<Imath::half*> alpha_at(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    depth[i] = static_cast<float>(i) / static_cast<float>(pixels);
    depth_at[i] = &depth[i];
    alpha_at[i] = &alpha[i];
  }
  Imf::DeepFrameBuffer frame;
  frame.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()),
                                          sizeof(unsigned), sizeof(unsigned) * width));
  frame.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(depth_at.data()),
                                   sizeof(float*), sizeof(float*) * width, sizeof(float)));
  frame.insert(
      "A", Imf::DeepSlice(Imf::HALF, reinterpret_cast<char*>(alpha_at.data()), sizeof(Imath::half*),
                          sizeof(Imath::half*) * width, sizeof(Imath::half)));
  Imf::DeepScanLineOutputFile out(file.c_str(), header);
  out.setFrameBuffer(frame);
  out.writePixels(height);
}

}  // namespace brel::test
