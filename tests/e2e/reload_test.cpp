// End-to-end tests of the built server across a reload: SIGHUP (whose flush
// closes the history files) and the administrator's reload. Look-ups by
// message-id answer as before and a re-offered article is a duplicate, with
// history in one file and in pages.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;
using e2e::fcmd;

std::string article(const std::string &mid) {
    return "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: misc.test\r\n"
           "Subject: reload " + mid + "\r\nMessage-ID: " + mid + "\r\nDate: " +
           testutil::gmt_date(time(nullptr)) + "\r\n\r\nA body line.\r\n";
}

std::string ihave(Client &c, const std::string &mid) {
    std::string r = c.ask("ihave " + mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(article(mid) + ".\r\n");
    return c.line();
}

struct Case {
    const char *why, *settings;
};
const Case kHistories[] = {
    {"one history file", ""},
    {"history in pages", "HISTORY_PAGE_SIZE 100000\n"},
};

// Every stored id answers 223 and is refused again as a duplicate.
void expect_known(Client &c, const std::vector<std::string> &mids, const std::string &when) {
    for (const std::string &m : mids) {
        EXPECT_EQ(c.ask("stat " + m).substr(0, 4), "223 ") << m << " " << when;
        std::string again = ihave(c, m);
        EXPECT_EQ(again.substr(0, 4), "435 ") << m << " " << when << ": " << again;
    }
}

TEST(ReloadE2E, LookUpsAndDuplicatesSurviveAReload) {
    for (const Case &k : kHistories) {
        SCOPED_TRACE(k.why);
        Server s(k.settings, "127.0.0.1:rpi:::*\n");
        testutil::write_file(s.dir.file("work/active.dat"), "misc.test 1 2 y\n");
        ASSERT_TRUE(s.up()) << s.log();
        Client c;
        ASSERT_TRUE(c.open(s.port));
        ASSERT_EQ(c.line().substr(0, 4), "200 ");
        std::vector<std::string> mids;
        for (int i = 0; i < 3; i++) {
            mids.push_back("<r" + std::to_string(i) + "@reload.example>");
            ASSERT_EQ(ihave(c, mids.back()), "235 article transferred ok\r\n");
        }
        expect_known(c, mids, "before any reload");

        s.signal(SIGHUP);
        ASSERT_TRUE(s.log_has("vopal: Signal 1 SIGHUP"));
        expect_known(c, mids, "after SIGHUP");

        ASSERT_FALSE(e2e::control_password(s).empty());
        EXPECT_EQ(fcmd(c, s, "reload").substr(0, 20), " vopal.conf, newsfee");
        expect_known(c, mids, "after the administrator's reload");

        // A new article after the reload is taken and found in its turn.
        mids.push_back("<after@reload.example>");
        EXPECT_EQ(ihave(c, mids.back()), "235 article transferred ok\r\n");
        expect_known(c, mids, "after a new article");
        c.ask("quit");
        s.stop();
    }
}

}  // namespace
#endif
