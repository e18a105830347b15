// path.h: paths of files in the configured directories, the control
// password file vopalctl.pass, and schedule specifications ("50 11": minute
// and hour lists) tested against the local time.
// Knows the directory settings (CONFIG, HISTORY, WORKAREA, LOGDIR, FTS_DIR);
// the spool areas' directories come from the store (db_spool_dir).
#pragma once

// ---- Paths -----------------------------------------------------------------
// Each joins a directory (given a "/" when it is not empty and lacks one)
// and the name into its own static buffer: at most 299 characters (longer
// results are cut), valid until the next call of the same function.
const char *file_config(const char *name);           // CONFIG
const char *file_exe(const char *name);              // programs: CONFIG as well
const char *file_hist(const char *name);             // HISTORY
const char *file_work(const char *name);             // WORKAREA
const char *file_log(const char *name);              // LOGDIR
const char *file_fts(const char *name);              // FTS_DIR, or WORKAREA when empty
const char *file_spool(int area, const char *name);  // the spool area's directory
const char *get_fts_dir();  // FTS_DIR as set, or WORKAREA when empty (no "/" added)

// ---- Control password --------------------------------------------------------
// The first word (at most 19 characters) of the first line of vopalctl.pass
// in the work area, read anew on every call; static buffer. A missing file
// is first created with a new random password, unless another process
// creates it first (every process then reads that one's); a blank file is
// replaced by a new random password. Null when there is
// no password (the file can be neither read nor created): the caller then
// refuses every password presented to it and sends none.
const char *conf_getpass();
// Writes a new random password (decimal digits from getrandom, no line
// feed) as the whole file, mode 0600, through a new file renamed over the
// old one. 1, or 0 after logging "Can't write %s \n".
int conf_setpass();
int conf_setapass(const char *password);  // the same with the given password

// ---- Time specifications -----------------------------------------------------
// A specification is two words, a minutes list and an hours list; a list is
// comma-separated items, each a range "a-b" (both included; wraps past
// midnight when a > b, so "22-3" is 22, 23, 0 .. 3) or a glob pattern
// matched against the decimal number ("*", "5", "1?").
int conf_isat(const char *spec);               // 1 when the local minute and hour both match
int conf_isat_hour(const char *spec);          // 1 when the local hour matches the hours word
int time_match(int number, const char *list);  // 1 when an item matches; "" matches nothing
