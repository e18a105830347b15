// hooks.h: what the library asks of the program that links it. A program
// fills the members it answers itself and registers the table once, first
// thing in main, before any other library call and before any thread
// starts; every member left null keeps the library's default, the answer of
// a plain single-threaded client with no server behind it (the web reader's
// and the tools' link stubs). The library reads the table without a lock: it
// never changes after start (tests reset it between cases).
//
// The member names are the names of the functions the server registers, so
// a grep for one finds both the caller and the answer.
#pragma once

#include <cstdarg>

struct STRING;

// The message calls of lib/emsg.h, as a log hook sees them. emsg_do's own
// lines come as the kind of their level (D_ERROR emsg, D_WARN wmsg, D_INFO
// imsg, D_DEBUG dmsg, D_IN inmsg, D_OUT outmsg) with the format "%s".
// clang-format off
enum LogKind {
    LK_EMSG, LK_WMSG, LK_WMSGF, LK_IMSG, LK_IMSGF, LK_DMSG, LK_FILEMSG, LK_FIMSG, LK_INMSG,
    LK_OUTMSG
};
// clang-format on

struct LibHooks {
    // ---- Fatal stop and the process --------------------------------------
    // The program's fatal stop (vopal_exit calls it; should it return, the
    // process ends with status 1). Default: "Crashing" on standard output.
    void (*exit)(const char *reason, const char *file, int line);
    // die's whole answer to a String or Sary failure, its log line included
    // (should it return, the process ends with status 1). Default: the error
    // "Dieing {%s} \n", the log flushed, exit status 1.
    void (*die)(const char *reason);
    int (*memdebug)();              // 1: guarded allocations keep the debug table (asked once); 0
    int (*slave_n)();               // process number in a set, 0 for the master; 0
    const char *(*slave_port)();    // this process's port in a set, "" when none; ""
    void (*stat_start)(int point);  // profiler: an activity starts; nothing
    void (*stat_end)(int point);    // profiler: it ends; nothing
    void (*stat_mutex)(int msec);   // profiler: M_MAIN was just held this long; nothing

    // ---- The log ------------------------------------------------------------
    // A log of the program's own: every message call of lib/emsg.h comes here
    // unformatted (its kind, errno at the call, the format and its arguments),
    // before any level test; the answer is imsgf's. Null: the library's log
    // files. A program with a log of its own gets no files from the library:
    // emsg_init, the rotations, log_str, log_system, sucklog, log_spawn and
    // status_recent do nothing then.
    int (*log)(int kind, int saved_errno, const char *fmt, va_list ap);
    void (*chan_sendlog)(const char *line);  // a line for the log's watching channels; nothing
    void (*post_seterr)(const char *text);   // a refusal as the posting layer's error; nothing

    // ---- Status lines, the store and the group table ---------------------------
    const char *(*hist_status)();    // "History: ..." line for the memory report; null (none)
    const char *(*hist_status_s)();  // the same for the exit-time memory log; ""
    const char *(*group_status)();   // group table status line; null (none)
    long long (*fx_total)();         // bytes of the store's index cache slots; 0
    // The group's lower-case name (static buffer); "nogroupname".
    const char *(*group_namelc_x)(int g, const char *file, int line);
    int (*group_getgroupid)(int g);         // the group's stable id; g
    int (*diskuse_get)();                   // store size in units of 10000 bytes; 0
    int (*db_total_space)();                // spool capacity in megabytes; 100
    const char *(*db_spool_dir)(int area);  // a spool area's directory; ""
    // Queues a mail as a local post for the SMTP feed, with a first "To:"
    // line when to is not null; 1 when the post file was written. Default 1.
    int (*post_local)(STRING *article, const char *to, int flag);
    const char *(*dom_ini_get)(int key);  // a setting as the current domain has it; config_get(key)
    int (*dom_setdom)(int ch);            // makes ch's virtual domain current; 1

    // ---- The network layer's questions about a channel -------------------------
    int (*chan_isfree)(int ch);    // the connection layer holds no state for ch; 1
    int (*chan_isready)(int ch);   // at least one line has arrived on ch; 1
    int (*chan_ismore)(int ch);    // complete input lines still wait on ch; 0
    int (*chan_isihave)(int ch);   // ch is an incoming transit feed; 0
    void (*chan_init)(int ch);     // resets ch's connection state (new channel); nothing
    void (*chan_newchan)(int ch);  // an accepted client passed every check; nothing
    void (*chan_closing)(int ch);  // ch's socket is being closed; nothing
    void (*chan_setipnum)(int ch, const char *addr);   // peer address as dotted text; nothing
    void (*chan_setipname)(int ch, const char *name);  // peer name, runs connect rules; nothing
    const char *(*chan_getipname)(int ch);             // peer host name, for log lines; ""
    const char *(*chan_elimit)();   // the usage-limit refusal of the last check; ""
    int (*chan_cantalk)(int ch);    // the access rules let the peer talk; 1
    int (*chan_ihaveonly)(int ch);  // the peer may only feed articles; 0
    int (*chan_canpost)(int ch);    // the peer may post; 1
    int (*chan_inspeed)(int ch);    // input limit, bytes per second; 1000000
    int (*chan_outspeed)(int ch);   // output limit, bytes per second (0: none); 1000000
    void (*channel_read)(int ch);   // ch is readable: read, split, dispatch; nothing
    void (*cmd_finish)(int ch);     // one step of ch's long answer, then waiting lines; nothing
    void (*ihavein_clear)(int ch);  // drops ch's feed-intake state (on every close); nothing
    void (*suck_do)();              // the background tick, once per loop pass; nothing
    void (*user_addrej)(int ch);    // counts a refused connection; nothing
    void (*access_read)();          // (re)loads the access rules; nothing
    int (*lib_checkspace)();        // 1 while the spool may take articles; 1
};

void lib_hooks_set(const LibHooks &h);  // copies the non-null members over the current ones
void lib_hooks_reset();                 // every default back (tests)
extern LibHooks lib_hooks;              // what the library calls; changed only by the two above

// The fatal stop, for every caller in the library and the programs: the
// registered exit, then exit(1) should it return.
[[noreturn]] void vopal_exit(const char *reason, const char *file, int line);

// An observer list of a server folder: what the folders above it asked to be
// told, called in the order they were added; adding one twice adds it once.
// Filled at start, before any thread, like the table above. A list holds one
// function per folder above its owner at most; a full one is a fault of the
// start-up code.
template <class Fn, int N = 8>
struct ObserverList {
    Fn fn[N] = {};
    int n = 0;
    void add(Fn f) {
        if (!f) return;
        for (int i = 0; i < n; i++)
            if (fn[i] == f) return;
        if (n == N) vopal_exit("observer list full", __FILE__, __LINE__);
        fn[n++] = f;
    }
    template <class... A>
    void operator()(A... a) const {
        for (int i = 0; i < n; i++) fn[i](a...);
    }
};
