// End-to-end crash harness: the built server takes a mixed workload (a
// streaming feed, an IHAVE feed, posts with cancels and supersedes, groups
// made and removed, expiry in the server and in the spawned expire process)
// and is killed with -9 at random moments, round after round. After every
// restart the harness reads back everything it sent and checks what a peer
// and a reader may rely on: an article answered as accepted is served by
// number and by message-id with its bytes, and is a duplicate; an article
// the server removed (cancel, supersede, expiry) stays gone; no number is
// given twice in a group; GROUP counts what LISTGROUP lists. An article whose
// answer never came may be there or not, but it is there by id exactly when
// it is there by number, and once found gone it stays gone.
//
// VOPAL_CRASH_ROUNDS sets the number of kill rounds per layout (10 by
// default, for the suite), VOPAL_CRASH_SEED the random seed (printed), and
// VOPAL_CRASH_KEEP a folder where a run that finds faults stops at the first
// such round and leaves the server's folder and the list of every fault, and
// beside it (<layout>.killed) the folder as that round's kill left it.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

constexpr int kExpMax = 20;    // maxitems of the expiring groups in rule mode
constexpr int kUptoPct = 100;  // the rules apply while the store's disk use is below this

// A store layout the rounds run against.
struct Layout {
    const char *name;
    std::string settings;  // beside the fixture's
    bool spawn;            // SPAWN_EXPIRE on or off at random per start (else off)
    std::string expire_conf;
    std::vector<std::string> groups;  // in active.dat at the start
    std::string expiring;             // prefix of the groups expiry may empty at any time
    bool rule_mode;                   // maxitems expiry (else pile expiry)
    std::string made_prefix;          // names of the groups the rounds make
};

const std::string kRuleConf =
    "remember 7\nupto " + std::to_string(kUptoPct) + " groups * default 9999\nupto " + std::to_string(kUptoPct) +
    " groups exp.* maxitems " + std::to_string(kExpMax) + "\n";
const std::vector<std::string> kRuleGroups = {"misc.a", "misc.b", "misc.c", "exp.a", "exp.b"};

// The store as it comes: one write bucket, rule-mode expiry in the server.
const Layout kPlain = {"plain", "", false, kRuleConf, kRuleGroups, "exp.", true, "made.g"};

// Small buckets written in sorted piles (DB_SORT), so that expiry may run
// in the spawned expire process.
const Layout kSorted = {
    "sorted", "DB_SORT true\nBUCKET_SIZE 150000\n", true, kRuleConf, kRuleGroups, "exp.", true,
    "made.g",
};

// Pile 1 holds a small share, so that trimming and pile expiry delete its
// oldest buckets; piles 0 and 2 have no limit and lose nothing.
const Layout kPiles = {
    "piles",
    "BUCKET_SIZE 100000\nDISKSPACE 100\n",
    true,
    "remember 7\npile 1 groups pa.* use 0.3\npile 2 groups pb.*\n",
    {"misc.a", "misc.b", "pa.a", "pa.b", "pb.a", "pb.b"},
    "pa.",
    false,
    "pb.made",
};

// ---- The model: what was sent and what the server answered -------------------------------------

enum class Fate {
    kNotSent,       // never reached the server whole
    kSent,          // on its way
    kAccepted,      // answered 235, 239 or 240
    kUnknown,       // sent, no answer before the kill
    kRefused,       // answered with a refusal
    kRemoved,       // removed by an accepted cancel or supersede, or by a finished expiry
    kMaybeRemoved,  // a cancel or supersede of it got no answer
};

struct Art {
    std::string mid, head, body;      // as sent: head lines and body, CR LF ends, dots doubled
    std::vector<std::string> groups;  // its Newsgroups
    std::vector<int> epochs;          // each group's epoch when it was sent
    Fate fate = Fate::kSent;
    const char *how = "";
    std::string removed_by;
    std::string served;                // the answer first read back, whole
    std::map<std::string, int> where;  // group -> number, from its Xref
    bool seen = false;                 // served whole after a restart
    bool gone = false;                 // found gone after a restart
    bool targeted = false;             // a cancel or supersede names it
    bool reported = false;             // one report per article is enough
    std::string text() const { return head + "\r\n" + body; }
};

enum class GState { kLive, kMaking, kRemoving, kRemoved, kUnsure };

struct Group {
    GState state = GState::kLive;
    int epoch = 0;                     // grows at every rmgroup sent
    bool made = false;                 // made by the rounds (may be removed)
    bool fed = false;                  // the workload sends to it (else seen in an Xref only)
    std::map<int, std::string> given;  // number -> message-id ever served there
    int top = 0;                       // highest number ever served
    int last = 0;                      // last number at this check
    int sent = 0;                      // articles sent naming it since that check
    int bound = 0;                     // no higher last number can have been reached
};

// An expiry run asked for and not yet seen to finish.
struct Run {
    bool pending = false;
    bool spawned = false;
    std::map<std::string, int> h0;     // last numbers of the expiring groups when asked
    size_t off_main = 0, off_exp = 0;  // log sizes when asked
};

// ---- Talking to the server
// ------------------------------------------------------------------------

struct Answer {
    std::string status, text;  // text: the block of a multi-line answer
    std::string ended;         // a block cut short: how the read ended
};

// Sends the commands pipelined, a few at a time, and reads every answer; a
// command whose answer begins with ok_multi is followed by a block. Answers
// that never came are left empty.
std::vector<Answer> ask_all(Client &c, const std::vector<std::string> &cmds,
                            const std::vector<std::string> &ok_multi) {
    constexpr size_t kWindow = 24;
    std::vector<Answer> out(cmds.size());
    size_t sent = 0;
    for (size_t got = 0; got < cmds.size(); got++) {
        std::string batch;
        for (; sent < cmds.size() && sent < got + kWindow; sent++) batch += cmds[sent] + "\r\n";
        if (!batch.empty()) c.send(batch);
        out[got].status = c.line();
        if (out[got].status.empty()) break;
        if (out[got].status.compare(0, 3, ok_multi[got]) == 0) {
            out[got].text = c.block();
            if (out[got].text.size() < 3 || out[got].text.compare(out[got].text.size() - 3, 3, ".\r\n") != 0)
                out[got].ended = c.ended;
        }
    }
    return out;
}

int code(const std::string &status) {
    return status.size() >= 3 ? atoi(status.substr(0, 3).c_str()) : -1;
}

