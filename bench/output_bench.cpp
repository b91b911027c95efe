// Writing a UHD render to a file as the renderer writes it: encoded on every core into a hidden
// temporary file, flushed to the disk, and renamed over the previous frame, whose folder is then
// flushed too. Argument: 0 for a 16-bit PNG, 1 for a float EXR. The files go to TMPDIR (or
// /tmp), whose disk the figures are of.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "image_io.h"
#include "workers.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t width = 3840;
constexpr int64_t height = 2160;

// A depth-like frame: smooth slopes with a fine ripple, as compressible as a render is.
void row_of(int64_t y, float* rgba) {
  for (int64_t x = 0; x < width; ++x) {
    const float depth = 0.5f + 0.4f * std::sin(x * 0.003f) * std::cos(y * 0.004f) +
                        0.01f * std::sin(x * 0.9f + y * 0.7f);
    std::fill_n(rgba + x * 4, 3, depth);
    rgba[x * 4 + 3] = 1.0f;
  }
}

void BM_write_uhd_frame(benchmark::State& state) {
  const bool exr = state.range(0) == 1;
  std::string folder = (fs::temp_directory_path() / "lumbrix_bench_XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no folder for the files");
    return;
  }
  const std::string path = folder + (exr ? "/frame.exr" : "/frame.png");
  lumbrix::Image_Layout layout;
  layout.width = width;
  layout.height = height;
  layout.bits = exr ? 32 : 16;
  lumbrix::Workers pool(std::max(1u, std::thread::hardware_concurrency()));
  lumbrix::write_image(path, layout, row_of, &pool);  // the frame each write replaces
  for (auto _ : state) {
    lumbrix::write_image(path, layout, row_of, &pool);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  fs::remove_all(folder);
}
BENCHMARK(BM_write_uhd_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
