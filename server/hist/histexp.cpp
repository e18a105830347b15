// histexp.cpp: history rewrite (history.dat_new and history.idx_new, then
// the switch), history delete, the rebuild without duplicate ids, and page
// expiry with the expired-article list hist.exp.
// Before touching this file:
// - No step leaves a moment without a whole history file: the new file is
//   renamed over the current one (history.idx goes first, so that a stop in
//   between leaves a file without an index, which start-up indexes afresh,
//   never an index describing other offsets). A new file that could not be
//   written completely is never switched in.
// - Lines are copied whole whatever their length: a long group list is
//   never cut.
// - With pages, a rewrite reads every page (hist_line walks them all) and
//   its new file replaces the page appended to when it began, with an index
//   of the paged form; the switch removes every other page.
// - The writer reads the history back with hist_init after a switch, which
//   also indexes the lines when history.idx could not be written. The
//   spawned expire process leaves the re-reading to the writer.
// - Page expiry holds the read-only servers paused for its whole run.
#include "server/hist/histexp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/store/db.h"
#include "server/coord/coord.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/hist/hist_int.h"

namespace {
constexpr char kDat[] = "history.dat";
constexpr char kIdx[] = "history.idx";
constexpr char kDatNew[] = "history.dat_new";
constexpr char kIdxNew[] = "history.idx_new";
constexpr char kOrd[] = "hist.ord";
constexpr char kExp[] = "hist.exp";
constexpr size_t kIdxFlushWords = 2000;   // buffered record words before a write (tuning)
constexpr int kBufSize = 32000;           // fixed: stream buffer of history.dat_new
constexpr int kSwitchWaits = 900;         // seconds a reader may hold the old files
constexpr int kExpChains = 10000;         // fixed: chains of the expired list
constexpr int kDupLogged = 9;
// history.idx holds 32-bit offsets: no line of a new file may start past them.
constexpr unsigned long long kNewRoom = 0xffffffffULL;

// New-file state.
int hnew_open;
int n_out = -1;
FILE *n_outf;
std::vector<char> hbuf;
unsigned new_size;
int new_hsize;
int new_page = -1;  // with pages: the page the new file replaces, and its index names
std::vector<int> inew;
bool new_failed;   // something written to the new files did not get there
unsigned long long new_room = kNewRoom;  // bytes a new file may hold

struct Exp {
    int grp, num, used, next;
};
std::vector<Exp> expired;
int expired_list[kExpChains];
bool expired_ready;   // the chain heads hold -1 for empty

std::string hpath(const char *name) { return file_hist(name); }

void put32(char *p, int v) {
    unsigned u = static_cast<unsigned>(v);
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}
int get32(const char *p) {
    unsigned u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<unsigned>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<int>(u);
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_line(const std::string &text) {
    if (n_out >= 0) return write_all(n_out, text.data(), text.size());
    return n_outf && fwrite(text.data(), 1, text.size(), n_outf) == text.size();
}

std::string page_file(int page) {
    char name[40];
    snprintf(name, sizeof name, "hist%04d.dat", page);
    return name;
}

// Removes a file the read-only servers may hold, waiting up to 900 seconds.
bool remove_waiting(const std::string &path, int *waits) {
    while (unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (++*waits > kSwitchWaits) return false;
        lib_sleep(1);
        imsgf("Waiting for readonly servers to release history file\n");
    }
    return true;
}

bool rename_waiting(const std::string &from, const std::string &to, int *waits) {
    while (rename(from.c_str(), to.c_str()) != 0) {
        if (errno == ENOENT || ++*waits > kSwitchWaits) return false;
        lib_sleep(1);
        imsgf("Waiting for readonly servers to release history file\n");
    }
    return true;
}

// The switch could not replace the old file: the expire process first
// lets the writer go on, then the server stops in order.
[[noreturn]] void stuck(const std::string &path) {
    emsg("hist: 1unable to delete %s \n", path.c_str());
    if (get_expire_mode()) {
        emsg("Attempting to tell master that we have finished\n");
        readonly_unpause();
        tell_master("history_flush_unpause");
        db_expire_context().expire_write_current_status(
            "FATAL ERROR, COULD NOT DELETE HISTORY FILE, SAVE VOPAL*.LOG*\n");
        tell_master("expire_done");
    }
    vopal_exit("History file could not be deleted, readonly server must be locked up", __FILE__, __LINE__);
}

void reopen_after_switch() {
    readonly_unpause();
    imsgf("hist: Unpaused readonly servers\n");
    imsgf("hist: About to read index in again\n");
    if (get_expire_mode()) {
        hist_open_files(1);
        imsgf("hist: Expire mode so not reading history back in either\n");
        return;
    }
    if (hist_ispage()) imsg("hist_page_size set, creating new history files after rebuild, ignore errors\r\n");
    hist_init();
    imsgf("hist: History read in now\n");
    hist_idx_new();
    imsgf("hist: Finished switch\n");
}

int chain_of(int gid, int num) {
    long long h = (13LL * gid + num) % kExpChains;  // no int overflow
    return static_cast<int>(h < 0 ? -h : h);
}
}  // namespace

// ============================================================================
// Rewrite
// ============================================================================

int hnew_write(const char *line) {
    std::string text = line;
    text += '\n';
    if (!hnew_open) {
        if (new_failed) return 0;  // this rewrite already lost lines
        hnew_open = 1;
        new_size = 0;
        unlink(hpath(kIdxNew).c_str());
        std::string path = hpath(kDatNew);
        if (config_true(C_HISTORY_SYSOPEN)) {
            n_out = open_log(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0770);
        } else {
            n_outf = fopen(path.c_str(), "we");
            if (n_outf) {
                hbuf.resize(kBufSize);
                setvbuf(n_outf, hbuf.data(), _IOFBF, hbuf.size());
            }
        }
        if (n_out < 0 && !n_outf) {
            emsg("fatal: Could not open/create history file {%s} \n", path.c_str());
            hnew_setfail();
            return 0;
        }
        long long size = (hist_ispage() ? hist_diskspace() * 1000LL : hist_current_size()) / 500;
        new_hsize = static_cast<int>(std::clamp<long long>(size, 10000, 600000));
        imsg("hist: new_hist_hash %d\n", new_hsize);
        // With pages the new file becomes the page appended to now, and its
        // index takes the paged form, so that the switch needs no rebuild.
        new_page = hist_ispage() ? hf.current_page_id : -1;
        if (new_page >= 0)
            inew = {7, 7, 7, 7, new_hsize, new_hsize, 0, 0};
        else
            inew = {5, 5, 5, new_hsize, 0, 0};
    }
    size_t tab = text.find('\t');
    if (tab == std::string::npos || tab == 0) return 1;
    if (text[tab - 1] != '>') {
        emsg("hist: Message-id contained rubbish, deleting it {%s} \n", lib_safe(text.c_str() + tab));
        return 1;
    }
    if (new_size + text.size() > new_room) {
        // Its offsets would wrap: the index would send look-ups to other
        // lines. The current history stays, whole.
        emsg("hist: the new history file would pass %llu bytes, more than its index can address, keeping the current one\n",
             new_room);
        hnew_setfail();
        return 0;
    }
    std::string mid = text.substr(0, tab);
    int match = 0;
    int chain = hist_hash(mid.c_str(), new_hsize, &match);
    if (chain < 0 || chain >= new_hsize) emsg("hist: fatal: writing new hash error %d %d %d \n", chain, new_hsize, match);
    hnew_idx_add(chain, new_size, match);
    if (!write_line(text)) {
        filemsg("FATAL Error writing new history file\n");
        hnew_setfail();
        return 0;
    }
    new_size += static_cast<unsigned>(text.size());
    return 1;
}

void hnew_idx_add(int chain, unsigned offset, int match) {
    inew.push_back(chain);
    inew.push_back(static_cast<int>(offset));
    inew.push_back(match);
    if (new_page >= 0) inew.push_back(new_page);
    if (inew.size() > kIdxFlushWords) hnew_idx_flush();
}

void hnew_idx_flush() {
    if (inew.empty()) return;
    int fd = open_log(hpath(kIdxNew).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0770);
    if (fd < 0) {
        emsg("fatal: can't write new history index file\n");
        new_failed = true;
        inew.clear();
        return;
    }
    std::vector<char> buf(inew.size() * 4);
    for (size_t i = 0; i < inew.size(); i++) put32(buf.data() + 4 * i, inew[i]);
    if (!write_all(fd, buf.data(), buf.size())) {
        emsg("fatal: Error writing hist index \n");
        new_failed = true;
    }
    xclose(fd);
    inew.clear();
}

int hnew_close() {
    bool ok = hnew_open && !new_failed;
    hnew_idx_flush();
    if (new_failed) ok = false;
    if (n_outf) {
        if (fclose(n_outf) != 0) ok = false;
        n_outf = nullptr;
    }
    if (n_out >= 0) {
        if (xclose(n_out) != 0) ok = false;
        n_out = -1;
    }
    hnew_open = 0;
    return ok ? 1 : 0;
}

void hnew_setfail() {
    if (n_outf) fclose(n_outf);
    n_outf = nullptr;
    if (n_out >= 0) xclose(n_out);
    n_out = -1;
    inew.clear();
    hnew_open = 0;
    new_page = -1;
    // The lines written so far are gone: neither a later line nor the switch
    // may take the new files for the whole history.
    new_failed = true;
    unlink(hpath(kDatNew).c_str());
    unlink(hpath(kIdxNew).c_str());
}

void hnew_begin() {
    hnew_setfail();
    new_failed = false;
}

void hnew_set_room(unsigned long long bytes) { new_room = bytes ? std::min(bytes, kNewRoom) : kNewRoom; }

int hist_switch() {
    imsgf("hist: History Switch\n");
    if (!hnew_open && !new_failed) {
        // Nothing was kept: the new history is empty.
        FILE *f = fopen(hpath(kDatNew).c_str(), "we");
        if (f) fclose(f);
        hnew_open = 1;
        new_page = -1;
    }
    bool complete = hnew_close() && lib_exists(hpath(kDatNew).c_str());
    // An index that did not get written completely would hide lines: none
    // is better, start-up and hist_init index the file themselves.
    bool index_ok = complete && !new_failed && lib_exists(hpath(kIdxNew).c_str());
    if (!complete) {
        emsg("hist: the new history file is not complete, keeping the current one\n");
        hnew_begin();  // the failed rewrite is over; the next one starts afresh
        return 0;
    }
    hist_close();
    imsgf("hist: Pause readonly servers\n");
    readonly_pause();
    imsgf("hist: Delete old history file(s)\n");
    int waits = 0;
    std::string current = hpath(!hist_ispage()  ? kDat
                                : new_page >= 0 ? page_file(new_page).c_str()
                                                : hf.last_hist_file);
    imsgf("hist: Delete old history index\n");
    if (unlink(hpath(kIdx).c_str()) != 0 && errno != ENOENT) filemsg("hist: 2unable to delete %s \n", "hist.idx");
    imsgf("hist: Delete old history index, completed\n");
    if (!rename_waiting(hpath(kDatNew), current, &waits)) stuck(current);
    if (hist_ispage()) {
        // The new file now holds every line; the other pages go.
        for (int p = 0; p < kHistPages; p++) {
            std::string page = hpath(page_file(p).c_str());
            if (page == current) continue;
            bool ok = remove_waiting(page, &waits);
            imsgf("hist: Delete history file %d, completed %d\n", p, ok ? 0 : -1);
            if (!ok) stuck(page);
            hf.hfiles[p].ord = -1;
        }
        imsgf("hist: Delete old history order\n");
        if (unlink(hpath(kOrd).c_str()) != 0 && errno != ENOENT) filemsg("hist: 2a unable to delete %s \n", "hist.ord");
        imsgf("hist: Delete old history order, completed\n");
        imsgf("hist: Delete old history expire list\n");
        if (unlink(hpath(kExp).c_str()) != 0 && errno != ENOENT) filemsg("hist: 2b unable to delete %s \n", "hist.exp");
        imsgf("hist: Delete old history expire list, completed\n");
    } else {
        imsgf("hist: Delete old history file, completed %d\n", 0);
    }
    if (index_ok && rename(hpath(kIdxNew).c_str(), hpath(kIdx).c_str()) != 0)
        filemsg("hist: unable 4to delete %s \n", kIdxNew);
    if (!index_ok) unlink(hpath(kIdxNew).c_str());
    imsgf("hist: Renames completed\n");
    reopen_after_switch();
    return 1;
}

void hist_delete() {
    emsg("Deleting history file for rebuild, ignore rename warnings\n");
    hist_flush();
    hist_close();
    hnew_setfail();
    readonly_pause();
    int waits = 0;
    for (const char *name : {kDat, kIdx, kOrd, kExp})
        if (!remove_waiting(hpath(name), &waits)) stuck(hpath(name));
    for (int p = 0; p < kHistPages; p++) {
        if (!remove_waiting(hpath(page_file(p).c_str()), &waits)) stuck(hpath(page_file(p).c_str()));
        hf.hfiles[p].ord = -1;
    }
    hx_drop();
    reopen_after_switch();
}

void hist_rebuild() {
    hnew_begin();
    std::unordered_set<std::string> seen;
    int nrec = 0, ndup = 0;
    bool ok = true;
    // Every page, oldest first: the switch keeps only what is written here.
    for (const char *line = hist_line(0); line; line = hist_next()) {
        nrec++;
        const char *tab = strchr(line, '\t');
        if (!tab) {
            emsg("fatal: history file corrupt, no tab found \n");
        } else {
            std::string id(line, std::min<size_t>(static_cast<size_t>(tab - line), 600));
            if (!seen.insert(id).second) {
                if (ndup++ < kDupLogged) emsg("fatal: Duplicate record found, ignoring (should delete) {%s} \n", id.c_str());
            } else if (!hnew_write(line)) {
                ok = false;
                break;
            }
        }
    }
    emsg("hist: Num records %d,  deleted %d \n", nrec, ndup);
    if (!ok) return;
    hist_close();
    hist_switch();
}

// ============================================================================
// Page expiry
// ============================================================================

namespace {
// Builds the line that stays of one line of the oldest page; false when the
// line goes.
bool page_line_keep(const char *line, time_t now, std::string *out) {
    const char *t1 = strchr(line, '\t');
    const char *t2 = t1 ? strchr(t1 + 1, '\t') : nullptr;
    if (!t2) return false;
    const char *list = t2 + 1;
    while (*list == ' ') list++;
    if (!*list) return false;  // already the remember form: its time is up with the page
    out->assign(line, static_cast<size_t>(t2 + 1 - line));
    bool any = false;
    std::string copy = list;
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back(0);
    for (char *save = nullptr, *e = strtok_r(buf.data(), " ", &save); e; e = strtok_r(nullptr, " ", &save)) {
        char *slash = strrchr(e, '/');
        if (!slash) continue;
        *slash = 0;
        int num = atoi(slash + 1);
        int gid = gid_find_g(e);
        int g = group_find(e);
        bool gone = false;
        for (int i = expired_ready ? expired_list[hist_expire_item_hash(gid, num)] : -1; i >= 0;
             i = expired[i].next)
            if (expired[i].grp == gid && expired[i].num == num) {
                expired[i].used = 1;
                gone = true;
                break;
            }
        if (gone) continue;
        if (g < 0 || num < group_getstart(g) || num > group_getend(g)) {
            imsg("%s/%d out of range, skipping history entry\r\n", e, num);
            continue;
        }
        char entry[300];
        snprintf(entry, sizeof entry, "%s%.200s/%d", any ? " " : "", e, num);
        *out += entry;
        any = true;
    }
    if (any) return true;
    int arrived = hist_date_arrived(line);
    return now < static_cast<time_t>(arrived) +
                     static_cast<time_t>(group_expire_policy().expire_getremember()) * 86400;
}

void page_cleanup_fail() {
    hist_close();
    hist_isexpiring = 0;
    hist_open_files(1);
    readonly_unpause();
}
}  // namespace

int hist_expire_oldest_file() {
    hist_flush();
    if (get_expire_mode()) {
        imsg("hist_expire_oldest_file called by spawned expire!\r\n");
        return 0;
    }
    readonly_pause();
    hist_load_file_history();
    int oldest = hist_find_oldest_file();
    if (oldest < 0) {
        hist_guess_file_order();
        oldest = hist_find_oldest_file();
        if (oldest < 0) vopal_exit("Failed to find oldest history\n", __FILE__, __LINE__);
    }
    imsg("Oldest file: hist%04d.dat\n", oldest);
    int newest = hist_find_age(hf.file_count);
    if (oldest == newest || hf.file_count <= 1) {
        wmsg("expire: On first page so no oldest history to expire\n");
        readonly_unpause();
        return 1;
    }
    hist_close();
    hist_open_files(0);
    hist_isexpiring = 1;
    int in = hist_raw_open(kIdx, O_RDONLY, 0);
    char head[32];
    int version = 7, size = hist_size;
    bool head_ok = false;
    if (in < 0) {
        wmsg("Cannot open existing (%s)\n", hpath(kIdx).c_str());
    } else if (read(in, head, 32) != 32) {
        wmsg("Could not read header from (%s)\n", hpath(kIdx).c_str());
    } else {
        version = get32(head);
        size = get32(head + 16);
        head_ok = size > 0;
    }
    int out = head_ok ? hist_raw_open(kIdxNew, O_WRONLY | O_CREAT | O_TRUNC, 0770) : -1;
    if (head_ok && out < 0) filemsg("Cannot write to (%s) FATAL ERROR\n", hpath(kIdxNew).c_str());
    if (!head_ok || out < 0) {
        if (in >= 0) hist_raw_close(in);
        page_cleanup_fail();
        return 1;
    }
    hist_open_expired_list();
    bool write_ok = true;
    char nhead[32];
    for (int i = 0; i < 4; i++) put32(nhead + 4 * i, version);
    for (int i = 4; i < 8; i++) put32(nhead + 4 * i, size);
    write_ok = write_all(out, nhead, 32);
    const int rec = version == 7 ? 16 : 12;
    std::vector<char> buf(static_cast<size_t>(rec) * 1000);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i + rec <= n; i += rec)
            if (rec != 16 || get32(buf.data() + i + 12) != oldest)
                if (!write_all(out, buf.data() + i, static_cast<size_t>(rec))) {
                    emsg("History idx write failed, FATAL ERROR\n");
                    write_ok = false;
                }
    }
    hist_raw_close(in);
    imsg("hist_expire_oldest_file: Index expire done\n");
    imsg("hist_expire_oldest_file: Now scanning history file %d\n", oldest);
    time_t now = hist_now();
    unsigned pos = 0;
    for (;;) {
        int fd = hist_handle_of(oldest);
        const char *line = fd >= 0 ? hr_line_at(fd, pos) : nullptr;
        if (!line) break;
        pos = hist_upto();
        std::string kept;
        if (!page_line_keep(line, now, &kept)) continue;
        std::string mid = hist_mid(kept.c_str());
        kept += '\n';
        int page_before = hf.current_page_id;
        unsigned at = hf.file_size;
        if (!hist_append(kept.c_str())) {
            emsg("History idx write failed, FATAL ERROR\n");
            write_ok = false;
            break;
        }
        if (hf.current_page_id != page_before) at = 0;
        int match = 0;
        int chain = hist_hash(mid.c_str(), size, &match);
        char r[16];
        put32(r, chain);
        put32(r + 4, static_cast<int>(at));
        put32(r + 8, match);
        put32(r + 12, hf.current_page_id);
        if (!write_all(out, r, 16)) {
            emsg("History idx write failed, FATAL ERROR\n");
            write_ok = false;
        }
    }
    hist_raw_close(out);
    hist_save_expired_list();
    hist_expire_list_free();
    hist_close();
    if (!write_ok) {
        // The oldest page stays; its lines kept so far are in the newest
        // page a second time, which look-ups take in their stride.
        unlink(hpath(kIdxNew).c_str());
        hist_isexpiring = 0;
        hist_init();
        readonly_unpause();
        return 1;
    }
    for (Hfile &h : hf.hfiles) {
        if (h.ord == 1) h.ord = -1;
        else if (h.ord > 1) h.ord--;
    }
    hf.file_count--;
    hist_save_file_order();
    std::string gone = hpath(page_file(oldest).c_str());
    if (unlink(gone.c_str()) != 0 && errno != ENOENT)
        vopal_exit("hist: Failed to delete oldest history file\n", __FILE__, __LINE__);
    if (rename(hpath(kIdxNew).c_str(), hpath(kIdx).c_str()) != 0) filemsg("hist: cannot rename %s\n", kIdxNew);
    hist_isexpiring = 0;
    hist_init();
    readonly_unpause();
    return 1;
}

