#pragma once

// A control group of the tests' own, made below the test process's group in the hierarchy of
// one controller and removed again, for running processes under a real limit. Making one needs
// the hierarchy mounted writable and the right to write it (root in the CI's sandbox); where
// that is missing the group is not made and the test skips.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "control_groups.h"

namespace brel::test {

class Control_Group_Of_Tests {
 public:
  // A group in the hierarchy of `controller` ("memory", "cpu"), its files set to the values
  // given ({"memory.limit_in_bytes", "400000000"}); `v2_files` instead where the hierarchy is a
  // v2 one.
  Control_Group_Of_Tests(const std::string& controller,
                         const std::vector<std::pair<std::string, std::string>>& v1_files,
                         const std::vector<std::pair<std::string, std::string>>& v2_files) {
    static int made = 0;
    for (const lumbrix::Control_Group& group : lumbrix::own_control_groups()) {
      const bool serves = group.v2 || std::find(group.controllers.begin(), group.controllers.end(),
                                                controller) != group.controllers.end();
      if (!serves || group.folders.empty()) {
        continue;
      }
      const std::string folder = group.folders.front() + "/lumbrix_test_" +
                                 std::to_string(::getpid()) + "_" + std::to_string(++made);
      if (::mkdir(folder.c_str(), 0755) != 0) {
        continue;
      }
      folder_ = folder;
      for (const auto& [file, value] : group.v2 ? v2_files : v1_files) {
        std::ofstream out(folder_ + "/" + file);
        if (!(out << value << std::flush)) {
          reason_ = "cannot set " + file + " in " + folder_;
        }
      }
      return;
    }
    reason_ = "no " + controller + " control group of this process can have a group made in it";
  }
  ~Control_Group_Of_Tests() {
    if (!folder_.empty()) {
      ::rmdir(folder_.c_str());
    }
  }
  Control_Group_Of_Tests(const Control_Group_Of_Tests&) = delete;
  Control_Group_Of_Tests& operator=(const Control_Group_Of_Tests&) = delete;

  // Empty when the group is made and set; else why not, for the skip.
  const std::string& unavailable() const { return reason_; }
  // The file that moves a process into the group when its id is written to it.
  std::string procs() const { return folder_ + "/cgroup.procs"; }

 private:
  std::string folder_;
  std::string reason_;
};

}  // namespace brel::test
