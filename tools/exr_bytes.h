#pragma once

// The bytes of an EXR file, as both OpenEXR libraries read them. The file is opened once: a
// regular file is then read where asked, by any thread; anything else (a FIFO, a pipe, a
// terminal), which gives its bytes only once and in order, is read whole into memory first.
// Opening a FIFO a second time by its name would wait for a writer that has gone.

#include <OpenEXR/ImfIO.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumbrix {

class Exr_Bytes {
 public:
  // Throws Image_Error: "cannot read PATH: " and the reason.
  explicit Exr_Bytes(const std::string& path);
  ~Exr_Bytes();
  Exr_Bytes(const Exr_Bytes&) = delete;
  Exr_Bytes& operator=(const Exr_Bytes&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

  // Up to `count` bytes from `offset` into `into`: how many there were (fewer only at the end),
  // or -1 with errno set.
  int64_t read(uint64_t offset, uint64_t count, void* into) const;

 private:
  std::string path_;
  int descriptor_ = -1;      // a regular file's, read in place
  std::vector<char> whole_;  // anything else's bytes
  uint64_t size_ = 0;
};

// The C++ library's view of the bytes: a position of its own, so that every reader of the
// file may have one. Reading past the end fails as the library's own file streams fail.
class Exr_Stream final : public Imf::IStream {
 public:
  explicit Exr_Stream(const Exr_Bytes& bytes);

  bool read(char c[], int n) override;
  uint64_t tellg() override { return position_; }
  void seekg(uint64_t position) override { position_ = position; }

 private:
  const Exr_Bytes& bytes_;
  uint64_t position_ = 0;
};

}  // namespace lumbrix