std::map<std::string, int> xref_of(const std::string &served) {
    std::map<std::string, int> out;
    size_t at = served.find("\r\nXref: ");
    size_t end = served.find("\r\n\r\n");
    if (at == std::string::npos || (end != std::string::npos && at > end)) return out;
    at += 8;
    std::string line = served.substr(at, served.find("\r\n", at) - at);
    size_t p = line.find(' ');  // after the host
    while (p != std::string::npos) {
        size_t q = line.find(' ', p + 1);
        std::string word =
            line.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        size_t colon = word.rfind(':');
        if (colon != std::string::npos) out[word.substr(0, colon)] = atoi(word.c_str() + colon + 1);
        p = q;
    }
    return out;
}

// The Message-ID of an article answer ("" when its head has none).
std::string mid_of(const std::string &served) {
    std::string head = "\r\n" + served.substr(0, served.find("\r\n\r\n") + 2);
    size_t at = head.find("\r\nMessage-ID: ");
    if (at == std::string::npos) return "";
    at += 14;
    return head.substr(at, head.find("\r\n", at) - at);
}

// What is wrong with the first answer read back for an article ("" when
// nothing): its body must be the bytes sent, and every head line sent but
// Path must be there unchanged.
std::string damage(const Art &a, const std::string &served) {
    size_t sep = served.find("\r\n\r\n");
    if (sep == std::string::npos) return "no blank line after the head";
    std::string body = served.substr(sep + 4);
    if (body.size() < 3 || body.compare(body.size() - 3, 3, ".\r\n") != 0)
        return "no final dot, " + std::to_string(body.size()) + " bytes of body, " + std::to_string(a.body.size()) +
               " sent";
    body.resize(body.size() - 3);
    if (body != a.body) {
        size_t i = 0;
        while (i < body.size() && i < a.body.size() && body[i] == a.body[i]) i++;
        return "body of " + std::to_string(body.size()) + " bytes, " +
               std::to_string(a.body.size()) + " sent, first difference at byte " +
               std::to_string(i);
    }
    std::string head = "\r\n" + served.substr(0, sep + 2);
    for (size_t at = 0; at < a.head.size();) {
        size_t end = a.head.find("\r\n", at);
        std::string line = a.head.substr(at, end - at);
        at = end + 2;
        if (line.rfind("Path: ", 0) != 0 && head.find("\r\n" + line + "\r\n") == std::string::npos)
            return "head line missing or changed: " + line;
    }
    return "";
}

// ---- The harness
// -----------------------------------------------------------------------------------

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

struct Seen;

class Crash {
public:
    Crash(const Layout &lay, uint64_t seed) : lay_(lay), seed_(seed), rng_(seed) {
        if (const char *k = getenv("VOPAL_CRASH_KEEP")) keep_ = k;
    }

    void run(int rounds);

private:
    bool one_round();
    void wait_for_run();
    void report(int rounds);
    std::string keep_folder(const std::string &suffix) const;
    // -- set-up
    void start_server();
    std::string settings(bool spawn) const;
    // -- one round's workload, on its own threads
    void stream_feed(uint64_t seed, int count, int pace_ms);
    void ihave_feed(uint64_t seed, int count, int pace_ms);
    void poster(uint64_t seed, int count, int pace_ms);
    bool pause(std::mt19937_64 &r, int pace_ms);
    void admin(uint64_t seed, bool want_expire, bool group_op, int kill_expire_ms);
    // -- the checks after a restart
    void verify();
    bool check_groups(Client &c, Seen &seen);
    void read_by_id(Client &c, Seen &seen);
    void check_peer_view(Client &c, Seen &seen);
    void judge(Art &a, Seen &seen, const std::string *by_id);
    void note_finished_runs();
    void apply_finished_runs();
    // -- model helpers, called with mu_ held
    size_t make_article(std::mt19937_64 &r, const char *how, const std::string &extra_head,
                        const std::vector<std::string> &groups);
    std::vector<std::string> pick_groups(std::mt19937_64 &r, bool cross);
    long pick_target(std::mt19937_64 &r);
    bool expirable(const Art &a) const;
    bool trimmed_pile(const std::string &group) const;
    void learn(Art &a, const std::string &served);
    bool skipped(const Art &a) const;
    void fail(Art *a, const std::string &kind, const std::string &detail = "");
    void settle(size_t i, Fate f);

    const Layout &lay_;
    uint64_t seed_;
    std::string
        keep_;  // where a faulty run leaves its folder (and stops at its first faulty round)
    std::mt19937_64 rng_;
    std::unique_ptr<Server> s_;
    bool spawn_ = false;
    int round_ = 0;
    int next_id_ = 0;
    int made_ = 0;

    std::mutex mu_;  // guards everything below while the workload threads run
    std::vector<Art> arts_;
    std::map<std::string, size_t> by_mid_;  // message-id -> its article
    std::map<std::string, Group> groups_;
    Run run_;
    std::vector<Run> finished_;  // finished, not yet applied to the articles
    std::map<std::string, std::vector<std::string>> faults_;  // kind -> where it was seen
    std::map<std::string, int> tally_;                        // answers and events, for the report
    std::atomic<bool> down_{false};                           // the server was killed this round
    std::atomic<bool> asked_{false};                          // an expiry was asked for this round
    std::atomic<bool> admin_done_{false};  // the admin connection has done its round
    std::atomic<int> inflight_{0};         // articles sent and not answered yet
};

// Records a fault under its kind; an article is reported once.
void Crash::fail(Art *a, const std::string &kind, const std::string &detail) {
    if (a) {
        if (a->reported) return;
        a->reported = true;
    }
    std::string what = "round " + std::to_string(round_) + ": ";
    if (a) what += a->mid + " (" + a->how + ", " + std::to_string(a->body.size()) + " bytes) ";
    faults_[kind].push_back(what + detail);
}

std::string Crash::settings(bool spawn) const {
    return "CACHED_HIDE true\nEXPIRE_QUANTA 1\nPOST_SUPERSEDES true\nPOST_CANCEL_OWNER false\n"
           "SPAWN_EXPIRE " +
           std::string(spawn ? "true" : "false") + "\n" + lay_.settings;
}

