/*
 * Tests reading and writing images through the Image_Files fixture, whose path() gives names
 * inside the folder it lists. A bad or missing file is refused with an Image_Error that names it.
 * A failed write leaves neither the output nor its temporary. A name whose extension gives no
 * format is refused, with a hint where the path is a pipe, device or descriptor. A write reports
 * its progress as counts of rows that add up to the height.
 */
#include "image_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/image_files.h"
#include "workers.h"

namespace {

namespace fs = std::filesystem;
using brel::test::Image_Files;

TEST_F(Image_Files, BadFilesAreRefusedWithTheirNameAndLeaveNothingBehind) {
  EXPECT_THROW(lumbrix::read_image(path("missing.png")), lumbrix::Image_Error);
  // picture.tif does not exist either; only the type of the error is checked here.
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
  // Half the file of an 8-row ramp cuts into its compressed pixels, and the message must give that
  // byte count.
  fs::resize_file(path("cut.png"), size / 2);
  try {
    lumbrix::read_image(path("cut.png"));
    FAIL() << "a cut PNG was read";
  } catch (const lumbrix::Image_Error& e) {
    // rfind at position 0 returning 0 means the message starts with this text; whatever follows is
    // left free.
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
  // The same 2 x 2 image, now at 8 bits, must be refused by EXR as 32 bits was by PNG.
  EXPECT_THROW(lumbrix::write_image(path("out.exr"), wrong), lumbrix::Image_Error);
  EXPECT_THROW(lumbrix::write_image(path("nowhere/out.png"), ramp(8, 255.0f)),
               lumbrix::Image_Error);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Only the files the test made itself remain: no out.png, no out.exr and no temporary from the
  // refused writes.
  EXPECT_EQ(left, (std::vector<std::string>{"cut.png", "junk.exr", "junk.png", "whole.png"}));
}

// The format comes from the name; a device, a pipe or a descriptor, whose name gives none, is
// refused with the way to give it one.
TEST_F(Image_Files, ANameWithoutAFormatIsRefusedAndADeviceIsToldHowToGiveItOne) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  std::ofstream(path("render")) << "an earlier render";
  const struct {
    std::string path;
    bool hint;
  } cases[] = {
      {path("out.tif"), false}, {path("render"), false},   {path("pipe"), true},
      {"/dev/stdout", true},    {"/proc/self/fd/1", true},
  };
  for (const auto& c : cases) {
    const std::string refusal = "unknown image format of " + c.path + " (use .png or .exr)";
    const std::string hint = ": the format comes from the name, so name a link to it, e.g. ln -s " +
                             c.path + " image.png";
    try {
      lumbrix::image_format_of(c.path);
      ADD_FAILURE() << c.path << " has a format";
    } catch (const lumbrix::Image_Error& e) {
      // Only the pipe, /dev/stdout and the /proc descriptor link get the hint; the unknown
      // extension and the extensionless file get the refusal alone.
      EXPECT_EQ(e.what(), refusal + (c.hint ? hint : "")) << c.path;
    }
  }
}

TEST_F(Image_Files, AWriteTellsTheRowsThatReachTheFileEachOnce) {
  // PNG runs of 16 rows at this width (1 MiB of 16-bit pixels), EXR bands of 16 rows a worker:
  // several of each, the last one short.
  lumbrix::Image_Layout layout;
  layout.width = 8192;
  // 203 rows make 12 full runs of 16 rows and a last run of 11.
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
    // At least three reports show that the rows were told in parts as they reached the file, not
    // once at the end.
    EXPECT_GE(told.size(), 3u) << name;
  }
}

}  // namespace
