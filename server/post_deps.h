// post_deps.h: what posting calls in modules that are not in the tree yet,
// declared by the names those modules give them. Each block shrinks to an
// include of the module's own header once it lands. The least versions of
// the calls whose modules nobody builds yet are in server/post_standins.cpp.
#pragma once

#include "lib/str.h"
#include "server/hist.h"

// ---- Connection layer (server/chan.h, server/ncmd.h, server/server.h) --------------
typedef int (*ChanFn)(int ch, const char *line, int len);
const char *chan_getuser(int ch);          // "" when none
const char *chan_getipnum(int ch);
const char *chan_getid(int ch);            // ident answer
const char *chan_getusergroups(int ch);
int chan_getgrp(int ch);                   // current group, -1 none
int chan_canpostgrp(int ch, const char *group);
void chan_setstate(int ch, int state);
void chan_write_s(int ch, const char *text);
int chan_open(const char *host);
void chan_setfn(int ch, ChanFn fn);
void chan_close(int ch);
void chan_setauthcnt(int ch, int n);
void cmd_complete(int ch, int p1, int p2, int from, int to, int mode);
constexpr int kModeDelay = 10;             // the dispatcher's M_XDELAY: resumed by delay_finish
int is_reader();
int is_slave();
int is_readonly();

// ---- Articles (server/item.h) ------------------------------------------------------------
String item_head(int g, int num);                  // null when missing
char *get_ahead(String text, const char *field);   // value, "" absent; static buffer

// ---- Acceptance pipeline, transit commands, pause (server/pipe.h) -----------------------
int item_suck(String item);
int head_replace(String item, String newhead);
int is_silent();                           // returns and clears the silent-refusal mark
int lib_ispause();
const char *get_reason();                  // the pause reason

// ---- Feeds (server/feed.h) ------------------------------------------------------------
int feed_me(const char *msgid, const char *distrib, char **groups, const int *groupid,
            const char *opath, int size, String xitem);
int feed_posttest(char **groups, int n);
int feed_thisposting();
void feed_setpost(int t);
void feed_flush();

// ---- Calls of modules nobody builds yet (weak least versions: post_standins.cpp) --------
int feed_local(const char *groupnum, int ismod);  // queue line for a local post; 1 written
int feed_smtp();                                  // an SMTP feed exists
void feed_doit_if();                              // starts the due transmit jobs
void suck_que_agroup(int g);                      // queues a group for the upstream client
void tell_user(const char *head, const char *body, const char *status);  // posting confirmation
const char *email_fix(const char *text);          // "<addr>", "<>" none; static buffer
char *fix_address(char *text);                    // bare address, in place
int slave_post(int ch, String article);           // forwards to the master; 0 no link
int readonly_post(int ch, String article);        // post file for the writer; answers
int id_check(int ch);                             // waits briefly for the ident answer
int hdr_matchgroup(const char *group);            // a header-only group
int filter_isok(const char *text, int len);       // external filter: < 400 accepts
// The slave's reader channel of a post forwarded over the slave link, -1 for
// a local post (the connection layer's chan_postchan).
int chan_getpostchan(int ch);
void chan_setpostchan(int ch, int slave_ch);
