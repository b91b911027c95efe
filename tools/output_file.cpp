#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "codecs.h"
#include "image_io.h"

namespace lumbrix {

namespace {

namespace fs = std::filesystem;
using codec::File;
using codec::reason_of;

// The most symbolic links one path may pass through, as the kernel follows them.
constexpr int max_links = 40;

// The file a write to `path` lands in, as opening it with O_CREAT finds it: `path` itself or,
// when it is a symbolic link, the end of its chain of links, whether that exists yet or not
// (the link stays, the file it names is written). Relative links count from the folder that
// holds them. A chain too long to follow is left as it stands, for the system to refuse.
fs::path file_behind(const fs::path& path) {
  fs::path file = path;
  for (int links = 0;; ++links) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) {
      return file;
    }
    if (links == max_links) {
      return path;
    }
    const fs::path target = fs::read_symlink(file, error);
    if (error) {
      return file;
    }
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
}

// The temporary file a write goes to first: hidden, beside the file it replaces (so the rename
// stays on one file system), the extension kept.
fs::path temporary_for(const fs::path& target) {
  fs::path temporary = target;
  // Appended piece by piece: g++ 12 warns falsely about "." + string.
  std::string name = ".";
  name += target.filename().string();
  name += ".";
  name += std::to_string(::getpid());
  name += ".partial";
  temporary.replace_filename(name);
  return temporary;
}

// Refuses to replace an existing file the user may not write, as an image tool opening it for
// writing is refused: by the effective user's own rights (root may write any file that is not
// on a read-only file system). A file that does not exist is for the folder's checks.
void check_may_replace(const std::string& path, const fs::path& file) {
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    throw Image_Error("cannot write " + path + ": " + reason_of(errno));
  }
}

// Creates the temporary file for writing. Replacing `old`, it takes the old file's permission
// bits and, where the process may give them, its owner and group, before any pixel is in it:
// the renamed file is then the user's file as an image tool writing in place would leave it,
// and never more open to others than the old one, even while it is written.
File create_temporary(const fs::path& temporary, const std::string& path, const struct stat* old) {
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    throw Image_Error("cannot write " + path + ": " + reason_of(errno));
  }
  if (old != nullptr) {
    // Only root gives a file away; an owner may still give it one of its own groups.
    if (::fchown(descriptor, old->st_uid, old->st_gid) != 0 &&
        ::fchown(descriptor, static_cast<uid_t>(-1), old->st_gid) != 0) {
      // Neither is allowed: the file stays the user's, in the folder's group.
    }
    // After the owner, whose change clears set-id bits; those are not carried over, as a write
    // by anyone but root clears them.
    ::fchmod(descriptor, old->st_mode & 0777);
  }
  File file(::fdopen(descriptor, "wb"));
  if (!file) {
    const int error = errno;
    ::close(descriptor);
    throw Image_Error("cannot write " + path + ": " + reason_of(error));
  }
  return file;
}

}  // namespace

void check_writable(const std::string& path) {
  image_format_of(path);
  const fs::path target = file_behind(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code error;
  if (!fs::exists(folder, error)) {
    throw Image_Error("cannot write " + path + ": the folder " + folder.string() +
                      " does not exist");
  }
  if (!fs::is_directory(folder, error)) {
    throw Image_Error("cannot write " + path + ": " + folder.string() + " is not a folder");
  }
  if (fs::is_directory(target, error)) {
    throw Image_Error("cannot write " + path + ": it is a folder");
  }
  check_may_replace(path, target);
  // Only creating a file proves it can be done (permissions, read-only file systems).
  const fs::path temporary = temporary_for(target);
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (descriptor < 0 && errno != EEXIST) {
    throw Image_Error("cannot write " + path + ": " + reason_of(errno));
  }
  if (descriptor >= 0) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
  }
}

Output_File::Output_File(const std::string& path) : path_(path) {
  const fs::path target = file_behind(path);
  target_ = target.string();
  temporary_ = temporary_for(target).string();
  struct stat old {};
  const bool replacing = ::stat(target_.c_str(), &old) == 0;
  stream_ = create_temporary(temporary_, path, replacing ? &old : nullptr).release();
}

Output_File::~Output_File() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    ::unlink(temporary_.c_str());
  }
}

void Output_File::fail(int error) const {
  throw Image_Error("cannot write " + path_ + ": " + reason_of(error));
}

void Output_File::commit() {
  std::FILE* stream = stream_;
  stream_ = nullptr;
  if (std::fclose(stream) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    fail(error);
  }
  try {
    // Again at the last moment: the file may have changed hands during the render.
    check_may_replace(path_, target_);
    std::error_code error;
    fs::rename(temporary_, target_, error);
    if (error) {
      throw Image_Error("cannot write " + path_ + ": " + error.message());
    }
  } catch (...) {
    ::unlink(temporary_.c_str());
    throw;
  }
}

std::string temporary_path_of(const std::string& path) {
  return temporary_for(file_behind(path)).string();
}

}  // namespace lumbrix
