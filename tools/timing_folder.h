#pragma once

// The folder the plug-in logs into while the renderer runs with --timing.

#include <sys/stat.h>

#include <deque>
#include <string>

#include "signal_cleanup.h"

namespace lumbrix {

// Made in TMPDIR (or /tmp) as `lumbrix-render-` and six random characters, with the plug-in's
// log switch in it (`tarvolen/lumbrix_ae.log`), and removed with what the plug-in wrote there
// when it goes, or by a signal that ends the renderer. The plug-in opens the log by its path,
// so a TMPDIR that another user could change on the way (a folder of theirs, or one others may
// write that is not sticky) is refused: the log would go where they chose. Only the folder made
// here is ever removed, never one found under its name.
class Timing_Folder {
 public:
  // Throws Usage_Error naming TMPDIR and what is wrong with it; std::runtime_error when what
  // is made in it cannot be.
  Timing_Folder();
  ~Timing_Folder();
  Timing_Folder(const Timing_Folder&) = delete;
  Timing_Folder& operator=(const Timing_Folder&) = delete;

  // The folder, by a path without links.
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const std::string& made);
  void remove();

  int parent_ = -1;            // TMPDIR, open
  std::string name_;           // the folder's name in it
  struct stat made_ {};        // the folder as made
  int folders_[2] = {-1, -1};  // the folder and its tarvolen, open for the names in them
  std::string path_;
  std::deque<Removed_On_Signal> removals_;  // let go once the folder is removed
};

}  // namespace lumbrix
