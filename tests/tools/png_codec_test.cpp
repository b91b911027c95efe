#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "image_io.h"
#include "support/image_files.h"
#include "support/png_chunks.h"
#include "workers.h"

namespace {

namespace fs = std::filesystem;
using brel::test::big_endian;
using brel::test::Image_Files;
using brel::test::png_chunk;
using brel::test::read_with_more_memory_limited;

TEST_F(Image_Files, PngKeepsEveryLevelAtEightAndSixteenBits) {
  for (const auto& [bits, levels] : {std::pair{8, 255.0f}, std::pair{16, 65535.0f}}) {
    const lumbrix::Image original = ramp(bits, levels);
    const std::string file = path("ramp" + std::to_string(bits) + ".png");
    lumbrix::write_image(file, original);
    const lumbrix::Image read = lumbrix::read_image(file);
    ASSERT_EQ(read.width, original.width);
    ASSERT_EQ(read.height, original.height);
    EXPECT_EQ(read.bits, bits);
    for (size_t i = 0; i < original.rgba.size(); ++i) {
      ASSERT_EQ(std::lround(read.rgba[i] * levels), std::lround(original.rgba[i] * levels))
          << "sample " << i << " at " << bits << " bits";
    }
  }
}

TEST_F(Image_Files, QuantisingSaturatesAndMapsNanToZero) {
  lumbrix::Image image(4, 1, 8);
  const float values[4] = {-0.5f, 2.0f, std::nanf(""), 0.5f};
  for (int x = 0; x < 4; ++x) {
    for (int c = 0; c < 4; ++c) {
      image.pixel(x, 0)[c] = values[x];
    }
  }
  lumbrix::write_image(path("clip.png"), image);
  const lumbrix::Image read = lumbrix::read_image(path("clip.png"));
  EXPECT_EQ(read.pixel(0, 0)[0], 0.0f);
  EXPECT_EQ(read.pixel(1, 0)[0], 1.0f);
  EXPECT_EQ(read.pixel(2, 0)[0], 0.0f);
  EXPECT_EQ(std::lround(read.pixel(3, 0)[0] * 255.0f), 128);
}

// Writes one PNG through libpng itself, in a layout the renderer does not write; a palette has
// `entries` greys 0, 85, 170, 255, their alpha 255 less the grey.
void write_png_with_libpng(const std::string& file, int width, int height, int depth,
                           int color_type, bool interlaced, const std::vector<uint8_t>& bytes,
                           int filters = PNG_ALL_FILTERS, int entries = 0) {
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  for (int i = 0; i < entries; ++i) {
    const auto grey = static_cast<png_byte>(i * 85);
    palette.push_back({grey, grey, grey});
    alpha.push_back(static_cast<png_byte>(255 - grey));
  }
  if (entries > 0) {
    png_set_PLTE(png, info, palette.data(), entries);
    png_set_tRNS(png, info, alpha.data(), entries, nullptr);
  }
  png_write_info(png, info);
  const size_t row = bytes.size() / height;
  std::vector<png_bytep> rows;
  for (int y = 0; y < height; ++y) {
    rows.push_back(const_cast<png_bytep>(bytes.data() + y * row));
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
}

TEST_F(Image_Files, GreyGreyAlphaAndInterlacedPngsBecomeRgba) {
  // 16-bit grey, big-endian in the file: level 0x1234 in every pixel but the last.
  std::vector<uint8_t> grey(3 * 2 * 2);
  for (size_t i = 0; i < grey.size(); i += 2) {
    grey[i] = 0x12;
    grey[i + 1] = 0x34;
  }
  grey[grey.size() - 2] = grey[grey.size() - 1] = 0xFF;
  write_png_with_libpng(path("grey16.png"), 3, 2, 16, PNG_COLOR_TYPE_GRAY, false, grey);
  const lumbrix::Image g = lumbrix::read_image(path("grey16.png"));
  EXPECT_EQ(g.bits, 16);
  EXPECT_EQ(std::vector<float>(g.pixel(0, 0), g.pixel(0, 0) + 4),
            (std::vector<float>{0x1234 / 65535.0f, 0x1234 / 65535.0f, 0x1234 / 65535.0f, 1.0f}));
  EXPECT_EQ(g.pixel(2, 1)[2], 1.0f);

  // Grey with alpha at 8 bits, interlaced: every row comes back in its place.
  const int width = 9, height = 11;
  std::vector<uint8_t> grey_alpha;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      grey_alpha.push_back(static_cast<uint8_t>(y * 20 + x));
      grey_alpha.push_back(static_cast<uint8_t>(255 - x));
    }
  }
  write_png_with_libpng(path("ga.png"), width, height, 8, PNG_COLOR_TYPE_GRAY_ALPHA, true,
                        grey_alpha);
  const lumbrix::Image ga = lumbrix::read_image(path("ga.png"));
  EXPECT_EQ(ga.bits, 8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float* p = ga.pixel(x, y);
      ASSERT_EQ(std::lround(p[0] * 255.0f), y * 20 + x) << x << "," << y;
      ASSERT_EQ(p[0], p[2]);
      ASSERT_EQ(std::lround(p[3] * 255.0f), 255 - x);
    }
  }
}

