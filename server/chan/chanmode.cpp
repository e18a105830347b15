// chanmode.cpp: the channel's long-answer mode and its continuation values.
// The steps belong to the folders that answer in a mode (the reader
// commands, the live feed, the posting delay): each registers its own in the
// connection layer's table, so this file calls none of them by name.
// Main thread under M_MAIN.
#include <cstddef>

#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/trace.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/chan/chan_int.h"
#include "server/proc/proc.h"

namespace {
int cmd_mode[kMaxChan];
NcmdBusy busy[kMaxChan];

// Status names of the modes; the first four carry a trailing blank.
const char *const busy_names[] = {"XOVER ",     "XHDR ",        "BODY ",    "LIST ",      "LIST_NAMES",
                                  "NEWGROUPS",  "NEWNEWS",      "FEED",     "HDR_BODY",   "HDR_ARTICLE",
                                  "DELAY",      "GROUP_SUCK",   "THREAD",   "LISTGROUP"};
constexpr int kModes = sizeof busy_names / sizeof busy_names[0];
static_assert(kModes == M_LISTGROUP + 1, "a name per mode");

int valid(int ch) { return ch >= 0 && ch < kMaxChan; }

void run_step(int ch) {
    int mode = cmd_mode[ch];
    dmsg("ncmd: Background [%d] %d\n", ch, mode);
    if (mode >= 0 && mode < kModes && chan_hooks().steps[mode].fn) {
        const ChanStep &s = chan_hooks().steps[mode];
        if (s.timing >= 0) stat_start(s.timing);
        s.fn(ch);
        if (s.timing >= 0) stat_end(s.timing);
    }
    dmsg("ncmd: Background Done [%d] %d\n", ch, mode);
}
}  // namespace

void cmd_complete(int ch, int p1, int p2, int from, int to, int mode) {
    if (!valid(ch)) return;
    nntp_setbusy(ch, 1);
    cmd_mode[ch] = mode;
    busy[ch] = NcmdBusy{from, to, p1, p2};
    trace_add(__FILE__, __LINE__);
}

void ncmd_set_mode(int ch, int mode) {
    if (valid(ch)) cmd_mode[ch] = mode;
}
int ncmd_getmode(int ch) { return valid(ch) ? cmd_mode[ch] : -1; }
NcmdBusy *ncmd_busy(int ch) { return valid(ch) ? &busy[ch] : nullptr; }

void cmd_finish(int ch) {
    if (!valid(ch)) return;
    if (nntp_getbusy(ch)) run_step(ch);
    if (!nntp_getbusy(ch) && chan_ismore(ch)) chan_dorest(ch);
}

void ncmd_hdr_send() {
    int n = chan_nchan();
    for (int ch = 0; ch < n; ch++)
        if (nntp_getbusy(ch) && (cmd_mode[ch] == M_HDR_BODY || cmd_mode[ch] == M_HDR_ARTICLE))
            run_step(ch);
}

void chan_mode_end(int ch, int mode) {
    if (!valid(ch) || mode < 0 || mode >= kModes) return;
    // The channel number may have gone to another connection since the
    // answer started; only one still busy in the mode is ended.
    if (!nntp_getbusy(ch) || cmd_mode[ch] != mode) return;
    if (chan_hooks().steps[mode].end) chan_hooks().steps[mode].end(ch);
}

const char *chan_busystr(int ch) {
    if (!valid(ch) || !nntp_getbusy(ch)) return "";
    int mode = cmd_mode[ch];
    if (mode < 0) return "Cleared";
    if (mode >= kModes) return "";
    return busy_names[mode];
}

void chanmode_reset() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        cmd_mode[ch] = 0;
        busy[ch] = NcmdBusy{};
    }
}
