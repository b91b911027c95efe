#include "exr_dwa_layout.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "exr_blocks.h"
#include "exr_bytes.h"

namespace lumbrix {

namespace {

// How the decoder treats a channel: by a lossy transform of 8 x 8 pixel blocks, by run-length,
// or as any other data.
enum class Scheme { other = 0, lossy = 1, run_length = 2 };

// One of the rules that give a channel its scheme, by the last part of its name and its type.
struct Rule {
  std::string suffix;
  Scheme scheme = Scheme::other;
  exr_pixel_type_t type = EXR_PIXEL_HALF;
  bool any_case = false;

  bool matches(std::string suffix_of_name, exr_pixel_type_t channel_type) const {
    if (type != channel_type) {
      return false;
    }
    if (any_case) {
      std::transform(suffix_of_name.begin(), suffix_of_name.end(), suffix_of_name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return suffix_of_name == suffix;
  }
};

// The rules of blocks written before the rules were stored in each block.
std::vector<Rule> older_rules() {
  std::vector<Rule> rules;
  for (const char* suffix :
       {"r", "red", "g", "grn", "green", "b", "blu", "blue", "y", "by", "ry"}) {
    for (const exr_pixel_type_t type : {EXR_PIXEL_HALF, EXR_PIXEL_FLOAT}) {
      rules.push_back({suffix, Scheme::lossy, type, true});
    }
  }
  for (const exr_pixel_type_t type : {EXR_PIXEL_UINT, EXR_PIXEL_HALF, EXR_PIXEL_FLOAT}) {
    rules.push_back({"a", Scheme::run_length, type, true});
  }
  return rules;
}

// Reads the rules stored at `at` in `ruleSize` bytes, the size's own two included, as the
// decoder reads them; false where the decoder refuses them.
bool read_rules(const unsigned char* at, const unsigned char* end, uint16_t size,
                std::vector<Rule>& rules) {
  size = static_cast<uint16_t>(size - 2);
  while (size > 0) {
    // A name of at most 255 characters and its terminating zero, then a byte of scheme, set
    // and case, and a byte of type.
    std::string suffix;
    for (int left = std::min<int>(size, 255); left >= 0; --left) {
      if (at >= end) {
        return false;
      }
      const char c = static_cast<char>(*at++);
      if (c == '\0') {
        break;
      }
      suffix += c;
    }
    if (size < suffix.size() + 3 || end - at < 2) {
      return false;
    }
    const auto flags = static_cast<signed char>(*at++);
    const auto type = static_cast<signed char>(*at++);
    const int colour = (flags >> 4) - 1;
    const int scheme = (flags >> 2) & 3;
    if (colour < -1 || colour >= 3 || scheme >= 3 || type < 0 || type > EXR_PIXEL_FLOAT) {
      return false;
    }
    rules.push_back({suffix, static_cast<Scheme>(scheme), static_cast<exr_pixel_type_t>(type),
                     (flags & 1) != 0});
    size = static_cast<uint16_t>(size - (suffix.size() + 3));
  }
  return true;
}

uint64_t little_endian_64(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | at[i];
  }
  return value;
}

// The sizes the block's header holds, in the order it holds them.
enum Size {
  version,
  other_bytes,
  other_packed,
  ac_packed,
  dc_packed,
  run_length_packed,
  run_length_unpacked,
  run_length_bytes,
  ac_count,
  dc_count,
  ac_compression,
  sizes
};

}  // namespace

std::string dwa_layout_damage(const Exr_Bytes& bytes, const exr_chunk_info_t& block,
                              const exr_attr_chlist_t& channels, int64_t left, int64_t top) {
  // The sizes, then at most the rules' size and 65,535 bytes of rules.
  constexpr uint64_t header = sizes * 8;
  std::vector<unsigned char> head(std::min<uint64_t>(block.packed_size, header + 2 + 65535));
  if (head.size() < header || bytes.read(block.data_offset, head.size(), head.data()) !=
                                  static_cast<int64_t>(head.size())) {
    return "";
  }
  std::array<uint64_t, sizes> size{};
  for (int i = 0; i < sizes; ++i) {
    size[i] = little_endian_64(head.data() + i * 8);
    if (static_cast<int64_t>(size[i]) < 0) {
      return "";
    }
  }
  std::vector<Rule> rules;
  uint64_t rules_size = 0;
  if (size[version] > 2) {
    return "";
  }
  if (size[version] < 2) {
    rules = older_rules();
  } else {
    if (head.size() < header + 2) {
      return "";
    }
    const auto stored = static_cast<uint16_t>(head[header] | head[header + 1] << 8);
    if (stored < 2 ||
        !read_rules(head.data() + header + 2, head.data() + head.size(), stored, rules)) {
      return "";
    }
    rules_size = stored;
  }

  // What the block's pixels take, channel by channel.
  uint64_t dc_needed = 0, run_length_needed = 0, other_needed = 0;
  for (int c = 0; c < channels.num_channels; ++c) {
    const exr_attr_chlist_entry_t& channel = channels.entries[c];
    const std::string name(channel.name.str, static_cast<size_t>(channel.name.length));
    const size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos ? name : name.substr(dot + 1);
    Scheme scheme = Scheme::other;
    for (const Rule& rule : rules) {  // the last rule that matches holds
      if (rule.matches(suffix, channel.pixel_type)) {
        scheme = rule.scheme;
      }
    }
    const uint64_t width =
        static_cast<uint64_t>(samples_between(channel.x_sampling, left, left + block.width - 1));
    const uint64_t height =
        static_cast<uint64_t>(samples_between(channel.y_sampling, top, top + block.height - 1));
    const uint64_t sample_bytes = channel.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
    switch (scheme) {
      case Scheme::lossy:
        dc_needed += (width + 7) / 8 * ((height + 7) / 8);
        break;
      case Scheme::run_length:
        run_length_needed += width * height * sample_bytes;
        break;
      case Scheme::other:
        other_needed += width * height * sample_bytes;
        break;
    }
  }
  if (size[dc_count] != dc_needed) {
    return "it holds " + std::to_string(size[dc_count]) +
           " blocks of 8 x 8 pixels of DWA's lossy channels where its pixels take " +
           std::to_string(dc_needed);
  }
  if (size[run_length_bytes] != run_length_needed) {
    return "it holds " + std::to_string(size[run_length_bytes]) +
           " bytes of DWA's run-length channels where its pixels take " +
           std::to_string(run_length_needed);
  }
  if (size[other_bytes] != other_needed) {
    return "it holds " + std::to_string(size[other_bytes]) +
           " bytes of DWA's other channels where its pixels take " + std::to_string(other_needed);
  }
  if (other_needed == 0) {
    return "";
  }
  // The decoder inflates the other channels into a buffer of the size the header says and takes
  // the rest of their pixels from it, whatever the stream held: they are inflated here first.
  const uint64_t at = header + rules_size;
  if (size[other_packed] == 0 ||
      size[other_packed] > block.packed_size - std::min(at, block.packed_size)) {
    return "its DWA data hold no other channels where its pixels take " +
           std::to_string(other_needed) + " bytes";
  }
  std::vector<unsigned char> packed(size[other_packed]);
  std::vector<unsigned char> other(other_needed);
  uLongf inflated = static_cast<uLongf>(other.size());
  if (bytes.read(block.data_offset + at, packed.size(), packed.data()) !=
          static_cast<int64_t>(packed.size()) ||
      ::uncompress(other.data(), &inflated, packed.data(), static_cast<uLong>(packed.size())) !=
          Z_OK ||
      inflated != other_needed) {
    return "its DWA data of other channels do not inflate to the " + std::to_string(other_needed) +
           " bytes its pixels take";
  }
  return "";
}

}  // namespace lumbrix
