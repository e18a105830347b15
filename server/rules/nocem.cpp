// nocem.cpp: NoCeM notices (see nocem.h).
// A notice is only taken from its PGP-signed block: the lines outside it are
// never queued, so an unsigned tail cannot add message-ids. The queue job
// keeps nocem.bsy open between its calls and removes it only once it has
// been read to the end, so a restart goes on with what is left (unless a new
// nocem.que replaces it first).
#include "server/rules/nocem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/ctl/ctl.h"
#include "server/store/db.h"
#include "server/rules/filter.h"
#include "server/group/group.h"
#include "server/hist/hist.h"

namespace {
constexpr const char *kDefaultGroups = "news.lists.filters,news.filters.lists,alt.nocem.misc";
constexpr int kLineMax = 590;     // notice lines, as the queue keeps them
constexpr int kPerCall = 20;      // queue entries handled at least per call
constexpr int kHistGroups = 200;  // groups of one history entry looked at

struct RLIST {
    char *issuer;  // lower case
    char *type;    // "*" for any
    RLIST *next;
};

RLIST *rules;
int total_qued, total_done, gotsome, nocem_accepted, nocem_rejected;
FILE *bsy;              // nocem.bsy while the job reads it
Glist *entry_groups;    // groups of the entry in hand
std::string entry_mid;  // its message-id

void nocem_rules_free() {
    while (rules) {
        RLIST *next = rules->next;
        mystrfree(rules->issuer, SD_CMD);
        mystrfree(rules->type, SD_CMD);
        FREE2(rules, M_CMD);
        rules = next;
    }
}

bool starts(const char *line, const char *prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// The value after a "Name: " prefix, at most 200 characters.
std::string header_value(const char *line, const char *prefix) {
    const char *v = line + strlen(prefix);
    return std::string(v, strnlen(v, 200));
}

bool nocem_issuer(const std::string &issuer, const std::string &type) {
    char low[201];
    ncpy(low, issuer.c_str(), 200);
    strlwr(low);
    for (RLIST *r = rules; r; r = r->next)
        if (strstr(low, r->issuer) &&
            (strcmp(r->type, "*") == 0 || strcmpnc(r->type, type.c_str()) == 0))
            return true;
    return false;
}

bool nocem_pgp(const std::string &issuer) {
    if (config_true(C_NOCEM_SKIPPGP)) return true;
    String file = str_new();
    str_copysn(file, file_work("nocem.tmp"));
    int ok = pgp_verify(file, issuer.c_str());
    str_free(file);
    return ok == 1;
}

// Writes the signed block to nocem.tmp and picks issuer and type.
// 0 when the file cannot be made.
int write_signed(String article, std::string &issuer, std::string &type) {
    std::string tmp = file_work("nocem.tmp");
    // A fresh file each time: a link left in its place is never written through.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        filemsg("NoCem: Unable to write to %.80s\n", tmp.c_str());
        return 0;
    }
    char line[kLineMax + 1];
    int pos = 0;
    bool signed_block = false, headers = false;
    while (str_getline(article, &pos, line, sizeof line)) {
        if (starts(line, "-----BEGIN PGP SIGNED MESSAGE-----")) signed_block = true;
        if (starts(line, "@@BEGIN NCM HEADERS")) headers = true;
        if (headers) {
            if (starts(line, "Issuer: "))
                issuer = header_value(line, "Issuer: ");
            else if (starts(line, "Type: "))
                type = header_value(line, "Type: ");
            else if (starts(line, "@@BEGIN NCM BODY"))
                headers = false;
        }
        if (signed_block) fprintf(f, "%s\n", line);
        if (starts(line, "-----END PGP SIGNATURE-----")) signed_block = false;
    }
    fclose(f);
    return 1;
}

// Copies the body of nocem.tmp to the queue; the count of message-ids, -1 on failure.
int queue_body() {
    std::string que_path = file_work("nocem.que");
    FILE *que = fopen(que_path.c_str(), "ae");
    if (!que) {
        filemsg("NoCem Can't append to %.80s\n", que_path.c_str());
        return -1;
    }
    const char *tmp = file_work("nocem.tmp");
    FILE *in = fopen(tmp, "re");
    if (!in) {
        filemsg("NoCem can't read %.80s", tmp);
        fclose(que);
        return -1;
    }
    char line[kLineMax + 1];
    bool body = false;
    int count = 0;
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = 0;
        if (starts(line, "@@BEGIN NCM BODY")) {
            body = true;
            continue;
        }
        if (starts(line, "@@END NCM BODY")) {
            body = false;
            continue;
        }
        if (!body) continue;
        if (line[0] == '<') {
            count++;
            fputs(".\n", que);
        }
        fprintf(que, "%s\n", line);
    }
    fputs(".\n", que);
    fclose(in);
    fclose(que);
    return count;
}

