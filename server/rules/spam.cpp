// spam.cpp: the spam filter of the local feed (reject words, duplicate
// bodies, sender and sender-and-subject counts), the kept copies of refused
// articles, the score words of the rule language and the administrator's
// rules commands.
//
// Before touching this file:
// - Every list is a singly linked chain hanging from a fixed hash table.
//   Word chains are keyed by the first three bytes of the word with the case
//   bit cleared, so that a text position needs one chain look-up; the index
//   never exceeds 3895 although the tables have 15000 slots.
// - Sender keys live in a pool of large blocks (at most 501 of 200,000
//   bytes), allocated once and reused after the pool is emptied. A full pool
//   refuses the one insertion and logs; the server goes on.
// - Hit and cross counts are 16-bit and saturate; the test totals are 64-bit.
// - Kept articles (spam_N.tmp, rules_N.tmp) are written to a new file that
//   is renamed over the old one.
// - Main thread only.

#include "server/rules/spam.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/ctl/ctl.h"  // fix_address
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/overview/item.h"
#include "server/rules/rules.h"
#include "server/rules/rules_int.h"  // vfilter_trace

// Screens incoming articles and gives the rule language its score words. spam_test drives the
// filter: it first ages the counts when due, lets exempt articles through, then tries the body
// checksum, the reject words and the sender counts in that order, and stops at the first that
// refuses. A refusal is counted, logged and perhaps kept on disk. Sender keys and
// sender-with-subject keys share one table, one pool and one limit, so emptying or ageing touches
// both. Words have to be loaded before they can match, and spam_reset returns the lists and counts
// to their starting state.
int spam_nfile;
int score_nfile;
int spam_ncrc;
int spam_ndup;
long long totspam;
long long totrej;
long long totdup;
long long totfrom;
long long totsubj;

