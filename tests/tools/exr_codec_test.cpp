#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "image_io.h"
#include "support/exr_files.h"
#include "support/image_files.h"
#include "workers.h"

namespace {

using brel::test::exr_attribute;
using brel::test::exr_error;
using brel::test::exr_table;
using brel::test::field_at;
using brel::test::Image_Files;
using brel::test::read_exr_rows;
using brel::test::read_rgb_as_the_library_does;
using brel::test::set_field;
using brel::test::thread_counts;
using brel::test::write_exr_luminance_chroma;
using brel::test::write_exr_rgb;

TEST_F(Image_Files, ExrKeepsFloatExactlyAndHalfToItsPrecision) {
  lumbrix::Image original(4, 3, 32);
  for (size_t i = 0; i < original.rgba.size(); ++i) {
    original.rgba[i] = -1.5f + 0.3721f * static_cast<float>(i);  // outside 0..1 on purpose
  }
  lumbrix::write_image(path("float.exr"), original);
  const lumbrix::Image read_float = lumbrix::read_image(path("float.exr"));
  EXPECT_EQ(read_float.bits, 32);
  EXPECT_EQ(read_float.rgba, original.rgba);

  original.bits = 16;
  lumbrix::write_image(path("half.exr"), original);
  const lumbrix::Image read_half = lumbrix::read_image(path("half.exr"));
  EXPECT_EQ(read_half.bits, 16);
  for (size_t i = 0; i < original.rgba.size(); ++i) {
    // A half keeps 11 significant bits.
    EXPECT_NEAR(read_half.rgba[i], original.rgba[i], std::abs(original.rgba[i]) / 1024.0f);
  }
}

TEST_F(Image_Files, ExrPlacementAndBandsSurviveARoundTrip) {
  // More rows than one band, placed away from the origin in a larger frame.
  lumbrix::Image original(7, 300, 32);
  original.origin_x = -3;
  original.origin_y = 50;
  original.display = lumbrix::Box{0, 0, 99, 399};
  for (size_t i = 0; i < original.rgba.size(); ++i) {
    original.rgba[i] = static_cast<float>(i) * 0.25f;
  }
  lumbrix::Workers pool(3);
  lumbrix::write_image(
      path("placed.exr"), original,
      [&](int64_t y, float* rgba) { std::copy_n(original.pixel(0, y), 28, rgba); }, &pool);
  const lumbrix::Image back = lumbrix::read_image(path("placed.exr"));
  EXPECT_EQ(back.origin_x, -3);
  EXPECT_EQ(back.origin_y, 50);
  EXPECT_EQ(back.display, original.display);
  EXPECT_EQ(back.rgba, original.rgba);
}

// A 3 x 2 EXR with the named channels of `type`: channel c holds (c + 1) / 10 + x / 100 + y / 1000,
// so every sample read back tells which channel it came from. With `parts` above 1 the file has
// that many parts, each with the same channels and its own offset of c + part. UINT channels
// hold those samples times 1000, kept bit for bit in the same float planes.
void write_exr_channels(const std::string& file, const std::vector<std::string>& names,
                        int parts = 1, Imf::PixelType type = Imf::FLOAT,
                        Imf::Compression compression = Imf::ZIP_COMPRESSION) {
  const int width = 3, height = 2;
  std::vector<Imf::Header> headers;
  for (int part = 0; part < parts; ++part) {
    Imf::Header header(width, height);
    header.compression() = compression;
    for (const std::string& name : names) {
      header.channels().insert(name, Imf::Channel(type));
    }
    if (parts > 1) {
      header.setName(part == 0 ? "depth" : "beauty " + std::to_string(part));
      header.setType(Imf::SCANLINEIMAGE);
    }
    headers.push_back(header);
  }
  std::vector<std::vector<float>> samples(names.size() * parts, std::vector<float>(width * height));
  const auto fill = [&](int part, Imf::FrameBuffer& frame) {
    for (size_t c = 0; c < names.size(); ++c) {
      std::vector<float>& plane = samples[part * names.size() + c];
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const float value = (c + 1 + part) / 10.0f + x / 100.0f + y / 1000.0f;
          const auto integer = static_cast<uint32_t>(std::lround(value * 1000));
          plane[y * width + x] = type == Imf::UINT ? std::bit_cast<float>(integer) : value;
        }
      }
      frame.insert(names[c], Imf::Slice(type, reinterpret_cast<char*>(plane.data()), sizeof(float),
                                        sizeof(float) * width));
    }
  };
  if (parts == 1) {
    Imf::OutputFile out(file.c_str(), headers[0]);
    Imf::FrameBuffer frame;
    fill(0, frame);
    out.setFrameBuffer(frame);
    out.writePixels(height);
    return;
  }
  Imf::MultiPartOutputFile out(file.c_str(), headers.data(), parts);
  for (int part = 0; part < parts; ++part) {
    Imf::OutputPart output(out, part);
    Imf::FrameBuffer frame;
    fill(part, frame);
    output.setFrameBuffer(frame);
    output.writePixels(height);
  }
}

