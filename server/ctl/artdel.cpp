// artdel.cpp: deleting articles, the cancel builder, the expiry chunk size
// and the debug store (see ctl.h).
#include "server/ctl/ctl.h"
#include "server/ctl/ctl_int.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/overview/item.h"

namespace {
constexpr int kXrefMax = 9000;           // the Xref value taken for cross-post deletion
constexpr int kChunkMin = 50000;         // expiry chunk bounds (tuning)
constexpr int kChunkMax = 500000;

// 0 means not computed yet; kill_max never stores 0 itself.
int chunk_size;         // kill_max, once computed
// Number of the last debug file used; debug_store_item advances it before each write.
int store_counter;      // debug store file number

void report(int ch, const char *text) {
    if (ch >= 0) chan_write_s(ch, text);
    else imsg("%s", text);
}

// "Field: value" from the head, cut to what the cancel lines carry.
std::string field(String head, const char *name) { return get_ahead(head, name); }
}  // namespace

// ---- Deleting articles ------------------------------------------------------------

int item_delete(int g, int num) {
    // The cached overview entry is dropped along with the stored article, and the header cache is
    // cleared last, so later reads do not find the deleted article there. The result is 1 whatever
    // the store did.
    xcache_forget(g, num);
    if (config_true(C_HANGING_FAST)) db_cancel_fast(g, num, "item_delete", 0);
    else db_cancel(g, num);
    item_clearcache();
    return 1;
}

// With a group holding 100 to 200, a request for 50 to 120 is trimmed to 100 to 120 and deletes 21
// numbers. A request for 250 to 300 gets its end trimmed to 200, which leaves it empty; the second
// from > to test catches that and returns 0.
int item_delete_range(int, int g, int from, int to) {
    if (from > to) return 0;
    int start = group_getstart(g), end = group_getend(g);
    if (from < start) {
        imsg("item_delete_range : trimmed from %d->%d\n", from, start);
        from = start;
    }
    if (to > end) {
        imsg("item_delete_range : trimmed to %d->%d\n", to, end);
        to = end;
    }
    if (from > to) return 0;
    for (int n = from; n <= to; n++) item_delete(g, n);
    return 1;
}

int item_delete_all(int ch, int g, int num) {
    imsg("delete_all %d %.200s:%d\n", g, group_name(g), num);
    // The head must be read before anything is deleted, since it carries the Xref list. If it is
    // missing, nothing is deleted.
    String head = item_head(g, num);
    if (!head) return 0;
    char xref[kXrefMax + 1];
    // Copied because get_ahead shares one buffer and strtok_r writes into the text it splits.
    ncpy(xref, get_ahead(head, "Xref:"), kXrefMax);
    char *save = nullptr;
    // For "news.host alt.a:12 misc.b:7" the first word has no colon and is skipped, then article
    // 12 of alt.a and article 7 of misc.b are deleted. Groups this server does not know are passed
    // over.
    for (char *w = strtok_r(xref, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save)) {
        char *colon = strchr(w, ':');
        if (!colon) continue;  // the host name
        *colon = 0;
        int n = atoi(colon + 1);
        int xg = group_find(w);
        if (xg < 0) continue;
        char line[600];
        lprintf(line, sizeof line, "Kill cross post %.200s:%d\r\n", w, n);
        report(ch, line);
        item_delete(xg, n);
    }
    // Runs even when the Xref is absent or names no known group, so the requested article itself
    // is always covered.
    item_delete(g, num);
    return 1;
}

