// post.h: local posting. Owns the fate of an article a reader has posted on
// this server (or that a slave forwarded to the master, or that the server
// built itself, such as a cancel): the POST command and the collection of its
// lines with the posting rate limits, the local checks (post filter, logs,
// signature texts, spammers, group list, rights, moderation and approval,
// control messages, distribution, quoted text), the header rewrite, and the
// routing into the acceptance pipeline, to the writing server or the master,
// into the local post queue for an upstream posting or SMTP feed, or to the
// moderator by mail. Every outcome is one NNTP reply line on the posting
// channel.
// post.cpp holds the checks and the routing, post_head.cpp the header
// rewrite, post_queue.cpp the local post queue, the moderator mail, the
// spam report and the posting confirmation, ncmd_post.cpp the POST command and the rate limits. What they
// share among themselves is in post_int.h; nothing outside server/post
// includes it.
// Main thread under M_MAIN; one post is handled at a time and the module state
// is not re-entrant. Texts returned here live in static buffers (or, for
// Strings, module-owned ones) reused by the next call: copy what you keep.
#pragma once

#include "lib/str.h"

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void post_chan_hooks(ChanHooks &h);

// ---- Posting one article (post.cpp) ------------------------------------------------
// The article: head, empty line, body; lines end CR LF, dots still doubled,
// no final "." line. prefix: "" for a local reader, "xvpost %d " for a post a
// slave forwarded. The article may be changed in place. Writes the one reply
// of the post; returns 1 when it was posted (stored, queued, forwarded, mailed
// to the moderator or silently dropped as a spammer's), 0 when refused (a few
// refusals return 1, as noted in post.cpp).
int post_article(int ch, String article, const char *prefix);
void post_seterr(const char *text);   // keeps at most 100 characters as the last error
const char *post_geterr();            // the last posting error
int post_nsilent();                   // posts refused although answered 240
const char *post_this_mid();          // Message-ID of the article last handled
void post_setmodgrp(int g);           // group deciding the moderator of post_moderated

// ---- Header rewrite (post_head.cpp) --------------------------------------------------
const char *hide_user(const char *user);   // "$$" + one character per character, keyed by HIDE_KEY
const char *unhide_user(const char *text); // inverse of hide_user under the same key
// The first word of text that begins with "<" (as it is) or holds an "@"
// (wrapped as "<%s>"); "<>" when none. Static buffer (599 characters).
const char *email_fix(const char *text);

// ---- Local post queue, moderator mail, spam report (post_queue.cpp) -------------------
// Writes the next queue file local_N.itm (a "To: %s" line first when to is
// given) and queues "#local:N" for the posting feed, or with ismod for the
// SMTP feed. 1 when the file was written; a file is never overwritten.
int post_local(String article, const char *to, int ismod);
int post_delete(int n);                    // removes queue file n; 1
String post_getlocal(int n);               // queue file n (module String), null unreadable
// Sends the article to the moderator of the group set by post_setmodgrp (or
// the post being handled): mail, or the SMTP feed's queue. 1 when handed
// over (or when it is the placeholder article, which goes nowhere).
int post_moderated(String article);
void report_spammer(String article, const char *reason);  // spam.brief or a mail to MANAGER
// Mails the poster of a local post its outcome upstream when CONFIRM matches
// the poster's address (Reply-To, else From); body may be null.
void tell_user(const char *head, const char *body, const char *status);

// ---- POST command and rate limits (ncmd_post.cpp) -----------------------------------
int ncmd_post(int ch, const char *line);                 // the POST command; 1
int ncmd_getpost(int ch, const char *line, int len);     // one line of the posted article; 1
void delay_finish(int ch);                               // ends a posting delay once it is over
// The channel closes: a POST it left without its article gives back the post
// it was counted as (the connection layer's close hook calls it).
void ncmd_post_closing(int ch);
void spam_postage();                        // 60-second tick: ages the counters every 600 s
// The in-memory table of posting addresses (1000 entries) the administrator sees.
void spam_postclear();                      // every count to 0
const char *spam_postshow();                // "%s %d posts, last post %d seconds ago" lines
void post_reset();  // as at start (tests): no post queued by this run, no error text
void ncmd_post_reset();  // as at start (tests): the poster table empty, no channel delayed