// The sample a file of write_exr_channels holds in its channel `c` at (x, y).
float exr_sample(int c, int x, int y, int part = 0) {
  return (c + 1 + part) / 10.0f + x / 100.0f + y / 1000.0f;
}

TEST_F(Image_Files, ExrPassesAreReadFromTheirOneChannelOrTheirOneLayer) {
  struct Case {
    std::vector<std::string> channels;  // in the file
    std::vector<int> rgba;  // the channel each of red, green, blue, alpha shows; -1: 0, alpha 1
    std::string note;       // what the reader says, after the path
    Imf::PixelType type = Imf::FLOAT;
  };
  // Channel lists are sorted as the file stores them: alphabetically.
  const Case cases[] = {
      {{"Z"}, {0, 0, 0, -1}, ": reading its one channel, Z, as grey"},
      {{"depth.Z"}, {0, 0, 0, -1}, ": reading its one channel, depth.Z, as grey"},
      {{"diffuse.B", "diffuse.G", "diffuse.R"}, {2, 1, 0, -1}, ": reading its one layer, diffuse"},
      {{"a.b.A", "a.b.B", "a.b.G", "a.b.R"}, {3, 2, 1, 0}, ": reading its one layer, a.b"},
      // A single channel, alone or with its alpha, is grey whatever its name, even a colour's.
      {{"R"}, {0, 0, 0, -1}, ": reading its one channel, R, as grey"},
      {{"G"}, {0, 0, 0, -1}, ": reading its one channel, G, as grey"},
      {{"A"}, {0, 0, 0, -1}, ": reading its one channel, A, as grey"},
      {{"Y"}, {0, 0, 0, -1}, ": reading its one channel, Y, as grey"},
      {{"A", "G"}, {1, 1, 1, 0}, ": reading its one channel, G, as grey, with its alpha, A"},
      {{"A", "R"}, {1, 1, 1, 0}, ": reading its one channel, R, as grey, with its alpha, A"},
      {{"A", "Y"}, {1, 1, 1, 0}, ": reading its one channel, Y, as grey, with its alpha, A"},
      {{"depth.A", "depth.Z"},
       {1, 1, 1, 0},
       ": reading its one channel, depth.Z, as grey, with its alpha, depth.A"},
      // Luminance beside other channels is grey, even beside a lone colour channel.
      {{"A", "Y", "Z"}, {1, 1, 1, 0}, ": reading its luminance, Y, as grey, with its alpha, A"},
      {{"R", "Y"}, {1, 1, 1, -1}, ": reading its luminance, Y, as grey"},
      // Colour is read as ever, beside any other channel, and from two of its three.
      {{"B", "G", "R", "depth.Z"}, {2, 1, 0, -1}, ""},
      {{"B", "G"}, {-1, 1, 0, -1}, ": it has no R channel; red is read as 0"},
      {{"G", "R"}, {1, 0, -1, -1}, ": it has no B channel; blue is read as 0"},
      // Integers are read as they are, and said to be, in the channels read.
      {{"B", "G", "R", "depth.Z"},
       {2, 1, 0, -1},
       ": its channels R, G, B hold 32-bit integers, read as their values (not scaled to 0 to 1)",
       Imf::UINT},
  };
  for (const Case& c : cases) {
    const std::string file = path("pass.exr");
    write_exr_channels(file, c.channels, 1, c.type);
    const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file);
    EXPECT_EQ(reader->notes(), c.note.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{file + c.note});
    const lumbrix::Image image = lumbrix::read_image(file);
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        for (int i = 0; i < 4; ++i) {
          const float none = i == 3 ? 1.0f : 0.0f;
          const float sample = exr_sample(c.rgba[i], x, y);
          const float expected = c.rgba[i] < 0         ? none
                                 : c.type == Imf::UINT ? std::round(sample * 1000)
                                                       : sample;
          EXPECT_EQ(image.pixel(x, y)[i], expected)
              << c.channels.front() << ": sample " << i << " at " << x << ", " << y;
        }
      }
    }
  }
}

