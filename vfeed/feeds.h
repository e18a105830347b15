// feeds.h: vfeed's sites and links: the site table loaded from
// newsfeeds.conf, each site's links (connections) with their small queues
// of entries, and the queue entries themselves.
// A site is every newsfeeds.conf entry of type vfeed (at most 100); its
// links all draw entries from the site's one work file (que.h). What is
// said on a link is nntpout.h (NNTP) or udpout.h (UDP). Counters since the
// site was loaded are 64-bit.
#pragma once

#include <cstdio>
#include <ctime>

namespace vfeed {

struct FCHAN;

// Link states.
enum { F_OPEN = 0, F_MODE = 1, F_SENDING = 2, F_COMPRESS = 3 };
// Entry states.
enum { L_NONE = 0, L_CHECK = 1, L_CHECKED = 2, L_SEND = 3, L_SENDING = 4, L_IHAVE = 5 };

constexpr int FEEDS_MAX = 100;   // sites in the table
constexpr int LINK_BUF = 1000;   // bytes of a link's in, outbf and rest buffers
constexpr int REASON_MAX = 300;  // bytes of a site's problem and reason texts

struct QUE {
    char *mid;                          // owned
    int datalen, nref;                  // not used
    int state;                          // L_...
    int spool, bkt, offset, len, pile;  // where the stored record lies
    int ntries;                         // how often the entry went back to the queue file
    time_t tread;                       // when it was read from the work file
    QUE *next;
};
typedef QUE Que;

struct FSITE;

struct Flink {
    int id;                // 0 .. nchan-1
    FCHAN *chan;           // made on first use, kept for the link's life
    QUE *que;              // entries in the order they were read
    QUE *cur;              // the entry whose text is being written
    char in[LINK_BUF];     // received bytes not yet cut into lines
    char outbf[LINK_BUF];  // command lines waiting to be written
    char rest[LINK_BUF];   // unwritten tail of an article's end line (a text)
    int outlen, inlen;
    int sendtake;  // bytes of the TAKETHIS line written, -1 once it is out
    int stream;    // the peer accepted streaming
    int sendat;    // bytes of the article text written
    int state;     // F_...
    int nque;
    int nretry;  // "try later" answers since the last acceptance
    int wait, lastoffset;
    time_t lastdata;  // last activity
    int last_len;     // size of last_data
    char *last_data;  // the link's copy of the article being sent
    char last_mid[LINK_BUF];
    int last_text;  // length of the text in last_data
    int ihave;      // an IHAVE offer is outstanding
    int ihave_dud;  // an empty IHAVE transfer was sent; its answer is still due
    Flink *next;
    FSITE *feed;
};

struct FSITE {
    char *site;                // name as written after "site"
    char *to;                  // destination, "host" or "host:port"
    char *bind;                // local address, "" for none
    char problem[REASON_MAX];  // the last close of a link
    char reason[REASON_MAX];   // the current state text
    long long ndup, nrej, nok, ndel;
    long long nlater;  // "try later" answers since the last acceptance
    long long nscan;   // queue lines read
    double nbytes;     // article bytes written
    int islog;
    FILE *flog;   // the site log while open
    FILE *fscan;  // the work file while open for reading
    int nchan;
    int n;              // position in the table
    time_t time_retry;  // links are opened (and idle ones closed) only from this time on
    int len, fid;
    int trycompress;
    int udp_speed, udp_ttl;
    int isudp;     // fed by UDP packets
    char *in;      // not used
    Flink *links;  // the newest link first
};

// ---- The table ------------------------------------------------------------------------
int feeds_load();  // (re)builds the table from newsfeeds.conf; 0 when unreadable
void feeds_load_site(const char *site, const char *to, const char *bind, int nchan, int islog,
                     int udp_speed, int udp_ttl, int compress);
void feeds_free();       // closes logs, work files and links; the table becomes empty
void feeds_reque_all();  // every entry queued on a link goes back to its queue file
void feeds_exit();       // feeds_free and the shared article buffer
int feeds_count();
FSITE *feeds_site(int i);                // 0 .. feeds_count()-1
int feeds_maxque();                      // vfeed_nque, 15 when unset
int feeds_trysend();                     // vfeed_trysend
int feeds_udp_packet();                  // udp_packet of newsfeeds.conf, 1 .. 8000
void feeds_context(FSITE *s, int link);  // the log's site context; null for "(main)"

// ---- Links ---------------------------------------------------------------------------------
void feeds_idle_open();             // site logs, opening closed links, closing idle ones
Flink *link_new(FSITE *s, int id);  // pushed at the front of the site's list
void link_close(Flink *l, const char *reason);  // entries go back to the queue file
void links_free(FSITE *s);
int link_que_fill(Flink *l);  // tops the queue up from the work file; the number added
int link_isfull(Flink *l);
void link_add_msg(Flink *l, QUE *q);  // queues q (or frees a duplicate) and offers it
void link_que_trim(Flink *l);         // times out the first entry older than 600 seconds
void que_store(QUE *q, FSITE *s);     // the article text into vfeed.tout

// ---- Entries ------------------------------------------------------------------------------
// Takes an entry off the queue: by message-id ignoring case, or with mid
// null the first offered or being sent (IHAVE). None: logs and returns null.
QUE *link_que_remove(Flink *l, const char *mid);
QUE *link_que_find(Flink *l, const char *mid);  // exact message-id
QUE *link_que_find_state(Flink *l, int state);
void xpending_release(QUE *q, Flink *l);  // frees q, clearing it as the link's current
QUE *que_new(const char *mid);            // state L_NONE, read now
void que_free(QUE *q);
void fque_free(Flink *l);  // frees every entry of the link
void que_show(Flink *l);   // a debug line per entry

}  // namespace vfeed
