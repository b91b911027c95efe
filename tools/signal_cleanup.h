#pragma once

// Files the renderer must not leave behind when it is interrupted.

#include <string>

namespace lumbrix {

// Removes `path` (a file, or an empty folder) if SIGINT, SIGTERM or SIGHUP ends the process,
// whatever the process is doing then; the process still dies of the signal, so a shell reports
// 130, 143 or 129 as before. Paths are removed in the reverse order of their registration, so a
// folder registered before the files in it goes after them. A signal the process was started
// with ignored stays ignored. Register before the path can exist; a path that does not exist
// when the signal comes is passed over, as is a path too long for any file to have. Call from
// one thread. At most `max_removals_on_signal` paths; throws std::length_error beyond that.
void remove_on_signal(const std::string& path);

inline constexpr int max_removals_on_signal = 8;

}  // namespace lumbrix
