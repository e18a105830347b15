// backlog.cpp: the live feeds' backlog pools and the transmit state set up
// at each feed load.
// Owns one pool per feed number (kept for the life of the process, reset
// when a load puts another site at that number), its read position in the
// feed's .send file, and the refill renames.
//
// Before touching this file:
// - pool_at: the byte position in .send after the last line read; -1 once
//   the end of .send was read; -2 once the finished .send was removed. At a
//   process start it is 0, so a .send left by a crash is read again from its
//   beginning (peers refuse what they already have; nothing is lost).
// - A finished .send is removed only when the pool that read its last lines
//   has been taken and the peer has answered every entry a live link took
//   from the pool (live_pooled_out): until then they exist only in memory,
//   and a crash would lose them. No refill reads past a finished .send
//   that waits for its answers.
// - Every rename is preceded by feed_flush2(1), which closes the queue
//   writers, so no line is written into a file being renamed.
// - .at is rewritten through a temporary file and a rename.

#include "server/feed/backlog.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/feed/live.h"
#include "server/hist/hist.h"
#include "server/feed/uucp.h"

namespace {

constexpr int kLineMax = 1024;  // a queue line as fqueue writes it
// Seconds before a refill that found nothing looks again: a live feed's
// queue is worked off as soon as lines arrive, and looking costs two stats.
constexpr int kIdleWait = 1;

struct Pool {
    FeedMsg *e = nullptr;  // kPoolSize entries
    std::string owner;     // site the entries belong to
    int n = 0;             // entries filled by the last refill
    int upto = 0;          // entries taken since
    long long at = 0;      // see the file comment
    time_t next_time = 0;  // no refill before this after an empty one
    time_t wait_time = 0;  // next rotation of a delay feed's files
};
Pool pools[kMaxFeeds];

Pool *pool_of(int f) {
    const Feed *feed = feed_get(f);
    if (!feed || !feed->live || !pools[f].e) return nullptr;
    return &pools[f];
}

std::string qpath(int f, const char *ext) {
    const char *p = feed_qname(f, ext);
    return p ? p : "";
}

bool exists(const std::string &p) { return !p.empty() && lib_exists(p.c_str()); }

bool move(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    emsg("feed: Rename failed {%s}->{%s}\n", from.c_str(), to.c_str());
    return false;
}

// Turns the feed's .feed (through .wat for a delay feed) into a new .send.
// false when the refill must end here.
bool make_send(int f, Pool &p) {
    const Feed *feed = feed_get(f);
    std::string feed_name = qpath(f, ".feed"), wat = qpath(f, ".wat"), send = qpath(f, ".send");
    if (send.empty()) return false;
    time_t now = lib_gmtime();
    if (!exists(wat) && !exists(feed_name)) {
        p.next_time = now + kIdleWait;
        dmsg("live: pool_fill nothing queued for {%s}, looking again in %d seconds\n", feed->site,
             kIdleWait);
        return false;
    }
    if (!feed->xdelay && !exists(wat)) {
        dmsg("pool_fill rename %s %s\n", feed_name.c_str(), send.c_str());
        if (!move(feed_name, send)) return false;
    } else {
        if (now < p.wait_time) return false;
        p.wait_time = now + feed->xdelay;
        if (exists(wat)) {
            if (!move(wat, send)) return false;
            imsg("Renamed delay file to send file (%s)\n", send.c_str());
        }
        if (exists(feed_name)) {
            if (!move(feed_name, wat)) return false;
            imsg("Renamed feed file to delay file (%s)\n", wat.c_str());
        }
    }
    feed_flush2(1);
    unlink(qpath(f, ".at").c_str());
    p.at = 0;  // a new .send is read from its start, wherever the last one was left
    return exists(send);
}

long long start_position(int f, const Pool &p) {
    if (p.at >= 0) return p.at;
    FILE *in = xfopen(qpath(f, ".at").c_str(), "r");
    if (!in) return 0;
    long long v = 0;
    if (fscanf(in, "%lld", &v) != 1 || v < 0) v = 0;
    xfclose(in);
    return v;
}

// Reads one line of any length into buf (kLineMax kept); false at the end.
bool read_line(FILE *in, char *buf) {
    int n = 0, c;
    bool any = false;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < kLineMax) buf[n++] = static_cast<char>(c);
    }
    buf[n] = 0;
    return any;
}

// Takes one .send line into entry e; false when it is refused.
bool take_line(char *line, FeedMsg *e) {
    char *save = nullptr;
    char *w[3] = {};
    int n = 0;
    for (char *t = strtok_r(line, " \t\r\n", &save); t && n < 3;
         t = strtok_r(nullptr, " \t\r\n", &save))
        w[n++] = t;
    if (n == 0) return false;
    if (strlen(w[0]) > kQueueMidMax || !mid_isok(w[0])) {
        imsg("Rejecting bad message id %.300s\n", w[0]);
        return false;
    }
    if (n < 2) return false;
    QueueLine q;
    char again[kLineMax + 1];
    snprintf(again, sizeof again, "%s %s %s", w[0], w[1], n > 2 ? w[2] : "");
    if (!fq_parse(again, &q)) return false;
    if (q.tries > kPoolMaxTries) {
        imsg("Dropping item after 5 attempts to send %s %s\n", q.msgid, q.pos);
        return false;
    }
    strcpy(e->msgid, q.msgid);
    ncpy(e->gnum, q.pos, kGnumMax);
    e->nretry = q.tries;
    e->isdud = 0;
    return true;
}

