// fts_expire.cpp: expiry of the full-text index (ftslib.h), run by the
// writer's background work when the server's expiry left expire.del.
// Builds the next generation (words_n.fts, groups_n.fts, point_n.fts) from
// the dictionary without the expired articles and the over-common words,
// then swaps: the current files become the _o generation and the new ones
// take the current names. The current files never disappear during the
// swap: each is linked to its _o name and the new file renamed over it.
// Until the swap the current generation stays valid; a rebuild that fails
// before it reloads the dictionary from the current words.fts, so that the
// writer goes on with records that describe the files on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "lib/emsg.h"
#include "server/fts/fts_int.h"

using namespace ftsint;

namespace {

constexpr int kLineMax = 589;        // characters of an expire.do line read
constexpr int kRenameTries = 100;    // a reader may hold a file a moment
constexpr int kGidSane = 32000;      // higher index group numbers count as damage

std::unordered_map<long long, bool> dels;  // (gid, num) -> a posting of it was met

long long del_key(int gid, int num) {
    return (static_cast<long long>(gid) << 32) | static_cast<unsigned>(num);
}

int to_int(const char *s, bool *ok) {
    int n = 0;
    auto r = std::from_chars(s, s + strlen(s), n);
    *ok = r.ec == std::errc() && r.ptr != s;
    return n;
}

void remove_warn(const char *name, const char *fmt) {
    const char *path = fts_dir(name);
    if (unlink(path) != 0 && errno != ENOENT) emsg(fmt, path);
}

bool exists(const char *name) { return access(fts_dir(name), F_OK) == 0; }

bool rename_retry(const char *from, const char *to) {
    for (int i = 0; i < kRenameTries; i++) {
        if (i > 0) {
            emsg("Attempting rename again %s -> %s \n", from, to);
            sleep(1);
        }
        if (rename(from, to) == 0) return true;
        emsg("Rename failed\n");
        if (access(from, F_OK) != 0) return false;
    }
    return false;
}

// One file of the swap: cur -> old (kept), neu -> cur.
bool swap_one(const char *cur, const char *old, const char *neu, const char *warn) {
    char c[600], o[600], n[600];
    snprintf(c, sizeof c, "%s", fts_dir(cur));
    snprintf(o, sizeof o, "%s", fts_dir(old));
    snprintf(n, sizeof n, "%s", fts_dir(neu));
    if (unlink(o) != 0 && errno != ENOENT) emsg(warn, o, strerror(errno));
    if (access(c, F_OK) == 0 && link(c, o) != 0) {
        if (!rename_retry(c, o) && access(c, F_OK) == 0) {
            emsg("Unable to rename {%s} {%s} \n", c, o);
            return false;
        }
    }
    if (!rename_retry(n, c)) {
        emsg("Fatal: Unable to rename {%s} {%s} \n", n, c);
        return false;
    }
    return true;
}

void read_expire_list(FILE *f) {
    char line[kLineMax + 2];
    while (fgets(line, sizeof line, f)) {
        char *save = nullptr;
        char *group = strtok_r(line, " \t\r\n", &save);
        char *number = strtok_r(nullptr, " \t\r\n", &save);
        if (!group || !number) continue;
        int gid = fts_group_find(group);
        bool ok;
        int num = to_int(number, &ok);
        if (gid >= 0 && ok) fts_mark_del(gid, num);
    }
}

void reload_dictionary() {
    dict_clear();
    fts_read_words();
}

// Copies the word's surviving postings into the new point file.
void rebuild_word(MWORD *w, int nfd, long long *nend, long long limit) {
    std::vector<Posting> list;
    fts_read(fs.point_fd, w->start, list);
    int c = static_cast<int>(list.size());
    if (c > fs.total_items) fs.total_items = c;
    w->start = w->upto = -1;
    if (c > limit) {
        char word[kFtsWordLen + 1];
        memcpy(word, w->word, kFtsWordLen);
        word[kFtsWordLen] = '\0';
        emsg("Forgetting word {%s} used %d/%d times %d%% max=%d\n", word, c, fs.total_items,
             static_cast<int>(c * 100LL / fs.total_items), static_cast<int>(limit));
        return;
    }
    std::vector<Posting> kept;
    for (const Posting &p : list)
        if (!fts_is_del(p.gid, p.num)) kept.push_back(p);
    if (!kept.empty()) chunk_write(nfd, nend, w, kept);
}

}  // namespace

void fts_expire() {
    emsg("Expire starts\n");
    fts_open();
    fts_word_open();
    if (fs.ncached > 0) fts_cache_write();
    fts_flush_files();
    fts_open();
    fts_word_open();
    // A list left by an interrupted run goes first; a new expire.del waits
    // for the next pass instead of replacing it.
    if (!exists("expire.do") && exists("expire.del")) {
        char from[600];
        snprintf(from, sizeof from, "%s", fts_dir("expire.del"));
        if (rename(from, fts_dir("expire.do")) != 0) emsg("Rename failed %s %s\n", from, fts_dir("expire.do"));
    }
    FILE *f = fopen(fts_dir("expire.do"), "re");
    if (!f) {
        emsg("Expire nothing to process\n");
        emsg("No file to expire at the moment {%s}\n", fts_dir("expire.do"));
        return;
    }
    read_expire_list(f);
    fclose(f);
    emsg("Expire point file\n");
    fts_expire_point();
    emsg("Expire free del\n");
    fs.total_items -= fts_del_count();
    if (fs.total_items < 0) fs.total_items = 0;
    fts_free_del();
    append_total();
    emsg("Expire remove \n");
    const char *done = fts_dir("expire.do");
    if (unlink(done) != 0) emsg("Couldn't remove file {%s} \n", done);
}

