// chanmsg.cpp: lines for the administrator's channels: the message of the
// command in progress (chan_msg) and the log's watching channels.
// Before touching this file:
// - Log listeners are kept with the hash code of their connection, so that
//   a channel number given to a new connection never gets lines meant for
//   the old one; lines go out only from the thread that registered them
//   (the main thread), since other threads log without M_MAIN.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/maxchan.h"
#include "lib/thread.h"
#include "server/chan/chan.h"

int chan_msg_n = -1;

namespace {
constexpr int kMsgMax = 20000;   // chan_msg texts (fixed)
constexpr int kListeners = 100;  // fixed: channels that may watch the log
constexpr int kLogCut = 200;     // fixed: characters of a log line a listener gets

struct Listener {
    int ch, hash;
};
Listener listeners[kListeners];
int nlisteners;
int listen_tid;  // the thread that registered the listeners

// A listener whose connection has gone (or whose channel number another
// connection has now) is no listener.
bool listening(const Listener &l) { return chan_isopen(l.ch) && chan_gethash(l.ch) == l.hash; }

void drop_gone() {
    int kept = 0;
    for (int i = 0; i < nlisteners; i++)
        if (listening(listeners[i])) listeners[kept++] = listeners[i];
    nlisteners = kept;
}
}  // namespace

// ---- Messages to an administrator ---------------------------------------------------------

int chan_msg(const char *fmt, ...) {
    static char text[kMsgMax + 3];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, kMsgMax + 1, fmt, ap);
    va_end(ap);
    if (char *nl = strchr(text, '\n')) *nl = 0;
    strcat(text, "\r\n");
    if (chan_msg_n >= 0 && chan_msg_n < kMaxChan && chan_isopen(chan_msg_n))
        chan_write_s(chan_msg_n, text);
    return 0;
}

// ---- Log listeners -----------------------------------------------------------------------------

int chan_addlog(int ch) {
    listen_tid = th_id();
    for (int i = 0; i < nlisteners; i++)
        if (listeners[i].ch == ch && listeners[i].hash == chan_gethash(ch)) return 1;
    if (nlisteners == kListeners) drop_gone();
    if (nlisteners == kListeners) return 0;
    listeners[nlisteners++] = {ch, chan_gethash(ch)};
    return 1;
}

void chan_sendlog(const char *line) {
    if (nlisteners == 0 || !line || th_id() != listen_tid) return;
    int len = static_cast<int>(strcspn(line, "\r\n"));
    if (len > kLogCut) len = kLogCut;
    char out[kLogCut + 8];
    snprintf(out, sizeof out, "log %.*s\r\n", len, line);
    drop_gone();
    for (int i = 0; i < nlisteners; i++) chan_write_s(listeners[i].ch, out);
}
