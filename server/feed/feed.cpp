// feed.cpp: the outgoing feed table read from newsfeeds.conf.
// Owns the table of Feed records, the working record `cur` the parser fills
// (and the routing test borrows), the counters carried across reloads, the
// group bit masks and the group pattern files. Delivery (queue files, UUCP,
// live links, sender threads, program feeds) and the spam and rule filters
// belong to their own modules.
//
// Before touching this file:
// - A record's texts are owned copies made by feed_mystrdup; a record in the
//   table owns them until feed_clear. `cur` owns its texts only while a line
//   is being parsed into it; after feed_cur_copy it is a borrowed shallow copy
//   of a table entry and must never be freed or stored.
// - A reload parses into a staging table first, so that a missing or empty
//   newsfeeds.conf leaves the running table, its threads and its links alone.
// - Masks are (max_groups + 10) / 8 bytes; a group index at or past
//   max_groups is never looked up in them.
// - newsfeeds.conf is lower-cased before parsing: keywords, site names,
//   addresses and patterns compare without case. The groups value is taken
//   from the copy of the line as written (500 characters); the paths and
//   programs (uucp_dir, prog_name, prog_args, rules) keep their case as
//   written, since the file system and the programs compare them exactly.

#include "server/feed/feed.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/feed/backlog.h"
#include "server/store/db.h"
#include "server/feed/feed_int.h"
#include "server/feed/fqueue.h"
#include "server/feed/fstats.h"
#include "server/group/group.h"
#include "server/feed/live.h"
#include "server/feed/lmark.h"
#include "server/feed/progfeed.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/feed/thout.h"
#include "server/feed/uucp.h"

