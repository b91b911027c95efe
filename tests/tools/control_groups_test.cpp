/*
 * Tests how control groups are found from a process's cgroup text and the mount table, and how
 * memory room and processor quota are read from their files. Made_Up_Tree gives each case a fresh
 * temporary folder, writes limit files below it and passes it as the root, so every folder found
 * or read lies inside that folder. The last test instead moves a forked child into a real group
 * and checks what it finds there.
 */
#include "control_groups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/control_group.h"
#include "support/temporary_folder.h"
#include "thread_count.h"

namespace {

namespace fs = std::filesystem;
using lumbrix::Control_Group;

// One mountinfo line for a control-group mount of `root` at `point`.
std::string mount(const std::string& root, const std::string& point, const std::string& options) {
  // An empty option list marks a v2 mount: mount("/", "/sys/fs/cgroup", "") ends "- cgroup2 cgroup
  // rw", while options "memory" give "- cgroup cgroup rw,memory".
  const bool v2 = options.empty();
  return "40 32 0:38 " + root + " " + point + " rw,relatime - " + (v2 ? "cgroup2" : "cgroup") +
         " cgroup rw" + (v2 ? "" : "," + options) + "\n";
}

// Mounts of other file systems, put before every case's mounts, which the parser must pass over.
const std::string system_mounts =
    "22 1 0:21 / / rw - ext4 /dev/root rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n";

// A made-up tree of control-group files below a temporary folder.
class Made_Up_Tree {
 public:
  // The folders on the way are created first, since an ofstream does not create them.
  void write(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(root() + file).parent_path());
    std::ofstream(root() + file) << text;
  }
  std::vector<Control_Group> groups(const std::string& cgroup, const std::string& mounts) {
    return lumbrix::control_groups(cgroup, system_mounts + mounts, root());
  }
  std::string root() const { return folder_.path(); }

 private:
  brel::test::Temporary_Folder folder_;
};

TEST(Control_Groups, EachHierarchyReachesTheGroupAndItsAncestorsThroughItsMount) {
  struct Case {
    const char* what;
    std::string cgroup;
    std::string mounts;
    // Each list runs from the group itself up to its mount point.
    std::vector<std::vector<std::string>> folders;  // of each group found, below the root
  };
  const std::string memory = "/sys/fs/cgroup/memory";
  // A mount whose root lies below the hierarchy's strips that prefix, so /docker/abc/job under a
  // mount of /docker/abc gives memory/job; a group not below the mount's root, a mount without the
  // controller, or a v2 path climbing out gives no group.
  const Case cases[] = {
      {"v1, a container's group in the host's hierarchy",
       "4:memory:/docker/abc\n1:cpu,cpuacct:/docker/abc\n0::/\n",
       mount("/", memory, "memory") + mount("/", "/sys/fs/cgroup/cpu,cpuacct", "cpu,cpuacct"),
       {{memory + "/docker/abc", memory + "/docker", memory},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc", "/sys/fs/cgroup/cpu,cpuacct/docker",
         "/sys/fs/cgroup/cpu,cpuacct"}}},
      {"v1, a mount that shows a group below the hierarchy's root",
       "4:memory:/docker/abc/job\n",
       mount("/docker/abc", memory, "memory"),
       {{memory + "/job", memory}}},
      {"v1, a group outside what the mount shows",
       "4:memory:/other\n",
       mount("/docker/abc", memory, "memory"),
       {}},
      {"v1, a mount of other controllers", "4:memory:/a\n", mount("/", memory, "cpu"), {}},
      {"v2, a service nested in the hierarchy",
       "0::/system.slice/render.service\n",
       mount("/", "/sys/fs/cgroup", ""),
       {{"/sys/fs/cgroup/system.slice/render.service", "/sys/fs/cgroup/system.slice",
         "/sys/fs/cgroup"}}},
      {"v2, the root of a namespace",
       "0::/\n",
       mount("/", "/sys/fs/cgroup", ""),
       {{"/sys/fs/cgroup"}}},
      {"v2, a group outside the namespace",
       "0::/../../other\n",
       mount("/", "/sys/fs/cgroup", ""),
       {}},
      {"a mount point with a blank, as mountinfo writes it",
       "0::/a:b\n",
       mount("/", "/mnt/my\\040groups", ""),
       {{"/mnt/my groups/a:b", "/mnt/my groups"}}},
  };
  for (const Case& c : cases) {
    Made_Up_Tree tree;
    const std::vector<Control_Group> groups = tree.groups(c.cgroup, c.mounts);
    // A count mismatch ends the test, since indexing c.folders by the groups' count would then run
    // past it.
    ASSERT_EQ(groups.size(), c.folders.size()) << c.what;
    for (size_t i = 0; i < groups.size(); ++i) {
      std::vector<std::string> expected;
      for (const std::string& folder : c.folders[i]) {
        expected.push_back(tree.root() + folder);
      }
      EXPECT_EQ(groups[i].folders, expected) << c.what;
    }
  }
}

