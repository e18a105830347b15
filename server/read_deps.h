// read_deps.h: what the article items, the overview database and the reader
// commands call in the server core, the store, history and the group table,
// declared by the names and contracts of those modules until their headers
// are in the tree; then this file shrinks to includes of them.
#pragma once

#include "lib/str.h"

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

// ---- History ------------------------------------------------------------------------
constexpr char kPlaceholderMid[] = "<download-placeholder@vopal.invalid>";
int hist_find(const char *mid, int *g, int *num);

// ---- Group table --------------------------------------------------------------------
int group_find(const char *name);
int group_n();
const char *group_name_x(int g, const char *file, int line);
#define group_name(g) group_name_x((g), __FILE__, __LINE__)
int group_getgroupid(int g);
int gid_to_group(int gid);
int group_getend(int g);
int group_getfrom(int g);
void group_setstart(int g, int n);
int group_rawrange(int g);
void group_setrange(int g, int n);
int group_isdeleted(int g);
int group_iscached(int g);
void group_setcached_slave(int g);
int group_inupdate(int g);
void group_setupdate(int g, int v);
int group_isxover(int g);
void group_setxsort(int g, int t);
int group_getxsort(int g);
int group_binsucked(int g);
int group_hitxover(int g);
void group_xov_nohits(int flag);
const char *group_getlist2(int g);
int group_match(const char *patterns, const char *name);
int group_nodownload();
int group_getstart(int g);
int group_getrange(int g);
int group_isdownloading(int g, int number);
void group_sort();
int group_ord(int i);

// ---- Per-channel command state of the dispatcher (reset by ihavein_clear) -----
int chan_getdonedeny(int ch);    // GROUP has refused a group on this connection
void chan_setdonedeny(int ch, int flag);
int chan_getnsucked(int ch);     // header fetches of whole groups GROUP started
void chan_setnsucked(int ch, int n);