namespace {

constexpr int kMaxUsed = kMaxFeeds - 2;     // a new entry is refused past this
constexpr int kCopyMax = 500;               // the line copy as written (groups value)
constexpr int kWordMax = 499;               // header words and patterns of rules
constexpr int kGfileLine = 590;             // pattern-file lines: 589 characters each

// Defaults of a new record (fixed by the file format's documentation).
constexpr int kDefMax = 5000000;
constexpr int kDefCross = 100;
constexpr int kDefUucpSize = 4000000;
constexpr int kDefUucpN = 500;
constexpr int kDefUucpTimer = 800;
constexpr int kDefNrecent = 100;
// A backlog is a site's articles waiting: its default limit holds days of a
// busy feed (queue lines are about 90 bytes: some 110 million articles, four
// days at 300 a second), not minutes.
constexpr long long kDefPendingMax = 10000000000LL;
constexpr long long kBytesMax = 1000000000000000LL;  // sizes read from the file are clamped here

Feed feeds[kMaxFeeds];
int nfeeds;
Feed staged[kMaxFeeds];          // a reload's new table until it is known to be good
int nstaged;
// A feed's counters across a reload, found again by its site.
struct Saved {
    std::string site;
    long long nok, nrejects, ndup, nlost, nreque, nspool, chomps, deleted;
    time_t start;
};
std::vector<Saved> feeds_copy;
Feed cur;
bool cur_borrowed;               // cur is a routing copy of a table entry
int npost, npost_staged;
int isfeeder;
int group_cont;                  // a groups value continues on the next line

// Where feed_new stores: the running table, or the staging table of a load.
Feed *target = feeds;
int *ntarget = &nfeeds;
int *npost_target = &npost;
bool loading;                    // hash words wait in pending_hash until the load is good
std::vector<std::string> pending_hash;

// ---- Small helpers ---------------------------------------------------------

void replace_text(char **field, const char *value) {
    setfree(field);
    *field = feed_mystrdup(value);
}

int mask_bytes() { return (max_groups + 10) / 8; }

unsigned char *new_mask() {
    int n = mask_bytes();
    auto *m = static_cast<unsigned char *>(MALLOC2(n, M_SUCK));
    memset(m, 0, n);
    return m;
}

void free_mask(unsigned char **m) {
    if (*m) FREE2(*m, M_SUCK);
    *m = nullptr;
}

void free_rules(Feed &f) {
    if (!f.reject) return;
    for (int i = 0; i < f.nreject; i++) {
        setfree(&f.reject[i]);
        setfree(&f.rejhead[i]);
    }
    FREE2(f.reject, M_SUCK);
    FREE2(f.rejhead, M_SUCK);
    FREE2(f.isreject, M_SUCK);
    FREE2(f.isnot, M_SUCK);
    f.reject = f.rejhead = nullptr;
    f.isreject = f.isnot = nullptr;
    f.nreject = 0;
}

// Everything a record owns apart from its thread, links and rule program.
void free_owned(Feed &f) {
    char **texts[] = {&f.site, &f.exclude, &f.groups, &f.distrib, &f.to, &f.uucp_dir,
                      &f.uucp_name, &f.prog_name, &f.prog_args, &f.gfile, &f.bind, &f.rules};
    for (char **t : texts) setfree(t);
    free_mask(&f.gmask);
    free_mask(&f.gblock);
    free_rules(f);
}

bool valid(int i) { return i >= 0 && i < nfeeds; }

// A line cut into words (runs of characters other than blank and tab).
struct Line {
    const char *low;                      // the lower-cased line
    const char *orig;                     // the copy as written, 500 characters
    const char *as_written;               // the whole line as written: low's bytes before lowering
    std::vector<std::pair<int, int>> w;   // start and length of each word in low
    std::string word(int i) const {
        if (i < 0 || i >= static_cast<int>(w.size())) return "";
        return std::string(low + w[i].first, w[i].second);
    }
    // Word i with its case as written: paths and programs are names the
    // file system and the program compare exactly.
    std::string word_kept(int i) const {
        if (i < 0 || i >= static_cast<int>(w.size())) return "";
        return std::string(as_written + w[i].first, w[i].second);
    }
    // The text from word i to the end of the line, at most max characters.
    std::string rest(int i, int max) const {
        if (i < 0 || i >= static_cast<int>(w.size())) return "";
        std::string r(low + w[i].first);
        if (static_cast<int>(r.size()) > max) r.resize(max);
        return r;
    }
};

void split_words(const char *text, std::vector<std::pair<int, int>> &w) {
    for (int i = 0; text[i];) {
        while (text[i] == ' ' || text[i] == '\t') i++;
        if (!text[i]) break;
        int s = i;
        while (text[i] && text[i] != ' ' && text[i] != '\t') i++;
        w.emplace_back(s, i - s);
    }
}

// ---- Keyword table -------------------------------------------------------------
// A handler gets the line and the index of its keyword and returns how many
// words it used: 1 for a flag, 2 for a keyword with a value, or kRestOfLine
// when it consumed the rest of the line (which then skips the line-end fixes
// unless it returns kRestNormal).
constexpr int kRestOfLine = -1;
constexpr int kRestNormal = -2;

using KeyFn = int (*)(const Line &l, int i);

int set_text(char **field, const Line &l, int i) {
    replace_text(field, l.word(i + 1).c_str());
    return 2;
}

int set_path(char **field, const Line &l, int i) {
    replace_text(field, l.word_kept(i + 1).c_str());
    return 2;
}

int set_int(int *field, const Line &l, int i) {
    *field = feed_atoi(l.word(i + 1).c_str());
    return 2;
}

// A size in bytes, which may pass 2^31: digits only, clamped far below
// what the arithmetic on it could overflow.
int set_bytes(long long *field, const Line &l, int i) {
    std::string w = l.word(i + 1);
    long long v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > kBytesMax) v = kBytesMax;
    }
    *field = v;
    return 2;
}

int set_flag(int *field) {
    *field = 1;
    return 1;
}

// A site name becomes part of the feed's queue file names: only the
// characters of host and path names, and never a way out of the work area.
bool site_name_ok(const char *name) {
    if (!*name || strstr(name, "..")) return false;
    for (const char *p = name; *p; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                  strchr("._-+:", *p);
        if (!ok) return false;
    }
    return true;
}

int kw_site(const Line &l, int i) {
    feed_new();
    const char *name = f_get_var(l.word(i + 1).c_str());
    if (site_name_ok(name))
        replace_text(&cur.site, name);
    else
        emsg("feed: Site name {%s} cannot name queue files, its feed is ignored\n", name);
    return 2;
}

int kw_groups(const Line &l, int i) {
    std::string v = get_wordv(l.orig, i + 1);
    group_cont = !v.empty() && v.back() == '\\';
    if (group_cont) v.pop_back();
    replace_text(&cur.groups, v.c_str());
    if ((v.size() > 1 && v[1] == ':') || (!v.empty() && (v[0] == '/' || v[0] == '\\'))) {
        replace_text(&cur.gfile, v.c_str());
        cur.gtime = 0;
    }
    return kRestOfLine;
}

