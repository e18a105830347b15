// hooks.cpp: the table of what the library asks of its program, its
// defaults and the fatal stop.
//
// Before touching it: the table is constant-initialised with the defaults,
// so a program (or a test's static registration) may set it before main
// without an order-of-initialisation question. A member added to LibHooks
// goes into kDefaults and into LIB_HOOK_MEMBERS; the static_assert below
// fails until it is in the list.
#include "lib/hooks.h"

#include <cstdio>
#include <cstdlib>

#include "lib/conf.h"
#include "lib/emsg.h"

namespace {

void crash_exit(const char *, const char *, int) {
    fputs("Crashing\n", stdout);
    fflush(stdout);
    exit(1);
}
void dieing(const char *reason) {
    emsg("Dieing {%s} \n", reason);
    emsg_flush();
    exit(1);
}
int zero() { return 0; }
int one() { return 1; }
int zero_ch(int) { return 0; }
int one_ch(int) { return 1; }
int speed(int) { return 1000000; }  // bytes per second: no practical limit for a client
const char *empty() { return ""; }
const char *empty_ch(int) { return ""; }
const char *none() { return nullptr; }
long long zero_ll() { return 0; }
void nothing() {}
void nothing_i(int) {}
void nothing_s(const char *) {}
void nothing_is(int, const char *) {}
const char *no_group(int, const char *, int) { return "nogroupname"; }
int same_group(int g) { return g; }
int full_space() { return 100; }  // megabytes: a store that is never full
int queued(STRING *, const char *, int) { return 1; }

constexpr LibHooks kDefaults{
    .exit = crash_exit,
    .die = dieing,
    .memdebug = zero,
    .slave_n = zero,
    .slave_port = empty,
    .stat_start = nothing_i,
    .stat_end = nothing_i,
    .stat_mutex = nothing_i,
    .log = nullptr,
    .chan_sendlog = nothing_s,
    .post_seterr = nothing_s,
    .hist_status = none,
    .hist_status_s = empty,
    .group_status = none,
    .fx_total = zero_ll,
    .group_namelc_x = no_group,
    .group_getgroupid = same_group,
    .diskuse_get = zero,
    .db_total_space = full_space,
    .db_spool_dir = empty_ch,
    .post_local = queued,
    .dom_ini_get = config_get,
    .dom_setdom = one_ch,
    .chan_isfree = one_ch,
    .chan_isready = one_ch,
    .chan_ismore = zero_ch,
    .chan_isihave = zero_ch,
    .chan_init = nothing_i,
    .chan_newchan = nothing_i,
    .chan_closing = nothing_i,
    .chan_setipnum = nothing_is,
    .chan_setipname = nothing_is,
    .chan_getipname = empty_ch,
    .chan_elimit = empty,
    .chan_cantalk = one_ch,
    .chan_ihaveonly = zero_ch,
    .chan_canpost = one_ch,
    .chan_inspeed = speed,
    .chan_outspeed = speed,
    .channel_read = nothing_i,
    .cmd_finish = nothing_i,
    .ihavein_clear = nothing_i,
    .suck_do = nothing,
    .user_addrej = nothing_i,
    .access_read = nothing,
    .lib_checkspace = one,
};

#define LIB_HOOK_MEMBERS(X)                                                                        \
    X(exit)                                                                                        \
    X(die) X(memdebug) X(slave_n) X(slave_port) X(stat_start) X(stat_end) X(stat_mutex) X(log)     \
        X(chan_sendlog) X(post_seterr) X(hist_status) X(hist_status_s) X(group_status) X(fx_total) \
            X(group_namelc_x) X(group_getgroupid) X(diskuse_get) X(db_total_space) X(db_spool_dir) \
                X(post_local) X(dom_ini_get) X(dom_setdom) X(chan_isfree) X(chan_isready)          \
                    X(chan_ismore) X(chan_isihave) X(chan_init) X(chan_newchan) X(chan_closing)    \
                        X(chan_setipnum) X(chan_setipname) X(chan_getipname) X(chan_elimit)        \
                            X(chan_cantalk) X(chan_ihaveonly) X(chan_canpost) X(chan_inspeed)      \
                                X(chan_outspeed) X(channel_read) X(cmd_finish) X(ihavein_clear)    \
                                    X(suck_do) X(user_addrej) X(access_read) X(lib_checkspace)

#define LIB_HOOK_COUNT(m) +1
static_assert(sizeof(LibHooks) == (0 LIB_HOOK_MEMBERS(LIB_HOOK_COUNT)) * sizeof(void (*)()),
              "every member of LibHooks is in LIB_HOOK_MEMBERS");

}  // namespace

constinit LibHooks lib_hooks = kDefaults;

void lib_hooks_set(const LibHooks &h) {
#define LIB_HOOK_TAKE(m) \
    if (h.m) lib_hooks.m = h.m;
    LIB_HOOK_MEMBERS(LIB_HOOK_TAKE)
#undef LIB_HOOK_TAKE
}

void lib_hooks_reset() { lib_hooks = kDefaults; }

void vopal_exit(const char *reason, const char *file, int line) {
    lib_hooks.exit(reason, file, line);
    exit(1);
}
