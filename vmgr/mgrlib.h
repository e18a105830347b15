// mgrlib.h: the manager library shared by vmgrsvc and vmgrcgi: the settings
// file in a symbol table that can be changed and written back in place, the
// paths of the server's directories, the control password, the server's
// start script, the manager's login against users.dat, glob lists, and the
// two password forms (users.dat's stored form and the remote manager's
// login proof). The newsfeeds.conf and access.conf editors are mgredit.h;
// the sockets are tcplib.h; users.dat's writer and fix_owner are lib/users.h.
//
// Settings file: the server's own, VOPAL_CONFIG when set, else
// /etc/vopal.conf. Its lines are a key (compared without case, as the
// server reads it; the manager's pages name keys in lower case), one
// separator and the value; "#" lines, empty lines and keys without a value
// define nothing.
//
// users.dat (configuration directory) is written by lib/users.h, placed
// from the table at each load; here only the manager's login reads it.
// The password field is empty, plain text, or "$1<salt>.<hash>" (pass_hash,
// both decimal).
//
// Single-threaded; every returned path or text is the callee's, valid until
// the next call of the same function.
#pragma once

#include "lib/words.h"  // pass_hash

#include "lib/emsg.h"
#include "lib/users.h"  // user_add, user_del, user_find, fix_owner

namespace vmgr {

// ---- Supplied by each program ------------------------------------------------------
// Adds a formatted line to the page's errors (vmgrcgi) or the log (vmgrsvc).
void f_error(const char *fmt, ...) VOPAL_PRINTF(1, 2);
// One formatted log line of a level (D_ERROR .. D_DEBUG) for the program's
// own log; every emsg, imsg, ... of the library and the manager ends here.
void mgr_log(int level, const char *text);
// Registers the manager's answers to what the library asks of its program
// (lib/hooks.h): the log through mgr_log, the fatal stop (its reason to
// mgr_log, then status 1), no local posting and no virtual domains. First
// thing in each manager program's main.
void mgr_hooks_init();

// ---- Settings ------------------------------------------------------------------------
// Loads the settings file; 0 (logged) when it cannot be read. Either way
// the users writer is placed from the table (config, spool,
// vmgrcgi_access_strict).
int m_read_vopal();
void sym_set(const char *name, const char *value);  // replaces or appends; marks changed
const char *sym_find(const char *name);             // "" when absent
int sym_findi(const char *name);                    // position, -1 when absent
int sym_true(const char *name);                     // lower-cased value holds "true" or "on"
// The setting when present (even empty), else the feed variable of that
// name (mgredit.h), else "(default)".
const char *sym_findd(const char *name);
// Writes the table back in place (mgrlib.cpp says how); 1 also when nothing
// changed, 0 when never loaded or on an error.
int m_write_vopal();
// The settings file for "vopal.conf", else that name beside it.
const char *file_vopal(const char *name);
void sym_clear();  // empties the table (a fresh load follows)

// ---- Paths ---------------------------------------------------------------------------
const char *file_config(const char *name);  // setting config
const char *file_work(const char *name);    // setting workarea
const char *file_log(const char *name);     // setting logdir
// The server's log name: "vopal[<age>].<kind>[_<process>]" in the log
// directory; file_elogn the same with "expire".
const char *file_logn(const char *kind, int age, int process);
const char *file_elogn(const char *kind, int age, int process);

// ---- Control password and the server's start -----------------------------------------
// Copies the first line of vopalctl.pass (at most 499 characters) into out
// (500 bytes); 0 (logged, never the password) when it cannot be read.
int m_vopalctl_pass(char *out);
// Runs vopal_start.sh (vmulti_start.sh when slave_n > 0) of the configuration
// directory without a shell; its output, or the reason of a failure, goes
// to reason (kMgrMessage bytes). 1 when the script ran and ended with 0.
int m_start_vopal(char *reason);

// ---- Users file --------------------------------------------------------------------------
// The manager login: 1 with the user's access list and managed groups
// (kMgrField bytes each), else 0 with access "none". A missing users.dat
// is created with the user "vopal", full rights and a random password
// (users_create).
// Unless the setting auth_case is true the password also counts in lower
// case, as the server takes it (and as every user add stores it).
int user_isok(const char *user, const char *password, char *access, char *groups);
// 1 when typed satisfies stored; a stored "*" (a locked user) never is.
int pass_test(const char *typed, const char *stored);

// ---- Files ------------------------------------------------------------------------------
long long file_mtime(const char *path);            // modification time, 0 when it cannot be opened
int file_mode_or(const char *path, int fallback);  // the file's permission bits, else fallback
// Writes text to path through path + ".tmp" renamed over it, with mode;
// 0 (errno kept) on failure, the old file untouched.
int mgr_replace_file(const char *path, const char *text, int length, int mode);

// ---- Matching and password forms ---------------------------------------------------------
// Comma-separated glob list, "!" refusing; the last match decides; the
// subject is lower-cased first. 1 admitted, 0 refused.
int group_match(const char *list, const char *subject);
// The remote manager's login proof: MD5 over the token in decimal, ':' and
// the password; its first three bytes as a number 0 .. 16777215.
int lib_hash(const char *password, int token);
int mgr_random();  // a non-negative random int (getrandom)

}  // namespace vmgr