int kw_rule(const Line &l, int i, int isreject) {
    std::string head = l.word(i + 1);
    if (static_cast<int>(head.size()) > kWordMax) head.resize(kWordMax);
    add_reject(&cur, head.c_str(), l.rest(i + 2, kWordMax).c_str(), isreject);
    return kRestOfLine;
}

int kw_prog_args(const Line &l, int i) {
    replace_text(&cur.prog_args, get_wordq(l.as_written, i + 1));
    return kRestNormal;
}

int kw_type(const Line &l, int i) {
    feed_type(&cur, l.word(i + 1).c_str());
    return 2;
}

int kw_posting(const Line &, int) {
    cur.posting = 1;
    (*npost_target)++;
    return 1;
}

int kw_ignored(const Line &, int) { return 2; }

struct Keyword {
    const char *word;
    KeyFn fn;
};

const Keyword kKeywords[] = {
    {"site", kw_site},
    {"exclude", [](const Line &l, int i) { return set_text(&cur.exclude, l, i); }},
    {"distrib", [](const Line &l, int i) { return set_text(&cur.distrib, l, i); }},
    {"to", [](const Line &l, int i) { return set_text(&cur.to, l, i); }},
    {"log", [](const Line &, int) { cur.islog = 1; return 2; }},
    {"dolog", [](const Line &, int) { return set_flag(&cur.islog); }},
    {"udp_ttl", kw_ignored},
    {"udp_speed", kw_ignored},
    {"compress", kw_ignored},
    {"nchan", kw_ignored},
    {"uucp_dir", [](const Line &l, int i) { return set_path(&cur.uucp_dir, l, i); }},
    {"bind", [](const Line &l, int i) { return set_text(&cur.bind, l, i); }},
    {"prog_name", [](const Line &l, int i) { return set_path(&cur.prog_name, l, i); }},
    {"prog_args", kw_prog_args},
    {"rules", [](const Line &l, int i) { return set_path(&cur.rules, l, i); }},
    {"groups", kw_groups},
    {"type", kw_type},
    {"uucp_size", [](const Line &l, int i) { return set_int(&cur.uucp_size, l, i); }},
    {"uucp_n", [](const Line &l, int i) { return set_int(&cur.uucp_n, l, i); }},
    {"uucp_timer", [](const Line &l, int i) { return set_int(&cur.uucp_timer, l, i); }},
    {"pending_max", [](const Line &l, int i) { return set_bytes(&cur.pending_max, l, i); }},
    {"live_nchan", [](const Line &l, int i) { return set_int(&cur.live_nchan, l, i); }},
    {"path_max", [](const Line &l, int i) { return set_int(&cur.path_max, l, i); }},
    {"maxpath", [](const Line &l, int i) { return set_int(&cur.path_max, l, i); }},
    {"maxsize", [](const Line &l, int i) { return set_int(&cur.max, l, i); }},
    {"delay", [](const Line &l, int i) { return set_int(&cur.xdelay, l, i); }},
    {"maxcross", [](const Line &l, int i) { return set_int(&cur.cross, l, i); }},
    {"ignorepath", [](const Line &, int) { return set_flag(&cur.nopath); }},
    {"live_only", [](const Line &, int) { return set_flag(&cur.live_only); }},
    {"onlyposts", [](const Line &, int) { return set_flag(&cur.onlyposts); }},
    {"xreplic", [](const Line &, int) { return set_flag(&cur.isxreplic); }},
    {"sendthread", [](const Line &, int) { return set_flag(&cur.issendthread); }},
    {"live_nocheck", [](const Line &, int) { return set_flag(&cur.live_nocheck); }},
    {"builtin", [](const Line &, int) { return set_flag(&cur.builtin); }},
    {"smtp", [](const Line &, int) { return set_flag(&cur.smtp); }},
    {"posting", kw_posting},
    {"accept", [](const Line &l, int i) { return kw_rule(l, i, 0); }},
    {"reject", [](const Line &l, int i) { return kw_rule(l, i, 1); }},
};

const Keyword *find_keyword(const std::string &w) {
    for (const Keyword &k : kKeywords)
        if (w == k.word) return &k;
    return nullptr;
}

// Line-end fixes: a live feed holds at most 9 links, a UUCP batch at least
// one article.
void fix_limits(Feed &f) {
    if (f.live_nchan > kMaxLiveChan - 1) f.live_nchan = kMaxLiveChan - 1;
    if (f.live_nchan < 0) f.live_nchan = 0;
    if (f.uucp_n == 0) f.uucp_n = 1;
}

