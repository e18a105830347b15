// perm.h: owner and mode changes of the starter and the installer, which run
// as root over directories the news user can write: a symbolic link planted
// there must never pass root's change on to the file it points at.
#pragma once

#include <sys/types.h>

// Gives path the owner uid and gid and the mode, on the file itself and never
// through a symbolic link (a link is refused). uid (uid_t)-1 leaves the owner
// as it is. 1 on success; 0 with errno set after the first call that failed.
int perm_set(const char *path, uid_t uid, gid_t gid, mode_t mode);
