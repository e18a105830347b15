// expire_fixture.h: a store, history, overview and group table in a
// temporary directory (the pipeline fixture's), with helpers that file
// articles of a chosen age, run expiry and the passes the way the expire
// state does, and look at the store's files: index records, deletion lists,
// history lines.
#pragma once

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/path.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/fetch/suck.h"
#include "tests/server/pipe_fixture.h"

class ExpireTest : public PipeTest {
protected:
    // The groups are kept here (cached), as local groups are: readers see no
    // download placeholder below their low marks.
    void SetUp() override {
        PipeTest::SetUp();
        for (int g = 0; g < group_n(); g++) group_setcached(g, 1);
    }
    // expire.conf in the configuration directory, then loaded.
    void rules(const std::string &text) {
        testutil::write_file(dir + "/expire.conf", text);
        expire_load();
    }
    // Files an article of days_old days (its Date, and so its arrival) in the
    // groups with the numbers: the first copy holds the text, the others link
    // to it; history gets one line with every entry, overview one line each.
    static int put(const std::string &mid, double days_old, std::vector<std::pair<std::string, int>> where,
                   int body = 200, const std::string &extra_head = "") {
        std::string groups, xref = "Xref: news.local", list;
        for (auto &[name, num] : where) {
            groups += (groups.empty() ? "" : ",") + name;
            xref += " " + name + ":" + std::to_string(num);
            list += (list.empty() ? "" : " ") + name + "/" + std::to_string(num);
        }
        std::string date = date_days(-days_old);
        std::vector<std::string> head = {"Path: upstream.example!poster", "From: a@b.example",
                                         "Newsgroups: " + groups, "Subject: s " + mid, "Message-ID: " + mid,
                                         "Date: " + date, xref};
        if (!extra_head.empty()) head.push_back(extra_head);
        std::string text = article(head, std::string(static_cast<size_t>(body), 'b') + "\r\n");
        String s = str_new();
        str_copys(s, text.data(), static_cast<int>(text.size()));
        int ok = 1;
        for (size_t i = 0; ok && i < where.size(); i++) {
            int g = group_find(where[i].first.c_str());
            ok = i == 0 ? db_add(g, where[i].second, s) : db_add_link(g, where[i].second);
            if (ok) item_xover_write(g, where[i].second, xover_make(s, where[i].second), 1);
            if (ok && where[i].second > group_getend(g)) group_setend(g, where[i].second);
            if (ok) group_addrange(g, 1);
        }
        str_free(s);
        return ok && hist_add_fix(mid.c_str(), date.c_str(), "", list.c_str());
    }
    // The whole chain: the run, the index resort and the overview expiry,
    // as the expire state runs them one slice after the other.
    static void run_expiry() {
        wcache_write_all();  // the overview lines written so far reach their files first
        expire_groups("");
        expire_clear();
        suck_setstate(F_EXPIRE);
        for (int slices = 0; suck_getstate() != F_IDLE && slices < 100000; slices++) {
            suck_set_sched_expire(0);
            expire_do();
            if (suck_sched_expire()) suck_setstate(F_EXPIRE);
        }
        wcache_write_all();
    }
    std::string history() const { return testutil::read_file(dir + "/hist/history.dat"); }
    // The entry list of the id's history line in the file, "<none>" without a line.
    std::string hist_entries(const std::string &mid) const {
        std::string h = history();
        size_t at = h.find(mid + "\t");
        if (at == std::string::npos) return "<none>";
        size_t end = h.find('\n', at);
        std::string line = h.substr(at, end - at);
        return line.substr(line.find('\t', line.find('\t') + 1) + 1);
    }
    // Every valid index record of the group, by number.
    static std::map<int, MREC> records(const std::string &group) {
        std::map<int, MREC> out;
        int gid = group_getgroupid(group_find(group.c_str()));
        for (int n = 0;; n++) {
            MREC m;
            int r = idx_read_rec(static_cast<long long>(n) * kFrec, &m);
            if (r < 0) break;
            if (r == 1 && static_cast<int>(m.gid) == gid) out[m.num] = m;
        }
        return out;
    }
    // The live index record of (group, number): its length, 0 when dead, -1 when none.
    static int live_len(const std::string &group, int num) {
        auto r = records(group);
        auto it = r.find(num);
        return it == r.end() ? -1 : it->second.len;
    }
    std::string del_file(int fid) const { return testutil::read_file(del_name(fid)); }
    bool spool_has(const std::string &name) const {
        return testutil::read_file(dir + "/spool/" + name).size() > 0 || access((dir + "/spool/" + name).c_str(), F_OK) == 0;
    }
    static bool readable(const std::string &group, int num) { return db_get_head(group_find(group.c_str()), num) != nullptr; }
};
