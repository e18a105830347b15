// End-to-end tests of what the built server keeps across a damaged or cut
// run: an article index lost or cut short while the server was down is
// found at start-up and rebuilt from the buckets before anyone is served;
// a change to the group table is in active.dat before it is answered or an
// article is stored in the group, so a kill -9 right after loses neither.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;
using e2e::fcmd;

// One group kept locally; CACHED_HIDE keeps placeholders out of its numbers.
const char kActive[] = "VOPAL V4.0\nmisc.test 0 1 y c 0 0 0 0 0 0 1 0 0\n";

std::string article(const std::string &mid, const std::string &group) {
    return "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: " + group +
           "\r\nSubject: recovery " + mid + "\r\nMessage-ID: " + mid + "\r\nDate: " +
           testutil::gmt_date(time(nullptr)) + "\r\n\r\nA body line.\r\n";
}

std::string ihave(Client &c, const std::string &mid, const std::string &group) {
    std::string r = c.ask("ihave " + mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(article(mid, group) + ".\r\n");
    return c.line();
}

bool greeted(Client &c, const Server &s) { return c.open(s.port) && c.line().substr(0, 4) == "200 "; }

// Each article answers by message-id and by number, and is a duplicate.
void expect_served(Client &c, const std::vector<std::string> &mids, const std::string &group) {
    std::string g = c.ask("group " + group);
    EXPECT_EQ(g.substr(0, 6), "211 " + std::to_string(mids.size()) + " ") << g;
    int first = atoi(g.c_str() + g.find(' ', 4) + 1);
    for (size_t i = 0; i < mids.size(); i++) {
        EXPECT_EQ(c.ask("stat " + mids[i]).substr(0, 4), "223 ") << mids[i];
        std::string byno = c.ask("stat " + std::to_string(first + static_cast<int>(i)));
        EXPECT_EQ(byno.substr(0, 4), "223 ") << i + 1 << ": " << byno;
        EXPECT_NE(byno.find(mids[i]), std::string::npos) << byno;
        EXPECT_EQ(ihave(c, mids[i], group).substr(0, 4), "435 ") << mids[i];
    }
}

struct Damage {
    const char *why;
    std::vector<const char *> removed;  // work files taken away
    long cut;                           // dbi.idx cut to this many bytes, -1 left alone
    bool sort_block;                    // a sorted block of the old index left to write again
};
const Damage kDamages[] = {
    {"index removed", {"work/dbi.idx"}, -1, false},
    {"index and its side tables removed", {"work/dbi.idx", "work/dbfirst.idx", "work/dblast.idx"}, -1, false},
    {"index cut to its first record", {}, 20, false},
    {"index emptied", {}, 0, false},
    // Written again, the old block would make the empty index look whole.
    {"index and tables removed, a sorted block of the old one left",
     {"work/dbi.idx", "work/dbfirst.idx", "work/dblast.idx"}, -1, true},
};

// The journal of a sorted block: offset 40, two records.
std::string sort_block() {
    std::string b("\x28\0\0\0\x02\0\0\0", 8);
    return b + std::string(40, '\x01');
}

TEST(RecoveryE2E, LostOrShortIndexIsRebuiltBeforeServing) {
    for (const Damage &d : kDamages) {
        SCOPED_TRACE(d.why);
        Server s("CACHED_HIDE true\n", "127.0.0.1:rpi:::*\n");
        testutil::write_file(s.dir.file("work/active.dat"), kActive);
        ASSERT_TRUE(s.up()) << s.log();
        std::vector<std::string> mids;
        {
            Client c;
            ASSERT_TRUE(greeted(c, s));
            for (int i = 0; i < 5; i++) {
                mids.push_back("<i" + std::to_string(i) + "@index.example>");
                ASSERT_EQ(ihave(c, mids.back(), "misc.test"), "235 article transferred ok\r\n");
            }
            c.ask("quit");
        }
        s.stop();
        for (const char *f : d.removed) {
            ASSERT_EQ(unlink(s.dir.file(f).c_str()), 0) << f;
        }
        if (d.cut >= 0) {
            ASSERT_EQ(truncate(s.dir.file("work/dbi.idx").c_str(), d.cut), 0);
        }
        if (d.sort_block) testutil::write_file(s.dir.file("work/dbsrt.blk"), sort_block());

        ASSERT_TRUE(s.up()) << s.log();
        EXPECT_TRUE(s.log_has("rebuilding it from the buckets")) << s.log();
        Client c;
        ASSERT_TRUE(greeted(c, s));
        expect_served(c, mids, "misc.test");
        // New articles join the rebuilt chains.
        mids.push_back("<after@index.example>");
        EXPECT_EQ(ihave(c, mids.back(), "misc.test"), "235 article transferred ok\r\n");
        expect_served(c, mids, "misc.test");
        c.ask("quit");
        s.stop();
    }
}

// A clean start with its index whole does not rebuild it.
TEST(RecoveryE2E, WholeIndexIsNotRebuilt) {
    Server s("CACHED_HIDE true\n", "127.0.0.1:rpi:::*\n");
    testutil::write_file(s.dir.file("work/active.dat"), kActive);
    ASSERT_TRUE(s.up()) << s.log();
    {
        Client c;
        ASSERT_TRUE(greeted(c, s));
        ASSERT_EQ(ihave(c, "<whole@index.example>", "misc.test"), "235 article transferred ok\r\n");
    }
    s.stop();
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s));
    expect_served(c, {"<whole@index.example>"}, "misc.test");
    EXPECT_EQ(s.log().find("rebuilding it from the buckets"), std::string::npos);
}

