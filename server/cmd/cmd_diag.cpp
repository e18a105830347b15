// cmd_diag.cpp: the administrator verbs that probe single mechanisms of a
// running server (access rules, subject and date parsing, glob matching,
// system limits, PGP, overview and index reads, timing) and the exercisers
// of the piece pool of growable strings.
// Before touching this file:
// - These verbs change no stored data, except test_patch (the overview
//   file's end) and the exercisers' own tables.
// - The exercisers use the C library's rand on purpose: a seed of 1 gives
//   the same run every time.
// - The password given to test_access is never shown or logged ("***").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/mem.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/ncmd/ncmd.h"
#include "server/rules/rules.h"
#include "server/overview/item.h"
#include "server/intake/pipe.h"

namespace {
constexpr int kLotsSlots = 500;     // fixed: slots of the test_strings_lots table
constexpr int kLotsUsed = 200;      // fixed: the slots it uses
constexpr int kLotsFreeMax = 40;    // fixed: most strings one call frees
constexpr int kLotsLength = 50000;  // fixed: bound of a new string's length
constexpr int kLotsNSlots = 90000;  // fixed: slots of the test_strings_lots_n table
constexpr int kPasses = 1000;       // fixed: passes of test_strings
constexpr int kGroupReads = 20;     // fixed: reads of group_read
constexpr int kPassFails = 10000;   // fixed: entries of test_pass_fail_add

std::vector<String> lots;  // test_strings_lots: kLotsSlots slots
bool lots_started;
std::vector<String> lots_n;  // test_strings_lots_n: kLotsNSlots slots

String new_length(int n) {
    String s = str_new();
    str_setlen(s, n);
    return s;
}

int find_group(const char *name) {
    char lc[kCmdLine];
    ncpy(lc, name, sizeof lc - 1);
    return group_find(strlwr(lc));
}

// ---- Rules and parsers -----------------------------------------------------------------

int do_test_access(CmdArgs &a) {
    char post[kAccessGroups] = "", read[kAccessGroups] = "";
    int canpost = 0, canread = 0, canihave = 0, isauth = 0;
    access_check(a.p1, a.p1, a.p2, a.p3, post, read, &canpost, &canread, &canihave, &isauth);
    cmd_printf(a.ch, "\tDomain (%s) User (%s) Password (%s)\r\n", a.p1, a.p2, "***");
    cmd_printf(a.ch, "\tRead Groups (%s) (%s)\r\n", canread ? "true" : "false", read);
    cmd_printf(a.ch, "\tPost Groups (%s) (%s)\r\n", canpost ? "true" : "false", post);
    cmd_printf(a.ch, "\t%s\n\t%s \r\n", canihave ? "Can Ihave" : "No Ihave",
               isauth ? "Authrized Access OK" : "NOT Authorized");
    return 1;
}

int parse_parts(const char *subject, int *part, int *total) {
    char base[kCmdLine], name[101];
    *part = *total = 0;
    return parts_subject(subject, base, name, part, total);
}

int do_test_parts(CmdArgs &a) {
    int part, total, r = parse_parts(get_rest(a.line, 2), &part, &total);
    cmd_printf(a.ch, "r=%d, %d/%d\n", r, part, total);
    return 1;
}

int do_part_test(CmdArgs &a) {
    int part, total, r = parse_parts(get_rest2(a.line, 3), &part, &total);
    cmd_printf(a.ch, "%d/%d  %d\r\n", part, total, r);
    return 1;
}

int do_test_parsedate(CmdArgs &a) {
    char text[kCmdLine];
    ncpy(text, get_rest(a.line, 3), sizeof text - 1);
    time_t t = parsedate(text);
    struct tm tm {};
    char when[64] = "";
    if (localtime_r(&t, &tm)) asctime_r(&tm, when);
    cmd_printf(a.ch, "Time (%s) %d {%s} \r\n", text, static_cast<int>(t), when);
    return 1;
}

int do_test_match(CmdArgs &a) {
    if (group_match(a.p1, a.p2))
        cmd_printf(a.ch, "Groups matched OK. (%s) (%s)\r\n", a.p1, a.p2);
    else if (group_match_none())
        cmd_printf(a.ch, "@ match detected. (%s) (%s)\r\n", a.p1, a.p2);
    return 1;
}

// ---- System limits, sleeping, memory ------------------------------------------------------

int do_test_files(CmdArgs &a) {
    int files = lib_test_files();
    cmd_printf(a.ch, "Max open files on this system %d dbf=%d\r\n", files, dbf_nfree());
    return 1;
}

int do_test_sockets(CmdArgs &a) {
    cmd_printf(a.ch, "Max open sockets on this system %d \r\n", nntp_nsockets());
    return 1;
}

// The whole server stops: no connection is served meanwhile.
int do_test_sleep(CmdArgs &a) {
    int n = cmd_num(a.p1);
    if (n > 0) lib_sleep(n);
    return 1;
}

int do_test_mem(CmdArgs &a) { return cmd_test_malloc(a.ch, cmd_num(a.p1)), 1; }
int do_memdebug_test(CmdArgs &) { return mem_check(), 1; }

int do_test_str(CmdArgs &a) {
    cmd_printf(a.ch, "String test completed %d \r\n", lib_test_str());
    return 1;
}

int do_test_strings(CmdArgs &) { return test_strings(), 1; }

int do_test_strings2(CmdArgs &) {
    imsg("test strings compress\n");
    String s[3] = {new_length(70000), new_length(180000), new_length(1720000)};
    p_compress_between();
    imsg("Done compress\n");
    for (String x : s) str_free(x);
    return 1;
}

int do_test_strings3(CmdArgs &a) {
    int n = cmd_num(a.p1), m = cmd_num(a.p2);
    if (n < 1 || n > kLotsNSlots || m < 1) {
        cmd_printf(a.ch, "Usage: test_strings3 count (1 to %d) length (at least 1)\r\n",
                   kLotsNSlots);
        return 1;
    }
    test_strings_lots_n(n, m);
    return 1;
}

int do_test_idle(CmdArgs &) { return nntp_measure_idle(1), 1; }
int do_test_idle_off(CmdArgs &) { return nntp_measure_idle(0), 1; }
int do_thin_debug(CmdArgs &) { return thin_setdebug(), 1; }
int do_thin_trace(CmdArgs &a) { return thin_set_trace(cmd_num(a.p1)), 1; }

// ---- Reads of groups, overview and the index -------------------------------------------------

int do_test_search(CmdArgs &a) { return ncmd_vsearch_test(a.ch, a.p1, cmd_num(a.p2)), 1; }
int do_test_null(CmdArgs &a) { return group_null_name(a.ch), 1; }
int do_test_read(CmdArgs &a) { return item_test_read(a.ch, a.p1), 1; }

int do_xover_test(CmdArgs &a) {
    int g = find_group(a.p1);
    if (g < 0)
        chan_write_s(a.ch, "412 no such newsgroup\r\n");
    else
        item_xover_test(a.ch, g);
    return 1;
}

int do_test_patch(CmdArgs &a) {
    int g = find_group(a.p1);
    if (g < 0)
        chan_write_s(a.ch, "412 no such newsgroup\r\n");
    else
        item_xover_patchend(g);
    return 1;
}

int do_test_idx(CmdArgs &a) { return db_test_idx(a.ch, cmd_num(a.p1), cmd_num(a.p2)), 1; }
int do_test_gap(CmdArgs &) { return ncmd_set_gap(), 1; }

// The notice and the test message are files of the work area, named bare.
int do_test_nocem(CmdArgs &a) {
    if (!cmd_name_ok(a.p1))
        cmd_printf(a.ch, "Refused file name (%s)\r\n", a.p1);
    else
        nocem_test(a.ch, file_work(a.p1));
    return 1;
}

int do_pgp_test(CmdArgs &a) {
    if (*a.p1 && !cmd_name_ok(a.p1)) {
        cmd_printf(a.ch, "Refused file name (%s)\r\n", a.p1);
        return 1;
    }
    String text = str_new();
    str_read(text, file_work(*a.p1 ? a.p1 : "pgp.tst"));
    const char *says = pgp_verify(text, "")
                           ? "SUCCESS: Test PGP message was verified, it would be actioned if it "
                             "was a real post\r\n"
                           : "FAIL: Test PGP message was rejected for some reason\r\n";
    str_free(text);
    imsg("%s", says);
    chan_write_s(a.ch, says);
    return 1;
}

int do_group_read(CmdArgs &) {
    imsg("group_read started \n");
    for (int i = 0; i < kGroupReads && group_n() > 0; i++) g_group_read(0);
    imsg("group_read finished \n");
    return 1;
}

// Entry i is "i.i.i", built afresh when i % 3 is 2 and used for the two
// entries after it; before the first one is built it is empty.
int do_test_pass_fail_add(CmdArgs &) {
    char text[64] = "";
    for (int i = 0; i < kPassFails; i++) {
        if (i % 3 == 2) snprintf(text, sizeof text, "%d.%d.%d", i, i, i);
        pass_fail_add(text);
    }
    return 1;
}

const CmdVerb kVerbs[] = {
    {"test_access", do_test_access, 0},     {"test_parts", do_test_parts, 0},
    {"part_test", do_part_test, 0},         {"test_parsedate", do_test_parsedate, 0},
    {"test_match", do_test_match, 0},       {"test_files", do_test_files, 0},
    {"test_sockets", do_test_sockets, 0},   {"test_sleep", do_test_sleep, 0},
    {"test_mem", do_test_mem, 0},           {"memdebug_test", do_memdebug_test, 0},
    {"test_str", do_test_str, 0},           {"test_strings", do_test_strings, 0},
    {"test_strings2", do_test_strings2, 0}, {"test_strings3", do_test_strings3, 0},
    {"test_idle", do_test_idle, 0},         {"test_idle_off", do_test_idle_off, 0},
    {"thin_debug", do_thin_debug, 0},       {"thin_trace", do_thin_trace, 0},
    {"test_search", do_test_search, 0},     {"test_null", do_test_null, 0},
    {"test_read", do_test_read, 0},         {"test_group", do_test_read, 0},
    {"xover_test", do_xover_test, 0},       {"test_patch", do_test_patch, 0},
    {"test_idx", do_test_idx, 0},           {"test_gap", do_test_gap, 0},
    {"test_nocem", do_test_nocem, 0},       {"pgp_test", do_pgp_test, 0},
    {"group_read", do_group_read, 0},       {"test_pass_fail_add", do_test_pass_fail_add, 0},
};
}  // namespace

