#pragma once

// The fixture of the image file tests: a fresh folder, and images that hold every level of
// their depth.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "support/temporary_folder.h"
#include "workers.h"

namespace brel::test {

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

// Reads `file` on `workers` with at most `more` bytes of memory beyond what the process holds,
// and ends the process: status 2 and the message on the standard error when it is refused, 0
// when read.
[[noreturn]] inline void read_with_more_memory_limited(const std::string& file, rlim_t more,
                                                       int64_t workers = 1) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line) && line.rfind("VmData:", 0) != 0) {
  }
  const rlim_t limit = std::stoull(line.substr(7)) * 1024 + more;
  const rlimit data{limit, limit};
  setrlimit(RLIMIT_DATA, &data);
  try {
    lumbrix::Workers pool(workers);
    const std::unique_ptr<lumbrix::Image_Reader> reader = lumbrix::open_image(file, &pool);
    reader->read_rows(reader->layout().height, [](int64_t, const float*) {});
  } catch (const lumbrix::Image_Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(2);
  }
  std::_Exit(0);
}

// The names in `folder`, sorted.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brel::test
