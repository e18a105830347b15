// msglog.cpp: the accept and reject log.
//
// Before touching it: the in-lines go through inmsg (level info and above),
// so they are cut to 200 characters like every log line; vopal.rej takes the
// whole reason. vopal.rej is opened for appending on the first rejection and
// stays open (buffered) until rej_flush, which the background tick reaches
// through emsg_flush every few seconds.
#include "lib/msglog.h"

#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lib/conf.h"
#include "lib/hooks.h"
#include "lib/path.h"

namespace {

constexpr int kFieldSize = 101;       // source, message-id, group: 100 characters
constexpr int kReasonSize = 600;      // a reason: 599 characters
constexpr int kRejectTooLong = 1900;  // a longer formatted reason logs an error first
constexpr int kOkTooLong = 1000;
constexpr int kPathSize = 300;
constexpr int kGenerations = 4;  // vopal.rej and vopal2.rej .. vopal4.rej (fixed)
constexpr int kLineText = 600;   // inmsg's text: 599 characters (fixed)

char m_ipname[kFieldSize];
char m_mid[kFieldSize];
char m_group[kFieldSize];
int m_len;
char cur_reason[kReasonSize];
FILE *rej_f;

void set_field(char *field, const char *text) {
    size_t n = text ? strnlen(text, kFieldSize - 1) : 0;
    memcpy(field, text ? text : "", n);
    field[n] = '\0';
}

// Formats the reason on one line; one that would have been longer than
// limit first logs the error too_long.
void format_reason(char *buf, int limit, const char *too_long, const char *fmt, va_list ap) {
    // Most reasons are fixed texts: copied as vsnprintf would give them.
    int n;
    if (!strchr(fmt, '%')) {
        n = static_cast<int>(strlen(fmt));
        int keep = n < kReasonSize - 1 ? n : kReasonSize - 1;
        memcpy(buf, fmt, keep);
        buf[keep] = '\0';
    } else {
        n = vsnprintf(buf, kReasonSize, fmt, ap);
    }
    if (n < 0) buf[0] = '\0';
    for (char *p = buf; *p; p++)
        if (*p == '\r' || *p == '\n') *p = ' ';
    if (n > limit) emsg("%s", too_long);
}

// The in-line of the pieces, as inmsg would format them with "%s" each: one
// line for every article taken or refused, so it is joined, not formatted.
// The pieces are bounded (fields of 100, a reason of 599), far below the
// length that would log an error first.
void in_line(std::initializer_list<const char *> pieces) {
    if (debug_lvl_get() < D_INFO) return;
    char buf[kLineText];
    size_t n = 0;
    for (const char *p : pieces) {
        size_t len = strnlen(p, sizeof buf);
        if (len > sizeof buf - 1 - n) len = sizeof buf - 1 - n;
        memcpy(buf + n, p, len);
        n += len;
    }
    buf[n] = '\0';
    emsg_do(D_IN, buf);
}

// vopal.rej for n = 1, vopal<n>.rej above.
void rej_name(int n, char *out) {
    char name[32];
    if (n == 1)
        snprintf(name, sizeof name, "%s", "vopal.rej");
    else
        snprintf(name, sizeof name, "vopal%d.rej", n);
    snprintf(out, kPathSize, "%s", file_log(name));
}

void append_reject(const char *reason) {
    if (!rej_f) {
        char path[kPathSize];
        rej_name(1, path);
        rej_f = fopen(path, "ae");
        if (!rej_f) {
            filemsg("Could not append to %s\n", path);
            return;
        }
    }
    fprintf(rej_f, "%s reject: %s: %s: %s: %s %d\n", emsg_time(), reason, m_ipname, m_group, m_mid,
            m_len);
}

}  // namespace

void msg_from(const char *source) {
    set_field(m_ipname, source);
    m_mid[0] = '\0';
    m_group[0] = '\0';
    m_len = 0;
}

void msg_id(const char *mid) { set_field(m_mid, mid); }

void msg_group(const char *group) { set_field(m_group, group); }

void msg_setlen(int len) { m_len = len; }

void msg_show(const char *text) { snprintf(cur_reason, sizeof cur_reason, "%s", text ? text : ""); }

const char *msg_reason() { return cur_reason; }

void msg_reject(const char *fmt, ...) {
    char reason[kReasonSize];
    va_list ap;
    va_start(ap, fmt);
    format_reason(reason, kRejectTooLong, "fatal: msg_reject message too long\n", fmt, ap);
    va_end(ap);
    lib_hooks.post_seterr(reason);
    in_line({"reject: ", reason, ": ", m_ipname, ": ", m_group, ": ", m_mid, "\n"});
    if (config_true(C_LOG_REJ)) append_reject(reason);
}

void msg_ok(const char *fmt, ...) {
    char reason[kReasonSize];
    va_list ap;
    va_start(ap, fmt);
    format_reason(reason, kOkTooLong, "Fatal: msg_ok is too long \n", fmt, ap);
    va_end(ap);
    char len[16];
    *std::to_chars(len, len + sizeof len - 1, m_len).ptr = '\0';
    in_line({"ok: ", reason, ": ", m_ipname, ": ", m_group, ": ", m_mid, " ", len, "\n"});
}

void rej_flush() {
    if (rej_f) fclose(rej_f);
    rej_f = nullptr;
}

void rej_rotate() {
    rej_flush();
    char from[kPathSize], to[kPathSize];
    rej_name(kGenerations, to);
    unlink(to);
    for (int n = kGenerations; n >= 2; n--) {
        rej_name(n, to);
        rej_name(n - 1, from);
        rename(from, to);
    }
}
