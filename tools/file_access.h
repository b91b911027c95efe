#pragma once

// Who may reach a file, carried from a file to the new one that replaces it.

#include <sys/stat.h>

namespace lumbrix {

// Gives `to`, a file this process has just made (private, mode 0600, no byte in it yet), the
// access the file `from` has, so that the new file is never open to anyone the old one was not:
// its owner and group where the process may give them, its permission bits, its ACL and its other
// extended attributes. `from` is a descriptor of the old file (an O_PATH one is enough: it is
// never read), `old` its fstat.
//
// Where the group cannot be carried, the new file's group is one whose members had, before,
// either the old group's rights or the others' (and anyone who was in the old group may now be
// among the others): the group and other bits, or the ACL's owning-group and other entries, are
// narrowed to what all of them had. Where the ACL cannot be carried, or it cannot be told whether
// there is one, the group and other bits are cleared, as an ACL may deny some users what the
// others have. Set-id bits and file capabilities are not carried, as a write clears them.
//
// Where the old owner cannot be kept (only root gives a file away), the old owner keeps the
// rights it had on the old file as a named user of the ACL, so that the one who made the file is
// not shut out of it by whoever replaced it; the ACL's mask is raised for it only with every
// entry it limits cut to what it let through, so no one else gains. Where the file system takes
// no ACL, the old owner has what the group or the others have, which are not widened to make up
// for it.
//
// Nothing is thrown or returned: whatever cannot be carried leaves the new file narrower than the
// old one, never wider.
void carry_access(int from, const struct stat& old, int to);

}  // namespace lumbrix
