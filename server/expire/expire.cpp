// expire.cpp: the expiry driver and the rule-mode run. expire_do runs one
// slice of whatever is due: a maintenance pass, the pile-mode run, or a step
// of the rule-mode run, which walks the history file line by line, decides
// every group entry by the group's rule, hands the entries that go to the
// store's kill list, writes the new history without them and lets the store
// delete the killed articles whenever the kill list fills. Also the status
// report and estatus.dat, the failure reason, the full-text deletion log and
// the timing of named phases.
// Before touching this file:
// - Between slices the run's position is only uptoi (the offset of the next
//   line) and upto (its message-id); a restart begins the run anew.
// - A history line's entries are never cut for a buffer size: a line is
//   kept, rewritten or dropped whole, so no article loses its history line
//   while it stays in the store.
// - In the spawned expire process the writing server keeps running: the
//   store's deletion steps run with the writer's index held ("index_pause"
//   .. "index_unpause"), and the end of the walk takes in the lines the
//   writer appended under "history_flush_pause" before the switch, so that
//   neither process overwrites what the other wrote.
#include "server/expire/expire.h"
#include "server/coord/coord.h"
#include "server/expire/expire_int.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/expire/expctl.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/proc/proc.h"

namespace {
constexpr int kCheckEvery = 300;         // seconds between history checks during a run
constexpr int kSlowSlice = 5;            // a slice longer than this is logged
constexpr int kRestartSearch = 200;      // lines read looking for the restart point
constexpr int kMidMaxRun = 200;          // fixed: message-id kept as the restart point
constexpr int kPrefixMax = 9000;         // a longer id and dates part is corruption
constexpr int kStatNames = 19;           // fixed: phase timing slots
constexpr int kHighUse = 89;             // percent above which kills go in small chunks
constexpr int kSkipsEarly = 11, kSkipsLate = 2;  // slices that give way to the network
constexpr int kWalkShare = 2000;         // history lines of a serving process's slice (tuning)

ExpireRun run{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
long long uptoi;  // history walk offset: a paged history passes 4 GB
char upto[kMidMaxRun + 1];
char expire_started[51], expire_end_text[51];
std::string expire_reason, expire_subject;
std::string del_list;
std::string trace_mid;
bool trace_expire, trace_one;
int pused;
bool index_held;          // expire process: the writer's index is paused for the deletion
bool switch_waits;        // the walk is over: the history switch waits for the readers' pause

time_t last_check, lastbit;
int last_state_logged = -1;
int nreturn;

std::vector<std::string> stat_names;
std::vector<int> stat_total;

FILE *fe;
String status_text;

int number(int key) {
    const char *s = config_get(key);
    while (*s == ' ') s++;
    int v = 0;
    std::from_chars(s, s + strlen(s), v);
    return v;
}

void date_text(char *dst) { ncpy(dst, lib_now(), 50); }

int stat_slot(const char *name) {
    for (size_t i = 0; i < stat_names.size(); i++)
        if (stat_names[i] == name) return static_cast<int>(i);
    if (static_cast<int>(stat_names.size()) < kStatNames) {
        stat_names.emplace_back(name);
        stat_total.push_back(0);
        return static_cast<int>(stat_names.size()) - 1;
    }
    return 0;
}

struct Entry {
    std::string name;
    int g, num;
    bool killed;
};

// The group entries of a line after its second tab.
void parse_entries(const char *list, std::vector<std::pair<std::string, int>> *out) {
    const char *p = list;
    for (;;) {
        while (*p == ' ') p++;
        if (!*p) return;
        const char *e = p;
        while (*e && *e != ' ') e++;
        std::string ent(p, e);
        size_t slash = ent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            int num = 0;
            std::from_chars(ent.data() + slash + 1, ent.data() + ent.size(), num);
            out->emplace_back(ent.substr(0, slash), num);
        }
        p = e;
    }
}

// expire process: the writer's index is held while the store deletes.
void hold_index() {
    if (!get_expire_mode() || index_held) return;
    tell_master("index_pause");
    db_flush2();
    db_clear_cache("index pause");
    index_held = true;
}

void release_index() {
    if (!index_held) return;
    db_flush2();
    db_clear_cache("expire2");
    tell_master("index_unpause");
    index_held = false;
}

// The lines written while the walk ran are decided as the history switch
// goes; each one's decisions reach the kernel before the switch can.
int line_for_tail(const char *line) {
    run.s_nhist++;
    int r = expire_line(line);
    return db_kill_sync() ? r : 0;
}

// The new history forgets what the kill list holds: the list is in the
// kernel before the new history takes the old one's place.
bool switch_history() {
    hist_check("hist_switch");
    return db_kill_sync() && expire_walk_tail(uptoi, line_for_tail);
}

// The end of the walk: the history switch, once the read-only servers hold
// their history files for it. Until the pause is in force each slice asks
// again (the walk has nothing left to do meanwhile); then the run goes on
// in state 3.
void end_walk() {
    if (!get_expire_mode()) readonly_ask();  // the expire process's switch pauses them itself
    if (!readonly_ready()) {
        switch_waits = true;
        return;
    }
    switch_waits = false;
    if (!switch_history()) expire_failed("Writing new history file");
    run.estate = 3;
}

void end_run() {
    release_index();
    expire_run_end("Expire history completed\n");
}

const char *next_after(long long off) {
    hist_clear_seeked();
    return hist_line(off);
}

// State 1's walk of one slice.
void walk(long long slice) {
    if (switch_waits) {
        end_walk();
        return;
    }
    const char *line = expire_restart(uptoi, upto, nullptr);
    if (!line) {
        end_run();
        return;
    }
    ex_start("History");
    for (int lines = 1;; lines++) {
        run.s_nhist++;
        std::string copy = line;
        hist_clear_seeked();
        expire_line(copy.c_str());
        uptoi = hist_upto();
        if (run.giveup) {
            ex_end("History");
            end_run();
            return;
        }
        line = hist_seeked() ? next_after(uptoi) : hist_next();
        if (!line) {
            end_walk();
            ex_end("History");
            return;
        }
        bool small = pused > kHighUse && run.nkill > expire_small();
        if (small) {
            emsg("expire: Use is high so killing %d items at a time, this may slow expire down\n", expire_small());
            hist_check("hist_startpurge");
        }
        if (small || run.nkill + 1000 > kill_max()) {
            copy_mid(upto, line);
            run.estate = 2;
            imsg("expire: purging files now\n");
            hist_check("hist_startpurge2");
            ex_end("History");
            return;
        }
        if (expire_slice_over(slice, lines, kWalkShare)) {
            copy_mid(upto, line);
            ex_end("History");
            return;
        }
    }
}

void delete_step() {
    db_kill_sync();
    hold_index();
    ex_start("Delete Files");
    int r = db_doexpire();
    run.purge_upto = r;
    ex_end("Delete Files");
    if (r >= 0) return;
    release_index();
    run.nkill = 0;
    if (run.estate == 2) {
        run.estate = 1;
        run.npass++;
    } else {
        run.estate = 4;
    }
}

void start_run() {
    run.t_pile_hist = run.t_resort = run.t_xover = run.nold_trim = 0;
    run.npass = 1;
    wmsg("Expire starting, expire_quanta %d \n", expire_quanta());
    hist_check("starting");
    hnew_begin();
    expire_run_begin(nullptr);
    // What a run killed before its deletions condemned, the history no
    // longer names: this run deletes it.
    db_kill_resume();
    uptoi = 0;
    const char *line = hist_line(0);
    if (!line) {
        emsg("Nothing to expire\n");
        end_run();
        return;
    }
    run.s_nhist++;
    std::string copy = line;
    expire_line(copy.c_str());
    if (run.giveup) {
        end_run();
        return;
    }
    uptoi = hist_upto();
    line = next_after(uptoi);
    if (!line) {
        run.estate = 1;
        end_walk();
        return;
    }
    copy_mid(upto, line);
    run.estate = 1;
    expire_cache_clear();
    imsg("expire: Percent disk used %d, chunk %d/%d \n", pused, kill_max(), expire_small());
}

void rule_step(long long slice) {
    int was = run.estate;
    if (run.estate != last_state_logged) {
        imsg("expire: Expire is upto state %d\n", run.estate);
        last_state_logged = run.estate;
    }
    switch (run.estate) {
    case 0: start_run(); break;
    case 1: walk(slice); break;
    case 2:
    case 3:
        // A run that gave up (the new history could not be written) deletes nothing.
        if (run.giveup) end_run();
        else delete_step();
        break;
    default: end_run(); break;
    }
    if (was != 3 && run.estate == 3) {
        // The end of the walk goes on with the deletion in the same slice.
        if (run.giveup) end_run();
        else if (!expire_slice_over(slice, 1, 1)) delete_step();
    }
    if (run.estate == 4) end_run();
}

// Slices give way to waiting network work, a bounded number of times.
bool give_way(time_t now) {
    if (is_master() || get_expire_mode() || config_true(C_EXPIRE_FAST)) return false;
    if (!nntp_iswaiting()) return false;
    int allowed = now - lastbit <= number(C_EXPIRE_DELAY) ? kSkipsEarly : kSkipsLate;
    if (nreturn < allowed) {
        nreturn++;
        return true;
    }
    if (is_debug()) dmsg("expire: Doing a bit of expiring anyway %d \n", nreturn);
    return false;
}
}  // namespace

