#pragma once

// The file an image is written to, as image tools write it: never half-written in the user's
// place, and never through a name someone else could have made first.

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "signal_cleanup.h"

namespace lumbrix {

// Names for the hidden temporary file, a new one each call.
using Temporary_Names = std::function<std::string()>;

// `count` letters and digits from the system's random source.
std::string random_characters(int count);

// ".lumbrix-" and twelve random letters and digits, ".partial": hidden, unguessable, and short
// whatever the output's name.
std::string random_temporary_name();

// Checks before any work that `path` has a known format and can be written as Output_File
// will write it, the final rename included; throws Image_Error naming the path and the reason.
// Where the file system makes no file without a name, the file that proves one can be made
// beside the output is named by `names`, and removed even by a signal.
void check_writable(const std::string& path, const Temporary_Names& names = random_temporary_name);

// An image file being written. A symbolic link is written through to the file it names, which
// is made if missing, and the link stays.
//
// A regular file, or a name not taken yet, is written to a hidden temporary file in the same
// folder and renamed over it by commit(), so a failed or interrupted write leaves the old file
// as it was; the new file keeps the old one's permissions (from the start), and its owner and
// group where the process may give them. The temporary file is made under a name nothing has:
// a file or link someone else put in the folder is never opened, followed or removed. While it
// exists a signal that ends the process removes it (signal_cleanup.h).
//
// A device or a FIFO, or a pipe or a terminal a link in /proc leads to (/dev/stdout), is written
// in place, as image tools write them: opened for writing and streamed into, with no temporary
// file and no rename. So is a regular file that cannot be replaced: one a link in /proc leads to
// (/dev/fd/N), whose holder keeps reading that file; one mounted on its name (a container's
// bound file); and the user's own file in a folder the user may not write. Such a file gets its
// new image only once the image is whole: it is encoded first into a file with no name (in the
// temporary folder, else in memory) and copied in by commit(), so a failed or interrupted
// render leaves the old image as it was.
class Output_File {
 public:
  // Opens `path` for writing; throws Image_Error naming it and the reason. `names` gives the
  // temporary file's name, another one as long as the name is taken.
  explicit Output_File(const std::string& path,
                       const Temporary_Names& names = random_temporary_name);
  // Without commit(), the temporary file goes and the output stays as it was.
  ~Output_File();
  Output_File(const Output_File&) = delete;
  Output_File& operator=(const Output_File&) = delete;

  // The user's name for the output, for messages.
  const std::string& path() const { return path_; }
  std::FILE* stream() const { return stream_; }
  // Whether the stream can seek back: not into a FIFO, a socket or a terminal.
  bool seekable() const { return seekable_; }
  // The hidden file written first, beside the file it replaces; empty when the output is
  // written in place.
  std::string temporary() const;
  // What the user should know about how the file is written, a line each: that the user's file
  // in a folder the user may not write is written in place.
  const std::vector<std::string>& notes() const { return notes_; }

  // Throws Image_Error: "cannot write PATH: " and the reason for `error`, an errno value.
  [[noreturn]] void fail(int error) const;

  // Completes the output: the temporary file, written whole, takes the output's place.
  void commit();

 private:
  void open(const Temporary_Names& names);
  void close();
  int open_named(struct stat& found) const;
  void write_into(int descriptor);
  int create_temporary(const Temporary_Names& names, const struct stat* old);
  void give_access(int descriptor, const struct stat& old) const;
  void adopt(int descriptor);
  bool holds_temporary() const;
  void discard_temporary();
  void copy_in(std::FILE* staged);
  void sync_folder() const;
  [[noreturn]] void refuse(const std::string& reason) const;

  std::string path_;
  std::string folder_path_;  // of the file behind any links
  int folder_ = -1;          // that folder, open for the calls relative to it
  std::string name_;         // the file's name in it
  std::string temporary_;    // the temporary file's name in it, empty when none
  struct stat written_ {};   // the temporary file as made, to know it from any other
  std::optional<Removed_On_Signal> removal_;
  int target_ = -1;  // a regular file written in place, while its image is staged in stream_
  std::FILE* stream_ = nullptr;
  bool seekable_ = true;
  std::vector<std::string> notes_;
};

}  // namespace lumbrix
