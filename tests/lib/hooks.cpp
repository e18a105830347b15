// The library test program's answers to what the library asks of its
// program: fakes that record what they were given and answer what a test
// set, registered as the hook table by hooks_reset (before every test) and
// once at start, for the benchmarks that link this file.
#include "lib/hooks.h"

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

int hook_sendlog_count;
char hook_sendlog_last[1000];
char hook_seterr_last[200];
bool hook_isihave[3000];
int hook_slave_n;
int hook_stat_mutex_calls;
HookPost hook_post;
NetHooks hooks;
int hook_group_id;
int hook_diskuse;
int hook_total_space;
const char *hook_spool_dir = "";
const char *hook_dom_myname;
const char *hook_dom_stamp;
const char *hook_group_name = "";

namespace {

void fake_exit(const char *reason, const char *file, int line) {
    fprintf(stderr, "vopal_exit: %s (%s:%d)\n", reason, file, line);
    exit(1);
}

// VOPAL_TEST_MEMDEBUG=1 turns on the allocator's debug table for a test.
int memdebug() {
    const char *v = getenv("VOPAL_TEST_MEMDEBUG");
    return v && *v == '1';
}

const char *hist_status() { return nullptr; }
const char *hist_status_s() { return nullptr; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }

// The log's watchers, the posting layer's last error and the spool areas:
// the fakes keep what they were given for the tests that look at it.

void chan_sendlog(const char *line) {
    hook_sendlog_count++;
    snprintf(hook_sendlog_last, sizeof hook_sendlog_last, "%s", line);
}

void post_seterr(const char *text) {
    snprintf(hook_seterr_last, sizeof hook_seterr_last, "%s", text);
}

const char *db_spool_dir(int) { return hook_spool_dir; }

// The spill buffers' feed test, the process number, the profiler and local
// posting: the fakes answer what a test set and keep what they were given.
int chan_isihave(int ch) { return ch >= 0 && ch < 3000 && hook_isihave[ch]; }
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

const LibHooks fakes = {
    .exit = fake_exit,
    .die = nullptr,  // the library's own
    .memdebug = memdebug,
    .slave_n = slave_n,
    .slave_port = slave_port,
    .stat_start = stat_start,
    .stat_end = stat_end,
    .stat_mutex = stat_mutex,
    .log = nullptr,
    .chan_sendlog = chan_sendlog,
    .post_seterr = post_seterr,
    .hist_status = hist_status,
    .hist_status_s = hist_status_s,
    .group_status = group_status,
    .fx_total = fx_total,
    .group_namelc_x = group_namelc_x,
    .group_getgroupid = group_getgroupid,
    .diskuse_get = diskuse_get,
    .db_total_space = db_total_space,
    .db_spool_dir = db_spool_dir,
    .post_local = post_local,
    .dom_ini_get = dom_ini_get,
    .dom_setdom = dom_setdom,
    .chan_isfree = chan_isfree,
    .chan_isready = chan_isready,
    .chan_ismore = chan_ismore,
    .chan_isihave = chan_isihave,
    .chan_init = chan_init,
    .chan_newchan = chan_newchan,
    .chan_closing = chan_closing,
    .chan_setipnum = chan_setipnum,
    .chan_setipname = chan_setipname,
    .chan_getipname = chan_getipname,
    .chan_elimit = chan_elimit,
    .chan_cantalk = chan_cantalk,
    .chan_ihaveonly = chan_ihaveonly,
    .chan_canpost = chan_canpost,
    .chan_inspeed = chan_inspeed,
    .chan_outspeed = chan_outspeed,
    .channel_read = channel_read,
    .cmd_finish = cmd_finish,
    .ihavein_clear = ihavein_clear,
    .suck_do = suck_do,
    .user_addrej = user_addrej,
    .access_read = access_read,
    .lib_checkspace = lib_checkspace,
};

}  // namespace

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
    lib_hooks_reset();
    lib_hooks_set(fakes);
}

namespace {
const int registered_at_start = (hooks_reset(), 1);
}  // namespace
