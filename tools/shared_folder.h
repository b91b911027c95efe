#pragma once

// Who may have put a name where the renderer writes. In a folder others may write, a name can
// be someone else's trap: a link to a file only the user may write, a FIFO whose reader takes
// the image. The kernel refuses such names in sticky, world-writable folders (as /tmp) on most
// systems; these rules apply the same whatever the system's settings, so that what the renderer
// writes is never chosen by another user.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace lumbrix {

// The user's name for messages: "nobody", or "user 1234" where the system names none.
std::string user_name(uid_t user);

// What the renderer is about to do with a name it found in a folder.
enum class Name_Use {
  follow_link,   // read the link and write the file it names
  write_into,    // open a FIFO (or device) and stream the image into it
  replace_file,  // rename a new file over it
};

// Why `entry`, the name `entry_path` in the folder `folder_path` whose stat is `folder`, may
// not be used so, or nothing. In a sticky folder that others than its owner may write, only the
// user's own names and the folder owner's are followed or written (another user's link may
// point anywhere); a file there is replaced only by its owner or the folder's, as the kernel
// lets no one else rename over it (root included where others may write the folder).
std::optional<std::string> shared_folder_refusal(Name_Use use, const std::string& entry_path,
                                                 const struct stat& entry,
                                                 const std::string& folder_path,
                                                 const struct stat& folder);

// Why files made in the folder at `path` (an absolute path without links) could be renamed,
// replaced or read by another user through its path, or nothing: it and every folder above it
// must be the user's or root's, and none may be written by others unless it is sticky.
std::optional<std::string> private_path_refusal(const std::string& path);

}  // namespace lumbrix
