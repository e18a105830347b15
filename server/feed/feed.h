// feed.h: the outgoing feeds, as the rest of the server sees them: the feed
// table read from newsfeeds.conf, the routing test that decides which feeds
// take an article, and the ways an article leaves: queue files in the work
// area (with the batch reader the upstream client sends from), live
// streaming links with their backlog pools, sender threads, UUCP batches and
// program feeds; and the reports on the feeds. One module each, in this
// header's order:
//   feed.cpp      the table, newsfeeds.conf, reloads, counters, group masks, pattern files
//   route.cpp     the routing test (feed_me: the server's own acceptance), the fan-out
//   fqueue.cpp    queue files, transmit jobs, local posts, the batch reader
//   backlog.cpp   the live feeds' backlog pools
//   live.cpp      live streaming links
//   lmark.cpp     the live links' store marks and their recovery after a kill
//   thout.cpp     sender threads
//   uucp.cpp      rnews batches
//   progfeed.cpp  program feeds, messages to an administrator
//   fstats.cpp    the statistics table, status text, sendsys, the feeder programs
// What they share among themselves is in feed_int.h, fqueue.h, backlog.h,
// live.h, lmark.h, thout.h, uucp.h, progfeed.h and fstats.h; nothing outside
// server/feed includes them.
//
// Feed indexes stay valid until newsfeeds.conf is reloaded. Main thread only
// (or an input thread holding M_MAIN); never from a sender thread.
#pragma once

#include <ctime>

#include "lib/str.h"

struct ChanHooks;
// At start: this folder's readers and observers in the connection layer's
// table (chan.h).
void feed_chan_hooks(ChanHooks &h);

struct THOUT;  // a sender thread (sender-thread module)
struct FPROG;  // a compiled rule program (rule-language module)
struct RulesFeedRules;  // a feed's rule file as the rules see it (rules.h)

constexpr int kMaxLiveChan = 10;     // live link slots; at most 9 are used

// One outgoing feed (entry 0: the local server). Texts are owned copies (null
// when unset), freed when the table is cleared. Counters that can pass 2^31
// are 64-bit.
struct Feed {
    THOUT *th;          // sender thread, null when none
    char *site;         // feed name; entry 0 is "me"
    char *exclude;      // group-pattern list of Path entries that stop the feed
    char *groups;       // group pattern list (or a pattern file's joined lines)
    char *distrib;      // comma list of distributions, "!" negating
    char *to;           // address to connect to; the site name when null
    char **reject;      // rule patterns (kMaxRules), allocated with the first rule
    char **rejhead;     // each rule's header word
    int *isreject;      // 1 reject rule, 0 accept rule
    int *isnot;         // 1 when the pattern was written with a leading "!"
    int nreject;        // rules held
    int max;            // largest article, bytes
    int cross;          // most newsgroups an article may name
    int nopath;         // the Path test is skipped
    int builtin;        // sent by the server's own upstream client
    int posting;        // upstream posting feed
    int nsent;          // queue lines written since the last flush
    int smtp;           // mailed by an SMTP job
    int live_only;      // live backlog pool never refilled from queue files
    int onlyposts;      // only local posts pass
    int path_max;       // most Path entries, 0 no limit
    time_t last_time;   // start of the last batch
    long long nok;      // accepted by the peer
    long long ndup;     // the peer had it
    long long nlost;    // written to the queue instead of sent live
    long long nrejects; // rejected by the peer
    long long nreque;   // queued again
    long long nspool;   // sent live from the backlog
    time_t start;       // start of the counters: load time - 1
    long long chomps;   // bytes sent by live links, units of 100
    int uucp;           // UUCP batch feed
    int uucp_size;      // batch size limit, bytes
    int uucp_n;         // batch article limit
    char *uucp_dir;     // directory that receives the batches
    char *uucp_name;    // not used
    int uucp_timer;     // seconds before an open batch is closed
    int live;           // live streaming feed
    int xdelay;         // seconds an article waits before a live feed sends it
    int live_chan[kMaxLiveChan];  // channels of the live links, -1 none
    int live_nchan;     // parallel live links, 0..9
    int live_nocheck;   // TAKETHIS without CHECK
    int nrecent;        // live link state
    int nretry;         // live link retry state
    int sleeping;       // live link back-off state
    int isstream;       // the peer accepted MODE STREAM
    int isprog;         // program feed
    int isvfeed;        // sent by the standalone feeder
    int issendthread;   // sent by a sender thread
    int isxreplic;      // live feed replicating with XREPLIC
    int prog_single;    // program feed of type single
    char *prog_name;    // program path
    char *prog_args;    // program arguments
    int islog;          // the feed's links log their traffic
    long long pending_max;  // queue bytes above which the queue files are deleted
    long long deleted;  // queue bytes deleted for pending_max
    time_t gtime;       // modification time of the pattern file when last read
    char *gfile;        // path of the group pattern file
    char *bind;         // local address for outgoing connections
    char *rules;        // file name of the rule program
    unsigned char *gmask;   // groups taken, one bit per group index
    unsigned char *gblock;  // groups poisoned ("@") for this feed
    FPROG *rules_code;  // compiled rule program, null when none
};