TEST_F(Image_Files, ExrFilesWithoutAPlainChoiceAreRefusedWithTheirChannels) {
  const std::vector<std::string> ambiguous[] = {
      {"depth.Z", "normal.X"},
      {"diffuse.B", "diffuse.G", "diffuse.R", "specular.B", "specular.G", "specular.R"},
      {"depth.Z", "diffuse.B", "diffuse.G", "diffuse.R"},
      {"diffuse.B", "diffuse.G", "diffuse.R", "diffuse.Z"},
      {"diffuse.A", "diffuse.G", "diffuse.R"},
      {"R", "Z"},
      {"A", "depth.Z"},
  };
  for (const std::vector<std::string>& channels : ambiguous) {
    const std::string file = path("ambiguous.exr");
    write_exr_channels(file, channels);
    std::string listed;
    for (const std::string& name : channels) {
      listed += (listed.empty() ? "" : ", ") + name;
    }
    try {
      lumbrix::open_image(file);
      ADD_FAILURE() << listed << " was read";
    } catch (const lumbrix::Image_Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot tell which channels of " + file + " to read: its channels (" + listed +
                    ") are not R, G and B, luminance (Y), one channel with or without its "
                    "alpha, or one layer's R, G and B");
    }
  }
}

TEST_F(Image_Files, AMultiPartExrIsReadFromItsFirstPartWithAWarning) {
  const std::string file = path("parts.exr");
  // Decoded by the core library and by the C++ library's readers, whose blocks here begin with
  // the number of their part.
  for (const Imf::Compression compression : {Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION}) {
    write_exr_channels(file, {"depth.Z"}, 3, Imf::FLOAT, compression);
    const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file);
    EXPECT_EQ(reader->notes(),
              (std::vector<std::string>{
                  file + ": reading its one channel, depth.Z, as grey",
                  "warning: " + file + " has 3 parts; only the first (\"depth\") is read"}));
    const lumbrix::Image image = lumbrix::read_image(file);
    EXPECT_EQ(image.pixel(2, 1)[0], exr_sample(0, 2, 1)) << compression;
    EXPECT_EQ(image.pixel(2, 1)[2], exr_sample(0, 2, 1)) << compression;
  }

  // One part is a whole file: nothing to warn about.
  write_exr_channels(file, {"B", "G", "R"}, 1);
  EXPECT_EQ(lumbrix::open_image(file)->notes(), std::vector<std::string>{});
}

TEST_F(Image_Files, ExrFarFromTheOriginIsReadWhereItLiesAndWrittenBack) {
  // Two rows a billion rows down, as wide as a window may be: the sanitizer build sees that no
  // pointer outside the buffers is formed in setting up the library's frame buffers.
  const int width = 32766, height = 2;
  const Imath::Box2i window(Imath::V2i(0, 1'000'000'000), Imath::V2i(width - 1, 1'000'000'001));
  const std::string file = path("far.exr");
  for (const bool chroma : {false, true}) {
    std::vector<float> expected(width * height * 4);
    if (chroma) {
      write_exr_luminance_chroma(
          file, Imf::WRITE_YC, width, height,
          std::vector<Imf::Rgba>(width * height, Imf::Rgba(0.5f, 0.5f, 0.5f)), window.min);
      std::fill(expected.begin(), expected.end(), 0.5f);
    } else {
      Imf::Header header(window, window);
      header.channels().insert("Z", Imf::Channel(Imf::HALF));
      std::vector<Imath::half> depth(width * height);
      for (size_t i = 0; i < depth.size(); ++i) {
        depth[i] = static_cast<float>(i % 1024) / 1024.0f;
        std::fill_n(expected.begin() + i * 4, 3, depth[i]);
      }
      Imf::OutputFile out(file.c_str(), header);
      Imf::FrameBuffer frame;
      frame.insert("Z", Imf::Slice::Make(Imf::HALF, depth.data(), window));
      out.setFrameBuffer(frame);
      out.writePixels(height);
    }
    for (size_t i = 3; i < expected.size(); i += 4) {
      expected[i] = 1.0f;
    }
    for (const int64_t workers : thread_counts()) {
      lumbrix::Workers pool(workers);
      const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file, &pool);
      ASSERT_EQ(reader->layout().origin_y, window.min.y);
      lumbrix::Image image(width, height, 16);
      static_cast<lumbrix::Image_Layout&>(image) = reader->layout();
      reader->read_rows(image.rgba.data(), height);
      EXPECT_EQ(image.rgba, expected) << "chroma " << chroma << ", " << workers << " workers";
      lumbrix::write_image(
          path("back.exr"), image,
          [&](int64_t y, float* rgba) { std::copy_n(image.pixel(0, y), width * 4, rgba); }, &pool);
      EXPECT_EQ(read_exr_rows(path("back.exr"), workers), expected);
    }
  }
}