// ============================================================================
// The driver
// ============================================================================

void expire_do() {
    time_t start = lib_time();
    long long slice = expire_slice_start();
    if (start - last_check >= kCheckEvery) {
        last_check = start;
        hist_check("hist_check, 5 minutes");
    }
    if (give_way(start)) return;
    nreturn = 0;
    lastbit = start;
    int was = run.estate;
    if (expire_maint_pending() >= 0) {
        expire_maint_step();
    } else {
        pused = lib_pused();
        expire_set_pused(pused);
        if (expire_ispile()) expire_pile();
        else rule_step(slice);
    }
    lastbit = lib_time();
    int took = static_cast<int>(lastbit - start);
    if (took > kSlowSlice)
        wmsg("expire: Expire took %d seconds. state=%d was=%d upto=%d\n", took, run.estate, was, run.purge_upto);
}

int expire_item(int g, int num, int arrived, int expires) {
    const ExpireRule &r = expire_rule();
    time_t now = lib_time();
    int age = static_cast<int>((now - arrived) / 3600);
    int end = group_getend(g);
    int dist = end - num;
    const char *why;
    int goes;
    if (g < 0) {
        why = "del:nogroup";
        goes = 1;
    } else if (age > r.unread && !group_iscachedreal(g)) {
        why = "del:unread";
        goes = 1;
    } else if (dist < r.minitems) {
        why = "leave:minitems";
        goes = 0;
    } else if (dist >= r.maxitems && expires == 0) {
        why = "del:maxitems";
        goes = 1;
    } else if (r.purge != 0 && age > r.purge) {
        why = "del:purge";
        goes = 1;
    } else if (age < r.keep) {
        why = "leave:keep";
        goes = 0;
    } else if (expires != 0) {
        goes = now >= expires;
        why = goes ? "del:expire" : "leave:expire";
    } else if (age > r.xnormal) {
        why = "del:default";
        goes = 1;
    } else {
        why = "leave:no_rule";
        goes = 0;
    }
    if (trace_one)
        imsg("Expire: end=%d, age=%d, exp=%d, now=%d, K:%d D:%d P:%d Min:%d Max:%d %s:%d u:%d %s\n", end, age / 24,
             expires, static_cast<int>(now), r.keep / 24, r.xnormal / 24, r.purge / 24, r.minitems, r.maxitems,
             g >= 0 ? group_name(g) : "", num, r.unread / 24, why);
    return goes;
}