namespace {

// Callbacks handed in by the feed. A callback may be null: a missing skip callback means the test
// runs, and a missing ipname reads as an empty address.
RulesFeedView view{};

const char *feed_ipname() { return view.ipname ? view.ipname() : ""; }
bool skip(int (*part)()) { return part && part(); }

constexpr int kWordChains = 15000;    // fixed: reject and score word tables
constexpr int kCrcChains = 5000;      // fixed: body checksum table
constexpr int kFromChains = 5000;     // fixed: sender table
// Below the int16_t maximum of 32767, so a saturated count still fits its field.
constexpr int kHitsCap = 30000;       // 16-bit counts stop here
constexpr int kPoolBlocks = 501;      // fixed: key pool blocks
constexpr int kPoolBlock = 200000;    // fixed: bytes per key pool block
// Callers of the tests must pass a reason buffer of at least this size, because snprintf is given
// this limit and not the real size of the buffer.
constexpr int kReasonSize = 600;      // reason buffers
constexpr int kAllowMax = 599;        // copies of the allow lists
constexpr int kWordLineMax = 597;     // fixed: reject word lines read
constexpr int kScoreWordMax = 590;    // fixed: score words
constexpr int kHostMax = 80;          // fixed: posting host and sender key texts
constexpr int kHeaderMax = 100;       // fixed: Subject and From searched for reject words
constexpr int kSubjFromMax = 60;      // fixed: From of the sender-and-subject key
constexpr int kSubjMax = 130;         // fixed: Subject of that key
constexpr int kBodyMin = 12;          // bodies shorter than this are not checksummed
constexpr int kBodyCutMin = 50;       // the last-line cut applies from this length
constexpr int kBodyMax = 32000;       // tuning: the longest body prefix checksummed
constexpr int kDefaultKeep = 5;

// One reject word. The entry owns s, which is duplicated under SD_FILTER2 and must be freed under
// the same tag. The length is stored so that the search can compare it with the text left before
// touching the characters.
struct SPAMREJ {
    char *s;       // the word, lower case
    int16_t len;
    int16_t hits;
    SPAMREJ *next;
};
typedef SPAMREJ Spamrej;

struct SCOREREJ {
    char *s;
    int16_t len;
    int16_t hits;
    int32_t score;
    SCOREREJ *next;
};
typedef SCOREREJ Scorerej;

// One body seen before. Checksum and length together identify it; the length fits 16 bits because
// spam_skip_line never returns more than 32000.
struct SPAMCRC {
    uint32_t crc;   // body checksum
    uint16_t len;   // checksummed length
    int16_t hits;
    int16_t cross;
    SPAMCRC *next;
};
typedef SPAMCRC Spamcrc;

// One sender, or one sender with a subject. The text belongs to the key pool, so an entry is freed
// without freeing s, and the pool may only be rewound once the entries are gone.
struct SPAMFROM {
    char *s;       // key text, in the key pool
    int16_t hits;
    int16_t cross;
    SPAMFROM *next;
};
typedef SPAMFROM Spamfrom;

Spamrej *hashrej[kWordChains];
Scorerej *scorehashrej[kWordChains];
Spamcrc *hashcrc[kCrcChains];
Spamfrom *hashfrom[kFromChains];
int crc_trimmed_last = -1;  // the chain the last trim emptied last

char *dup_stuff[kPoolBlocks];
int dupi = -1;       // the block in use; -1 before the first key
int dup_at, dup_left;
bool pool_full_logged;

char allow[kAllowMax + 1];
char allowip[kAllowMax + 1];
time_t lasthour;
int spam_kept, rules_kept;  // the last number used of each kept series

// Runs f when the scope is left, early returns included. A copy would run f a second time, so an
// instance should stay where it is declared.
template <class F>
struct Defer {
    F f;
    ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;  // clang before 17 deduces no aggregate's arguments

// A number is read from the front of the setting, so "12x" gives 12. Text that does not start with
// a number, or one too large for an int, leaves v at 0 and therefore yields def.
int setting(int key, int def) {
    int v = 0;
    const char *s = config_get(key);
    std::from_chars(s, s + strlen(s), v);
    return v < 1 ? def : v;
}

// Adds delta to a 16-bit count, kept within 0 .. kHitsCap.
void bump(int16_t &count, int delta) {
    // The sum is made in 64 bits so that a large cross count or ageing step cannot overflow before
    // it is clamped.
    long long v = static_cast<long long>(count) + delta;
    if (v > kHitsCap) v = kHitsCap;
    if (v < 0) v = 0;
    count = static_cast<int16_t>(v);
}

// Needs three readable bytes at w. The mask 0x5F clears bit 0x20, so "buy" and "BUY" both give 66
// + 8*85 + 32*89 = 3594. It also merges some unrelated characters, which is harmless because
// word_at compares the full word afterwards.
int word_chain(const char *w) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(w);
    return (p[0] & 0x5F) + 8 * (p[1] & 0x5F) + 32 * (p[2] & 0x5F);
}

std::string lower(std::string s) {
    strlwr(s.data());
    return s;
}

// A header value of the article, at most max characters (a copy: the
// value comes from a static buffer).
std::string header(String article, const char *name, size_t max) {
    std::string v = article ? get_ahead(article, name) : "";
    if (v.size() > max) v.resize(max);
    return v;
}

// The X- header wins; the plain one is consulted only when the first is missing or empty.
std::string posting_host(String article) {
    std::string h = header(article, "X-NNTP-Posting-Host:", kHostMax);
    return h.empty() ? header(article, "NNTP-Posting-Host:", kHostMax) : h;
}

// The bare address of the From value (first max characters).
std::string from_address(String article, size_t max) {
    // max must stay below the size of this buffer; the callers pass 80 and 60. The address is
    // returned as a std::string, so it outlives buf.
    char buf[600];
    ncpy(buf, header(article, "From:", max).c_str(), static_cast<int>(max));
    return fix_address(buf);
}

// The first "/*" .. "*/" comment of a line is cut out.
void cut_comment(std::string &line) {
    size_t open = line.find("/*");
    if (open == std::string::npos) return;
    size_t close = line.find("*/", open + 2);
    line.erase(open, close == std::string::npos ? std::string::npos : close + 2 - open);
}

// Lines of a word file without their line ends, cut to max characters.
template <class F>
bool each_line(const char *path, size_t max, F fn) {
    // The e flag closes the descriptor on exec, so child processes do not inherit it.
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char *buf = nullptr;
    size_t cap = 0;
    Defer close_f{[&] {
        free(buf);
        fclose(f);
    }};
    ssize_t got;
    while ((got = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, static_cast<size_t>(got));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The cut happens before fn sees the line, so a comment counts towards max and may lose
        // its closing mark here; cut_comment then drops the remainder.
        if (line.size() > max) line.resize(max);
        fn(line);
    }
    return true;
}

// ---- Kept articles ---------------------------------------------------------------------

// SPAM_KEEPN: 0 or unset keeps 5 (six files in turn), negative none.
int keep_n() {
    // Parsed here and not through setting(), because a negative value has its own meaning and must
    // not turn into the default.
    int v = 0;
    const char *s = config_get(C_SPAM_KEEPN);
    std::from_chars(s, s + strlen(s), v);
    return v == 0 ? kDefaultKeep : v;
}

// The next file of a kept series; "" when none are kept.
std::string next_kept(const char *form, int *counter) {
    int n = keep_n();
    if (n < 0) return "";
    *counter = *counter >= n + 1 ? 1 : *counter + 1;
    // The counter runs from 1 to n + 1 and then wraps: with the default of 5 the numbers go 1, 2,
    // ... 6, 1. It lives in memory only, so a restarted server begins again at 1 and replaces the
    // oldest names first come.
    char name[64];
    snprintf(name, sizeof name, form, *counter);
    return file_work(name);
}

// A new file renamed over the old one.
void write_kept(String article, const std::string &path) {
    std::string tmp = path + ".new";
    // A failed write returns before the rename, so the previous kept article stays under its name.
    if (!str_write(article, tmp.c_str())) return;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("spam: Could not rename %s to %s\n", tmp.c_str(), path.c_str());
        unlink(tmp.c_str());
    }
}

