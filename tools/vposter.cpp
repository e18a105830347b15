// vposter.cpp: the directory poster (vposter.h): the command line, the log in
// the watched directory, and the passes that post *.itm files and offer the
// articles of *.bag rnews batches.
//
// The log "%s/%s.log" (directory, server address with ".", "+", "-" and ":"
// as "_"): each line is "DD HH:MM:SS text". emsg and wmsg also print the
// text on standard output.
//
// Names: an article being posted is renamed from name.itm to name.tmp and
// a batch found invalid to name.failed, both in the same directory and with
// the file's own letter case: on this system a lower-cased path names
// another file. Suffixes are matched without regard to case, so the
// NEWSnnnn.BAG batches of pushout -uucp are found.
#include "tools/vposter.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/sary.h"
#include "lib/words.h"
#include "tools/toollog.h"

PosterOpts vp;

namespace {

constexpr long long kDefaultMax = 900000;  // fixed: the default -max_size
constexpr int kReplyLine = 500;            // fixed: a reply line
constexpr int kReplyWait = 10000;          // ms a reply may take
constexpr int kFlushRounds = 10000;        // fixed: rounds to write out a queued article
constexpr int kPassEvery = 10;             // seconds between passes
constexpr const char *kBuiltinDir = "/var/spool/vopal/vposter";
constexpr const char *kBuiltinServer = "127.0.0.1:119";

char log_path[1200];

// ---- Log ---------------------------------------------------------------------------------

void log_line(const char *text) {
    FILE *f = log_path[0] ? fopen(log_path, "ae") : nullptr;
    if (!f) return;
    time_t t = lib_time();
    struct tm tm{};
    localtime_r(&t, &tm);
    fprintf(f, "%02d %02d:%02d:%02d %s", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
    fclose(f);
}

void log_sink(int level, const char *text, const char *syserr, int) {
    switch (level) {
    case TL_DEBUG:
        return;
    case TL_INFO:
    case TL_INFOF:
        log_line(text);
        return;
    case TL_FILE:
        printf("File error: %s ", syserr);
        break;
    case TL_FILEINFO: {
        std::string both = std::string("(") + syserr + ") " + text;
        fputs(both.c_str(), stdout);
        fflush(stdout);
        log_line(both.c_str());
        return;
    }
    default:
        break;
    }
    fputs(text, stdout);
    fflush(stdout);
    log_line(text);
}

// ---- Connection --------------------------------------------------------------------------

// Reply lines of the one connection; bytes after a line wait for the next.
struct Conn {
    int ch = -1;
    std::string pending;
};

// The next reply line without its line end (at most kReplyLine characters);
// false when the server closed or said nothing within kReplyWait.
bool read_reply(Conn &c, char *line) {
    for (;;) {
        size_t nl = c.pending.find('\n');
        if (nl != std::string::npos) {
            std::string l = c.pending.substr(0, nl);
            c.pending.erase(0, nl + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            ncpy(line, l.c_str(), kReplyLine);
            return true;
        }
        if (c.pending.size() > kReplyLine * 4) return false;  // no server talks like that
        char buf[kReplyLine + 1];
        char reason[256];
        int n = nntp_read_timed(c.ch, buf, kReplyLine, kReplyWait, reason);
        if (n <= 0) return false;
        c.pending.append(buf, static_cast<size_t>(n));
    }
}

int code_of(const char *line) {
    int code = 0;
    std::from_chars(line, line + strnlen(line, 3), code);
    return code;
}

void put(Conn &c, const char *text, size_t len) { nntp_write_fast(c.ch, text, static_cast<int>(len)); }
void put(Conn &c, const std::string &s) { put(c, s.data(), s.size()); }

// Writes out what is queued; false when the connection broke.
bool flush(Conn &c) {
    for (int i = 0; i < kFlushRounds; i++) {
        if (!nntp_isopen(c.ch)) return false;
        if (nntp_write_flush(c.ch)) return true;
    }
    return nntp_outsz(c.ch) == 0;
}

// ---- Files ---------------------------------------------------------------------------------

bool has_suffix(const char *name, const char *suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n > s && strcasecmp(name + n - s, suffix) == 0;
}

// The path with its suffix (the last ".") replaced.
std::string with_suffix(const std::string &path, const char *suffix) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + suffix;
    return path.substr(0, dot) + suffix;
}

// The directory's entries with the suffix, in listing order.
std::vector<std::string> list_files(const char *suffix) {
    std::vector<std::string> out;
    Sary a = s_alloc();
    s_wild(a, vp.dir, "*");
    for (int i = 0; i < s_len(a); i++)
        if (has_suffix(s_line(a, i), suffix)) out.push_back(std::string(vp.dir) + "/" + s_line(a, i));
    s_free(a);
    return out;
}

// One line of a file without its line end; false at the end.
// The next line without its LF or CR LF end; *raw, when asked, is its
// length in the file with the end, which batch counts are made of.
bool next_line(FILE *f, std::string &l, long long *raw = nullptr) {
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, f);
    if (n < 0) {
        free(buf);
        return false;
    }
    l.assign(buf, static_cast<size_t>(n));
    free(buf);
    if (raw) *raw = n;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return true;
}

// The text of an .itm file in transfer form; false when over max (long
// stops reading there).
bool read_item(FILE *f, std::string &text) {
    std::string l;
    while (next_line(f, l)) {
        text += l;
        text += "\r\n";
        if (static_cast<long long>(text.size()) > vp.max_size) return false;
    }
    return true;
}

// ---- Batches ---------------------------------------------------------------------------------

enum Offer { OFFER_OK, OFFER_STOP };

// Offers one article of a batch by IHAVE.
Offer offer(Conn &c, const std::string &mid, const std::string &text) {
    char line[kReplyLine + 1];
    if (mid.empty()) {
        emsg("Transfer failed: %s %s\n", "(no Message-ID)", "");
        return OFFER_OK;
    }
    put(c, "ihave " + mid + "\r\n");
    if (!flush(c) || !read_reply(c, line)) {
        emsg("Error:2 channel closed\n");
        return OFFER_STOP;
    }
    int code = code_of(line);
    if (code == 436) {
        imsg("Try later %s %s\n", mid.c_str(), line);
        return OFFER_STOP;
    }
    if (code != 335) {
        imsg("Transfer failed: %s %s\n", mid.c_str(), line);
        return OFFER_OK;
    }
    put(c, text);
    put(c, ".\r\n", 3);
    if (!flush(c) || !read_reply(c, line)) {
        emsg("Error:4 channel closed\n");
        return OFFER_STOP;
    }
    code = code_of(line);
    if (code == 235) {
        imsg("Sent ok %s \n", mid.c_str());
        return OFFER_OK;
    }
    if (code == 436) {
        imsg("Try later %s\n", mid.c_str());
        return OFFER_STOP;
    }
    imsg("Transfer failed: %s\n", line);
    return OFFER_OK;
}

// The message-id of a Message-ID header line, "" for another line.
std::string header_mid(const std::string &l) {
    if (l.size() <= 11 || strncasecmp(l.c_str(), "Message-ID:", 11) != 0) return "";
    std::string v = l.substr(11);
    size_t b = v.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    v = v.substr(b);
    v.resize(strcspn(v.c_str(), " \t"));
    return v;
}

}  // namespace