// A groups value ending in "\" takes the first word of the next line.
void continue_groups(const char *low) {
    std::string add = get_wordv(low, 0);
    group_cont = !add.empty() && add.back() == '\\';
    if (group_cont) add.pop_back();
    std::string v = cur.groups ? cur.groups : "";
    v += add;
    replace_text(&cur.groups, v.c_str());
}

// ---- Loading ---------------------------------------------------------------------

// Reads newsfeeds.conf into lines (line feed removed, at most 9,999
// characters each). 0 when it cannot be opened.
int read_file(const char *path, std::vector<std::string> &lines) {
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    char buf[kFeedLineMax + 2];
    while (fgets(buf, sizeof buf, f)) {
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') buf[--n] = 0;
        lines.emplace_back(buf, n);
    }
    fclose(f);
    return 1;
}

// Parses the lines into the staging table; returns the entries made.
int parse_staged(const std::vector<std::string> &lines) {
    nstaged = 0;
    npost_staged = 0;
    target = staged;
    ntarget = &nstaged;
    npost_target = &npost_staged;
    loading = true;
    pending_hash.clear();
    group_cont = 0;
    feed_defaults();
    for (const std::string &l : lines) feed_add(l.c_str());
    group_cont = 0;  // a file ending inside a groups value continues nothing later
    feed_new();
    target = feeds;
    ntarget = &nfeeds;
    npost_target = &npost;
    loading = false;
    return nstaged;
}

void discard_staged() {
    for (int i = 0; i < nstaged; i++) free_owned(staged[i]);
    nstaged = 0;
    pending_hash.clear();
}

// Score words and hashed reject words of the spam filter, then the hash
// rules the file named.
void load_spam_words() {
    score_free();
    score_load(file_work("filter.scr"));
    spam_rej_free();
    spam_rej_load(file_work("filter.dat"));
    spam_rej_load(file_work("filter.net"));
}

void add_hash_words() {
    for (const std::string &w : pending_hash) spam_rej_add(w.c_str());
    pending_hash.clear();
}

const char *rules_path(const char *name) {
    return name[0] == '/' ? name : file_config(name);
}

// The staging table becomes the running one (which must be empty).
void install_staged() {
    for (int i = 0; i < nstaged; i++) feeds[i] = staged[i];
    nfeeds = nstaged;
    npost = npost_staged;
    nstaged = 0;
    add_hash_words();
}

void keep_only_me() {
    for (int i = 1; i < nfeeds; i++) free_owned(feeds[i]);
    if (nfeeds > 1) nfeeds = 1;
}

// Steps after the table is in place: transmit state, rule programs, masks.
void finish_load() {
    if (is_reader()) keep_only_me();
    isfeeder = 0;
    for (int i = 0; i < nfeeds; i++) {
        Feed &f = feeds[i];
        dmsg("feed: Site {%s} \n", f.site);
        if (f.exclude) dmsg("feed: exclude {%s} \n", f.exclude);
        if (f.distrib) dmsg("feed: distrib {%s} \n", f.distrib);
        if (f.groups) dmsg("feed: groups {%s} \n", f.groups);
        dmsg("feed: maxsize %d maxcross %d ignorepath %d \n", f.max, f.cross, f.nopath);
        feed_init(i);
        if (f.live || f.isvfeed) isfeeder = 1;
    }
    for (int i = 0; i < nfeeds; i++)
        if (feeds[i].rules) feeds[i].rules_code = vfilter_compile(rules_path(feeds[i].rules));
    feed_mask_reload();
}

}  // namespace

// ---- Internal seams (feed_int.h) ---------------------------------------------------

int feed_atoi(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+') s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > 2147483648LL) v = 2147483648LL;
    }
    if (neg) v = -v;
    if (v > 2147483647LL) v = 2147483647LL;
    return static_cast<int>(v);
}

Feed *feed_cur_copy(int f) {
    if (!valid(f)) return nullptr;
    cur = feeds[f];
    cur_borrowed = true;
    return &cur;
}

// ---- Loading and the table -----------------------------------------------------

int feed_load() {
    std::vector<std::string> lines;
    const char *path = file_config("newsfeeds.conf");
    std::string keep = path;
    load_spam_words();
    npost = 0;
    feed_clear();
    feed_defaults();
    if (!read_file(keep.c_str(), lines)) {
        emsg("feed: Can't open %s \n", keep.c_str());
        return 0;
    }
    if (parse_staged(lines) == 0) {
        emsg("%s file is empty, must contain at least\n", keep.c_str());
        emsg("  site me\n");
        emsg("         groups *\n");
        vopal_exit("newsfeeds.conf file is empty", __FILE__, __LINE__);
    }
    install_staged();
    finish_load();
    return 1;
}