TEST(Control_Groups, MemoryRoomIsTheLeastAnyLimitOnTheWayUpLeaves) {
  const std::string v1 = mount("/", "/sys/fs/cgroup/memory", "memory");
  const std::string v2 = mount("/", "/sys/fs/cgroup", "");
  const std::string job = "/sys/fs/cgroup/memory/docker/job";
  const std::string docker = "/sys/fs/cgroup/memory/docker";
  const std::string service = "/sys/fs/cgroup/system.slice/render.service";
  const std::string slice = "/sys/fs/cgroup/system.slice";
  struct Case {
    const char* what;
    std::string cgroup;
    std::string mounts;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<uint64_t> room;
  };
  // Room is each group's limit less its usage net of inactive file cache, floored at zero, the
  // least over the path: 400000000 − (100000000 − 20000000) gives 320000000, and cache is not
  // subtracted; in the second case docker's 500000000 − 450000000 is the least. The v1 no-limit
  // value is still subtracted from, v2's "max" is no limit, and no memory files at all gives none.
  const Case cases[] = {
      {"v1, the group's own limit",
       "4:memory:/docker/job\n",
       v1,
       {{job + "/memory.limit_in_bytes", "400000000\n"},
        {job + "/memory.usage_in_bytes", "100000000\n"},
        {job + "/memory.stat", "cache 30000000\ntotal_inactive_file 20000000\n"},
        {docker + "/memory.limit_in_bytes", "9223372036854771712\n"},
        {docker + "/memory.usage_in_bytes", "900000000\n"}},
       320000000},
      {"v1, an ancestor's limit is the tighter",
       "4:memory:/docker/job\n",
       v1,
       {{job + "/memory.limit_in_bytes", "400000000\n"},
        {job + "/memory.usage_in_bytes", "100000000\n"},
        {docker + "/memory.limit_in_bytes", "500000000\n"},
        {docker + "/memory.usage_in_bytes", "450000000\n"}},
       50000000},
      {"v1, usage beyond the limit leaves nothing",
       "4:memory:/docker/job\n",
       v1,
       {{job + "/memory.limit_in_bytes", "400000000\n"},
        {job + "/memory.usage_in_bytes", "410000000\n"}},
       0},
      {"v1, no limit anywhere",
       "4:memory:/docker/job\n",
       v1,
       {{job + "/memory.limit_in_bytes", "9223372036854771712\n"},
        {job + "/memory.usage_in_bytes", "100\n"}},
       9223372036854771612},
      {"v2, the slice's limit over an unlimited service",
       "0::/system.slice/render.service\n",
       v2,
       {{service + "/memory.max", "max\n"},
        {service + "/memory.current", "300000000\n"},
        {slice + "/memory.max", "1000000000\n"},
        {slice + "/memory.current", "600000000\n"},
        {slice + "/memory.stat", "anon 400000000\ninactive_file 100000000\n"}},
       500000000},
      {"v2, no memory files (the controller is not on)",
       "0::/system.slice/render.service\n",
       v2,
       {},
       std::nullopt},
      {"v1 memory limited, v2 without its controller",
       "4:memory:/docker/job\n0::/\n",
       v1 + v2,
       {{job + "/memory.limit_in_bytes", "400000000\n"},
        {job + "/memory.usage_in_bytes", "100000000\n"}},
       300000000},
  };
  for (const Case& c : cases) {
    Made_Up_Tree tree;
    for (const auto& [file, text] : c.files) {
      tree.write(file, text);
    }
    // A group whose files are absent, as the v2 root in the last case, adds no limit.
    EXPECT_EQ(lumbrix::memory_room(tree.groups(c.cgroup, c.mounts)), c.room) << c.what;
  }
}

