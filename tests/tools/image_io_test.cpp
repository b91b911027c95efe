#include "image_io.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "support/ordinary_user.h"
#include "support/temporary_folder.h"
#include "workers.h"

namespace {

namespace fs = std::filesystem;

class Image_Files : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

  // Every representable level of the depth at least once, in all four channels.
  static lumbrix::Image ramp(int bits, float white_levels) {
    lumbrix::Image image(37, 5, bits);
    for (int64_t y = 0; y < image.height; ++y) {
      for (int64_t x = 0; x < image.width; ++x) {
        float* p = image.pixel(x, y);
        for (int c = 0; c < 4; ++c) {
          const int64_t level = (x * 7919 + y * 104729 + c * 31) % int64_t(white_levels + 1);
          p[c] = level / white_levels;
        }
      }
    }
    return image;
  }

  brel::test::Temporary_Folder folder_;
};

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

TEST_F(Image_Files, BadFilesAreRefusedWithTheirNameAndLeaveNothingBehind) {
  EXPECT_THROW(lumbrix::read_image(path("missing.png")), lumbrix::Image_Error);
  EXPECT_THROW(lumbrix::read_image(path("picture.tif")), lumbrix::Image_Error);

  std::ofstream(path("junk.png")) << "not an image at all";
  std::ofstream(path("junk.exr")) << "not an image at all";
  try {
    lumbrix::read_image(path("junk.png"));
    FAIL() << "a text file was read as PNG";
  } catch (const lumbrix::Image_Error& e) {
    EXPECT_NE(std::string(e.what()).find("junk.png"), std::string::npos) << e.what();
  }
  EXPECT_THROW(lumbrix::read_image(path("junk.exr")), lumbrix::Image_Error);

  // A PNG cut short in its pixel data.
  lumbrix::write_image(path("whole.png"), ramp(8, 255.0f));
  const auto size = fs::file_size(path("whole.png"));
  fs::copy_file(path("whole.png"), path("cut.png"));
  fs::resize_file(path("cut.png"), size / 2);
  try {
    lumbrix::read_image(path("cut.png"));
    FAIL() << "a cut PNG was read";
  } catch (const lumbrix::Image_Error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("cannot read " + path("cut.png") + ": the file ends after " +
                                        std::to_string(size / 2) + " bytes",
                                    0),
        0u)
        << e.what();
  }

  // A depth the format cannot hold fails without leaving a file or its temporary.
  lumbrix::Image wrong(2, 2, 32);
  EXPECT_THROW(lumbrix::write_image(path("out.png"), wrong), lumbrix::Image_Error);
  wrong.bits = 8;
  EXPECT_THROW(lumbrix::write_image(path("out.exr"), wrong), lumbrix::Image_Error);
  EXPECT_THROW(lumbrix::write_image(path("nowhere/out.png"), ramp(8, 255.0f)),
               lumbrix::Image_Error);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cut.png", "junk.exr", "junk.png", "whole.png"}));
}

}  // namespace

