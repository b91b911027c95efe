#include "exr_unpack.h"

#include <cstring>
#include <new>

#include "exr_bytes.h"

namespace lumbrix {

namespace {

// The encoders store each byte as the difference from the one before it, plus 128, with the
// even bytes in the first half and the odd ones in the second: undone from `t` into `out`.
void unpredict_and_interleave(uint8_t* t, uint64_t size, uint8_t* out) {
  for (uint64_t i = 1; i < size; ++i) {
    t[i] = static_cast<uint8_t>(t[i - 1] + t[i] - 128);
  }
  const uint8_t* even = t;
  const uint8_t* odd = t + (size + 1) / 2;
  for (uint64_t i = 0; i + 1 < size; i += 2) {
    out[i] = *even++;
    out[i + 1] = *odd++;
  }
  if (size % 2 == 1) {
    out[size - 1] = *even;
  }
}

// Run-length data: a count below 0 is followed by that many bytes as they are, one of 0 or
// above by one byte repeated one time more than the count. The bytes written to `out`, at most
// `room`, or -1 where the data run past their end or past `room`.
int64_t undo_runs(const uint8_t* in, uint64_t size, uint8_t* out, uint64_t room) {
  const uint8_t* const end = in + size;
  uint64_t written = 0;
  while (in < end) {
    const auto count = static_cast<int8_t>(*in++);
    if (count < 0) {
      const auto literal = static_cast<uint64_t>(-count);
      if (static_cast<uint64_t>(end - in) < literal || room - written < literal) {
        return -1;
      }
      std::memcpy(out + written, in, literal);
      in += literal;
      written += literal;
    } else {
      const auto repeats = static_cast<uint64_t>(count) + 1;
      if (in == end || room - written < repeats) {
        return -1;
      }
      std::memset(out + written, *in++, repeats);
      written += repeats;
    }
  }
  return static_cast<int64_t>(written);
}

}  // namespace

Exr_Unpacker::Exr_Unpacker(const Exr_Blocks& blocks) : blocks_(blocks) {
  inflater_ = libdeflate_alloc_decompressor();
  if (inflater_ == nullptr) {
    throw std::bad_alloc();
  }
}

Exr_Unpacker::~Exr_Unpacker() {
  libdeflate_free_decompressor(inflater_);
}

bool Exr_Unpacker::undoes(exr_compression_t compression) {
  switch (compression) {
    case EXR_COMPRESSION_NONE:
    case EXR_COMPRESSION_RLE:
    case EXR_COMPRESSION_ZIPS:
    case EXR_COMPRESSION_ZIP:
    case EXR_COMPRESSION_PXR24:
      return true;
    default:
      return false;
  }
}

std::string Exr_Unpacker::unpack(int64_t index) {
  index_ = index;
  std::string damage = blocks_.locate(index, block_);
  if (!damage.empty()) {
    return damage;
  }
  uint8_t* packed = packed_.at_least(block_.packed_size);
  const int64_t read = blocks_.bytes().read(block_.data_offset, block_.packed_size, packed);
  if (read != static_cast<int64_t>(block_.packed_size)) {
    return blocks_.name(index) + " is damaged: it ends at the end of the file";
  }
  unpacked_ = packed;
  // Data no smaller than its pixels are kept as they are, by every encoder.
  if (block_.packed_size == block_.unpacked_size) {
    return "";
  }
  switch (blocks_.compression()) {
    case EXR_COMPRESSION_RLE:
      damage = undo_run_length();
      break;
    case EXR_COMPRESSION_PXR24:
      damage = undo_pxr24();
      break;
    default:
      damage = undo_zip();
      break;
  }
  return damage.empty() ? "" : blocks_.name(index) + " is damaged: " + damage;
}

std::string Exr_Unpacker::inflate(uint64_t expected) {
  uint8_t* scratch = scratch_.at_least(expected);
  size_t inflated = 0;
  const libdeflate_result result = libdeflate_zlib_decompress(
      inflater_, packed_.get(), block_.packed_size, scratch, expected, &inflated);
  const std::string data = std::string("its ") + compression_name(blocks_.compression()) + " data";
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
    return data + " inflate to more than the " + std::to_string(expected) +
           " bytes its pixels take";
  }
  if (result != LIBDEFLATE_SUCCESS) {
    return data + " do not inflate";
  }
  if (inflated != expected) {
    return data + " inflate to " + std::to_string(inflated) + " bytes where its pixels take " +
           std::to_string(expected);
  }
  return "";
}

