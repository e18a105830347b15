// uplist.cpp: the group list from upstream, its processing, the trims and
// the descriptions (uplist.h), and the client states that fetch the list.
// Before touching this file:
// - The list (fs.newlist) lives from the LIST reply to the end of its
//   processing; new-group generation runs 400 lines per tick so that a list
//   of tens of thousands of groups never stops the server; trims and
//   descriptions run in one go.
// - Only groups the local site's feed wants are ever added.
// - A list of 6000000 bytes or more is emptied and collection goes on, so
//   only its tail is used.
#include "server/fetch/uplist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/fetch/fetch_int.h"
#include "server/group/group.h"
#include "server/fetch/sched.h"
#include "server/fetch/upclient.h"
#include "server/fetch/updq.h"

namespace {
constexpr int kListCap = 6000000;  // fixed: a longer list is taken as a bad active file
constexpr int kChunkLines = 400;   // lines per tick (tuning)
constexpr int kNameMax = 150;      // fixed: a group name of a list line
constexpr int kLineMax = 150;      // list line bytes handed to gen_line
constexpr int kFileLine = 589;     // fixed: a trim file's line
constexpr int kPatMax = 590;       // fixed: match_groups taken as the trim's patterns
constexpr int kNamedLife = 100;    // days a group a site's patterns name is kept fetched (as cached)

int fixmod;

struct ListLine {
    char name[kNameMax + 1];
    char flag[2];
    int last, first;
    bool ok;
};

// Words name, last, first and flag; ok needs all four.
ListLine parse(const char *text) {
    ListLine l{};
    char copy[kFetchText];
    ncpy(copy, text, sizeof copy - 1);
    char *w[10];
    int n = token_split(copy, w, " \t\n\r", 10);
    l.ok = n >= 4;
    if (n > 0) ncpy(l.name, w[0], kNameMax);
    l.last = n > 1 ? fetch_number(w[1], nullptr) : 0;
    l.first = n > 2 ? fetch_number(w[2], nullptr) : 0;
    l.flag[0] = n > 3 && (w[3][0] == 'y' || w[3][0] == 'm') && !w[3][1] ? w[3][0] : 'y';
    return l;
}

void free_list() {
    str_free(fs.newlist);
    fs.newlist = nullptr;
}

// The next CR LF line from *pos into out (at most max characters); 0 at the end.
bool next_line(int *pos, char *out, int max) {
    if (!fs.newlist) return false;
    const char *s = str_s(fs.newlist);
    int len = str_len(fs.newlist);
    if (*pos >= len) return false;
    const char *end = static_cast<const char *>(memmem(s + *pos, len - *pos, "\r\n", 2));
    if (!end) return false;
    int n = static_cast<int>(end - (s + *pos));
    int take = n < max ? n : max;
    memcpy(out, s + *pos, take);
    out[take] = 0;
    *pos += n + 2;
    return true;
}

// A new group's numbers: it starts at the upstream's first article (10 for
// absurd numbers; two further on when that is 2 or less, so that the
// download placeholder below it stays a legal number).
void number_new_group(int g, int first, int site) {
    int start, end;
    if (config_true(C_REPLICATE)) {
        start = first;
        end = first - 1;
    } else {
        int f = first > 99999999 ? 10 : first;
        start = f;
        end = f - 1;
        if (f <= 2) {
            start = f + 2;
            end = f + 1;
        }
    }
    group_setend(g, end);
    group_setstart(g, start);
    group_setrange(g, 0);
    for (int s = 0; s < 4; s++) group_setfeedend(g, s, 0);
    group_setfeedend(g, site, first - 1);
}

// Creates the group of a list line when the local site and the list's site
// want it; its index, or -1.
int add_new_group(const ListLine &l, int site, bool oneoff) {
    dmsg("group: Gen Line NEW GROUP {%s} \n", l.name);
    if (!*l.name || !group_wanted(l.name)) return -1;
    if (!oneoff) {
        const char *pats = suck_getgroups(site);
        if (strcmp(pats, "*") != 0 && !group_match(pats, l.name)) return -1;
        if (!suck_infile(site, l.name)) return -1;
        if (config_true(C_ACTIVE_STATIC)) return -1;
    }
    imsg("suck: Adding new group {%s} \n", l.name);
    int g = group_new(l.name, "slave", l.flag, "");
    if (g < 0) return -1;
    number_new_group(g, l.first, site);
    // The groups a site's own patterns name are the ones to take from it:
    // they are fetched from the start, as the cached command would have
    // them. A site that takes "*" leaves the choice to the readers.
    if (!oneoff && strcmp(suck_getgroups(site), "*") != 0) {
        group_setlife(g, kNamedLife);
        group_setcached(g, 1);
    }
    return g;
}

// A cached group of site 0 with new articles upstream is queued.
void queue_if_new(int g, const ListLine &l) {
    int fend = group_feedend(g, 0);
    int last = l.last;
    double p = 100 - atof(config_get(C_SUCK_PERCENT));
    if (p < 100) {
        int range = group_getrange(g);
        int cut = static_cast<int>(last - range * p / 100);
        imsg("suck_percent, only sucking up to %d of %d (%d items in group)\n", cut, last, range);
        last = cut;
    }
    dmsg("suck: Group is cached %d {%s} start %d, end %d, fend %d\n", g, l.name, l.first, last,
         fend);
    if (!config_true(C_SUCK_NOFIX) && fend > last) {
        imsg("Adjusting gen upto for {%s} from %d to %d \n", l.name, fend, last);
        fend = last;
        group_setcatchup(g, 0, last);
        group_setfeedend(g, 0, last);
    }
    if (fend >= last) return;
    dmsg("suck: and new items exist %d \n", last - fend + 1);
    const char *pats = suck_getgroups(0);
    if (!suck_infile(0, l.name)) return;
    if (strcmp(pats, "*") != 0 && !group_match(pats, group_namelc(g))) return;
    suck_queue(l.name, kPriFetch);
    group_setcatchup(g, 0, last);
}

void finish_generate() {
    if (fs.get_n == 0 && !fs.inactive) ncpy(fs.listed, config_get(kKeyFeeder), kFetchText - 1);
    fs.state = F_IDLE;
    fs.gen_upto = 0;
    free_list();
    group_write();
}

// Removes a group the trim did not find (life and caching off first).
void remove_group(int g, const char *fmt) {
    wmsg(fmt, group_name(g));
    group_setlife(g, 0);
    group_setcached(g, 0);
    group_delete(g);
}

// ---- Client states ------------------------------------------------------------------

void st_list() {
    fs.sched_update = 0;
    char host[kSuckText + 1];
    suck_info(fs.get_n, host, fs.cur_user, fs.cur_pass);
    ncpy(fs.cur_feeder, host, kSuckText);
    if (*fs.match_site) {
        if (strcmp(host, fs.match_site) != 0) fs.cur_user[0] = fs.cur_pass[0] = 0;
        ncpy(fs.cur_feeder, fs.match_site, kSuckText);
    }
    fs.endwait = F_LIST2;
    go_on(F_OPEN);
}

void st_list2() {
    if (fs.donames) {
        wmsg("suck: Sending command: list newsgroups \n");
        suck_write_s(fs.t, "list newsgroups\r\n");
    } else {
        imsg("suck: list sent\n");
        suck_write_s(fs.t, "list\r\n");
    }
    if (fs.newlist) str_setlen(fs.newlist, 0);
    docheck(F_LIST3, C_GETLIST, F_IDLE);
}

void st_list3() { fs.endwait = F_DOLIST; }

void st_dolist() {
    if (fs.donames) {
        fs.state = F_IDLE;
        do_names();
        return;
    }
    fs.state = F_GENERATE;
    generate_start();
}

void st_generate() {
    if (fs.intrim)
        do_trim();
    else
        generate_chunk();
}
}  // namespace

