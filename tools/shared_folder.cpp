/*
 * Decides whether a name found in a shared folder may be used, and whether a folder's whole path
 * is private. shared_folder_refusal checks one name for one use against the folder's sticky bit
 * and owners. private_path_refusal climbs from the path to "/", checking each folder in turn. Each
 * returns a message, built with user_name, or nothing; nothing is kept between calls.
 */
#include "shared_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lumbrix {

namespace {

// Only the group and other write bits count; the owner's own write bit does not.
bool others_may_write(const struct stat& folder) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

std::string user_name(uid_t user) {
  // On any failure, including a name too long for these 4096 bytes, the message falls back to
  // "user N".
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "user " + std::to_string(user);
}

std::optional<std::string> shared_folder_refusal(Name_Use use, const std::string& entry_path,
                                                 const struct stat& entry,
                                                 const std::string& folder_path,
                                                 const struct stat& folder) {
  const uid_t user = ::geteuid();
  // Outside a sticky folder, or for the user's own name, no use is refused.
  if ((folder.st_mode & S_ISVTX) == 0 || entry.st_uid == user) {
    return std::nullopt;
  }
  const bool folder_owners = entry.st_uid == folder.st_uid;
  const std::string owned =
      " is " + user_name(entry.st_uid) + "'s, and in the sticky folder " + folder_path + " ";
  switch (use) {
    case Name_Use::follow_link:
      if (folder_owners || !others_may_write(folder)) {
        return std::nullopt;
      }
      return "the link " + entry_path + owned +
             "only the user's links and the folder owner's are followed";
    case Name_Use::write_into:
      if (folder_owners || !others_may_write(folder)) {
        return std::nullopt;
      }
      return "the FIFO " + entry_path + owned +
             "only the user's FIFOs and the folder owner's are written into";
    case Name_Use::replace_file:
      // Only root and the folder's owner may rename over another's name in a sticky folder;
      // where others may write it, not over a name of theirs either.
      if ((user == 0 || user == folder.st_uid) && (folder_owners || !others_may_write(folder))) {
        return std::nullopt;
      }
      return std::string(std::strerror(EPERM)) + " (" + entry_path + owned +
             "only the file's owner may replace it)";
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

std::optional<std::string> private_path_refusal(const std::string& path) {
  const uid_t user = ::geteuid();
  std::string folder = path;
  for (;;) {
    struct stat status {};
    // lstat checks a link in the path itself, not what it points to.
    if (::lstat(folder.c_str(), &status) != 0) {
      return "cannot look at " + folder + ": " + std::strerror(errno);
    }
    if (status.st_uid != user && status.st_uid != 0) {
      return "the folder " + folder + " is " + user_name(status.st_uid) + "'s";
    }
    if (others_may_write(status) && (status.st_mode & S_ISVTX) == 0) {
      return "others may write the folder " + folder + ", which is not sticky";
    }
    if (folder == "/") {
      return std::nullopt;
    }
    const size_t slash = folder.rfind('/');
    // Example: "/home/a" becomes "/home", then slash 0 gives "/", where the loop ends.
    folder = slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
  }
}

}  // namespace lumbrix
