// The renderer end to end: the real program, loading the real plug-in library.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "image_io.h"
#include "support/control_group.h"
#include "support/ordinary_user.h"
#include "support/png_chunks.h"
#include "support/sanitizers.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using brel::test::big_endian;
using brel::test::png_chunk;

struct Result {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

class Renderer : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

  // Runs the renderer with the plug-in of this build; HOME points into the test's folder, so no
  // user's log file switches logging on.
  Result run(const std::string& arguments, const std::string& environment = "") const {
    const std::string command = environment + " HOME='" + folder_.path() +
                                "' " LUMBRIX_RENDER_PATH " " + arguments + " --quiet 2>&1";
    Result result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      return result;
    }
    std::array<char, 4096> buffer{};
    size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
      result.output.append(buffer.data(), read);
    }
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // A small demo render; the scene is the same at every size.
  lumbrix::Image demo(const std::string& file, const std::string& extra = "") {
    const Result r = run("--demo-size 96x54 -o " + path(file) + " " + extra);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return lumbrix::read_image(path(file));
  }

  brel::test::Temporary_Folder folder_;
  brel::test::Temporary_Folder timing_;  // TMPDIR of renderers started apart
};

// A PNG file with a header and no pixels: enough to be sized, and to be refused before its
// pixels are read. Zeros (a hole, taking no room on disk) make it as long as its 16-bit RGBA
// rows could compress to, so that it is not refused as too small to hold them.
void write_png_header(const std::string& file, uint32_t width, uint32_t height) {
  const std::string header = "IHDR" + big_endian(width) + big_endian(height) +
                             std::string("\x10\x06\x00\x00\x00", 5);  // 16-bit RGBA
  std::ofstream(file, std::ios::binary)
      << "\x89PNG\r\n\x1a\n" + png_chunk(header) + png_chunk("IDAT");
  fs::resize_file(file, fs::file_size(file) + height * (uint64_t{width} * 8 + 1) / 1000);
}

