// cmd_fixture.h: the administrator command channel over a real server
// state: the pipeline fixture's groups, history, store and feeds, a control
// password, and one client connected through a socket pair whose lines go
// through the NNTP dispatcher like a real administrator's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/path.h"
#include "server/cmd/cmd.h"
#include "tests/server/cmd_helpers.h"
#include "tests/server/peer_fixture.h"
#include "tests/server/pipe_fixture.h"

class CmdTest : public PipeTest {
protected:
    static constexpr const char *kPass = "s3cret";
    std::unique_ptr<PeerLink> link;

    void SetUp() override {
        PipeTest::SetUp();
        conf_setapass(kPass);
        link = std::make_unique<PeerLink>("10.0.0.1");
    }
    void TearDown() override {
        link.reset();
        conf_pass_setclock(nullptr);
        PipeTest::TearDown();
    }
    // Everything the server answers to "fcmd <password> <rest>". Long answers
    // outgrow the socket pair: what the channel queued is pushed out here, as
    // the main loop would.
    std::string cmd(const std::string &rest) {
        return ask(*link, "fcmd " + std::string(kPass) + " " + rest);
    }
    static std::string ask(PeerLink &l, const std::string &line) {
        l.send(line + "\r\n");
        std::string out;
        char buf[65536];
        while (nntp_outsz(l.ch) > 0 && nntp_isopen(l.ch)) {
            ssize_t n = read(l.fd[1], buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
            nntp_write_now(l.ch);
        }
        return out + l.replies();
    }
    // The same without the closing line, which must be there.
    std::string body(const std::string &rest) {
        std::string all = cmd(rest);
        const std::string close = "281 Completed\r\n";
        if (all.size() < close.size() ||
            all.compare(all.size() - close.size(), close.size(), close) != 0)
            return "NO CLOSING LINE: " + all;
        return all.substr(0, all.size() - close.size());
    }
    std::string tell() const { return testutil::read_file(dir + "/log/tell.log"); }
    // Offers an article with its own date and body; 1 when stored.
    int stored_with(const std::string &mid, const std::string &groups, const std::string &date,
                    const std::string &text) {
        std::string a =
            article({"Path: upstream.example!poster", "From: a@b.example", "Newsgroups: " + groups,
                     "Subject: test", "Message-ID: " + mid, "Date: " + date},
                    text);
        String s = str_new();
        str_copys(s, a.data(), static_cast<int>(a.size()));
        int ok = item_suck(s);
        str_free(s);
        return ok;
    }
    // A stored article of misc.test; its number.
    int stored(const std::string &mid, const std::string &groups = "misc.test",
               const std::string &extra = "") {
        String s = str_new();
        std::string a = simple(mid, groups, extra);
        str_copys(s, a.data(), static_cast<int>(a.size()));
        int ok = item_suck(s);
        str_free(s);
        int g = -1, num = 0;
        return ok && hist_find(mid.c_str(), &g, &num) ? num : -1;
    }
};
