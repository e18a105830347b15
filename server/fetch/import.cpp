// import.cpp: posts of read-only servers, UUCP rnews batches and spool
// conversion into the acceptance pipeline, and remove_header (import.h).
// Before touching this file:
// - A batch file stays open across calls until its end; nothing of the
//   position is saved, so after a restart a half-read batch is read again
//   from the start (the history refuses what was already stored).
// - A batch with framing faults, or an article the pipeline asks to retry,
//   is moved to "uucp.bug" in its directory; names holding "uucp.bug" are
//   never imported.
// - rnews text is raw: every line that begins with "." gets a second one,
//   since articles are stored dot-stuffed, as peers send them.
// - Lines are read whole (getline), so no line is ever split in two.
// - Post files of read-only servers are renamed to post<n>.do with numbers
//   that no .do file still holds, so an unreadable one is never replaced.
#include "server/fetch/import.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/msglog.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/fetch/upclient.h"

namespace {
// Since last_scan starts at minus this value, the first scan_spool call finds the interval already
// over and scans at once.
constexpr int kScanEvery = 60;      // seconds between scans of the UUCP spool
constexpr int kFirstCheck = 100;    // lines read before the first clock test
constexpr int kCheckEvery = 1000;   // lines between later clock tests
constexpr int kInvalidMax = 4000;   // invalid header lines before a batch is set aside
constexpr int kEarlyMax = 200;      // an rnews header this close to the end is early
constexpr int kEarlyFix = 10;       // ... and this close is corrected on the fly
constexpr int kExpireSlowdown = 6;  // one call in six works while an expire runs here
constexpr int kHeaderChars = 599;
constexpr int kGroupsMax = 200;  // 195 names: the splitter keeps 5 entries spare

// ---- Read-only posts ----
Sary names_rdr, names_do;
// Unix seconds, set once a pass over the .do files has ended.
long long posts_done;  // time of the last completed batch

// ---- UUCP ----
Sary bags;
// Index of the next name to take from bags. It moves on before the file is opened, so an
// unreadable batch does not block the names after it.
int bagi;
long long last_scan = -kScanEvery;
// The batch being read, null between batches. It stays open when a call runs out of time, and the
// FILE itself then holds the read position.
FILE *bag;
std::string bagpath;
char bagdir[101], bagwild[101];
// The article being collected, in stored form: dot-stuffed with CR LF ends. It is therefore
// usually longer than the bytes counted off hlen.
String uart;
// hlen is the number of raw batch bytes still due for the current article, and 0 means a header
// line is expected. next_hlen carries a length over to the next line read. dorename sends the file
// to uucp.bug at its end. isplain means articles are split at header lines instead of by length.
int hlen, next_hlen, lineno, dorename, isplain, invalid;
bool overflowed;  // the article being collected passed the size limit: it is dropped whole
int ucalls;
// Clock second of the last run of uucp_suckx, which works at most once per second.
long long last_call = -1;
struct Stats {
    int nok, nrej, ndup;
    double bytes;
    long long start;
};
Stats ustats;

// ---- Conversion ----
std::vector<std::string> convstack;
int isimport, vopal_format, msfmt;
Stats cstats;


const char *workdir() {
    const char *w = config_get(C_WORKAREA);
    return *w ? w : ".";
}

std::string join(const char *dir, const char *name) {
    std::string p = dir;
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

// Returns a pointer into path, not a copy. A path that ends in a separator gives an empty string.
const char *last_part(const char *path) {
    const char *p = path;
    for (const char *c = path; *c; c++)
        if (*c == '/' || *c == '\\' || *c == ']') p = c + 1;
    return p;
}

// The caller owns the copy and must free it.
String copy_of(String s) {
    String c = str_new();
    str_copy(c, s);
    return c;
}

// The closing "." line is what suck_post_file splits on, so several articles can be appended to
// one file and read back singly. The dot goes onto a copy, leaving the caller's string as it was.
void append_with_dot(String s, const char *path) {
    String c = copy_of(s);
    str_addsn(c, ".\r\n");
    str_append(c, path);
    str_free(c);
}

void add_stats(const char *site, Stats &st) {
    stats_feed(site, static_cast<int>(lib_gmtime() - st.start), st.nrej, st.nok, st.ndup, st.bytes,
               0, 0);
    // Counting starts afresh from now, so the next report covers only what follows this one.
    st = Stats{0, 0, 0, 0, lib_gmtime()};
}

// A line into an article: dot-stuffed, CR LF ended.
void add_line(String art, const char *line, size_t len) {
    if (len > 0 && line[0] == '.') str_adds(art, ".", 1);
    str_adds(art, line, static_cast<int>(len));
    str_adds(art, "\r\n", 2);
}

// ---- Read-only posts ----------------------------------------------------------------

// The lowest post<n>.do number not held by a file, from *next on.
std::string free_do_name(int *next) {
    for (;; (*next)++) {
        char name[40];
        snprintf(name, sizeof name, "post%d.do", *next);
        std::string path = join(workdir(), name);
        if (!lib_exists(path.c_str())) {
            (*next)++;
            return path;
        }
    }
}

void rename_rdr() {
    s_wild(names_rdr, workdir(), "post*.rdr");
    int n = s_len(names_rdr);
    if (n == 0) return;
    imsg("Found %d readonly posts\n", n);
    int next = 0;
    for (int i = 0; i < n; i++) {
        std::string from = join(workdir(), s_line(names_rdr, i));
        std::string to = free_do_name(&next);
        if (rename(from.c_str(), to.c_str()) != 0)
            filemsg("Rename of (%s) to (%s) failed\n", from.c_str(), to.c_str());
    }
}

// ---- UUCP ---------------------------------------------------------------------------

bool is_rnews(const char *line) { return strncmp(line, "#! rnews", 8) == 0; }

void count_refusal(bool *aside_after) {
    // A cross-post is an article already held, so it counts as a duplicate and not as a rejection.
    // The retry request is a separate question and is asked in both cases.
    if (item_iscrosspost())
        ustats.ndup++;
    else
        ustats.nrej++;
    if (item_tryagain()) *aside_after = true;
}

// Hands the collected article to the pipeline; sets *aside_after when the
// pipeline asks to try again later (the file is then set aside).
void store_bag_article(bool uucp_mark, bool *aside_after) {
    if (overflowed) {
        // Only the tail of an oversized article is held: storing it would
        // store a damaged article.
        overflowed = false;
        str_setlen(uart, 0);
        ustats.nrej++;
        return;
    }
    // Nothing has been collected when the first header line of a plain batch arrives, since that
    // header ends no article.
    if (str_len(uart) == 0) return;
    msg_from("suck_uucp");
    bool dummy = false;
    bool *aside = uucp_mark ? aside_after : &dummy;
    if (uucp_mark) item_setuucp(1);
    // Size and copy are taken before item_suck gets the article, so the byte count and a post to
    // the moderator use the text as it was collected.
    int size = str_len(uart);
    String keep = copy_of(uart);
    if (item_suck(uart)) {
        ustats.nok++;
        ustats.bytes += size;
        // The limit on invalid lines counts from the last stored article, so scattered faults in a
        // long batch do not add up to it.
        invalid = 0;
    } else if (item_was_mod()) {
        if (!config_true(C_UUCP_SEND_MOD)) {
            imsg(
                "Bag file contained un-approved moderator post, set uucp_send_mod true to send "
                "these to "
                "moderator instead of rejecting\n");
            ustats.nrej++;
        } else if (suck_post_moderated(keep)) {
            ustats.nok++;
            ustats.bytes += size;
        } else {
            imsg("Moderated post from bag file failed\n");
            count_refusal(aside);
        }
    } else {
        count_refusal(aside);
    }
    str_free(keep);
    if (uucp_mark) item_setuucp(0);
    str_setlen(uart, 0);
    if (config_true(C_CANCEL_RELEASE)) {
        imsg("Mutex release in sucking module\n");
        thin_release();
    }
}

// Used when the framing shows that the collected bytes are not one whole article. It also clears
// the overflow mark, which would otherwise make store_bag_article discard the next article.
void drop_article() {
    overflowed = false;
    str_setlen(uart, 0);
    ustats.nrej++;
}

void bag_append(const char *line, size_t len) {
    add_line(uart, line, len);
    // The test follows the append, so the buffer may pass the limit by one line. After that the
    // buffer is emptied but later lines are still added, which keeps memory bounded while
    // batch_line goes on counting hlen down to the article's true end.
    if (str_len(uart) > max_strbf()) {
        emsg("Article exceeded item_max in suck\n");
        str_setlen(uart, 0);
        overflowed = true;
    }
}

// The path with its last component replaced by "uucp.bug".
std::string bug_path(const std::string &path) {
    const char *lp = last_part(path.c_str());
    // The pointer difference is the length of the directory part: "/spool/a.bag" keeps 7
    // characters and becomes "/spool/uucp.bug".
    return path.substr(0, lp - path.c_str()) + "uucp.bug";
}

// Each directory has one uucp.bug, so a file set aside earlier is replaced. The counts so far are
// reported here because the batch does not reach the normal end.
void set_aside() {
    if (bag) xfclose(bag);
    bag = nullptr;
    std::string to = bug_path(bagpath);
    unlink(to.c_str());
    rename(bagpath.c_str(), to.c_str());
    emsg("suck_uucp: Failed so renaming to %s, nok = %d, nfail=%d\n", to.c_str(), ustats.nok,
         ustats.nrej);
    add_stats("suck_uucp", ustats);
}

// One line of batch mode; *aside_now when the file must go at once.
void batch_line(char *line, size_t len, bool cr, bool *aside_now, bool *aside_after) {
    if (hlen < 0) imsg("uucp: hlen = %d, thats odd: %s\n", hlen, line);
    // A header while bytes are still due means the stated length was too large. With 200 or more
    // bytes due, the line is taken as article text, since an article may quote such a line.
    if (is_rnews(line) && hlen > 0 && hlen < kEarlyMax) {
        if (hlen < kEarlyFix) {
            imsg("uucp: rnews header %d bytes early, correcting on the fly\n", hlen);
            store_bag_article(true, aside_after);
            hlen = 0;
            // The length waits in next_hlen until read_bag fetches the next line. With 4 bytes due
            // and "#! rnews 900" read, the collected article is stored and the following line
            // starts with hlen at 900.
            next_hlen = atoi(line + 9);
            return;
        }
        imsg("Looks like the rnews header is early, attempting to read article, line=%d, left=%d\n",
             lineno, hlen);
        // With 10 to 199 bytes missing the article is given up. Setting hlen to 0 lets this same
        // line fall through to the header code below, so the article it announces is still read.
        drop_article();
        dorename = 1;
        hlen = 0;
    }
    if (hlen > 0) {
        // The 1 is the LF that read_bag stripped: with 12 bytes due, "Hello" takes 6 and leaves 6.
        // The dot added by stuffing is not counted, because len is the raw length.
        hlen -= static_cast<int>(len) + 1;
        // The stripped CR is counted as a batch byte only in binary mode.
        if (config_true(C_UUCP_BINARY) && cr) hlen--;
        bag_append(line, len);
        if (hlen == 0) {
            // The length ran out exactly at a line end, which is the one case where the framing of
            // this article holds.
            store_bag_article(true, aside_after);
        } else if (hlen < 0) {
            // The line reaches past the stated length: with 3 bytes due, "Hello" and its LF give
            // -3, so 3 bytes are extra and the article is dropped.
            imsg("End of item in middle of line, %d extra bytes\n", -hlen);
            drop_article();
            dorename = 1;
            hlen = 0;
        }
        return;
    }
    // Outside an article, lines are skipped until a header turns up. Articles after the fault are
    // still stored, but dorename moves the file to uucp.bug at its end instead of deleting it.
    if (!is_rnews(line)) {
        invalid++;
        imsg("Invalid header record, %s, searching %d \n", line, invalid);
        dorename = 1;
        if (invalid > kInvalidMax) *aside_now = true;
        return;
    }
    int count = atoi(line + 9);
    // A header without a number also reads as 0. No length can be counted down then, so the reader
    // switches to splitting at header lines.
    if (count == 0) {
        isplain = 1;
        store_bag_article(true, aside_after);
        return;
    }
    hlen = count;
}

// A header line closes the article before it. The last article has no header after it and is
// stored by end_of_bag.
void plain_line(char *line, size_t len, bool *aside_after) {
    if (is_rnews(line))
        store_bag_article(true, aside_after);
    else
        bag_append(line, len);
}

// The end of a batch: 1 when the call goes on with the next file.
bool end_of_bag() {
    xfclose(bag);
    bag = nullptr;
    msg_from("suck_uucp");
    if (hlen > 0) imsg("End of bag file while expecting %d more bytes\n", hlen);
    if (isplain) {
        bool ignored = false;
        store_bag_article(false, &ignored);
    }
    // Returning false here ends the whole call, so the next batch waits for a later one.
    if (dorename) {
        // The file is closed already: set_aside only moves it.
        set_aside();
        return false;
    }
    if (unlink(bagpath.c_str()) != 0) emsg("Unable to delete {%s} \n", bagpath.c_str());
    add_stats("suck_uucp", ustats);
    return true;
}

// Reads the open batch; 0 when the call must end.
bool read_bag(long long started) {
    char *line = nullptr;
    size_t cap = 0;
    int nread = 0;
    // The clock test is strict, so without slack the reading stops at the first test after the
    // second has changed. With slack it may run two seconds longer.
    int slack = config_true(C_SUCK_UUCP_FASTER) ? 2 : 0;
    bool aside_now = false, aside_after = false;
    for (;;) {
        if (nread >= kFirstCheck && (nread - kFirstCheck) % kCheckEvery == 0 &&
            lib_gmtime() > started + slack)
            break;
        ssize_t got = getline(&line, &cap, bag);
        if (got < 0) break;
        nread++;
        lineno++;
        if (next_hlen) {
            hlen = next_hlen;
            next_hlen = 0;
        }
        size_t len = static_cast<size_t>(got);
        bool cr = false;
        if (len > 0 && line[len - 1] == '\n') {
            len--;
            // A CR is removed only directly before the LF; one at the end of an unfinished last
            // line stays part of the text.
            if (len > 0 && line[len - 1] == '\r') {
                len--;
                cr = true;
            }
        }
        line[len] = 0;
        if (isplain)
            plain_line(line, len, &aside_after);
        else
            batch_line(line, len, cr, &aside_now, &aside_after);
        // Checked after every line, so a retry request stops the batch before further articles are
        // handed over.
        if (aside_now || aside_after) {
            free(line);
            set_aside();
            return false;
        }
    }
    free(line);
    // getline returns -1 for a read error as well as for the end. Without this test a failing file
    // would look like one paused by the clock and be tried again on each call.
    if (ferror(bag)) {
        set_aside();
        return false;
    }
    if (!feof(bag)) return false;  // the time is up: the next call goes on
    return end_of_bag();
}

// For a newly opened batch only. Running it on a batch continued from an earlier call would lose
// the count of bytes still due.
void open_reset() {
    overflowed = false;
    hlen = next_hlen = dorename = lineno = 0;
    invalid = 0;
}

void scan_spool() {
    if (lib_gmtime() - last_scan < kScanEvery) return;
    // Set before the configuration is looked at, so an unset spool is also asked about only once
    // per interval.
    last_scan = lib_gmtime();
    std::string spool = config_get(C_SUCK_UUCP);
    if (spool.empty()) return;
    if (spool.find('*') == std::string::npos) spool += "/*.bag";
    lib_dir_split(spool.c_str(), bagdir, bagwild);
    dmsg("suck: Scanning (%s) (%s) \n", bagdir, bagwild);
    s_wild(bags, bagdir, bagwild);
    // Byte order puts names with zero-padded numbers in number order, as NEWS0009 before NEWS0010,
    // so such batches are read in the order they were numbered.
    std::sort(bags->ary, bags->ary + s_len(bags),
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    bagi = 0;
    if (s_len(bags) > 0)
        imsg("suck: suck_uucp: found %d files (%s) (%s) \n", s_len(bags), bagdir, bagwild);
    else
        dmsg("suck: uucp no files found (%s) (%s)\n", bagdir, bagwild);
}

// ---- Conversion -----------------------------------------------------------------------------

bool starts_digit(const char *s) { return isdigit(static_cast<unsigned char>(s[0])) != 0; }

// Reads one spool file into the article; 0 (counted) when it is too big or unreadable.
bool read_spool_file(const char *path, String art) {
    FILE *f = xfopen(path, "r");
    if (!f) {
        filemsg("Cannot read %s", path);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    bool ok = true;
    while ((got = getline(&line, &cap, f)) >= 0) {
        size_t len = static_cast<size_t>(got);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
        line[len] = 0;
        // In this format a lone dot ends the article and the rest of the file is ignored.
        // Otherwise such a line is text, and add_line doubles its dot.
        if (msfmt && strcmp(line, ".") == 0) break;
        add_line(art, line, len);
        // Checked per line, so an oversized file is given up early instead of being read whole
        // into memory.
        if (str_len(art) > conf_item_max()) {
            emsg("Article too big to convert {%s}\n", path);
            cstats.nrej++;
            ok = false;
            break;
        }
    }
    free(line);
    xfclose(f);
    return ok;
}

// The article keeps its old number in the group its path names.
void keep_number(const char *path) {
    // Set even when no number or group is found below, so the article's own Xref can still supply
    // them. suck_convert_file switches it off again.
    item_set_xreplic(1);
    const char *name = last_part(path);
    if (!starts_digit(name)) {
        emsg("Import, can't find item number for {%s} \n", path);
        return;
    }
    // The file name is the article number: a path ending in "/1234" gives 1234, and the
    // directories before it name the group.
    int num = atoi(name);
    int g = group_find_file(path);
    if (g < 0) {
        imsg("Couldn't figure out group name (%s), ok if xref is in file, rename to ...news...\n",
             path);
        return;
    }
    imsg("Importing (%s) -> %s:%d\n", path, group_name(g), num);
    group_xref_clear();
    group_xref_here(g, num);
}
}  // namespace

// ---- Posts of read-only servers ------------------------------------------------------

void suck_posts() {
    if (config_true(C_DISKIO_MIN)) return;
    if (!names_rdr) names_rdr = s_alloc();
    if (!names_do) names_do = s_alloc();
    // Renaming comes before the .do listing, so new posts are handled in this same pass, together
    // with .do files left from an earlier one.
    rename_rdr();
    s_wild(names_do, workdir(), "post*.do");
    int n = s_len(names_do);
    if (n == 0) return;
    imsg("Found %d do posts \n", n);
    for (int i = 0; i < n; i++) suck_post_file(join(workdir(), s_line(names_do, i)).c_str());
    imsg("Finished do posts \n");
    posts_done = lib_gmtime();
    // The flushes are done once for the whole pass, not per file.
    db_flush2();
    hist_flush();
    group_write_changed_later();
}

void suck_post_file(const char *path) {
    FILE *f = xfopen(path, "r");
    if (!f) {
        imsg("Could not read file %s\n", path);
        return;
    }
    String art = str_new();
    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&line, &cap, f)) >= 0) {
        size_t len = static_cast<size_t>(got);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) len--;
        // The line closes one article and the buffer is reused for the next. Other lines go in
        // unchanged, without add_line's stuffing, since a post file already holds articles in
        // stored form.
        if (len == 1 && line[0] == '.') {
            suck_post_item(art);
            str_setlen(art, 0);
            continue;
        }
        str_adds(art, line, static_cast<int>(len));
        str_adds(art, "\r\n", 2);
    }
    free(line);
    xfclose(f);
    str_free(art);
    unlink(path);
    imsg("Removed %s\n", path);
}