// The samples of a PNG as libpng decodes them, row after row.
std::vector<uint8_t> decode_with_libpng(const std::string& file) {
  FILE* in = std::fopen(file.c_str(), "rb");
  EXPECT_NE(in, nullptr);
  if (in == nullptr) {
    return {};
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, in);
  png_read_info(png, info);
  const size_t row = png_get_rowbytes(png, info);
  const uint32_t height = png_get_image_height(png, info);
  std::vector<uint8_t> bytes(row * height);
  for (uint32_t y = 0; y < height; ++y) {
    png_read_row(png, bytes.data() + y * row, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(in);
  return bytes;
}

TEST_F(Image_Files, ParallelPngRunsJoinIntoOneExactStream) {
  // Tall enough that the rows fall into several runs compressed apart, at every level, and
  // written on any number of workers.
  lumbrix::Image image(2048, 300, 8);
  for (int64_t y = 0; y < image.height; ++y) {
    for (int64_t x = 0; x < image.width; ++x) {
      float* p = image.pixel(x, y);
      p[0] = ((x * 3 + y * 5) % 256) / 255.0f;
      p[1] = ((x ^ y) % 256) / 255.0f;
      p[2] = (y % 256) / 255.0f;
      p[3] = ((x * y) % 251) / 255.0f;
    }
  }
  const auto source = [&image](int64_t y, float* rgba) {
    std::copy_n(image.pixel(0, y), image.width * 4, rgba);
  };
  for (const int bits : {8, 16}) {
    image.bits = bits;
    // What libpng itself writes from the same samples is the reference.
    std::vector<uint8_t> samples;
    for (const float value : image.rgba) {
      const auto level = static_cast<uint16_t>(std::lround(value * (bits == 8 ? 255 : 65535)));
      if (bits == 16) {
        samples.push_back(static_cast<uint8_t>(level >> 8));
      }
      samples.push_back(static_cast<uint8_t>(level));
    }
    write_png_with_libpng(path("reference.png"), static_cast<int>(image.width),
                          static_cast<int>(image.height), bits, PNG_COLOR_TYPE_RGB_ALPHA, false,
                          samples);
    const std::vector<uint8_t> reference = decode_with_libpng(path("reference.png"));
    ASSERT_EQ(reference, samples);
    for (const int workers : {0, 1, 2, 8}) {
      std::optional<lumbrix::Workers> pool;
      if (workers > 0) {
        pool.emplace(workers);
      }
      uintmax_t fast_size = 0;
      // The slow level once with workers and once without.
      std::vector compressions{lumbrix::Png_Compression::fast};
      if (workers == 0 || workers == 8) {
        compressions.push_back(lumbrix::Png_Compression::smallest);
      }
      for (const auto compression : compressions) {
        lumbrix::write_image(path("runs.png"), image, source, pool ? &*pool : nullptr, compression);
        ASSERT_EQ(decode_with_libpng(path("runs.png")), reference)
            << bits << " bits, " << workers << " workers";
        // The level asked for is the level used.
        const uintmax_t size = fs::file_size(path("runs.png"));
        if (compression == lumbrix::Png_Compression::fast) {
          fast_size = size;
        } else {
          EXPECT_LT(size, fast_size) << bits << " bits, " << workers << " workers";
        }
      }
    }
  }
}

TEST_F(Image_Files, PngRowsReachTheReaderOnceAndInOrderOnAnyNumberOfWorkers) {
  // More pieces of rows than the decoding ring has slots at 8 workers, in both row layouts.
  const int width = 23, height = 601;
  std::vector<uint8_t> grey_alpha;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int level = (x * 2711 + y * 977) % 65536;
      grey_alpha.insert(grey_alpha.end(),
                        {static_cast<uint8_t>(level >> 8), static_cast<uint8_t>(level),
                         static_cast<uint8_t>(y), static_cast<uint8_t>(x)});
    }
  }
  for (const bool interlaced : {false, true}) {
    write_png_with_libpng(path("tall.png"), width, height, 16, PNG_COLOR_TYPE_GRAY_ALPHA,
                          interlaced, grey_alpha);
    const lumbrix::Image expected = lumbrix::read_image(path("tall.png"));
    ASSERT_EQ(std::lround(expected.pixel(5, 7)[0] * 65535.0f), (5 * 2711 + 7 * 977) % 65536);
    for (const int workers : {1, 2, 8}) {
      lumbrix::Workers pool(workers);
      const auto reader = lumbrix::open_image(path("tall.png"), &pool);
      std::vector<float> rows(expected.rgba.size(), -1.0f);
      std::vector<std::atomic<int>> handed(height);
      // Calls of uneven sizes, as a caller reading bands would make.
      int64_t first = 0;
      for (const int64_t count : {int64_t{1}, int64_t{250}, int64_t{height - 251}}) {
        reader->read_rows(count, [&](int64_t y, const float* rgba) {
          ++handed[first + y];
          std::copy_n(rgba, width * 4, rows.data() + (first + y) * width * 4);
        });
        first += count;
      }
      for (int y = 0; y < height; ++y) {
        ASSERT_EQ(handed[y].load(), 1) << "row " << y << ", " << workers << " workers";
      }
      ASSERT_EQ(rows, expected.rgba) << workers << " workers, interlaced " << interlaced;
    }
  }

  // A file cut short fails the same way on many workers, with every worker released.
  write_png_with_libpng(path("tall.png"), width, height, 16, PNG_COLOR_TYPE_GRAY_ALPHA, false,
                        grey_alpha);
  fs::resize_file(path("tall.png"), fs::file_size(path("tall.png")) * 2 / 3);
  lumbrix::Workers pool(8);
  const auto reader = lumbrix::open_image(path("tall.png"), &pool);
  try {
    reader->read_rows(height, [](int64_t, const float*) {});
    FAIL() << "a cut PNG was read";
  } catch (const lumbrix::Image_Error& e) {
    EXPECT_NE(std::string(e.what()).find("the file ends after"), std::string::npos) << e.what();
  }
}