size_t lines_in(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

float luminance(const float* p) {
  return (p[0] + p[1] + p[2]) / 3.0f;
}

TEST_F(Renderer, DemoNormalMapShowsTheRelief) {
  const lumbrix::Image image = demo("normals.png", "--set \"render mode=normalmap\"");
  ASSERT_EQ(image.width, 96);
  ASSERT_EQ(image.height, 54);
  EXPECT_EQ(image.bits, 16);  // a float frame goes to a 16-bit PNG

  // Flat ground faces the viewer: (0, 0, 1) shows as (0.5, 0.5, 1). The ground ripples a
  // little, hence the tolerance.
  const float* ground = image.pixel(48, 2);
  EXPECT_NEAR(ground[0], 0.5f, 0.05f);
  EXPECT_NEAR(ground[1], 0.5f, 0.05f);
  EXPECT_NEAR(ground[2], 1.0f, 0.02f);
  EXPECT_EQ(ground[3], 1.0f);

  // The dome's left and right flanks lean opposite ways in x.
  const float* left = image.pixel(8, 27);
  const float* right = image.pixel(36, 27);
  EXPECT_GT(std::abs(left[0] - right[0]), 0.3f);
}

// By default the demo shows the whole effect: lit, opaque, and not just the surface colour.
TEST_F(Renderer, DemoRendersEverythingByDefault) {
  const lumbrix::Image all = demo("all.exr");
  const lumbrix::Image surface = demo("surface_only.exr", "--set \"render mode=surface color\"");
  double difference = 0.0;
  for (int64_t y = 0; y < all.height; ++y) {
    for (int64_t x = 0; x < all.width; ++x) {
      EXPECT_EQ(all.pixel(x, y)[3], 1.0f);
      difference += std::abs(luminance(all.pixel(x, y)) - luminance(surface.pixel(x, y)));
    }
  }
  EXPECT_GT(difference / static_cast<double>(all.width * all.height), 0.05);
  // The dome's flanks are lit differently.
  EXPECT_GT(std::abs(luminance(all.pixel(8, 27)) - luminance(all.pixel(36, 27))), 0.02f);
}

TEST_F(Renderer, DemoInEveryRenderModeThatExists) {
  const lumbrix::Image depth = demo("depth.png", "--set \"render mode=depthmap\"");
  // The dome's top stands higher than the ground.
  EXPECT_GT(luminance(depth.pixel(22, 27)), luminance(depth.pixel(48, 2)) + 0.2f);
  // Depth is grey.
  EXPECT_EQ(depth.pixel(22, 27)[0], depth.pixel(22, 27)[2]);

  const lumbrix::Image surface = demo("surface.exr", "--set \"render mode=surface color\"");
  EXPECT_EQ(surface.bits, 32);
  // Tinted by the warm surface texture: red above blue on the ground.
  EXPECT_GT(surface.pixel(48, 2)[0], surface.pixel(48, 2)[2]);

  const lumbrix::Image normals = demo("normals8.png", "--bits 8 --set \"render mode=normalmap\"");
  EXPECT_EQ(normals.bits, 8);
  // The 8-bit frame quantises the depth too, so only the flat ground is compared: the view
  // writes (n + 1) / 2 x 255 there, near 128 and 255.
  EXPECT_NEAR(normals.pixel(48, 2)[0] * 255.0f, 127.5f, 6.0f);
  EXPECT_GE(normals.pixel(48, 2)[2] * 255.0f, 253.0f);
}

TEST_F(Renderer, BothHostsAndBothRenderPathsAgree) {
  // Without caustics: their splat adds light with atomic float additions in whatever order the
  // threads come, so two renders with caustics differ in the last bits.
  const std::string exact = " --set \"caustix=0\"";
  const lumbrix::Image smart = demo("ae.exr", exact);
  const lumbrix::Image classic = demo("classic.exr", "--classic" + exact);
  const lumbrix::Image premiere = demo("pr.exr", "--host premiere" + exact);
  EXPECT_EQ(classic.rgba, smart.rgba);
  EXPECT_EQ(premiere.rgba, smart.rgba);
}

TEST_F(Renderer, BadInputIsRefusedWithOneLineAndNoOutput) {
  struct Case {
    std::string arguments;
    std::string message;
    std::string environment = "";
  };
  folder_.write_file("file");
  fs::create_directory(path("open"));
  fs::permissions(path("open"), fs::perms::all);
  const Case cases[] = {
      {"--timing",
       "--timing cannot keep its log safe in " + path("open") +
           " (TMPDIR): others may write the folder " + path("open") + ", which is not sticky",
       "TMPDIR=" + path("open")},
      {"--timing",
       "--timing cannot make its folder in " + path("none") +
           " (TMPDIR): No such file or directory",
       "TMPDIR=" + path("none")},
      {"--timing",
       "--timing cannot make its folder in " + path("file") + " (TMPDIR): Not a directory",
       "TMPDIR=" + path("file")},
      {"--set \"no such thing=1\"", "no parameter is named \"no such thing\""},
      {"--set \"depth factor=abc\"", "\"depth factor\" takes a number, not 'abc'"},
      {"--set \"gamma correction=101\"", "takes values from 0 to 100, not 101"},
      {"--set \"light intensity=0.5\"", "is ambiguous"},
      {"--set id:48=1", "slot"},
      {"--set \"render mode=sideways\"", "choose one of \"all\""},
      {"--set \"shadows=maybe\"", "is ambiguous"},
      {"--set \"direct light/shadows=maybe\"", "takes on or off, not 'maybe'"},
      {"--layer \"background=" + path("missing.png") + "\"", "no such file"},
      {path("missing.exr"), "no such file"},
      {"--host premiere --bits 16 --order argb", "Premiere Pro carries no 16-bit ARGB frames"},
      {"--bits 12", "--bits takes 8, 16 or 32"},
      {"-o " + path("other.png"), "one output file at most: '" + path("other.png") + "' and '"},
      {path("in.png") + " --demo-size 64x48", "--demo-size sizes the demo scene only"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.arguments + " -o " + path("out.png"), c.environment);
    EXPECT_EQ(r.exit_code, 2) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.arguments;
  }

  const Result no_plugin = run("-o " + path("out.png"), "LUMBRIX_PLUGIN=/nonexistent");
  EXPECT_NE(no_plugin.output.find("cannot load the plug-in"), std::string::npos)
      << no_plugin.output;
  EXPECT_EQ(no_plugin.exit_code, 1);
}

TEST_F(Renderer, ParametersByGroupSlotAndIdReachThePlugin) {
  // Depth factor 0 flattens everything: the normal map is (0, 0, 1) everywhere.
  for (const std::string key : {"depth factor", "slot:1", "id:5"}) {
    const lumbrix::Image flat =
        demo("flat.exr", "--set \"render mode=normalmap\" --set \"" + key + "=0\"");
    EXPECT_FLOAT_EQ(flat.pixel(22, 27)[0], 0.5f) << key;
    EXPECT_FLOAT_EQ(flat.pixel(22, 27)[2], 1.0f) << key;
  }
}

TEST_F(Renderer, InputFilesAndTextureLayers) {
  // A horizontal ramp in red only: with the depth taken from red the normal leans in x, from
  // green the surface is flat.
  lumbrix::Image ramp(32, 16, 16);
  for (int64_t y = 0; y < ramp.height; ++y) {
    for (int64_t x = 0; x < ramp.width; ++x) {
      float* p = ramp.pixel(x, y);
      p[0] = static_cast<float>(x) / 31.0f;
      p[1] = p[2] = 0.0f;
      p[3] = 1.0f;
    }
  }
  lumbrix::write_image(path("ramp.png"), ramp);

  const Result red = run(path("ramp.png") + " -o " + path("red.exr") +
                         " --set \"render mode=normalmap\" --set \"depth channel=red\"");
  ASSERT_EQ(red.exit_code, 0) << red.output;
  const Result green = run(path("ramp.png") + " -o " + path("green.exr") +
                           " --set \"render mode=normalmap\" --set \"depth channel=green\"");
  ASSERT_EQ(green.exit_code, 0) << green.output;
  EXPECT_LT(lumbrix::read_image(path("red.exr")).pixel(16, 8)[0], 0.45f);
  EXPECT_FLOAT_EQ(lumbrix::read_image(path("green.exr")).pixel(16, 8)[0], 0.5f);

  // A normal texture replaces the normals from depth.
  lumbrix::Image tilted(32, 16, 8);
  for (size_t i = 0; i < tilted.rgba.size(); i += 4) {
    tilted.rgba[i] = 1.0f;
    tilted.rgba[i + 1] = 0.5f;
    tilted.rgba[i + 2] = 0.5f;
    tilted.rgba[i + 3] = 1.0f;
  }
  lumbrix::write_image(path("tilted.png"), tilted);
  const Result textured =
      run(path("ramp.png") + " -o " + path("textured.exr") +
          " --set \"render mode=normalmap\" --layer \"normal texture=" + path("tilted.png") + "\"");
  ASSERT_EQ(textured.exit_code, 0) << textured.output;
  const lumbrix::Image with_texture = lumbrix::read_image(path("textured.exr"));
  EXPECT_NE(with_texture.pixel(16, 8)[0], lumbrix::read_image(path("red.exr")).pixel(16, 8)[0]);
}

TEST_F(Renderer, ListsParametersAndPrintsTheTimingReport) {
  const Result list = run("--list-params");
  ASSERT_EQ(list.exit_code, 0) << list.output;
  EXPECT_EQ(std::count(list.output.begin(), list.output.end(), '\n'), 95);
  EXPECT_NE(list.output.find("slot 0  id 67  popup  \"render mode\"  default \"all\""),
            std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find("slot 94 "), std::string::npos);

  const Result timed = run("--demo-size 48x27 --timing -o " + path("timed.png"));
  ASSERT_EQ(timed.exit_code, 0) << timed.output;
  EXPECT_NE(timed.output.find("duration (s)"), std::string::npos) << timed.output;
  EXPECT_EQ(timed.output.rfind("vector level ", 0), 0u) << timed.output;
  EXPECT_NE(timed.output.find("generate normals (Cpu)"), std::string::npos) << timed.output;
}

}  // namespace

