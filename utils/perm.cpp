// perm.cpp: owner and mode changes that never follow a link (see perm.h).
//
// The file is opened with O_NOFOLLOW and changed through its descriptor, so
// nothing can swap the name for a link between a check and the change.
// O_NONBLOCK keeps a FIFO planted under the name from stalling the open.
#include "utils/perm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int perm_set(const char *path, uid_t uid, gid_t gid, mode_t mode) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    bool ok = (uid == static_cast<uid_t>(-1) || fchown(fd, uid, gid) == 0) && fchmod(fd, mode) == 0;
    int e = errno;
    close(fd);
    errno = e;
    return ok ? 1 : 0;
}