void feed_reload() {
    imsg("Reloading newsfeeds.conf file\n");
    std::string path = file_config("newsfeeds.conf");
    std::vector<std::string> lines;
    if (!read_file(path.c_str(), lines)) {
        emsg("feed: Can't open %s, keeping the feeds already loaded\n", path.c_str());
        return;
    }
    if (parse_staged(lines) == 0) {
        discard_staged();
        emsg("feed: %s holds no feed, keeping the feeds already loaded\n", path.c_str());
        return;
    }
    // The links give their outstanding articles back first, so that the
    // requeues are counted in what the new table carries on.
    for (int i = 0; i < nfeeds; i++) live_shutdown(i);
    feed_statssave();
    feed_flush();
    feed_flushuucp();
    feed_clear();
    load_spam_words();
    install_staged();
    finish_load();
    feed_statsset();
    live_open_soon();
}

void feed_clear() {
    for (int i = 0; i < nfeeds; i++) {
        Feed &f = feeds[i];
        if (f.th) tout_shutdown(i);
        f.th = nullptr;
        if (f.live) live_shutdown(i);
        if (f.rules_code) vfilter_free(f.rules_code);
        f.rules_code = nullptr;
        free_owned(f);
    }
    nfeeds = 0;
    isfeeder = 0;
    // cur may be a copy of an entry just freed.
    if (cur_borrowed) feed_defaults();
}

void feed_reset() {
    for (int i = 0; i < nfeeds; i++) {
        Feed &f = feeds[i];
        if (f.rules_code) vfilter_free(f.rules_code);
        free_owned(f);
        f = Feed{};
    }
    nfeeds = 0;
    discard_staged();
    feeds_copy.clear();
    cur = Feed{};
    cur_borrowed = false;
    npost = npost_staged = 0;
    isfeeder = group_cont = 0;
    target = feeds;
    ntarget = &nfeeds;
    npost_target = &npost;
    loading = false;
    route_reset();
}

void live_shutdown(int i) {
    if (!valid(i) || !feeds[i].live) return;
    Feed &f = feeds[i];
    // live_close requeues what the link still had outstanding.
    for (int k = 0; k < f.live_nchan && k < kMaxLiveChan; k++) {
        if (f.live_chan[k] == -1) continue;
        live_close(f.live_chan[k]);
        f.live_chan[k] = -1;
    }
}

void feed_defaults() {
    cur = Feed{};
    cur_borrowed = false;
    cur.max = kDefMax;
    cur.cross = kDefCross;
    cur.start = lib_gmtime() - 1;
    cur.uucp_size = kDefUucpSize;
    cur.uucp_n = kDefUucpN;
    cur.uucp_timer = kDefUucpTimer;
    for (int &c : cur.live_chan) c = -1;
    cur.nrecent = kDefNrecent;
    cur.pending_max = kDefPendingMax;
}

void feed_new() {
    if (cur_borrowed) {
        feed_defaults();
        return;
    }
    if (!cur.site) {
        free_owned(cur);
    } else if (*ntarget >= kMaxUsed) {
        emsg("fatal: Can't handle that many feeds \n");
        free_owned(cur);
    } else {
        if (*ntarget == 0 && strcmpnc(cur.site, "me") != 0)
            emsg("fatal: The first feed in newsfeeds.conf MUST be the ME feed, e.g. site me \n");
        fix_limits(cur);
        target[(*ntarget)++] = cur;
    }
    feed_defaults();
}

void feed_add(const char *line) {
    if (cur_borrowed) feed_defaults();
    char orig[kCopyMax + 1];
    ncpy(orig, line, kCopyMax);
    std::string written = line;
    if (static_cast<int>(written.size()) > kFeedLineMax) written.resize(kFeedLineMax);
    std::string low = written;
    strlwr(low.data());
    if (group_cont) {
        continue_groups(low.c_str());
        return;
    }
    Line l{low.c_str(), orig, written.c_str(), {}};
    split_words(l.low, l.w);
    if (l.w.empty() || l.low[l.w[0].first] == '#') return;
    int n = static_cast<int>(l.w.size());
    for (int i = 0; i < n;) {
        std::string kw = l.word(i);
        std::string next = l.word(i + 1);
        dmsg("feed: feed word {%s} \n", kw.c_str());
        dmsg("Next {%s} %d from {%s} \n", next.c_str(), i + 1, orig);
        const Keyword *k = find_keyword(kw);
        if (!k) {
            emsg("fatal: Error in newfeeds file %d{%s} make sure parameter lists have NO spaces\n",
                 i + 1, kw.c_str());
            i += 2;
            continue;
        }
        int used = k->fn(l, i);
        if (used == kRestOfLine) return;
        if (used == kRestNormal) break;
        i += used;
    }
    fix_limits(cur);
}

