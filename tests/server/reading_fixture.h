// reading_fixture.h: a temporary spool, work area, log directory and
// settings file for the article item and overview tests: the real group table
// with a group, the real store holding the articles a test stores, the log
// captured, and helpers to build articles and overview files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "tests/testutil.h"

class ReadingTest : public ::testing::Test {
public:
    testutil::TempDir tmp;
    std::string dir = tmp.path, work, logdir;
    int saved_err = -1;
    int g = -1;  // misc.test: kept locally, overview kept, GID 11, marks 2..100
    std::function<void()> scan_setup;  // runs before the store starts

    void SetUp() override {
        work = dir + "/work/";
        logdir = dir + "/log/";
        for (const std::string &d : {work, logdir, dir + "/spool/"}) mkdir(d.c_str(), 0755);
        settings({});
        debug_lvl_set(D_INFO);
        fflush(stderr);
        saved_err = dup(2);
        FILE *cap = fopen((dir + "/stderr.txt").c_str(), "w");
        dup2(fileno(cap), 2);
        fclose(cap);
        db_malloc_groups();
        group_read();
        g = group_add("misc.test 100 2 y c 0 0 99 0 0 0 11 0 0");
        if (scan_setup) scan_setup();
        db_init();
    }
    void TearDown() override {
        item_xover_reset();
        db_exit();
        fflush(stderr);
        if (saved_err >= 0) dup2(saved_err, 2);
    }

    void settings(const std::vector<std::string> &extra) {
        std::ofstream f(dir + "/vopal.conf");
        f << "WORKAREA " << work << "\nLOGDIR " << logdir << "\nCONFIG " << dir << "\nSPOOL "
          << dir << "/spool\nDISKSPACE 100\nMAX_GROUPS 1000\nLOGLVL info\n";
        for (auto &l : extra) f << l << "\n";
        f.close();
        config_set_path((dir + "/vopal.conf").c_str());
        config_load();
    }

    // An article as stored: head lines, the empty line, the body.
    static std::string article(int n, const std::string &extra_head = "",
                               const std::string &body = "body line\r\n") {
        return "Path: a!b\r\nFrom: Poster <p@example.com>\r\nNewsgroups: misc.test\r\n"
               "Subject: article " + std::to_string(n) +
               "\r\nDate: 1 Jan 2026 10:00:00 GMT\r\nMessage-ID: <" + std::to_string(n) +
               "@example.com>\r\nLines: 1\r\n" + extra_head + "\r\n" + body;
    }
    // Stores an article under (grp, num) as the pipeline would.
    void store(int grp, int num, const std::string &text) {
        String s = S(text);
        ASSERT_EQ(db_add(grp, num, s), 1);
        str_free(s);
    }
    // Every bucket file loses its contents: reads of indexed articles fail.
    void break_buckets() {
        db_flush();
        std::string cmd = "find '" + dir + "/spool' -type f -exec truncate -s 0 {} +";
        ASSERT_EQ(system(cmd.c_str()), 0);
        db_clear_cache("test");
    }

    static String S(const std::string &t) {
        String s = str_new();
        str_copys(s, t.data(), static_cast<int>(t.size()));
        return s;
    }
    static std::string text(String s) { return s ? std::string(str_s(s), str_len(s)) : "<null>"; }

    // The overview line of one number as the files hold it ("n\tSubject..\n").
    static std::string file_line(int n, const std::string &subject = "") {
        return std::to_string(n) + "\t" + (subject.empty() ? "s" + std::to_string(n) : subject) +
               "\tf\td\t<" + std::to_string(n) + "@x>\t\t10\t1\tXref: x\n";
    }
    // The same line as readers get it (CR LF).
    static std::string wire(const std::string &file_text) {
        return file_text.substr(0, file_text.size() - 1) + "\r\n";
    }
    void write_line(int grp, int n, const std::string &file_text, int force) {
        String s = S(wire(file_text));
        item_xover_write(grp, n, s, force);
        str_free(s);
    }
    std::string xov_path(int grp) const { return file_xover(grp); }
    // The file as another process sees it once the server closed its handle.
    std::string xov_file(int grp) const {
        item_xover_close();
        return testutil::read_file(file_xover(grp));
    }

    std::string logs() const {
        emsg_flush();
        fflush(stderr);
        return testutil::read_file(dir + "/stderr.txt") + testutil::read_file(logdir + "vopal.log");
    }
    bool logged(const std::string &t) const { return logs().find(t) != std::string::npos; }
};
