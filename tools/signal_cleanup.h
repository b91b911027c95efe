#pragma once

// Files the renderer must not leave behind when it is interrupted.

#include <string>

namespace lumbrix {

// Removes `path` (a file, or an empty folder) if a signal ends the process, whatever the
// process is doing then: any signal whose default action ends the process and that can be
// caught (all but SIGKILL), from SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE to the real-time
// signals and the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, ...). The process then ends
// as it would have without this: the action the signal had before is given back (the default,
// so a shell reports 128 + the signal's number, or a sanitizer's report of a fault) and the
// signal comes again. Paths are removed in the reverse order of their registration, so a
// folder registered before the files in it goes after them. A signal the process was started
// with ignored stays ignored, and one a handler already takes (a profiler's SIGPROF) is left to
// it, unless a fault raises it. Register before the path can exist; a path that does not exist
// when the signal comes is passed over, as is a path too long for any file to have. Call from
// one thread. At most `max_removals_on_signal` paths; throws std::length_error beyond that.
void remove_on_signal(const std::string& path);

inline constexpr int max_removals_on_signal = 8;

}  // namespace lumbrix