void suck_post_item(String article) {
    // A result of 1 means the article was dealt with as a moderated post, whether or not that
    // succeeded, so it must not go through item_suck as well.
    if (suck_post_mod(article)) return;
    String keep = copy_of(article);
    int size = str_len(article);
    feed_setpost(1);
    if (item_suck(article)) {
        stats_feed("readers", 0, 0, 1, 0, size, 0, 0);
    } else if (item_tryagain()) {
        // The name post.rdr fits the pattern rename_rdr looks for, so a later pass finds the
        // article again. Refused articles go to post.er, which no pass reads.
        append_with_dot(keep, file_work("post.rdr"));
    } else {
        append_with_dot(keep, file_work("post.er"));
        stats_feed("readers", 0, 0, 0, 1, size, 0, 0);
    }
    feed_setpost(0);
    str_free(keep);
}

int suck_post_mod(String article) {
    char ng[kHeaderChars + 1];
    // get_ahead returns a static buffer, so each value is copied out before the next header is
    // asked for.
    ncpy(ng, get_ahead(article, "Newsgroups:"), kHeaderChars);
    strlwr(ng);
    char *names[kGroupsMax];
    int n = token_split(ng, names, ", \t\n", kGroupsMax);
    int g = -1;
    for (int i = 0; i < n; i++) {
        int gi = group_find(names[i]);
        // With several moderated groups the last one listed is used. Unknown groups are passed
        // over.
        if (gi >= 0 && group_ismod(gi)) g = gi;
    }
    if (g < 0) return 0;
    post_setmodgrp(g);
    imsgf("Processing moderated post from readonly server\n");
    feed_setpost(1);
    char path[501], mid[501];
    ncpy(path, get_ahead(article, "Path:"), 500);
    ncpy(mid, get_ahead(article, "Message-ID:"), 500);
    if (!feed_me(mid, "", names, nullptr, path, str_len(article), article)) {
        imsg("Moderated me feed failed %s\n", mid);
        // feed_setpost must go back to 0 on this exit too, or later articles would be handled as
        // local posts.
        msg_reject("%s", post_geterr());
        feed_setpost(0);
        return 1;
    }
    feed_setpost(0);
    if (post_moderated(article)) {
        msg_ok("Post moderated succeeded");
        feed_doit_if();
    } else {
        msg_reject("Post moderated failed: %s", post_geterr());
    }
    return 1;
}