TEST_F(Image_Files, PlainPngsDecodeAlikeOnOneWorkerAndOnMany) {
  // Such images are inflated and unfiltered apart from libpng, on one thread, on one beside the
  // converters, or on two: every channel layout, both depths and every filter must give libpng's
  // samples.
  const int width = 29, height = 300;
  for (const int colour_type : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA}) {
    const int channels = colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                         : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : colour_type == PNG_COLOR_TYPE_RGB        ? 3
                                                                    : 4;
    for (const int depth : {8, 16}) {
      std::vector<uint8_t> bytes;
      for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * channels * depth / 8; ++i) {
          // Smooth in places, noisy in others, so that each filter meets both.
          bytes.push_back(static_cast<uint8_t>(y % 50 < 25 ? i + y : (i * 7919 + y * 104729) >> 3));
        }
      }
      for (const int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                PNG_FILTER_PAETH, PNG_ALL_FILTERS}) {
        write_png_with_libpng(path("plain.png"), width, height, depth, colour_type, false, bytes,
                              filters);
        const std::vector<uint8_t> samples = decode_with_libpng(path("plain.png"));
        const int bytes_per_sample = depth / 8;
        const auto sample = [&](size_t i) {
          const int level = bytes_per_sample == 1 ? samples[i] : samples[i] << 8 | samples[i + 1];
          return static_cast<float>(level) / (depth == 8 ? 255.0f : 65535.0f);
        };
        std::vector<float> expected;
        for (size_t i = 0; i < samples.size(); i += channels * bytes_per_sample) {
          for (const int c : channels <= 2 ? std::vector{0, 0, 0} : std::vector{0, 1, 2}) {
            expected.push_back(sample(i + c * bytes_per_sample));
          }
          expected.push_back(channels % 2 == 0 ? sample(i + (channels - 1) * bytes_per_sample)
                                               : 1.0f);
        }
        for (const int workers : {1, 2, 3, 8}) {
          lumbrix::Workers pool(workers);
          std::vector<float> rows(expected.size());
          lumbrix::open_image(path("plain.png"), &pool)->read_rows(rows.data(), height);
          ASSERT_EQ(rows, expected) << "colour type " << colour_type << ", " << depth
                                    << " bits, filters " << filters << ", " << workers;
        }
      }
    }
  }

  // Damage is found either way: in the compressed data, or in the last chunk's checksum alone.
  std::vector<uint8_t> bytes(width * height * 4);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 31 / 7);
  }
  for (const bool in_checksum : {false, true}) {
    write_png_with_libpng(path("damaged.png"), width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, false,
                          bytes);
    const auto size = fs::file_size(path("damaged.png"));
    std::fstream file(path("damaged.png"), std::ios::in | std::ios::out | std::ios::binary);
    // The last image data chunk's checksum lies just before the 12 bytes of the end chunk.
    file.seekp(static_cast<std::streamoff>(in_checksum ? size - 13 : size / 2));
    file.put('\x5A');
    file.close();
    EXPECT_THROW(lumbrix::read_image(path("damaged.png")), lumbrix::Image_Error);
    lumbrix::Workers pool(8);
    try {
      lumbrix::open_image(path("damaged.png"), &pool)->read_rows(height, [](int64_t, const float*) {
      });
      FAIL() << "a damaged PNG was read";
    } catch (const lumbrix::Image_Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot read " + path("damaged.png") + ": ", 0), 0u)
          << e.what();
      if (in_checksum) {
        EXPECT_NE(std::string(e.what()).find("CRC error"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(Image_Files, DamageToPngsLibpngDecodesGetsOneAnswerOnAnyNumberOfWorkers) {
  // Interlaced, and too few bits a sample to be decoded apart from libpng: damage that libpng
  // calls benign is refused too, and the end of the file is checked as for plain images.
  for (const auto& [depth, colour_type, interlaced] :
       {std::tuple{8, PNG_COLOR_TYPE_RGB_ALPHA, true}, {2, PNG_COLOR_TYPE_GRAY, false}}) {
    const int width = 64, height = 48, row = width * depth * (interlaced ? 4 : 1) / 8;
    std::vector<uint8_t> bytes(static_cast<size_t>(row * height));
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    write_png_with_libpng(path("whole.png"), width, height, depth, colour_type, interlaced, bytes);
    const std::string whole = folder_.read_file("whole.png");
    const auto [bad_checksum, bad_crc, cut, no_end] = brel::test::damaged_copies(whole);
    const std::string name = path("damaged.png");
    const struct {
      std::string bytes, error;
      std::vector<std::string> notes;
    } cases[] = {
        {bad_checksum, "IDAT: incorrect data check", {}},
        {bad_crc, "IDAT: CRC error", {}},
        {cut,
         "the file ends after " + std::to_string(cut.size()) +
             " bytes, before its image data is complete (was it cut short?)",
         {}},
        {no_end,
         "",
         {"warning: " + name + " ends after " + std::to_string(no_end.size()) +
          " bytes without its closing IEND chunk (was it cut short?); its image data is "
          "complete"}},
    };
    for (const auto& c : cases) {
      folder_.write_file("damaged.png", c.bytes);
      for (const int workers : {1, 2, 3, 8}) {
        lumbrix::Workers pool(workers);
        const auto reader = lumbrix::open_image(name, &pool);
        std::string error;
        try {
          reader->read_rows(height, [](int64_t, const float*) {});
        } catch (const lumbrix::Image_Error& e) {
          error = e.what();
        }
        EXPECT_EQ(error, c.error.empty() ? "" : "cannot read " + name + ": " + c.error)
            << depth << " bits, " << workers << " workers";
        EXPECT_EQ(reader->notes(), c.notes) << depth << " bits, " << workers << " workers";
      }
    }
  }
}

// What reading a file gives on a pool of `workers`: its error, or its notes and pixels.
struct Read_Outcome {
  std::string error;
  std::vector<std::string> notes;
  std::vector<float> pixels;
};

Read_Outcome read_on(const std::string& file, int workers) {
  lumbrix::Workers pool(workers);
  Read_Outcome outcome;
  try {
    const auto reader = lumbrix::open_image(file, &pool);
    outcome.pixels.resize(
        static_cast<size_t>(reader->layout().width * reader->layout().height * 4));
    reader->read_rows(outcome.pixels.data(), reader->layout().height);
    outcome.notes = reader->notes();
  } catch (const lumbrix::Image_Error& e) {
    outcome = {e.what(), {}, {}};
  }
  return outcome;
}

TEST_F(Image_Files, DamageAroundPngImageDataGetsOneAnswerFromBothDecoders) {
  // Plain images, decoded here (one of zeros, which deflate shrinks about as far as it can);
  // interlaced, 2-bit and palette images, decoded by libpng.
  const struct {
    std::string name;
    int width, height, depth, colour_type;
    bool interlaced;
    int entries;
    uint8_t mask;  // of the samples
  } layouts[] = {
      {"plain", 40, 24, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, 0, 0xFF},
      {"zeros", 1000, 1000, 8, PNG_COLOR_TYPE_GRAY, false, 0, 0},
      {"interlaced", 40, 24, 8, PNG_COLOR_TYPE_RGB_ALPHA, true, 0, 0xFF},
      {"2-bit", 40, 24, 2, PNG_COLOR_TYPE_GRAY, false, 0, 0xFF},
      {"palette", 40, 24, 8, PNG_COLOR_TYPE_PALETTE, false, 4, 3},
  };
  const auto bad = [](std::string chunk) {
    chunk.back() = static_cast<char>(chunk.back() ^ 0x5A);  // its checksum
    return chunk;
  };
  const std::string text = png_chunk(std::string("tEXtComment\0made here", 20));
  for (const auto& l : layouts) {
    const int channels = l.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1;
    std::vector<uint8_t> bytes(l.height * ((l.width * channels * l.depth + 7) / 8));
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 11) & l.mask;
    }
    write_png_with_libpng(path("whole.png"), l.width, l.height, l.depth, l.colour_type,
                          l.interlaced, bytes, PNG_ALL_FILTERS, l.entries);
    // As encoders write it: the header's chunks, one IDAT chunk, IEND.
    const std::string whole = folder_.read_file("whole.png");
    const size_t data = whole.find("IDAT") - 4, end = whole.size() - 12;
    ASSERT_EQ(whole.rfind("IDAT") - 4, data) << l.name;
    const std::string stream = whole.substr(data + 8, end - data - 12);
    const auto before_end = [&](const std::string& chunk) {
      return whole.substr(0, end) + chunk + whole.substr(end);
    };
    const std::string huge =
        whole.substr(0, 8) +
        png_chunk("IHDR" + big_endian(32767) + big_endian(32767) + whole.substr(24, 5)) +
        whole.substr(33, data - 33) + png_chunk("IDAT") + whole.substr(end);
    const size_t palette = whole.find("PLTE") - 4;  // three entries of the four
    const std::string short_palette = l.entries == 0
                                          ? whole
                                          : whole.substr(0, palette) +
                                                png_chunk("PLTE" + whole.substr(palette + 8, 9)) +
                                                whole.substr(palette + 24);
    const struct {
      std::string name, bytes, error;
      std::string warning = "";  // of a file read
    } cases[] = {
        {"whole, a tEXt before and after",
         whole.substr(0, data) + text + whole.substr(data, end - data) + text + whole.substr(end),
         ""},
        {"gamma 0", whole.substr(0, 33) + png_chunk("gAMA" + big_endian(0)) + whole.substr(33), "",
         "its gAMA chunk is passed over (gamma value out of range)"},
        {"IEND's checksum", bad(whole), "IEND: CRC error"},
        {"IEND with data", whole.substr(0, end) + png_chunk("IENDabc"),
         "its IEND chunk holds 3 bytes of data, where it must be empty"},
        {"cut in IEND's checksum", whole.substr(0, whole.size() - 2),
         "the file ends after " + std::to_string(whole.size() - 2) +
             " bytes, inside its IEND chunk (was it cut short?)"},
        {"tEXt's checksum before", whole.substr(0, data) + bad(text) + whole.substr(data),
         "tEXt: CRC error"},
        {"tEXt's checksum after", before_end(bad(text)), "tEXt: CRC error"},
        {"data in a later IDAT", before_end(png_chunk("IDATjunk")),
         "its image data is damaged (extra compressed data)"},
        {"unknown critical chunk", before_end(png_chunk("ABCDx")),
         "an unknown critical chunk, ABCD, follows its image data"},
        {"second IHDR", before_end(whole.substr(8, 25)),
         "a second IHDR chunk follows its image data"},
        {"tEXt longer than the file", whole.substr(0, end) + big_endian(0x7FFFFFFF) + "tEXtAuthor",
         "the file ends after " + std::to_string(end + 14) +
             " bytes, inside a tEXt chunk after its image data (was it cut short?)"},
        {"no IDAT", whole.substr(0, data) + whole.substr(end), "it has no image data"},
        {"IDATs split",
         whole.substr(0, data) + png_chunk("IDAT" + stream.substr(0, stream.size() / 2)) + text +
             png_chunk("IDAT" + stream.substr(stream.size() / 2)) + whole.substr(end),
         "its image data is split by a tEXt chunk"},
        {"empty IDAT after a tEXt", before_end(text + png_chunk("IDAT")),
         "its image data is split by a tEXt chunk"},
        {"32767 x 32767 claimed", huge,
         "the file is too small (" + std::to_string(huge.size()) +
             " bytes) to hold a 32767 x 32767 image"},
        {"index beyond the palette", short_palette,
         l.entries > 0 ? "its pixels use palette index 3, beyond the 3 entries of its PLTE chunk"
                       : ""},
    };
    for (const auto& c : cases) {
      const std::string what = l.name + ", " + c.name;
      folder_.write_file("damaged.png", c.bytes);
      const Read_Outcome read = read_on(path("damaged.png"), 1);
      for (const int workers : {2, 3, 8}) {
        const Read_Outcome other = read_on(path("damaged.png"), workers);
        EXPECT_EQ(other.error, read.error) << what << ", " << workers << " workers";
        EXPECT_EQ(other.notes, read.notes) << what << ", " << workers << " workers";
        EXPECT_EQ(other.pixels, read.pixels) << what << ", " << workers << " workers";
      }
      EXPECT_EQ(read.error,
                c.error.empty() ? "" : "cannot read " + path("damaged.png") + ": " + c.error)
          << what;
      if (c.error.empty()) {
        EXPECT_EQ(read.notes, c.warning.empty()
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{"warning: " + path("damaged.png") +
                                                             ": " + c.warning})
            << what;
      }
      // A palette's entries, looked up here, are as libpng would expand them.
      for (size_t i = 0; c.error.empty() && l.entries > 0 && i < bytes.size(); ++i) {
        const float grey = static_cast<float>(bytes[i] * 85) / 255.0f;
        const float alpha = static_cast<float>(255 - bytes[i] * 85) / 255.0f;
        ASSERT_EQ(std::vector<float>(&read.pixels[i * 4], &read.pixels[i * 4 + 4]),
                  (std::vector<float>{grey, grey, grey, alpha}))
            << what << ", pixel " << i;
      }
    }
  }
}

TEST_F(Image_Files, APngChunkIsNotAllocatedAtTheLengthItClaims) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory counts against the limit";
#endif
  // A tEXt chunk before the image data claims 2 GiB of a file of a few hundred bytes: libpng
  // allocated and cleared that much. Under a limit of 1 GiB more memory the allocation fails,
  // and libpng then read on from inside the chunk, its text taken for the next chunk's header.
  write_png_with_libpng(path("whole.png"), 16, 8, 8, PNG_COLOR_TYPE_RGB_ALPHA, false,
                        std::vector<uint8_t>(16 * 8 * 4, 7));
  const std::string whole = folder_.read_file("whole.png");
  folder_.write_file("claims.png", whole.substr(0, 33) + big_endian(0x7FFFFFFF) + "tEXt" +
                                       std::string("Comment\0", 8) + std::string(700, 'x') +
                                       whole.substr(33));
  const std::string file = path("claims.png");
  EXPECT_EXIT(read_with_more_memory_limited(file, rlim_t{1} << 30), ::testing::ExitedWithCode(2),
              ": the file ends after " + std::to_string(fs::file_size(file)) +
                  " bytes, before its image data is complete");
}

// A chunk of `type` whose data, text, is just over 8,000,000 bytes: libpng's default limit on
// what it allocates for a chunk.
std::string chunk_over_libpngs_limit(const std::string& type) {
  std::string text(8'000'100, ' ');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return png_chunk(type + (type == "tEXt" ? std::string("Comment\0", 8) : "") + text);
}

// What reading `bytes` through a FIFO gives, written there by a thread of its own.
Read_Outcome read_through_fifo(const std::string& fifo, const std::string& bytes, int workers) {
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // A reader that stops early makes the writes fail instead of ending the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int out = ::open(fifo.c_str(), O_WRONLY);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t wrote = ::write(out, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) {
        break;
      }
      done += static_cast<size_t>(wrote);
    }
    ::close(out);
  });
  const Read_Outcome outcome = read_on(fifo, workers);
  writer.join();
  fs::remove(fifo);
  return outcome;
}

