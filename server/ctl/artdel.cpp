// artdel.cpp: deleting articles, the cancel builder, disk use, the expiry
// chunk size and the debug store (see ctl.h).
//
// Disk use is kept as whole megabytes plus a remainder of 0 .. 1,000,000
// bytes, so that one article's few kilobytes never get lost in rounding.
// The megabytes are 64-bit: a large spool passes 2^31 hundredths of a
// megabyte long before it passes 2^31 megabytes. diskuse.dat is written
// (to a new file renamed over the old one) at most once a second and only
// when the whole megabytes changed, plus once a minute from the tick; a
// read-only server never writes it and re-reads it every 100 seconds.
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
#include "server/intake/pipe.h"
#include "server/post/post.h"
#include "server/core/server.h"

namespace {
constexpr long long kMeg = 1000000;      // 1 MB in this file's format
constexpr int kReloadSecs = 100;         // read-only servers re-read diskuse.dat this often
constexpr int kXrefMax = 9000;           // the Xref value taken for cross-post deletion
constexpr int kChunkMin = 50000;         // expiry chunk bounds (tuning)
constexpr int kChunkMax = 500000;

long long total_megs;   // whole megabytes
long long total_bytes;  // remainder, 0 .. 1,000,000
long long last_wrote = -1;
bool du_done;
long long last_load;    // time of the last load (read-only servers)
long long last_check;   // second of the last write check in diskuse_add

int chunk_size;         // kill_max, once computed
int store_counter;      // debug store file number

void report(int ch, const char *text) {
    if (ch >= 0) chan_write_s(ch, text);
    else imsg("%s", text);
}

// Reads diskuse.dat into the counters; a missing file leaves them alone.
void load_diskuse() {
    last_load = lib_gmtime();
    du_done = true;
    FILE *f = fopen(file_work("diskuse.dat"), "re");
    if (!f) return;
    char line[101] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return;
    strlwr(line);
    if (strncmp(line, "megs", 4) == 0) {
        total_megs = atoll(line + 4);
        const char *b = strstr(line, "bytes ");
        total_bytes = b ? atoll(b + 6) : 0;
    } else {
        long long n = atoll(line);  // units of 100 bytes
        total_megs = n / 10000;
        total_bytes = (n % 10000) * 100;
    }
    last_wrote = total_megs;
}

void ensure_loaded() {
    if (!du_done || (is_readonly() && lib_gmtime() - last_load > kReloadSecs)) load_diskuse();
}

// Moves the remainder into whole megabytes and back, never below zero.
void normalise() {
    while (total_bytes > kMeg) {
        total_bytes -= kMeg;
        total_megs++;
    }
    while (total_bytes < 0) {
        total_bytes += kMeg;
        total_megs--;
    }
    if (total_megs < 0) {
        emsg("diskuse: resetting megs to zero %d\n", static_cast<int>(total_megs));
        total_megs = 0;
        total_bytes = 0;
    }
}

// "Field: value" from the head, cut to what the cancel lines carry.
std::string field(String head, const char *name) { return get_ahead(head, name); }
}  // namespace

// ---- Deleting articles ------------------------------------------------------------

int item_delete(int g, int num) {
    xcache_forget(g, num);
    if (config_true(C_HANGING_FAST)) db_cancel_fast(g, num, "item_delete", 0);
    else db_cancel(g, num);
    item_clearcache();
    return 1;
}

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
    String head = item_head(g, num);
    if (!head) return 0;
    char xref[kXrefMax + 1];
    ncpy(xref, get_ahead(head, "Xref:"), kXrefMax);
    char *save = nullptr;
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
    item_delete(g, num);
    return 1;
}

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

    std::string text = "From: " + from + "\r\n";
    if (!sender.empty()) text += "Sender: " + sender + "\r\n";
    text += "Subject: Re: " + subject + "\r\n";
    text += "Newsgroups: " + groups + "\r\n";
    text += "Control: cancel " + mid + "\r\n";
    if (ismod) text += "Approved: " + from + "\r\n";
    text += "\r\n";
    lprintf(line, sizeof line, "Cancelling message %.200s\r\n", mid.c_str());
    text += line;
    String art = str_new();
    str_copys(art, text.data(), static_cast<int>(text.size()));
    int ok = post_article(ch, art, "");
    str_free(art);
    if (ok) lprintf(line, sizeof line, "\tArticle %.200s cancelled\r\n", mid.c_str());
    else lprintf(line, sizeof line, "Unable to cancel article %.200s\r\n", mid.c_str());
    chan_write_s(ch, line);
}

// ---- Disk use ----------------------------------------------------------------------

int diskuse_get() {
    ensure_loaded();
    long long v = total_megs * 100 + total_bytes / 10000;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

void diskuse_add(int bytes) {
    ensure_loaded();
    total_bytes += bytes;
    normalise();
    long long now = lib_gmtime();
    if (now != last_check) {
        last_check = now;
        diskuse_write();
    }
}

void diskuse_set(int units) {
    du_done = true;  // the recount replaces whatever the file said
    total_megs = units / 10000;
    total_bytes = static_cast<long long>(units % 10000) * 100;
    diskuse_write();
}

void diskuse_write() {
    if (is_readonly() || total_megs == last_wrote) return;
    std::string path = file_work("diskuse.dat");
    std::string tmp = path + ".new";
    FILE *f = fopen_log(tmp.c_str(), "w");
    if (!f) {
        filemsg("diskuse: cannot create %.200s\n", tmp.c_str());
        return;
    }
    int ok = fprintf(f, "megs %lld bytes %lld\n", total_megs, total_bytes) > 0;
    ok = xfclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("diskuse: cannot write %.200s\n", path.c_str());
        unlink(tmp.c_str());
        return;
    }
    last_wrote = total_megs;
}

void diskuse_flush() {
    diskuse_get();
    last_wrote = -1;
    diskuse_write();
}

// ---- Expiry chunk size, debug store ------------------------------------------------------

int kill_max() {
    if (chunk_size) return chunk_size;
    long long n = atoll(config_get(C_EXPIRE_CHUNK));
    if (n == 0) {
        long long space = db_total_space();
        n = space > 999 ? space * 30 : space * 200;
        if (n < kChunkMin) n = kChunkMin;
        if (n > kChunkMax) n = kChunkMax;
    }
    chunk_size = static_cast<int>(n > INT_MAX ? INT_MAX : n < 1 ? 1 : n);
    return chunk_size;
}

const char *file_store(int n) {
    static char path[300];
    std::string spool = config_get(C_SPOOL);
    if (!spool.empty() && spool.back() != '/') spool += '/';
    lprintf(path, sizeof path, "%.200sstore_%d.itm", spool.c_str(), n);
    return path;
}

int debug_store_item(String item) {
    store_counter++;
    if (!item_isfileonly() && store_counter >= atoi(config_get(C_DEBUG_STORE))) store_counter = 1;
    dmsg("debug: store item %d \n", store_counter);
    const char *path = file_store(store_counter);
    if (!str_write(item, path)) {
        emsg("store: Unable to write debug article file %.200s \n", path);
        return 0;
    }
    return 1;
}

void artdel_reset() {
    total_megs = total_bytes = 0;
    last_wrote = -1;
    du_done = false;
    last_load = last_check = 0;
    chunk_size = 0;
    store_counter = 0;
}