// ---- UUCP rnews batches ----------------------------------------------------------------------

void uucp_suck() {
    if (!config_true(C_SUCK_UUCP_FASTER) && suck_getstate() == F_EXPIRE &&
        ++ucalls % kExpireSlowdown != 0)
        return;
    stat_start(X_UUCP);
    uucp_suckx();
    stat_end(X_UUCP);
}

void uucp_import_init() {
    if (bag) xfclose(bag);
    bag = nullptr;
    if (bags) s_clear(bags);
    bagi = 0;
    // Makes the next call scan the spool at once instead of waiting out the interval.
    last_scan = -kScanEvery;
    last_call = -1;
    isplain = 0;
    open_reset();
    ustats = Stats{};
    if (uart) str_setlen(uart, 0);
}

void uucp_suckx() {
    if (is_readonly()) return;
    long long started = lib_gmtime();
    if (started == last_call) return;
    last_call = started;
    if (!lib_checkspace()) {
        dmsg("suck: uucp paused as disk space is full\n");
        return;
    }
    if (config_true(C_UUCP_SIMPLE)) isplain = 1;
    if (!uart) uart = str_new();
    for (;;) {
        // A batch left open by the last call goes on with its counters untouched. The loop moves
        // to another file only after read_bag has finished one completely.
        if (!bag) {
            if (!uucp_open()) return;
            open_reset();
        }
        if (!read_bag(started)) return;
    }
}

