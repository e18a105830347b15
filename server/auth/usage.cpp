// usage.cpp: per-connection usage counts, their totals per user or host, and
// the job that ends stalled IHAVE transfers.
// Owns the per-channel counts (indexed by channel number), the totals list
// in order of first use and the drop mark read through chan_isdrop.
//
// Before touching this file:
// - The totals list holds at most kMaxTotals keys; a key past that is not
//   recorded and its channel keeps its counts.
// - Counts and totals are 64-bit; the report prints them in the fixed
//   column widths of the listing.
// - chan_purge_ihave hands a "." line to the channel's handler; the handler
//   may close the channel, so nothing of the channel is used after it.

#include "server/auth/auth.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/auth/radius.h"

namespace {

constexpr int kMaxTotals = 5001;        // keys kept: the first and 5000 more
constexpr int kKeyPart = 59;            // host and user are each cut to this
constexpr int kIhaveTimeout = 600;      // seconds, when IHAVE_TIMEOUT is unset
constexpr int kPendingShown = 100;      // characters of waiting input logged

struct Counts {
    long long nread, nxov, nbytes, nrej, ngrp;
};

Counts ui[kMaxChan];
int ui_grp[kMaxChan];
time_t ui_xtime[kMaxChan];             // start of the counting period, 0 none

struct UInfo {
    Counts c;
    long long xtime;                   // seconds connected
    std::string name;
};
std::vector<UInfo> ulist;              // in order of first use

int drop_item;

bool valid(int ch) { return ch >= 0 && ch < kMaxChan; }

std::string key_of(int ch) {
    std::string host = chan_getipname(ch);
    std::string user = chan_getuser(ch);
    if (host.size() > kKeyPart) host.resize(kKeyPart);
    if (user.size() > kKeyPart) user.resize(kKeyPart);
    if (user.empty()) return host;
    if (config_true(C_SHOWUSERS_BYUSER)) return user;
    return host + ":" + user;
}

UInfo *find_or_add(const std::string &key) {
    for (UInfo &u : ulist)
        if (u.name == key) return &u;
    if (static_cast<int>(ulist.size()) >= kMaxTotals) return nullptr;
    ulist.push_back(UInfo{{}, 0, key});
    return &ulist.back();
}

void reset(int ch, time_t start) {
    ui[ch] = Counts{};
    ui_grp[ch] = -1;
    ui_xtime[ch] = start;
}

int ihave_timeout() {
    int t = atoi(config_get(C_IHAVE_TIMEOUT));
    return t > 0 ? t : kIhaveTimeout;
}

void end_stalled(int ch, int idle) {
    emsg("Channel in ihave state but no data arrived for %d seconds %d: you can set "
         "IHAVE_TIMEOUT higher if needed",
         idle, ch);
    int len = 0;
    const char *pending = chan_inpending(ch, &len);
    if (pending && len > 0) {
        std::string shown(pending, std::min(len, kPendingShown));
        emsg("Data pending on channel (%s) ", shown.c_str());
    }
    drop_item = 1;
    chan_read(ch, ".\r\n", 3);
    drop_item = 0;
    chan_inclear(ch);
}

}  // namespace

void user_starttime(int ch) {
    if (valid(ch)) reset(ch, lib_gmtime());
}

void user_addinfo(int ch, int reads, int overviews, int bytes) {
    if (!valid(ch)) return;
    ui[ch].nread += reads;
    ui[ch].nxov += overviews;
    ui[ch].nbytes += bytes;
}

void user_addgrp(int ch, int g) {
    if (!valid(ch) || g == ui_grp[ch]) return;
    ui[ch].ngrp++;
    ui_grp[ch] = g;
}

void user_addrej(int ch) {
    if (valid(ch)) ui[ch].nrej++;
}

void user_record(int ch) {
    if (!valid(ch)) return;
    UInfo *u = find_or_add(key_of(ch));
    if (!u) return;
    const Counts &c = ui[ch];
    u->c.nread += c.nread;
    u->c.nxov += c.nxov;
    u->c.nbytes += c.nbytes;
    u->c.nrej += c.nrej;
    u->c.ngrp += c.ngrp;
    time_t now = lib_gmtime();
    if (ui_xtime[ch]) u->xtime += now - ui_xtime[ch];
    if (config_true(C_RADIUS_ACCT))
        rad_acct(chan_getuser(ch), static_cast<int>(c.nbytes), config_get(C_AUTH_RADIUS_HOST),
                 config_get(C_AUTH_RADIUS_SECRET));
    // The next user of the connection (after AUTHINFO USER) is timed from now.
    reset(ch, now);
}

void user_report(int ch) {
    std::vector<UInfo *> order;
    for (UInfo &u : ulist) order.push_back(&u);
    std::stable_sort(order.begin(), order.end(),
                     [](const UInfo *a, const UInfo *b) { return a->c.nread < b->c.nread; });
    chan_write_s(ch, "  NGroup,   NRead,    NXov,  Nbytes,    Time,    NRej, Names\r\n");
    Counts sum{};
    long long sum_time = 0;
    char line[kLineMax];
    for (UInfo *u : order) {
        lprintf(line, sizeof line, "%8lld %8lld %8lld %9lldk %7lldm %8lld %s\r\n", u->c.ngrp,
                u->c.nread, u->c.nxov, u->c.nbytes / 1000, u->xtime / 60, u->c.nrej,
                u->name.c_str());
        chan_write_s(ch, line);
        if (u->c.nbytes < 0) u->c.nbytes = 0;
        sum.ngrp += u->c.ngrp;
        sum.nread += u->c.nread;
        sum.nxov += u->c.nxov;
        sum.nbytes += u->c.nbytes / 1000;
        sum.nrej += u->c.nrej;
        sum_time += u->xtime;
    }
    lprintf(line, sizeof line, "%8lld %8lld %8lld %9lldm %7lldm %8lld %s\r\n", sum.ngrp,
            sum.nread, sum.nxov, sum.nbytes / 1000, sum_time / 60, sum.nrej, "Grand Totals");
    chan_write_s(ch, line);
}

void user_clear() { ulist.clear(); }

void chan_purge_ihave() {
    int limit = ihave_timeout();
    time_t now = lib_gmtime();
    int n = chan_nchan();
    for (int ch = 0; ch < n && ch < kMaxChan; ch++) {
        if (!chan_isopen(ch) || chan_getstate(ch) != C_IHAVE) continue;
        int idle = static_cast<int>(now - chan_lasttime(ch));
        if (idle > limit) end_stalled(ch, idle);
    }
}

int chan_isdrop() { return drop_item; }

void usage_reset() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        ui[ch] = Counts{};
        ui_grp[ch] = 0;
        ui_xtime[ch] = 0;
    }
    ulist.clear();
    drop_item = 0;
}
