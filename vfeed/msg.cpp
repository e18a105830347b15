// msg.cpp: the feeder daemons' main log and vfeed's site logs.
// Owns the open main log, the count of bytes written to it (starting at the
// file's size when opened) and vfeed's current site context. The site log
// handle belongs to the site; this file only writes to it. vudp also echoes
// errors, and in debug mode every line, on standard output.

#include "vfeed/msg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "vfeed/ini.h"
#include "vfeed/lib.h"

namespace vfeed {

namespace {

constexpr int kTextMax = 999;               // characters of one message
constexpr long long kVfeedLogMax = 200000;  // bytes before vfeed.log starts afresh
constexpr long long kVudpLogMax = 500000;   // bytes before vudp.log starts afresh
constexpr int kDataHead = 100, kDataTail = 50, kDataShort = 400;  // dmsg_data's excerpt

FILE *logf;
long long written;
const char *ctx_site;
FILE **ctx_flog;
int ctx_link;

const char *log_name() { return lib_isvudp() ? "vudp.log" : "vfeed.log"; }

int line_to(FILE *f, const char *text) {
    const char *when = lib_showtime();
    if (lib_isvudp()) return fprintf(f, "%.19s %s", when, text);
    return fprintf(f, "%.19s %s:%d %s", when, ctx_site ? ctx_site : "(main)", ctx_link, text);
}

FILE *site_log() { return ctx_site && ctx_flog ? *ctx_flog : nullptr; }

}  // namespace

void imsg_open() {
    imsg_close();
    const char *path = file_log(log_name());
    logf = fopen(path, "ae");
    if (!logf) {
        printf("Unable to open (%s) (%s) \n", path, strerror(errno));
        written = 0;
        return;
    }
    written = file_size(logf);
}

void imsg_close() {
    if (logf) fclose(logf);
    logf = nullptr;
}

int msg_debug() { return ini_true(I_VFEED_DEBUG); }

void imsg_log(const char *text) {
    if (!logf) return;
    int n = line_to(logf, text);
    if (n > 0) written += n;
    if (msg_debug()) fflush(logf);
}

void imsg_flog(FILE *f, const char *text) {
    if (f) line_to(f, text);
}

void imsg_flush() {
    if (!logf) return;
    fflush(logf);
    if (written <= (lib_isvudp() ? kVudpLogMax : kVfeedLogMax)) return;
    fclose(logf);
    logf = nullptr;
    unlink(file_log(log_name()));
    imsg_open();
}

void emsg(const char *fmt, ...) {
    char text[kTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (!lib_isvudp()) {
        imsg_log(text);
        return;
    }
    fputs(text, stdout);
    char line[kTextMax + 8];
    snprintf(line, sizeof line, "error: %s", text);
    imsg_log(line);
    if (msg_debug()) fputs(text, stdout);
    imsg_flush();
}

void imsg(const char *fmt, ...) {
    char text[kTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (lib_isvudp() && msg_debug()) fputs(text, stdout);
    imsg_log(text);
}

void dmsg(const char *fmt, ...) {
    bool debug = msg_debug();
    FILE *sl = lib_isvudp() ? nullptr : site_log();
    if (!debug && !sl) return;  // the costly formatting only when a line is wanted
    char text[kTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (sl) imsg_flog(sl, text);
    if (!debug) return;
    if (lib_isvudp()) fputs(text, stdout);
    imsg_log(text);
}

void imsg_feed(const char *site, FILE **flog, int link) {
    ctx_site = site;
    ctx_flog = site ? flog : nullptr;
    ctx_link = site ? link : 0;
}

void dmsg_data(const char *data, int len) {
    FILE *sl = lib_isvudp() ? nullptr : site_log();
    if (!sl || len < 0) return;
    char head[40];
    snprintf(head, sizeof head, "Sent %d bytes\n", len);
    imsg_flog(sl, head);
    if (len < kDataShort || ini_true(I_VFEED_DATA)) {
        fwrite(data, 1, (size_t)len, sl);
        return;
    }
    fwrite(data, 1, kDataHead, sl);
    fputs("\n..(data skipped)...\n", sl);
    fwrite(data + len - kDataTail, 1, kDataTail, sl);
}

}  // namespace vfeed
