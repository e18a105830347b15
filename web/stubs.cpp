// stubs.cpp: the reader's answers to the server functions the common library
// calls (lib/vopal.h, "Supplied by each program"): fixed values that make the
// library a plain single-threaded client of one news server, and the fatal
// stop, which ends the page with "Crashing".
#include <cstdio>
#include <cstdlib>

#include "lib/conf.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "web/front.h"

// ---- The fatal stop and the program's kind --------------------------------------------
void vopal_exit(const char *, const char *, int) {
    out_s("Crashing\n");
    out_flush();
    exit(1);
}
int vopal_memdebug() { return 0; }
int slave_n() { return 0; }
const char *slave_port() { return ""; }
void stat_start(int) {}
void stat_end(int) {}
void stat_mutex(int) {}

// ---- Status lines, groups, the store -----------------------------------------------------
const char *hist_status() { return nullptr; }
const char *hist_status_s() { return ""; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }
const char *group_namelc_x(int, const char *, int) { return "nogroupname"; }
int group_getgroupid(int g) { return g; }
int diskuse_get() { return 0; }
int db_total_space() { return 100; }
const char *db_spool_dir(int) { return ""; }
int lib_checkspace() { return 1; }
int post_local(STRING *, const char *, int) { return 1; }
void post_seterr(const char *) {}

// ---- Channels: one plain client connection ------------------------------------------------
void chan_sendlog(const char *) {}
int chan_isihave(int) { return 0; }
int chan_isfree(int) { return 1; }
void chan_init(int) {}
void chan_newchan(int) {}
void chan_closing(int) {}
void chan_setipnum(int, const char *) {}
void chan_setipname(int, const char *) {}
const char *chan_getipname(int) { return ""; }
const char *chan_getipnum(int) { return "nip"; }
int chan_cantalk(int) { return 1; }
const char *chan_elimit() { return ""; }
int chan_ihaveonly(int) { return 0; }
int chan_canpost(int) { return 1; }
int chan_isready(int) { return 1; }
int chan_inspeed(int) { return 1000000; }
int chan_outspeed(int) { return 1000000; }
void channel_read(int) {}
int chan_ismore(int) { return 0; }
void cmd_finish(int) {}
void ihavein_clear(int) {}
void suck_do() {}
int dom_setdom(int) { return 1; }
const char *dom_ini_get(int key) { return config_get(key); }
void user_addrej(int) {}
void access_read() {}
