// Stand-ins for the functions the library expects its program to supply.
#include <cstdio>
#include <cstdlib>

#include "lib/vopal.h"

void vopal_exit(const char *reason, const char *file, int line) {
    fprintf(stderr, "vopal_exit: %s (%s:%d)\n", reason, file, line);
    exit(1);
}

// VOPAL_TEST_MEMDEBUG=1 turns on the allocator's debug table for a test.
int vopal_memdebug() {
    const char *v = getenv("VOPAL_TEST_MEMDEBUG");
    return v && *v == '1';
}

const char *hist_status() { return nullptr; }
const char *hist_status_s() { return nullptr; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }

// ---- Network layer's server hooks (net_hooks.h) -----------------------------
#include <cstring>

#include "lib/conf.h"
#include "lib/nntp.h"
#include "tests/lib/net_hooks.h"

NetHooks hooks;

int chan_isfree(int ch) { return !hooks.used[ch]; }
void chan_init(int ch) {
    hooks.inits++;
    hooks.more[ch] = 0;
}
void chan_newchan(int ch) {
    hooks.newchans++;
    hooks.used[ch] = 1;
}
void chan_closing(int ch) {
    hooks.closings++;
    hooks.used[ch] = 0;
}
void chan_setipnum(int ch, const char *addr) {
    snprintf(hooks.ipnum[ch], sizeof hooks.ipnum[ch], "%s", addr);
}
void chan_setipname(int ch, const char *name) {
    snprintf(hooks.ipname[ch], sizeof hooks.ipname[ch], "%s", name);
}
const char *chan_getipname(int ch) { return ch >= 0 && ch < kMaxChan ? hooks.ipname[ch] : ""; }
int chan_cantalk(int) { return hooks.cantalk; }
const char *chan_elimit() { return hooks.elimit; }
int chan_ihaveonly(int) { return hooks.ihaveonly; }
int chan_canpost(int) { return hooks.canpost; }
int chan_isready(int) { return hooks.ready; }
int chan_inspeed(int) { return hooks.inspeed; }
int chan_outspeed(int) { return hooks.outspeed; }
void channel_read(int ch) {
    hooks.reads++;
    if (hooks.on_read) {
        hooks.on_read(ch);
        return;
    }
    char buf[4097];
    nntp_read(ch, buf, 4096);
}
int chan_ismore(int ch) { return hooks.more[ch]; }
void cmd_finish(int ch) {
    hooks.finishes++;
    if (hooks.on_finish) hooks.on_finish(ch);
}
void ihavein_clear(int) {}
void suck_do() { hooks.ticks++; }
int dom_setdom(int) { return 1; }
const char *dom_ini_get(int key) {
    if (key == C_MYNAME && hooks.mynam) return hooks.mynam;
    return config_get(key);
}
void user_addrej(int) { hooks.addrejs++; }
int lib_checkspace() { return hooks.space; }
void access_read() { hooks.access_reads++; }
int slave_n() { return hooks.slave; }
const char *slave_port() { return hooks.port; }
void stat_start(int) {}
void stat_end(int) {}
