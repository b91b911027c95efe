#include "file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ordinary_user.h"
#include "support/temporary_folder.h"

namespace {

constexpr char acl_name[] = "system.posix_acl_access";
constexpr uint16_t user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10;
constexpr uint16_t other = 0x20;
struct Entry {
  uint16_t tag, rights;
  uint32_t id = 0xffffffff;  // none, for all but named entries
};

// An ACL in the kernel's own form (little-endian), the entries in the kernel's order.
std::string acl(std::initializer_list<Entry> entries) {
  std::string raw = {2, 0, 0, 0};
  for (const Entry& e : entries) {
    const uint64_t bits = e.tag | uint64_t{e.rights} << 16 | uint64_t{e.id} << 32;
    for (int shift = 0; shift < 64; shift += 8) {
      raw += static_cast<char>(bits >> shift);
    }
  }
  return raw;
}

// The attribute's value; empty where there is none.
std::string attribute(const std::string& path, const char* name) {
  std::string value(8192, '\0');
  return value.substr(
      0, std::max<ssize_t>(::getxattr(path.c_str(), name, value.data(), value.size()), 0));
}

// Makes `path` an earlier render with the mode, the ACL (none if empty), the owner and the group
// given (the owner and group if root); false, with errno set, where the ACL cannot be set.
bool make_earlier(const std::string& path, mode_t mode, const std::string& access, uid_t owner,
                  gid_t group) {
  std::ofstream(path) << "an earlier render";
  ::chmod(path.c_str(), mode);
  if (!access.empty() && ::setxattr(path.c_str(), acl_name, access.data(), access.size(), 0) != 0) {
    return false;
  }
  ::chown(path.c_str(), owner, group);
  return true;
}

// As the renderer replaces `from`: `to` made private, then given `from`'s access.
void carry(const std::string& from, const std::string& to) {
  const int old = ::open(from.c_str(), O_PATH | O_CLOEXEC);
  const int made = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat status {};
  ::fstat(old, &status);
  lumbrix::carry_access(old, status, made);
  ::close(old);
  ::close(made);
}

// The new file is open to no one the old one was not: its ACL and attributes go with it, an ACL
// it takes from its folder's default one does not stay (its mask, opened to the group bits, would
// let the named users in), and where nobody, the owner, may not give it the old group it stays
// in nobody's own, whose members and the others had before the old group's rights or the
// others', never more than both (named users and groups keep theirs).
TEST(File_Access, TheNewFileIsOpenToNoOneTheOldOneWasNot) {
  brel::test::Temporary_Folder folder;
  const auto path = [&folder](const std::string& name) { return folder.path() + "/" + name; };
  ::chmod(folder.path().c_str(), 0777);  // for nobody
  const std::string named_user_only =
      acl({{user_obj, 6}, {user, 6, 1234}, {group_obj, 0}, {mask, 6}, {other, 0}});
  const struct {
    const char* name;
    bool nobodys;  // owned by nobody and carried by nobody, in root's group
    mode_t mode;
    std::string access;  // as made; as carried
    mode_t carried_mode;
    std::string carried_access;
  } cases[] = {
      {"named-user.png", false, 0600, named_user_only, 0660, named_user_only},
      {"inheriting/plain.png", false, 0640, "", 0640, ""},
      {"group-read.png", true, 0640, "", 0600, ""},
      {"all-read.png", true, 0644, "", 0644, ""},
      {"group-denied.png", true, 0604, "", 0600, ""},
      {"group-write.png", true, 0664, "", 0644, ""},
      {"group-read-acl.png", true, 0640,
       acl({{user_obj, 6}, {user, 4, 1234}, {group_obj, 4}, {mask, 4}, {other, 0}}), 0640,
       acl({{user_obj, 6}, {user, 4, 1234}, {group_obj, 0}, {mask, 4}, {other, 0}})},
      {"named-group-denied.png", true, 0644,
       acl({{user_obj, 6}, {group_obj, 4}, {group, 0, 1234}, {mask, 4}, {other, 4}}), 0644,
       acl({{user_obj, 6}, {group_obj, 0}, {group, 0, 1234}, {mask, 4}, {other, 4}})},
      {"group-denied-acl.png", true, 0664,
       acl({{user_obj, 6}, {user, 6, 1234}, {group_obj, 0}, {mask, 6}, {other, 4}}), 0660,
       acl({{user_obj, 6}, {user, 6, 1234}, {group_obj, 0}, {mask, 6}, {other, 0}})},
  };
  std::filesystem::create_directory(path("inheriting"));
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    if (!make_earlier(path(c.name), c.mode, c.access, c.nobodys ? 65534 : 0,
                      c.nobodys ? 0 : 65534)) {
      GTEST_SKIP() << "no ACL here: " << std::strerror(errno);
    }
  }
  const std::string large(3000, 'v');
  if (::setxattr(path("named-user.png").c_str(), "user.large", large.data(), 3000, 0) != 0 ||
      ::setxattr(path("named-user.png").c_str(), "user.empty", "", 0, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  const std::string inherited =
      acl({{user_obj, 7}, {user, 7, 1234}, {group_obj, 0}, {mask, 7}, {other, 0}});
  ::setxattr(path("inheriting").c_str(), "system.posix_acl_default", inherited.data(),
             inherited.size(), 0);
  const auto carry_cases = [&](bool nobodys) {
    for (const auto& c : cases) {
      if (c.nobodys == nobodys) {
        carry(path(c.name), path(c.name) + ".new");
      }
    }
    return 0;
  };
  carry_cases(false);
  if (root) {
    EXPECT_EQ(brel::test::as_ordinary_user([&] { return carry_cases(true); }).status, 0);
  }

  for (const auto& c : cases) {
    struct stat old {
    }, carried{};
    ::stat(path(c.name).c_str(), &old);
    if (root || !c.nobodys) {
      ASSERT_EQ(::stat((path(c.name) + ".new").c_str(), &carried), 0) << c.name;
      EXPECT_EQ(carried.st_gid, c.nobodys ? 65534u : old.st_gid) << c.name;
      EXPECT_EQ(carried.st_mode & 07777, c.carried_mode) << c.name;
      EXPECT_EQ(attribute(path(c.name) + ".new", acl_name), c.carried_access) << c.name;
    }
  }
  EXPECT_EQ(attribute(path("named-user.png.new"), "user.large"), large);
  EXPECT_EQ(::getxattr(path("named-user.png.new").c_str(), "user.empty", nullptr, 0), 0);
}

// A user who replaces a colleague's file cannot give it back to the colleague (only root gives
// files away): the colleague keeps the rights it had as the owner through a named entry of the
// ACL, and no one else gains, however the mask limited the others or the group was narrowed. A
// file that needs no entry gets none, and an owner that is kept gets none.
TEST(File_Access, TheOldOwnerKeepsItsAccessWhenTheFileBecomesAnothers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make another user's file";
  }
  brel::test::Temporary_Folder folder;
  const auto path = [&folder](const std::string& name) { return folder.path() + "/" + name; };
  ::chmod(folder.path().c_str(), 0777);
  constexpr uid_t colleague = 1234, nobody = 65534;
  constexpr gid_t team = 4000;
  // In team/ new files take the team's group (setgid); elsewhere/ they stay in nobody's.
  std::filesystem::create_directory(path("team"));
  std::filesystem::create_directory(path("elsewhere"));
  ::chown(path("team").c_str(), 0, team);
  ::chmod(path("team").c_str(), 02777);
  ::chmod(path("elsewhere").c_str(), 0777);
  const std::string limiting_mask = acl(
      {{user_obj, 6}, {user, 7, 2000}, {group_obj, 6}, {group, 7, 3000}, {mask, 4}, {other, 0}});
  const struct {
    const char* name;
    uid_t carrier;
    mode_t mode;
    std::string access;  // as made; as carried
    mode_t carried_mode;
    std::string carried_access;
  } cases[] = {
      {"team/plain.png", nobody, 0644, "", 0664,
       acl({{user_obj, 6}, {user, 6, colleague}, {group_obj, 4}, {mask, 6}, {other, 4}})},
      {"team/writable-to-nobody.png", nobody, 0660,
       acl({{user_obj, 6}, {user, 6, nobody}, {group_obj, 4}, {mask, 6}, {other, 0}}), 0660,
       acl({{user_obj, 6},
            {user, 6, colleague},
            {user, 6, nobody},
            {group_obj, 4},
            {mask, 6},
            {other, 0}})},
      {"team/limiting-mask.png", nobody, 0640, limiting_mask, 0660,
       acl({{user_obj, 6},
            {user, 6, colleague},
            {user, 4, 2000},
            {group_obj, 4},
            {group, 4, 3000},
            {mask, 6},
            {other, 0}})},
      {"team/owner-named.png", nobody, 0640,
       acl({{user_obj, 6}, {user, 4, colleague}, {group_obj, 4}, {mask, 4}, {other, 0}}), 0660,
       acl({{user_obj, 6}, {user, 6, colleague}, {group_obj, 4}, {mask, 6}, {other, 0}})},
      {"team/owner-denied.png", nobody, 0044, "", 0044,
       acl({{user_obj, 0}, {user, 0, colleague}, {group_obj, 4}, {mask, 4}, {other, 4}})},
      {"team/all-alike.png", nobody, 0666, "", 0666, ""},
      {"elsewhere/group-write.png", nobody, 0664, "", 0664,
       acl({{user_obj, 6}, {user, 6, colleague}, {group_obj, 4}, {mask, 6}, {other, 4}})},
      {"elsewhere/limiting-mask.png", nobody, 0646,
       acl({{user_obj, 6}, {user, 7, 2000}, {group_obj, 6}, {mask, 4}, {other, 6}}), 0664,
       acl({{user_obj, 6},
            {user, 6, colleague},
            {user, 4, 2000},
            {group_obj, 4},
            {mask, 6},
            {other, 4}})},
      {"team/kept-mask.png", 0, 0640, limiting_mask, 0640, limiting_mask},
  };
  for (const auto& c : cases) {
    if (!make_earlier(path(c.name), c.mode, c.access, colleague, team)) {
      GTEST_SKIP() << "no ACL here: " << std::strerror(errno);
    }
  }
  const auto carry_cases = [&](uid_t carrier) {
    for (const auto& c : cases) {
      if (c.carrier == carrier) {
        carry(path(c.name), path(c.name) + ".new");
      }
    }
    return 0;
  };
  carry_cases(0);
  EXPECT_EQ(brel::test::as_ordinary_user([&] { return carry_cases(nobody); }).status, 0);

  for (const auto& c : cases) {
    const std::string carried = path(c.name) + ".new";
    struct stat status {};
    ASSERT_EQ(::stat(carried.c_str(), &status), 0) << c.name;
    EXPECT_EQ(status.st_uid, c.carrier == 0 ? colleague : nobody) << c.name;
    EXPECT_EQ(status.st_gid, std::string(c.name).rfind("team/", 0) == 0 ? team : nobody) << c.name;
    EXPECT_EQ(status.st_mode & 07777, c.carried_mode) << c.name;
    EXPECT_EQ(attribute(carried, acl_name), c.carried_access) << c.name;
  }
}

}  // namespace
