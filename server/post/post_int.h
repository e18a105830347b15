// post_int.h: what the posting module's own files share: the state of the
// post being handled (set by post_article in post.cpp, read by the header
// rewrite in post_head.cpp and by the moderator mail in post_queue.cpp) and a
// few small helpers. Nothing outside those files includes it.
#pragma once

#include "lib/str.h"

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

// Offset of the body: just after the first empty line (a line beginning
// CR LF); -1 when the article has none.
int post_body_start(String article);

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
