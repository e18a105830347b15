// cmd_int.h: what the administrator command files share among themselves:
// the cut-up command line and the verb table rows, the verb tables of the area
// files, the helpers of the verb files and the operations behind the verbs;
// the names the rest of the server calls are in cmd.h. Nothing outside the
// folder and its tests includes it. Main thread under M_MAIN, as cmd.h.
#pragma once

#include <ctime>

#include "lib/str.h"

// ---- Fixed values ------------------------------------------------------------------
constexpr int kCmdWord = 99;     // fixed: characters kept of the verb, password and arguments
constexpr int kCmdLine = 600;    // fixed: reply buffers (599 characters)

// One command line, cut up. The verb is lower-cased; the words keep their
// case. The handler may change the word buffers (some verbs lower-case
// their pattern in place).
struct CmdArgs {
    int ch;            // the channel the command came on
    const char *line;  // the whole line, from "fcmd" on
    char cmd[kCmdWord + 1];
    char p1[kCmdWord + 1], p2[kCmdWord + 1], p3[kCmdWord + 1], p4[kCmdWord + 1];
};
typedef int (*CmdFn)(CmdArgs &a);  // writes the verb's lines; 1

// A row of a verb table. flags: kCmdNoClose for verbs whose answer has no
// closing line (they answer in a form of their own, or not at all).
constexpr int kCmdNoClose = 1;
struct CmdVerb {
    const char *name;
    CmdFn fn;
    int flags;
};

// ---- The command channel (cmd.cpp) ---------------------------------------------------
// Appends "<time> <ip> <rest>\n" to tell.log in the log directory, and
// removes the file once it is past 1000000 bytes so that the next line
// starts a new one. 0 when the file cannot be opened.
int telllog(const char *ip, const char *rest);
// The second verb table (cmd_store.cpp): 1 when cmd is one of its verbs
// (which it then ran with the argument p1), 0 otherwise.
int do_cmd2(int ch, const char *cmd, const char *p1);

// ---- Verb tables (one per area file): the rows and their count ---------------------
int cmd_group_verbs(const CmdVerb **rows);
int cmd_art_verbs(const CmdVerb **rows);
int cmd_store_verbs(const CmdVerb **rows);
int cmd_feed_verbs(const CmdVerb **rows);
int cmd_server_verbs(const CmdVerb **rows);
int cmd_diag_verbs(const CmdVerb **rows);

// ---- Helpers of the verb files (cmd.cpp) ---------------------------------------------
void cmd_printf(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void cmd_frame(int ch, const char *text);  // "\r\n", the text, ".\r\n": a long report
void cmd_frame_str(int ch, String text);   // the same for a String (null: an empty report)
// A number argument read like the C library's atoi: blanks, a sign, digits;
// an empty or non-numeric text is 0, a number past the int range is cut to it.
int cmd_num(const char *text);
int cmd_saysoff(const char *text);  // 1 when the text holds "off" in any case
// Upstream numbers as operators write them (from 1) as the queue counts them
// (from 0): n - 1, and 0 for an empty, zero, negative or non-numeric text.
int cmd_upstream(const char *text);
// Names from outside that become file names: 1 for a bare name (no "/", "\"
// or "..", not empty, only letters, digits and ". _ - + : ,"), else 0.
int cmd_name_ok(const char *name);
// A directory or file path from outside: its resolved form when it lies in
// one of the server's directories (CONFIG, WORKAREA, LOGDIR, HISTORY,
// FTS_DIR, the spool areas), else null. Static buffer.
const char *cmd_path_inside(const char *path);

// ---- Articles and cancels (cmd_art.cpp) ----------------------------------------------
// An article named by a message-id (p1 begins with "<": looked up in
// history) or by a group (p1, lower-cased in place) and a number (p2).
// 1 with *grp and *num set, 0 when history or the group table lacks it.
int cmd_findart(char *p1, const char *p2, int *grp, int *num);
int cmd_iteminfo(int ch, char *p1, const char *p2);  // the item report; 1
// Builds a cancel for the article and offers it to the pipeline as a local
// post; the outcome goes to the log only.
void make_cancel(int grp, int item);
// The cancel's header from the article's header and the message-id to
// cancel: module String, reused by the next call.
String copy_cancel(String item, const char *newmid);

// ---- Operations behind the verbs ------------------------------------------------------
// Group listings: by date (from, to: "yyyy/mm/dd", empty for none), the
// articles history lacks, and a timed read of every article.
void cmd_showgroup(int ch, const char *group, const char *from, const char *to);
void cmd_showgroup_hist(int ch, const char *group);
void item_test_read(int ch, const char *group);
time_t cmd_time(const char *date);  // year, month, day (any of "-:/\," between): UTC; -1
// Copies: one article, a whole group, or the articles of a thread or a
// subject (delete 1: move, or with an empty target delete only).
int copy_item(int ch, const char *from, const char *to, int num);  // 1 when stored
void copy_group(int ch, const char *from, const char *to);
void copy_items(int ch, const char *from, const char *to, const char *subject, const char *mid,
                int del);
// The new header block of a copy into group g: module String, reused.
String copy_replace(String article, int g);
void cmd_extract(int ch, const char *pattern);  // rnews batch backup.bag in the work area
void remove_tree(int ch);                       // old spool files under SPOOL
const char *xspl_next();                        // the next file of that walk; null at the end
void cmd_showfile(int ch, const char *file);    // a .log, .conf or .dat file
void cmd_emsg_tail(int ch, const char *count);  // the last lines of vopal.log
void control_check(int ch, const char *file);   // a checkgroups file of CONFIG
void check_world(int ch);                       // warns when anyone may read and post
void cmd_test_malloc(int ch, int megabytes);

// ---- Process-wide switches -----------------------------------------------------------
extern int xactive_disable;  // 1: the master sends no group changes to its slaves

// ---- String-pool exercisers (cmd_diag.cpp) -------------------------------------------
void test_strings();                     // 1000 passes of test_strings_lots, flushes now and then
int test_strings_lots();                 // frees or fills the 200-slot table; 0 when it freed
void test_strings_lots_n(int n, int m);  // n strings shorter than m, some freed, pool flushed
