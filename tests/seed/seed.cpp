// seed.cpp: fills a server's directories with groups and articles through the
// store's, history's and the overview's own interfaces, as the acceptance
// pipeline would leave them, for the end-to-end tests and the reading
// benchmark. Run with the server's settings file before the server starts:
//
//   vopal_seed SETTINGS SPECFILE
//
// Spec lines (fields separated by blanks):
//   group NAME                     a group kept locally with an overview file
//   article GROUP NUM FILE [GROUP NUM ...]
//                                  the article in FILE (LF or CR LF lines), with
//                                  copies filed in further groups (a cross-post)
//   synth GROUP FIRST COUNT BYTES  COUNT articles from FIRST, bodies of about BYTES
//   delete GROUP NUM               the article's index record is removed again
//   cancel GROUP NUM               the article is cancelled (kept on record in cancel2.dat)
//   nooverview GROUP               later articles of GROUP get no overview line
// Each article gets its history line ("GROUP/NUM"), an overview line unless
// switched off, and the group's marks and count follow what was stored.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/thread.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/core/server.h"
#include "server/proc/proc.h"

namespace {

struct Marks {
    int low = 0, high = 0, count = 0;
};
std::map<int, Marks> marks;
std::set<int> no_overview;

std::string crlf(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string synth_article(const std::string &group, int num, int bytes) {
    std::string id = group + "." + std::to_string(num);
    std::string a = "Path: seed!not-for-mail\r\nFrom: Seed <seed@example.com>\r\nNewsgroups: " +
                    group + "\r\nSubject: synthetic " + id +
                    "\r\nDate: 1 Jan 2026 10:00:00 GMT\r\nMessage-ID: <" + id +
                    "@seed.example>\r\nLines: ";
    std::string body;
    int lines = 0;
    while (static_cast<int>(body.size()) < bytes) {
        body += "line " + std::to_string(lines++) + " of " + id + "\r\n";
    }
    return a + std::to_string(lines) + "\r\nXref: seed " + group + ":" + std::to_string(num) +
           "\r\n\r\n" + body;
}

struct Copy {
    int g, num;
};

// Files one copy: the record (the first) or a link to it, the overview line
// and the group's marks.
int file_copy(String s, const Copy &c, bool first) {
    if (!(first ? db_add(c.g, c.num, s) : db_add_link(c.g, c.num))) return 0;
    if (!no_overview.count(c.g)) {
        item_set_last_len(str_len(s));
        item_xover_write(c.g, c.num, xover_make(s, c.num), 1);
    }
    Marks &m = marks[c.g];
    if (m.count == 0 || c.num < m.low) m.low = c.num;
    if (c.num > m.high) m.high = c.num;
    m.count++;
    return 1;
}

int add(const std::vector<Copy> &copies, const std::string &text) {
    // The pile of the article, as the pipeline picks it before it stores.
    std::vector<int> groups;
    for (const Copy &c : copies) groups.push_back(c.g);
    gage_choose(groups.data(), static_cast<int>(groups.size()));
    String s = str_new();
    str_copys(s, text.data(), static_cast<int>(text.size()));
    std::string where;
    int ok = 1;
    for (size_t i = 0; ok && i < copies.size(); i++) {
        ok = file_copy(s, copies[i], i == 0);
        if (!where.empty()) where += " ";
        where += std::string(group_name(copies[i].g)) + "/" + std::to_string(copies[i].num);
    }
    if (ok) {
        char mid[600];
        snprintf(mid, sizeof mid, "%s", get_ahead(s, "Message-ID:"));
        ok = hist_add(mid, "1 Jan 2026 10:00:00 GMT", "", where.c_str());
    }
    str_free(s);
    return ok;
}

int find_group(const std::string &name) {
    int g = group_find(name.c_str());
    if (g < 0) fprintf(stderr, "seed: no group %s\n", name.c_str());
    return g;
}

int run_line(const std::string &line) {
    std::istringstream in(line);
    std::string what, group;
    in >> what >> group;
    if (what.empty() || what[0] == '#') return 1;
    if (what == "group") {
        std::string active = group + " 1 2 y c 0 0 0 0 0 0 0 0 0";
        return group_add(active.c_str()) >= 0 || group_find(group.c_str()) >= 0;
    }
    int g = group_find(group.c_str());
    if (what == "article") {
        int num;
        std::string file, more;
        in >> num >> file;
        std::vector<Copy> copies{{g, num}};
        while (in >> more >> num) copies.push_back({find_group(more), num});
        for (const Copy &c : copies)
            if (c.g < 0) return 0;
        std::ifstream f(file, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        return add(copies, crlf(text.str()));
    }
    if (what == "synth") {
        int first, count, bytes;
        in >> first >> count >> bytes;
        if (find_group(group) < 0) return 0;
        for (int n = first; n < first + count; n++)
            if (!add({{g, n}}, synth_article(group, n, bytes))) return 0;
        return 1;
    }
    if (what == "delete") {
        int num;
        in >> num;
        MREC *m = g >= 0 ? g_get_mrec(g, num) : nullptr;
        if (!m) return 0;
        MREC copy = *m;
        m_update_del(&copy);
        db_clear_cache("seed");
        marks[g].count--;
        return 1;
    }
    if (what == "cancel") {
        int num;
        in >> num;
        if (g < 0 || !g_get_mrec(g, num)) return 0;
        db_cancel_fast(g, num, "seed", 0);
        marks[g].count--;
        return 1;
    }
    if (what == "nooverview") {
        no_overview.insert(g);
        return 1;
    }
    fprintf(stderr, "seed: unknown line %s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    server_hooks_register();
    if (argc != 3) {
        fprintf(stderr, "usage: vopal_seed SETTINGS SPECFILE\n");
        return 2;
    }
    config_set_path(argv[1]);
    config_load();
    debug_init();
    mutex_init();
    db_malloc_groups();
    hist_init();
    group_read();
    db_init();
    item_init();
    std::ifstream spec(argv[2]);
    std::string line;
    int ok = 1;
    while (ok && std::getline(spec, line)) ok = run_line(line);
    for (auto &[g, m] : marks) group_fix_byindex(g, m.low, m.high, m.count);
    item_xover_close();
    hist_flush();
    hist_close();
    group_write();
    db_exit();
    return ok ? 0 : 1;
}
