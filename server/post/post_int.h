// post_int.h: what the posting module's own files share: the state of the
// post being handled (set by post_article in post.cpp, read by the header
// rewrite in post_head.cpp and by the moderator mail in post_queue.cpp) and a
// few small helpers; and the names of each file that only the others use.
// The folder's entry points for the rest of the server are in post.h.
// Nothing outside those files (and their tests) includes it.
#pragma once

#include "lib/str.h"
#include "server/post/post.h"

constexpr int kPostText = 600;  // fixed: posting texts hold at most 599 characters

// The post being handled. Reset field by field at the start of each post.
struct PostState {
    int pchan = -1;                  // channel of the post
    char xtoslave[kPostText] = "";   // reply prefix: "" local, "xvpost %d " forwarded
    int isxslave = 0;                // forwarded by a slave: its checks are done
    int ispostonly = 0;              // goes upstream instead of into the store
    int xismod = 0;                  // a group of the post is moderated
    int modgrp = -1;                 // the group deciding the moderator
    char add_approved[kPostText] = "";  // "Approved: %s\r\n" to add, or ""
    char newdist[kPostText] = "";    // distribution from distrib.conf, or ""
    int nlines = 0;                  // body lines
    char nntp_host[kPostText] = "";  // poster's host name (or address)
    char nntp_hostipnum[kPostText] = "";  // poster's address text
    char cur_user[kPostText] = "";   // logged-in user of the channel
    char cur_email[kPostText] = "";  // normalized From address
    char cur_sender[kPostText] = ""; // normalized Sender address
    char this_mid[kPostText] = "";   // Message-ID of the article last handled
};
PostState &post_state();

// While a forwarded post is rewritten, its NNTP-Posting-Host (the slave's) is
// kept instead of replaced.
void post_head_keep_host(int on);

// The moderator's mail address for group g: the moderators.conf pattern
// with the group name (dots as "-") in place of its "%s". Static buffer.
const char *post_mod_recipient(int g);

// The last post_local: the number of the file it wrote (-1 none) and
// whether the feed layer took its queue line.
int post_local_last();
int post_local_queued();

// Integer value of a setting (0 when empty or not a number).
int post_setting_int(int key);
// Copy of an outside text fit for one header or log line: CR and LF become
// blanks, at most max characters (max < 600). Static buffer.
const char *post_one_line(const char *text, int max);
void post_queue_reset();  // post_reset's share: the queue's marks of this run

// ---- Posting one article (post.cpp) ------------------------------------------------
// Writes the reply prefix of the current post, then text (599 characters).
void chan_write_slave(int ch, const char *text);

// Supporting checks (static results where a text is returned).
// distrib.conf: the distribution for a group and its priority; 1 when a line
// matched (dist gets at most 599 characters), 0 with *prio -1 otherwise.
int distrib_find(const char *group, char *dist, int *prio);
int user_isspammer(const char *user);     // listed in spammers.dat
int post_add_block(const char *user);     // listed in the POST_ADD_BLOCK file
const char *post_addfile();               // path of the signature file
// Runs POST_SPAWN over the article (posttmp.in / posttmp.out in the work
// area) and replaces the article by its output; 0 when no filter is set or it
// could not be fed (article unchanged), 1 when it ran (an empty article:
// the filter refused it).
int post_spawn_filter(String article);
// 1 when the poster (normalized From and Sender, host) is the sender of the
// article the cancel text names.
int post_is_sender(const char *control, const char *from, const char *sender, const char *host);
int quoted_lines(String article);         // body lines beginning with ">" or "|"
const char *strip_domain(const char *user);      // cut at "@" with AUTH_STRIP_DOMAIN
const char *lib_strip_domain(const char *text);  // always cut at "@" (200 characters)

// ---- Header rewrite (post_head.cpp) ------------------------------------------------
// The header the post is stored and sent with, every line ending CR LF and
// closed by an empty line (module String, reused by the next call); null with
// the reason in post_geterr(). Reads the state of the post post_article is
// handling; rewrites a "message-id" header name to "Message-ID" in place.
String post_replace(String article);
const char *get_path_post();               // PATH_POST, "!not-for-mail" added to a bare host
const char *fix_subj_odp(const char *subject);  // first "odp:" (any case) becomes "Re:"

// ---- Local post queue and moderator mail (post_queue.cpp) --------------------------
const char *file_local(int n);             // path of queue file n (static buffer)
// Creates path (never over an existing file) with the article, after a
// "To: %s" line when to is given; 1 when written whole.
int str_write_to(String article, const char *path, const char *to);
const char *mod_address(const char *group);  // moderators.conf pattern, else MANAGER

// ---- Rate limits (ncmd_post.cpp) ---------------------------------------------------
int spam_hostok(int ch);                    // SPAM_ALLOWHOSTS matches the channel
int spam_postn();                           // SPAM_NPOST, 300 when unset
int spam_postdelay(const char *ipnum);      // counts a post; the delay in seconds
// The in-memory table of posting addresses (1000 entries) the administrator sees.
int spam_postfind(const char *ipnum);       // entry index, -1 none
int spam_postadd(const char *ipnum);        // counts a post; the entry's count
int spam_postdelay_old(const char *ipnum);  // delay from the table