namespace {

TEST_F(Renderer, ProblemsWithTheFilesAreFoundBeforeRenderingAndToldInTheUsersWords) {
  // An output folder that does not exist: the user's path and the reason, not a temporary.
  const std::string nowhere = path("no such folder/out.png");
  const Result missing_folder = run("--demo-size 96x54 -o '" + nowhere + "' --timing");
  EXPECT_EQ(missing_folder.exit_code, 2) << missing_folder.output;
  EXPECT_EQ(missing_folder.output, "lumbrix-render: cannot write " + nowhere + ": the folder " +
                                       path("no such folder") + " does not exist\n");

  // A PNG cut short in its pixels names the file and what is wrong with it.
  ASSERT_EQ(run("--demo-size 96x54 -o " + path("whole.png")).exit_code, 0);
  fs::copy_file(path("whole.png"), path("cut.png"));
  fs::resize_file(path("cut.png"), fs::file_size(path("whole.png")) / 2);
  const Result cut = run(path("cut.png") + " -o " + path("out.exr"));
  EXPECT_EQ(cut.exit_code, 2) << cut.output;
  EXPECT_NE(cut.output.find("cannot read " + path("cut.png") + ": the file ends after"),
            std::string::npos)
      << cut.output;
  EXPECT_EQ(lines_in(cut.output), 1u) << cut.output;
  EXPECT_FALSE(fs::exists(path("out.exr")));

  const Result empty_layer = run("--layer 'background=' -o " + path("out.png"));
  EXPECT_EQ(empty_layer.exit_code, 2);
  EXPECT_NE(empty_layer.output.find("names no file"), std::string::npos) << empty_layer.output;

  // A name longer than any file's is the user's to mend.
  const Result long_name = run("--demo-size 8x8 -o " + path(std::string(5000, 'a') + ".png"));
  EXPECT_EQ(long_name.exit_code, 2) << long_name.output;

  // Nothing is left behind by any of them.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cut.png", "whole.png"}));
}

TEST_F(Renderer, ADamagedPngGetsOneAnswerAtEveryThreadCount) {
  // The renderer's own output: plain RGBA, decoded here, in two image data chunks.
  ASSERT_EQ(run("--demo-size 480x320 -o " + path("whole.png")).exit_code, 0);
  const std::string whole = folder_.read_file("whole.png");
  ASSERT_NE(whole.find("IDAT"), whole.rfind("IDAT"));
  const auto [bad_checksum, bad_crc, cut, no_end] = brel::test::damaged_copies(whole);
  const size_t last = whole.rfind("IDAT");  // the last image data chunk: junk after its stream
  const std::string extra =
      whole.substr(0, last - 4) +
      brel::test::png_chunk(whole.substr(last, whole.size() - 16 - last) + "junk") +
      whole.substr(whole.size() - 12);
  const std::string refused = "lumbrix-render: cannot read ";
  const struct {
    std::string name, bytes;
    int exit_code;
    std::string output;
  } cases[] = {
      {"checksum.png", bad_checksum, 2,
       refused + path("checksum.png") + ": its image data is damaged (incorrect data check)\n"},
      {"crc.png", bad_crc, 2, refused + path("crc.png") + ": IDAT: CRC error\n"},
      {"extra.png", extra, 2,
       refused + path("extra.png") + ": its image data is damaged (extra compressed data)\n"},
      {"cut.png", cut, 2,
       refused + path("cut.png") + ": the file ends after " + std::to_string(cut.size()) +
           " bytes, before its image data is complete (was it cut short?)\n"},
      {"no_end.png", no_end, 0,
       "lumbrix-render: warning: " + path("no_end.png") + " ends after " +
           std::to_string(no_end.size()) +
           " bytes without its closing IEND chunk (was it cut short?); its image data is "
           "complete\n"},
  };
  for (const auto& c : cases) {
    folder_.write_file(c.name, c.bytes);
    for (const std::string threads : {" --threads 1", " --threads 2", " --threads 3", ""}) {
      const Result r =
          run(path(c.name) + " -o " + path("out.png") + " --set 'render mode=depthmap'" + threads);
      EXPECT_EQ(r.exit_code, c.exit_code) << c.name << threads;
      EXPECT_EQ(r.output, c.output) << c.name << threads;
    }
  }
}

TEST_F(Renderer, ARenderThatCannotFitIsRefusedBeforeAnythingIsAllocated) {
  // The largest frame a host carries, with four texture layers of that size: far beyond the
  // memory of any machine that runs these tests. Only the headers exist; they are all that is
  // read.
  write_png_header(path("huge.png"), 32767, 32767);
  const std::string huge = path("huge.png");
  const Result r =
      run(huge + " -o " + path("out.png") + " --layer 'background=" + huge +
          "' --layer 'environmental layer=" + huge + "' --layer 'normal texture=" + huge +
          "' --layer 'surface color texture=" + huge + "'");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("a 32767 x 32767 \"all\" render needs about "), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(" GiB available"), std::string::npos) << r.output;
  EXPECT_EQ(lines_in(r.output), 1u) << r.output;

  // A texture far larger than the frame is named as what makes the render too large: four of
  // them, far beyond any machine's memory again, where the frame alone fits.
  write_png_header(path("small.png"), 451, 300);
  write_png_header(path("background.png"), 30000, 30000);
  const std::string background = path("background.png");
  const Result texture = run(
      path("small.png") + " -o " + path("out.png") + " --layer 'background=" + background +
      "' --layer 'environmental layer=" + background + "' --layer 'normal texture=" + background +
      "' --layer 'surface color texture=" + background + "'");
  EXPECT_EQ(texture.exit_code, 1) << texture.output;
  EXPECT_NE(texture.output.find("lumbrix-render: the 30000 x 30000 \"background\" layer makes a "
                                "451 x 300 \"all\" render need about "),
            std::string::npos)
      << texture.output;
  EXPECT_EQ(lines_in(texture.output), 1u) << texture.output;

  // A size the host cannot carry at all is a usage error.
  write_png_header(path("wide.png"), 40000, 8);
  const Result wide = run(path("wide.png") + " -o " + path("out.png"));
  EXPECT_EQ(wide.exit_code, 2) << wide.output;
  EXPECT_NE(wide.output.find("larger than a host frame can be"), std::string::npos) << wide.output;
}