// ---- Word lists ------------------------------------------------------------------------

// Whether a lower-case word stands at text (case ignored), inside avail bytes.
bool word_at(const char *text, int avail, const char *word, int len) {
    // The length test must come first: it keeps the comparison from running past the end of the
    // text.
    return len <= avail && strncmpnc(text, word, len) == 0;
}

// Frees every word of a word table (reject or score words).
template <class Word, size_t N>
void free_word_chains(Word *(&table)[N]) {
    // The loop takes each head by reference so that it can be cleared. The loaded-word counters
    // are not touched here; spam_rej_free and score_free reset their own.
    for (Word *&head : table) {
        for (Word *r = head; r;) {
            Word *next = r->next;
            mystrfree(r->s, SD_FILTER2);
            FREE2(r, M_FILTER);
            r = next;
        }
        head = nullptr;
    }
}

// Every entry of a count table loses hits and cross, none below 0.
template <class Entry, size_t N>
void age_chains(Entry *(&table)[N], int hits, int cross) {
    // Entries stay in the table even at zero; only trimming or emptying removes them. With the
    // default duplicate limit of 6, a count of 5 drops to 0, while 14 drops to 8 and the next copy
    // is still refused.
    for (Entry *head : table) {
        for (Entry *e = head; e; e = e->next) {
            bump(e->hits, -hits);
            bump(e->cross, -cross);
        }
    }
}

// ---- Checksums ----------------------------------------------------------------------------

Spamcrc *crc_find(uint32_t crc, int len) {
    for (Spamcrc *c = hashcrc[crc % kCrcChains]; c; c = c->next)
        if (c->crc == crc && c->len == len) return c;
    return nullptr;
}

// Does not look for an existing entry, so crc_find must have failed first. Counts start at zero:
// the first copy is recorded but not counted as a hit.
void crc_insert(uint32_t crc, int len) {
    Spamcrc *c = static_cast<Spamcrc *>(MALLOC2(sizeof(Spamcrc), M_FILTER));
    *c = Spamcrc{crc, static_cast<uint16_t>(len), 0, 0, hashcrc[crc % kCrcChains]};
    hashcrc[crc % kCrcChains] = c;
    spam_ncrc++;
}

// ---- Sender keys ----------------------------------------------------------------------------

int key_chain(const char *key) { return abs(lib_crc(key)) % kFromChains; }

Spamfrom *from_find(const char *key) {
    for (Spamfrom *f = hashfrom[key_chain(key)]; f; f = f->next)
        if (!strcmp(f->s, key)) return f;
    return nullptr;
}

// A new sender entry; emptying the table when it holds too many.
void from_insert(const char *key) {
    // The key is copied before the entry is allocated, so a full pool leaves nothing to undo. The
    // sender is then simply not counted.
    char *s = spam_dup(key);
    if (!s) return;
    Spamfrom *f = static_cast<Spamfrom *>(MALLOC2(sizeof(Spamfrom), M_FILTER));
    *f = Spamfrom{s, 0, 0, hashfrom[key_chain(key)]};
    hashfrom[key_chain(key)] = f;
    spam_ndup++;
    dmsg("spam: inserted from data [%d] (%s)\n", spam_ndup, key);
    // Emptying also frees the entry just added, so callers must not use an entry after this call;
    // both return at once. With the default of 5000, the 5001st key clears the whole table, sender
    // and subject keys alike.
    if (spam_ndup > spam_from_total()) spam_dup_free();
}

// ---- The steps of the test -----------------------------------------------------------------

void age_if_due() {
    time_t now = lib_gmtime();
    // lasthour starts at 0, so the first article tested already passes this check and loads the
    // allow lists. Later changes to those two settings take effect only at the next ageing.
    if (now - lasthour <= setting(C_SPAM_AGE, 3600)) return;
    lasthour = now;
    imsg("Age spam data\n");
    spam_crc_age();
    spam_from_age();
    ncpy(allow, config_get(C_SPAM_ALLOWHOSTS), kAllowMax);
    ncpy(allowip, config_get(C_SPAM_ALLOWIHAVE), kAllowMax);
}

// Either list is enough to exempt an article: the posting host against the first, the feed's
// address against the second. An empty list is skipped and exempts nobody.
bool allowed(String article) {
    if (*allow) {
        std::string host = posting_host(article);
        if (group_match(allow, host.c_str())) return true;
    }
    return *allowip && group_match(allowip, feed_ipname());
}

bool ignored_parts(String article) {
    if (!config_true(C_SPAM_IGNORE_PARTS)) return false;
    std::string subject = header(article, "Subject:", 599);
    char base[600], fname[101];
    int part = 0, total = 0;
    // A total below 2 is treated as a single article, so a subject marked 1/1 is still checked.
    if (!parts_subject(subject.c_str(), base, fname, &part, &total) || total < 2) return false;
    dmsg("spam: not checking multi part message %d/%d\n", part, total);
    return true;
}