int expire_line(const char *line) {
    time_t now = lib_time();
    int arrived = hist_date_arrived(line);
    int expires = hist_date_expires(line);
    trace_one = trace_expire && !trace_mid.empty() && strstr(line, trace_mid.c_str());
    const char *t1 = strchr(line, '\t');
    const char *t2 = t1 ? strchr(t1 + 1, '\t') : nullptr;
    std::vector<std::pair<std::string, int>> raw;
    if (t2) parse_entries(t2 + 1, &raw);
    std::vector<Entry> list;
    bool isdel = !del_list.empty();
    for (auto &[name, num] : raw) {
        run.s_nart++;
        int g = group_find(name.c_str());
        if (g < 0) {
            imsg("Couldn't find group {%s} \n", name.c_str());
            continue;
        }
        expire_set_groupname(name.c_str());
        expire_rules(g);
        Entry e{name, g, num, false};
        if (isdel && group_match(del_list.c_str(), group_namelc(g))) {
            e.killed = true;
        } else if (expire_item(g, num, arrived, expires)) {
            e.killed = true;
            if (expires == 0) gage_add(g, static_cast<int>(now - arrived));
        }
        if (e.killed) {
            xcache_forget(g, num);
            run.s_nartdel++;
        }
        list.push_back(e);
    }
    if (list.empty()) {
        run.s_nold++;
        long remember = static_cast<long>(expire_getremember()) * 86400;
        if (isdel || now > arrived + remember) {
            run.s_nhistdel++;
            return 1;
        }
        if (!hnew_write(line)) {
            expire_failed("Writing new history file");
            return 0;
        }
        return 1;
    }
    bool any = false, all = true;
    for (const Entry &e : list) {
        any = any || e.killed;
        all = all && e.killed;
    }
    if (any && (config_true(C_EXPIRE_ANY) || isdel)) {
        for (Entry &e : list) {
            if (!e.killed) xcache_forget(e.g, e.num);
            e.killed = true;
        }
        all = true;
    }
    if (!all) list[0].killed = false;  // the stored text stays while a copy lives
    any = false;
    for (const Entry &e : list) any = any || e.killed;
    if (all) {
        run.s_nrealdel++;
        expire_log(list[0].g, list[0].num);
    }
    if (!any) {
        if (!hnew_write(line)) {
            expire_failed("Writing new history file");
            return 0;
        }
        return 1;
    }
    if (!t2) {
        emsg("fatal: history file corrupt, ignoring line\n");
        return 1;
    }
    size_t prefix = static_cast<size_t>(t2 + 1 - line);
    if (prefix > static_cast<size_t>(kPrefixMax)) {
        emsg("fatal: History corrupt, ignoring line\n");
        return 1;
    }
    std::string out(line, prefix);
    bool first = true;
    for (size_t i = 0; i < list.size(); i++) {
        const Entry &e = list[i];
        if (e.killed) {
            db_kill(e.g, e.num, i > 0);
            run.nkill++;
            continue;
        }
        if (!first) out += ' ';
        out += e.name;
        out += '/';
        out += std::to_string(e.num);
        first = false;
    }
    if (!hnew_write(out.c_str())) {
        expire_failed("Writing new history file");
        return 0;
    }
    return 1;
}