int uucp_open() {
    if (!bags) bags = s_alloc();
    if (ustats.start == 0) ustats.start = lib_gmtime();
    if (bagi >= s_len(bags)) {
        // The list is emptied before scan_spool, which returns without touching it while the
        // interval runs. Otherwise bagi at 0 would walk the old names again.
        s_clear(bags);
        bagi = 0;
        scan_spool();
    }
    while (bagi < s_len(bags)) {
        const char *name = s_line(bags, bagi++);
        if (strstr(name, "uucp.bug")) continue;
        bagpath = join(bagdir, name);
        imsg("suck: uucp processing %s\n", bagpath.c_str());
        bag = xfopen(bagpath.c_str(), config_true(C_UUCP_BINARY) ? "rb" : "r");
        if (!bag) {
            imsg("Could not read {%s} \n", bagpath.c_str());
            return 0;
        }
        return 1;
    }
    return 0;
}

int suck_post_moderated(String article) {
    post_setmodgrp(item_modgrp());  // the group whose moderator item_suck found missing
    feed_setpost(0);
    // With a filter command set, a result of 400 or more refuses the post before the moderator
    // sees it.
    if (*config_get(C_FILTER_CMD) && filter_isok(str_s(article), str_len(article)) > 399) return 0;
    if (post_moderated(article)) {
        imsg("UUCP: Post to moderator succeeded\n");
        feed_doit_if();
        return 1;
    }
    imsg("UUCP: Post to moderator failed\n");
    return 0;
}

