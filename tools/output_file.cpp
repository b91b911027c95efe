#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>

#include "codecs.h"
#include "image_io.h"

namespace lumbrix {

namespace {

namespace fs = std::filesystem;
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

fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

// Why no file can be made in `folder`: a folder the user may not write is named as what
// stops the write, not the output, which may well be writable itself.
std::string making_refused(const std::string& folder, int error) {
  if (error == EACCES) {
    return "the folder " + folder + " cannot be written (" + reason_of(error) + ")";
  }
  return reason_of(error);
}

// Why a finished file could not be renamed over `file` in `folder`, or nothing: in a sticky
// folder (such as /tmp) only the owner of the file or of the folder, or root, may replace a
// file, however open the file's own permissions are.
std::optional<std::string> sticky_refusal(const std::string& folder_path, const struct stat& folder,
                                          const struct stat& file) {
  const uid_t user = ::geteuid();
  if ((folder.st_mode & S_ISVTX) == 0 || user == 0 || user == file.st_uid ||
      user == folder.st_uid) {
    return std::nullopt;
  }
  return reason_of(EPERM) + " (in the sticky folder " + folder_path +
         " only the file's owner may replace it)";
}

// Refuses to replace an existing file the user may not write, as an image tool opening it for
// writing is refused: by the effective user's own rights (root may write any file that is not
// on a read-only file system). A file that does not exist is for the folder's checks.
void check_may_replace(const std::string& path, int folder, const std::string& name) {
  if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    throw Image_Error("cannot write " + path + ": " + reason_of(errno));
  }
}

// Makes a file no one else has made under the same name, in `folder`: O_EXCL opens no file or
// link that is already there, and O_NOFOLLOW says so for links too. A taken name is tried again
// under another; the descriptor, or -1 with errno set.
int create_new(int folder, const Temporary_Names& names, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = names();
    const int descriptor =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor >= 0 || errno != EEXIST) {
      return descriptor;
    }
  }
  return -1;  // errno is EEXIST
}

// Whether a file can be made in `folder`, proved by making one: permissions, read-only file
// systems and full inode tables all show. The file has no name where the file system allows
// (O_TMPFILE), so nothing appears in the folder even for a moment. 0, or an errno value.
int making_files_fails(int folder) {
  int descriptor = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name;
    descriptor = create_new(folder, random_temporary_name, 0600, name);
    if (descriptor >= 0) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
  if (descriptor < 0) {
    return errno;
  }
  ::close(descriptor);
  return 0;
}

// Whether `path` is, links followed, a device, a FIFO or a socket, which are written in place.
bool written_in_place(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

}  // namespace

std::string random_temporary_name() {
  static constexpr char symbols[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;  // the system's random source
  std::uniform_int_distribution<int> pick(0, sizeof symbols - 2);
  std::string name = ".lumbrix-";
  for (int i = 0; i < 12; ++i) {
    name += symbols[pick(random)];
  }
  return name + ".partial";
}

void check_writable(const std::string& path) {
  image_format_of(path);
  const auto refuse = [&path](const std::string& reason) {
    throw Image_Error("cannot write " + path + ": " + reason);
  };
  if (written_in_place(path)) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      refuse(reason_of(errno));
    }
    return;  // the right to write it is all it takes
  }
  const fs::path target = file_behind(path);
  const fs::path folder = folder_of(target);
  struct stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) != 0) {
    refuse(errno == ENOENT ? "the folder " + folder.string() + " does not exist"
                           : reason_of(errno));
  }
  if (!S_ISDIR(folder_status.st_mode)) {
    refuse(folder.string() + " is not a folder");
  }
  check_may_replace(path, AT_FDCWD, target);
  struct stat file {};
  if (::stat(target.c_str(), &file) == 0) {
    if (S_ISDIR(file.st_mode)) {
      refuse("it is a folder");
    }
    if (const auto sticky = sticky_refusal(folder.string(), folder_status, file)) {
      refuse(*sticky);
    }
  }
  const int descriptor = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    refuse(reason_of(errno));
  }
  const int error = making_files_fails(descriptor);
  ::close(descriptor);
  if (error != 0) {
    refuse(making_refused(folder.string(), error));
  }
}

