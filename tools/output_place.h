#pragma once

// Where a write to a path lands: the path walked a name at a time, as the kernel walks it, with
// each link read and judged by the rules of shared folders (shared_folder.h) before it is
// followed. A link of the kernel's own in /proc (a process's working folder, root or descriptor)
// is opened as the kernel opens it, and the walk goes on from the folder it leads to by the same
// rules. The early check and the write both ask here, so the two never disagree.

#include <sys/stat.h>

#include <string>

namespace lumbrix {

struct Output_Place {
  enum class Kind {
    absent,        // no file by that name yet: one is made
    regular,       // a regular file: replaced
    mount_point,   // a regular file mounted on its name (a container's bound file): no rename
                   // can replace it
    in_place,      // a device or a FIFO: written into
    through_proc,  // the path ends at a link of /proc's (/dev/stdout, /dev/fd/N): what it leads
                   // to, a pipe, a terminal, a file of any name or none, is opened through it
  };

  Output_Place() = default;
  Output_Place(Output_Place&& other) noexcept;
  Output_Place& operator=(Output_Place&& other) noexcept;
  ~Output_Place();

  Kind kind = Kind::absent;
  int folder = -1;          // the folder that holds `name` (O_PATH), closed with the place
  std::string folder_path;  // that folder as the path and its links lead to it, for messages
  std::string name;
  struct stat folder_status {};
  struct stat file_status {};  // unless absent; through /proc, of what the link leads to

  std::string file_path() const { return folder_path + "/" + name; }
};

// Walks `path`; throws Image_Error "cannot write PATH: " and why no image can be written there
// (a folder missing, a link or FIFO another user put in a shared folder, a folder, a socket).
Output_Place locate_output(const std::string& path);

}  // namespace lumbrix