void read_pool(int f, Pool &p) {
    std::string send = qpath(f, ".send");
    FILE *in = xfopen(send.c_str(), "r");
    if (!in) {
        emsg("feed: Can't open-read feeding file %s \n", send.c_str());
        return;
    }
    fseeko(in, start_position(f, p), SEEK_SET);
    char line[kLineMax + 1];
    int filled = 0;
    for (int i = 0; i < kPoolSize && read_line(in, line); i++)
        if (take_line(line, &p.e[filled])) filled++;
    int c = getc(in);
    p.at = c == EOF ? -1 : ftello(in) - 1;
    xfclose(in);
    p.n = filled;
    p.upto = 0;
    // Lines read into the pool keep their .send until they are taken.
    if (p.at == -1 && filled == 0) feed_pool_checkpoint(f);
}

}  // namespace

void feed_init(int f) {
    const Feed *feed = feed_get(f);
    if (!feed) return;
    if (feed->uucp) uucp_init(f);
    if (!feed->live) return;
    Pool &p = pools[f];
    if (p.e && p.owner == (feed->site ? feed->site : "")) return;
    if (!p.e) p.e = static_cast<FeedMsg *>(MALLOC2(sizeof(FeedMsg) * kPoolSize, M_SUCK));
    memset(static_cast<void *>(p.e), 0, sizeof(FeedMsg) * kPoolSize);
    FeedMsg *keep = p.e;
    p = Pool{};
    p.e = keep;
    p.owner = feed->site ? feed->site : "";
}

void feed_pool_fill(int f) {
    Pool *pp = pool_of(f);
    const Feed *feed = feed_get(f);
    if (!pp || feed->live_only) return;
    Pool &p = *pp;
    if (lib_gmtime() < p.next_time || p.upto < p.n) return;
    if (p.at == -1) feed_pool_checkpoint(f);  // every line of the finished .send is taken
    if (p.at == -1) return;                   // and some wait for their answers
    feed_flush2(1);
    if (!exists(qpath(f, ".send")) && !make_send(f, p)) return;
    read_pool(f, p);
}

int feed_pool_next(int f) {
    Pool *pp = pool_of(f);
    if (!pp) return -1;
    Pool &p = *pp;
    p.upto++;
    dmsg("live: feed_pool_next [%d] %d %d\n", f, p.upto, p.n);
    if (p.upto > p.n) {
        if (p.upto == p.n + 1 && p.n > 0) feed_pool_checkpoint(f);
        p.upto = p.n + 1;  // stays used up until a refill
        feed_pool_fill(f);
        if (p.upto == 0 && p.n > 0) p.upto = 1;  // a fresh pool: take its first entry now
    }
    return p.upto > p.n ? -1 : p.upto - 1;
}

void feed_pool_get(int f, char *msgid, char *gnum, int *nretry) {
    Pool *pp = pool_of(f);
    msgid[0] = gnum[0] = 0;
    *nretry = 0;
    if (!pp || pp->upto < 1 || pp->upto > pp->n) {
        emsg("feed_pool_get() in wrong state %d\n", pp ? pp->upto : -1);
        return;
    }
    const FeedMsg &e = pp->e[pp->upto - 1];
    ncpy(msgid, e.msgid, kQueueMidMax);
    ncpy(gnum, e.gnum, kGnumMax);
    *nretry = e.nretry;
}

void feed_pool_checkpoint(int f) {
    Pool *pp = pool_of(f);
    if (!pp) return;
    Pool &p = *pp;
    std::string at = qpath(f, ".at"), send = qpath(f, ".send");
    if (at.empty()) return;
    if (p.at >= 0) {
        std::string tmp = at + ".tmp";
        FILE *out = xfopen(tmp.c_str(), "w");
        if (!out) {
            emsg("Unable to write {%s}\n", at.c_str());
            return;
        }
        fprintf(out, "%lld\n", p.at);
        if (xfclose(out) != 0 || rename(tmp.c_str(), at.c_str()) != 0) {
            emsg("Unable to write {%s}\n", at.c_str());
            unlink(tmp.c_str());
        }
    } else if (p.at == -1) {
        if (live_pooled_out(f) > 0) {
            dmsg("live: %s waits for the answers to its last %d articles\n", send.c_str(),
                 live_pooled_out(f));
            return;
        }
        if (unlink(send.c_str()) == 0)
            imsg("Removing completed send file {%s}\n", send.c_str());
        else
            emsg("Remove failed %s\n", send.c_str());
        unlink(at.c_str());
        p.at = -2;
    }
}

void feed_pool_wake(int f) {
    if (Pool *p = pool_of(f)) p->next_time = 0;
}

int feed_pool_flush() {
    int n = feed_nfeeds();
    for (int f = 0; f < n; f++) {
        Pool *p = pool_of(f);
        if (!p) continue;
        for (int i = p->upto; i < p->n; i++)
            feed_send(f, p->e[i].msgid, p->e[i].gnum, p->e[i].nretry + 1);
        p->upto = p->n;
    }
    return 1;
}

void feed_pool_reque(int f, const char *msgid, const char *gnum, int nretry) {
    feed_send(f, msgid, gnum, nretry + 1);
}

void backlog_reset() {
    for (Pool &p : pools) {
        if (p.e) {
            for (int i = 0; i < kPoolSize; i++) str_free(p.e[i].msg);
            FREE2(p.e, M_SUCK);
        }
        p = Pool{};
    }
}
