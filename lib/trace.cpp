// trace.cpp: the crash trace ring.
//
// Before touching it:
// - Two rings of 200: the entries (text pointer, line, thread id) and the
//   100-byte message buffers that message entries point into. Each message
//   takes one entry and one buffer, so a buffer is reused only after its
//   entry has been overwritten.
// - M_TRACE guards every addition; it is recursive, since trace_addmsg adds
//   its entry while holding it. The dump reads without the lock: it runs in
//   the fatal-signal handling, where waiting could hang the crash.
// - Adding never allocates once the message buffers exist (hot paths).
#include "lib/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/thread.h"

namespace {

constexpr int kRing = 200;      // entries and message buffers (fixed)
constexpr int kMsgSize = 100;   // bytes of one message buffer
constexpr int kMsgKeep = 90;    // characters of a log line kept
constexpr int kShowSize = 300;  // a shown text (source paths can be long)

struct Entry {
    const char *trace_fname;  // null while unused
    int trace_line;           // 0 for a message
    int trace_id;
};
Entry ring[kRing];
int trace_upto;
char *msgbuf;  // kRing buffers of kMsgSize, charged to M_EMSG
int msg_upto;
bool trace_disable;

// M_TRACE for one scope; nothing before mutex_init (tools, early start-up).
struct Held {
    Held() { mutex_wait(M_TRACE); }
    ~Held() { mutex_release(M_TRACE); }
    Held(const Held &) = delete;
};

// Text of an entry cut at its first CR or LF.
void shown_text(const Entry &e, char *out) {
    snprintf(out, kShowSize, "%s", e.trace_fname ? e.trace_fname : "");
    out[strcspn(out, "\r\n")] = '\0';
}

// Calls f on every used entry, oldest first.
template <class F>
void each_used(F f) {
    int start = trace_upto;
    for (int k = 0; k < kRing; k++) {
        const Entry &e = ring[(start + k) % kRing];
        if (e.trace_fname) f(e);
    }
}

void write_crash_file(const char *header) {
    char path[kShowSize];
    snprintf(path, sizeof path, "%s", file_log("crash.log"));
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, header, strlen(header));
    each_used([&](const Entry &e) {
        char text[kShowSize], line[kShowSize + 40];
        shown_text(e, text);
        int n = snprintf(line, sizeof line, "[%d] %s:%d\n", e.trace_id, text, e.trace_line);
        if (n > 0) ignored = write(fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    });
    (void)ignored;
    close(fd);
}

}  // namespace

void trace_add(const char *text, int line) {
    Held h;
    ring[trace_upto] = Entry{text ? text : "", line, th_id()};
    trace_upto = (trace_upto + 1) % kRing;
}

void trace_addmsg(const char *line) {
    if (trace_disable) return;
    Held h;
    if (!msgbuf) {
        msgbuf = static_cast<char *>(MALLOC2(kRing * kMsgSize, M_EMSG));
        if (!msgbuf) return;
    }
    char *buf = msgbuf + msg_upto * kMsgSize;
    msg_upto = (msg_upto + 1) % kRing;
    size_t n = line ? strnlen(line, kMsgKeep) : 0;
    memcpy(buf, line, n);
    buf[n] = '\0';
    trace_add(buf, 0);
}

void trace_show() {
    static const char kHeader[] = "------------- Crash Trace Starts ----------\n";
    write_crash_file(kHeader);
    // The dump's own log lines must not push the history out of the ring.
    trace_disable = true;
    emsg("%s", kHeader);
    each_used([](const Entry &e) {
        char text[kShowSize];
        shown_text(e, text);
        emsg("[%d] %s:%d\n", e.trace_id, text, e.trace_line);
    });
}

const char *trace_xfname(int index) {
    static char out[kShowSize];
    out[0] = '\0';
    if (index >= 0 && index < kRing) shown_text(ring[index], out);
    return out;
}

void trace_reset() {
    Held hold;
    for (Entry &e : ring) e = Entry{};
    trace_upto = 0;
    msg_upto = 0;
    trace_disable = false;
}