// Deletes nothing directly: it shows the article's details on ch, builds a control message from
// its headers and hands that to the post_article hook. Without a readable head it returns before
// writing anything.
void item_cancel(int ch, int g, int num) {
    int ismod = group_ismod(g);
    String head = item_head(g, num);
    if (!head) return;
    // get_ahead shares one buffer: copy each value before the next look-up.
    std::string mid = field(head, "Message-ID:"), from = field(head, "From:"),
                sender = field(head, "Sender:"), subject = field(head, "Subject:"),
                groups = field(head, "Newsgroups:");
    char line[600];
    lprintf(line, sizeof line, "\t\tFrom: %.200s\r\n", from.c_str());
    chan_write_s(ch, line);
    lprintf(line, sizeof line, "\t\tSubject: %.200s\r\n", subject.c_str());
    chan_write_s(ch, line);
    lprintf(line, sizeof line, "\t\tNewsgroups: %.200s\r\n", groups.c_str());
    chan_write_s(ch, line);
    lprintf(line, sizeof line, "\t\tMessage-ID: %.200s\r\n", mid.c_str());
    chan_write_s(ch, line);

    // The message uses the full header values; only the lines shown on ch are cut to 200
    // characters. It repeats the article's own From, and its Sender if there was one.
    std::string text = "From: " + from + "\r\n";
    if (!sender.empty()) text += "Sender: " + sender + "\r\n";
    text += "Subject: Re: " + subject + "\r\n";
    text += "Newsgroups: " + groups + "\r\n";
    text += "Control: cancel " + mid + "\r\n";
    // In a moderated group the cancel also carries an Approved header, filled with the article's
    // From.
    if (ismod) text += "Approved: " + from + "\r\n";
    text += "\r\n";
    lprintf(line, sizeof line, "Cancelling message %.200s\r\n", mid.c_str());
    text += line;
    String art = str_new();
    str_copys(art, text.data(), static_cast<int>(text.size()));
    // With no hook registered ok is 0 and the failure line is reported. The String is freed here
    // right after the call, so the hook must not keep it.
    int ok = ctl_hooks().post_article && ctl_hooks().post_article(ch, art, "");
    str_free(art);
    if (ok) lprintf(line, sizeof line, "\tArticle %.200s cancelled\r\n", mid.c_str());
    else lprintf(line, sizeof line, "Unable to cancel article %.200s\r\n", mid.c_str());
    chan_write_s(ch, line);
}

// ---- Expiry chunk size, debug store ------------------------------------------------------

int kill_max() {
    // The first result is kept, so a changed setting has no effect until artdel_reset.
    if (chunk_size) return chunk_size;
    long long n = atoll(config_get(C_EXPIRE_CHUNK));
    if (n == 0) {
        // A space of 500 gives 500 * 200 = 100000; 1000 gives 30000, raised to 50000; 20000 gives
        // 600000, cut to 500000. These bounds apply only to the computed value, not to a
        // configured one.
        long long space = db_total_space();
        n = space > 999 ? space * 30 : space * 200;
        if (n < kChunkMin) n = kChunkMin;
        if (n > kChunkMax) n = kChunkMax;
    }
    // A negative setting becomes 1 and a huge one INT_MAX, so the cast cannot overflow.
    chunk_size = static_cast<int>(n > INT_MAX ? INT_MAX : n < 1 ? 1 : n);
    return chunk_size;
}

const char *file_store(int n) {
    static char path[300];
    std::string spool = config_get(C_SPOOL);
    // A slash is added only when missing: "/var/spool" and 3 give "/var/spool/store_3.itm".
    if (!spool.empty() && spool.back() != '/') spool += '/';
    lprintf(path, sizeof path, "%.200sstore_%d.itm", spool.c_str(), n);
    return path;
}

int debug_store_item(String item) {
    store_counter++;
    // The counter wraps on reaching the setting: with 3 the files used are 1, 2, 1, 2, and older
    // copies are overwritten. While the item_isfileonly hook returns true it never wraps, so each
    // article gets a new number.
    if (!(ctl_hooks().item_isfileonly && ctl_hooks().item_isfileonly()) && store_counter >= atoi(config_get(C_DEBUG_STORE))) store_counter = 1;
    dmsg("debug: store item %d \n", store_counter);
    const char *path = file_store(store_counter);
    if (!str_write(item, path)) {
        emsg("store: Unable to write debug article file %.200s \n", path);
        return 0;
    }
    return 1;
}

void artdel_reset() {
    chunk_size = 0;
    store_counter = 0;
}
