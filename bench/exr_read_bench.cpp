// Reading a UHD frame of RGBA halves from an EXR file as the renderer reads its input: every
// block judged, then decoded on the pool and handed out row by row into a float frame.
// Arguments: the compression (OpenEXR's numbering: 0 none, 1 RLE, 2 ZIPS, 3 ZIP, 4 PIZ,
// 5 PXR24, 6 B44, 7 B44A, 8 DWAA, 9 DWAB) and the threads, one or all. The files are written
// once into TMPDIR (or /tmp) and read from its page cache.

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "image_io.h"
#include "workers.h"

namespace {

namespace fs = std::filesystem;

constexpr int width = 3840;
constexpr int height = 2160;

// A rendered frame: smooth shading, edges and a little grain, as a compositor would write it.
std::vector<Imf::Rgba> frame() {
  std::vector<Imf::Rgba> pixels(static_cast<size_t>(width) * height);
  uint32_t grain = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      grain = grain * 1103515245u + 12345u;
      const float noise = static_cast<float>(grain >> 24) / 2560.0f;
      const float u = static_cast<float>(x) / width, v = static_cast<float>(y) / height;
      const float edge = (x / 480 + y / 270) % 2 == 0 ? 0.1f : 0.0f;
      pixels[static_cast<size_t>(y) * width + x] =
          Imf::Rgba(0.5f + 0.4f * std::sin(u * 20) * v + edge + noise, u * v + noise,
                    0.3f + 0.2f * std::cos(v * 13) + noise, 1.0f);
    }
  }
  return pixels;
}

// The file of each compression, written on first use into a folder removed at exit.
class Frame_Files {
 public:
  Frame_Files() {
    std::string name = (fs::temp_directory_path() / "lumbrix_bench_XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) {
      folder_ = name;
    }
  }
  ~Frame_Files() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  const std::string& of(int compression) {
    auto [at, added] =
        files_.try_emplace(compression, folder_ + "/frame" + std::to_string(compression) + ".exr");
    if (added) {
      static const std::vector<Imf::Rgba> pixels = frame();
      Imf::Header header(width, height);
      header.compression() = static_cast<Imf::Compression>(compression);
      Imf::RgbaOutputFile out(at->second.c_str(), header, Imf::WRITE_RGBA);
      out.setFrameBuffer(pixels.data(), 1, width);
      out.writePixels(height);
    }
    return at->second;
  }

 private:
  std::string folder_;
  std::map<int, std::string> files_;
};

void BM_read_uhd_exr(benchmark::State& state) {
  static Frame_Files files;
  const std::string& file = files.of(static_cast<int>(state.range(0)));
  lumbrix::Workers pool(state.range(1));
  std::vector<float> frame(static_cast<size_t>(width) * height * 4);
  for (auto _ : state) {
    const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file, &pool);
    reader->read_rows(height, [&](int64_t y, const float* rgba) {
      std::copy_n(rgba, width * 4, frame.data() + y * width * 4);
    });
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_read_uhd_exr)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1),
                   {1, std::max<int64_t>(1, std::thread::hardware_concurrency())}})
    ->ArgNames({"compression", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