// The next line of nocem.bsy, cut at 199 characters (the rest is dropped).
bool next_line(char *buf, int size) {
    if (!bsy || !fgets(buf, size, bsy)) return false;
    if (!strchr(buf, '\n')) {
        int c;
        while ((c = fgetc(bsy)) != EOF && c != '\n') {
        }
    }
    return true;
}

bool open_queue() {
    std::string que = file_work("nocem.que");  // file_work's buffer is reused by the next call
    rename(que.c_str(), file_work("nocem.bsy"));
    bsy = fopen(file_work("nocem.bsy"), "re");
    return bsy != nullptr;
}

// Takes the next entry into entry_mid and entry_groups; false when none.
bool nocem_next_one() {
    glist_free(entry_groups);
    entry_groups = nullptr;
    char line[200];
    char *w[20];
    for (int opened = 0; opened < 100; opened++) {  // bound: a queue file that cannot be removed
        if (!bsy && !open_queue()) return false;
        while (next_line(line, sizeof line)) {
            if (line[0] == '.') continue;
            int n = token_split(line, w, "\r\n \t", 20);
            if (n < 1 || w[0][0] == '#') continue;
            if (w[0][0] != '<') {
                emsg("NoCem: Invalid msgid (%.80s)\n", w[0]);
                continue;
            }
            entry_mid.assign(w[0], strnlen(w[0], 200));
            if (n > 1) glist_add(&entry_groups, w[1]);
            // Its groups run to the next "." line, which comes before every id.
            while (next_line(line, sizeof line) && line[0] != '.') {
                char *g[20];
                if (token_split(line, g, "\r\n \t", 20) > 0) glist_add(&entry_groups, g[0]);
            }
            return true;
        }
        fclose(bsy);
        bsy = nullptr;
        unlink(file_work("nocem.bsy"));
    }
    return false;
}

bool entry_names(const char *group) {
    for (Glist *g = entry_groups; g; g = g->next)
        if (strcmpnc(g->gname, group) == 0) return true;
    return false;
}

void nocem_del() {
    const char *line = hist_exists(entry_mid.c_str());
    if (!line) {
        hist_add(entry_mid.c_str(), "1-Jan-95 1:01:01 GMT", "", "");
        dmsg("nocem_del: Wont accept %.80s\n", entry_mid.c_str());
        return;
    }
    dmsg("nocem_del: Deleting %.80s\n", entry_mid.c_str());
    std::string copy = line;  // the reader buffer is reused by later look-ups
    int i = 0;
    for (const char *g = hist_groupfirst(copy.c_str()); g && i < kHistGroups;
         g = hist_groupnext(), i++) {
        std::string name = g;
        int num = hist_groupnextnum();
        int gi = group_find(name.c_str());
        if (gi >= 0 && entry_names(name.c_str())) db_cancel_fast(gi, num, "NoCem", i == 0 ? 0 : 1);
    }
}
}  // namespace

void glist_add(Glist **list, const char *name) {
    auto *g = static_cast<Glist *>(MALLOC2(sizeof(Glist), M_CMD));
    g->gname = mystrdup(name, SD_CMD);
    g->next = *list;
    *list = g;
}

void glist_free(Glist *list) {
    while (list) {
        Glist *next = list->next;
        mystrfree(list->gname, SD_CMD);
        FREE2(list, M_CMD);
        list = next;
    }
}

int nocem_load() {
    gotsome = 1;
    nocem_rules_free();
    const char *path = file_config("nocem.conf");
    FILE *f = fopen(path, "re");
    if (!f) {
        // Only a server that checks notices needs the issuers: without NOCEM
        // a missing file is as quiet as a missing tomail.conf.
        if (!config_true(C_NOCEM)) {
            imsg("No nocem.conf file, this is ok while NOCEM is off (%.80s)\n", path);
            return 0;
        }
        emsg("Could not find (%.80s), this file must exist for nocem processing\n", path);
        emsg_flush();
        return 0;
    }
    char line[500];
    char *w[40];
    while (fgets(line, sizeof line, f)) {
        int n = token_split(line, w, " \t\r\n", 40);
        if (n < 3 || w[0][0] == '#' || strlen(w[0]) < 2 || strcmp(w[2], "yes") != 0) continue;
        auto *r = static_cast<RLIST *>(MALLOC2(sizeof(RLIST), M_CMD));
        r->issuer = mystrdup(strlwr(w[0]), SD_CMD);
        r->type = mystrdup(w[1], SD_CMD);
        r->next = rules;
        rules = r;
    }
    fclose(f);
    return 1;
}

