// read_later.cpp: the least version of each entry of read_later.h, for the
// modules that are not built yet. Every definition is weak and the file is
// built into the stand-in archive (with later.cpp) that links after the
// modules: the owning module's definition, or a test program's stand-in,
// replaces it without any change here.
// What each does until then: usage counts count nothing; no group is hidden, fetched upstream or header-only; the full-text index
// finds nothing; no process set, no disk-use tally. The upstream fetch
// queue, the header-only group test and the group-usage switch are the
// server core's stand-ins (later.cpp) until their modules come.
#include "server/read_later.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "server/read_deps.h"

#define WEAK __attribute__((weak))

// ---- Usage counts ------------------------------------------------------------------------
WEAK void user_addgrp(int, int) {}

// ---- Group usage and hidden groups ----------------------------------------------------------

// ---- Upstream fetching, expiry control ----------------------------------------------------------
WEAK int suck_spawned_expire() { return 0; }

// Seconds a slice of expiry work may take, worked out once.
WEAK int expire_quanta() {
    static int quanta;
    if (quanta) return quanta;
    auto number = [](int key) {
        const char *v = config_get(key);
        int n = 0;
        std::from_chars(v, v + strlen(v), n);
        return n;
    };
    int q = number(C_EXPIRE_QUANTA);
    if (q < 1) q = 1;
    int space = number(C_DISKSPACE), slaves = number(C_SLAVE_N);
    if (space > 2000 && q < 2) q = 2;
    if ((slaves > 0 || space > 10000) && q < 4) q = 4;
    if (get_expire_mode()) q = 30;
    quanta = q;
    return quanta;
}

// ---- Header-only groups -------------------------------------------------------------------------
WEAK int ishdr() { return 0; }
WEAK int ishdr_new() { return 0; }
WEAK int hdr_islink(String, int *, int *) { return 0; }
WEAK int hque_suck(int, int) { return 0; }
WEAK int hcache_findadd(int, int) { return -1; }
WEAK String hcache_get(int, int, int, int *pos) {
    if (pos) *pos = -1;
    return nullptr;
}
WEAK int hcache_num(int) { return 0; }
WEAK const char *hcache_error(int) { return "No Error"; }
WEAK int hcache_retry(int) { return 0; }

// ---- Process set ---------------------------------------------------------------------------------
WEAK void slave_flush_cmd(int, const char *) {}
WEAK void slave_flush(int) {}

// ---- Disk use, intake tests -------------------------------------------------------------