int cmd_diag_verbs(const CmdVerb **rows) {
    *rows = kVerbs;
    return sizeof kVerbs / sizeof kVerbs[0];
}

// ---- String-pool exercisers ------------------------------------------------------------------

void test_strings() {
    for (int i = 0; i < kPasses; i++) {
        emsg("Test strings\n");
        test_strings_lots();
        if (rand() % 10 > 7) {
            emsg("Flush\n");
            p_flush();
        }
    }
}

int test_strings_lots() {
    if (lots.empty()) lots.assign(kLotsSlots, nullptr);
    if (lots_started) {
        int freed = 0;
        for (int i = 1; i < kLotsUsed && freed < kLotsFreeMax; i++) {
            if (!lots[i] || rand() >= 16384) continue;
            str_free(lots[i]);
            lots[i] = nullptr;
            freed++;
        }
        emsg("Freed %d strings\n", freed);
        if (freed) return 0;
    } else {
        srand(1);
        lots_started = true;
    }
    for (int i = 0; i < kLotsUsed; i++)
        if (!lots[i]) lots[i] = new_length(rand() % kLotsLength);
    return 1;
}

void test_strings_lots_n(int n, int m) {
    if (n > kLotsNSlots) n = kLotsNSlots;
    if (n < 1 || m < 1) return;
    if (lots_n.empty()) lots_n.assign(kLotsNSlots, nullptr);
    for (int i = 0; i < n; i++) lots_n[i] = new_length(rand() % m);
    for (int i = 0; i < n; i++)
        if (rand() % 100 == 3) {
            str_free(lots_n[i]);
            lots_n[i] = nullptr;
        }
    imsg("Start pflush \n");
    p_flush();
    imsg("Finished pflush \n");
    for (int i = 0; i < n; i++) {
        str_free(lots_n[i]);
        lots_n[i] = nullptr;
    }
}
