// feed.h: the outgoing feed table read from newsfeeds.conf, and the routing
// test that decides which feeds take an article.
// feed.cpp owns the table of Feed records (entry 0 is the local server, site
// "me"), the newsfeeds.conf parser, reloads that carry the counters over, the
// per-feed group bit masks, the group pattern files and the teardown of the
// feeds' links and programs. route.cpp owns the routing test (feed_test, and
// feed_me for entry 0: the server's own acceptance test), the fan-out of a
// stored article to every other feed and the marks of the article being
// handled. Queue files, UUCP batches, live links, sender threads, program
// feeds and rule programs belong to their own modules; this one calls them.
//
// Feed indexes stay valid until newsfeeds.conf is reloaded. Main thread only
// (or an input thread holding M_MAIN); never from a sender thread.
#pragma once

#include <ctime>

#include "lib/str.h"

struct THOUT;  // a sender thread (sender-thread module)
struct FPROG;  // a compiled rule program (rule-language module)

// ---- Limits ------------------------------------------------------------------
constexpr int kMaxFeeds = 200;       // table size; at most kMaxFeeds - 2 entries are used
constexpr int kMaxRules = 200;       // accept/reject rules per feed
constexpr int kMaxLiveChan = 10;     // live link slots; at most 9 are used
constexpr int kFeedLineMax = 9999;   // newsfeeds.conf lines read (characters)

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
    int pending_max;    // queue bytes above which the queue files are deleted
    long long deleted;  // queue bytes deleted for pending_max
    time_t gtime;       // modification time of the pattern file when last read
    char *gfile;        // path of the group pattern file
    char *bind;         // local address for outgoing connections
    char *rules;        // file name of the rule program
    unsigned char *gmask;   // groups taken, one bit per group index
    unsigned char *gblock;  // groups poisoned ("@") for this feed
    FPROG *rules_code;  // compiled rule program, null when none
};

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
void live_shutdown(int i);      // closes the open links of live feed i
void feed_defaults();           // resets the working record to the defaults
void feed_new();                // stores the working record when it has a site, then resets it
void feed_add(const char *line);        // parses one newsfeeds.conf line into the working record
void feed_type(Feed *f, const char *word);  // applies a "type" word
// Adds one accept (isreject 0) or reject (1) rule. pattern is the text after
// the header word: a leading "!" negates, a double quote starts a quoted
// pattern. The header word "hash" adds a spam-filter reject word instead.
void add_reject(Feed *f, const char *header, const char *pattern, int isreject);
const char *f_get_var(const char *word);  // site variable resolved; static buffer
int feed_find(const char *name);        // index of the exact site name, -1 when none
void feed_setlog(const char *name, int on);
int feed_isfeeder();                    // 1 when a live or standalone-feeder feed exists
int feed_wanted(const char *name);      // 1 when the ME feed's groups take the group
void feed_exit();                       // server shutdown: pools, program feeds, SPAWN_PROG

// Table access for the other feed modules. feed_get gives null outside
// 0 .. feed_nfeeds() - 1; the record stays valid until the next reload.
Feed *feed_get(int i);
int feed_nfeeds();
int feed_npost();                       // "posting" keywords seen by the last load
Feed *feed_cur();                       // the working record (parser, routing test)

// ---- Counters ------------------------------------------------------------------
void feed_statssave();                  // copies entries 1 .. nfeeds-1 aside
void feed_statsset();                   // restores nok, nrejects, ndup, nlost, nreque by position
void feed_statsclear();                 // zeroes chomps and those five counters

// ---- Group masks -----------------------------------------------------------------
// Bit g of a mask is bit g % 8 (least significant first) of byte g / 8; a
// mask holds (max_groups + 10) / 8 bytes and exists only for a feed with groups.
void feed_mask_init(int i);
int feed_mask_reload();                 // every entry's masks; 1
void feed_addgroup(int g);              // group g was just created
int feed_mask_test(int i, int g, int *poison);          // 1 taken; *poison when "@" decided
int feed_wild_test(int i, const char *name, int *poison);  // the same by pattern match
void bit_set(unsigned char *mask, int x);
void bit_set2(unsigned char *mask, int x, int on);
int bit_isset(const unsigned char *mask, int x);

// ---- Pattern files -----------------------------------------------------------------
void feed_idle();                       // 10-second job: re-reads changed pattern files
void feed_read_gfile(int i);            // replaces feed i's groups by its file's lines

// ---- Small utilities ---------------------------------------------------------------
char *feed_mystrdup(const char *text);  // copy counted to the feed category; null for null
void setfree(char **field);             // frees an owned text and clears the field

// ---- Routing (route.cpp) ---------------------------------------------------------------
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
int feed_postfeed();                    // index of the picked posting feed, -1 none
int feed_distmatch(const char *list, const char *dist);  // 2 negated, 1 listed, 0 absent
// Spam-filter parts to skip for the article, from SKIP_DUP and the rule program.
int feed_isskipdup();
int feed_isskipfrom();
int feed_isskipfilter();