// What a render needs follows its render mode. Under a limit of 768 MiB a 4000 x 4000 depth
// map (two float worlds and the depth, 0.6 GiB on two threads) fits, and the whole effect's
// working layers (0.9 GiB) do not.
TEST_F(Renderer, TheMemoryARenderNeedsFollowsItsRenderMode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory counts against the limit";
#endif
  write_png_header(path("big.png"), 4000, 4000);
  const std::string limit = "ulimit -d 786432;";  // KiB
  const std::string threads = " --threads 2";
  const Result all = run(path("big.png") + " -o " + path("out.png") + threads, limit);
  EXPECT_EQ(all.exit_code, 1) << all.output;
  EXPECT_NE(all.output.find("a 4000 x 4000 \"all\" render needs about "), std::string::npos)
      << all.output;

  // Textures no larger than the frame share the blame with it: the frame is named. A 2900 x
  // 2900 render would fit alone (0.5 GiB), and not with three textures of its size (0.9 GiB).
  write_png_header(path("frame.png"), 2900, 2900);
  const std::string frame = path("frame.png");
  const Result shared = run(frame + " -o " + path("out.png") + " --layer 'background=" + frame +
                                "' --layer 'environmental layer=" + frame +
                                "' --layer 'surface color texture=" + frame + "'" + threads,
                            limit);
  EXPECT_EQ(shared.exit_code, 1) << shared.output;
  EXPECT_NE(shared.output.find("lumbrix-render: a 2900 x 2900 \"all\" render needs about "),
            std::string::npos)
      << shared.output;

  // Accepted, the render goes on to read the pixels, which the file lacks.
  const Result depth =
      run(path("big.png") + " -o " + path("out.png") + " --set 'render mode=depthmap'" + threads,
          limit);
  EXPECT_EQ(depth.exit_code, 2) << depth.output;
  EXPECT_NE(depth.output.find("cannot read " + path("big.png")), std::string::npos) << depth.output;
}

// In a control group of its own limited to 400 MB (cgroup v1, as containers on v1 hosts are,
// and the CI's sandbox), a render that cannot fit is refused with its message instead of being
// killed by the kernel, and one that fits completes.
TEST_F(Renderer, AControlGroupsMemoryLimitIsSeen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own memory counts against the limit";
#endif
  const brel::test::Control_Group_Of_Tests group("memory", {{"memory.limit_in_bytes", "400000000"}},
                                                 {{"memory.max", "400000000"}});
  if (!group.unavailable().empty()) {
    GTEST_SKIP() << group.unavailable();
  }
  const std::string inside = "echo $$ > '" + group.procs() + "' &&";
  const Result large = run("--demo-size 3840x2160 -o " + path("large.exr"), inside);
  EXPECT_EQ(large.exit_code, 1) << large.output;
  EXPECT_NE(large.output.find("lumbrix-render: a 3840 x 2160 \"all\" render needs about "),
            std::string::npos)
      << large.output;
  EXPECT_NE(large.output.find(" GiB available"), std::string::npos) << large.output;
  EXPECT_FALSE(fs::exists(path("large.exr")));

  const Result small = run("--demo-size 480x270 -o " + path("small.exr"), inside);
  EXPECT_EQ(small.exit_code, 0) << small.output;
  EXPECT_TRUE(fs::exists(path("small.exr")));
}

// Under a limit of the data segment (which thread stacks count against) or of the address
// space, a render either is refused by its check or completes: the least limit under which
// it completes is one the check lets through, and a mebibyte less the check refuses. Small
// frames on three threads, with the demo's settings and with the costlier ones (a gamma and a
// brightness bias on the reflections, which gather from a prepared copy of the environment,
// occlusion, translucency and the smooth antialiasing).
TEST_F(Renderer, TheLeastLimitARenderCompletesUnderIsOneItsCheckLetsThrough) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory counts against the limit";
#endif
  const std::string demo = "--demo-size 320x180 --threads 3 -o " + path("out.exr");
  const std::string costly =
      demo +
      " --set 'gamma correction=1.5' --set 'bias reflection brightness=0.3'"
      " --set 'occlusion amount=0.5' --set 'translucency=0.5' --set 'override all=smooth (3x)'";
  for (const char* limit : {"-d", "-v"}) {
    for (const std::string& arguments : {demo, costly}) {
      const auto under = [&](int64_t mebibytes) {
        return run(arguments,
                   "ulimit " + std::string(limit) + " " + std::to_string(mebibytes * 1024) + ";");
      };
      int64_t refused = 16;  // MiB
      int64_t done = 4096;
      ASSERT_EQ(under(done).exit_code, 0) << limit << " " << arguments;
      while (done - refused > 1) {
        const int64_t middle = (refused + done) / 2;
        (under(middle).exit_code == 0 ? done : refused) = middle;
      }
      const Result below = under(done - 1);
      EXPECT_EQ(below.exit_code, 1) << limit << " " << arguments;
      EXPECT_NE(below.output.find("render needs about "), std::string::npos)
          << limit << " " << done - 1 << " MiB: " << below.output;
    }
  }
}

TEST_F(Renderer, NamesMatchWithoutCaseOrBlanksAndMisspellingsGetSuggestions) {
  const lumbrix::Image plain = demo("plain.exr",
                                    "--set \"render mode=depthmap\" "
                                    "--set \"direct light/light intensity=0.5\"");
  const Result loose = run("--demo-size 96x54 --output=" + path("loose.exr") +
                           " --set \"  Render Mode =  DepthMap \" "
                           "--set \" _DIRECT LIGHT_ / Light  Intensity = 0.5\"");
  ASSERT_EQ(loose.exit_code, 0) << loose.output;
  EXPECT_EQ(lumbrix::read_image(path("loose.exr")).rgba, plain.rgba);

  struct Case {
    std::string setting;
    std::string message;
  };
  const Case cases[] = {
      {"deph factor=3", "no parameter is named \"deph factor\"; did you mean \"depth factor\"?"},
      {"render mode=normal map", "did you mean \"normalmap\"? choose one of \"all\""},
      {"zzzzzzzzzzzz=1", "no parameter is named \"zzzzzzzzzzzz\" (--list-params lists them)"},
  };
  for (const Case& c : cases) {
    const Result r = run("--set '" + c.setting + "' -o " + path("out.png"));
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.setting << "\n" << r.output;
  }
}

TEST_F(Renderer, ASettingTheRenderModeGreysOutIsWarnedAbout) {
  const Result greyed = run("--demo-size 48x27 -o " + path("a.png") +
                            " --set \"render mode=depthmap\" --set \"glossiness=0.5\" "
                            "--set \"depth factor=20\"");
  ASSERT_EQ(greyed.exit_code, 0) << greyed.output;
  EXPECT_EQ(greyed.output,
            "lumbrix-render: warning: \"glossiness\" is greyed out with these settings and "
            "changes nothing\n");

  // The demo's own settings and the controls the mode uses pass without a word.
  const Result used = run("--demo-size 48x27 -o " + path("b.png") +
                          " --set \"render mode=all\" --set \"glossiness=0.5\"");
  ASSERT_EQ(used.exit_code, 0) << used.output;
  EXPECT_EQ(used.output, "");
}

