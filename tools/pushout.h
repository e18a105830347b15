// pushout.h: the push transmitter, shared by its files. pushout empties one
// outgoing feed's queue: it asks the local news server for the queue
// ("flushsite"), fetches every queued article from it and offers it to the
// remote site by NNTP (pushout_nntp.cpp), mails it or writes it into rnews
// batches (pushout_mail.cpp), or adds it to the full-text index
// (pushout_fts.cpp); pushout.cpp holds the command line, the work files, the
// run cycle and the site log.
//
// One thread. The two links are channels of the library's loop; every
// received line reaches one handler chosen by its link's state. A handler
// that ends the run only marks it (end_run); the loop's tick (pushout_tick)
// then finishes the run, so no handler closes the link it was called for.
#pragma once

#include <cstdio>
#include <ctime>

#include "lib/str.h"

constexpr int kQueueLine = 600;  // fixed: a queue line and a command line
constexpr int kFetchSlots = 8;   // fixed: queue lines requested ahead
constexpr int kSendSlots = 6;    // fixed: articles waiting to be offered
constexpr int kAheadMax = 5;     // fixed: articles requested or waiting at once
constexpr int kQueueMid = 250;   // message-ids of up to 250 characters

// Link states: which reply the link waits for.
enum LinkState {
    H_GROUP_STATUS,  // never entered
    H_HELLO, H_FLUSH_STATUS, H_ITEM_STATUS, H_ITEM,
    T_HELLO, T_STREAM_STATUS, T_CHECK_STATUS, T_TAKETHIS_STATUS, T_IHAVE_STATUS, T_ITEM_STATUS,
    M_HELLO, M_HELO_STATUS, M_FROM_STATUS, M_RCPT_STATUS, M_DATA_STATUS, M_BODY_STATUS,
    H_USER_STATUS, H_PASS_STATUS,
    LINK_STATES
};

enum SlotState { S_EMPTY, S_READY, S_IHAVE, S_CHECK, S_SENDING, S_WANTED };

struct PushOpts {
    char site[201];
    char base[201];    // -name, else the site
    char conf[600];
    int nostream, fts, feed_file, detach, debug, logdata;
    char mail[300], smtp[300], all[600], to[300], from[300];
    int bounce_user, dots, strip_newsgroups, strip_to, keep_path;
    char uucp[600];
    int crlf;
    char user[100], pass[100];
    char at[100];  // "minutes hours"; empty without -at
};

struct SendSlot {
    int state;
    String text;               // the article in transfer form, kept for reuse
    char line[kQueueLine];     // its queue line, as read
    long idx;                  // its place in the queue (for the restart point)
};

struct PushRun {
    int local = -1, dest = -1;       // channels, -1 closed
    int lstate = H_HELLO, dstate = T_HELLO;
    int nread, nsent, nrejected;
    time_t start;
    char fetch[kFetchSlots][kQueueLine];  // queue lines whose articles were requested
    long fetch_idx[kFetchSlots];
    int nget;
    SendSlot slots[kSendSlots];
    int nsendque, nchecks, nsending;
    int ready, streaming;
    FILE *send, *reque;
    int send_eof;
    char send_name[600], reque_name[600], upto_name[600];
    String item;        // the article being received from the local server
    int item_cut;       // one of its lines was too long and was cut
    int ended;          // 0 running, 1 ended complete, 2 ended incomplete
    time_t last_start;  // of the last scheduled run (-at)
    time_t last_flush;  // of the log
};

extern PushOpts po;
extern PushRun pr;

// ---- pushout.cpp: command line, files, run cycle, log -------------------------------
// Reads the command line (or pushout.debug's first line); 1 to go on, 0 when
// the program is to end with *status (usage, errors).
int pushout_args(int argc, char **argv, int *status);
int pushout_main(int argc, char **argv);  // the program; returns only on errors
int no_end();                             // -uucp, -fts or -feed_file: no destination
int send_start();                         // opens the links; 0 when the local link failed
void pushout_tick();                      // the loop's background call (suck_do)
void end_run(int complete);               // marks the run's end for the next tick
void pushout_done(int complete);          // ends a run; with -at waits and starts the next
void send_report();
void logit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // -debug trace
void pushout_log_open();                  // base.log, emptied
// Records a queue line as read, then finished; write_upto_safe writes the
// newest line before which every line is finished to base.upto (with a line
// end) when nread is a multiple of 50.
long line_read(const char *line);
void line_done(long idx);
void write_upto_safe();
int write_upto(const char *msgid, int newline);  // base.upto replaced; 1 written
[[noreturn]] void pushout_fatal(const char *reason);  // the library's fatal exit

// ---- pushout_nntp.cpp: local link and NNTP transmission -------------------------------
void pushout_channel_read(int ch);     // the library's channel_read
void chan_read(int ch, char *line, int len);
void c_print(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int send_fopen();                      // base.reque and base.send opened; 0 on failure
void getque_fill();
void send_ifready();
void sendque_body(SendSlot &s);
void sendque_doneone(SendSlot &s);
void sendque_reque(SendSlot &s);
void reque_line(const char *line, int slot);  // appended to base.reque as read
void slots_reset();                    // every queue and slot emptied (between runs)
SendSlot *slot_ready();                // the first slot holding an article, null
// Fields of a queue line, each in its own static buffer: the message-id
// ("NOMSGID" when missing), the group and the number.
const char *queue_msgid(const char *line);
const char *queue_group(const char *line);
const char *queue_number(const char *line);
void link_buffers_reset();

// ---- pushout_mail.cpp: mail gateway and UUCP batches ----------------------------------
void mail_reply(int ch, char *line, int len);  // every M_ state
void send_mail();                              // offers the next article by MAIL FROM
// Rewrites an article's headers for mail (into out); bounce gets the address
// of its own From line (300 bytes). 0 when the article must not be mailed.
int m_mangle(String in, String out, char *bounce);
void wrap_long_lines(String in, String out);   // lines over 200 characters broken
int group_match(const char *patterns, const char *group);  // -all patterns; 1 send
// The next recipient group of a Newsgroups list from *at (consumed), as the
// RCPT address part; 0 when none is left.
int next_recipient(const char *list, size_t *at, char *out, int size);
int uucp_send(String article);  // 1 written into the open batch
void uucp_close();              // the open batch becomes NEWSnnnn.BAG

// ---- pushout_fts.cpp: indexing modes ----------------------------------------------------
int fts_article(const char *line, String text);  // -fts: one fetched article; 0 not indexed
// One -feed_file pass over base.feed / base.send; 1 when it read to the end.
int file_pass();
[[noreturn]] void pushout_file_fts();