void Crash::start_server() {
    s_ = std::make_unique<Server>(settings(false), "127.0.0.1:rpi:::*\n");
    std::string active = "VOPAL V4.0\n";
    int gid = 1;
    for (const std::string &g : lay_.groups) {
        active += g + " 0 1 y c 0 0 0 0 0 0 " + std::to_string(gid++) + " 0 0\n";
        groups_[g].fed = true;
    }
    testutil::write_file(s_->dir.file("work/active.dat"), active);
    s_->put("expire.conf", lay_.expire_conf);
    // The server starts its expire process and bucket sorter from its
    // settings folder.
    std::filesystem::create_symlink(VOPAL_BIN, s_->dir.file("etc/vopal"));
#ifdef VOPAL_SRT_BIN
    std::filesystem::create_symlink(VOPAL_SRT_BIN, s_->dir.file("etc/vopalsrt"));
#endif
}

std::vector<std::string> Crash::pick_groups(std::mt19937_64 &r, bool cross) {
    std::vector<std::string> live, keep;
    for (auto &[name, g] : groups_)
        if (g.fed && g.state == GState::kLive) {
            live.push_back(name);
            if (name.rfind(lay_.expiring, 0) != 0) keep.push_back(name);
        }
    // A cross-post joins groups that keep their articles: expiry of one of
    // its copies alone would leave the others, which is as it should be but
    // more than these checks follow.
    if (cross && keep.size() >= 2) {
        size_t a = r() % keep.size(), b = r() % keep.size();
        if (a != b) return {keep[a], keep[b]};
    }
    if (live.empty()) return {lay_.groups[0]};  // every group lost: the checks have said so
    return {live[r() % live.size()]};
}

size_t Crash::make_article(std::mt19937_64 &r, const char *how, const std::string &extra_head,
                           const std::vector<std::string> &groups) {
    Art a;
    a.how = how;
    a.groups = groups;
    for (const std::string &g : groups) {
        a.epochs.push_back(groups_[g].epoch);
        groups_[g].sent++;
    }
    a.mid = "<" + std::to_string(round_) + "." + how + std::to_string(next_id_++) + "." +
            std::to_string(seed_ % 100000) + "@crash.example>";
    std::string ng;
    for (const std::string &g : groups) ng += (ng.empty() ? "" : ",") + g;
    a.head = std::string(std::string(how) == "post" ? "" : "Path: feeder.example!poster\r\n") +
             "From: Crash Poster <crash@example.org>\r\nNewsgroups: " + ng + "\r\nSubject: crash " +
             a.mid + "\r\nMessage-ID: " + a.mid + "\r\nDate: " + testutil::now_date() + "\r\n" +
             extra_head;
    // Mostly small, some of tens of KB, a few of more than 100 KB.
    int pick = static_cast<int>(r() % 100);
    size_t want = pick < 70   ? 100 + r() % 3000
                  : pick < 96 ? 3000 + r() % 30000
                              : 60000 + r() % 140000;
    std::string body;
    while (body.size() < want) {
        int len = static_cast<int>(r() % 100);
        std::string line = r() % 20 == 0 ? "." : "";
        static const char kChars[] =
            "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:-";
        for (int i = 0; i < len; i++) line += kChars[r() % (sizeof kChars - 1)];
        if (!line.empty() && line[0] == '.')
            line = "." + line;  // a leading dot is doubled on the wire
        body += line + "\r\n";
    }
    a.body = body;
    by_mid_[a.mid] = arts_.size();
    arts_.push_back(std::move(a));
    return arts_.size() - 1;
}

// An article a cancel or supersede may name: accepted, seen, not removed.
long Crash::pick_target(std::mt19937_64 &r) {
    std::vector<size_t> ok;
    for (size_t i = 0; i < arts_.size(); i++) {
        const Art &a = arts_[i];
        if (a.fate == Fate::kAccepted && !a.served.empty() && !a.targeted && !skipped(a) &&
            !expirable(a) && a.head.find("\r\nControl: ") == std::string::npos)
            ok.push_back(i);
    }
    if (ok.empty()) return -1;
    // Now and then the newest, which is likely the last of its group.
    size_t i = r() % 3 == 0 ? ok.back() : ok[r() % ok.size()];
    arts_[i].targeted = true;
    return static_cast<long>(i);
}

// An article in a group removed since it was sent: what becomes of it is
// the administrator's business, not checked here.
bool Crash::skipped(const Art &a) const {
    for (size_t k = 0; k < a.groups.size(); k++) {
        auto g = groups_.find(a.groups[k]);
        if (g == groups_.end() || g->second.epoch != a.epochs[k]) return true;
    }
    return false;
}

// Expiry may have taken it: in rule mode a number at least maxitems below
// the highest last number its group can have reached (a restart that loses
// articles hides how high it went), in pile mode any article of the pile
// with a share.
bool Crash::expirable(const Art &a) const {
    for (const std::string &g : a.groups)
        if (g.rfind(lay_.expiring, 0) == 0) {
            if (!lay_.rule_mode) return true;
            auto at = a.where.find(g);
            if (at == a.where.end()) return true;
            if (at->second <= groups_.at(g).bound - kExpMax) return true;
        }
    return false;
}

// Pile mode's group with a share: its buckets may be trimmed at any moment.
bool Crash::trimmed_pile(const std::string &group) const {
    return !lay_.rule_mode && group.rfind(lay_.expiring, 0) == 0;
}

// Takes the first answer read back for an article as its bytes from now on,
// with the numbers its Xref gives; a number already given to another
// article is a fault.
void Crash::learn(Art &a, const std::string &served) {
    a.served = served;
    a.where = xref_of(served);
    bool control = a.head.find("\r\nControl: ") != std::string::npos;
    for (auto &[name, num] : a.where)
        if (!control && std::find(a.groups.begin(), a.groups.end(), name) == a.groups.end())
            fail(&a, "filed in a group it does not name", name + ":" + std::to_string(num));
    for (auto &[name, num] : a.where) {
        Group &g = groups_[name];
        auto [it, fresh] = g.given.emplace(num, a.mid);
        if (!fresh && it->second != a.mid)
            fail(&a, "number given twice",
                 name + ":" + std::to_string(num) + " given to " + it->second + " before");
        g.top = std::max(g.top, num);
    }
}

void Crash::settle(size_t i, Fate f) {
    Art &a = arts_[i];
    if (a.fate == Fate::kSent) a.fate = f;
}

// ---- The workload
// ------------------------------------------------------------------------------------

bool greeted(Client &c, int port) { return c.open(port) && c.line().rfind("200 ", 0) == 0; }

// Counts an exchange whose answer is awaited, for as long as it lives.
struct InFlight {
    explicit InFlight(std::atomic<int> &n) : n(n) { n++; }
    ~InFlight() { n--; }
    InFlight(const InFlight &) = delete;
    std::atomic<int> &n;
};