bool reject_words(String article, int ncross, char *reason) {
    // 0, unset or unreadable means 30000 bytes. A negative value switches the word search off,
    // headers included, because spam_reject reads the same setting and then tries no position.
    int size = 0;
    const char *s = config_get(C_SPAM_REJ_SIZE);
    std::from_chars(s, s + strlen(s), size);
    if (size == 0) size = 30000;
    std::string head = size > 0 ? std::string(str_s(article), strnlen(str_s(article), size)) : "";
    std::string subject = header(article, "Subject:", kHeaderMax);
    std::string from = header(article, "From:", kHeaderMax);
    // Subject and From are searched separately because they may stand beyond the first size bytes.
    // The head goes first, so a word there decides the reason.
    for (const std::string *t : {&head, &subject, &from}) {
        if (!spam_reject(t->c_str(), ncross, reason)) continue;
        totrej++;
        return true;
    }
    return false;
}

// The two tests keep separate keys. When the sender test refuses, the subject test does not run
// and its count stays as it was.
bool sender_counts(String article, int ncross, char *reason) {
    if (spam_from(article, ncross, reason)) {
        totfrom++;
        return true;
    }
    if (spam_subject(article, ncross, reason)) {
        totsubj++;
        return true;
    }
    return false;
}

// The reason is logged in both cases. When no copies are kept, the log line carries only the first
// 40 characters of the subject and no file name.
void report_spam(String article, const char *reason, const char *msgid) {
    if (config_true(C_FILTER_SILENT)) set_rej_silent(1);
    std::string subject = header(article, "Subject:", 599);
    std::string path = next_kept("spam_%d.tmp", &spam_kept);
    if (path.empty()) {
        imsg("reject spam (%s) (%.100s) %.100s\n", reason, subject.substr(0, 40).c_str(), msgid ? msgid : "");
        return;
    }
    imsg("reject spam (%s) (%s) stored as %s %.100s\n", reason, subject.c_str(), path.c_str(),
         msgid ? msgid : "");
    write_kept(article, path);
}

// ---- Rules commands ---------------------------------------------------------------------------

void to_admin(const char *text) { chan_msg("%s", text); }

// While a rules command runs, the compiler and runner report to its channel.
struct AdminMessages {
    explicit AdminMessages(int ch, int trace) {
        chan_msg_n = ch;
        vfilter_emsg(to_admin);
        vfilter_trace(trace);
    }
    ~AdminMessages() {
        // Tracing and the message hook are switched off before the channel number is withdrawn, so
        // neither can report to channel -1 in between.
        vfilter_trace(0);
        vfilter_emsg(nullptr);
        chan_msg_n = -1;
    }
    AdminMessages(const AdminMessages &) = delete;
};

std::string config_path(const char *name) {
    return strchr(name, '/') ? std::string(name) : std::string(file_config(name));
}

// fmt must take one or two strings; with a single %s the extra argument b is ignored. Output
// beyond the buffer is cut.
void reply(int ch, const char *fmt, const char *a, const char *b = "") {
    char line[1200];
    snprintf(line, sizeof line, fmt, a, b);
    chan_write_s(ch, line);
}

}  // namespace

void rules_feed_view_set(const RulesFeedView &v) { view = v; }
int rules_feed_ispost() { return view.ispost ? view.ispost() : 0; }

// ---- The spam test ------------------------------------------------------------------------------

int spam_test(String article, int ncross, char *reason, const char *msgid) {
    // The tests write reason only when they refuse, so clearing it here is what gives an accepted
    // article an empty reason.
    reason[0] = '\0';
    age_if_due();
    // Counted before the exemptions, so the total includes exempt articles and calls without an
    // article.
    totspam++;
    if (!article || allowed(article) || ignored_parts(article)) return 0;
    bool found = false;
    // The duplicate test is the only one with a setting of its own to turn it off besides the
    // feed's callback. Each test that is reached also updates its counts, so changing this order
    // changes what the later tables learn.
    if (!config_true(C_SKIP_DUP) && !skip(view.skipdup) && spam_crc(article, ncross, reason)) {
        totdup++;
        found = true;
    }
    if (!found && !skip(view.skipfilter)) found = reject_words(article, ncross, reason);
    if (!found && !skip(view.skipfrom)) found = sender_counts(article, ncross, reason);
    if (!found) return 0;
    report_spam(article, reason, msgid);
    return 1;
}

// Uses its own number series, but the same SPAM_KEEPN limit as the refused articles.
void spam_store(String article) {
    if (!article) return;
    std::string path = next_kept("rules_%d.tmp", &rules_kept);
    if (!path.empty()) write_kept(article, path);
}

