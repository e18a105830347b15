// reading_deps.cpp: stand-ins for the server core and the store, for the
// article item, overview and sequence tests. Every one is weak, so the real
// module (or another test file's stand-in, which the linker meets first)
// takes its place. The controls are in reading_deps.h.
#include "tests/server/reading_deps.h"

#include <cstring>
#include <vector>

#include "lib/str.h"
#include "tests/server/group_deps.h"
#include "tests/server/hist_deps.h"

// Answers the store and channel calls from memory: article reads look in rdeps.arts and channel
// writes add to rdeps.out, so a test stores texts, runs a command and compares the output. The
// list search goes over hdeps.list instead, which rdeps_walk must fill first. The one global rdeps
// is shared by all channels and is not cleared here. Calls without a control give a fixed answer.
#define WEAK __attribute__((weak))

ReadDeps rdeps;

// The group tests' controls, when their stand-ins are linked too (benchmarks
// link this file without them).
extern GroupDeps deps __attribute__((weak));

// Storing under a pair already present replaces the text, but leaves its unreadable and cancelled
// marks as they were.
void rdeps_store(int g, int num, const std::string &text) { rdeps.arts[{g, num}] = text; }

// The map is ordered by group, then number, so the list comes out ascending, as g_list_search
// needs. The cursor hdeps.list_pos is not moved.
void rdeps_walk(int g) {
    hdeps.list.clear();
    for (auto &a : rdeps.arts)
        if (a.first.first == g) hdeps.list.push_back(a.first.second);
}

namespace {
// Takes the String by reference, so the caller's static buffer is created once and reused by later
// calls.
String want(String &s) {
    if (!s) s = str_new();
    return s;
}
// Null means either not stored or marked unreadable. g_get_mrec looks in arts alone, so an
// unreadable article still counts as indexed there.
const std::string *find(int g, int num) {
    auto it = rdeps.arts.find({g, num});
    if (it == rdeps.arts.end() || rdeps.unreadable.count({g, num})) return nullptr;
    return &it->second;
}
// Gives the offset of the CR LF ending the last head line. For "A: b\r\n\r\nhi" that is 4: the
// head with its line end is 6 bytes long and the body starts at 8.
size_t head_end(const std::string &t) {
    size_t e = t.find("\r\n\r\n");
    return e == std::string::npos ? t.size() : e;
}
constexpr int kRecFrame = 29;  // the store's record framing, counted in its lengths
}  // namespace

// ---- Store ------------------------------------------------------------------------------
WEAK String db_get_head(int g, int num) {
    static String h;
    const std::string *t = find(g, num);
    if (!t) return nullptr;
    // The length is that of the whole article plus framing, not of the head returned: 100 bytes
    // give 129.
    rdeps.last_len = static_cast<int>(t->size()) + kRecFrame;
    str_copys(want(h), t->data(), static_cast<int>(head_end(*t) + 2));
    return h;
}

// Offsets count from the start of the record, as the store's do.
WEAK String db_get_body(int g, int num, int off, int len, int *next) {
    static String b;
    *next = -1;
    const std::string *t = find(g, num);
    if (!t) return nullptr;
    int size = static_cast<int>(t->size());
    int start = off;
    // Offset 0 asks for the body's start, so it skips the head and the empty line. Other offsets,
    // such as one left in *next, are used as given.
    if (off == 0) start = static_cast<int>(head_end(*t)) + 4;
    // On a first read len counts from the start of the record: with the body at 80 and len 100,
    // bytes 80 to 99 are returned and *next is 100. If the body starts beyond len, the next line
    // grants len bytes of body instead.
    int end = (off == 0 ? 0 : off) + len;
    if (end < start) end = start + len;
    if (end > size) end = size;
    // An empty body or an offset at the end gives null, with *next still -1 and last_len
    // unchanged.
    if (start >= size) return nullptr;
    str_copys(want(b), t->data() + start, end - start);
    *next = end >= size ? -1 : end;
    rdeps.last_len = size + kRecFrame;
    return b;
}

