// feed_fixture.h: a temporary configuration directory, work area and log
// directory with a settings file, for the feed, routing, disk-space and
// usage tests; the log is captured so that its lines can be checked.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "tests/testutil.h"

#include "server/group/group.h"

class FeedTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string dir = tmp.path, work, logdir;
    int saved_err = -1;

    void SetUp() override {
        work = dir + "/work/";
        logdir = dir + "/log/";
        mkdir(work.c_str(), 0755);
        mkdir(logdir.c_str(), 0755);
        settings({});
        debug_lvl_set(D_INFO);
        fflush(stderr);
        saved_err = dup(2);
        FILE *cap = fopen((dir + "/stderr.txt").c_str(), "w");
        dup2(fileno(cap), 2);
        fclose(cap);
        max_groups = 1000;
        xmax_groups = 6000;
        group_read();  // an empty table: no active.dat in the work area
    }
    void TearDown() override {
        fflush(stderr);
        if (saved_err >= 0) dup2(saved_err, 2);
    }
    // Rewrites the settings file with the directories and the extra lines.
    void settings(const std::vector<std::string> &extra) {
        std::ofstream f(dir + "/vopal.conf");
        f << "WORKAREA " << work << "\nLOGDIR " << logdir << "\nCONFIG " << dir
          << "\nHISTORY " << dir << "\nSPOOL " << dir << "\nLOGLVL info\n"
          << "SPAM_REPORT_BRIEF true\n";  // spam reports land in spam.brief (reported())
        for (auto &l : extra) f << l << "\n";
        f.close();
        config_set_path((dir + "/vopal.conf").c_str());
        config_load();
        emsg_set_process(0, 0);  // the log files of this test's LOGDIR
    }
    // Creates the groups, in order (group index = position).
    static void groups(const std::vector<std::string> &names) {
        for (auto &n : names) group_add(n.c_str());
    }
    void newsfeeds(const std::string &text) const {
        testutil::write_file(dir + "/newsfeeds.conf", text);
    }
    // Writes newsfeeds.conf and loads it; the load's result.
    int load(const std::string &text) {
        newsfeeds(text);
        return feed_load();
    }
    std::string logs() const {
        emsg_flush();
        fflush(stderr);
        return testutil::read_file(dir + "/stderr.txt") + testutil::read_file(logdir + "vopal.log");
    }
    bool logged(const std::string &text) const { return logs().find(text) != std::string::npos; }
    // The reasons of the spam reports posting wrote to spam.brief, in order.
    std::vector<std::string> reported() const {
        std::vector<std::string> out;
        std::string brief = testutil::read_file(work + "spam.brief");
        for (size_t at = 0; (at = brief.find("\nReason: ", at)) != std::string::npos;) {
            at += 9;
            out.push_back(brief.substr(at, brief.find('\n', at) - at));
        }
        return out;
    }
};