void list_state(int state) {
    switch (state) {
        case F_LIST:
            st_list();
            break;
        case F_LIST2:
            st_list2();
            break;
        case F_LIST3:
            st_list3();
            break;
        case F_DOLIST:
            st_dolist();
            break;
        case F_GENERATE:
            st_generate();
            break;
        default:
            break;
    }
}

int suck_getlist(const char *line, int len) {
    fs.heard = lib_time();
    if (len == 3 && memcmp(line, ".\r\n", 3) == 0) {
        imsg("suck: End of list found, total size %d bytes\n",
             fs.newlist ? str_len(fs.newlist) : 0);
        fs.state = F_DOLIST;
        if (fs.t >= 0) chan_setstate(fs.t, C_WAIT);
        return len;
    }
    if (!fs.newlist) fs.newlist = str_new();
    if (str_len(fs.newlist) > kListCap) {
        emsg("suck_getlist, exceeded 6mb, cleared, upstream site has bad active file\n");
        str_setlen(fs.newlist, 0);
    }
    str_adds(fs.newlist, line, len);
    return len;
}

void generate_start() {
    fs.gen_upto = 0;
    fs.gen_len = fs.newlist ? str_len(fs.newlist) : 0;
}

void generate_chunk() {
    if (!fs.newlist || str_len(fs.newlist) == 0) {
        fs.state = F_IDLE;
        fs.gen_upto = 0;
        free_list();
        return;
    }
    char line[kLineMax + 1];
    for (int i = 0; i < kChunkLines; i++) {
        if (!next_line(&fs.gen_upto, line, kLineMax)) {
            finish_generate();
            return;
        }
        gen_line(line);
    }
}

