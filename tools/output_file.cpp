#include "output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "codecs.h"
#include "file_access.h"
#include "image_io.h"
#include "output_place.h"
#include "shared_folder.h"

namespace lumbrix {

namespace {

using codec::File;
using codec::reason_of;

// Why no file can be made in `folder`: a folder the user may not write is named as what
// stops the write, not the output, which may well be writable itself.
std::string making_refused(const std::string& folder, int error) {
  if (error == EACCES) {
    return "the folder " + folder + " cannot be written (" + reason_of(error) + ")";
  }
  return reason_of(error);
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
// (O_TMPFILE), so nothing appears in the folder even for a moment; elsewhere (FUSE) it is made
// under one of `names` and registered with signals held, as the temporary file is, so that a
// signal removes it. 0, or an errno value.
int making_files_fails(int folder, const Temporary_Names& names) {
  int descriptor = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const Signals_Held held;
    std::string name;
    descriptor = create_new(folder, names, 0600, name);
    const int error = errno;
    if (descriptor >= 0) {
      struct stat made {};
      const bool known = ::fstat(descriptor, &made) == 0;
      const Removed_On_Signal removal(name, folder, known ? std::optional(made) : std::nullopt);
      ::unlinkat(folder, name.c_str(), 0);
    }
    errno = error;
  }
  if (descriptor < 0) {
    return errno;
  }
  ::close(descriptor);
  return 0;
}

// Why the file system's own flags would refuse the rename or leave the temporary behind, or
// nothing: in an append-only or immutable folder nothing can be renamed or removed.
std::optional<std::string> folder_flags_refusal(int folder, const std::string& folder_path) {
  struct statx status {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0) {
    if ((status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) {
      return "the folder " + folder_path + " is immutable";
    }
    if ((status.stx_attributes & STATX_ATTR_APPEND) != 0) {
      return "the folder " + folder_path +
             " is append-only: no file in it can be replaced, nor a temporary one removed";
    }
  }
  return std::nullopt;
}

// Why the file system's own flags keep the file `name` in `folder` from getting a new image,
// replaced or written in place, or nothing: an immutable or append-only file. `follow` is 0 to
// read the flags of what a last link leads to (a descriptor's file through /proc), or
// AT_SYMLINK_NOFOLLOW.
std::optional<std::string> file_flags_refusal(int folder, const std::string& name, int follow) {
  struct statx status {};
  if (::statx(folder, name.c_str(), follow, STATX_BASIC_STATS, &status) == 0) {
    if ((status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) {
      return "it is immutable";
    }
    if ((status.stx_attributes & STATX_ATTR_APPEND) != 0) {
      return "it is append-only: it may be added to, never replaced";
    }
  }
  return std::nullopt;
}

// The flags that keep an output of `kind`, `name` in `folder`, from being written as it is:
// those of its folder and file for a file replaced or made, those of the file alone for one
// written in place.
std::optional<std::string> flags_refusal(Output_Place::Kind kind, int folder,
                                         const std::string& folder_path, const std::string& name) {
  switch (kind) {
    case Output_Place::Kind::in_place:
      return std::nullopt;
    case Output_Place::Kind::through_proc:
      return file_flags_refusal(folder, name, 0);
    case Output_Place::Kind::mount_point:
      return file_flags_refusal(folder, name, AT_SYMLINK_NOFOLLOW);
    case Output_Place::Kind::absent:
      return folder_flags_refusal(folder, folder_path);
    case Output_Place::Kind::regular:
      break;
  }
  if (auto refusal = folder_flags_refusal(folder, folder_path)) {
    return refusal;
  }
  return file_flags_refusal(folder, name, AT_SYMLINK_NOFOLLOW);
}

// Whether the file `place` names, beside which no file can be made (`error`), is written in
// place instead, as an image tool writes it: the user's own file in a folder the user may not
// write. Another's file there stays as its owner and the folder's left it.
bool written_in_place_instead(const Output_Place& place, int error) {
  return error == EACCES && place.kind == Output_Place::Kind::regular &&
         place.file_status.st_uid == ::geteuid();
}

// A file with no name that holds an image until it is whole, of which nothing is left whatever
// ends the process: in the temporary folder ($TMPDIR, else /tmp), where its file system makes
// such files, else in memory. The descriptor, or -1 with errno set.
int staging_file() {
  const char* folder = std::getenv("TMPDIR");
  const int descriptor = ::open(folder != nullptr && *folder != '\0' ? folder : "/tmp",
                                O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return descriptor >= 0 ? descriptor : ::memfd_create("lumbrix-output", MFD_CLOEXEC);
}

}  // namespace

std::string random_characters(int count) {
  static constexpr char symbols[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;  // the system's random source
  std::uniform_int_distribution<int> pick(0, sizeof symbols - 2);
  std::string characters;
  for (int i = 0; i < count; ++i) {
    characters += symbols[pick(random)];
  }
  return characters;
}

std::string random_temporary_name() {
  return ".lumbrix-" + random_characters(12) + ".partial";
}

void check_writable(const std::string& path, const Temporary_Names& names) {
  image_format_of(path);
  const auto refuse = [&path](const std::string& reason) {
    throw Image_Error("cannot write " + path + ": " + reason);
  };
  const Output_Place place = locate_output(path);
  if (const auto refusal = flags_refusal(place.kind, place.folder, place.folder_path, place.name)) {
    refuse(*refusal);
  }
  switch (place.kind) {
    case Output_Place::Kind::through_proc:
    case Output_Place::Kind::mount_point:
    case Output_Place::Kind::in_place:
      // Written in place: the right to write it is all it takes (a last link is followed).
      if (::faccessat(place.folder, place.name.c_str(), W_OK, AT_EACCESS) != 0) {
        refuse(reason_of(errno));
      }
      return;
    case Output_Place::Kind::regular:
      check_may_replace(path, place.folder, place.name);
      break;
    case Output_Place::Kind::absent:
      break;
  }
  if (const int error = making_files_fails(place.folder, names);
      error != 0 && !written_in_place_instead(place, error)) {
    refuse(making_refused(place.folder_path, error));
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
  Output_Place place = locate_output(path_);
  folder_path_ = place.folder_path;
  name_ = place.name;
  folder_ = std::exchange(place.folder, -1);
  const auto refuse_flags = [this](Output_Place::Kind kind) {
    if (const auto refusal = flags_refusal(kind, folder_, folder_path_, name_)) {
      refuse(*refusal);
    }
  };
  refuse_flags(place.kind);
  struct stat old = place.file_status;
  switch (place.kind) {
    case Output_Place::Kind::through_proc:
      // What the link leads to is the kernel's to find: a pipe, a terminal, a file of any name
      // or of none.
      write_into(::openat(folder_, name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      return;
    case Output_Place::Kind::mount_point:
      write_into(open_named(old));
      return;
    case Output_Place::Kind::in_place: {
      const int descriptor = open_named(old);
      if (!S_ISREG(old.st_mode)) {
        write_into(descriptor);
        return;
      }
      ::close(descriptor);
      // A regular file put in place of the device meanwhile: replaced, if the rules allow.
      if (const auto refusal = shared_folder_refusal(Name_Use::replace_file, place.file_path(), old,
                                                     folder_path_, place.folder_status)) {
        refuse(*refusal);
      }
      place.kind = Output_Place::Kind::regular;
      place.file_status = old;
      refuse_flags(place.kind);
      break;
    }
    case Output_Place::Kind::regular:
    case Output_Place::Kind::absent:
      break;
  }
  const bool replacing = place.kind != Output_Place::Kind::absent;
  const int error = create_temporary(names, replacing ? &old : nullptr);
  if (error == 0) {
    return;
  }
  if (written_in_place_instead(place, error)) {
    struct stat now {};
    const int descriptor = open_named(now);
    if (same_file(now, old)) {
      notes_.push_back(path_ + " was written in place, as " + making_refused(folder_path_, error));
      write_into(descriptor);
      return;
    }
    ::close(descriptor);  // another file put in its place meanwhile
  }
  refuse(making_refused(folder_path_, error));
}

void Output_File::close() {
  if (stream_ != nullptr) {
    std::fclose(std::exchange(stream_, nullptr));
  }
  if (target_ >= 0) {
    ::close(std::exchange(target_, -1));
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

// The name in the folder opened for writing in place (its links the walk has followed), with
// `found` telling what it is: renaming a temporary file over a device or a FIFO would replace it
// with a regular file (a link to /dev/null would replace the system's /dev/null) and a FIFO's
// reader would get nothing. Opening a regular file so changes nothing in it.
int Output_File::open_named(struct stat& found) const {
  const int descriptor =
      ::openat(folder_, name_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0 || ::fstat(descriptor, &found) != 0) {
    const int error = errno;
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    fail(error);
  }
  return descriptor;
}

// Writes into the file open as `descriptor` (-1 with errno set: fails). A device, a FIFO, a pipe
// or a terminal is streamed into. A regular file is given its new image only by commit(), once
// the image is whole, so that a failed or interrupted render leaves the old one as it was.
void Output_File::write_into(int descriptor) {
  if (descriptor < 0) {
    fail(errno);
  }
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    target_ = descriptor;
    const int staged = staging_file();
    if (staged < 0) {
      fail(errno);
    }
    adopt(staged);
    return;
  }
  seekable_ = ::lseek(descriptor, 0, SEEK_CUR) >= 0;
  adopt(descriptor);
}

// The temporary file is made and registered for removal with signals held, so that no signal
// leaves it behind between the two. Replacing `old`, it is private from the start and takes the
// old file's access before any pixel is in it: the renamed file is then the user's file as an
// image tool writing in place would leave it, and never more open to others than the old one,
// even while it is written. 0, or the errno value that kept it from being made.
int Output_File::create_temporary(const Temporary_Names& names, const struct stat* old) {
  int descriptor = -1;
  {
    const Signals_Held held;
    descriptor = create_new(folder_, names, old != nullptr ? 0600 : 0666, temporary_);
    if (descriptor < 0 || ::fstat(descriptor, &written_) != 0) {
      const int error = errno;
      if (descriptor >= 0) {
        ::close(descriptor);
        ::unlinkat(folder_, temporary_.c_str(), 0);
      }
      temporary_.clear();
      return error;
    }
    removal_.emplace(temporary_, folder_, written_);
  }
  if (old != nullptr) {
    give_access(descriptor, *old);
  }
  adopt(descriptor);
  return 0;
}

// The old file's owner, group, permissions, ACL and attributes, taken from the file now under
// the name, if it is still the one found: one put in its place meanwhile gives nothing, and the
// new file stays private.
void Output_File::give_access(int descriptor, const struct stat& old) const {
  const int from = ::openat(folder_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat now {};
  if (from >= 0 && ::fstat(from, &now) == 0 && same_file(now, old)) {
    carry_access(from, now, descriptor);
  }
  if (from >= 0) {
    ::close(from);
  }
}

void Output_File::adopt(int descriptor) {
  stream_ = ::fdopen(descriptor, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    ::close(descriptor);
    fail(error);
  }
}

bool Output_File::holds_temporary() const {
  struct stat now {};
  return ::fstatat(folder_, temporary_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(now, written_);
}

// Only the file this process wrote is removed: one another process renamed into the
// temporary's place is not ours.
void Output_File::discard_temporary() {
  if (!temporary_.empty()) {
    if (holds_temporary()) {
      ::unlinkat(folder_, temporary_.c_str(), 0);
    }
    removal_.reset();
    temporary_.clear();
  }
}

void Output_File::commit() {
  std::FILE* stream = std::exchange(stream_, nullptr);
  if (target_ >= 0) {
    copy_in(stream);
    return;
  }
  if (temporary_.empty()) {
    if (std::fclose(stream) != 0) {
      fail(errno);
    }
    return;  // written in place
  }
  // On the disk before its name takes the old file's place: after a crash the output is the
  // old image or the new one, never a name without data.
  if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
    const int error = errno;
    std::fclose(stream);
    fail(error);
  }
  if (std::fclose(stream) != 0) {
    fail(errno);
  }
  // Again at the last moment: the file may have changed hands during the render.
  check_may_replace(path_, folder_, name_);
  const std::string replaced =
      "its temporary file " + temporary() + " was removed or replaced by another process";
  if (!holds_temporary()) {
    refuse(replaced);
  }
  if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
    const int error = errno;
    struct stat folder {
    }, file{};
    if (error == EPERM && ::fstat(folder_, &folder) == 0 &&
        ::fstatat(folder_, name_.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const auto refusal = shared_folder_refusal(
              Name_Use::replace_file, folder_path_ + "/" + name_, file, folder_path_, folder)) {
        refuse(*refusal);
      }
    }
    fail(error);
  }
  removal_.reset();
  temporary_.clear();
  struct stat now {};
  if (::fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, written_)) {
    refuse(replaced);  // swapped between the look and the rename
  }
  sync_folder();
}

// The image, whole, into the file written in place. Room for it is taken first, so that a full
// disk is met before a byte of the old image changes, and signals wait while it is copied, so
// that none leaves the file half old, half new.
void Output_File::copy_in(std::FILE* staged) {
  const File closer(staged);
  struct stat status {};
  if (std::fflush(staged) != 0 || ::fstat(::fileno(staged), &status) != 0) {
    fail(errno);
  }
  const off_t size = status.st_size;
  if (size > 0 && ::fallocate(target_, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    fail(errno);  // where the file system cannot reserve room, the writes tell
  }
  {
    const Signals_Held held;
    std::vector<char> buffer(size_t{1} << 20);
    for (off_t at = 0; at < size;) {
      const ssize_t got = ::pread(::fileno(staged), buffer.data(), buffer.size(), at);
      if (got <= 0) {
        fail(got == 0 ? EIO : errno);  // the staged file cannot have shrunk
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::pwrite(target_, buffer.data() + done, got - done, at + done);
        if (put < 0) {
          fail(errno);
        }
        done += put;
      }
      at += got;
    }
    struct stat written {};
    if (::fstat(target_, &written) != 0 ||
        (written.st_size != size && ::ftruncate(target_, size) != 0)) {
      fail(errno);  // the old image was longer: its end goes
    }
  }
  if ((::fsync(target_) != 0 && errno != EINVAL) || ::close(std::exchange(target_, -1)) != 0) {
    fail(errno);
  }
}

// The rename itself on the disk. A folder the user may not read cannot be opened to flush it:
// its entry is then as lasting as the file system makes it by itself.
void Output_File::sync_folder() const {
  const int folder = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return;
  }
  const int synced = ::fsync(folder);
  const int error = errno;
  ::close(folder);
  if (synced != 0 && error != EINVAL) {
    fail(error);
  }
}

}  // namespace lumbrix
