// expire_later.cpp: the least versions of what expiry and the store's long
// jobs call in modules that are not in the tree yet (declared in
// server/expire_deps.h), and the expire state of the upstream client, which
// is all of that client expiry needs. Weak, so that each module's own entry
// replaces its stand-in once it lands.
#include "lib/conf.h"
#include "lib/emsg.h"
#include "server/expctl.h"
#include "server/expire.h"
#include "server/expire_deps.h"
#include "server/suck.h"

#define WEAK __attribute__((weak))

// ---- Header-only groups: none, so no number needs translating ----------------------------------
WEAK void hdr_translate(int, int *, int) {}

// ---- The upstream client, its idle and expire states only ----------------------------------------
// Idle: a requested expiry starts at once (nothing else is queued here).
// Expire: one slice of the driver per tick until the run or pass returns
// the state to idle.
WEAK void suck_client_step() {
    int state = suck_getstate();
    if (state == F_IDLE) {
        if (suck_sched_expire()) suck_setstate(F_EXPIRE);
        return;
    }
    if (state != F_EXPIRE) return;
    suck_set_sched_expire(0);
    expire_do();
}