TEST_F(Image_Files, ExrLuminanceChromaFilesKeepTheirColour) {
  // Chroma is kept at half the resolution each way and filtered back up, so a file needs more
  // than a few pixels a side; 16 x 12 has inner pixels and every kind of edge.
  const int width = 16, height = 12;
  // The conversion is lossy: measured, a primary comes back within 0.0064 of itself (blue's
  // blue reads 0.9937, red's red 0.9980) and its other two channels within 0.001 of 0, the
  // same at 8 x 6 as at 64 x 48, so the loss is the rounding of luminance and chroma to fewer
  // bits, not the chroma filter. 0.01 allows for that and stays far below any mixing of the
  // channels (a red file read as luminance alone is 0.213 in every channel).
  const float tolerance = 0.01f;
  const std::array<float, 3> primaries[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const Imf::RgbaChannels channels : {Imf::WRITE_YC, Imf::WRITE_YCA}) {
    const bool with_alpha = channels == Imf::WRITE_YCA;
    for (const std::array<float, 3>& colour : primaries) {
      const std::string file = path("yc.exr");
      write_exr_luminance_chroma(
          file, channels, width, height,
          std::vector<Imf::Rgba>(width * height, Imf::Rgba(colour[0], colour[1], colour[2], 0.5f)));
      const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file);
      EXPECT_EQ(reader->notes(), std::vector<std::string>{});
      const lumbrix::Image image = lumbrix::read_image(file);
      ASSERT_EQ(image.width, width);
      ASSERT_EQ(image.height, height);
      EXPECT_EQ(image.bits, 16);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const float* p = image.pixel(x, y);
          for (int c = 0; c < 3; ++c) {
            ASSERT_NEAR(p[c], colour[c], tolerance)
                << "colour " << colour[0] << colour[1] << colour[2] << ", alpha " << with_alpha
                << ": channel " << c << " at " << x << ", " << y;
          }
          // Alpha is not sub-sampled: a half keeps 0.5 exactly.
          ASSERT_EQ(p[3], with_alpha ? 0.5f : 1.0f) << x << ", " << y;
        }
      }
    }
  }
}

// Sampling the library reads only into buffers sampled alike, or not at all, is refused at once
// in the renderer's words: chroma at full resolution, and any other channel sub-sampled.
TEST_F(Image_Files, ExrChannelsSampledOtherwiseThanReadAreRefusedSayingSo) {
  const std::string file = path("yc.exr");
  write_exr_channels(file, {"BY", "RY", "Y"});
  EXPECT_THAT(
      [&] { lumbrix::open_image(file); },
      testing::ThrowsMessage<lumbrix::Image_Error>(
          "cannot read " + file +
          ": its chroma channels RY and BY are at full resolution; luminance-chroma "
          "files are read with chroma at half resolution each way, as OpenEXR writes them"));

  Imf::Header header(4, 2);
  header.channels().insert("Z", Imf::Channel(Imf::FLOAT, 2, 2));
  std::vector<float> depth(2, 0.5f);
  {
    Imf::OutputFile out(file.c_str(), header);
    Imf::FrameBuffer frame;
    frame.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(depth.data()), sizeof(float),
                                 sizeof(float) * 2, 2, 2));
    out.setFrameBuffer(frame);
    out.writePixels(2);
  }
  EXPECT_THAT([&] { lumbrix::open_image(file); },
              testing::ThrowsMessage<lumbrix::Image_Error>(
                  "cannot read " + file +
                  ": its channel Z is at half resolution each way; it is read only at full "
                  "resolution"));
}

