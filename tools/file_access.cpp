#include "file_access.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbrix {

namespace {

// The ACL, in the kernel's own form (linux/posix_acl_xattr.h): a little-endian version, then
// entries of a 16-bit tag, 16-bit permissions and a 32-bit user or group id.
constexpr char acl_name[] = "system.posix_acl_access";
constexpr uint32_t acl_version = 2;
constexpr size_t acl_header = 4;
constexpr size_t acl_entry = 8;
constexpr unsigned user_obj_tag = 0x01;
constexpr unsigned user_tag = 0x02;
constexpr unsigned group_obj_tag = 0x04;
constexpr unsigned group_tag = 0x08;
constexpr unsigned mask_tag = 0x10;
constexpr unsigned other_tag = 0x20;
constexpr uint32_t no_id = 0xffffffff;  // of the entries that name no one

// What a program file is granted when run; a write to the file clears it, as it clears set-id
// bits, so it is not carried either.
constexpr char capabilities_name[] = "security.capability";

bool unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP;
}

// A value whose size the system tells when asked with none (the list of a file's attribute
// names, an attribute's value); it may grow between the two calls, so a value grown too large
// for its buffer is asked for again. Nothing, with errno set, when the system refuses.
template <class Call>
std::optional<std::string> sized(const Call& call) {
  for (;;) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) {
      return std::nullopt;
    }
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t got = call(value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<size_t>(got));
      return value;
    }
    if (errno != ERANGE) {
      return std::nullopt;
    }
  }
}

unsigned little_endian(const std::string& bytes, size_t at, size_t size) {
  unsigned value = 0;
  for (size_t i = size; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

void append_little_endian(std::string& bytes, unsigned value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bytes += static_cast<char>(value >> 8 * i);
  }
}

// One entry of an ACL: whom it covers (its tag, and for a named user or group the id) and the
// rights it gives, read 4, write 2, execute 1. An ACL holds its entries in the kernel's order,
// by tag and, among named users or named groups, by id.
struct Acl_Entry {
  unsigned tag = 0;
  unsigned rights = 0;
  uint32_t id = no_id;
};
using Acl = std::vector<Acl_Entry>;

// Nothing for a value not in the kernel's form.
std::optional<Acl> parsed_acl(const std::string& raw) {
  if (raw.size() < acl_header || (raw.size() - acl_header) % acl_entry != 0 ||
      little_endian(raw, 0, 4) != acl_version) {
    return std::nullopt;
  }
  Acl acl;
  for (size_t at = acl_header; at < raw.size(); at += acl_entry) {
    acl.push_back(
        {little_endian(raw, at, 2), little_endian(raw, at + 2, 2), little_endian(raw, at + 4, 4)});
  }
  return acl;
}

std::string raw_acl(const Acl& acl) {
  std::string raw;
  append_little_endian(raw, acl_version, 4);
  for (const Acl_Entry& entry : acl) {
    append_little_endian(raw, entry.tag, 2);
    append_little_endian(raw, entry.rights, 2);
    append_little_endian(raw, entry.id, 4);
  }
  return raw;
}

// The ACL the permission bits `mode` stand for.
Acl minimal_acl(mode_t mode) {
  return {
      {user_obj_tag, mode >> 6 & 07u}, {group_obj_tag, mode >> 3 & 07u}, {other_tag, mode & 07u}};
}

Acl::iterator entry_tagged(Acl& acl, unsigned tag) {
  return std::find_if(acl.begin(), acl.end(), [tag](const Acl_Entry& e) { return e.tag == tag; });
}

// The entries the mask limits.
bool in_group_class(const Acl_Entry& entry) {
  return entry.tag == user_tag || entry.tag == group_obj_tag || entry.tag == group_tag;
}

// The permissions a file whose group is not the old one's may give: its group's members, and
// its others, each had before either the old group's rights or the old others' rights.
mode_t narrowed_mode(mode_t mode) {
  const mode_t common = (mode >> 3 & mode) & 07;
  return (mode & 0700) | common << 3 | common;
}

// `acl` narrowed likewise, for a file whose owning group is not the old one's; named entries
// stay. A member of the new group who is not named had before the old owning group's rights,
// the others' or a named group's: the owning-group entry keeps what all of those had. Anyone now
// among the others had the others' rights or the old owning group's, as far as the mask let
// them. False for an ACL without those entries.
bool narrow(Acl& acl) {
  const auto group_obj = entry_tagged(acl, group_obj_tag);
  const auto other = entry_tagged(acl, other_tag);
  if (group_obj == acl.end() || other == acl.end()) {
    return false;
  }
  unsigned named_groups_share = 07;
  unsigned mask = 07;
  for (const Acl_Entry& entry : acl) {
    if (entry.tag == group_tag) {
      named_groups_share &= entry.rights;
    } else if (entry.tag == mask_tag) {
      mask = entry.rights;
    }
  }
  const unsigned group_obj_rights = group_obj->rights;
  group_obj->rights &= other->rights & named_groups_share;
  other->rights &= group_obj_rights & mask;
  return true;
}

// Gives `owner`, who owned the old file and does not own the new one, the rights it had as an
// owner, as a named user. Its entry needs the mask to let those rights through; a mask raised
// for it would let every other entry it limits through too, so each is first cut to what the
// old mask let it give, and no one else gains. A minimal ACL gains a mask that limits no one.
void keep_old_owner(Acl& acl, uint32_t owner, unsigned rights) {
  const auto other = entry_tagged(acl, other_tag);
  auto mask = entry_tagged(acl, mask_tag);
  if (other == acl.end()) {
    return;
  }
  if (mask == acl.end()) {
    mask = acl.insert(other, {mask_tag, 0});
    for (const Acl_Entry& entry : acl) {
      mask->rights |= in_group_class(entry) ? entry.rights : 0;
    }
  }
  if ((rights & ~mask->rights) != 0) {
    for (Acl_Entry& entry : acl) {
      entry.rights &= in_group_class(entry) ? mask->rights : 07;
    }
    mask->rights |= rights;
  }
  const auto at = std::find_if(acl.begin(), acl.end(), [owner](const Acl_Entry& e) {
    return e.tag > user_tag || (e.tag == user_tag && e.id >= owner);
  });
  if (at != acl.end() && at->tag == user_tag && at->id == owner) {
    at->rights = rights;
  } else {
    acl.insert(at, {user_tag, rights, owner});
  }
}

bool set_acl(int file, const Acl& acl) {
  const std::string raw = raw_acl(acl);
  return ::fsetxattr(file, acl_name, raw.data(), raw.size(), 0) == 0;
}

}  // namespace