WEAK int db_last_len() { return rdeps.last_len; }
WEAK void db_cheat_set(const char *loc) { rdeps.cheat = loc ? loc : ""; }
struct MREC;
WEAK MREC *g_get_mrec(int g, int num) {
    // One zeroed buffer serves for every article, so the result only tells that the number is
    // indexed.
    static char rec[64];
    return rdeps.arts.count({g, num}) ? reinterpret_cast<MREC *>(rec) : nullptr;
}
WEAK int g_find_next(int g, int num) {
    auto it = rdeps.arts.upper_bound({g, num});
    // Past the group's last number the iterator stands on a later group or the end; both give -1.
    return it != rdeps.arts.end() && it->first.first == g ? it->first.second : -1;
}
WEAK int g_find_last(int g, int num) {
    auto it = rdeps.arts.lower_bound({g, num});
    // This check must come before the step back. The entry before lower_bound is the highest one
    // below num, whether or not num is stored.
    if (it == rdeps.arts.begin()) return -1;
    --it;
    return it->first.first == g ? it->first.second : -1;
}
// The cursor only moves forward, so numbers must be asked for in rising order. With 2, 5, 9
// listed, asking for 6 gives 9, and asking for 3 after that gives 9 again.
WEAK int g_list_search(int num) {
    while (hdeps.list_pos < hdeps.list.size() && hdeps.list[hdeps.list_pos] < num)
        hdeps.list_pos++;
    return hdeps.list_pos < hdeps.list.size() ? hdeps.list[hdeps.list_pos] : -1;
}
WEAK int g_list_findnum(int g, int *low, int *high) {
    // The address of the weak deps is null when its file is not linked, so it is tested before any
    // member is read.
    if (&deps && deps.findnum_count > 0) {
        *low = deps.findnum_low;
        *high = deps.findnum_high;
        return deps.findnum_count;
    }
    int n = 0;
    for (auto &a : rdeps.arts) {
        if (a.first.first != g) continue;
        // Numbers ascend within a group, so the first match is the low mark and the last one the
        // high mark. Without a match neither is written and 0 is returned.
        if (n++ == 0) *low = a.first.second;
        *high = a.first.second;
    }
    return n;
}
WEAK int max_items() { return 90000; }
WEAK void show_mrec(int, int) {}
WEAK int db_iscancel(int gid, int num) { return rdeps.cancelled.count({gid, num}) ? 1 : 0; }

// ---- Server core ------------------------------------------------------------------------
WEAK void chan_write(int ch, String s) { rdeps.out[ch].append(str_s(s), str_len(s)); }
WEAK void chan_write_slen(int ch, const char *t, int len) { rdeps.out[ch].append(t, len); }
WEAK void chan_write_buff(int ch, const char *t) { rdeps.out[ch] += t; }
WEAK void chan_write_flush(int) {}
WEAK void chan_close(int) {}
WEAK int chan_getgrp(int) { return rdeps.grp; }
WEAK void chan_setgrp(int, int g) { rdeps.grp = g; }
WEAK int chan_getnum(int) { return rdeps.num; }
WEAK void chan_setnum(int, int n) { rdeps.num = n; }
WEAK int chan_canreadgrp(int, const char *) { return 1; }
WEAK const char *chan_getuser(int) { return "reader"; }
WEAK const char *chan_getipnum(int) { return "127.0.0.1"; }
WEAK const char *chan_getipname(int) { return "localhost"; }
WEAK int chan_readart(int, const char *, int, int, char *) { return 1; }
WEAK int chan_getauthcnt(int) { return 0; }
WEAK void chan_setauthcnt(int, int) {}
WEAK int chan_getdonedeny(int) { return 0; }
WEAK void chan_setdonedeny(int, int) {}
WEAK int chan_getnsucked(int) { return 0; }
WEAK void chan_setnsucked(int, int) {}
WEAK int chan_outspeed(int) { return 0; }
WEAK void cmd_complete(int, int, int, int, int, int) {}
WEAK struct NcmdBusy *ncmd_busy(int) { return nullptr; }
WEAK void ncmd_end_answer(int ch) { rdeps.out[ch] += ".\r\n"; }
WEAK int do_ncmd(int, const char *) { return 1; }
WEAK void stat_start(int) {}
WEAK void stat_end(int) {}

// ---- Modules not built yet (the group tests' stand-ins come first where linked) ----------
WEAK int suck_queue_anyonex(const char *, int, const char *, int) { return 1; }
WEAK int hdr_matchgroup(const char *) { return 0; }

// ---- What the network layer calls in the server -------------------------------------------
WEAK int chan_isfree(int) { return 1; }
WEAK void chan_init(int) {}
WEAK void chan_newchan(int) {}
WEAK void chan_closing(int) {}
WEAK void chan_setipnum(int, const char *) {}
WEAK void chan_setipname(int, const char *) {}
WEAK int chan_cantalk(int) { return 1; }
WEAK const char *chan_elimit() { return ""; }
WEAK int chan_ihaveonly(int) { return 0; }
WEAK int chan_canpost(int) { return 0; }
WEAK int chan_isready(int) { return 0; }
WEAK int chan_inspeed(int) { return 0; }
WEAK void channel_read(int) {}
WEAK int chan_ismore(int) { return 0; }
WEAK void cmd_finish(int) {}
WEAK void ihavein_clear(int) {}
WEAK void suck_do() {}
WEAK int dom_setdom(int) { return 1; }
WEAK void user_addrej(int) {}
WEAK int lib_checkspace() { return 1; }
WEAK void access_read() {}
WEAK const char *slave_port() { return ""; }
