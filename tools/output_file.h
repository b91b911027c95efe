#pragma once

// The file an image is written to, as image tools write it: never half-written in the user's
// place, and never through a name someone else can plant.

#include <cstdio>
#include <string>

namespace lumbrix {

// Checks before any work that `path` has a known format and can be written as Output_File
// will write it; throws Image_Error naming the path and the reason.
void check_writable(const std::string& path);

// An image file being written. A symbolic link is written through to the file it names, which
// is made if missing, and the link stays.
//
// A regular file, or a name not taken yet, is written to a hidden temporary file beside it and
// renamed over it by commit(), so a failed or interrupted write leaves the old file as it was;
// the new file keeps the old one's permissions, and its owner and group where the process may
// give them.
class Output_File {
 public:
  // Opens `path` for writing; throws Image_Error naming it and the reason.
  explicit Output_File(const std::string& path);
  // Without commit(), the temporary file goes and the output stays as it was.
  ~Output_File();
  Output_File(const Output_File&) = delete;
  Output_File& operator=(const Output_File&) = delete;

  // The user's name for the output, for messages.
  const std::string& path() const { return path_; }
  std::FILE* stream() const { return stream_; }
  // The hidden file written first; empty when the output is written in place.
  const std::string& temporary() const { return temporary_; }

  // Throws Image_Error: "cannot write PATH: " and the reason for `error`, an errno value.
  [[noreturn]] void fail(int error) const;

  // Completes the output: the temporary file, written whole, takes the output's place.
  void commit();

 private:
  std::string path_;
  std::string target_;  // the file behind any links
  std::string temporary_;
  std::FILE* stream_ = nullptr;
};

}  // namespace lumbrix