int vposter_args(int argc, char **argv) {
    vp.max_size = kDefaultMax;
    if (argc < 2) return 0;
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        bool more = i + 1 < argc;
        if (strcmp(w, "-to") == 0 && more)
            ncpy(vp.to, argv[++i], sizeof vp.to - 1);
        else if (strcmp(w, "-dir") == 0 && more)
            ncpy(vp.dir, argv[++i], sizeof vp.dir - 1);
        else if (strcmp(w, "-once") == 0)
            vp.once = 1;
        else if (strcmp(w, "-max_size") == 0 && more)
            vp.max_size = atoll(argv[++i]);
        else if (strncmp(w, "-c", 2) == 0 && more)
            ncpy(vp.conf, argv[++i], sizeof vp.conf - 1);
    }
    return 1;
}

void vposter_log_open() {
    char name[sizeof vp.to];
    ncpy(name, vp.to, sizeof name - 1);
    for (char *p = name; *p; p++)
        if (strchr(".+-:/", *p)) *p = '_';  // "/" too: the name stays in the directory
    snprintf(log_path, sizeof log_path, "%s/%s.log", vp.dir, name);
    toollog_set(log_sink);
}

const char *vposter_log_name() { return log_path; }

int send_item(int ch, const char *path) {
    Conn c;
    c.ch = ch;
    std::string tmp = with_suffix(path, ".tmp");
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) emsg("Couldn't remove (%s) %s\n", tmp.c_str(), strerror(errno));
    if (rename(path, tmp.c_str()) != 0) {
        emsg("Couldn't rename (%s)  (%s) %s\n", path, tmp.c_str(), strerror(errno));
        return 1;
    }
    FILE *f = fopen(tmp.c_str(), "re");
    if (!f) {
        emsg("Couldn't read {%s} (%s)\n", tmp.c_str(), strerror(errno));
        return 1;
    }
    std::string text;
    bool fits = read_item(f, text);
    fclose(f);
    if (!fits) {
        emsg("ARticle is too large\n");
        unlink(tmp.c_str());
        return 1;
    }
    char line[kReplyLine + 1];
    put(c, "post\r\n", 6);
    if (!flush(c) || !read_reply(c, line)) {
        emsg("Error:2 channel closed\n");
        return 0;
    }
    if (code_of(line) != 340) {
        emsg("Error:3 %s\n", line);
        return 1;
    }
    put(c, text);
    put(c, ".\r\n", 3);
    if (!flush(c) || !read_reply(c, line)) {
        emsg("Error:4 channel closed\n");
        return 0;
    }
    if (code_of(line) != 240) {
        emsg("Error:5 %s\n", line);
        return 1;
    }
    imsg("Article successfully posted :-) \n");
    unlink(tmp.c_str());
    return 1;
}

