// lib.h: the feeder daemons' own small runtime: which program is running,
// paths of the shared directories, and the text and time helpers.
// vfeed and vudp both link this library; the few places where the two
// programs behave differently ask lib_isvudp(). The program registers itself
// with lib_program before anything else runs. Paths and words come back in
// static buffers that the next call of the same function overwrites.
// Single-threaded; nothing here is guarded.
//
// The library and the vfeed program live in namespace vfeed (vudp uses it
// from outside). Several of these functions carry the names of the common
// library's (emsg, get_word, ncpy, file_work, tcp_waitfor, ...) with
// behaviour of their own: the namespace gives them link names of their own,
// so a program can never get the common library's in their place, nor the
// reverse.
#pragma once

#include <cstdio>
#include <ctime>

namespace vfeed {

// ---- The running program --------------------------------------------------------
enum { LIB_VFEED = 0, LIB_VUDP = 1 };

struct LibProgram {
    int kind;             // LIB_VFEED or LIB_VUDP
    void (*idle)();       // the program's idle routine, run by chan_loop
    void (*exit)();       // ends the program when the select loop fails
    void (*chan_idle)();  // more work at the end of every chan_idle (vfeed: udp_idle)
    int quiet_bind;       // vudp "-q": no error line when a UDP bind fails
};

void lib_program(const LibProgram &p);  // copies p; the default is vfeed with no callbacks
const LibProgram &lib_prog();
int lib_isvudp();  // 1 in the vudp build

// ---- Paths (static buffers, one per function) ---------------------------------
const char *file_vopal();  // VOPAL_CONFIG when set, else "/etc/vopal.conf"
const char *file_work(const char *name);
const char *file_config(const char *name);  // vudp: the bare name when config is unset
const char *file_log(const char *name);     // vudp: the bare name when logdir is unset
const char *file_exe(const char *name);
const char *file_spool(int n);  // spool directory 0..29; "bad_spool" outside
const char *feed_fname(const char *site, const char *ending);  // "." and ":" become "_"
const char *file_send(const char *site);                       // <site>.send, the queue file
const char *file_feed(const char *site);      // <site>.feed, being filled by the server
const char *file_feedlog(const char *site);   // <site>.log, the site log
const char *file_sendtmp(const char *site);   // <site>.vfeed, the work file
const char *file_sendupto(const char *site);  // <site>.dup, the restart point
const char *file_bque(int n);                 // "<work>/vfeed/q_%d.que"
const char *file_bque_tmp(int n);             // "<work>/vfeed/q_%d.tmp"
const char *file_tpl(const char *name);       // "tpl/%s"
const char *file_root(const char *name);      // the name itself
const char *file_user(int uid);               // "users/u%d/%d/u_info.dat"
const char *file_user_file(int uid, const char *name);
const char *file_item_idx(int g, int n);  // "items/%d/i_%d.idx"
const char *file_item_itm(int g, int n);  // "items/%d/i_%d.itm"

// ---- Files ------------------------------------------------------------------------
time_t file_mtime(const char *path);       // 0 when the file cannot be opened
long long file_size(FILE *f);              // logs and gives 0 when it cannot be had
long long lib_filesize(const char *path);  // 0 when it cannot be opened
int lib_exists(const char *path);          // 1 when it can be opened for reading
int lib_mkdir(const char *path);           // every directory before a "/" or "\"; always 1
// Reads one line without its line feed into buf (at most size-1 bytes kept,
// the rest of a longer line is read and dropped). Returns 0 at end of file,
// 1 for a line, 2 for a line that was cut.
int lib_readline(FILE *f, char *buf, int size);
// Replaces path by the text: writes path.tmp and renames it over path.
// Returns 1, or 0 with errno set (the old file is left as it was).
int lib_writefile(const char *path, const char *text, size_t len);
// Replaces path by what fill writes to the stream it is given; the same
// result as lib_writefile.
int lib_rewrite(const char *path, void (*fill)(FILE *f, void *arg), void *arg);

// ---- Text ---------------------------------------------------------------------------
char *ncpy(char *dst, const char *src, int n);         // n characters at most, always ends
const char *mystrchr(const char *s, int c);            // none for the NUL
const char *mystrstr(const char *s, const char *pat);  // an empty pattern is never found
char *strlwr(char *s);
char *strupr(char *s);
const char *get_word(const char *text, int n);  // n-th word (from 0), 499 kept, "" when none
// The n-th word of a settings line (separators blank, tab, CR and LF) into
// buf, at most size-1 characters kept; its length, 0 when there is none.
int conf_word(const char *line, int n, char *buf, int size);
int strcmpnc(const char *a, const char *b);
int strncmpnc(const char *a, const char *b, int n);
const char *strstrnc(const char *text, const char *sub);  // within text, or none
// The text from *pos to the next CR (which is skipped with the character
// after it) or, for get_line_lf, to the next LF; 0 when no line end follows.
int get_line(const char *text, int *pos, char *buf, int size);
int get_line_lf(const char *text, int *pos, char *buf, int size);
// Splits text in place at runs of seps into at most max-1 tokens and a final
// null entry; returns the count.
int token_split(char *text, char **tokens, const char *seps, int max);
void bar_encode(char *text);  // "|" to ":", CR to byte 200, LF to byte 201
void bar_decode(char *text);  // "|" to ":"

// ---- Time and process --------------------------------------------------------------
const char *lib_showtime();  // "Sun Jan  2 15:04:05" (19 characters), static
const char *lib_web_date();  // "Sun, 02 Jan 2000 15:04:05 GMT", static
int host_id();               // 23
const char *mygetenv();      // ""
void lib_msleep(int ms);
void lib_sleep(int s);
void lib_usleep(long us);
long long lib_msec();  // milliseconds since a base one day before the first call
void lib_detach();     // fork, the parent ends; the child leaves its terminal

}  // namespace vfeed