TEST_F(Image_Files, ValidPngChunksOfAnySizeAreReadInSilence) {
  // Before the image data libpng reads the chunks, and warned of every one over its limit; after
  // it the reader here does. Plain images are decoded here, interlaced ones by libpng, and from
  // a FIFO, whose size is not known, both by libpng.
  const int width = 16, height = 8;
  std::vector<uint8_t> bytes(width * height * 4);
  std::vector<float> pixels;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
    pixels.push_back(static_cast<float>(bytes[i]) / 255.0f);
  }
  const struct {
    std::string type;
    bool after = false, interlaced = false;
    std::string warning = "";
  } cases[] = {
      {.type = "tEXt"},                      // one the reader skips unread
      {.type = "prIv", .interlaced = true},  // private, and unknown to libpng
      {.type = "tEXt", .after = true, .interlaced = true},
      // A chunk of the wrong length is still told of, once.
      {.type = "gAMA", .warning = "its gAMA chunk is passed over (invalid)"},
  };
  for (const auto& c : cases) {
    const std::string what = c.type + (c.after ? " after" : " before") + " the image data";
    write_png_with_libpng(path("whole.png"), width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                          c.interlaced, bytes);
    const std::string whole = folder_.read_file("whole.png");
    const size_t at = c.after ? whole.size() - 12 : 33;  // before IEND, or after IHDR
    const std::string file =
        whole.substr(0, at) + chunk_over_libpngs_limit(c.type) + whole.substr(at);
    folder_.write_file("large.png", file);
    // From the file on one worker and on many, and through a FIFO.
    for (const auto& [fifo, workers] : {std::pair{false, 1}, {false, 8}, {true, 8}}) {
      const std::string name = path(fifo ? "fifo.png" : "large.png");
      const Read_Outcome read =
          fifo ? read_through_fifo(name, file, workers) : read_on(name, workers);
      const std::string where =
          what + (fifo ? ", from a FIFO, " : ", ") + std::to_string(workers) + " workers";
      EXPECT_EQ(read.error, "") << where;
      EXPECT_EQ(read.notes, c.warning.empty()
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{"warning: " + name + ": " + c.warning})
          << where;
      EXPECT_EQ(read.pixels, pixels) << where;
    }
  }
}

}  // namespace