namespace {

// Writes one PNG through libpng itself, in a layout the renderer does not write.
void write_png_with_libpng(const std::string& file, int width, int height, int depth,
                           int color_type, bool interlaced, const std::vector<uint8_t>& bytes,
                           int filters = PNG_ALL_FILTERS) {
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, out);
  png_set_IHDR(png, info, width, height, depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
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
  // On many workers such images are inflated and unfiltered apart from libpng: every channel
  // layout, both depths and every filter must give libpng's samples.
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
        const lumbrix::Image expected = lumbrix::read_image(path("plain.png"));
        for (const int workers : {3, 8}) {
          lumbrix::Workers pool(workers);
          std::vector<float> rows(expected.rgba.size());
          lumbrix::open_image(path("plain.png"), &pool)->read_rows(rows.data(), height);
          ASSERT_EQ(rows, expected.rgba) << "colour type " << colour_type << ", " << depth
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

TEST_F(Image_Files, AnOutputThatCannotBeWrittenIsToldBeforeAnyWork) {
  const auto reason = [](const std::string& file) -> std::string {
    try {
      lumbrix::check_writable(file);
    } catch (const lumbrix::Image_Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(reason(path("out.png")), "");
  EXPECT_EQ(reason(path("missing/out.png")), "cannot write " + path("missing/out.png") +
                                                 ": the folder " + path("missing") +
                                                 " does not exist");
  fs::create_directory(path("folder.exr"));
  EXPECT_EQ(reason(path("folder.exr")), "cannot write " + path("folder.exr") + ": it is a folder");
  EXPECT_EQ(reason(path("out.tif")),
            "unknown image format of " + path("out.tif") + " (use .png or .exr)");
  // A link that leads back to itself names no file to write.
  fs::create_symlink("loop.png", path("loop.png"));
  EXPECT_EQ(reason(path("loop.png")),
            "cannot write " + path("loop.png") + ": Too many levels of symbolic links");
  // The check leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 2);
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Image_Files, AFileTheUserMayNotWriteIsRefusedAndLeftAsItIs) {
  // Read-only to everyone, in a folder where anyone may make files: only the file's own
  // permissions forbid the write. It is named directly and through a link.
  fs::permissions(folder_.path(), fs::perms::all);
  folder_.write_file("locked.png", "an earlier render");
  fs::permissions(path("locked.png"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("locked.png", path("link.png"));
  struct stat before {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &before), 0);
  const lumbrix::Image image = ramp(8, 255.0f);
  const brel::test::Child_Outcome outcome = brel::test::as_ordinary_user([&] {
    std::string said;
    for (const char* name : {"locked.png", "link.png"}) {
      try {
        lumbrix::check_writable(path(name));
        said += std::string(name) + " passed the check\n";
      } catch (const lumbrix::Image_Error& e) {
        said += e.what() + std::string("\n");
      }
      try {
        lumbrix::write_image(path(name), image);
        said += std::string(name) + " was written\n";
      } catch (const lumbrix::Image_Error& e) {
        said += e.what() + std::string("\n");
      }
    }
    return ::write(STDOUT_FILENO, said.data(), said.size()) == ssize_t(said.size()) ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
  ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
  // Refused before any work and again at the write, in the user's words.
  const std::string locked = "cannot write " + path("locked.png") + ": Permission denied\n";
  const std::string link = "cannot write " + path("link.png") + ": Permission denied\n";
  EXPECT_EQ(outcome.output, locked + locked + link + link);
  EXPECT_EQ(folder_.read_file("locked.png"), "an earlier render");
  struct stat after {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_TRUE(fs::is_symlink(path("link.png")));
  EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"link.png", "locked.png"}));
}

// A replaced file stays the user's file, as writing it in place would leave it: a private one
// stays private, even while the new pixels are written, and keeps its owner and group where
// the process may give them (root may; these tests run as root in CI).
TEST_F(Image_Files, AReplacedFileKeepsItsPermissionsAndItsOwner) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  const lumbrix::Image image = ramp(16, 65535.0f);
  for (const char* name : {"private.png", "private.exr"}) {
    folder_.write_file(name, "an earlier render");
    fs::permissions(path(name), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown(path(name).c_str(), owner, group), 0);
    const std::string temporary = lumbrix::temporary_path_of(path(name));
    struct stat during {};
    lumbrix::write_image(path(name), image, [&](int64_t y, float* rgba) {
      if (y == 0) {
        EXPECT_EQ(::stat(temporary.c_str(), &during), 0) << name;
      }
      std::copy_n(image.pixel(0, y), image.width * 4, rgba);
    });
    struct stat after {};
    ASSERT_EQ(::stat(path(name).c_str(), &after), 0);
    for (const struct stat& file : {during, after}) {
      EXPECT_EQ(file.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(file.st_uid, owner) << name;
      EXPECT_EQ(file.st_gid, group) << name;
    }
    EXPECT_EQ(lumbrix::read_image(path(name)).width, image.width) << name;
  }
}

TEST_F(Image_Files, ALinkIsWrittenThroughToItsTargetAndStays) {
  // out.png -> links/middle.png -> ../real/out.png: a relative link counts from the folder
  // that holds it.
  fs::create_directory(path("links"));
  fs::create_directory(path("real"));
  fs::create_symlink("links/middle.png", path("out.png"));
  fs::create_symlink("../real/out.png", path("links/middle.png"));
  folder_.write_file("real/out.png", "an earlier render");
  const lumbrix::Image image = ramp(8, 255.0f);
  EXPECT_NO_THROW(lumbrix::check_writable(path("out.png")));
  // The temporary lies beside the file it replaces, on its file system.
  const std::string temporary = path("real/.out.png." + std::to_string(::getpid()) + ".partial");
  EXPECT_EQ(fs::path(lumbrix::temporary_path_of(path("out.png"))).lexically_normal(), temporary);
  bool beside = false;
  lumbrix::write_image(path("out.png"), image, [&](int64_t y, float* rgba) {
    beside = beside || fs::exists(temporary);
    std::copy_n(image.pixel(0, y), image.width * 4, rgba);
  });
  EXPECT_TRUE(beside);
  EXPECT_TRUE(fs::is_symlink(path("out.png")));
  EXPECT_TRUE(fs::is_symlink(path("links/middle.png")));
  EXPECT_EQ(lumbrix::read_image(path("real/out.png")).rgba, image.rgba);

  // A link whose target does not exist yet makes it, as opening it for writing would.
  fs::create_symlink(path("real/new.exr"), path("new.exr"));
  EXPECT_NO_THROW(lumbrix::check_writable(path("new.exr")));
  lumbrix::write_image(path("new.exr"), ramp(32, 1000.0f));
  EXPECT_TRUE(fs::is_symlink(path("new.exr")));
  EXPECT_EQ(lumbrix::read_image(path("real/new.exr")).rgba, ramp(32, 1000.0f).rgba);

  EXPECT_EQ(names_in(folder_.path()),
            (std::vector<std::string>{"links", "new.exr", "out.png", "real"}));
  EXPECT_EQ(names_in(path("real")), (std::vector<std::string>{"new.exr", "out.png"}));
}

// A 3 x 2 float EXR with the named channels: channel c holds (c + 1) / 10 + x / 100 + y / 1000,
// so every sample read back tells which channel it came from. With `parts` above 1 the file has
// that many parts, each with the same channels and its own offset of c + part.
void write_exr_channels(const std::string& file, const std::vector<std::string>& names,
                        int parts = 1) {
  const int width = 3, height = 2;
  std::vector<Imf::Header> headers;
  for (int part = 0; part < parts; ++part) {
    Imf::Header header(width, height);
    for (const std::string& name : names) {
      header.channels().insert(name, Imf::Channel(Imf::FLOAT));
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
          plane[y * width + x] = (c + 1 + part) / 10.0f + x / 100.0f + y / 1000.0f;
        }
      }
      frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(plane.data()),
                                        sizeof(float), sizeof(float) * width));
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
    std::vector<int> rgba;              // the channel each of red, green, blue, alpha shows
    std::string note;                   // what the reader says, after the path
  };
  // Channel lists are sorted as the file stores them: alphabetically.
  const Case cases[] = {
      {{"Z"}, {0, 0, 0, -1}, ": reading its one channel, Z, as grey"},
      {{"depth.Z"}, {0, 0, 0, -1}, ": reading its one channel, depth.Z, as grey"},
      {{"diffuse.B", "diffuse.G", "diffuse.R"}, {2, 1, 0, -1}, ": reading its one layer, diffuse"},
      {{"a.b.A", "a.b.B", "a.b.G", "a.b.R"}, {3, 2, 1, 0}, ": reading its one layer, a.b"},
      // A single channel is grey whatever its name, even one that names a colour.
      {{"R"}, {0, 0, 0, -1}, ": reading its one channel, R, as grey"},
      {{"G"}, {0, 0, 0, -1}, ": reading its one channel, G, as grey"},
      {{"A"}, {0, 0, 0, -1}, ": reading its one channel, A, as grey"},
      {{"Y"}, {0, 0, 0, -1}, ": reading its one channel, Y, as grey"},
      // Luminance is grey in all three, and colour is read as ever, beside any other channel.
      {{"A", "Y"}, {1, 1, 1, 0}, ""},
      {{"B", "G", "R", "depth.Z"}, {2, 1, 0, -1}, ""},
  };
  for (const Case& c : cases) {
    const std::string file = path("pass.exr");
    write_exr_channels(file, c.channels);
    const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file);
    EXPECT_EQ(reader->notes(), c.note.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{file + c.note});
    const lumbrix::Image image = lumbrix::read_image(file);
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        for (int i = 0; i < 4; ++i) {
          const float expected = c.rgba[i] < 0 ? 1.0f : exr_sample(c.rgba[i], x, y);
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
      {"B", "G"},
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
                "cannot tell which channels of " + file +
                    " to read: it has no R, G, B or Y channel, and its channels (" + listed +
                    ") are neither one channel nor one R, G, B layer");
    }
  }
}

TEST_F(Image_Files, AMultiPartExrIsReadFromItsFirstPartWithAWarning) {
  const std::string file = path("parts.exr");
  write_exr_channels(file, {"depth.Z"}, 3);
  const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file);
  EXPECT_EQ(reader->notes(),
            (std::vector<std::string>{
                file + ": reading its one channel, depth.Z, as grey",
                "warning: " + file + " has 3 parts; only the first (\"depth\") is read"}));
  const lumbrix::Image image = lumbrix::read_image(file);
  EXPECT_EQ(image.pixel(2, 1)[0], exr_sample(0, 2, 1));
  EXPECT_EQ(image.pixel(2, 1)[2], exr_sample(0, 2, 1));