int spam_reject(const char *text, int, char *reason) {
    int rejsize = 0;
    const char *s = config_get(C_SPAM_REJ_SIZE);
    std::from_chars(s, s + strlen(s), rejsize);
    if (rejsize == 0) rejsize = 30000;
    int n = static_cast<int>(strlen(text));
    // The limit applies to where a word may start, not to where it ends: a word starting at the
    // last allowed position is still compared in full.
    for (int p = 0; n - p >= 4 && p < rejsize; p++) {
        // New words are put at the head of their chain, so when two match at one position the one
        // loaded last is reported. The search ends there, and only that word gains a hit.
        for (Spamrej *r = hashrej[word_chain(text + p)]; r; r = r->next) {
            if (!word_at(text + p, n - p, r->s, r->len)) continue;
            bump(r->hits, 1);
            snprintf(reason, kReasonSize, "spam_reject keyword (%s) %d hits", r->s, r->hits);
            return 1;
        }
    }
    return 0;
}

int spam_crc(String article, int ncross, char *reason) {
    const char *a = str_s(article);
    // body points at the blank line itself, so the four line-end bytes count towards the length
    // and the checksum. With the minimum of 12, a text of fewer than 8 bytes is not checked.
    const char *body = strstr(a, "\r\n\r\n");
    if (!body) return 0;
    int blen = static_cast<int>(a + str_len(article) - body);
    if (blen < kBodyMin) return 0;
    int len = spam_skip_line(body, blen);
    uint32_t crc = static_cast<uint32_t>(lib_ncrc32(body, len));
    Spamcrc *c = crc_find(crc, len);
    if (!c) {
        crc_insert(crc, len);
        dmsg("spam: crc=%d h=%d %d\n", static_cast<int>(crc), static_cast<int>(crc % kCrcChains), len);
        // The entry count passes the limit by at most the one just inserted. Trimming may free
        // that very entry, so it is not touched after this point.
        if (spam_ncrc > spam_dup_total()) spam_crc_trim();
        return 0;
    }
    bump(c->hits, 1);
    bump(c->cross, ncross);
    // The first copy is stored with 0 hits and the second raises it to 1. With the default of 6
    // the seventh copy is the first refused. The cross count likewise leaves out the groups of the
    // first copy.
    if (c->hits >= spam_dup_hits()) {
        snprintf(reason, kReasonSize, "spam_dup_hits, hits=%d cross=%d (%d:%d)", c->hits, c->cross,
                 static_cast<int>(crc), len);
        return 1;
    }
    if (c->cross > spam_dup_cross()) {
        snprintf(reason, kReasonSize, "spam_dup_cross, hits=%d cross=%d (%d:%d)", c->hits, c->cross,
                 static_cast<int>(crc), len);
        return 1;
    }
    dmsg("spam: [%d:%d] spam_dup hits %d cross %d\n", static_cast<int>(crc), len, c->hits, c->cross);
    return 0;
}

int spam_from(String article, int ncross, char *reason) {
    std::string key;
    // With SPAM_HOST set the posting host identifies the sender. If it is missing, the article is
    // either refused outright or falls back to the From address.
    if (config_true(C_SPAM_HOST)) {
        key = posting_host(article);
        if (key.empty()) {
            if (config_true(C_SPAM_NOHOST_REJECT)) {
                snprintf(reason, kReasonSize, "No NNTP-Posting-Host defined");
                return 1;
            }
            key = from_address(article, kHostMax);
        }
        // Only the text up to the first blank is the host; without a blank, find gives npos and
        // the whole value is kept.
        key = key.substr(0, key.find(' '));
    } else {
        key = from_address(article, kHostMax);
    }
    // The article length modulo 60 is appended, so only articles of matching length count
    // together: "host1" with 1234 bytes gives "host134", since 1234 % 60 is 34.
    if (config_true(C_SPAM_LINES)) key += std::to_string(str_len(article) % 60);
    key = lower(key);
    Spamfrom *f = from_find(key.c_str());
    if (!f) {
        from_insert(key.c_str());
        return 0;
    }
    bump(f->hits, 1);
    bump(f->cross, ncross);
    // The test is strictly greater, unlike the duplicate test. As the first article counts 0, the
    // default of 60 lets 61 articles through between ageings and refuses the 62nd.
    if (f->hits > spam_from_hits()) {
        snprintf(reason, kReasonSize, "spam_from_hits %d hits %d cross posts (%.200s)", f->hits, f->cross,
                 key.c_str());
        return 1;
    }
    if (f->cross > spam_from_cross()) {
        snprintf(reason, kReasonSize, "spam_from_cross, hits=%d cross=%d (%.200s)", f->hits, f->cross,
                 key.c_str());
        return 1;
    }
    dmsg("spam: spam_from,  hits=%d cross=%d\n", f->hits, f->cross);
    return 0;
}

