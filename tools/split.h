#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace lumbrix {

// The parts of `text` between the `separator`s; a separator at the end ends the last part.
inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

}  // namespace lumbrix
