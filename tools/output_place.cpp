#include "output_place.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "image_io.h"
#include "shared_folder.h"

namespace lumbrix {

namespace {

// The most symbolic links one path may pass through, as the kernel follows them.
constexpr int max_links = 40;

std::deque<std::string> names_of(const std::string& path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      names.push_back(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return names;
}

std::string joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  return path.append(name);
}

std::string link_text(int link) {
  std::string text(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// The links of /proc (a process's descriptors, its working folder, its root) lead to what no
// path may name, a pipe, a deleted file, a folder of another root, and their text need not name
// what they lead to: only the kernel's own open follows them.
bool in_proc(int folder) {
  struct statfs system {};
  return ::fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Whether the file open as `entry` is mounted on its name, as a container's bound file is: no
// rename can replace it (EBUSY). Only the kernel's word (Linux 5.8 on) is taken: a device that
// differs from the folder's would also take an overlay's files (a container's own) for mounts.
bool mounted_on_its_name(int entry) {
  struct statx status {};
  return ::statx(entry, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
         (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

Output_Place::Output_Place(Output_Place&& other) noexcept {
  *this = std::move(other);
}

Output_Place& Output_Place::operator=(Output_Place&& other) noexcept {
  if (this != &other) {
    if (folder >= 0) {
      ::close(folder);
    }
    kind = other.kind;
    folder = std::exchange(other.folder, -1);
    folder_path = std::move(other.folder_path);
    name = std::move(other.name);
    folder_status = other.folder_status;
    file_status = other.file_status;
  }
  return *this;
}

Output_Place::~Output_Place() {
  if (folder >= 0) {
    ::close(folder);
  }
}

Output_Place locate_output(const std::string& path) {
  const auto refuse = [&path](const std::string& reason) {
    throw Image_Error("cannot write " + path + ": " + reason);
  };
  const bool absolute = !path.empty() && path.front() == '/';
  Output_Place place;
  place.folder_path.assign(absolute ? 1 : 0, '/');
  const auto enter = [&](int folder) {
    if (folder < 0 || ::fstat(folder, &place.folder_status) != 0) {
      refuse(std::strerror(errno));
    }
    if (place.folder >= 0) {
      ::close(place.folder);
    }
    place.folder = folder;
  };
  enter(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::deque<std::string> rest = names_of(path);
  for (int links = 0; !rest.empty();) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") {
      continue;
    }
    const std::string here = place.folder_path.empty() ? "." : place.folder_path;
    const int entry = ::openat(place.folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0 && errno == ENOENT) {
      if (rest.empty()) {
        place.folder_path = here;
        place.name = name;
        place.kind = Output_Place::Kind::absent;
        return place;
      }
      std::string missing = joined(place.folder_path, name);
      for (size_t i = 0; i + 1 < rest.size(); ++i) {
        missing = joined(missing, rest[i]);
      }
      refuse("the folder " + missing + " does not exist");
    }
    if (entry < 0) {
      refuse(std::strerror(errno));
    }
    struct stat status {};
    const bool known = ::fstat(entry, &status) == 0;
    const int error = errno;
    if (!known) {
      ::close(entry);
      refuse(std::strerror(error));
    }
    const std::string entry_path = joined(place.folder_path, name);
    if (S_ISLNK(status.st_mode)) {
      const std::string target = link_text(entry);
      ::close(entry);
      if (++links > max_links) {
        refuse(std::strerror(ELOOP));
      }
      if (const auto refusal = shared_folder_refusal(Name_Use::follow_link, entry_path, status,
                                                     here, place.folder_status)) {
        refuse(*refusal);
      }
      if (in_proc(place.folder)) {
        // Opened as the kernel opens it, following this one link.
        const int led_to = ::openat(place.folder, name.c_str(), O_PATH | O_CLOEXEC);
        struct stat found {};
        if (led_to < 0 || ::fstat(led_to, &found) != 0) {
          const int error = errno;
          if (led_to >= 0) {
            ::close(led_to);
          }
          refuse(std::strerror(error));
        }
        if (!S_ISDIR(found.st_mode)) {
          ::close(led_to);
          if (!rest.empty()) {
            refuse(entry_path + " is not a folder");
          }
          if (S_ISSOCK(found.st_mode)) {
            refuse("a socket cannot be written as a file");
          }
          place.folder_path = here;
          place.name = name;
          place.file_status = found;
          place.kind = Output_Place::Kind::through_proc;
          return place;
        }
        // The folder under the name the kernel gives it, where it has one ("/proc/self" has
        // only its process id).
        place.folder_path = target.starts_with("/") ? target : entry_path;
        enter(led_to);
        if (rest.empty()) {
          rest.push_back(".");
        }
        continue;
      }
      if (target.empty()) {
        refuse(std::strerror(ENOENT));
      }
      std::deque<std::string> followed = names_of(target);
      rest.insert(rest.begin(), followed.begin(), followed.end());
      if (target.front() == '/') {
        place.folder_path.assign(1, '/');
        enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      if (rest.empty()) {
        rest.push_back(".");  // a link to "/" names a folder
      }
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(status.st_mode)) {
        ::close(entry);
        refuse(entry_path + " is not a folder");
      }
      place.folder_path = entry_path;
      enter(entry);
      continue;
    }
    const bool mounted = mounted_on_its_name(entry);
    ::close(entry);
    place.folder_path = here;
    place.name = name;
    place.file_status = status;
    if (S_ISDIR(status.st_mode)) {
      refuse("it is a folder");
    }
    if (S_ISSOCK(status.st_mode)) {
      refuse("a socket cannot be written as a file");
    }
    if (S_ISREG(status.st_mode) && mounted) {
      // No rule of shared folders: only who may mount a file (root, or a user in a mount
      // namespace of their own) puts one there.
      place.kind = Output_Place::Kind::mount_point;
    } else if (S_ISREG(status.st_mode)) {
      place.kind = Output_Place::Kind::regular;
      if (const auto refusal = shared_folder_refusal(Name_Use::replace_file, entry_path, status,
                                                     here, place.folder_status)) {
        refuse(*refusal);
      }
    } else {
      place.kind = Output_Place::Kind::in_place;
      if (S_ISFIFO(status.st_mode)) {
        if (const auto refusal = shared_folder_refusal(Name_Use::write_into, entry_path, status,
                                                       here, place.folder_status)) {
          refuse(*refusal);
        }
      }
    }
    return place;
  }
  refuse("it is a folder");  // the path ends at a folder ("/", ".")
  return place;
}

}  // namespace lumbrix