void feed_type(Feed *f, const char *word) {
    f->builtin = f->posting = f->smtp = f->live = f->isvfeed = 0;
    f->issendthread = f->uucp = f->isprog = f->prog_single = 0;
    f->th = nullptr;
    if (!strcmp(word, "smtp")) {
        f->smtp = 1;
    } else if (!strcmp(word, "builtin")) {
        f->builtin = 1;
    } else if (!strcmp(word, "posting")) {
        f->posting = f->builtin = 1;
    } else if (!strcmp(word, "live")) {
        f->live = 1;
    } else if (!strcmp(word, "vfeed")) {
        f->isvfeed = 1;
    } else if (!strcmp(word, "uucp")) {
        f->uucp = 1;
    } else if (!strcmp(word, "program")) {
        f->isprog = 1;
    } else if (!strcmp(word, "single")) {
        f->prog_single = f->isprog = 1;
    } else {
        emsg("Unknown feed type {%s} \n", word);
    }
}

void add_reject(Feed *f, const char *header, const char *pattern, int isreject) {
    // A leading "!" negates; a quoted pattern ends at the next double quote.
    int isnot = pattern[0] == '!';
    std::string pat = pattern + isnot;
    if (!pat.empty() && pat[0] == '"') {
        size_t q = pat.find('"', 1);
        pat = pat.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    }
    if (!strcmp(header, "hash")) {
        if (pat.size() <= 2) {
            emsg("hash rules must be more than 2 characters long (%s) \n", pat.c_str());
            return;
        }
        imsg("Adding spam hashed reject rule (%s)\n", pat.c_str());
        if (loading)
            pending_hash.push_back(pat);
        else
            spam_rej_add(pat.c_str());
        return;
    }
    if (f->nreject >= kMaxRules) {
        emsg("Too many accept/reject rules (%s) (%s) \n", header, pat.c_str());
        return;
    }
    if (!f->reject) {
        f->reject = static_cast<char **>(MALLOC2(kMaxRules * sizeof(char *), M_SUCK));
        f->rejhead = static_cast<char **>(MALLOC2(kMaxRules * sizeof(char *), M_SUCK));
        f->isreject = static_cast<int *>(MALLOC2(kMaxRules * sizeof(int), M_SUCK));
        f->isnot = static_cast<int *>(MALLOC2(kMaxRules * sizeof(int), M_SUCK));
        memset(f->reject, 0, kMaxRules * sizeof(char *));
        memset(f->rejhead, 0, kMaxRules * sizeof(char *));
        memset(f->isreject, 0, kMaxRules * sizeof(int));
        memset(f->isnot, 0, kMaxRules * sizeof(int));
    }
    std::string head = header;
    strlwr(head.data());
    std::string decoded = str_decodelf(pat.c_str());
    strlwr(decoded.data());
    int i = f->nreject++;
    f->rejhead[i] = feed_mystrdup(head.c_str());
    f->reject[i] = feed_mystrdup(decoded.c_str());
    f->isreject[i] = isreject;
    f->isnot[i] = isnot;
}

const char *f_get_var(const char *word) {
    static char buf[kWordMax + 1];
    int site = 0;
    if (!strcmp(word, "$nntp_feeder") || !strcmp(word, "$nntp_suck1")) {
        site = 1;
    } else if (!strncmp(word, "$nntp_suck", 10) && word[10] >= '2' && word[10] <= '9' &&
               !word[11]) {
        site = word[10] - '0';
    } else {
        if (word[0] == '$') imsg("feed: Unknown variable %s \n", word);
        ncpy(buf, word, kWordMax);
        return buf;
    }
    const char *v = get_word(config_get(C_NNTP_SUCK1 + site - 1), 0);
    if (*v)
        ncpy(buf, v, kWordMax);
    else
        lprintf(buf, sizeof buf, "NNTP_SUCK%d_NOT_DEFINED_PROPERLY", site);
    return buf;
}

