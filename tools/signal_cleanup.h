#pragma once

// Files the renderer must not leave behind when it is interrupted.

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace lumbrix {

// While it lives, removes a file (or an empty folder) the process made if a signal ends the
// process, whatever the process is doing then: any signal whose default action ends the process
// and that can be caught (all but SIGKILL), from SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE
// to the real-time signals and the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, ...). The
// process then ends as it would have without this: the action the signal had before is given
// back (the default, so a shell reports 128 + the signal's number, or a sanitizer's report of a
// fault) and the signal comes again. Paths are removed in the reverse order of their
// registration, so a folder registered before the files in it goes after them. A signal the
// process was started with ignored stays ignored, and one a handler already takes (a
// profiler's SIGPROF) is left to it, unless a fault raises it.
//
// Make the file and register it while a Signals_Held lives, so that a signal in between waits
// for the registration rather than leave the file. Once the file is gone or renamed, let the
// registration go too, so that a file someone else makes under the same name later stays.
class Removed_On_Signal {
 public:
  // `name` in the folder open as `folder` (a descriptor the caller keeps open while this lives),
  // or a path from the working folder with AT_FDCWD. With an `identity`, the name is removed
  // only while it still holds that file: one another process renamed into its place is not the
  // process's to remove. A name too long for any file to have is passed over. At most
  // `max_removals_on_signal` at once; throws std::length_error beyond.
  explicit Removed_On_Signal(const std::string& name, int folder = AT_FDCWD,
                             std::optional<struct stat> identity = std::nullopt);
  ~Removed_On_Signal();
  Removed_On_Signal(const Removed_On_Signal&) = delete;
  Removed_On_Signal& operator=(const Removed_On_Signal&) = delete;

 private:
  int slot_ = -1;
};

inline constexpr int max_removals_on_signal = 8;

// While one lives, on any thread, a signal that would end the process (one sent, not a fault)
// waits until the last one ends, and is then raised again: a file made and registered for
// removal under it is never left between the two. Making one installs the handlers, so they
// are in place before anything is made.
class Signals_Held {
 public:
  Signals_Held();
  ~Signals_Held();
  Signals_Held(const Signals_Held&) = delete;
  Signals_Held& operator=(const Signals_Held&) = delete;
};

// Whether two stats are of one file: the same device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace lumbrix