// Each road by which a group is made or removed: the change, then (for a
// group made) three articles into it, then kill -9 at once.
struct Road {
    const char *why, *settings, *group;
    bool made;
    void (*change)(Client &c, const Server &s);
};
const Road kRoads[] = {
    {"administrator's newgroup", "", "local.made", true,
     [](Client &c, const Server &s) {
         EXPECT_EQ(fcmd(c, s, "newgroup local.made y admin A new group").substr(0, 10), "New group ");
     }},
    {"group made for an article with NEWGROUP_AUTO", "NEWGROUP_AUTO true\n", "local.auto", true,
     [](Client &, const Server &) {}},
    {"newgroup control message", "", "local.ctl", true,
     [](Client &c, const Server &) {
         std::string a = "Path: peer.example!a\r\nFrom: boss@admin.example\r\nNewsgroups: local.ctl\r\n"
                         "Subject: cmsg newgroup local.ctl\r\nMessage-ID: <ctl@admin.example>\r\nDate: " +
                         testutil::gmt_date(time(nullptr)) +
                         "\r\nControl: newgroup local.ctl\r\nApproved: boss@admin.example\r\n\r\nbody\r\n";
         ASSERT_EQ(c.ask("ihave <ctl@admin.example>").substr(0, 3), "335");
         c.send(a + ".\r\n");
         EXPECT_EQ(c.line(), "235 article transferred ok\r\n");
     }},
    {"administrator's newgroup of a group marked deleted", "", "local.gone", true,
     [](Client &c, const Server &s) {
         EXPECT_EQ(fcmd(c, s, "newgroup local.gone y admin Back again").substr(0, 10), "New group ");
     }},
    {"administrator's rmgroup", "", "local.old", false,
     [](Client &c, const Server &s) {
         EXPECT_NE(fcmd(c, s, "rmgroup local.old").find("1 groups marked for delete"), std::string::npos);
     }},
};

TEST(RecoveryE2E, GroupTableChangeSurvivesAKill) {
    for (const Road &r : kRoads) {
        SCOPED_TRACE(r.why);
        Server s(std::string("CACHED_HIDE true\nGROUP_NEW local.*\n") + r.settings, "127.0.0.1:rpi:::*\n");
        testutil::write_file(s.dir.file("work/active.dat"),
                             std::string(kActive) + "local.old 0 1 y c 0 0 0 0 0 0 2 0 0\n" +
                                 "local.gone 0 1 d c 0 0 0 0 0 0 3 0 0\n");
        s.put("control.conf", "newgroup:*@admin.example:local.*:doit\n");
        ASSERT_TRUE(s.up()) << s.log();
        std::vector<std::string> mids;
        {
            Client c;
            ASSERT_TRUE(greeted(c, s));
            r.change(c, s);
            for (int i = 0; r.made && i < 3; i++) {
                mids.push_back("<g" + std::to_string(i) + "@" + r.group + ".example>");
                ASSERT_EQ(ihave(c, mids.back(), r.group), "235 article transferred ok\r\n");
            }
        }
        s.crash();
        ASSERT_TRUE(s.up()) << s.log();
        Client c;
        ASSERT_TRUE(greeted(c, s));
        if (r.made) {
            expect_served(c, mids, r.group);
        } else {
            EXPECT_EQ(c.ask(std::string("group ") + r.group).substr(0, 4), "411 ");
        }
        c.ask("quit");
        s.stop();
    }
}

}  // namespace
#endif