// ---- Spool conversion ---------------------------------------------------------------------------

void suck_start_convert(const char *path) {
    imsg("Starting conversion of {%s} tree\n", path);
    convstack.emplace_back(path);
}

void suck_set_import(int on) { isimport = on; }
void convert_vopalfmt() { vopal_format = 1; }
void convert_msfmt() { msfmt = 1; }

void suck_convert() {
    if (convstack.empty()) return;
    if (cstats.start == 0) cstats.start = lib_gmtime();
    long long t = lib_gmtime();
    for (;;) {
        const char *path = spl_next();
        if (!*path) {
            vopal_format = 0;
            break;
        }
        suck_convert_file(path);
        // At least one file is converted per call, and the work stops once the clock second
        // changes. Paths left on the stack wait for the next call.
        if (lib_gmtime() != t) break;
    }
    add_stats("spool_convert", cstats);
}

// The result lies in a static buffer that the next call overwrites; an empty string means the
// stack is used up.
const char *spl_next() {
    static char buf[600];
    while (!convstack.empty()) {
        ncpy(buf, convstack.back().c_str(), 599);
        convstack.pop_back();
        const char *name = last_part(buf);
        // Must come before the test for dots, which would skip these names.
        if (strstr(name, ".nws") || strstr(name, ".NWS")) return buf;
        if (!*name || !strcmp(name, ".") || !strcmp(name, "..")) continue;
        if (!strncmp(name, "db_", 3) || !strncmp(name, "DB_", 3)) continue;
        if (!vopal_format && strchr(name, '.')) continue;
        // A name starting with a digit is taken as an article file; what gets past this test is
        // scanned as a directory.
        if (starts_digit(name)) return buf;
        imsg("convert: Scanning %s\n", buf);
        Sary a = s_alloc();
        s_wild(a, buf, msfmt ? "*.*" : "*");
        for (int i = 0; i < s_len(a); i++) convstack.push_back(join(buf, s_line(a, i)));
        s_free(a);
    }
    buf[0] = 0;
    return buf;
}