void expire_groups(const char *pattern) {
    del_list = pattern ? pattern : "";
    strlwr(del_list.data());
}

int expire_hasdel() { return !del_list.empty(); }

int expire_isdel(const char *gname_lc) { return !del_list.empty() && group_match(del_list.c_str(), gname_lc); }

const char *expire_err() { return expire_reason.c_str(); }

int expire_isgiveup() { return run.giveup; }

void expire_failed(const char *reason) {
    run.giveup = 1;
    char buf[700];
    time_t now = lib_time();
    char when[40];
    ctime_r(&now, when);
    snprintf(buf, sizeof buf, "%s Last expire failed (%.500s)\r\n", when, reason);
    expire_reason = buf;
    emsg("expire: %s", buf);
}

void expire_set_start() { run.used_start = lib_pused(); }

const char *expire_subj() {
    char buf[200];
    snprintf(buf, sizeof buf, "Daily expire report, start %d%% end %d%%", run.used_start, lib_pused());
    expire_subject = buf;
    return expire_subject.c_str();
}

const char *expire_status() {
    if (!status_text) status_text = str_new();
    str_clear(status_text);
    if (is_spawn_expire() && !get_expire_mode()) {
        if (!str_read(status_text, file_work("estatus.dat"))) {
            imsg("unable to read spawned expire status file\n");
            str_copysn(status_text, "Spawned expire status information unavailable\n\n");
        }
        return str_s(status_text);
    }
    const char *word = run.end_time ? "Done" : run.s_time ? "Working" : "None";
    if (run.estate != 0) {
        long secs = lib_time() - run.s_time;
        run.s_speed = static_cast<double>(run.s_nart) / (secs < 1 ? 1 : secs);
    }
    char line[700];
    if (is_debug())
        for (size_t i = 0; i < stat_names.size(); i++) {
            snprintf(line, sizeof line, "  Expire Mode %.100s %d seconds\r\n", stat_names[i].c_str(), stat_total[i]);
            str_addsn(status_text, line);
        }
    snprintf(line, sizeof line, "%sExpire started at %s %s, start %d%% end %d%% \r\n",
             config_true(C_SPAWN_EXPIRE) ? "Spawned " : "", expire_started, word, run.used_start, run.used_end);
    str_addsn(status_text, line);
    snprintf(line, sizeof line, "  Processed %d removed %d deleting %d/%d/%d speed %g pass %d\r\n", run.s_nhist,
             run.s_nhistdel, run.s_nartdel, run.purge_upto, run.s_nrealdel, run.s_speed, run.npass);
    str_addsn(status_text, line);
    if (expire_ispile())
        snprintf(line, sizeof line, "  Pile hist_mins %d, xover_mins %d, resort_mins %d, nold %d, %s\r\n",
                 run.t_pile_hist / 60, run.t_xover / 60, run.t_resort / 60, run.nold_trim, xov_expire_status());
    else
        snprintf(line, sizeof line, "  Xover_mins %d, resort_mins %d, nold %d,  %s\r\n", run.t_xover / 60,
                 run.t_resort / 60, run.nold_trim, xov_expire_status());
    str_addsn(status_text, line);
    if (run.end_time) {
        long el = run.end_time - run.s_time;
        snprintf(line, sizeof line, "Expire finished at: %s, Elapsed %d hours, %d minutes\n", expire_end_text,
                 static_cast<int>(el / 3600), static_cast<int>(el % 3600 / 60));
        str_addsn(status_text, line);
    }
    str_addsn(status_text, "\r\n");
    return str_s(status_text);
}