std::string Exr_Unpacker::undo_zip() {
  std::string damage = inflate(block_.unpacked_size);
  if (damage.empty()) {
    uint8_t* undone = undone_.at_least(block_.unpacked_size);
    unpredict_and_interleave(scratch_.get(), block_.unpacked_size, undone);
    unpacked_ = undone;
  }
  return damage;
}

std::string Exr_Unpacker::undo_run_length() {
  uint8_t* scratch = scratch_.at_least(block_.unpacked_size);
  const int64_t undone =
      undo_runs(packed_.get(), block_.packed_size, scratch, block_.unpacked_size);
  if (undone < 0) {
    return "its RLE data run past their end or past the " + std::to_string(block_.unpacked_size) +
           " bytes its pixels take";
  }
  if (static_cast<uint64_t>(undone) != block_.unpacked_size) {
    return "its RLE data undo to " + std::to_string(undone) + " bytes where its pixels take " +
           std::to_string(block_.unpacked_size);
  }
  uint8_t* out = undone_.at_least(block_.unpacked_size);
  unpredict_and_interleave(scratch, block_.unpacked_size, out);
  unpacked_ = out;
  return "";
}

// PXR24 deflates, line by line and channel by channel, each sample's difference from the one
// before it, cut into planes of its bytes, most significant first: two for a half, four for an
// unsigned integer, and three for a float, whose last 8 bits of mantissa it dropped.
std::string Exr_Unpacker::undo_pxr24() {
  const auto [left, top] = blocks_.corner(index_);
  const auto type_of = [this](int c) { return blocks_.channels().entries[c].pixel_type; };
  uint64_t planes = 0;
  for (int64_t y = top; y < top + block_.height; ++y) {
    for (int c = 0; c < blocks_.channels().num_channels; ++c) {
      const uint64_t samples = samples_on_row(blocks_.channels().entries[c], y, left, block_.width);
      planes += samples * (type_of(c) == EXR_PIXEL_HALF    ? 2
                           : type_of(c) == EXR_PIXEL_FLOAT ? 3
                                                           : 4);
    }
  }
  std::string damage = inflate(planes);
  if (!damage.empty()) {
    return damage;
  }
  const uint8_t* in = scratch_.get();
  uint8_t* const start = undone_.at_least(block_.unpacked_size);
  uint8_t* out = start;
  for (int64_t y = top; y < top + block_.height; ++y) {
    for (int c = 0; c < blocks_.channels().num_channels; ++c) {
      const int64_t samples = samples_on_row(blocks_.channels().entries[c], y, left, block_.width);
      const int bytes = type_of(c) == EXR_PIXEL_HALF ? 2 : 4;
      const int cut = type_of(c) == EXR_PIXEL_HALF ? 2 : type_of(c) == EXR_PIXEL_FLOAT ? 3 : 4;
      if (static_cast<uint64_t>(out - start) + static_cast<uint64_t>(samples * bytes) >
          block_.unpacked_size) {
        return "its PXR24 samples are more than its pixels take";
      }
      uint32_t pixel = 0;
      for (int64_t i = 0; i < samples; ++i) {
        uint32_t difference = 0;
        for (int b = 0; b < cut; ++b) {
          difference = difference << 8 | in[b * samples + i];
        }
        // Halves hold their 16 bits at the bottom, the others theirs at the top.
        pixel += bytes == 2 ? difference : difference << (8 * (4 - cut));
        for (int b = 0; b < bytes; ++b) {
          *out++ = static_cast<uint8_t>(pixel >> (8 * b));
        }
      }
      in += samples * cut;
    }
  }
  if (static_cast<uint64_t>(out - start) != block_.unpacked_size) {
    return "its PXR24 samples are fewer than its pixels take";
  }
  unpacked_ = start;
  return "";
}

}  // namespace lumbrix
