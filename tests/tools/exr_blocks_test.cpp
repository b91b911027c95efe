#include "exr_blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_io.h"
#include "support/exr_files.h"
#include "support/image_files.h"

namespace {

using brel::test::exr_attribute;
using brel::test::exr_error;
using brel::test::Image_Files;
using brel::test::read_with_more_memory_limited;
using brel::test::set_field;
using brel::test::thread_counts;

// The EXR of `width` x `height` RGBA halves the library writes, tiled `tile` pixels a side, or
// in scanlines for 0.
void write_rgba(const std::string& file, int width, int height, Imf::Compression compression,
                int tile = 0) {
  Imf::Header header(width, height);
  header.compression() = compression;
  std::vector<Imf::Rgba> pixels(static_cast<size_t>(width * height));
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = Imf::Rgba(float(i % 97) / 97, float(i % 13) / 13, 0.5f, float(i % 7) / 7);
  }
  if (tile == 0) {
    Imf::RgbaOutputFile out(file.c_str(), header, Imf::WRITE_RGBA);
    out.setFrameBuffer(pixels.data(), 1, static_cast<size_t>(width));
    out.writePixels(height);
    return;
  }
  header.setTileDescription(Imf::TileDescription(tile, tile, Imf::ONE_LEVEL));
  Imf::FrameBuffer frame;
  for (int c = 0; c < 4; ++c) {
    header.channels().insert(std::string(1, "RGBA"[c]), Imf::Channel(Imf::HALF));
    frame.insert(std::string(1, "RGBA"[c]),
                 Imf::Slice(Imf::HALF, reinterpret_cast<char*>(&pixels[0].r + c), sizeof(Imf::Rgba),
                            sizeof(Imf::Rgba) * width));
  }
  Imf::TiledOutputFile out(file.c_str(), header);
  out.setFrameBuffer(frame);
  out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
}

// Sets the data window (and the display window to it) of `bytes` to (x0, y0) - (x1, y1).
void claim_window(std::string& bytes, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  for (const char* window : {"dataWindow", "displayWindow"}) {
    const size_t at = exr_attribute(bytes, window);
    const int32_t corners[] = {x0, y0, x1, y1};
    for (size_t i = 0; i < 4; ++i) {
      set_field(bytes, at + 4 * i, corners[i]);
    }
  }
}

// Makes the tiles of `bytes` `side` pixels a side, and its window `count` x `count` of them.
void claim_tiles(std::string& bytes, uint32_t side, int32_t count) {
  const size_t tiles = exr_attribute(bytes, "tiles");
  set_field(bytes, tiles, side);
  set_field(bytes, tiles + 4, side);
  claim_window(bytes, 0, 0, static_cast<int32_t>(side) * count - 1,
               static_cast<int32_t>(side) * count - 1);
}

TEST_F(Image_Files, AnExrClaimingMoreThanItHoldsIsRefusedBeforeAnythingOfThatSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory counts against the limit";
#endif
  // Each a file of a few hundred bytes, its header edited to claim an image gigabytes large:
  // the memory it was allocated before the file was found damaged made a reader under a limit
  // fail for want of memory instead.
  const struct Case {
    std::string name;
    std::function<void(const std::string&)> write;
    std::function<void(std::string&)> claim;
    std::string error;  // after "cannot read FILE: "; "SIZE" stands for the file's size
  } cases[] = {
      {"deep scanlines two billion pixels a side",
       [](const std::string& file) {
         brel::test::write_exr_deep(file, 5, 4, Imf::ZIPS_COMPRESSION);
       },
       [](std::string& bytes) {
         claim_window(bytes, -1'000'000'000, -1'000'000'000, 1'000'000'000, 1'000'000'000);
       },
       "the file is too small (SIZE bytes) to hold the table of its 2000000001 blocks and their "
       "leaders"},
      {"scanlines a billion rows down",
       [](const std::string& file) { write_rgba(file, 1, 1, Imf::NO_COMPRESSION); },
       [](std::string& bytes) { claim_window(bytes, 0, 0, 0, 999'999'999); },
       "the file is too small (SIZE bytes) to hold the table of its 1000000000 blocks and their "
       "leaders"},
      {"one ZIP tile of 8192 x 8192",
       [](const std::string& file) { write_rgba(file, 1, 1, Imf::ZIP_COMPRESSION, 1); },
       [](std::string& bytes) { claim_tiles(bytes, 8192, 1); },
       "its tile 0, 0 holds 8 bytes, which ZIP cannot unpack to the 536870912 its pixels take"},
      {"sixteen ZIP tiles of 4096 x 4096",
       [](const std::string& file) { write_rgba(file, 4, 4, Imf::ZIP_COMPRESSION, 1); },
       [](std::string& bytes) { claim_tiles(bytes, 4096, 4); },
       "its tile 0, 0 holds 8 bytes, which ZIP cannot unpack to the 134217728 its pixels take"},
      {"PIZ scanlines 32767 wide",
       [](const std::string& file) { write_rgba(file, 1, 2048, Imf::PIZ_COMPRESSION); },
       [](std::string& bytes) { claim_window(bytes, 0, 0, 32766, 2047); },
       "the block of its rows 0 to 31 holds 256 bytes, which PIZ cannot unpack to the 8388352 its "
       "pixels take"},
  };
  for (const Case& c : cases) {
    const std::string file = path("claims.exr");
    c.write(file);
    std::string bytes = folder_.read_file("claims.exr");
    c.claim(bytes);
    folder_.write_file("claims.exr", bytes);
    std::string error = c.error;
    if (const size_t size = error.find("SIZE"); size != std::string::npos) {
      error.replace(size, 4, std::to_string(bytes.size()));
    }
    for (const int64_t workers : {int64_t{1}, thread_counts().back()}) {
      EXPECT_EXIT(read_with_more_memory_limited(file, rlim_t{256} << 20, workers),
                  ::testing::ExitedWithCode(2),
                  ::testing::HasSubstr("cannot read " + file + ": " + error + "\n"))
          << c.name << ", " << workers << " workers";
    }
  }
}