void gen_line(const char *line) {
    ListLine l = parse(line);
    if (!l.ok) return;
    dmsg("group: Gen Line {%s} \n", line);
    int g = group_find(l.name);
    if (g >= 0 && group_isdeleted(g) && config_true(C_GETGROUPS_UNDELETE)) group_setmod(g, l.flag);
    if (g >= 0 && !group_isdeleted(g) && !config_true(C_ACTIVE_STATIC) &&
        !config_true(C_FIXMOD_DISABLE))
        group_setmod(g, l.flag);
    if (g < 0) g = add_new_group(l, fs.get_n, fs.inactive);
    if (g < 0 || fs.get_n != 0 || fs.inactive) return;
    if (group_iscachedreal(g) && !group_isdeleted(g)) queue_if_new(g, l);
}

void do_trim() {
    char pats[kFetchText];
    ncpy(pats, "*", sizeof pats - 1);
    if (*suck_getgroups(fs.trim_n)) ncpy(pats, suck_getgroups(fs.trim_n), sizeof pats - 1);
    if (*fs.match_groups) ncpy(pats, fs.match_groups, kPatMax);
    imsg("matchsite processing %s %s\n", fs.match_site, fs.match_groups);
    int n = group_n();
    std::vector<char> trim_ok(n > 0 ? n : 1, 0);
    int deleted = 0, added = 0, undeleted = 0;
    int pos = 0;
    char line[kFetchText];
    for (int i = 0; i < max_groups && next_line(&pos, line, kFetchText - 1); i++) {
        ListLine l = parse(line);
        if (!l.ok || !*l.name || !group_wanted(l.name)) continue;
        int g = group_find(l.name);
        if (g >= 0 && g < n) {
            trim_ok[g] = 1;
            if (!group_match(pats, l.name) || fs.trim_only) continue;
            if (group_isdeleted(g)) undeleted++;
            group_setmod(g, l.flag);
        } else if (g < 0 && !fs.trim_only && group_match(pats, l.name)) {
            if (group_new(l.name, "matchgroups", l.flag, "") >= 0) added++;
        }
    }
    fs.state = F_IDLE;
    free_list();
    for (int g = 0; g < n; g++) {
        if (trim_ok[g] || group_isdeleted(g)) continue;
        if (group_match(pats, group_name(g))) {
            remove_group(g, "rmgroup %s \n");
            deleted++;
        } else {
            dmsg("suck: Leaving group %s as it doesn't match suck groups\n", group_name(g));
        }
    }
    imsg("matchgroups completed, deleted %d, added %d, undeleted %d, %s %s\n", deleted, added,
         undeleted, fs.match_site, fs.match_groups);
    group_save_changes();
    fs.intrim = 0;
    fs.match_groups[0] = fs.match_site[0] = 0;
}

