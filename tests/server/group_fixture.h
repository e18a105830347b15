// group_fixture.h: a temporary work area, log directory and settings file for
// the group tests, with the log captured so that its lines can be checked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "tests/testutil.h"

class GroupTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string dir = tmp.path, work, logdir;
    std::vector<std::string> kind;  // settings lines of the process kind
    bool feed_masks = false;        // the feeds keep group masks (FEED_NOMASK off)
    int saved_err = -1;

    void SetUp() override {
        work = dir + "/work/";
        logdir = dir + "/log/";
        mkdir(work.c_str(), 0755);
        mkdir(logdir.c_str(), 0755);
        mkdir((dir + "/spool").c_str(), 0755);
        settings({});
        debug_lvl_set(D_INFO);  // the server sets it from LOGLVL at start
        fflush(stderr);
        saved_err = dup(2);
        FILE *cap = fopen((dir + "/stderr.txt").c_str(), "w");
        dup2(fileno(cap), 2);
        fclose(cap);
        size(1000);
        me_groups("*");
    }
    // The local feed (entry 0 of newsfeeds.conf) takes the groups of the list.
    // Without feed masks (FEED_NOMASK, the default here) loading it leaves
    // the group table alone, so that each test loads its own group files.
    void me_groups(const char *list) {
        testutil::write_file(dir + "/newsfeeds.conf", std::string("site me\ngroups ") + list + "\n");
        feed_load();
    }
    void TearDown() override {
        fflush(stderr);
        if (saved_err >= 0) dup2(saved_err, 2);
    }

    // Table sizes as the store sets them; the first use of the table sizes
    // its side tables from them.
    static void size(int max) {
        max_groups = max;
        xmax_groups = max + 5000;
    }
    // Rewrites the settings file with the directories and the extra lines.
    void settings(std::vector<std::string> extra) {
        std::ofstream f(dir + "/vopal.conf");
        f << "WORKAREA " << work << "\nLOGDIR " << logdir << "\nCONFIG " << dir << "\nSPOOL "
          << dir << "/spool\nDISKSPACE 100\nMAX_GROUPS 1000\nLOGLVL info\n";
        if (!feed_masks) f << "FEED_NOMASK true\n";
        for (auto &l : kind) f << l << "\n";
        for (auto &l : extra) f << l << "\n";
        f.close();
        config_set_path((dir + "/vopal.conf").c_str());
        config_load();
    }
    // A read-only lead reader server, by its setting.
    void read_only() {
        kind = {"READONLY_ID 1"};
        settings({});
    }
    // Articles under the given numbers in the real store, which starts on the
    // first call (after the group list was read).
    void store_articles(int g, const std::vector<int> &nums) {
        if (!store_started) {
            db_malloc_groups();
            db_init();
            store_started = true;
        }
        for (int n : nums) {
            std::string t = "Subject: " + std::to_string(n) + "\r\nMessage-ID: <" +
                            std::to_string(n) + "@x>\r\n\r\nbody\r\n";
            String s = str_new();
            str_copys(s, t.data(), static_cast<int>(t.size()));
            EXPECT_EQ(db_add(g, n, s), 1);
            str_free(s);
        }
    }
    bool store_started = false;
    std::string path(const std::string &name) const { return work + name; }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(path(name), text);
    }
    std::string get(const std::string &name) const { return testutil::read_file(path(name)); }
    bool exists(const std::string &name) const { return access(path(name).c_str(), F_OK) == 0; }
    // Everything logged so far, wherever the log writes it.
    std::string logs() const {
        emsg_flush();
        fflush(stderr);
        return testutil::read_file(dir + "/stderr.txt") + testutil::read_file(logdir + "vopal.log");
    }
    bool logged(const std::string &text) const { return logs().find(text) != std::string::npos; }
};