void suck_convert_file(const char *path) {
    if (vopal_format) {
        db_convert_file(path);
        return;
    }
    String art = str_new();
    if (!read_spool_file(path, art)) {
        str_free(art);
        return;
    }
    bool keepnum = !msfmt && !config_true(C_CONVERT_ADD);
    // The switches set from here on are global to the pipeline, so they are put back after
    // item_suck on success and failure alike. The return for an unreadable file comes before them.
    if (keepnum) keep_number(path);
    bool nofeed = !config_true(C_CONVERT_FEED);
    if (nofeed) item_stopfeeds(1);
    item_setimport(1);
    int size = str_len(art);
    if (item_suck(art)) {
        cstats.nok++;
        cstats.bytes += size;
        if (!isimport) unlink(path);
    } else {
        cstats.nrej++;
        if (item_iscrosspost()) {
            dmsg("suck: Ignoring cross post\n");
            // The article is already in the store, so the file can go as after a success. Files
            // refused for other reasons stay on disk.
            if (!isimport) unlink(path);
        } else {
            imsg("Convert failed {%s} {%s}\n", path, msg_reason());
        }
    }
    item_setimport(0);
    if (nofeed) item_stopfeeds(0);
    if (keepnum) item_set_xreplic(0);
    str_free(art);
}