TEST_F(Image_Files, ExrLuminanceChromaIsReadInBandsAsTheLibraryReadsItWhole) {
  // More rows than a band of three workers, placed away from the origin, in colours that change
  // along both axes, so a band read from the wrong rows or columns shows.
  const int width = 10, height = 300;
  const Imath::V2i origin(-4, 50);  // even: chroma samples every other pixel
  std::vector<Imf::Rgba> rgba(width * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgba[y * width + x] = Imf::Rgba(x / 10.0f, y / 300.0f, 1.0f - y / 300.0f, 0.25f + x / 20.0f);
    }
  }
  const std::string file = path("bands.exr");
  write_exr_luminance_chroma(file, Imf::WRITE_YCA, width, height, rgba, origin);

  Imf::RgbaInputFile whole(file.c_str());
  std::vector<Imf::Rgba> expected(width * height);
  whole.setFrameBuffer(expected.data() - (origin.x + origin.y * width), 1, width);
  whole.readPixels(origin.y, origin.y + height - 1);

  lumbrix::Workers pool(3);
  const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file, &pool);
  EXPECT_EQ(reader->layout().origin_x, origin.x);
  EXPECT_EQ(reader->layout().origin_y, origin.y);
  EXPECT_EQ(reader->layout().display, (lumbrix::Box{0, 0, 10, 354}));
  std::vector<float> read(width * height * 4, -1.0f);
  reader->read_rows(read.data(), 100);  // two bands, the second short, then the rest
  reader->read_rows(read.data() + 100 * width * 4, height - 100);
  for (int i = 0; i < width * height; ++i) {
    const Imf::Rgba& e = expected[i];
    ASSERT_EQ(read[i * 4 + 0], e.r) << "pixel " << i;
    ASSERT_EQ(read[i * 4 + 1], e.g) << "pixel " << i;
    ASSERT_EQ(read[i * 4 + 2], e.b) << "pixel " << i;
    ASSERT_EQ(read[i * 4 + 3], e.a) << "pixel " << i;
  }
}

TEST_F(Image_Files, DamagedExrsGetOneAnswerAtEveryThreadCount) {
  const std::string file = path("damaged.exr");
  const auto scanlines = [&](Imf::Compression compression, int height) {
    return [=] { write_exr_rgb(file, 16, height, compression); };
  };
  const struct Case {
    std::string name;
    std::function<void()> write;
    // Each adds `change` to the 32-bit field `at` bytes into block `block`, or into the table
    // for -1.
    std::vector<std::tuple<int, size_t, int32_t>> changes;
    std::string error;  // after "cannot read FILE: ", at every thread count
  } cases[] = {
      {"uncompressed, last block short",
       scanlines(Imf::NO_COMPRESSION, 40),
       {{39, 4, -16}},
       "the block of its row 39 holds 176 bytes, fewer than the 192 its pixels take"},
      {"tiled, last tile short",
       [&] { write_exr_rgb(file, 20, 20, Imf::NO_COMPRESSION, 8); },
       {{8, 16, -16}},
       "its tile 2, 2 holds 176 bytes, fewer than the 192 its pixels take"},
      // The library reads the rows next to each row too, and this one twice on one thread.
      {"luminance-chroma, a row's offset past the end",
       [&] {
         write_exr_luminance_chroma(file, Imf::WRITE_YC, 16, 64,
                                    std::vector<Imf::Rgba>(16 * 64, Imf::Rgba(0.2f, 0.5f, 0.9f)),
                                    {0, 0}, Imf::NO_COMPRESSION);
       },
       {{-1, 8 * 62, 1 << 20}},
       "the block of its row 62 is damaged: Corrupt chunk offset table: scanline 62, chunk index "
       "62 recorded at file offset 1052875"},
      {"zlib, one block's stream broken and the next one's row wrong",
       scanlines(Imf::ZIP_COMPRESSION, 128),
       {{1, 40, 0x5a5a}, {2, 0, 1}},
       "the block of its rows 32 to 47 is damaged: Preparing to read scanline 32 (chunk 2), found "
       "corrupt leader: scanline says 33, expected 32"},
      {"zlib by rows, last row a whole stream of too few bytes",
       [&] {
         write_exr_rgb(file, 16, 40, Imf::ZIPS_COMPRESSION);
         std::string bytes = folder_.read_file("damaged.exr");
         const size_t last = field_at<uint64_t>(bytes, exr_table(bytes) + 8 * 39);
         uLongf size = 200;
         bytes.resize(last + 8 + size);
         compress(reinterpret_cast<Bytef*>(&bytes[last + 8]), &size,
                  reinterpret_cast<const Bytef*>(bytes.data()), 100);
         bytes.resize(last + 8 + size);
         set_field(bytes, last + 4, static_cast<int32_t>(size));
         folder_.write_file("damaged.exr", bytes);
       },
       {},
       "the block of its row 39 is damaged: its ZIPS data inflate to 100 bytes where its pixels "
       "take 192"},
  };
  // Undamaged files of every compression, in scanlines and in tiles, are read as the library
  // reads them.
  for (int compression = Imf::NO_COMPRESSION; compression < Imf::NUM_COMPRESSION_METHODS;
       ++compression) {
    for (const auto& [tile, type] :
         {std::pair{0, Imf::HALF}, {0, Imf::FLOAT}, {8, Imf::HALF}, {64, Imf::HALF}}) {
      write_exr_rgb(file, 37, 41, Imf::Compression(compression), tile, type);
      const std::vector<float> rgba = read_rgb_as_the_library_does(file);
      // Read in two parts, the first ending inside a block.
      lumbrix::Workers pool(3);
      const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file, &pool);
      std::vector<float> read(rgba.size());
      reader->read_rows(read.data(), 21);
      reader->read_rows(read.data() + 21 * 37 * 4, 20);
      EXPECT_EQ(read, rgba) << compression << ", " << tile << ", " << type;
    }
  }
  for (const Case& c : cases) {
    c.write();
    std::string bytes = folder_.read_file("damaged.exr");
    const size_t table = exr_table(bytes);
    for (const auto& [block, at, change] : c.changes) {
      const size_t field = (block < 0 ? table : field_at<uint64_t>(bytes, table + 8 * block)) + at;
      set_field(bytes, field, field_at<int32_t>(bytes, field) + change);
    }
    folder_.write_file("damaged.exr", bytes);
    for (const int64_t workers : thread_counts()) {
      EXPECT_EQ(exr_error(file, workers), "cannot read " + file + ": " + c.error)
          << c.name << ", " << workers << " workers";
    }
  }
}