int feed_find(const char *name) {
    for (int i = 0; i < nfeeds; i++)
        if (feeds[i].site && name && !strcmp(feeds[i].site, name)) return i;
    return -1;
}

void feed_setlog(const char *name, int on) {
    int i = feed_find(name);
    if (i < 0) {
        imsg("No such feed {%s}\n", name ? name : "");
        return;
    }
    feeds[i].islog = on;
}

int feed_isfeeder() { return isfeeder; }

int feed_wanted(const char *name) {
    if (nfeeds == 0) {
        emsg("newsfeeds.conf is faulty, it must contain a ME feed\n");
        return 0;
    }
    if (!feeds[0].groups || !*feeds[0].groups) {
        emsg("fatal: groups must be defined for ME feed\n");
        replace_text(&feeds[0].groups, "*");
    }
    return group_match(feeds[0].groups, name) ? 1 : 0;
}

void feed_exit() {
    // What the links and sender threads hold goes back to the queue files
    // first, the UUCP buffers to their batches; the store marks that stood
    // for it are then of no more use. A
    // thread that did not end may still hold some: the marks stay for the
    // next start.
    for (int i = 0; i < nfeeds; i++) live_shutdown(i);
    feed_flushuucp();
    if (tout_exit()) lmark_exit();
    feed_pool_flush();
    for (int i = 0; i < nfeeds; i++) {
        if (!feeds[i].isprog) continue;
        imsg("feed: Closing program feed [%d]\n", i);
        prog_close(i);
    }
    feed_prog_kill();
}

Feed *feed_get(int i) { return valid(i) ? &feeds[i] : nullptr; }
int feed_nfeeds() { return nfeeds; }

int feed_rules_at(int i, RulesFeedRules *out) {
    Feed *f = feed_get(i);
    if (!f) return 0;
    *out = RulesFeedRules{f->rules, f->site, &f->rules_code};
    return 1;
}

// ---- The posting layer's answers -----------------------------------------------
namespace {
FeedPostSink post_sink{};
}  // namespace

void feed_post_sink_set(const FeedPostSink &sink) { post_sink = sink; }
void feed_report_spammer(String article, const char *reason) {
    if (post_sink.report_spammer) post_sink.report_spammer(article, reason);
}
int feed_post_nsilent() { return post_sink.post_nsilent ? post_sink.post_nsilent() : 0; }
int feed_post_delete(int n) { return post_sink.post_delete ? post_sink.post_delete(n) : 0; }
int feed_npost() { return npost; }

// ---- Counters ------------------------------------------------------------------

void feed_statssave() {
    feeds_copy.clear();
    for (int i = 1; i < nfeeds; i++) {
        const Feed &f = feeds[i];
        if (!f.site) continue;
        feeds_copy.push_back(Saved{f.site, f.nok, f.nrejects, f.ndup, f.nlost, f.nreque, f.nspool,
                                   f.chomps, f.deleted, f.start});
    }
}

void feed_statsset() {
    // A site's counters, and the time they were counted from, go on with
    // the site wherever the file now lists it: rates stay what they were.
    for (int i = 1; i < nfeeds; i++) {
        Feed &f = feeds[i];
        for (const Saved &c : feeds_copy) {
            if (!f.site || c.site != f.site) continue;
            f.nok = c.nok;
            f.nrejects = c.nrejects;
            f.ndup = c.ndup;
            f.nlost = c.nlost;
            f.nreque = c.nreque;
            f.nspool = c.nspool;
            f.chomps = c.chomps;
            f.deleted = c.deleted;
            f.start = c.start;
            break;
        }
    }
    feeds_copy.clear();
}

void feed_statsclear() {
    time_t now = lib_gmtime();
    for (int i = 1; i < nfeeds; i++) {
        Feed &f = feeds[i];
        f.chomps = f.nok = f.nrejects = f.ndup = f.nlost = f.nreque = 0;
        f.start = now - 1;  // rates are over the time since the counters started
    }
}

// ---- Group masks -----------------------------------------------------------------