void carry_access(int from, const struct stat& old, int to) {
  // Only root gives a file away; an owner may still give it one of its own groups. Changing the
  // owner clears set-id bits, which are not carried.
  if (::fchown(to, old.st_uid, old.st_gid) != 0) {
    ::fchown(to, static_cast<uid_t>(-1), old.st_gid);
  }
  struct stat now {};
  const bool known = ::fstat(to, &now) == 0;
  const bool owner_kept = known && now.st_uid == old.st_uid;
  const bool group_carried = known && now.st_gid == old.st_gid;
  const mode_t mode = group_carried ? old.st_mode & 0777 : narrowed_mode(old.st_mode & 0777);

  // An ACL the new file took from its folder's default one would stay, its mask opened to the
  // group bits given below, and let in users the old file kept out; one that will not go keeps
  // them closed.
  bool may_have_acl = ::fremovexattr(to, acl_name) != 0 && errno != ENODATA && !unsupported(errno);

  // Through /proc, as the old file may be open only by path, which flistxattr refuses.
  const std::string old_path = "/proc/self/fd/" + std::to_string(from);
  const auto value_of = [&old_path](const std::string& name) {
    return sized([&](char* buffer, size_t size) {
      return ::getxattr(old_path.c_str(), name.c_str(), buffer, size);
    });
  };
  const std::optional<std::string> names =
      sized([&](char* buffer, size_t size) { return ::listxattr(old_path.c_str(), buffer, size); });
  // A file system without extended attributes has no ACL; any other refusal may hide one.
  may_have_acl = may_have_acl || (!names && !unsupported(errno));
  std::optional<std::string> acl;
  for (size_t at = 0, end = 0; names && at < names->size(); at = end + 1) {
    end = std::min(names->find('\0', at), names->size());
    const std::string name = names->substr(at, end - at);
    if (name == acl_name) {
      may_have_acl = true;
      acl = value_of(name);
    } else if (name != capabilities_name) {
      // What the process may not set (trusted attributes, those a security module keeps) is
      // left behind.
      if (const auto value = value_of(name)) {
        ::fsetxattr(to, name.c_str(), value->data(), value->size(), 0);
      }
    }
  }
  // After the attributes, which need the right to write the file when the old one had none.
  ::fchmod(to, may_have_acl ? mode & 0700 : mode);
  std::optional<Acl> access;
  if (acl) {
    access = parsed_acl(*acl);
    if (access && !group_carried && !narrow(*access)) {
      access.reset();
    }
  } else if (!may_have_acl) {
    access = minimal_acl(mode);
  }
  if (!access) {
    return;
  }
  // The old owner, who would now be reached as a member of the group or as one of the others,
  // keeps the rights it had; without an ACL, one whose group and others had its rights has them.
  const mode_t owner_rights = old.st_mode >> 6 & 07;
  const bool had_anyway = !acl && owner_rights == (mode >> 3 & 07) && owner_rights == (mode & 07);
  if (!owner_kept && !had_anyway) {
    Acl kept = *access;
    keep_old_owner(kept, old.st_uid, owner_rights);
    // A file system without ACLs, or an owner it cannot name: the old owner keeps what the
    // group or the others have, which are not widened to make up for it.
    if (set_acl(to, kept)) {
      return;
    }
  }
  // Setting the ACL sets the permission bits from it too, the group bits from its mask.
  if (acl) {
    set_acl(to, *access);
  }
}

}  // namespace lumbrix