int spam_subject(String article, int, char *reason) {
    std::string subject = lower(header(article, "Subject:", kSubjMax));
    // Replies repeat the subject of their thread, so they are neither counted nor refused here.
    // The subject is already lower case, so "RE:" and "Re:" are caught too.
    if (subject.compare(0, 3, "re:") == 0) return 0;
    size_t close = subject.find_last_of(")]");
    size_t open = close == std::string::npos ? std::string::npos : subject.find_last_of("([", close);
    // A part counter in brackets is dropped from its opening bracket on, so
    // that the parts of one post share a key.
    if (open != std::string::npos && subject.find('/') != std::string::npos && open > 10) {
        // For "holiday pictures (3/12)" the bracket stands at 17, so the key keeps "holiday
        // pictures " and part 4/12 lands on the same entry. The slash may be anywhere in the
        // subject, and a bracket at position 10 or earlier is left alone, as too little would
        // remain.
        subject.resize(open);
    } else {
        // Otherwise the tail is dropped, so that subjects differing only at the end share a key. A
        // subject of 30 characters is kept whole (k is 20), 45 are cut to 35, and 70 are cut to 45
        // (60 less 15). The subtraction is done in int because a short subject makes k negative.
        int k = static_cast<int>(subject.size()) - 10;
        if (k > 40) k -= 15;
        if (k > 20) subject.resize(static_cast<size_t>(k));
    }
    std::string key = lower(from_address(article, kSubjFromMax) + subject);
    dmsg("spam: using subject data (%s)\n", key.c_str());
    Spamfrom *f = from_find(key.c_str());
    if (!f) {
        from_insert(key.c_str());
        return 0;
    }
    bump(f->hits, 1);
    // Stored at 0 like the others, so with the default of 200 the 201st article is refused. Ageing
    // lowers this count by the sender limit, since both kinds of key share the table: 250 becomes
    // 190 with the defaults.
    if (f->hits >= spam_subject_hits()) {
        snprintf(reason, kReasonSize, "spam_subject_hits %d hits (%.200s)", f->hits, key.c_str());
        return 1;
    }
    dmsg("spam: spam_subj,  hits=%d \n", f->hits);
    return 0;
}

// ---- Reject words --------------------------------------------------------------------------------

int spam_rej_load(const char *path) {
    // With SPAM_STOP off nothing is read and the call still reports success. Otherwise words are
    // added to those already loaded, so a reload needs spam_rej_free first or each word stands in
    // its chain twice.
    if (!config_true(C_SPAM_STOP)) return 1;
    bool ok = each_line(path, kWordLineMax, [](std::string &line) {
        cut_comment(line);
        if (line.empty()) return;
        // The chain index needs three bytes, so shorter words cannot be filed.
        if (line.size() < 3) {
            imsg("spam: spam reject rules must be more than 2 chars (%s) \n", line.c_str());
            return;
        }
        spam_rej_add(line.c_str());
    });
    if (!ok) imsg("spam: Could not find %s\n", path);
    return ok ? 1 : 0;
}

int spam_rej_add(const char *word) {
    if (!word || strlen(word) < 3) return 0;
    std::string w = lower(word);
    // The cap keeps the length within int16_t and the listing line of spam_rej_show within its
    // buffer.
    if (w.size() > static_cast<size_t>(kWordLineMax)) w.resize(kWordLineMax);
    Spamrej *r = static_cast<Spamrej *>(MALLOC2(sizeof(Spamrej), M_FILTER));
    int chain = word_chain(w.c_str());
    *r = Spamrej{mystrdup(w.c_str(), SD_FILTER2), static_cast<int16_t>(w.size()), 0, hashrej[chain]};
    hashrej[chain] = r;
    spam_nfile++;
    return 1;
}

void spam_rej_free() {
    free_word_chains(hashrej);
    spam_nfile = 0;
}

void spam_rej_show(int ch) {
    for (Spamrej *head : hashrej) {
        for (Spamrej *r = head; r; r = r->next) {
            // The longest line needs 8 digits, a blank, 597 characters, the line end and the
            // terminator: 609 bytes.
            char line[700];
            snprintf(line, sizeof line, "%08d %s\r\n", r->hits, r->s);
            chan_write_s(ch, line);
        }
    }
}

// ---- Count tables -----------------------------------------------------------------------------------

void spam_crc_age() { age_chains(hashcrc, spam_dup_hits(), spam_dup_cross()); }

// Lowers sender keys and sender-with-subject keys alike, by the sender limits.
void spam_from_age() { age_chains(hashfrom, spam_from_hits(), spam_from_cross()); }

void spam_crc_trim() {
    int limit = spam_dup_total();
    // Continues after the chain emptied last, so successive trims go round the table and do not
    // keep wiping the same chains. With a limit of 5000 it starts at 5001 entries and stops at
    // 4999 or fewer. Age and hits play no part: a chain goes as a whole. The bound on n ends the
    // loop after one full round.
    for (int n = 0; n < kCrcChains && spam_ncrc >= limit; n++) {
        crc_trimmed_last = (crc_trimmed_last + 1) % kCrcChains;
        for (Spamcrc *c = hashcrc[crc_trimmed_last]; c;) {
            Spamcrc *next = c->next;
            FREE2(c, M_FILTER);
            spam_ncrc--;
            c = next;
        }
        hashcrc[crc_trimmed_last] = nullptr;
    }
}

