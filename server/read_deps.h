// read_deps.h: what the article items, the overview database and the reader
// commands call in the server core and the store, declared by the names and
// contracts of those modules until their headers are in the tree; then this
// file shrinks to includes of them (history and the group table are here).
#pragma once

#include "lib/str.h"
#include "server/group.h"
#include "server/hist.h"
#include "server/xhash.h"

// ---- Server core: process kinds, connections, long answers ----------------------
int is_slave();            // process number > 0
int is_readonly();         // never writes spool, index, history, overview or groups
void chan_write(int ch, String s);
void chan_write_s(int ch, const char *text);
void chan_write_slen(int ch, const char *text, int len);
void chan_write_buff(int ch, const char *text);
void chan_write_flush(int ch);
void chan_close(int ch);
int chan_getgrp(int ch);
void chan_setgrp(int ch, int group);
int chan_getnum(int ch);
void chan_setnum(int ch, int num);
int chan_canreadgrp(int ch, const char *group);
const char *chan_getuser(int ch);
const char *chan_getipnum(int ch);
int chan_readart(int ch, const char *group, int num, int size, char *reason);
int chan_getauthcnt(int ch);
void chan_setauthcnt(int ch, int n);
int chan_getauthgrp(int ch);
void chan_setauthgrp(int ch, int g);

enum NcmdMode {
    M_XOVER, M_XHDR, M_BODY, M_LIST, M_LIST_NAMES, M_NEWGROUPS, M_NEWNEWS, M_FEED,
    M_HDR_BODY, M_HDR_ARTICLE, M_XDELAY, M_SUCK_GROUP, M_THREAD
};
struct NcmdBusy {
    int from, to, p1, p2;
};
void cmd_complete(int ch, int p1, int p2, int from, int to, int mode);
int ncmd_getmode(int ch);
NcmdBusy *ncmd_busy(int ch);
void ncmd_end_answer(int ch);       // writes ".\r\n" and clears the busy mark
int do_ncmd(int ch, const char *line);

// ---- Store ------------------------------------------------------------------------
constexpr int kRecFrame = 29;  // bytes a stored record adds to the article (fixed format)
extern int max_groups;
String db_get_head(int g, int num);
String db_get_body(int g, int num, int off, int len, int *next);
int db_last_len();
void db_cheat_set(const char *loc);
struct MREC;
MREC *g_get_mrec(int g, int num);
int g_find_next(int g, int num);
int g_find_last(int g, int num);
int g_list_findnum(int g, int *low, int *high);
int g_list_start(int g);
int g_list_search(int num);
int g_list_next();
int max_items();
void show_mrec(int g, int num);
int db_iscancel(int gid, int num);

// ---- Per-channel command state of the dispatcher (reset by ihavein_clear) -----
int chan_getdonedeny(int ch);    // GROUP has refused a group on this connection
void chan_setdonedeny(int ch, int flag);
int chan_getnsucked(int ch);     // header fetches of whole groups GROUP started
void chan_setnsucked(int ch, int n);