// ============================================================================
// The feed table (feed.cpp)
// ============================================================================
// ---- Loading and the table -----------------------------------------------------
// Start-up load: 1, or 0 when newsfeeds.conf cannot be opened (table left
// empty). A file without any entry ends the server. Not in the expire process.
int feed_load();
// Administrator reload: re-reads the file, carrying the counters over by
// position. A file that is missing or holds no entry is logged as an error
// and the running table is kept unchanged.
void feed_reload();
void feed_clear();              // empties the table: threads, links, texts, masks, programs
// As at start (tests): no feed, no reload under way, the routing marks
// cleared. Sender threads must have been ended first (tout_reset).
void feed_reset();
int feed_find(const char *name);        // index of the exact site name, -1 when none
void feed_setlog(const char *name, int on);
int feed_isfeeder();                    // 1 when a live or standalone-feeder feed exists
int feed_wanted(const char *name);      // 1 when the ME feed's groups take the group
void feed_exit();                       // server shutdown: pools, program feeds, SPAWN_PROG

// The posting layer's answers the feeds use: the spam reports of local
// posts, the count of posts refused though answered 240 (for the status
// line) and the removal of a local post's queue file. The server fills it
// once at start (server_hooks_register); a member left null does nothing
// (0 posts refused, nothing removed).
struct FeedPostSink {
    void (*report_spammer)(String article, const char *reason);
    int (*post_nsilent)();
    int (*post_delete)(int n);
};
void feed_post_sink_set(const FeedPostSink &sink);
void feed_report_spammer(String article, const char *reason);
int feed_post_nsilent();
int feed_post_delete(int n);
// The feeds' rule files for cmd_rules_reload: 0 past the last feed.
int feed_rules_at(int i, RulesFeedRules *out);

// Table access. feed_get gives null outside 0 .. feed_nfeeds() - 1; the
// record stays valid until the next reload.
Feed *feed_get(int i);
int feed_nfeeds();

// ---- Counters ------------------------------------------------------------------
void feed_statsclear();                 // zeroes chomps and nok, nrejects, ndup, nlost, nreque

// ---- Group masks -----------------------------------------------------------------
// Bit g of a mask is bit g % 8 (least significant first) of byte g / 8; a
// mask holds (max_groups + 10) / 8 bytes and exists only for a feed with groups.
int feed_mask_reload();                 // every entry's masks; 1
void feed_addgroup(int g);              // group g was just created
int feed_mask_test(int i, int g, int *poison);          // 1 taken; *poison when "@" decided

// ---- Pattern files -----------------------------------------------------------------
void feed_idle();                       // 10-second job: re-reads changed pattern files

// ============================================================================
// Routing (route.cpp)
// ============================================================================
// groups is a list of newsgroup names ended by a null or empty entry; groupid
// a parallel list of group indexes, or null (each name is then looked up);
// xitem the article text, or null when only the header facts are known.
// 1 when feed f takes the article; else 0 with the reason kept (msg_show).
int feed_test(int f, const char *msgid, const char *distrib, char **groups, const int *groupid,
              const char *opath, int size, String xitem);
int feed_me(const char *msgid, const char *distrib, char **groups, const int *groupid,
            const char *opath, int size, String xitem);
// Hands a stored article to every other feed that takes it; always 1.
// groupnum: "group:number" of the first group, then the store position suffix.
int feed_link(const char *msgid, const char *distrib, char **groups, const int *groupid,
              const char *opath, int size, const char *groupnum, String xitem);
void feed_setpost(int t);               // the article being handled is a local post
int feed_ispost();
void feed_skipspam(int x);              // skip the header-group and spam stage
int feed_wasspam();                     // the last test reached its spam stage
void feed_setnorules(int x);            // tests end with success before the rules
void feed_setipname(const char *address);  // peer of the incoming article (599 characters kept)
const char *feed_getipname();
// Posting feed for a local post: 1 and the feed picked when a posting feed's
// groups match one of the first n newsgroups; else 0 and none (-1).
int feed_posttest(char **groups, int n);
int feed_thisposting();                 // the picked feed is a posting feed
// Spam-filter parts to skip for the article, from SKIP_DUP and the rule program.
int feed_isskipdup();
int feed_isskipfrom();
int feed_isskipfilter();