void expire_write_current_status(const char *msg) {
    std::string text = expire_status();
    text += msg ? msg : "";
    std::string path = file_work("estatus.dat"), tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        imsg("unable to write spawned expire status file\n");
        unlink(tmp.c_str());
    }
}

void wmsg_lines(const char *text) {
    std::string t(text ? text : "");
    if (t.size() > 1000) t.resize(1000);
    size_t at = 0;
    while (at < t.size()) {
        size_t e = t.find_first_of("\r\n", at);
        std::string piece = t.substr(at, e == std::string::npos ? std::string::npos : e - at);
        if (!piece.empty()) wmsg("%s\n", piece.c_str());
        if (e == std::string::npos) break;
        at = e + 1;
    }
}

void copy_mid(char *dst, const char *line) {
    const char *tab = strchr(line, '\t');
    if (!tab) {
        emsg("fatal: dud message id in expire\n");
        dst[0] = 0;
        return;
    }
    int n = static_cast<int>(tab - line);
    if (n > kMidMaxRun) {
        emsg("fatal: dud message id in expire, negative value %d\n", n);
        strcpy(dst, "<dud>");
        return;
    }
    memcpy(dst, line, static_cast<size_t>(n));
    dst[n] = 0;
}

int expire_small() {
    int v = number(C_EXPIRE_SMALL);
    if (v > 0) return v;
    long long s = static_cast<long long>(db_total_space()) * 30;
    if (s < 1000) s = 1000;
    if (s > 1000000) s = 1000000;
    return static_cast<int>(s);
}

void expire_tracemid(const char *msgid) {
    trace_mid = msgid ? msgid : "";
    trace_expire = true;
}

void expire_log(int g, int num) {
    if (!config_true(C_FTS_EXPIRE)) return;
    if (!fe) {
        fe = fopen(file_fts("expire.new"), "ae");
        if (!fe) {
            filemsg("Can't append to {%s} \n", file_fts("expire.new"));
            return;
        }
    }
    fprintf(fe, "%s %d\n", group_name(g), num);
}