TEST_F(Renderer, ConventionsOfTheCommandLine) {
  // The version names the vector level the row loops run; a level that names none is ignored,
  // and said to be.
  const Result version = run("--version", "LUMBRIX_VECTOR_LEVEL=plain");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output.rfind("lumbrix-render ", 0), 0u) << version.output;
  EXPECT_NE(version.output.find(" (vector level plain)\n"), std::string::npos) << version.output;
  EXPECT_EQ(lines_in(version.output), 1u);
  const Result unknown = run("--version", "LUMBRIX_VECTOR_LEVEL=sse9");
  EXPECT_EQ(unknown.output.rfind("lumbrix-render: warning: LUMBRIX_VECTOR_LEVEL is 'sse9', not "
                                 "plain, avx2 or avx512; it is ignored and the widest level the "
                                 "processor has runs\nlumbrix-render ",
                                 0),
            0u)
      << unknown.output;

  const Result help = run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Exit codes: 0 done; 2 a bad command line"), std::string::npos);
  for (const char* variable : {"LUMBRIX_PLUGIN", "LUMBRIX_VECTOR_LEVEL", "TMPDIR"}) {
    EXPECT_NE(help.output.find(variable), std::string::npos) << variable;
  }
  // It fits 80 columns, and tells how to write to a device, whose name gives no format.
  EXPECT_NE(help.output.find("\n  ln -s /dev/stdout out.png && lumbrix-render -o out.png\n"),
            std::string::npos);
  for (size_t at = 0, end = 0; at < help.output.size(); at = end + 1) {
    end = std::min(help.output.find('\n', at), help.output.size());
    EXPECT_LE(end - at, 80u) << help.output.substr(at, end - at);
  }

  // Without --quiet the times of every phase are reported, the total covering them all.
  const std::string command = std::string("HOME='") + folder_.path() +
                              "' " LUMBRIX_RENDER_PATH " --demo-size 48x27 -o " + path("t.png") +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  double read = 0, render = 0, write = 0, total = 0;
  ASSERT_EQ(std::sscanf(line,
                        "lumbrix-render: read %lf s, render %lf s (%*[^)]), write %lf s, "
                        "total %lf s",
                        &read, &render, &write, &total),
            4)
      << line;
  // Each time is printed to the millisecond, so the printed parts may add up to 2 ms more than
  // the printed total that covers them.
  EXPECT_GE(total + 0.002, read + render + write);
}

TEST_F(Renderer, AnExrKeepsWhereItsPixelsLie) {
  lumbrix::Image offset(40, 30, 32);
  offset.origin_x = 50;
  offset.origin_y = 50;
  offset.display = lumbrix::Box{0, 0, 119, 99};
  for (size_t i = 0; i < offset.rgba.size(); i += 4) {
    offset.rgba[i] = offset.rgba[i + 1] = offset.rgba[i + 2] = (i % 37) / 37.0f;
    offset.rgba[i + 3] = 1.0f;
  }
  lumbrix::write_image(path("offset.exr"), offset);
  const Result r =
      run(path("offset.exr") + " -o " + path("out.exr") + " --set \"render mode=depthmap\"");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const lumbrix::Image back = lumbrix::read_image(path("out.exr"));
  EXPECT_EQ(back.width, 40);
  EXPECT_EQ(back.origin_x, 50);
  EXPECT_EQ(back.origin_y, 50);
  EXPECT_EQ(back.display, offset.display);
}

TEST_F(Renderer, AnExrDepthPassIsReadFromItsOneChannelAndSaysSo) {
  // A depth pass as compositors write it: one float channel named for its layer.
  const int width = 24, height = 16;
  std::vector<float> depth(width * height);
  for (int i = 0; i < width * height; ++i) {
    depth[i] = static_cast<float>(i % width) / width;
  }
  const auto write_pass = [&](const std::string& file, const std::vector<std::string>& names) {
    Imf::Header header(width, height);
    Imf::FrameBuffer frame;
    for (const std::string& name : names) {
      header.channels().insert(name, Imf::Channel(Imf::FLOAT));
      frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(depth.data()),
                                    sizeof(float), sizeof(float) * width));
    }
    Imf::OutputFile out(file.c_str(), header);
    out.setFrameBuffer(frame);
    out.writePixels(height);
  };
  write_pass(path("depth.exr"), {"depth.Z"});
  const Result r =
      run(path("depth.exr") + " -o " + path("out.exr") + " --set \"render mode=depthmap\"");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "lumbrix-render: " + path("depth.exr") +
                          ": reading its one channel, depth.Z, as grey\n");
  const lumbrix::Image out = lumbrix::read_image(path("out.exr"));
  // The depth view shows the ramp: grey, rising to the right.
  EXPECT_EQ(out.pixel(20, 8)[0], out.pixel(20, 8)[2]);
  EXPECT_GT(out.pixel(20, 8)[0], out.pixel(4, 8)[0]);

  // A lone channel is the depth whatever its name, one named for a colour too.
  write_pass(path("red.exr"), {"R"});
  const Result red =
      run(path("red.exr") + " -o " + path("red_out.exr") + " --set \"render mode=depthmap\"");
  ASSERT_EQ(red.exit_code, 0) << red.output;
  EXPECT_EQ(red.output,
            "lumbrix-render: " + path("red.exr") + ": reading its one channel, R, as grey\n");
  EXPECT_EQ(lumbrix::read_image(path("red_out.exr")).rgba, out.rgba);

  // Two channels: which one is the depth is the user's to say, not ours to guess.
  write_pass(path("two.exr"), {"depth.Z", "mask.Y"});
  const Result two = run(path("two.exr") + " -o " + path("two_out.exr"));
  EXPECT_EQ(two.exit_code, 2) << two.output;
  EXPECT_EQ(two.output, "lumbrix-render: cannot tell which channels of " + path("two.exr") +
                            " to read: its channels (depth.Z, mask.Y) are not R, G and B, "
                            "luminance (Y), one channel with or without its alpha, or one "
                            "layer's R, G and B\n");
  EXPECT_FALSE(fs::exists(path("two_out.exr")));
}