// ============================================================================
// Queue files (fqueue.cpp)
// ============================================================================
// Queue files, named from the site (every "." and ":" as "_") in the work
// area: <site>.feed (lines being collected), .send (batch for an outside
// sender or a live pool), .sending (batch the upstream client sends), .upto
// (its checkpoint), .reque (lines an outside sender wants sent again), .wat
// (a delay feed's waiting batch).
// ---- Writing -----------------------------------------------------------------------
// Appends one line to feed f's .feed; drops it (logged) once nfails passes
// FEED_NRETRY (default 5). Always 1.
int feed_send(int f, const char *msgid, const char *groupnum, int nfails);
void feed_flush();     // feed_flush2(0): every 180 s, the server's flush, after posts
// Closes every open .feed and queues the jobs of the feeds that received
// lines; with force 0 nothing happens when no line was written since the last.
void feed_flush2(int force);
void feed_doit();                       // jobs for every builtin and SMTP feed, SEND_LATER or not
void feed_doit_name(const char *name);  // the same for the feeds of that site (any case)
void feed_doit_if();                    // feed_doit unless SEND_LATER
// Hands a feed's collected lines to an outside sender: .feed becomes .send
// when no .send exists, and .reque is appended to .send. 0 for an unknown
// site, else 1.
int feed_flushsite(const char *site);

// ---- Local posts -------------------------------------------------------------------
// Queues local post groupnum ("#local:%d"): a moderated post (ismod) to the
// first SMTP feed, any other to the posting feed the posting test picked, the
// first posting feed or the first builtin feed. 0 (logged) when none exists.
int feed_local(const char *groupnum, int ismod);
int feed_smtp();              // 1 when some feed has smtp set
const char *feed_smtpname();  // site of the first SMTP feed, else "127.0.0.1"
int feed_byposting();         // the last load saw a "posting" keyword

// ---- Batch reader (one batch at a time, for the upstream client) -----------------------
int feed_start(const char *site);  // 1 when a batch of that feed is open for reading
// Next line: 1 with *grp (group index, -1 when the group is gone, -2 for a
// local post) and *num; 0 at the end (the batch is then finished).
int feed_next(int *grp, int *num);
int feed_posting();            // the open batch belongs to a posting feed
int feed_firsttime();          // the current line carries no retry count
void feed_stats(int ok);       // the peer accepted (1) or rejected (0) the current article
void feed_stats_dup();         // the peer had it
int feed_reque(int itfailed);  // writes the current line again; 0 when it is given up
void feed_delete();            // removes the post queue file of the current local post
void feed_end();               // stops early, keeping .sending and its checkpoint
void fqueue_reset();  // as at start (tests): no queue file or batch open

// ============================================================================
// Backlog pools (backlog.cpp)
// ============================================================================
void backlog_reset();  // as at start (tests): every pool empty and owned by no site

// ============================================================================
// Live streaming feeds (live.cpp)
// ============================================================================
// The tick calls live_idle once a second, the connection layer hands every
// line of a channel in state C_LIVE to live_read and calls live_send_chunk
// once a pass while the link is busy (mode M_FEED).
void live_idle();  // once a second: opens, times out, sends backlog
void live_read(int ch, const char *line, int len);  // one reply line of a link
// The link's gathered output to the channel, then the next chunk of an
// article read back from the store; the busy mode ends when none is left.
void live_send_chunk(int ch);
const char *feed_toname(const char *site);  // feed_to of that site's feed, else the name itself
void live_reset();  // as at start (tests): no link, counters at 0, RING_SIZE read again

// ============================================================================
// Store marks of the live links (lmark.cpp)
// ============================================================================
// Start-up of the writing server, once the store and history are repaired
// and the feeds loaded: when the last run left marks (it did not end
// through its shutdown), the articles past them are read back from the
// buckets and queued for each live feed that wants them; the marks go.
void lmark_recover();
void lmark_reset();  // as at start (tests): no mark known, the file left alone

// ============================================================================
// Sender threads (thout.cpp)
// ============================================================================
// Once a second and before each hand-over: closes the connections threads
// gave up and writes back the articles they could not send.
void tout_idle();
// As at start (tests): every feed's thread told to end and waited for (at
// most 5 s), no copy, channel or article left over, the log closed.
void tout_reset();

// ============================================================================
// UUCP batches (uucp.cpp)
// ============================================================================
// Both write the articles queued after a failed write-out first (when
// writing works again), then close batches: every batch holding data
// (reload, the server's flush), or only those older than their feed's
// uucp_timer (the periodic flushes); then they flush the queue files.
void feed_flushuucp();
void feed_flushuucp2();
// Appends the article's rnews record (the "#! rnews" line and the bytes) to
// out, as every batch the server writes holds it; returns the byte count.
int uucp_record(String article, String out);

// ============================================================================
// Reports (fstats.cpp)
// ============================================================================
// Building the table or the status text also enforces each feed's
// pending_max queue limit.
// The statistics table, lines ending CR LF, then the standalone feeder's
// vfeed.status. The String is this module's, reused by the next call.
String feed_out();
// The per-feed status text of the server status; this module's String,
// reused by the next call.
String feed_status();
void feed_out_summary();                 // one log line per feed whose counts changed
void feeds_write_sys(const char *path);  // the sendsys reply (nothing when path cannot be written)
void fstats_reset();  // as at start (tests): the programs a test started killed, no sum or pass kept