// Removes the first header line that starts with name, in place. The compare is an exact prefix
// match, so the name needs its colon or a longer header name could match.
void remove_header(String article, const char *name) {
    if (!article || !name || !*name) return;
    char *s = str_s(article);
    int len = str_len(article);
    int n = static_cast<int>(strlen(name));
    const char *end_head = static_cast<const char *>(memmem(s, len, "\r\n\r\n", 4));
    // The 2 keeps the CR LF of the last header line inside the searched part. An article without
    // an empty line is searched to its end.
    int head = end_head ? static_cast<int>(end_head - s) + 2 : len;
    for (int p = 0; p + n <= head;) {
        if (memcmp(s + p, name, n) == 0) {
            const char *eol = static_cast<const char *>(memmem(s + p, len - p, "\r\n", 2));
            if (!eol) return;
            int cut = static_cast<int>(eol - s) + 2;
            // In "A: 1", "B: 2" and an empty line, each with CR LF (14 bytes), removing "B:" has p
            // at 6 and cut at 12: the last 2 bytes move down and the length becomes 8. The ranges
            // can overlap, hence memmove.
            memmove(s + p, s + cut, len - cut);
            str_setlen(article, len - (cut - p));
            return;
        }
        const char *eol = static_cast<const char *>(memmem(s + p, head - p, "\r\n", 2));
        if (!eol) return;
        p = static_cast<int>(eol - s) + 2;
    }
}