int hist_expire_item_hash(int gid, int num) { return chain_of(gid, num); }

void hist_expire_item_add(int gid, int num) {
    if (!expired_ready) hist_expire_list_free();
    int h = chain_of(gid, num);
    expired.push_back(Exp{gid, num, 0, expired_list[h]});
    expired_list[h] = static_cast<int>(expired.size()) - 1;
}

int hist_open_expired_list() {
    hist_expire_list_free();
    FILE *f = fopen(hpath(kExp).c_str(), "rbe");
    if (!f) return -1;
    int32_t pair[2];
    while (fread(pair, sizeof pair, 1, f) == 1) hist_expire_item_add(pair[0], pair[1]);
    fclose(f);
    return 1;
}

int hist_save_expired_list() {
    std::string path = hpath(kExp), tmp = path + "_new";
    FILE *f = fopen(tmp.c_str(), "wbe");
    if (!f) return 0;
    bool ok = true;
    for (const Exp &e : expired) {
        if (e.used) continue;
        int32_t pair[2] = {e.grp, e.num};
        if (fwrite(pair, sizeof pair, 1, f) != 1) ok = false;
    }
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

void hist_expire_list_free() {
    std::vector<Exp>().swap(expired);
    for (int &h : expired_list) h = -1;
    expired_ready = true;
}