  // One part is a whole file: nothing to warn about.
  write_exr_channels(file, {"B", "G", "R"}, 1);
  EXPECT_EQ(lumbrix::open_image(file)->notes(), std::vector<std::string>{});
}

// A file of luminance and sub-sampled chroma (Y, RY, BY and perhaps A) as the library writes
// it from `rgba` (width * height pixels, row after row), its data window placed at `origin`.
void write_exr_luminance_chroma(const std::string& file, Imf::RgbaChannels channels, int width,
                                int height, const std::vector<Imf::Rgba>& rgba,
                                Imath::V2i origin = {0, 0}) {
  const Imath::Box2i data(origin, origin + Imath::V2i(width - 1, height - 1));
  const Imath::Box2i display(Imath::V2i(0, 0), data.max + Imath::V2i(5, 5));
  Imf::RgbaOutputFile out(file.c_str(), Imf::Header(display, data), channels);
  out.setFrameBuffer(rgba.data() - (origin.x + origin.y * width), 1, width);
  out.writePixels(height);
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

TEST_F(Image_Files, AWriteTellsTheRowsThatReachTheFileEachOnce) {
  // PNG runs of 16 rows at this width (1 MiB of 16-bit pixels), EXR bands of 16 rows a worker:
  // several of each, the last one short.
  lumbrix::Image_Layout layout;
  layout.width = 8192;
  layout.height = 203;
  layout.bits = 16;
  lumbrix::Workers pool(3);
  for (const char* name : {"rows.png", "rows.exr"}) {
    std::vector<int64_t> told;
    lumbrix::write_image(
        path(name), layout, [](int64_t, float* rgba) { std::fill_n(rgba, 8192 * 4, 0.5f); }, &pool,
        lumbrix::Png_Compression::fast, [&](int64_t rows) { told.push_back(rows); });
    int64_t total = 0;
    for (const int64_t rows : told) {
      EXPECT_GT(rows, 0) << name;
      total += rows;
    }
    EXPECT_EQ(total, 203) << name;
    EXPECT_GE(told.size(), 3u) << name;
  }
}

}  // namespace