// A DWA block begins with the sizes of what it holds; a data window one column wider than the
// blocks were written for made the decoder take the last column of the run-length channels
// (alpha) and of the others from memory the block never filled.
TEST_F(Image_Files, ADwaBlockThatDoesNotFillItsRowsIsRefused) {
  // A depth pass: Z is neither a lossy nor a run-length channel for DWA.
  const auto write_depth = [](const std::string& file, Imf::Compression compression) {
    Imf::Header header(37, 41);
    header.compression() = compression;
    header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    std::vector<float> depth(37 * 41, 0.25f);
    Imf::OutputFile out(file.c_str(), header);
    Imf::FrameBuffer frame;
    frame.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(depth.data()), sizeof(float),
                                 sizeof(float) * 37));
    out.setFrameBuffer(frame);
    out.writePixels(41);
  };
  const struct Case {
    Imf::Compression compression;
    bool depth;
    std::string error;
  } cases[] = {
      {Imf::DWAA_COMPRESSION, false,
       "the block of its rows 0 to 31 is damaged: it holds 2368 bytes of DWA's run-length "
       "channels where its pixels take 2432"},
      {Imf::DWAB_COMPRESSION, false,
       "the block of its rows 0 to 40 is damaged: it holds 3034 bytes of DWA's run-length "
       "channels where its pixels take 3116"},
      {Imf::DWAA_COMPRESSION, true,
       "the block of its rows 0 to 31 is damaged: it holds 4736 bytes of DWA's other channels "
       "where its pixels take 4864"},
  };
  for (const Case& c : cases) {
    const std::string file = path("dwa.exr");
    if (c.depth) {
      write_depth(file, c.compression);
    } else {
      write_rgba(file, 37, 41, c.compression);
    }
    // Read as written, then one column wider.
    for (const int64_t workers : thread_counts()) {
      EXPECT_EQ(exr_error(file, workers), "") << c.compression;
    }
    std::string bytes = folder_.read_file("dwa.exr");
    claim_window(bytes, 0, 0, 37, 40);
    folder_.write_file("dwa.exr", bytes);
    for (const int64_t workers : thread_counts()) {
      EXPECT_EQ(exr_error(file, workers), "cannot read " + file + ": " + c.error)
          << c.compression << ", depth " << c.depth << ", " << workers << " workers";
    }
  }
}

// The C++ library reads a deep file's table of blocks only after it has made its buffers by the
// data window, and leaks them when the table is cut short; the window is judged first here, so
// the sanitizer build sees no leak either.
TEST_F(Image_Files, ADeepFileIsJudgedBeforeTheLibrarySeesIt) {
  const std::string file = path("deep.exr");
  brel::test::write_exr_deep(file, 5, 4, Imf::ZIPS_COMPRESSION);
  for (const int64_t workers : thread_counts()) {
    const std::vector<float> rgba = brel::test::read_exr_rows(file, workers);
    ASSERT_EQ(rgba.size(), 5u * 4 * 4);
    for (size_t i = 0; i < 20; ++i) {  // depth as grey, its alpha 1
      EXPECT_EQ(rgba[i * 4], static_cast<float>(i) / 20) << i;
      EXPECT_EQ(rgba[i * 4 + 3], 1.0f) << i;
    }
  }
  std::string bytes = folder_.read_file("deep.exr");
  claim_window(bytes, 0, 0, 4, 1999);
  folder_.write_file("deep.exr", bytes);
  for (const int64_t workers : thread_counts()) {
    EXPECT_EQ(exr_error(file, workers), "cannot read " + file + ": the file is too small (" +
                                            std::to_string(bytes.size()) +
                                            " bytes) to hold the table of its 2000 blocks and "
                                            "their leaders")
        << workers << " workers";
  }
}

// The memory check counts what reading an input takes by what its reader says; a reader that
// took more than it said would let through a render that then runs out of memory. Each file is
// read under a limit of what its reader says, beside the pool's thread stacks and a little heap
// for each thread.
TEST_F(Image_Files, AnExrIsReadInTheMemoryItsReaderSaysItTakes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory counts against the limit";
#endif
  const struct Case {
    Imf::Compression compression;
    int width, height, tile;  // tile 0: scanlines
  } cases[] = {
      {Imf::ZIP_COMPRESSION, 1024, 512, 0},  {Imf::PIZ_COMPRESSION, 1000, 300, 64},
      {Imf::DWAB_COMPRESSION, 2048, 768, 0}, {Imf::ZIP_COMPRESSION, 1024, 1024, 1024},
      {Imf::B44_COMPRESSION, 700, 300, 32},
  };
  for (const Case& c : cases) {
    const std::string file = path("sized.exr");
    write_rgba(file, c.width, c.height, c.compression, c.tile);
    for (const int64_t workers : {int64_t{1}, int64_t{3}}) {
      lumbrix::Workers pool(workers);
      const int64_t says = lumbrix::open_image(file, &pool)->reading_bytes();
      const rlim_t beside = static_cast<rlim_t>(workers - 1) * (8 << 20 | 4096) +
                            static_cast<rlim_t>(workers) * (3 << 19) + (1 << 20);
      EXPECT_EXIT(read_with_more_memory_limited(file, static_cast<rlim_t>(says) + beside, workers),
                  ::testing::ExitedWithCode(0), "")
          << c.compression << ", tiles " << c.tile << ", " << workers << " workers";
    }
  }
}

}  // namespace
