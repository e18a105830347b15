// scarce.cpp: running short of descriptors, resting from accepting, and the
// once-per-interval report of a repeating condition.
// The rest's clock is monotonic: a wall clock set back would stretch a rest.
#include "lib/scarce.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {
long long mono_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

// ---- Descriptors ------------------------------------------------------------

int fd_short_error(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int fd_reserve_reached(int fd, int reserve) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
    int next = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (next < 0) return 1;
    close(next);
    return (rlim_t)next + (rlim_t)reserve >= rl.rlim_cur;
}

// ---- Repeating conditions ---------------------------------------------------

int log_every(LogEvery *e, int seconds, int *missed) {
    time_t now = time(nullptr);
    if (e->last && now >= e->last && now - e->last < seconds) {
        e->missed++;
        return 0;
    }
    *missed = e->missed;
    e->missed = 0;
    e->last = now;
    return 1;
}

// ---- Resting from accepting -------------------------------------------------

int accept_rest(AcceptRest *r, int ms, int report_every) {
    r->until = mono_now_ms() + ms;
    int missed;
    return log_every(&r->report, report_every, &missed) ? missed : -1;
}

int accept_rest_left(AcceptRest *r) {
    if (!r->until) return 0;
    long long left = r->until - mono_now_ms();
    if (left > 0) return (int)left;
    r->until = 0;
    return 0;
}