void feed_mask_init(int i) {
    if (config_true(C_FEED_NOMASK) || !valid(i)) return;
    Feed &f = feeds[i];
    dmsg("feed_mask_init(%d) called\n", i);
    if (!f.groups) return;
    int ng = group_n();
    dmsg("feed_mask_init(%d) called groups %d\n", i, ng);
    free_mask(&f.gmask);
    free_mask(&f.gblock);
    f.gmask = new_mask();
    f.gblock = new_mask();
    // Plain names are set directly; only the patterns need a pass over the table.
    std::string patterns;
    std::string list = f.groups;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.find_first_of("*!@") == std::string::npos) {
            int g = item.empty() ? -1 : group_find(item.c_str());
            if (g >= 0 && g < max_groups) bit_set(f.gmask, g);
        } else {
            patterns += item;
            patterns += ',';
        }
    }
    if (patterns.empty()) return;
    for (int g = 0; g < ng && g < max_groups; g++) {
        if (group_match(patterns.c_str(), group_namelc_x(g, __FILE__, __LINE__))) {
            bit_set(f.gmask, g);
        } else if (!bit_isset(f.gmask, g) && group_match_none()) {
            bit_set(f.gblock, g);
        }
    }
}

int feed_mask_reload() {
    imsg("Feed Mask Reload ....\n");
    for (int i = 0; i < nfeeds; i++) feed_mask_init(i);
    imsg("Feed Mask Reload Done\n");
    return 1;
}

void feed_addgroup(int g) {
    if (config_true(C_FEED_NOMASK) || g < 0 || g >= max_groups) return;
    std::string name = group_namelc_x(g, __FILE__, __LINE__);
    for (int i = 0; i < nfeeds; i++) {
        Feed &f = feeds[i];
        if (!f.groups || !f.gmask) continue;
        if (group_match(f.groups, name.c_str()))
            bit_set(f.gmask, g);
        else if (group_match_none())
            bit_set(f.gblock, g);
    }
}

int feed_mask_test(int i, int g, int *poison) {
    *poison = 0;
    if (!valid(i) || g < 0 || g >= max_groups) return 0;
    const Feed &f = feeds[i];
    if (!f.gmask) return 0;
    if (bit_isset(f.gmask, g)) return 1;
    if (f.gblock && bit_isset(f.gblock, g)) *poison = 1;
    return 0;
}

int feed_wild_test(int i, const char *name, int *poison) {
    *poison = 0;
    if (!valid(i) || !feeds[i].groups) return 0;
    if (group_match(feeds[i].groups, name)) return 1;
    *poison = group_match_none();
    return 0;
}

void bit_set(unsigned char *mask, int x) { mask[x / 8] |= static_cast<unsigned char>(1u << (x % 8)); }

void bit_set2(unsigned char *mask, int x, int on) {
    if (on)
        bit_set(mask, x);
    else
        mask[x / 8] &= static_cast<unsigned char>(~(1u << (x % 8)));
}

int bit_isset(const unsigned char *mask, int x) { return (mask[x / 8] >> (x % 8)) & 1; }

// ---- Pattern files -----------------------------------------------------------------

void feed_idle() {
    for (int i = 0; i < nfeeds; i++) {
        if (!feeds[i].gfile) continue;
        time_t t = lib_file_mod(feeds[i].gfile);
        if (t == feeds[i].gtime) continue;
        feeds[i].gtime = t;
        feed_read_gfile(i);
    }
    vfeed_idle();
}

void feed_read_gfile(int i) {
    if (!valid(i) || !feeds[i].gfile) return;
    Feed &f = feeds[i];
    FILE *in = fopen(f.gfile, "re");
    if (!in) {
        imsg("Could not read (%s) \n", f.gfile);
        return;
    }
    long len = 0;
    if (fseek(in, 0, SEEK_END) == 0) len = ftell(in);
    rewind(in);
    if (len < 0) len = 0;
    long long size = static_cast<long long>(len * 1.5 + 2000);
    imsg("Reloading modified group file %s %ld bytes\n", f.gfile, len);
    std::string joined;
    char buf[kGfileLine];
    bool first = true;
    while (fgets(buf, sizeof buf, in)) {
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') buf[--n] = 0;
        if (static_cast<long long>(joined.size() + n + 1) >= size - 100) {
            imsg("Ooops, the files still group for feed %d, try again\n", i);
            f.gtime = 0;
            break;
        }
        if (!first) joined += ',';
        joined.append(buf, n);
        first = false;
    }
    fclose(in);
    replace_text(&f.groups, joined.c_str());
    feed_mask_init(i);
    imsg("Reloading complete\n");
}

// ---- Small utilities ---------------------------------------------------------------

char *feed_mystrdup(const char *text) { return text ? mystrdup(text, SD_FEED) : nullptr; }

void setfree(char **field) {
    if (*field) mystrfree(*field, SD_FEED);
    *field = nullptr;
}