// A pause of up to twice pace_ms between a feeder's steps, so that the work
// spreads over the round and the kill finds it under way; false once the
// server is down.
bool Crash::pause(std::mt19937_64 &r, int pace_ms) {
    int ms = pace_ms > 0 ? static_cast<int>(r() % (2 * pace_ms)) : 0;
    for (int waited = 0; waited < ms && !down_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !down_;
}

void Crash::stream_feed(uint64_t seed, int count, int pace_ms) {
    std::mt19937_64 r(seed);
    Client c;
    if (!greeted(c, s_->port) || c.ask("mode stream").rfind("203", 0) != 0) return;
    for (int done = 0; done < count && pause(r, pace_ms);) {
        int k = 1 + static_cast<int>(r() % 8);
        std::vector<size_t> batch;
        std::vector<bool> check;
        std::vector<std::string> mids, texts;
        {
            std::lock_guard<std::mutex> l(mu_);
            for (int i = 0; i < k; i++) {
                batch.push_back(make_article(r, "stream", "", pick_groups(r, r() % 6 == 0)));
                check.push_back(r() % 4 != 0);  // the rest go by TAKETHIS unasked
                mids.push_back(arts_.back().mid);
                texts.push_back(arts_.back().text());
            }
        }
        auto give_up = [&](size_t from, std::vector<bool> *sent) {
            std::lock_guard<std::mutex> l(mu_);
            for (size_t j = from; j < batch.size(); j++)
                settle(batch[j], sent && (*sent)[j] ? Fate::kUnknown : Fate::kNotSent);
        };
        std::string ask;
        for (int i = 0; i < k; i++)
            if (check[i]) ask += "check " + mids[i] + "\r\n";
        c.send(ask);
        std::vector<bool> take(k, true);
        for (int i = 0; i < k; i++) {
            if (!check[i]) continue;
            std::string l = c.line();
            if (l.empty()) return give_up(0, nullptr);
            take[i] = l.rfind("238 ", 0) == 0;
        }
        std::string out;
        std::vector<bool> sent(k, false);
        for (int i = 0; i < k; i++) {
            if (!take[i]) continue;
            out += "takethis " + mids[i] + "\r\n" + texts[i] + ".\r\n";
            sent[i] = true;
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            for (int i = 0; i < k; i++)
                if (!take[i]) settle(batch[i], Fate::kNotSent), tally_["check refused"]++;
        }
        InFlight busy(inflight_);
        c.send(out);
        for (int i = 0; i < k; i++) {
            if (!take[i]) continue;
            std::string l = c.line();
            if (l.empty()) return give_up(i, &sent);
            std::lock_guard<std::mutex> lk(mu_);
            bool ok = l.rfind("239 ", 0) == 0;
            // The answers that name the article (the disk-full and pause
            // refusals do not).
            bool named = l.rfind("239 ", 0) == 0 || l.rfind("439 ", 0) == 0;
            if (named && l.compare(4, mids[i].size(), mids[i]) != 0)
                fail(&arts_[batch[i]], "TAKETHIS answer for another article", l);
            settle(batch[i], ok ? Fate::kAccepted : Fate::kRefused);
            tally_[ok ? "239" : "takethis refused: " + l.substr(0, 3)]++;
        }
        done += k;
    }
}

void Crash::ihave_feed(uint64_t seed, int count, int pace_ms) {
    std::mt19937_64 r(seed);
    Client c;
    if (!greeted(c, s_->port)) return;
    for (int done = 0; done < count && pause(r, pace_ms); done++) {
        size_t i;
        std::string mid, text;
        {
            std::lock_guard<std::mutex> l(mu_);
            i = make_article(r, "ihave", "", pick_groups(r, r() % 6 == 0));
            mid = arts_[i].mid, text = arts_[i].text();
        }
        std::string l = c.ask("ihave " + mid);
        if (l.rfind("335", 0) != 0) {
            std::lock_guard<std::mutex> lk(mu_);
            settle(i, Fate::kNotSent);
            if (l.empty()) return;
            tally_["ihave not wanted"]++;
            continue;
        }
        {
            InFlight busy(inflight_);
            c.send(text + ".\r\n");
            l = c.line();
        }
        std::lock_guard<std::mutex> lk(mu_);
        if (l.empty()) return settle(i, Fate::kUnknown);
        bool ok = l.rfind("235 ", 0) == 0;
        settle(i, ok ? Fate::kAccepted : Fate::kRefused);
        tally_[ok ? "235" : "ihave refused: " + l.substr(0, 3)]++;
    }
}

// Plain posts, each read back at once now and then; cancels and supersedes
// of articles already read back, now and then of the one just posted (the
// last of its group).
void Crash::poster(uint64_t seed, int count, int pace_ms) {
    std::mt19937_64 r(seed);
    Client c;
    if (!greeted(c, s_->port)) return;
    long last = -1;
    for (int done = 0; done < count && pause(r, pace_ms); done++) {
        int op = static_cast<int>(r() % 10);
        long target = -1;
        size_t i;
        std::string text;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (op >= 6) {
                target = last >= 0 && r() % 2 ? last : pick_target(r);
                if (target >= 0) arts_[target].targeted = true;
            }
            last = -1;
            if (target < 0) {
                i = make_article(r, "post", "", pick_groups(r, r() % 6 == 0));
            } else {
                const Art &t = arts_[target];
                std::string extra =
                    op < 8 ? "Control: cancel " + t.mid + "\r\n" : "Supersedes: " + t.mid + "\r\n";
                i = make_article(r, op < 8 ? "cancel" : "supersede", extra, t.groups);
            }
            text = arts_[i].text();
        }
        std::string l = c.ask("POST");
        if (l.rfind("340", 0) != 0) {
            std::lock_guard<std::mutex> lk(mu_);
            settle(i, Fate::kNotSent);
            if (l.empty()) return;
            continue;
        }
        {
            InFlight busy(inflight_);
            c.send(text + ".\r\n");
            l = c.line();
        }
        std::unique_lock<std::mutex> lk(mu_);
        Art *t = target >= 0 ? &arts_[target] : nullptr;
        if (l.empty()) {
            settle(i, Fate::kUnknown);
            if (t && t->fate != Fate::kRemoved) t->fate = Fate::kMaybeRemoved;
            return;
        }
        bool ok = l.rfind("240 ", 0) == 0;
        settle(i, ok ? Fate::kAccepted : Fate::kRefused);
        tally_[ok ? std::string("240 ") + arts_[i].how
                  : std::string(arts_[i].how) + " refused: " + l.substr(0, 3)]++;
        if (!ok) {
            if (t) t->targeted = false;
            continue;
        }
        if (t) {
            t->fate = Fate::kRemoved;
            t->removed_by = std::string(arts_[i].how) + " " + arts_[i].mid;
            continue;
        }
        if (r() % 2) continue;
        // Read back at once: it is there, whole, and the next step may
        // cancel it while it is the last of its group.
        std::string mid = arts_[i].mid;
        lk.unlock();
        std::string status = c.ask("article " + mid),
                    got = status.rfind("220 ", 0) == 0 ? c.block() : "";
        lk.lock();
        if (status.empty()) return;
        // The connection ended inside the answer: this round's kill, which
        // then follows at once, cut it; a server that lives on cut it itself.
        if (!c.ended.empty()) {
            std::string ended = c.ended;
            lk.unlock();
            for (int w = 0; w < 1000 && !down_; w++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lk.lock();
            if (!down_)
                fail(&arts_[i], "answer cut while the server ran",
                     ended + " after " + std::to_string(got.size()) + " bytes");
            return;
        }
        Art &a = arts_[i];
        if (got.empty()) {
            if (!expirable(a) && !skipped(a)) fail(&a, "not readable at once after 240", status);
            continue;
        }
        std::string bad = damage(a, got);
        if (!bad.empty()) {
            fail(&a, "served damaged", bad);
            continue;
        }
        learn(a, got);
        last = static_cast<long>(i);
    }
}

// At random moments: a group made or removed, an expiry asked for, the
// expire process killed.
void Crash::admin(uint64_t seed, bool want_expire, bool group_op, int kill_expire_ms) {
    struct Done {
        std::atomic<bool> &flag;
        ~Done() { flag = true; }
    } done_at_end{admin_done_};
    std::mt19937_64 r(seed);
    const pid_t server = s_->pid;
    Client c;
    if (!greeted(c, s_->port)) return;
    auto nap = [&](int most) {
        for (int waited = 0, w = static_cast<int>(r() % most); waited < w && !down_; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !down_;
    };
    if (group_op && nap(1500)) {
        std::string name, cmd;
        bool make;
        {
            std::lock_guard<std::mutex> l(mu_);
            std::vector<std::string> live, gone;
            for (auto &[n, g] : groups_)
                if (g.made && g.state == GState::kLive)
                    live.push_back(n);
                else if (g.made && g.state == GState::kRemoved)
                    gone.push_back(n);
            make = live.empty() || r() % 2 == 0;
            if (make) {
                name = !gone.empty() && r() % 2 ? gone[r() % gone.size()]
                                                : lay_.made_prefix + std::to_string(made_++);
                Group &g = groups_[name];
                g.made = g.fed = true;
                g.state = GState::kMaking;
                cmd = "newgroup " + name + " y admin A group made by the crash rounds";
            } else {
                name = live[r() % live.size()];
                groups_[name].state = GState::kRemoving;
                groups_[name].epoch++;
                cmd = "rmgroup " + name;
            }
        }
        std::string got = e2e::fcmd(c, *s_, cmd);
        std::lock_guard<std::mutex> l(mu_);
        Group &g = groups_[name];
        if (got.find("281 Completed") == std::string::npos) {
            g.state = GState::kUnsure;
            return;
        }
        bool done = make ? got.find("New group {" + name + "}") != std::string::npos &&
                               got.find("Group creation failed") == std::string::npos
                         : got.find("1 groups marked for delete") != std::string::npos;
        g.state = done ? (make ? GState::kLive : GState::kRemoved) : GState::kUnsure;
        tally_[std::string(make ? "newgroup" : "rmgroup") + (done ? "" : " refused")]++;
        if (!done) fail(nullptr, "administrator command refused", cmd + " answered: " + got);
    }
    if (want_expire && nap(1500)) {
        Run asked;
        asked.off_main = testutil::read_file(s_->dir.file("log/vopal.log")).size();
        asked.off_exp = testutil::read_file(s_->dir.file("log/expire.log")).size();
        if (lay_.rule_mode) {
            std::vector<std::string> names;
            {
                std::lock_guard<std::mutex> l(mu_);
                for (auto &[n, g] : groups_)
                    if (n.rfind(lay_.expiring, 0) == 0) names.push_back(n);
            }
            // The expire process judges by the group table it reads from
            // active.dat when it starts, which may lag the server's: the
            // lower of the two is what any run has at least.
            std::string active = "\n" + testutil::read_file(s_->dir.file("work/active.dat"));
            for (const std::string &n : names) {
                int count, first, last;
                std::string l = c.ask("group " + n);
                if (sscanf(l.c_str(), "211 %d %d %d", &count, &first, &last) != 3) return;
                size_t at = active.find("\n" + n + " ");
                int filed = at == std::string::npos ? 0 : atoi(active.c_str() + at + n.size() + 2);
                asked.h0[n] = std::min(last, filed);
            }
        }
        std::string got = e2e::fcmd(c, *s_, "expire");
        if (got.find("Expire queued to start") == std::string::npos) return;
        asked.pending = true;
        asked.spawned = spawn_;
        std::lock_guard<std::mutex> l(mu_);
        run_ = asked;
        asked_ = true;
        tally_[spawn_ ? "expire asked (spawned)" : "expire asked (in the server)"]++;
    }
    if (kill_expire_ms >= 0 && nap(kill_expire_ms)) {
        for (pid_t k : e2e::children_of(server))
            if (testutil::read_file("/proc/" + std::to_string(k) + "/cmdline").find("-expire") !=
                std::string::npos) {
                kill(k, SIGKILL);
                std::lock_guard<std::mutex> l(mu_);
                tally_["expire process killed"]++;
            }
    }
}

// ---- The checks
// ----------------------------------------------------------------------------------------

// A finished expiry run has removed, for good, every accepted article at
// least maxitems below the last number its group had when the run was asked
// for (the high mark only grows while it runs), when it ran under its rules'
// disk use.
void Crash::note_finished_runs() {
    if (!run_.pending) return;
    std::string main_log = testutil::read_file(s_->dir.file("log/vopal.log"));
    std::string exp_log = testutil::read_file(s_->dir.file("log/expire.log"));
    auto after = [](const std::string &log, size_t off) {
        return off <= log.size() ? log.substr(off) : log;
    };
    // The expire process's own lines may still be in its buffer; the
    // server says when that process has ended its run.
    const char *done = lay_.rule_mode ? "Expire history completed" : "Expire completed";
    if (after(main_log, run_.off_main).find(done) == std::string::npos &&
        after(main_log, run_.off_main).find("do_expire_done FINISHED") == std::string::npos &&
        after(exp_log, run_.off_exp).find(done) == std::string::npos)
        return;
    run_.pending = false;
    tally_[run_.spawned ? "expire finished (spawned)" : "expire finished (in the server)"]++;
    if (!lay_.rule_mode) return;
    // An "upto" line applies only while the disk use the run starts with
    // is below its percentage: over it the groups have the defaults, and
    // maxitems removes nothing.
    const std::string used = "expire: Percent disk used ";
    for (const std::string &log : {after(main_log, run_.off_main), after(exp_log, run_.off_exp)})
        for (size_t at = log.find(used); at != std::string::npos; at = log.find(used, at + 1))
            if (atoi(log.c_str() + at + used.size()) >= kUptoPct) {
                tally_["expire finished over the rules' disk use"]++;
                return;
            }
    finished_.push_back(run_);
}

// Called once the numbers of the articles read back are known.
void Crash::apply_finished_runs() {
    for (const Run &run : finished_)
        for (Art &a : arts_) {
            if (a.fate != Fate::kAccepted || skipped(a)) continue;
            for (auto &[g, h] : run.h0) {
                auto at = a.where.find(g);
                if (at != a.where.end() && at->second <= h - kExpMax) {
                    a.fate = Fate::kRemoved;
                    a.removed_by = "expiry";
                }
            }
        }
    finished_.clear();
}

// What one check read back.
struct Seen {
    std::map<std::string, std::set<int>> listed;              // group -> LISTGROUP numbers
    std::map<std::string, std::map<int, std::string>> bynum;  // group -> number -> ARTICLE text
    std::vector<size_t> ids;                                  // the articles asked by message-id
    std::vector<Answer> byid;                                 // their ARTICLE answers
    std::map<std::pair<std::string, int>, bool> stat_there;   // known numbers not listed: STAT 223
};

void Crash::verify() {
    Client c;
    if (!greeted(c, s_->port)) return fail(nullptr, "no greeting after the restart");
    // Every command here is answered: a slow answer (a loaded machine, a
    // long article) is waited for rather than read as cut short.
    timeval patient{60, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    std::lock_guard<std::mutex> l(mu_);
    Seen seen;
    if (!check_groups(c, seen)) return fail(nullptr, "the server stopped answering");
    read_by_id(c, seen);
    note_finished_runs();
    apply_finished_runs();
    check_peer_view(c, seen);
    for (size_t k = 0; k < seen.ids.size(); k++)
        judge(arts_[seen.ids[k]], seen,
              code(seen.byid[k].status) == 220 ? &seen.byid[k].text : nullptr);
}

// Every group: GROUP against the group's state and LISTGROUP, and every
// listed article by number; a number given twice is a fault.
bool Crash::check_groups(Client &c, Seen &seen) {
    std::vector<std::string> names, cmds, multi;
    for (auto &[n, g] : groups_) {
        names.push_back(n);
        cmds.push_back("group " + n), multi.push_back("");
        cmds.push_back("listgroup " + n), multi.push_back("211");
    }
    std::vector<Answer> got = ask_all(c, cmds, multi);
    std::vector<std::pair<std::string, int>> order;
    cmds.clear(), multi.clear();
    for (size_t k = 0; k < names.size(); k++) {
        const std::string &n = names[k];
        Group &g = groups_[n];
        const Answer &grp = got[2 * k], &lst = got[2 * k + 1];
        if (grp.status.empty()) return false;
        bool there = code(grp.status) == 211;
        if (g.state == GState::kLive && !there) {
            fail(nullptr, "group made or kept is gone", n + ": " + grp.status);
            g.state = GState::kRemoved;  // once is enough; its articles are not followed further
            g.epoch++;
        }
        if (g.state == GState::kRemoved && there)
            fail(nullptr, "group removed is back", n + ": " + grp.status);
        if (g.state == GState::kUnsure || g.state == GState::kMaking ||
            g.state == GState::kRemoving)
            g.state = there ? GState::kLive : GState::kRemoved;
        if (!there) continue;
        int count = -1, first = 0, last = 0;
        sscanf(grp.status.c_str(), "211 %d %d %d", &count, &first, &last);
        std::set<int> &nums = seen.listed[n];
        for (size_t at = 0; at < lst.text.size();) {
            size_t end = lst.text.find("\r\n", at);
            if (end == std::string::npos) break;
            std::string line = lst.text.substr(at, end - at);
            at = end + 2;
            if (line != ".") nums.insert(atoi(line.c_str()));
        }
        if (count != static_cast<int>(nums.size()))
            fail(nullptr, "GROUP count differs from LISTGROUP",
                 n + ": GROUP counts " + std::to_string(count) + ", LISTGROUP lists " +
                     std::to_string(nums.size()));
        if (last < g.top) {
            const std::string &mid = g.given[g.top];
            auto at = by_mid_.find(mid);
            std::string what = at == by_mid_.end() ? "" : arts_[at->second].removed_by;
            fail(nullptr, "last number below one served before",
                 n + ": last number " + std::to_string(last) + ", number " + std::to_string(g.top) +
                     " served to " + mid + (what.empty() ? "" : ", removed by " + what));
        }
        g.bound = std::max({g.bound, g.last + g.sent, last});
        g.last = last;
        g.sent = 0;
        cmds.push_back("group " + n), multi.push_back(""), order.emplace_back(n, -1);
        for (int num : nums)
            cmds.push_back("article " + std::to_string(num)), multi.push_back("220"),
                order.emplace_back(n, num);
    }
    got = ask_all(c, cmds, multi);
    std::vector<std::pair<std::string, int>> unreadable;
    for (size_t k = 0; k < order.size(); k++) {
        auto [n, num] = order[k];
        if (num < 0) continue;
        if (code(got[k].status) != 220) {
            unreadable.emplace_back(n, num);
            continue;
        }
        seen.bynum[n][num] = got[k].text;
        std::string mid = mid_of(got[k].text);
        Group &g = groups_[n];
        auto [it, fresh] = g.given.emplace(num, mid);
        if (!fresh && it->second != mid) {
            fail(nullptr, "number given twice",
                 n + ":" + std::to_string(num) + " given to " + it->second + " and now to " + mid);
            it->second = mid;  // reported once
        }
        g.top = std::max(g.top, num);
    }
    // A number listed but not readable; in a pile that is trimmed, only when
    // a second list still holds it (a trim may come between).
    std::set<std::string> relist;
    for (auto &[n, num] : unreadable)
        if (trimmed_pile(n)) relist.insert(n);
    cmds.clear(), multi.clear();
    for (const std::string &n : relist) cmds.push_back("listgroup " + n), multi.push_back("211");
    std::vector<Answer> again = ask_all(c, cmds, multi);
    std::map<std::string, std::string> second;
    size_t at = 0;
    for (const std::string &n : relist) second[n] = "\r\n" + again[at++].text;
    for (auto &[n, num] : unreadable)
        if (!trimmed_pile(n) ||
            second[n].find("\r\n" + std::to_string(num) + "\r\n") != std::string::npos)
            fail(nullptr, "listed number not readable", n + ":" + std::to_string(num));
    return true;
}

// Every article by message-id; one read for the first time (or seen by
// number only) gives its bytes and numbers.
void Crash::read_by_id(Client &c, Seen &seen) {
    std::vector<std::string> cmds, multi;
    for (size_t i = 0; i < arts_.size(); i++) {
        if (arts_[i].fate == Fate::kSent) continue;  // cannot be: every thread has ended
        seen.ids.push_back(i);
        cmds.push_back("article " + arts_[i].mid), multi.push_back("220");
    }
    seen.byid = ask_all(c, cmds, multi);
    std::map<std::string, const std::string *> by_number;
    for (auto &[n, nums] : seen.bynum)
        for (auto &[num, text] : nums) by_number[mid_of(text)] = &text;
    for (size_t k = 0; k < seen.ids.size(); k++) {
        Art &a = arts_[seen.ids[k]];
        if (!a.served.empty()) continue;
        const std::string *text = code(seen.byid[k].status) == 220 ? &seen.byid[k].text : nullptr;
        if (!text && by_number.count(a.mid)) text = by_number[a.mid];
        if (!text) continue;
        std::string bad = damage(a, *text);
        if (!bad.empty()) {
            const std::string &ended = code(seen.byid[k].status) == 220 ? seen.byid[k].ended : "";
            fail(&a, "served damaged", bad + (ended.empty() ? "" : "; the read ended: " + ended));
            continue;
        }
        learn(a, *text);
    }
}

// STAT of the known numbers LISTGROUP left out, and CHECK of every article
// once there: a peer must find it a duplicate.
void Crash::check_peer_view(Client &c, Seen &seen) {
    std::vector<std::pair<std::string, int>> unlisted;
    std::vector<std::string> cmds, multi;
    for (size_t i : seen.ids)
        for (auto &[g, num] : arts_[i].where)
            if (seen.listed.count(g) && !seen.listed[g].count(num)) {
                cmds.push_back("group " + g), multi.push_back("");
                cmds.push_back("stat " + std::to_string(num)), multi.push_back("");
                unlisted.emplace_back(g, num);
            }
    std::vector<Answer> stats = ask_all(c, cmds, multi);
    for (size_t k = 0; k < unlisted.size(); k++)
        seen.stat_there[unlisted[k]] = code(stats[2 * k + 1].status) == 223;
    std::vector<size_t> dup;
    cmds.clear(), multi.clear();
    for (size_t i : seen.ids)
        if (!arts_[i].served.empty() || arts_[i].fate == Fate::kAccepted) {
            dup.push_back(i);
            cmds.push_back("check " + arts_[i].mid), multi.push_back("");
        }
    std::vector<Answer> checks = ask_all(c, cmds, multi);
    for (size_t k = 0; k < dup.size(); k++) {
        Art &a = arts_[dup[k]];
        if (!skipped(a) && code(checks[k].status) == 238)
            fail(&a, "wanted again when offered (CHECK 238)",
                 a.removed_by.empty() ? "" : "removed by " + a.removed_by);
    }
}

// One article against what its fate allows; by_id: its answer by
// message-id, null when it was not there.
void Crash::judge(Art &a, Seen &seen, const std::string *by_id) {
    if (skipped(a)) return;
    if (by_id && !a.served.empty() && *by_id != a.served) fail(&a, "bytes by message-id changed");
    int nums = 0, num_there = 0;
    for (auto &[g, num] : a.where) {
        if (!seen.listed.count(g)) continue;
        nums++;
        auto &in_group = seen.bynum[g];
        bool stat = seen.stat_there[{g, num}];
        if (num > groups_[g].last && (by_id || in_group.count(num) || stat))
            fail(&a, "numbered above its group's last number",
                 g + ":" + std::to_string(num) + ", last " + std::to_string(groups_[g].last));
        auto at = in_group.find(num);
        if (at != in_group.end()) {
            if (mid_of(at->second) != a.mid) continue;  // reported with the group
            num_there++;
            if (!a.served.empty() && at->second != a.served)
                fail(&a, "by number other bytes than by message-id", g + ":" + std::to_string(num));
        } else if (stat) {
            num_there++;
            fail(&a, "STAT by number finds what LISTGROUP leaves out",
                 g + ":" + std::to_string(num));
        }
    }
    bool there = by_id || num_there > 0;
    std::string where = "by message-id " + std::string(by_id ? "yes" : "no") + ", by number " +
                        std::to_string(num_there) + " of " + std::to_string(nums);
    for (auto &[g, num] : a.where) where += " " + g + ":" + std::to_string(num);
    bool loose = expirable(a);  // trimming may run while this reads
    if (!loose && (by_id ? num_there != nums : num_there != 0))
        fail(&a, "there by message-id or by number only", where);
    switch (a.fate) {
        case Fate::kRemoved:
            if (there)
                fail(&a,
                     "removed by " + a.removed_by.substr(0, a.removed_by.find(' ')) + ", yet there",
                     where);
            break;
        case Fate::kNotSent:
            if (there) fail(&a, "never sent whole, yet there", where);
            break;
        case Fate::kAccepted:
            if (!there && !loose) fail(&a, "accepted, then lost", where);
            break;
        default:
            if (a.seen && !there && !loose && a.fate != Fate::kMaybeRemoved)
                fail(&a, "served after an earlier restart, then lost", where);
            break;
    }
    if (a.gone && there) fail(&a, "gone after an earlier restart, now back", where);
    if (there && by_id) a.seen = true;
    if (!there) a.gone = true;
}

// ---- The rounds
// ----------------------------------------------------------------------------------------

void Crash::run(int rounds) {
    start_server();
    ASSERT_TRUE(s_->up()) << s_->log();
    int done = 0;
    for (round_ = 1; round_ <= rounds; round_++) {
        bool up = one_round();
        done++;
        if (!up || (!keep_.empty() && !faults_.empty())) break;
    }
    s_->stop();
    report(done);
}

// One round: the workload on its threads, the kill, the restart and the
// checks; false when the server did not come up again.
bool Crash::one_round() {
    std::mt19937_64 r(rng_());
    down_ = false;
    asked_ = false;
    admin_done_ = false;
    bool want_expire = !run_.pending && r() % 3 != 0;
    bool group_op = r() % 5 < 2;
    int scale = 1 + static_cast<int>(r() % 3);
    // The kill: 3 in 10 rounds once an asked expiry has finished (or at a
    // random moment when none was asked), 1 in 10 a clean stop instead, 3 at
    // a random moment, 3 while an answer is on its way.
    int how = static_cast<int>(r() % 10);
    // In a spawned life now and then the expire process dies alone first
    // (not in a round that waits for its run to finish).
    int kill_expire = spawn_ && how >= 3 && r() % 3 == 0 ? static_cast<int>(r() % 3000) : -1;
    int wait_ms = 100 + static_cast<int>(r() % 4000);
    int span = wait_ms + wait_ms / 4;  // the feeders' work lasts about this long
    std::vector<std::thread> work;
    work.emplace_back(&Crash::stream_feed, this, r(), 60 * scale, span * 4 / (60 * scale));
    work.emplace_back(&Crash::ihave_feed, this, r(), 20 * scale, span / (20 * scale));
    work.emplace_back(&Crash::poster, this, r(), 12 * scale, span / (12 * scale));
    work.emplace_back(&Crash::admin, this, r(), want_expire, group_op, kill_expire);
    if (how < 3 && want_expire) {
        wait_for_run();
        wait_ms = static_cast<int>(r() % 500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    if (how >= 7)
        for (int i = 0; i < 10000 && inflight_ == 0; i++)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (how == 3)
        s_->stop();
    else
        s_->crash();
    down_ = true;
    for (std::thread &t : work) t.join();
    {
        std::lock_guard<std::mutex> l(mu_);
        tally_[how == 3 ? "clean stops" : "kills"]++;
        for (size_t i = 0; i < arts_.size(); i++) settle(i, Fate::kUnknown);  // none should be left
        note_finished_runs();
        run_.pending = false;  // the kill ended it
        for (auto &[n, g] : groups_)
            if (g.state == GState::kMaking || g.state == GState::kRemoving)
                g.state = GState::kUnsure;
    }
    if (!keep_.empty()) keep_folder(".killed");  // as the kill left it, before repair
    spawn_ = lay_.spawn && r() % 2 == 0;
    s_->write_conf(settings(spawn_));
    if (!s_->up()) {
        fail(nullptr, "the server did not start again", s_->log().substr(0, 2000));
        return false;
    }
    verify();
    return true;
}

// Waits (at most 30 s) until the expiry the admin connection asks for has
// finished, or the connection is done without asking.
void Crash::wait_for_run() {
    for (int i = 0; i < 600; i++) {
        {
            std::lock_guard<std::mutex> l(mu_);
            note_finished_runs();
            if ((asked_ && !run_.pending) || (admin_done_ && !asked_)) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Copies the server's folder into the keep folder as <layout><suffix>.
std::string Crash::keep_folder(const std::string &suffix) const {
    std::error_code ec;
    std::string to = keep_ + "/" + lay_.name + suffix;
    std::filesystem::remove_all(to, ec);
    std::filesystem::create_directories(keep_, ec);
    std::filesystem::copy(s_->dir.path, to, std::filesystem::copy_options::recursive, ec);
    return to;
}

// Prints the tally and fails the test with every kind of fault found (a few
// examples each); VOPAL_CRASH_KEEP gets the folder and the whole list.
void Crash::report(int rounds) {
    std::map<Fate, int> fates;
    for (const Art &a : arts_) fates[a.fate]++;
    std::string report = "crash rounds (" + std::string(lay_.name) + "): seed " +
                         std::to_string(seed_) + ", rounds " + std::to_string(rounds) +
                         ", articles " + std::to_string(arts_.size()) + ": accepted " +
                         std::to_string(fates[Fate::kAccepted]) + ", unknown " +
                         std::to_string(fates[Fate::kUnknown]) + ", removed " +
                         std::to_string(fates[Fate::kRemoved]) + ", maybe removed " +
                         std::to_string(fates[Fate::kMaybeRemoved]) + ", refused " +
                         std::to_string(fates[Fate::kRefused]) + ", never sent " +
                         std::to_string(fates[Fate::kNotSent]);
    for (auto &[k, v] : tally_) report += "; " + k + " " + std::to_string(v);
    printf("%s\n", report.c_str());
    std::string all, full;
    for (auto &[kind, seen] : faults_) {
        all += std::to_string(seen.size()) + " x " + kind + ", such as:\n";
        for (size_t i = 0; i < seen.size() && i < 4; i++) all += "    " + seen[i] + "\n";
        for (const std::string &w : seen) full += kind + ": " + w + "\n";
    }
    if (!keep_.empty() && !faults_.empty()) {
        // The server's folder as the faulty round left it, and every fault.
        testutil::write_file(keep_folder("") + "/faults.txt", report + "\n" + full);
    }
    EXPECT_TRUE(faults_.empty()) << "seed " << seed_ << " (VOPAL_CRASH_SEED to repeat):\n" << all;
}

// The seed of a layout's rounds: VOPAL_CRASH_SEED (a fixed one by default),
// told apart per layout.
uint64_t seed_for(int layout) {
    uint64_t s = static_cast<uint64_t>(env_int("VOPAL_CRASH_SEED", 27182)) * 3 + layout;
    printf("crash rounds: seed %llu\n", static_cast<unsigned long long>(s));
    return s;
}

int rounds() { return env_int("VOPAL_CRASH_ROUNDS", 10); }

TEST(CrashE2E, DefaultStore) {
    Crash h(kPlain, seed_for(0));
    h.run(rounds());
}

TEST(CrashE2E, SortedBucketsAndSpawnedExpiry) {
    Crash h(kSorted, seed_for(1));
    h.run(rounds());
}

TEST(CrashE2E, TwoPiles) {
    Crash h(kPiles, seed_for(2));
    h.run(rounds());
}

}  // namespace
#endif