// The line order says how a writer laid the blocks out, and a reader may trust it to read the
// next block without seeking. A file that says decreasing while its blocks lie increasing was
// read at one thread and refused at others, as each reader happened to seek.
TEST_F(Image_Files, AnExrIsReadAlikeWhateverItsLineOrderClaims) {
  const std::string file = path("order.exr");
  const auto decreasing = [&] {
    std::string bytes = folder_.read_file("order.exr");
    bytes[exr_attribute(bytes, "lineOrder")] = 1;
    folder_.write_file("order.exr", bytes);
  };
  for (int compression = Imf::NO_COMPRESSION; compression < Imf::NUM_COMPRESSION_METHODS;
       ++compression) {
    write_exr_rgb(file, 37, 300, Imf::Compression(compression), 0, Imf::HALF);
    const std::vector<float> rgba = read_rgb_as_the_library_does(file);
    decreasing();
    for (const int64_t workers : thread_counts()) {
      EXPECT_EQ(exr_error(file, workers), "") << compression << ", " << workers << " workers";
      EXPECT_EQ(read_exr_rows(file, workers), rgba) << compression << ", " << workers << " workers";
    }
  }
  // Luminance and chroma are rebuilt by the library from blocks it reads in its own order: the
  // answer is one, whatever it is.
  for (const Imf::Compression compression : {Imf::B44_COMPRESSION, Imf::DWAA_COMPRESSION}) {
    write_exr_luminance_chroma(file, Imf::WRITE_YC, 16, 300,
                               std::vector<Imf::Rgba>(16 * 300, Imf::Rgba(0.2f, 0.5f, 0.9f)),
                               {0, 0}, compression);
    decreasing();
    const std::string first = exr_error(file, 1);
    for (const int64_t workers : thread_counts()) {
      EXPECT_EQ(exr_error(file, workers), first) << compression << ", " << workers << " workers";
    }
  }
}

// A FIFO can be read once and in order: an EXR given through one is read whole, by both of the
// OpenEXR libraries from the same bytes, where opening it again by name waited for a writer
// that had gone.
TEST_F(Image_Files, AnExrThroughAFifoIsReadWhole) {
  write_exr_rgb(path("rows.exr"), 37, 41, Imf::PIZ_COMPRESSION, 8);
  const std::string bytes = folder_.read_file("rows.exr");
  const std::vector<float> rgba = read_rgb_as_the_library_does(path("rows.exr"));
  const std::string fifo = path("fifo.exr");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        ::alarm(20);  // a reader waiting for ever fails the test, not the suite
        std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
        const bool same = lumbrix::read_image(fifo).rgba == rgba;
        writer.join();
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
