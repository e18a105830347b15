// hist_fixture.h: a temporary history directory, work area, log directory and
// settings file for the history tests, with the log captured so that its
// lines can be checked, and helpers to build and inspect history files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "tests/server/db_fixture.h"
#include "tests/testutil.h"

class HistTest : public ::testing::Test {
protected:
    static constexpr time_t kNow = 1800000000;  // the server's clock in every test
    static constexpr const char *kDate = "Tue, 15 Dec 2026 16:36:15 GMT";
    testutil::TempDir tmp;
    std::string dir = tmp.path, hdir, work, logdir;
    int saved_err = -1;

    void SetUp() override {
        hdir = dir + "/hist/";
        work = dir + "/work/";
        logdir = dir + "/log/";
        for (auto &d : {hdir, work, logdir}) mkdir(d.c_str(), 0755);
        settings({});
        fflush(stderr);
        saved_err = dup(2);
        FILE *cap = fopen((dir + "/stderr.txt").c_str(), "w");
        dup2(fileno(cap), 2);
        fclose(cap);
        debug_lvl_set(D_INFO);  // the server sets it from LOGLVL at start-up
        xtime_now = kNow;
        max_groups = 1000;
        xmax_groups = 6000;
        group_malloc_groups();
        group_read();  // an empty table: the work area holds no group files
    }
    void TearDown() override {
        hist_close();
        fflush(stderr);
        if (saved_err >= 0) dup2(saved_err, 2);
    }

    // Rewrites the settings file with the directories and the extra lines.
    void settings(const std::vector<std::string> &extra) {
        std::ofstream f(dir + "/vopal.conf");
        f << "HISTORY " << hdir << "\nWORKAREA " << work << "\nLOGDIR " << logdir << "\nCONFIG "
          << dir << "\nLOGLVL info\n";
        for (auto &l : extra) f << l << "\n";
        f.close();
        config_set_path((dir + "/vopal.conf").c_str());
        config_load();
    }

    std::string logs() const {
        emsg_flush();
        fflush(stderr);
        return testutil::read_file(dir + "/stderr.txt") + testutil::read_file(logdir + "vopal.log");
    }
    bool logged(const std::string &text) const { return logs().find(text) != std::string::npos; }

    std::string hpath(const std::string &name) const { return hdir + name; }
    std::string get(const std::string &name) const { return testutil::read_file(hpath(name)); }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(hpath(name), text);
    }
    void append(const std::string &name, const std::string &bytes) const {
        std::ofstream f(hpath(name), std::ios::app | std::ios::binary);
        f << bytes;
    }
    bool exists(const std::string &name) const { return access(hpath(name).c_str(), F_OK) == 0; }
    long long size_of(const std::string &name) const {
        struct stat st;
        return stat(hpath(name).c_str(), &st) == 0 ? st.st_size : -1;
    }

    // The little-endian 32-bit words of a file.
    std::vector<int32_t> words(const std::string &name) const {
        std::string b = get(name);
        std::vector<int32_t> w;
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            auto *p = (const unsigned char *)b.data() + i;
            w.push_back((int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                                  (uint32_t)p[3] << 24));
        }
        return w;
    }

    // The line hist_add writes for an id added now with kDate and no expiry.
    static std::string line_for(const std::string &mid, const std::string &groups) {
        return mid + "\t" + std::to_string(kNow) + "~0~" + std::to_string(parsedate(kDate)) + "\t" +
               groups + "\n";
    }
    // A line as stored, with a given arrival time.
    static std::string line_at(const std::string &mid, long long arrival,
                               const std::string &groups) {
        return mid + "\t" + std::to_string(arrival) + "~0~0\t" + groups + "\n";
    }
    static std::string mid_n(int i) { return "<id" + std::to_string(i) + "@test.example>"; }

    // Starts the real store in the temporary directory with one group of that
    // name and id holding articles at the given numbers; the group's index.
    int store_group(const std::string &name, int gid, const std::vector<int> &nums, int low,
                    int high) {
        mkdir((dir + "/spool").c_str(), 0770);
        settings({"SPOOL " + dir + "/spool", "DISKSPACE 100", "MAX_GROUPS 1000"});
        deps_reset();
        db_malloc_groups();
        int g = deps_group_add(name.c_str(), gid);
        db_init();
        for (int n : nums)
            EXPECT_EQ(store(g, n, article("a" + std::to_string(n), "", 100)), 1) << n;
        deps_group_marks(g, low, high, (int)nums.size());
        return g;
    }

    int add(const std::string &mid, const std::string &groups = "misc.test/1") {
        return hist_add(mid.c_str(), kDate, "", groups.c_str());
    }
    bool known(const std::string &mid) { return hist_exists(mid.c_str()) != nullptr; }
};