void fts_mark_del(int gid, int num) {
    if (gid < 0 || num < 0) {
        emsg("fts_mark_del: %d %d\n", gid, num);
        return;
    }
    dels.emplace(del_key(gid, num), false);
}

int fts_is_del(int gid, int num) {
    if ((gid > kGidSane && gid < kGidLimit) || (gid > fs.next_gid && gid < kGidLimit) || gid < 0 ||
        num < -2) {
        emsg("fts_is_del: %d %d\n", gid, num);
        return 1;
    }
    auto it = dels.find(del_key(gid, num));
    if (it == dels.end()) return 0;
    it->second = true;
    return 1;
}

int fts_del_count() {
    int n = 0;
    for (auto &[key, used] : dels) n += used;
    return n;
}

void fts_free_del() { dels.clear(); }

int fts_expire_point() {
    long long limit = atoll(fts_ini(I_WORD_MAX)) * fs.total_items / 100;
    if (limit < 100) limit = 100;
    remove_warn("switch.fts", "Warning only, Unable to remove {%s} \n");
    remove_warn("words_o.fts", "Warning only, Unable to remove {%s} \n");
    remove_warn("groups_o.fts", "Warning only, Unable to remove {%s} \n");
    remove_warn("point_o.fts", "WarningA only, Unable to remove {%s} \n");
    if (fs.point_fd < 0) return 0;  // the postings could not be read: keep them all
    char npath[600];
    snprintf(npath, sizeof npath, "%s", fts_dir("point_n.fts"));
    int nfd = open(npath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (nfd < 0) {
        emsg("Could not open %s\n", npath);
        return 0;
    }
    long long nend = 0;
    each_word([&](MWORD *w) { rebuild_word(w, nfd, &nend, limit); });
    close(nfd);
    emsg("Write words\n");
    char wpath[600], gpath[600];
    snprintf(wpath, sizeof wpath, "%s", fts_dir("words_n.fts"));
    snprintf(gpath, sizeof gpath, "%s", fts_dir("groups_n.fts"));
    bool ok = fts_write_words(wpath);
    if (ok) {
        emsg("write groups \n");
        ok = fts_write_group(gpath);
    }
    if (!ok) {
        reload_dictionary();
        return 0;
    }
    emsg("rename both\n");
    fts_flush_files();
    if (!fts_rename_both()) {
        emsg("fts: the swap of the index generations failed; finish it by hand (the _n files "
             "replace the current ones) before the writer is started again\n");
        exit(1);
    }
    make_marker("switch.fts", "Time to switch to new versions of fts files due to expire\n");
    emsg("Switch scheduled\n");
    return 1;
}

int fts_write_words(const char *path) {
    FILE *f = fopen(path, "we");
    if (!f) {
        emsg("Could not open %s\n", path);
        return 0;
    }
    int off = 0;
    bool ok = true;
    each_word([&](MWORD *w) {
        unsigned char rec[kWordRec];
        w->wstart = off;
        put_word(rec, *w);
        ok = ok && fwrite(rec, 1, kWordRec, f) == kWordRec;
        off += kWordRec;
    });
    if (fclose(f) != 0 || !ok) {
        emsg("fts: writing %s failed\n", path);
        return 0;
    }
    return 1;
}

int fts_write_group(const char *path) {
    FILE *f = fopen(path, "we");
    if (!f) {
        emsg("Cannot read groups\n");
        return 0;
    }
    bool ok = true;
    for (Group *head : fs.groups) {
        for (Group *g = head; g && ok; g = g->next) {
            if (fprintf(f, "%s:%d:%d\n", g->name.c_str(), g->idx, 0) < 0) {
                emsg("Error writing groups.new file\n");
                ok = false;
            }
        }
    }
    if (fs.total_items < 0) emsg("Panic write_group \n");
    if (ok && fprintf(f, "total_items:%d:%d\n", fs.total_items, fs.total_items) < 0) {
        emsg("Error writing groups.new file\n");
        ok = false;
    }
    if (fclose(f) != 0 && ok) {
        emsg("Error writing groups.new file\n");
        ok = false;
    }
    return ok;
}

int fts_rename_both() {
    fts_flush_files();
    if (!swap_one("words.fts", "words_o.fts", "words_n.fts", "Warning only, Unable to remove {%s} %s\n"))
        return 0;
    if (!swap_one("groups.fts", "groups_o.fts", "groups_n.fts", "Warning only, Unable to remove {%s} %s\n"))
        return 0;
    return swap_one(fs.pointname, "point_o.fts", "point_n.fts", "WarningB only, Unable to remove {%s} %s\n");
}
