// nntpc.h: the reader's side of its one NNTP connection below the page
// logic: reads with a time limit, status lines, multi-line answers collected
// into the receive buffer and handed back line by line (long lines cut,
// folded header lines joined), the group access test of the setting allow,
// and the header-field and MIME-parameter readers. At most one command is
// outstanding; each is followed by read_status before anything else is sent.
#pragma once

#include <string>

#include "web/front.h"
#include "web/strheap.h"

int nntp_read_timeout(int ch, char *buf, int size);  // 60 s, then the request ends
int read_lines();               // reads until the receive buffer ends in LF; 0 on a failed read
int read_status();              // one reply; 1 when its code begins with "2" or "3"
int read_xover();               // completes a multi-line answer; 1 when it holds no lines
const char *nntp_status();      // the last status line, without its LF
void set_nntp_status(const char *text);
web::String instr();  // the receive buffer
// The next line of the receive buffer (a static 600-byte buffer), null at
// the end; only terminated lines are returned.
const char *get_line();
const char *get_line_nowrap();  // lines of any length whole (cut to 599 characters)
const char *get_line_head();    // folded header lines joined
void get_line_clear();          // empties the buffer and resets the cursor
int get_line_pos();             // the cursor, for callers that look ahead without moving
void set_line_pos(int pos);
void reverse_xover();           // the lines left in the buffer in reverse order
// Tab field splitter of overview lines that keeps empty fields: first call
// with the line (changed in place), then with null; null after the last field.
char *xstrtok(char *line, const char *delim);
int read_pop(int ch);           // one POP3 reply line into nntp_status; 1 when it begins "+"
int group_allow(const char *group);         // the setting allow permits it; else a refusal line
int group_allow_silent(const char *group);  // the same without a word
int head_get(const char *field, char *out, const char *line);  // out holds 521 bytes; always 1
std::string get_quote(const char *text);    // a MIME parameter value

// ---- Commands (server authentication and the command writer) -----------------------------
// Writes one line with CR LF; CR and LF inside the values filled in are
// removed first, so no request value can add a line. Only %s, %d, %x, %.Ns
// and %% are understood. Returns 1.
int tcp_printf(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// tcp_printf on the request's channel, then read_status.
int nntp_cmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int open_status();              // the greeting was good; only the first call reads
int nntp_check(const char *user, const char *pass, char *err);  // AUTHINFO; err holds 101 bytes
int do_authent();               // authenticates the connection for the current user
// The greeting was good and the connection is authenticated; otherwise the
// error text takes noresp (a format for the status line) or the
// authentication failure, and the result is 0.
int news_ready(const char *noresp);
int do_latest_authent();        // xvauthent for the user of %%auth_username%%
int group_readonly(const char *group);  // a test post is refused with 480
// The setting newshost without its port: a host name for addresses and
// message-ids ("[::1]:119" gives "[::1]").
std::string newshost_name();
void nntp_set_timeout(int seconds);     // the read time limit (60; tests shorten it)
