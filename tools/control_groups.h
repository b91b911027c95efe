#pragma once

// The control groups the process runs in, and the limits they set on its memory and its
// processors. A process sees its own limits in /sys/fs/cgroup only at the root of a cgroup-v2
// namespace; in a cgroup-v1 hierarchy (containers on v1 hosts), in a nested v2 group (a systemd
// service with MemoryMax, a container without a cgroup namespace of its own) its group lies
// further down, and the groups above it limit it too. /proc/self/cgroup names the groups,
// /proc/self/mountinfo where each hierarchy is mounted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbrix {

// One hierarchy of groups the process belongs to.
struct Control_Group {
  bool v2 = false;
  std::vector<std::string> controllers;  // a v1 hierarchy's: "memory", "cpu", ...
  // The folder of the process's group where the hierarchy is mounted, then those of its
  // ancestors up to the mount's root: the groups whose limits the process is under, as far as
  // the mount shows them.
  std::vector<std::string> folders;
};

// The hierarchies, from the text of /proc/self/cgroup and of /proc/self/mountinfo; `root` is
// put before every mount point (a made-up tree; "" for the system's own). A hierarchy that is
// not mounted, or whose mounts do not reach the group, is left out.
std::vector<Control_Group> control_groups(const std::string& cgroup_text,
                                          const std::string& mountinfo_text,
                                          const std::string& root = "");

// The process's own hierarchies; none where /proc cannot tell.
std::vector<Control_Group> own_control_groups();

// The memory the process may still take before a group's limit stops it: the least room any
// limit leaves at the group and each ancestor, v2 memory.max less memory.current, v1
// memory.limit_in_bytes less memory.usage_in_bytes. File pages on the inactive list count as
// room: the kernel reclaims them before it stops anyone. Empty without a limit.
std::optional<uint64_t> memory_room(const std::vector<Control_Group>& groups);

// The processors' worth of time the groups' CPU quotas allow, rounded up: the least of v2
// cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, at the group and each ancestor. Empty
// without a quota.
std::optional<int64_t> processor_quota(const std::vector<Control_Group>& groups);

}  // namespace lumbrix
