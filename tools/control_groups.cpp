#include "control_groups.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "split.h"

namespace lumbrix {

namespace {

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// mountinfo writes a blank, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string::npos) {
      text += static_cast<char>(std::stoi(digits, nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

struct Mount {
  std::string root;   // the group the mount shows at its mount point
  std::string point;  // where it is mounted
  bool v2 = false;
  std::vector<std::string> options;  // a v1 mount's super options: its controllers among them
};

std::vector<Mount> cgroup_mounts(const std::string& mountinfo_text) {
  std::vector<Mount> mounts;
  std::istringstream lines(mountinfo_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) {
      fields.push_back(field);
    }
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, super
    // options.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) {
      continue;
    }
    const std::string& type = dash[1];
    if (type != "cgroup" && type != "cgroup2") {
      continue;
    }
    mounts.push_back(
        {unescaped(fields[3]), unescaped(fields[4]), type == "cgroup2", split(dash[3], ',')});
  }
  return mounts;
}

// The group `path` relative to a mount showing group `root`; empty when the mount does not
// reach it. A path that climbs (a group outside the process's cgroup namespace) reaches none.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (path.empty() || path[0] != '/' || (path + "/").find("/../") != std::string::npos) {
    return std::nullopt;
  }
  if (root == "/") {
    return path == "/" ? "" : path;
  }
  if (path == root) {
    return "";
  }
  if (path.compare(0, root.size() + 1, root + "/") == 0) {
    return path.substr(root.size());
  }
  return std::nullopt;
}

// A number from the first word of a file; empty when the file is missing or holds no number
// ("max" included).
std::optional<int64_t> number_in(const std::string& path) {
  std::ifstream in(path);
  int64_t value = 0;
  if (in >> value) {
    return value;
  }
  return std::nullopt;
}

// The number a whole word spells; empty for anything else ("max").
std::optional<int64_t> number_of(const std::string& word) {
  std::istringstream in(word);
  int64_t value = 0;
  if (in >> value && in.eof()) {
    return value;
  }
  return std::nullopt;
}

// A key's number in a file of "key value" lines (memory.stat).
std::optional<int64_t> stat_in(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  int64_t value = 0;
  while (in >> name >> value) {
    if (name == key) {
      return value;
    }
  }
  return std::nullopt;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::vector<Control_Group> control_groups(const std::string& cgroup_text,
                                          const std::string& mountinfo_text,
                                          const std::string& root) {
  const std::vector<Mount> mounts = cgroup_mounts(mountinfo_text);
  std::vector<Control_Group> groups;
  std::istringstream lines(cgroup_text);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy:controllers:path"; the path may hold colons itself.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    Control_Group group;
    group.v2 = line.compare(0, second + 1, "0::") == 0;
    if (!group.v2) {
      group.controllers = split(line.substr(first + 1, second - first - 1), ',');
    }
    const std::string path = line.substr(second + 1);
    for (const Mount& mount : mounts) {
      const bool serves =
          mount.v2 ? group.v2
                   : !group.v2 && !group.controllers.empty() &&
                         std::all_of(group.controllers.begin(), group.controllers.end(),
                                     [&](const std::string& c) { return has(mount.options, c); });
      const std::optional<std::string> relative = serves ? below(mount.root, path) : std::nullopt;
      if (!relative) {
        continue;
      }
      for (std::string step = *relative;; step = step.substr(0, step.rfind('/'))) {
        group.folders.push_back(root + mount.point + step);
        if (step.empty()) {
          break;
        }
      }
      groups.push_back(group);
      break;
    }
  }
  return groups;
}

std::vector<Control_Group> own_control_groups() {
  return control_groups(text_of("/proc/self/cgroup"), text_of("/proc/self/mountinfo"));
}

std::optional<uint64_t> memory_room(const std::vector<Control_Group>& groups) {
  std::optional<uint64_t> room;
  for (const Control_Group& group : groups) {
    if (!group.v2 && !has(group.controllers, "memory")) {
      continue;
    }
    const char* limit_file = group.v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_file = group.v2 ? "/memory.current" : "/memory.usage_in_bytes";
    // A v1 group's usage counts its descendants', and so do its totals.
    const char* inactive = group.v2 ? "inactive_file" : "total_inactive_file";
    for (const std::string& folder : group.folders) {
      const std::optional<int64_t> limit = number_in(folder + limit_file);
      const std::optional<int64_t> usage = number_in(folder + usage_file);
      if (!limit || !usage || *limit < 0) {
        continue;
      }
      const int64_t held =
          std::max<int64_t>(0, *usage - stat_in(folder + "/memory.stat", inactive).value_or(0));
      const uint64_t left = *limit > held ? static_cast<uint64_t>(*limit - held) : 0;
      room = std::min(room.value_or(left), left);
    }
  }
  return room;
}

std::optional<int64_t> processor_quota(const std::vector<Control_Group>& groups) {
  std::optional<int64_t> quota;
  for (const Control_Group& group : groups) {
    if (!group.v2 && !has(group.controllers, "cpu")) {
      continue;
    }
    for (const std::string& folder : group.folders) {
      std::optional<int64_t> time;
      std::optional<int64_t> period;
      if (group.v2) {
        // "QUOTA PERIOD", "max PERIOD" without a quota.
        std::ifstream in(folder + "/cpu.max");
        std::string first;
        std::string second;
        if (in >> first >> second) {
          time = number_of(first);
          period = number_of(second);
        }
      } else {
        time = number_in(folder + "/cpu.cfs_quota_us");
        period = number_in(folder + "/cpu.cfs_period_us");
      }
      if (!time || !period || *time <= 0 || *period <= 0) {
        continue;
      }
      const int64_t processors = std::max<int64_t>(1, (*time + *period - 1) / *period);
      quota = std::min(quota.value_or(processors), processors);
    }
  }
  return quota;
}

}  // namespace lumbrix