int nocem_filter(String article, char **groups, int ngroups) {
    const char *pattern = config_get(C_NOCEM_GROUPS);
    if (!*pattern) pattern = kDefaultGroups;
    int i = 0;
    while (i < ngroups && !group_match(pattern, groups[i])) i++;
    if (i >= ngroups) {
        dmsg("nocem: NoCem, Not to any of required groups\n");
        return 0;
    }
    if (!article || str_len(article) == 0) {
        emsg("NoCem: null item\n");
        return 0;
    }
    std::string mid, subject, refs;
    char line[kLineMax + 1];
    int pos = 0;
    while (str_getline(article, &pos, line, sizeof line) && line[0]) {
        if (strncmpnc(line, "Message-ID:", 11) == 0)
            mid = lib_trim_msg(line + 11);
        else if (strncmpnc(line, "Subject:", 8) == 0)
            subject = line + 8;
        else if (strncmpnc(line, "References:", 11) == 0)
            refs = line + 11;
    }
    mid.resize(strnlen(mid.c_str(), 100));
    if (subject.find("@@NCM") == std::string::npos) {
        dmsg("nocem: NoCem, No @NCM found in subject\n");
        return 0;
    }
    if (refs.find_first_not_of(" \t") != std::string::npos) {
        dmsg("nocem: NoCem, Ignoring as contained references header\n");
        return 0;
    }
    std::string issuer = "None", type = "None";
    if (!write_signed(article, issuer, type)) return 0;
    if (!nocem_issuer(issuer, type)) {
        emsg("Ignoring NoCem from (%.80s) type (%.80s), not allowed in (%.80s)\n", issuer.c_str(),
             type.c_str(), file_config("nocem.conf"));
        nocem_rejected++;
        return 0;
    }
    if (!nocem_pgp(issuer)) {
        emsg("Ignoring NoCem from (%.80s) type (%.80s), PGP verification failed\n", issuer.c_str(),
             type.c_str());
        nocem_rejected++;
        return 0;
    }
    int count = queue_body();
    if (count < 0) return 0;
    total_qued += count;
    gotsome = 1;
    imsg("NoCem: %.80s Accepted (%.80s) type (%.80s) %d qued, total=%d\n", mid.c_str(),
         issuer.c_str(), type.c_str(), count, total_qued);
    nocem_accepted++;
    return 1;
}

void nocem_background() {
    if (!gotsome) return;
    time_t start = lib_gmtime();
    int done = 0;
    while (lib_gmtime() - start < 1 || done < kPerCall) {
        if (!nocem_next_one()) {
            gotsome = 0;
            break;
        }
        total_done++;
        done++;
        nocem_del();
    }
    if (done > 0) {
        if (total_qued < total_done) total_qued = total_done;
        imsg("NoCem Processed %d, total done %d, still queued %d\n", done, total_done,
             total_qued - total_done);
    }
}

void nocem_test(int ch, const char *file) {
    std::string path = strpbrk(file, "/\\") ? file : file_work(file);
    String art = str_new();
    char line[300];
    if (!str_read(art, path.c_str()) || str_len(art) == 0) {
        snprintf(line, sizeof line, "    Could not read %.80s\r\n", path.c_str());
        chan_write_s(ch, line);
        str_free(art);
        return;
    }
    char g1[] = "alt.nocem.misc", g2[] = "news.lists.filters";
    char *groups[] = {g1, g2, nullptr};
    int ok = nocem_filter(art, groups, 2);
    str_free(art);
    chan_write_s(ch, ok ? "    Accepted NoCem message, see vopal.log\r\n"
                        : "    Rejected NoCem message, see vopal.log\r\n");
}

int nocem_nqued() { return total_qued; }

const char *filter_status() {
    static char text[300];
    text[0] = 0;
    int used = 0;
    if (config_true(C_NOCEM))
        used = snprintf(text, sizeof text,
                        "NoCem deleted %d, queued %d From %d posts, Rejected %d posts\r\n",
                        total_done, total_qued - total_done, nocem_accepted, nocem_rejected);
    if (*config_get(C_FILTER_CMD) && filter_total() > 0)
        snprintf(text + used, sizeof text - static_cast<size_t>(used),
                 "Filter_Cmd rejected %d %3.2f%%\r\n", filter_nrej(),
                 100.0 * filter_nrej() / filter_total());
    return text;
}

void nocem_reset() {
    nocem_rules_free();
    total_qued = total_done = gotsome = nocem_accepted = nocem_rejected = 0;
    if (bsy) fclose(bsy);
    bsy = nullptr;
    glist_free(entry_groups);
    entry_groups = nullptr;
    entry_mid.clear();
}