TEST(Control_Groups, ProcessorQuotaIsTheLeastOnTheWayUpRoundedUp) {
  const std::string v1 = mount("/", "/sys/fs/cgroup/cpu", "cpu");
  const std::string v2 = mount("/", "/sys/fs/cgroup", "");
  struct Case {
    const char* what;
    std::string cgroup;
    std::string mounts;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<int64_t> quota;
  };
  const std::string job = "/sys/fs/cgroup/cpu/job";
  const std::string v1_root = "/sys/fs/cgroup/cpu";
  // The quota is quota over period, rounded up and at least one, the least on the way up:
  // 150000/100000 gives 2, 20000/100000 gives 1, and the parent's "250000 100000" gives 3 under a
  // child whose "max" sets none.
  const Case cases[] = {
      {"v1, two processors' worth",
       "1:cpu:/job\n",
       v1,
       {{job + "/cpu.cfs_quota_us", "200000\n"}, {job + "/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, one and a half, rounded up",
       "1:cpu:/job\n",
       v1,
       {{job + "/cpu.cfs_quota_us", "150000\n"}, {job + "/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, less than one is one",
       "1:cpu:/job\n",
       v1,
       {{job + "/cpu.cfs_quota_us", "20000\n"}, {job + "/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, no quota",
       "1:cpu:/job\n",
       v1,
       {{job + "/cpu.cfs_quota_us", "-1\n"}, {job + "/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, the parent's quota",
       "1:cpu:/job\n",
       v1,
       {{job + "/cpu.cfs_quota_us", "-1\n"},
        {job + "/cpu.cfs_period_us", "100000\n"},
        {v1_root + "/cpu.cfs_quota_us", "300000\n"},
        {v1_root + "/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v2, a nested group's",
       "0::/a/b\n",
       v2,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
       3},
      {"v2, no quota", "0::/a\n", v2, {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Made_Up_Tree tree;
    for (const auto& [file, text] : c.files) {
      tree.write(file, text);
    }
    EXPECT_EQ(lumbrix::processor_quota(tree.groups(c.cgroup, c.mounts)), c.quota) << c.what;
  }
}

// In a real group with a quota of two processors (cgroup v1 in the CI's sandbox), a process
// finds the quota and takes two threads by default, whatever its affinity allows beyond them.
TEST(Control_Groups, ARealGroupsQuotaSetsTheDefaultThreadCount) {
  // The v1 files and v2's cpu.max both ask for two processors' worth, so the test holds on either
  // hierarchy.
  const brel::test::Control_Group_Of_Tests group(
      "cpu", {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "200000"}},
      {{"cpu.max", "200000 100000"}});
  // A group that cannot be made skips the test with the reason rather than failing it.
  if (!group.unavailable().empty()) {
    GTEST_SKIP() << group.unavailable();
  }
  // Counted in the parent, outside the new group, for comparison with the child's count.
  const int64_t outside = lumbrix::default_thread_count();
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Moved into the group, the child tells what it finds.
    std::ofstream(group.procs()) << ::getpid() << std::flush;
    const int64_t threads = lumbrix::default_thread_count();
    const std::optional<int64_t> quota = lumbrix::processor_quota(lumbrix::own_control_groups());
    const int64_t found[2] = {threads, quota.value_or(0)};
    // Both counts go in one write, and the exit code tells whether all of it went; _exit keeps the
    // child, a copy of the test process, from running gtest's or atexit clean-up.
    const bool told = ::write(answer[1], found, sizeof found) == sizeof found;
    ::_exit(told ? 0 : 1);
  }
  ::close(answer[1]);
  // The parent's write end is closed before this, so the read ends at the child's exit even when
  // nothing was written.
  int64_t found[2] = {};
  const bool read = ::read(answer[0], found, sizeof found) == sizeof found;
  ::close(answer[0]);
  // The child is reaped before any ASSERT can leave the test.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(found[1], 2);
  // A missing quota was sent as 0 and fails the check above; the default is two threads, or fewer
  // when the parent already found fewer.
  EXPECT_EQ(found[0], std::min<int64_t>(outside, 2));
}

}  // namespace
