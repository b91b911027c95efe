/*
 * Makes a private folder under TMPDIR or /tmp, builds tarvolen/lumbrix_ae.log inside it, and
 * removes it again. The constructor keeps TMPDIR open and makes each name relative to a folder
 * already open, checking by device and inode that what it opened is what it made. Each name is
 * registered in removals_ once it exists. fail and the destructor both end in remove, which
 * deletes the tree only while the name still matches made_, then closes every descriptor.
 */
#include "timing_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "options.h"
#include "output_file.h"
#include "shared_folder.h"

namespace lumbrix {

namespace fs = std::filesystem;

Timing_Folder::Timing_Folder() {
  const char* variable = std::getenv("TMPDIR");
  const bool given = variable != nullptr && *variable != '\0';
  const std::string parent = given ? variable : "/tmp";
  const std::string where = parent + (given ? " (TMPDIR)" : "");
  // Kept open so that every later name is made relative to this folder, not looked up again by its
  // path.
  parent_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_ < 0) {
    throw Usage_Error("--timing cannot make its folder in " + where + ": " + std::strerror(errno));
  }
  std::error_code error;
  // The path without links, which is checked for who may change it and becomes the start of path_.
  const std::string real = fs::canonical(parent, error).string();
  if (error) {
    ::close(parent_);
    throw Usage_Error("--timing cannot make its folder in " + where + ": " + error.message());
  }
  if (const auto refusal = private_path_refusal(real)) {
    ::close(parent_);
    throw Usage_Error("--timing cannot keep its log safe in " + where + ": " + *refusal);
  }
  // Made and registered for removal with signals held, so that none leaves a name between.
  const Signals_Held held;
  // Up to 101 names are tried (attempt 0 through 100) while mkdirat reports EEXIST; any other
  // error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    name_ = "lumbrix-render-" + random_characters(6);
    if (::mkdirat(parent_, name_.c_str(), 0700) == 0) {
      break;
    }
    if (errno != EEXIST || attempt == 100) {
      // errno is saved first because close may overwrite it.
      const int reason = errno;
      ::close(parent_);
      throw Usage_Error("--timing cannot make its folder in " + where + ": " +
                        std::strerror(reason));
    }
  }
  // Taken without following links, so that later checks compare against the folder itself.
  if (::fstatat(parent_, name_.c_str(), &made_, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(real + "/" + name_);
  }
  removals_.emplace_back(name_, parent_, made_);
  path_ = real + "/" + name_;
  // The names below are made in the folders open before them, never reached through a path.
  const std::string log_folder = path_ + "/tarvolen";
  folders_[0] = ::openat(parent_, name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  // If the name was replaced between mkdirat and openat, device and inode differ and nothing is
  // made in the wrong folder.
  if (folders_[0] < 0 || ::fstat(folders_[0], &status) != 0 || !same_file(status, made_) ||
      ::mkdirat(folders_[0], "tarvolen", 0700) != 0 ||
      ::fstatat(folders_[0], "tarvolen", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(log_folder);
  }
  removals_.emplace_back("tarvolen", folders_[0], status);
  folders_[1] = ::openat(folders_[0], "tarvolen", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_EXCL with O_NOFOLLOW makes the log new here rather than opening a file or link already in
  // its place.
  const int log = folders_[1] < 0
                      ? -1
                      : ::openat(folders_[1], "lumbrix_ae.log",
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0 || ::fstat(log, &status) != 0) {
    fail(log_folder + "/lumbrix_ae.log");
  }
  ::close(log);
  removals_.emplace_back("lumbrix_ae.log", folders_[1], status);
}

Timing_Folder::~Timing_Folder() {
  remove();
}

void Timing_Folder::fail(const std::string& made) {
  // errno is taken before remove, whose calls may change it; a throwing constructor gets no
  // destructor, so this is its only cleanup.
  const int error = errno;
  remove();
  throw std::runtime_error("cannot make " + made + ": " + std::strerror(error));
}

// Removes the folder if its name still holds the one made here, then lets the names go.
void Timing_Folder::remove() {
  struct stat now {};
  // With path_ still empty nothing is deleted, and a name that now holds some other file is left
  // alone.
  if (!path_.empty() && ::fstatat(parent_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(now, made_)) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  removals_.clear();
  // Each descriptor is reset to -1, so a second call closes nothing twice.
  for (int& folder : folders_) {
    if (folder >= 0) {
      ::close(std::exchange(folder, -1));
    }
  }
  if (parent_ >= 0) {
    ::close(std::exchange(parent_, -1));
  }
}

}  // namespace lumbrix