int send_bag(int ch, const char *path) {
    Conn c;
    c.ch = ch;
    FILE *f = fopen(path, "re");
    if (!f) {
        emsg("Couldn't read {%s} \n", path);
        return 1;
    }
    std::string l, text, mid;
    long long left = 0, raw = 0;
    bool inside = false, header = false, stopped = false, invalid = false;
    while (!stopped && next_line(f, l, &raw)) {
        if (!inside) {
            if (l.compare(0, 8, "#! rnews") != 0) {
                emsg("Invalid header record, %s\n", l.c_str());
                invalid = true;
                break;
            }
            left = l.size() > 9 ? atoll(l.c_str() + 9) : 0;
            text.clear();
            mid.clear();
            inside = header = true;
            if (left > 0) continue;
        } else {
            left -= raw;
            if (left < 0) emsg("hlen = %lld, thats odd: %s\n", left, l.c_str());
            if (l.empty()) header = false;
            if (header && mid.empty()) mid = header_mid(l);
            if (!l.empty() && l[0] == '.') text += '.';
            text += l;
            text += "\r\n";
        }
        if (left <= 0) {
            inside = false;
            if (offer(c, mid, text) == OFFER_STOP) stopped = true;
        }
    }
    fclose(f);
    if (invalid) {
        std::string failed = with_suffix(path, ".failed");
        if (rename(path, failed.c_str()) != 0) emsg("Couldn't rename (%s)  (%s) %s\n", path, failed.c_str(), strerror(errno));
        return 1;
    }
    if (stopped) return nntp_isopen(ch);
    unlink(path);
    return 1;
}

int wild_send() {
    std::vector<std::string> files = list_files(".itm");
    bool items = !files.empty();
    if (!items) files = list_files(".bag");  // batches only when no single article waits
    if (files.empty()) return 0;
    Conn c;
    c.ch = nntp_open(vp.to);
    if (c.ch < 0) {
        emsg("Couldn't open nntp to == {%s}\n", vp.to);
        return 0;
    }
    char line[kReplyLine + 1];
    int handled = 0;
    if (!read_reply(c, line)) {
        emsg("Error:1 channel closed\n");
    } else if (code_of(line) != 200) {
        emsg("Error, posting not ok: %s\n", line);
    } else {
        for (const std::string &p : files) {
            imsg("Processing %s \n", p.c_str());
            int alive = items ? send_item(c.ch, p.c_str()) : send_bag(c.ch, p.c_str());
            handled++;
            if (!alive || !nntp_isopen(c.ch)) break;
        }
        if (nntp_isopen(c.ch)) {
            put(c, "quit\r\n", 6);
            if (!flush(c) || !read_reply(c, line)) emsg("quit failed \n");
        }
    }
    if (nntp_isopen(c.ch)) nntp_doclose(c.ch);
    return handled;
}

int vposter_main(int argc, char **argv) {
    if (!vposter_args(argc, argv)) {
        printf("Usage: vposter -to host[:port] -dir directory [-once]\n");
        ncpy(vp.dir, kBuiltinDir, sizeof vp.dir - 1);
        ncpy(vp.to, kBuiltinServer, sizeof vp.to - 1);
    }
    // The poster itself uses no setting: -c is read only when given.
    if (vp.conf[0]) config_set_path(vp.conf);
    else config_load_defaults();
    vposter_log_open();  // before the start-up, whose messages go to the log too
    nntp_alwaysblock();
    nntp_startup();
    imsg("Service started {%s} {%s} \n", vp.dir, vp.to);
    for (;;) {
        wild_send();
        if (vp.once) break;
        for (int i = 0; i < kPassEvery; i++) sleep(1);
    }
    imsg("Service exiting\n");
    return 0;
}
