#pragma once

// Files the renderer must not leave behind when it is interrupted.

#include <fcntl.h>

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
// Register just after making the file, so that nothing the process did not make is ever
// removed; a signal in between leaves the file. Once the file is gone or renamed, let the
// registration go too, so that a file someone else makes under the same name later stays.
class Removed_On_Signal {
 public:
  // `name` in the folder open as `folder` (a descriptor the caller keeps open while this lives),
  // or a path from the working folder with AT_FDCWD. A name too long for any file to have is
  // passed over. At most `max_removals_on_signal` at once; throws std::length_error beyond.
  explicit Removed_On_Signal(const std::string& name, int folder = AT_FDCWD);
  ~Removed_On_Signal();
  Removed_On_Signal(const Removed_On_Signal&) = delete;
  Removed_On_Signal& operator=(const Removed_On_Signal&) = delete;

 private:
  int slot_ = -1;
};

inline constexpr int max_removals_on_signal = 8;

}  // namespace lumbrix
