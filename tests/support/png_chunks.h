#pragma once

// PNG files taken apart and put together again by the byte, for tests that damage them.

#include <zlib.h>

#include <cstdint>
#include <string>

namespace brel::test {

inline std::string big_endian(uint32_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes += static_cast<char>(value >> shift);
  }
  return bytes;
}

// A chunk from its type and data: its length in front, its checksum behind.
inline std::string png_chunk(const std::string& type_and_data) {
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), type_and_data.size());
  return big_endian(static_cast<uint32_t>(type_and_data.size() - 4)) + type_and_data +
         big_endian(static_cast<uint32_t>(crc));
}

// `png` with the checksum of its compressed stream wrong and alone in a last image data chunk of
// its own, every chunk's checksum right: a decoder meets the damage only after the last row.
// `png` ends as encoders end it, with its image data then IEND.
inline std::string with_bad_stream_checksum(const std::string& png) {
  const size_t type = png.rfind("IDAT");      // of the last image data chunk
  const size_t stream_end = png.size() - 16;  // before that chunk's checksum and IEND
  std::string checksum = png.substr(stream_end - 4, 4);
  checksum[3] = static_cast<char>(checksum[3] ^ 0x5A);
  return png.substr(0, type - 4) + png_chunk(png.substr(type, stream_end - 4 - type)) +
         png_chunk("IDAT" + checksum) + png.substr(png.size() - 12);
}

// The kinds of damage a PNG file meets, each a copy of `png` (as encoders end it, with its image
// data then IEND): the stream's checksum wrong, the last image data chunk's CRC wrong, the file
// cut in the middle, and IEND missing.
struct Damaged_Pngs {
  std::string bad_stream_checksum, bad_crc, cut, no_end;
};

inline Damaged_Pngs damaged_copies(const std::string& png) {
  std::string bad_crc = png;
  bad_crc[png.size() - 16] ^= 0x5A;  // the last image data chunk's, before IEND's 12 bytes
  return {with_bad_stream_checksum(png), bad_crc, png.substr(0, png.size() / 2),
          png.substr(0, png.size() - 12)};
}

}  // namespace brel::test