void spam_dup_free() {
    // Entries are freed before the pool is rewound because their texts point into it. The blocks
    // themselves stay allocated: with dupi back at -1, spam_dup starts again at block 0 and
    // overwrites the old keys.
    for (Spamfrom *&head : hashfrom) {
        for (Spamfrom *f = head; f;) {
            Spamfrom *next = f->next;
            FREE2(f, M_FILTER);
            f = next;
        }
        head = nullptr;
    }
    spam_ndup = 0;
    dupi = -1;
    dup_at = dup_left = 0;
    pool_full_logged = false;
}

char *spam_dup(const char *text) {
    int n = static_cast<int>(strlen(text)) + 1;
    if (n > kPoolBlock) return nullptr;
    // A key is not split across blocks; when it does not fit, the rest of the current block stays
    // unused until the pool is emptied. n includes the terminator.
    if (dupi < 0 || n > dup_left) {
        if (dupi + 1 >= kPoolBlocks) {
            // Logged once per filling of the pool; spam_dup_free clears the flag so that the next
            // time is reported again.
            if (!pool_full_logged)
                emsg("spam: sender key pool is full, spam_from_total is too large; keys not kept\n");
            pool_full_logged = true;
            return nullptr;
        }
        dupi++;
        // A block left from before the last emptying is reused, and only a missing one is
        // allocated.
        if (!dup_stuff[dupi]) dup_stuff[dupi] = static_cast<char *>(MALLOC2(kPoolBlock, M_FILTER));
        dup_at = 0;
        dup_left = kPoolBlock;
    }
    char *s = dup_stuff[dupi] + dup_at;
    memcpy(s, text, static_cast<size_t>(n));
    dup_at += n;
    dup_left -= n;
    return s;
}

// Ignores the line ends at the end and a closing "." line, then cuts at the carriage return before
// the last text line. Take a blank line of 4 bytes, 60 characters, "\r\n", "tag42\r\n", ".\r\n",
// 76 bytes in all: e moves to 74, past the dot to 73, then to 71, and cr walks back to 64. Since
// 64 is above 49, 64 is returned and a different tag gives the same checksum. With too little text
// before the last line the full len is used.
int spam_skip_line(const char *body, int len) {
    if (len > kBodyMax) len = kBodyMax;
    if (len < kBodyCutMin) return len;
    int e = len;
    while (e > 0 && (body[e - 1] == '\r' || body[e - 1] == '\n')) e--;
    if (e > 1 && body[e - 1] == '.' && body[e - 2] == '\n') {
        e--;
        while (e > 0 && (body[e - 1] == '\r' || body[e - 1] == '\n')) e--;
    }
    int cr = e - 1;
    while (cr >= 0 && body[cr] != '\r') cr--;
    return cr > kBodyCutMin - 1 ? cr : len;
}

int spam_dup_total() { return setting(C_SPAM_DUP_TOTAL, 5000); }
int spam_dup_cross() { return setting(C_SPAM_DUP_CROSS, 200); }
int spam_dup_hits() { return setting(C_SPAM_DUP_HITS, 6); }
int spam_from_total() { return setting(C_SPAM_FROM_TOTAL, 5000); }
int spam_from_cross() { return setting(C_SPAM_FROM_CROSS, 1000); }
int spam_from_hits() { return setting(C_SPAM_FROM_HITS, 60); }
int spam_subject_hits() { return setting(C_SPAM_SUBJECT_HITS, 200); }

// ---- Score words -------------------------------------------------------------------------------------

int score_load(const char *path) {
    bool ok = each_line(path, 4000, [](std::string &line) {
        cut_comment(line);
        if (line.empty()) return;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            imsg("score: score filter rules must be in the format score:word ignoring (%.40s)\n",
                 line.c_str());
            return;
        }
        // The split is at the first colon, so the word may hold further colons and keeps any blank
        // after the first. "-25:free money" gives the word "free money" and the score -25, as atoi
        // stops at the colon; a score that is not a number counts as 0.
        std::string word = line.substr(colon + 1, kScoreWordMax);
        if (word.size() <= 2) {
            imsg("score: score filter rules must be more than 2 chars (%s) \n", word.c_str());
            return;
        }
        int score = atoi(line.c_str());
        score_add(word.c_str(), score);
        dmsg("score: adding word '%s' with score of %d\n", word.c_str(), score);
    });
    if (!ok) imsg("score: could not find score file %s\n", path);
    return ok ? 1 : 0;
}

// Duplicates are not detected: a word added twice counts twice in score_all, while score_one finds
// the later entry first.
int score_add(const char *word, int score) {
    if (!word || strlen(word) < 3) return 0;
    std::string w = lower(std::string(word).substr(0, kScoreWordMax));
    Scorerej *r = static_cast<Scorerej *>(MALLOC2(sizeof(Scorerej), M_FILTER));
    int chain = word_chain(w.c_str());
    *r = Scorerej{mystrdup(w.c_str(), SD_FILTER2), static_cast<int16_t>(w.size()), 0, score,
                  scorehashrej[chain]};
    scorehashrej[chain] = r;
    score_nfile++;
    return 1;
}

