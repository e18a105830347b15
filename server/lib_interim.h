// lib_interim.h: library routines the server calls whose library modules are
// still being written (network layer, paths, log level, crash trace, threads,
// graph statistics, spill buffers, dates and process flags). Each entry is
// declared with the library's own name and contract; server/lib_interim.cpp
// holds the least working version. An entry leaves this file as soon as its
// library header lands.
#pragma once

#include <ctime>

#include "lib/str.h"

// ---- Network layer (lib/nntp.h, lib/maxchan.h) --------------------------------
constexpr int kMaxChan = 3000;     // channels 0..2999: the size of every per-channel array
extern time_t xtime_now;
void nntp_startup();
int nntp_nchan();
void nntp_close(int ch);
int nntp_getpending(int ch);
int nntp_getbusy(int ch);
void nntp_setbusy(int ch, int flag);
void nntp_setmulti(int ch, int flag);
int nntp_isopen(int ch);
void nntp_set_dtable(int n);
void nntp_setnodup(int flag);
const char *nntp_localip(int ch);
int nntp_write(int ch, String s);
int nntp_write_fast(int ch, const char *bytes, int len);
int nntp_outsz(int ch);
int max_strbf();
int nntp_read(int ch, char *buf, int size);
[[noreturn]] void nntp_wait();
void nntp_set_isslave();
void nntp_set_small_fast(int bytes);
void nntp_set_small_speed(int bytes);
long long nntp_getidle2(long long *elapsed);
void nntp_init(int adopted);
void nntp_listen_hostport(const char *text);
int nntp_open(const char *dest);
void nntp_set_bind(const char *text);
int nntp_lookup(const char *name, char **results, int max);
void nntp_set_welcome(const char *text);
void nntp_set_hide_ver(int flag);

// ---- Paths, control password, time specifications (lib/path.h) -----------------
const char *file_config(const char *name);   // static buffer
const char *file_work(const char *name);     // static buffer
const char *conf_getpass();
int conf_isat(const char *spec);

// ---- Log set-up (lib/emsg.h) ------------------------------------------------------
void emsg_setlevel(int level, const char *topics);
void emsg_set_process(int expire, int slave);

// ---- Crash trace (lib/trace.h) ----------------------------------------------------
void trace_add(const char *text, int line);
void trace_addmsg(const char *line);
void trace_show();

// ---- Threads and mutexes (lib/thread.h) ---------------------------------------------
void mutex_init();
void mutex_wait(int m);
void mutex_release(int m);

// ---- Graph statistics (lib/gstat.h) -------------------------------------------------
void gstat_init(const char *prefix, void (*msg)(const char *));
void gstat_xadd(const char *name, int amount);
void gstat_xsend();
void gstat_rewrite();

// ---- Spill buffers (lib/big.h) ------------------------------------------------------
void big_free(int ch);
void big_setgrow(int n);

// ---- Words, dates, files (lib/words.h, lib/date.h, lib/file.h) -----------------------
void strstr_test();
void lib_tzinit();
time_t lib_gmtime();
int get_expire_mode();
void set_expire_mode(int flag);
int vopal_stackused();