// Runs the renderer with its standard error on a terminal of its own (stdout discarded) and
// returns what the terminal received; the terminal passes bytes as they are.
Result run_on_terminal(const std::string& home, const std::vector<std::string>& arguments) {
  Result result;
  int terminal = -1, inside = -1;
  if (::openpty(&terminal, &inside, nullptr, nullptr, nullptr) != 0) {
    return result;
  }
  termios mode{};
  ::tcgetattr(inside, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(inside, TCSANOW, &mode);
  std::vector<std::string> words = {LUMBRIX_RENDER_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string home_setting = "HOME=" + home;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(inside, STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(terminal);
    ::putenv(const_cast<char*>(home_setting.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(inside);
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; (got = ::read(terminal, buffer.data(), buffer.size())) > 0;) {
    result.output.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(Renderer, OnATerminalEveryPhaseShowsItsCountAndItsTime) {
  const std::string out = path("out.png");
  const Result r =
      run_on_terminal(folder_.path(), {"--demo-size", "96x54", "-o", out, "--set",
                                       "render mode=depthmap", "--set", "glossiness=0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Each phase begins its line over the last one, and the write's last state stays on screen.
  for (const std::string& begun : std::vector<std::string>{
           "\rlumbrix-render: making the demo's depth pass: 0 of 54 rows, 0.0 s",
           "\rlumbrix-render: making the demo's background: 0 of 54 rows, 0.0 s",
           "\rlumbrix-render: rendering: 0 parallel passes, 0 rows on the host thread, 0.0 s",
           "\rlumbrix-render: writing " + out + ": 0 of 54 rows, 0.0 s"}) {
    EXPECT_NE(r.output.find(begun), std::string::npos) << begun << " in\n" << r.output;
  }
  const size_t written = r.output.find("\rlumbrix-render: writing " + out + ": 54 of 54 rows, ");
  ASSERT_NE(written, std::string::npos) << r.output;
  // A warning ends the live line, with the phase's last counts, rather than run on from it; so
  // does the summary.
  const size_t warning = r.output.find("\nlumbrix-render: warning: \"glossiness\" is greyed out");
  ASSERT_NE(warning, std::string::npos) << r.output;
  const size_t line = r.output.rfind('\r', warning) + 1;
  EXPECT_EQ(r.output.substr(line, warning - line)
                .rfind("lumbrix-render: making the demo's background: 54 of 54 rows, ", 0),
            0u)
      << r.output;
  const size_t summary = r.output.find(" s\nlumbrix-render: read ", written);
  EXPECT_NE(summary, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('\r', summary), std::string::npos) << r.output;
}

// The environment of the test, with HOME in `home` and the given variables set.
std::vector<std::string> environment_with(const std::string& home,
                                          const std::vector<std::string>& settings = {}) {
  std::vector<std::string> environment{"HOME=" + home};
  environment.insert(environment.end(), settings.begin(), settings.end());
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string text(*variable);
    const std::string name = text.substr(0, text.find('=') + 1);
    if (std::none_of(environment.begin(), environment.end(),
                     [&](const std::string& set) { return set.rfind(name, 0) == 0; })) {
      environment.push_back(text);
    }
  }
  return environment;
}

// The null-terminated list of pointers into `texts` that exec takes.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) {
    list.push_back(text.data());
  }
  list.push_back(nullptr);
  return list;
}

// Starts the renderer with its output dropped and its errors into `errors`, HOME in `home`,
// TMPDIR in `temporary` (the test's own, so what --timing leaves there shows), through `wrapper`
// (a program that runs the rest of the command line) when one is given; its process id, or -1.
pid_t start_renderer(const std::vector<std::string>& arguments, const std::string& home,
                     const std::string& temporary, const std::string& wrapper = "",
                     const std::string& errors = "/dev/null") {
  std::vector<std::string> environment = environment_with(home, {"TMPDIR=" + temporary});
  std::vector<std::string> words{LUMBRIX_RENDER_PATH};
  if (!wrapper.empty()) {
    words.insert(words.begin(), wrapper);
  }
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // As from a terminal: every signal acts by default and none is blocked, whatever the test
  // runner's own (a runner started in the background ignores SIGINT, and children inherit it).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int error =
      ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return -1;
  }
  // The signals that dump core end it without a core file beside the tests.
  const rlimit no_core{0, 0};
  ::prlimit(child, RLIMIT_CORE, &no_core, nullptr);
  return child;
}

// Whether a hidden temporary file in `folder` holds more than `bytes`.
bool temporary_grew_past(const fs::path& folder, uintmax_t bytes) {
  std::error_code absent;
  for (const auto& entry : fs::directory_iterator(folder, absent)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".lumbrix-", 0) == 0 && entry.file_size(absent) > bytes) {
      return true;
    }
  }
  return false;
}

// Sends `signal` to the renderer `child` once its encoder has put pixels into the temporary
// file beside `output`; its wait status. Fails the test when the write was not seen.
int signal_during_write(pid_t child, const std::string& output, int signal) {
  int status = 0;
  bool ended = false;
  bool writing = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!writing && !ended && std::chrono::steady_clock::now() < give_up) {
    writing = temporary_grew_past(fs::path(output).parent_path(), 1000);
    ended = ::waitpid(child, &status, WNOHANG) == child;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    ::kill(child, signal);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
  }
  EXPECT_TRUE(writing) << "the render ended or stalled before its write was seen";
  return status;
}

// A render to `output` whose write lasts seconds: one thread and the smallest PNG (2.5 s on a
// quiet machine).
std::vector<std::string> long_write_to(const std::string& output) {
  std::vector<std::string> arguments{"--demo-size", "2000x2000", "--bits", "16"};
  arguments.insert(arguments.end(), {"--set", "render mode=depthmap", "--threads", "1"});
  arguments.insert(arguments.end(), {"--png-compression", "smallest", "--quiet", "--timing"});
  arguments.insert(arguments.end(), {"-o", output});
  return arguments;
}

// Interrupts with `signal` a render writing over an earlier `out.png` in `folder`, its errors
// into `errors`, and expects nothing left behind: no temporary file, no timing folder in
// `temporary` (its TMPDIR), the earlier output as it was. The renderer's wait status.
int interrupt_write(const std::string& folder, const std::string& temporary, int signal,
                    const std::string& errors = "/dev/null") {
  const std::string output = folder + "/out.png";
  std::ofstream(output) << "the output of an earlier render";
  const pid_t child = start_renderer(long_write_to(output), folder, temporary, "", errors);
  EXPECT_GT(child, 0);
  if (child <= 0) {
    return -1;
  }
  const int status = signal_during_write(child, output, signal);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"out.png"}) << strsignal(signal);
  EXPECT_TRUE(fs::is_empty(temporary)) << strsignal(signal);
  std::ifstream earlier(output);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}),
            "the output of an earlier render")
      << strsignal(signal);
  return status;
}

