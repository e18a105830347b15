// lib_interim.cpp: least working versions of the library routines listed in
// lib_interim.h; each goes when its library module lands.
#include "server/lib_interim.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/conf.h"
#include "lib/emsg.h"

time_t xtime_now;

// ---- Network layer: no sockets yet; the server cannot serve until it lands. ----
void nntp_startup() {}
int nntp_nchan() { return 0; }
void nntp_close(int) {}
int nntp_getpending(int) { return 0; }
namespace {
int busyflag[kMaxChan];
}
int nntp_getbusy(int ch) { return ch >= 0 && ch < kMaxChan ? busyflag[ch] : 0; }
void nntp_setbusy(int ch, int flag) {
    if (ch >= 0 && ch < kMaxChan) busyflag[ch] = flag;
}
void nntp_setmulti(int, int) {}
int nntp_isopen(int) { return 0; }
void nntp_set_dtable(int) {}
void nntp_setnodup(int) {}
const char *nntp_localip(int) { return "none"; }
int nntp_write(int, String) { return 0; }
int nntp_write_fast(int, const char *, int) { return 0; }
int nntp_outsz(int) { return 0; }
int max_strbf() { return 5000000; }
int nntp_read(int, char *, int) { return -1; }
void nntp_wait() {
    for (;;) pause();
}
void nntp_set_isslave() {}
void nntp_set_small_fast(int) {}
void nntp_set_small_speed(int) {}
long long nntp_getidle2(long long *elapsed) {
    *elapsed = 1;
    return 1;
}
void nntp_init(int) {}
void nntp_listen_hostport(const char *) {}
int nntp_open(const char *) { return -1; }
void nntp_set_bind(const char *) {}
int nntp_lookup(const char *, char **, int) { return 0; }
void nntp_set_welcome(const char *) {}
void nntp_set_hide_ver(int) {}

// ---- Paths ---------------------------------------------------------------------
namespace {
const char *join(int key, const char *name) {
    static char buf[4][700];
    static int n;
    char *b = buf[n++ % 4];
    snprintf(b, sizeof buf[0], "%s%s", config_getu(key), name);
    return b;
}
}  // namespace
const char *file_config(const char *name) { return join(C_CONFIG, name); }
const char *file_work(const char *name) { return join(C_WORKAREA, name); }
const char *conf_getpass() { return ""; }
int conf_isat(const char *) { return 0; }

void emsg_setlevel(int, const char *) {}
void emsg_set_process(int, int) {}

void trace_add(const char *, int) {}
void trace_addmsg(const char *) {}
void trace_show() {}

namespace {
pthread_mutex_t mutexes[M_LAST];
}
void mutex_init() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    for (pthread_mutex_t &m : mutexes) pthread_mutex_init(&m, &a);
}
void mutex_wait(int m) { pthread_mutex_lock(&mutexes[m]); }
void mutex_release(int m) { pthread_mutex_unlock(&mutexes[m]); }

void gstat_init(const char *, void (*)(const char *)) {}
void gstat_xadd(const char *, int) {}
void gstat_xsend() {}
void gstat_rewrite() {}

void big_free(int) {}
void big_setgrow(int) {}

void strstr_test() {}
void lib_tzinit() { tzset(); }
time_t lib_gmtime() { return time(nullptr); }
namespace {
int expire_mode;
}
int get_expire_mode() { return expire_mode; }
void set_expire_mode(int flag) { expire_mode = flag; }
int vopal_stackused() { return 0; }
