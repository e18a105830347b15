// Stand-ins for the functions the library expects its program to supply.
#include <cstdio>
#include <cstdlib>

#include <cstring>

#include "lib/conf.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "tests/lib/hooks.h"
#include "tests/lib/net_hooks.h"
#include "tests/lib/proc_hooks.h"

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

// The log's watchers, the posting layer's last error and the spool areas:
// the stand-ins keep what they were given for the tests that look at it.
int hook_sendlog_count;
char hook_sendlog_last[1000];
char hook_seterr_last[200];
const char *hook_spool_dir = "";

void chan_sendlog(const char *line) {
    hook_sendlog_count++;
    snprintf(hook_sendlog_last, sizeof hook_sendlog_last, "%s", line);
}

void post_seterr(const char *text) {
    snprintf(hook_seterr_last, sizeof hook_seterr_last, "%s", text);
}

const char *db_spool_dir(int) { return hook_spool_dir; }
// The spill buffers' feed test, the process number, the profiler and local
// posting: the stand-ins answer what a test set and keep what they were given.
bool hook_isihave[3000];
int hook_slave_n;
int hook_stat_mutex_calls;
HookPost hook_post;

int chan_isihave(int ch) { return ch >= 0 && ch < 3000 && hook_isihave[ch]; }
NetHooks hooks;
int slave_n() { return hook_slave_n ? hook_slave_n : hooks.slave; }

void stat_start(int) {}
void stat_end(int) {}
void stat_mutex(int) { hook_stat_mutex_calls++; }

int post_local(STRING *article, const char *to, int flag) {
    hook_post.calls++;
    hook_post.had_to = to != nullptr;
    hook_post.to = to ? to : "";
    hook_post.text.assign(str_s(article), static_cast<size_t>(str_len(article)));
    hook_post.flag = flag;
    return hook_post.answer;
}
// Process kind, virtual domain, group table and store as the runtime routines
// see them: plain values the tests set (hooks.h).

const char *hook_dom_myname;
const char *hook_dom_stamp;
const char *hook_group_name = "";
int hook_group_id;
int hook_diskuse;
int hook_total_space;

const char *dom_ini_get(int key) {
    if (key == C_MYNAME && hook_dom_myname) return hook_dom_myname;
    if (key == C_MYNAME && hooks.mynam) return hooks.mynam;
    if (key == C_STAMP_PATH && hook_dom_stamp) return hook_dom_stamp;
    return config_get(key);
}
const char *group_namelc_x(int g, const char *, int) { return g >= 0 ? hook_group_name : ""; }
int group_getgroupid(int g) { return g >= 0 ? hook_group_id : 0; }
int diskuse_get() { return hook_diskuse; }
int db_total_space() { return hook_total_space; }
// ---- Network layer's server hooks (net_hooks.h) -----------------------------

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
void user_addrej(int) { hooks.addrejs++; }
int lib_checkspace() { return hooks.space; }
void access_read() { hooks.access_reads++; }
const char *slave_port() { return hooks.port; }

void hooks_reset() {
    hook_sendlog_count = 0;
    hook_sendlog_last[0] = '\0';
    hook_seterr_last[0] = '\0';
    hook_spool_dir = "";
    memset(hook_isihave, 0, sizeof hook_isihave);
    hook_slave_n = 0;
    hook_stat_mutex_calls = 0;
    hook_post = HookPost{};
    hooks = NetHooks{};
    hook_dom_myname = nullptr;
    hook_dom_stamp = nullptr;
    hook_group_name = "";
    hook_group_id = 0;
    hook_diskuse = 0;
    hook_total_space = 0;
}