void do_names() {
    if (!fs.newlist) {
        emsg("suck: Didn't successfully get list of names 'list newsgroups' failed\n");
        return;
    }
    if (str_len(fs.newlist) == 0) {
        emsg(
            "suck: Didn't successfully get list of names 'list newsgroups' returned no names on "
            "upstream site\n");
        free_list();
        return;
    }
    std::vector<std::string> lines;
    int pos = 0;
    char line[kFetchText];
    while (next_line(&pos, line, kFetchText - 1)) {
        if (static_cast<int>(lines.size()) >= max_groups) {
            emsg("Too many groups\n");
            break;
        }
        lines.emplace_back(line);
    }
    wmsg("suck: do_names, got %d names \n", static_cast<int>(lines.size()));
    for (const std::string &l : lines) group_names_add(l.c_str());
    group_names_write();
    free_list();
}

void gen_addline(const char *line) {
    ListLine l = parse(line);
    if (!l.ok) return;
    int g = group_find(l.name);
    if (g < 0) g = add_new_group(l, 0, false);
    if (g >= 0 && group_iscachedreal(g) && !group_isdeleted(g)) queue_if_new(g, l);
}

void gen_free() {}

// ---- File-driven trims --------------------------------------------------------------------

void trim_fix_mod(int flag) { fixmod = flag; }

// The file must be a plain name inside the configuration directory.
int trim_file(int chan, const char *file) {
    if (!file || !*file) {
        emsg("No file specified for matchgroups\n");
        return 0;
    }
    imsg("matchgroups processing\n");
    int n = group_n();
    std::vector<char> seen(n > 0 ? n : 1, 0);
    bool plain = !strchr(file, '/') && !strstr(file, "..");
    const char *path = file_config(file);
    FILE *f = plain ? xfopen(path, "r") : nullptr;
    if (!f) {
        if (!plain) emsg("matchgroups: file name %s is not in the configuration directory\n", file);
        char msg[kFetchText];
        snprintf(msg, sizeof msg, "Cannot find (%s)\r\n", plain ? path : file);
        chan_write_s(chan, msg);
        return 0;
    }
    int deleted = 0, added = 0, modfixed = 0, moderated = 0;
    char line[kFileLine + 2];
    while (fgets(line, sizeof line, f)) {
        char *w[10];
        int nw = token_split(line, w, " \t\n\r", 10);
        if (nw < 1) continue;
        char name[kNameMax + 1];
        ncpy(name, w[0], kNameMax);
        char flag[2] = {0, 0};
        if (nw >= 4) flag[0] = (w[3][0] == 'm' && !w[3][1]) ? 'm' : 'y';
        int g = group_find(name);
        if (fixmod && (g < 0 || group_isdeleted(g))) continue;
        if (!group_wanted(name)) continue;
        if (g < 0) {
            if (group_new(name, "matchgroups", flag, "") >= 0) added++;
            continue;
        }
        int wasmod = group_ismod(g);
        if (*flag)
            group_setmod(g, flag);
        else
            group_undelete(g);
        if (g < n) seen[g] = 1;
        if (group_ismod(g) != wasmod) modfixed++;
        if (group_ismod(g)) moderated++;
    }
    xfclose(f);
    if (!fixmod) {
        for (int g = 0; g < n; g++) {
            if (seen[g] || group_isdeleted(g)) continue;
            const char *name = group_name(g);
            if (strcmp(name, "control") == 0 || strcmp(name, "control.cancel") == 0) continue;
            remove_group(g, "rmgroup %s\n");
            deleted++;
        }
    }
    imsg("matchgroups completed, %d groups deleted %d added %d modfix\n", deleted, added, modfixed);
    char msg[200];
    snprintf(msg, sizeof msg,
             "matchgroups completed, %d groups deleted, %d added, %d modfixed %d moderated\n",
             deleted, added, modfixed, moderated);
    chan_write_s(chan, msg);
    return 1;
}

void uplist_reset() { fixmod = 0; }
