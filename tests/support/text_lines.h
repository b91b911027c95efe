#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brel::test {

// The lines of a text, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whether a text is a date in the form the compiler writes a build date: "Dec 10 2026", or
// "Dec  9 2026" with the day's tens as a space.
inline bool is_build_date(std::string_view text) {
  const auto upper = [&](size_t i) { return std::isupper(static_cast<unsigned char>(text[i])); };
  const auto lower = [&](size_t i) { return std::islower(static_cast<unsigned char>(text[i])); };
  const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])); };
  return text.size() == 11 && upper(0) && lower(1) && lower(2) && text[3] == ' ' &&
         (text[4] == ' ' || (text[4] >= '1' && text[4] <= '3')) && digit(5) && text[6] == ' ' &&
         digit(7) && digit(8) && digit(9) && digit(10);
}

}  // namespace brel::test