// A write interrupted by the signals a terminal, a system shutting down, a closed session or a
// closed pipe send leaves no temporary file and the output as it was, and the process still
// ends by the signal (a shell reports 130, 143, 129, 131 and 141).
TEST_F(Renderer, AnInterruptedWriteLeavesNothingBehind) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    const int status = interrupt_write(folder_.path(), timing_.path(), signal);
    ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(signal);
    EXPECT_EQ(WTERMSIG(status), signal);
  }

  // Started with hang-ups ignored, as nohup starts it, the render goes on through one.
  const pid_t child =
      start_renderer(long_write_to(path("out.png")), folder_.path(), timing_.path(), "nohup");
  ASSERT_GT(child, 0);
  const int status = signal_during_write(child, path("out.png"), SIGHUP);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lumbrix::read_image(path("out.png")).width, 2000);
}

// Every other signal that ends a process and can be caught leaves nothing behind either, and
// the process still ends as it would have: it dies of the signal, or, where a sanitizer handles
// the signal, the sanitizer still reports it.
TEST_F(Renderer, EveryCatchableSignalThatEndsTheRenderLeavesNothingBehind) {
  const brel::test::Temporary_Folder logs;
  const std::string errors = logs.path() + "/errors";
  for (const int signal : {SIGALRM, SIGUSR1, SIGVTALRM, SIGXFSZ, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX,
                           SIGABRT, SIGTRAP, SIGSYS, SIGSEGV, SIGBUS, SIGFPE}) {
    const int status = interrupt_write(folder_.path(), timing_.path(), signal, errors);
    const std::map<int, std::string> reported{{SIGSEGV, "SEGV"}, {SIGBUS, "BUS"}, {SIGFPE, "FPE"}};
    const char* sanitizer = brel::test::fault_reporting_sanitizer();
    if (sanitizer != nullptr && reported.count(signal) != 0) {
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << strsignal(signal);
      EXPECT_NE(logs.read_file("errors").find("ERROR: " + std::string(sanitizer) + ": " +
                                              reported.at(signal)),
                std::string::npos)
          << logs.read_file("errors");
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(signal) << "\n" << logs.read_file("errors");
    EXPECT_EQ(WTERMSIG(status), signal);
  }
}

// An output that is a symbolic link is written through to the file it names, also by the
// temporary file and its removal on a signal, and the link stays.
TEST_F(Renderer, AnOutputLinkIsWrittenThroughAndStays) {
  fs::create_directory(path("real"));
  fs::create_symlink("real/out.png", path("out.png"));
  const Result r = run("--demo-size 48x27 -o " + path("out.png"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(fs::is_symlink(path("out.png")));
  EXPECT_EQ(lumbrix::read_image(path("real/out.png")).width, 48);

  // Pointed elsewhere once the render is under way (its --timing folder made, after the check
  // of the output), the link is followed at the write, and so is the removal of its temporary.
  fs::create_directory(path("other"));
  const pid_t child =
      start_renderer(long_write_to(path("out.png")), folder_.path(), timing_.path());
  ASSERT_GT(child, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::is_empty(timing_.path()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(path("out.png"));
  fs::create_symlink("other/out.png", path("out.png"));
  const int status = signal_during_write(child, path("other/out.png"), SIGINT);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(fs::is_symlink(path("out.png")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("real")), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(path("other")));
  EXPECT_EQ(lumbrix::read_image(path("real/out.png")).width, 48);
}

// The names the renderer once gave its temporary file and its --timing folder held its process
// id, so others could make them first: a link planted at the first and a folder at the second,
// each made before the renderer starts under that process id, are left as they are.
TEST_F(Renderer, WhatOthersPlantedAtTheOldTemporaryNamesIsLeftAlone) {
  folder_.write_file("secret", "root's own");
  std::vector<std::string> words{LUMBRIX_RENDER_PATH, "--demo-size", "48x27",        "--timing",
                                 "--quiet",           "-o",          path("out.png")};
  std::vector<std::string> environment =
      environment_with(folder_.path(), {"TMPDIR=" + timing_.path()});
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(environment);
  // The child waits for the names, which end in its process id, before it becomes the renderer.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    ::close(go[1]);
    if (::read(go[0], &byte, 1) == 1) {
      ::execve(argv[0], argv.data(), envp.data());
    }
    ::_exit(127);
  }
  ::close(go[0]);
  const std::string link = path(".out.png." + std::to_string(child) + ".partial");
  const std::string kept = timing_.path() + "/lumbrix-render-" + std::to_string(child);
  fs::create_symlink(path("secret"), link);
  fs::create_directory(kept);
  ASSERT_EQ(::write(go[1], "!", 1), 1);
  ::close(go[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_symlink(link)) << link;
  EXPECT_EQ(folder_.read_file("secret"), "root's own");
  EXPECT_EQ(lumbrix::read_image(path("out.png")).width, 48);
  EXPECT_TRUE(fs::is_directory(kept)) << kept;
  EXPECT_EQ(std::distance(fs::directory_iterator(timing_.path()), fs::directory_iterator()), 1);
}

// Runs the renderer with `arguments` as an ordinary user (as_ordinary_user, or `user` and its
// group when the test runs as root), with `home` as its home folder; `before` runs in the child
// first, as that user. The renderer and its plug-in are opened before the child gives up root's
// rights, so the ordinary user runs them wherever the build lies (a build below /root is out of
// its reach).
brel::test::Child_Outcome run_as_ordinary_user(
    const std::string& home, const std::vector<std::string>& arguments,
    const std::function<void()>& before = {},
    std::pair<uid_t, gid_t> user = brel::test::ordinary_ids()) {
  const int program = ::open(LUMBRIX_RENDER_PATH, O_RDONLY | O_CLOEXEC);
  const int plugin = ::open(LUMBRIX_PLUGIN_PATH, O_RDONLY);
  std::vector<std::string> environment =
      environment_with(home, {"LUMBRIX_PLUGIN=/proc/self/fd/" + std::to_string(plugin)});
  std::vector<std::string> words{LUMBRIX_RENDER_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(environment);
  brel::test::Child_Outcome outcome;
  if (program >= 0 && plugin >= 0) {
    outcome = brel::test::as_user(user.first, user.second, [&] {
      if (before) {
        before();
      }
      ::fexecve(program, argv.data(), envp.data());
      return 127;
    });
  }
  ::close(program);
  ::close(plugin);
  return outcome;
}

// An existing output the user may not write is refused before rendering, in the user's words,
// and left as it is, rather than replaced by a file of the user's own. Run as an ordinary user
// ("nobody" when the test runs as root, as in CI), in a folder where anyone may make files.
TEST_F(Renderer, AnOutputTheUserMayNotWriteIsRefusedAndLeftAsItIs) {
  fs::permissions(folder_.path(), fs::perms::all);
  folder_.write_file("locked.png", "the output of an earlier render");
  fs::permissions(path("locked.png"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct stat before {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &before), 0);
  const brel::test::Child_Outcome outcome = run_as_ordinary_user(
      folder_.path(), {"--demo-size", "96x54", "-o", path("locked.png"), "--quiet"});
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
  EXPECT_EQ(WEXITSTATUS(outcome.status), 2) << outcome.output;
  EXPECT_EQ(outcome.output,
            "lumbrix-render: cannot write " + path("locked.png") + ": Permission denied\n");
  EXPECT_EQ(folder_.read_file("locked.png"), "the output of an earlier render");
  struct stat after {};
  ASSERT_EQ(::stat(path("locked.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

// In a team's folder (setgid, writable by the team), the user may replace a colleague's file
// that the ACL lets the user write, but cannot give it back: the file becomes the user's, and the
// colleague, now in the team's group, keeps the rights it had as the owner; another member of
// the team gains none.
TEST_F(Renderer, AColleaguesFileTheUserReplacedStaysTheColleaguesToWrite) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can play a colleague";
  }
  constexpr uid_t user = 65534, colleague = 1234, other_member = 1235;
  constexpr gid_t team = 65534;  // the user's group
  fs::permissions(folder_.path(), fs::perms::all);
  fs::create_directory(path("team"));
  ASSERT_EQ(::chown(path("team").c_str(), 0, team), 0);
  ASSERT_EQ(::chmod(path("team").c_str(), 02770), 0);
  const std::string file = path("team/render.png");
  folder_.write_file("team/render.png", "the colleague's render");
  ASSERT_EQ(::chown(file.c_str(), colleague, team), 0);
  // user::rw- user:65534:rw- group::r-- mask::rw- other::r--, in the kernel's form.
  const std::string writable_to_user(
      "\x02\0\0\0"
      "\x01\0\x06\0\xff\xff\xff\xff"
      "\x02\0\x06\0\xfe\xff\0\0"
      "\x04\0\x04\0\xff\xff\xff\xff"
      "\x10\0\x06\0\xff\xff\xff\xff"
      "\x20\0\x04\0\xff\xff\xff\xff",
      44);
  if (::setxattr(file.c_str(), "system.posix_acl_access", writable_to_user.data(),
                 writable_to_user.size(), 0) != 0) {
    GTEST_SKIP() << "no ACL here: " << std::strerror(errno);
  }

  const brel::test::Child_Outcome outcome =
      run_as_ordinary_user(folder_.path(), {"--demo-size", "96x54", "-o", file, "--quiet"});
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
  ASSERT_EQ(WEXITSTATUS(outcome.status), 0) << outcome.output;
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, user);
  EXPECT_EQ(after.st_gid, team);
  EXPECT_EQ(lumbrix::read_image(file).width, 96);
  // Read 4, write 2, as the kernel lets a member of the team open the file.
  const auto rights_of = [&file](uid_t member) {
    const brel::test::Child_Outcome opened = brel::test::as_user(member, team, [&file] {
      return (::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 4 : 0) |
             (::open(file.c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 2 : 0);
    });
    return WIFEXITED(opened.status) ? WEXITSTATUS(opened.status) : -1;
  };
  EXPECT_EQ(rights_of(colleague), 6);
  EXPECT_EQ(rights_of(other_member), 4);
}

// The user's own file in a folder the user may not write, where no file can replace it, is
// written in place (output_file_test.cpp holds how), and the renderer says so in one line.
TEST_F(Renderer, TheUsersOwnFileInAFolderTheUserMayNotWriteIsWrittenInPlaceAndSaidSo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give the test's file to another user";
  }
  fs::permissions(folder_.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  folder_.write_file("mine.png", "the output of an earlier render");
  ASSERT_EQ(::chown(path("mine.png").c_str(), 65534, 65534), 0);
  const brel::test::Child_Outcome outcome = run_as_ordinary_user(
      folder_.path(), {"--demo-size", "96x54", "-o", path("mine.png"), "--quiet"});
  EXPECT_EQ(outcome.output, "lumbrix-render: " + path("mine.png") +
                                " was written in place, as the folder " + folder_.path() +
                                " cannot be written (Permission denied)\n");
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
  EXPECT_EQ(lumbrix::read_image(path("mine.png")).width, 96);
}

// Threads the system will not start for the writer (it maps each one's stack, and fails with
// EAGAIN) leave the render without memory: exit 1, in the words of a lack of memory, nothing
// written. Run as an ordinary user, whose count of threads a limit holds (root's it does not),
// from a limit that stops the render's own threads to one that lets the writer's start.
TEST_F(Renderer, ThreadsTheWriterCannotStartAreALackOfMemory) {
  fs::permissions(folder_.path(), fs::perms::all);
  const std::string in_the_write = "lumbrix-render: out of memory writing " + path("out.exr") +
                                   ": the render needs more memory than there is\n";
  bool write_failed = false;
  bool rendered = false;
  for (rlim_t threads = 2; threads <= 32 && !rendered; ++threads) {
    // A user no other test runs as: the limit counts every process and thread of the user's.
    const brel::test::Child_Outcome outcome = run_as_ordinary_user(
        folder_.path(),
        {"--demo-size", "96x54", "--threads", "4", "-o", path("out.exr"), "--quiet"},
        [&] {
          const rlimit limit{threads, threads};
          ::setrlimit(RLIMIT_NPROC, &limit);
        },
        {48213, 48213});
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
    const int code = WEXITSTATUS(outcome.status);
    rendered = code == 0;
    if (!rendered) {
      EXPECT_EQ(code, 1) << threads << ": " << outcome.output;
      EXPECT_NE(outcome.output.find("out of memory"), std::string::npos) << outcome.output;
      EXPECT_FALSE(fs::exists(path("out.exr"))) << threads;
      write_failed = write_failed || outcome.output == in_the_write;
    }
  }
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(rendered);
}

}  // namespace
