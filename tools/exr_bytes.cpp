/*
 * Gives an EXR file's bytes to readers by offset. A regular file keeps its descriptor open and
 * each read uses pread at the asked offset, so no file position is shared between callers. Any
 * other file is read whole into memory, its descriptor closed, and reads copy from there.
 * Exr_Stream puts a private position over one shared Exr_Bytes, so each library reader keeps its
 * own.
 */
#include "exr_bytes.h"

#include <Iex.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "codecs.h"
#include "image_io.h"

namespace lumbrix {

Exr_Bytes::Exr_Bytes(const std::string& path) : path_(path) {
  const auto refuse = [&path](int error) {
    throw Image_Error("cannot read " + path + ": " + codec::reason_of(error));
  };
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0) {
    const int error = errno;
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    refuse(error);
  }
  if (S_ISREG(status.st_mode)) {
    size_ = static_cast<uint64_t>(status.st_size);
    return;
  }
  // Held as long as the stream lasts: what it holds is what it costs.
  for (;;) {
    const size_t held = whole_.size();
    // The buffer doubles each pass, starting at 64 KiB: 0 grows to 65536, then 65536 to 131072, so
    // the number of reads grows only logarithmically with the stream's length.
    whole_.resize(std::max<size_t>(held * 2, 1 << 16));
    const ssize_t got = ::read(descriptor_, whole_.data() + held, whole_.size() - held);
    if (got < 0 && errno == EINTR) {
      whole_.resize(held);
      continue;
    }
    // A result of 0 is the end of the stream. errno is saved before resize or close can change it.
    if (got <= 0) {
      const int error = errno;
      whole_.resize(held);
      if (got < 0) {
        ::close(std::exchange(descriptor_, -1));
        refuse(error);
      }
      break;
    }
    whole_.resize(held + static_cast<size_t>(got));
  }
  whole_.shrink_to_fit();
  size_ = whole_.size();
  ::close(std::exchange(descriptor_, -1));
}

Exr_Bytes::~Exr_Bytes() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

int64_t Exr_Bytes::read(uint64_t offset, uint64_t count, void* into) const {
  if (offset >= size_) {
    return 0;
  }
  // The count is clamped to what remains: with size 100, offset 90 and count 20, 10 bytes are
  // read.
  count = std::min(count, size_ - offset);
  // A descriptor of -1 means the constructor read the bytes into memory.
  if (descriptor_ < 0) {
    std::memcpy(into, whole_.data() + offset, count);
    return static_cast<int64_t>(count);
  }
  uint64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(descriptor_, static_cast<char*>(into) + done, count - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;  // the file was cut short meanwhile
    }
    done += static_cast<uint64_t>(got);
  }
  return static_cast<int64_t>(done);
}

Exr_Stream::Exr_Stream(const Exr_Bytes& bytes)
    : Imf::IStream(bytes.path().c_str()), bytes_(bytes) {}

bool Exr_Stream::read(char c[], int n) {
  const int64_t got = bytes_.read(position_, static_cast<uint64_t>(std::max(n, 0)), c);
  if (got < 0) {
    Iex::throwErrnoExc();
  }
  position_ += static_cast<uint64_t>(got);
  if (got < n) {
    throw Iex::InputExc("Early end of file: read " + std::to_string(got) + " out of " +
                        std::to_string(n) + " requested bytes.");
  }
  // A full read returns whether any bytes remain beyond the new position.
  return position_ < bytes_.size();
}

}  // namespace lumbrix