void score_free() {
    free_word_chains(scorehashrej);
    score_nfile = 0;
}

// The earliest position in the text decides, not the highest score. A word may itself score 0, so
// a 0 does not prove that nothing matched, and reason is left untouched when nothing does.
int score_one(const char *text, char *reason) {
    if (!text) return 0;
    int n = static_cast<int>(strlen(text));
    for (int p = 0; n - p >= 3; p++) {
        for (Scorerej *r = scorehashrej[word_chain(text + p)]; r; r = r->next) {
            if (!word_at(text + p, n - p, r->s, r->len)) continue;
            bump(r->hits, 1);
            if (reason)
                snprintf(reason, kReasonSize, "score_one match word (%s) score (%d) hits (%d)", r->s,
                         r->score, r->hits);
            return r->score;
        }
    }
    return 0;
}

int score_all(const char *text) {
    if (!text) return 0;
    int n = static_cast<int>(strlen(text));
    long long sum = 0;
    // The position advances by one even after a match, so overlapping words all count. With "abc"
    // worth 5 and "abcd" worth 3, the text "abcdabc" gives 5 + 3 at position 0 and 5 at position
    // 4, 13 in all.
    for (int p = 0; n - p >= 3; p++) {
        for (Scorerej *r = scorehashrej[word_chain(text + p)]; r; r = r->next) {
            if (!word_at(text + p, n - p, r->s, r->len)) continue;
            bump(r->hits, 1);
            sum += r->score;
            dmsg("score: score_all match word (%s) score (%d) hits (%d)\n", r->s, r->score, r->hits);
        }
    }
    // Summed in 64 bits and clamped, so many large scores cannot wrap round and change sign.
    if (sum > INT32_MAX) sum = INT32_MAX;
    if (sum < INT32_MIN) sum = INT32_MIN;
    return static_cast<int>(sum);
}

// ---- Administrator commands ------------------------------------------------------------------------

void cmd_rules_reload(int ch) {
    AdminMessages to_channel(ch, 0);
    // The old score words go before the file is read, so if it cannot be opened no score words
    // remain. Reject words are not reloaded by this command.
    score_free();
    score_load(file_work("filter.scr"));
    RulesFeedRules f{};
    for (int i = 0; view.rules_at && view.rules_at(i, &f); i++) {
        if (!f.rules) continue;
        std::string path = config_path(f.rules);
        FPROG *p = vfilter_compile(path.c_str());
        if (!p) {
            chan_msg("rules: %s did not compile, feed %s keeps the rules it had", path.c_str(), f.site);
            continue;
        }
        // The old program is freed only after the new one has compiled, which is what lets a feed
        // keep its rules after an error.
        vfilter_free(*f.code);
        *f.code = p;
    }
}

void cmd_rules_trace(int ch, const char *rulefile, const char *msgfile) {
    if (!rulefile || !*rulefile || !msgfile || !*msgfile) {
        chan_write_s(ch, "usage: vopalctl rules_trace rule_file test_message_file\r\n");
        return;
    }
    std::string rpath = config_path(rulefile), mpath = config_path(msgfile);
    AdminMessages to_channel(ch, 1);
    FPROG *p = vfilter_compile(rpath.c_str());
    if (!p) {
        chan_write_s(ch, "---> Compile failed\r\n");
        return;
    }
    String art = str_new();
    // Declared only once p is known to be valid. It runs before to_channel is destroyed, so the
    // channel is still set while the article and program are released.
    Defer free_all{[&] {
        str_free(art);
        vfilter_free(p);
    }};
    // Cleared so that strerror below does not show an error left by some earlier call.
    errno = 0;
    if (!str_read(art, mpath.c_str())) {
        reply(ch, "---> Could not read %s %s\r\n", mpath.c_str(), strerror(errno));
        return;
    }
    char reason[kReasonSize];
    int ok = vfilter_run(p, str_s(art), str_len(art), reason);
    reply(ch, ok ? "---> Message Accepted - %s\r\n" : "---> Message Rejected - %s\r\n", reason);
}

void cmd_rules_group(int, const char *, const char *) {}

// Leaves no words loaded, so the caller has to load them again. The pool blocks are kept for
// reuse. With lasthour at 0 the next spam_test reloads the allow lists cleared here, and the kept
// series start again at 1.
void spam_reset() {
    spam_rej_free();
    score_free();
    spam_dup_free();
    for (Spamcrc *&head : hashcrc) {
        for (Spamcrc *c = head, *next; c; c = next) {
            next = c->next;
            FREE2(c, M_FILTER);
        }
        head = nullptr;
    }
    spam_ncrc = 0;
    totspam = totrej = totdup = totfrom = totsubj = 0;
    crc_trimmed_last = -1;
    allow[0] = allowip[0] = '\0';
    lasthour = 0;
    spam_kept = rules_kept = 0;
}