Output_File::Output_File(const std::string& path, const Temporary_Names& names) : path_(path) {
  try {
    open(names);
  } catch (...) {
    close();
    throw;
  }
}

Output_File::~Output_File() {
  close();
}

void Output_File::open(const Temporary_Names& names) {
  // Followed by the system first: a link to what no path names, as /dev/stdout leads to a pipe
  // through /proc, is written into too.
  if (written_in_place(path_) && open_in_place(AT_FDCWD, path_)) {
    return;
  }
  const fs::path target = file_behind(path_);
  folder_path_ = folder_of(target).string();
  name_ = target.filename().string();
  folder_ = ::open(folder_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    fail(errno);
  }
  struct stat old {};
  const bool exists = ::fstatat(folder_, name_.c_str(), &old, 0) == 0;
  if (exists && S_ISDIR(old.st_mode)) {
    refuse("it is a folder");
  }
  if (exists && !S_ISREG(old.st_mode) && open_in_place(folder_, name_)) {
    return;
  }
  create_temporary(names, exists ? &old : nullptr);
}

void Output_File::close() {
  if (stream_ != nullptr) {
    std::fclose(std::exchange(stream_, nullptr));
  }
  discard_temporary();
  if (folder_ >= 0) {
    ::close(std::exchange(folder_, -1));
  }
}

std::string Output_File::temporary() const {
  return temporary_.empty() ? "" : folder_path_ + "/" + temporary_;
}

void Output_File::fail(int error) const {
  refuse(reason_of(error));
}

void Output_File::refuse(const std::string& reason) const {
  throw Image_Error("cannot write " + path_ + ": " + reason);
}

// Renaming a temporary file over a device or a FIFO would replace it with a regular file (a
// link to /dev/null would replace the system's /dev/null) and a FIFO's reader would get
// nothing, so they are written into instead. Whatever is there is opened only once it is known
// not to be a regular file: one put in its place meanwhile is replaced as regular files are.
bool Output_File::open_in_place(int folder, const std::string& name) {
  const int descriptor = ::openat(folder, name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    fail(errno);
  }
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0 || S_ISREG(opened.st_mode)) {
    ::close(descriptor);
    return false;
  }
  seekable_ = ::lseek(descriptor, 0, SEEK_CUR) >= 0;
  adopt(descriptor);
  return true;
}

// Replacing `old`, the temporary file is private from the start and takes the old file's
// permission bits and, where the process may give them, its owner and group before any pixel is
// in it: the renamed file is then the user's file as an image tool writing in place would
// leave it, and never more open to others than the old one, even while it is written.
void Output_File::create_temporary(const Temporary_Names& names, const struct stat* old) {
  const int descriptor = create_new(folder_, names, old != nullptr ? 0600 : 0666, temporary_);
  if (descriptor < 0) {
    const int error = errno;
    temporary_.clear();
    refuse(making_refused(folder_path_, error));
  }
  removal_.emplace(temporary_, folder_);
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
  adopt(descriptor);
}

void Output_File::adopt(int descriptor) {
  stream_ = ::fdopen(descriptor, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    ::close(descriptor);
    fail(error);
  }
}

void Output_File::discard_temporary() {
  if (!temporary_.empty()) {
    ::unlinkat(folder_, temporary_.c_str(), 0);
    removal_.reset();
    temporary_.clear();
  }
}

void Output_File::commit() {
  if (std::fclose(std::exchange(stream_, nullptr)) != 0) {
    fail(errno);
  }
  if (temporary_.empty()) {
    return;  // written in place
  }
  // Again at the last moment: the file may have changed hands during the render.
  check_may_replace(path_, folder_, name_);
  if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
    const int error = errno;
    struct stat folder {
    }, file{};
    if (error == EPERM && ::fstat(folder_, &folder) == 0 &&
        ::fstatat(folder_, name_.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const auto sticky = sticky_refusal(folder_path_, folder, file)) {
        refuse(*sticky);
      }
    }
    fail(error);
  }
  removal_.reset();
  temporary_.clear();
}

}  // namespace lumbrix
