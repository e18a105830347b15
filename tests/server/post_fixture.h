// post_fixture.h: a temporary configuration, work and log directory with a
// settings file for the posting tests, and the state of one post as the
// posting flow sets it up before the header rewrite.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/post/post_int.h"
#include "tests/testutil.h"

// Gives a posting test a private temporary tree and one reusable article string. SetUp makes the
// directories before settings() writes and loads a configuration that points at them, and a test
// may call settings() again to change keys midway. article() refills the shared string, so a
// result from an earlier call changes with the next one. local_post() resets the global post
// state, and the remaining helpers reach the files that the code under test reads and writes.
class PostTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    // Members are initialised in declaration order, so tmp has to stay above these paths, which
    // are built from it.
    std::string etc = tmp.file("etc"), work = tmp.file("work"), logdir = tmp.file("log");
    String art = str_new();

    void SetUp() override {
        for (const std::string &d : {etc, work, logdir}) mkdir(d.c_str(), 0700);
        settings("");
        debug_lvl_set(D_INFO);
    }
    void TearDown() override { str_free(art); }

    void settings(const std::string &extra) {
        std::string conf = tmp.file("vopal.conf");
        testutil::write_file(conf, "CONFIG " + etc + "\nWORKAREA " + work + "\nLOGDIR " + logdir +
                                       "\nMYNAME news.example\nLOGLVL info\n" + extra);
        config_set_path(conf.c_str());
        config_load();
    }
    void put_etc(const std::string &name, const std::string &text) const {
        testutil::write_file(etc + "/" + name, text);
    }
    std::string work_file(const std::string &name) const {
        return testutil::read_file(work + "/" + name);
    }
    bool work_has(const std::string &name) const {
        return access((work + "/" + name).c_str(), F_OK) == 0;
    }
    std::string logs() const {
        // Flush before the read, so that messages still held back are in the file.
        emsg_flush();
        return testutil::read_file(logdir + "/vopal.log");
    }
    String article(const std::string &text) {
        str_copys(art, text.data(), static_cast<int>(text.size()));
        return art;
    }
    std::string text(String s) const {
        return s ? std::string(str_s(s), static_cast<size_t>(str_len(s))) : std::string("(null)");
    }
    // A local post from reader.example (127.0.0.1) without a login.
    static void local_post(const char *user = "") {
        PostState &ps = post_state();
        // The post state is global, so a fresh value keeps fields set by an earlier test, such as
        // isxslave or newdist, out of this one.
        ps = PostState();
        ps.pchan = 5;
        ncpy(ps.nntp_host, "reader.example", kPostText - 1);
        ncpy(ps.nntp_hostipnum, "127.0.0.1", kPostText - 1);
        ncpy(ps.cur_user, user, kPostText - 1);
        ncpy(ps.cur_email, "<a@b.example>", kPostText - 1);
    }
};
