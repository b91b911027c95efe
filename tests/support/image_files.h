#pragma once

// The fixture of the image file tests: a fresh folder, and images that hold every level of
// their depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image_io.h"
#include "support/temporary_folder.h"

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