void expire_log_close() {
    if (!fe) return;
    fclose(fe);
    fe = nullptr;
    std::string nw = file_fts("expire.new"), del = file_fts("expire.del");
    if (lib_exists(del.c_str())) {
        imsg("%s has not been processed by pushout yet for ftslib\n", del.c_str());
        return;
    }
    if (rename(nw.c_str(), del.c_str()) != 0) filemsg("%s has not been processed by pushout yet\n", del.c_str());
}

int expire_state() { return run.estate; }

int expire_pused() { return pused; }

// ---- Phase timing -----------------------------------------------------------------------

void ex_clear() {
    for (int &t : stat_total) t = 0;
}
void ex_start(const char *name) { stat_total[stat_slot(name)] -= static_cast<int>(lib_time()); }
void ex_end(const char *name) { stat_total[stat_slot(name)] += static_cast<int>(lib_time()); }
void ex_stat_add(const char *name, int n) { stat_total[stat_slot(name)] += n; }
int ex_stat_n() { return static_cast<int>(stat_names.size()); }
const char *ex_stat_name(int i) {
    return i >= 0 && i < static_cast<int>(stat_names.size()) ? stat_names[i].c_str() : "";
}
int ex_stat_total(int i) { return i >= 0 && i < static_cast<int>(stat_total.size()) ? stat_total[i] : 0; }

// ---- What the pile-mode run and the passes share ----------------------------------------

ExpireRun &expire_run() { return run; }

void expire_run_begin(const char *first_log) {
    if (first_log) imsg(first_log, pused);
    expire_reason.clear();
    ex_clear();
    hist_flush();
    run.giveup = 0;
    run.donetoday = 0;
    expire_cache_reference();
    expire_load();
    run.used_start = pused;
    run.s_nhist = run.s_nhistdel = run.s_nold = run.s_nart = run.s_nartdel = run.s_nrealdel = 0;
    run.nkill = run.purge_upto = 0;
    run.s_time = lib_time();
    run.end_time = 0;
    nntp_setsleep(0);
    expire_set_started();
}

void expire_run_end(const char *done_log) {
    suck_expire_end();
    nntp_setsleep(3);
    expire_log_close();
    expire_set_ended();
    wmsg("%s", done_log);
    wmsg_lines(expire_status());
    run.used_end = pused;
    char buf[200];
    snprintf(buf, sizeof buf, "Daily expire report, start %d%% end %d%%", run.used_start, run.used_end);
    expire_subject = buf;
    run.estate = 0;
    last_state_logged = -1;
    item_clearcache();
    gage_write();
    if (!run.giveup && !run.donetoday) suck_resort();
}

void expire_set_started() { date_text(expire_started); }

const char *expire_restart(long long off, const char *mid, const char *found) {
    const char *line = off != 0 ? hist_line(off) : nullptr;
    for (int i = 0; line && i <= kRestartSearch; i++) {
        if (strstr(line, mid)) {
            if (found && is_debug()) dmsg(found, mid);
            return line;
        }
        line = hist_next();
    }
    emsg("expire: Failed to find restart position, %lld {%s} \n", off, mid);
    line = hist_line(off);
    if (line) line = hist_next();
    if (!line) emsg("expire: Failed to find restart position {%s} \n", mid);
    return line;
}
void expire_set_ended() { date_text(expire_end_text); }

void expire_reset() {
    run = ExpireRun{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    uptoi = 0;
    upto[0] = expire_started[0] = expire_end_text[0] = '\0';
    expire_reason.clear();
    expire_subject.clear();
    del_list.clear();
    trace_mid.clear();
    trace_expire = trace_one = false;
    pused = 0;
    index_held = false;
    switch_waits = false;
    last_check = lastbit = 0;
    last_state_logged = -1;
    nreturn = 0;
    stat_names.clear();
    stat_total.clear();
    if (fe) fclose(fe);
    fe = nullptr;
    expire_rules_reset();
    expire_pile_reset();
    expire_maint_reset();
}
