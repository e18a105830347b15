// Tests of the reading commands on channels of the real connection layer:
// their waits on the header cache, and LISTGROUP of a group in the real
// store that is larger than a channel's output queue may hold.
#include "server/ncmd/ncmd_art.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "server/group/group.h"
#include "server/ncmd/ncmd.h"
#include "server/store/db.h"
#include "tests/server/peer_fixture.h"

namespace {

// A GROUP that waits for the header cache's fetch of the group: the fetch
// ends after the reader has gone and another connection has its number.
TEST(NcmdArt, AGroupFetchThatEndsLateAnswersNoOtherConnection) {
    Peer a;
    cmd_complete(a.ch, 0, 0, 0, 0, M_SUCK_GROUP);  // as GROUP leaves it while the fetch runs
    int ch = a.ch;
    chan_close(ch);  // the reader hangs up: both steps of the close
    nntp_doclose(ch);
    PeerLink b("10.0.0.1");
    ASSERT_EQ(b.ch, ch) << "the next connection takes the reader's channel number";
    ncmd_group_finish(ch);
    EXPECT_EQ(b.replies(), "");
    EXPECT_EQ(b.ask("DATE").substr(0, 4), "111 ") << "the new connection's commands still run";
}

// A client and a store holding two big groups of kCount numbers of ten
// digits from kFirst, lists of 3.6 MB, longer than the output queue a
// channel may hold: big.cached, fetched whole, and big.fetching, led by its
// placeholder one below its first article; and small.test with three. The
// records are links to one article: a list needs only the index.
class BigList : public ::testing::Test {
protected:
    static constexpr int kFirst = 1000000000, kCount = 300000;
    std::unique_ptr<Peer> peer;
    int cached = -1, fetching = -1, small = -1;

    void SetUp() override {
        peer = std::make_unique<Peer>();
        std::string spool = peer->conf.dir.path + "/spool";
        mkdir(spool.c_str(), 0755);
        peer->conf.write("SPOOL " + spool + "\nDISKSPACE 100\nMAX_GROUPS 1000\n");
        db_malloc_groups();
        group_read();
        std::string marks = " " + std::to_string(kFirst + kCount - 1) + " " + std::to_string(kFirst);
        std::string rest = " 0 0 " + std::to_string(kCount) + " 0 0 0 ";
        cached = group_add(("big.cached" + marks + " y c" + rest + "7 0 0").c_str());
        fetching = group_add(("big.fetching" + marks + " y n" + rest + "8 0 0").c_str());
        small = group_add("small.test 4 2 y c 0 0 3 0 0 0 9 0 0");
        db_init();
        ASSERT_GE(cached, 0);
        ASSERT_GE(fetching, 0);
        ASSERT_GE(small, 0);
        fill(cached, kFirst, kCount);
        fill(fetching, kFirst, kCount);
        fill(small, 2, 3);
    }
    void TearDown() override { db_exit(); }
    static void fill(int grp, int first, int count) {
        String s = str_new();
        str_addsn(s, "Path: a!b\r\nFrom: p@example.com\r\nSubject: s\r\n"
                     "Message-ID: <1@example.com>\r\n\r\nbody\r\n");
        ASSERT_EQ(db_add(grp, first, s), 1);
        str_free(s);
        for (int n = first + 1; n < first + count; n++) ASSERT_EQ(db_add_link(grp, n), 1);
    }
    static std::string list(int first, int count, int left_out = -1) {
        std::string out;
        out.reserve(static_cast<size_t>(count) * 12 + 40);
        for (int n = first; n < first + count; n++)
            if (n != left_out) out += std::to_string(n) + "\r\n";
        return out;
    }

    // Sends the lines and reads what comes back as the main loop would run
    // the channel: a step of its long answer only while its queue is short.
    // between runs once, when the client has read more than 1 MB.
    std::string answer(const std::string &lines, const std::function<void()> &between = {}) {
        Peer &p = *peer;
        p.send(lines);
        std::string out;
        char buf[65536];
        bool ran = false;
        for (int i = 0; i < 1000000 && chan_isopen(p.ch); i++) {
            if (nntp_getbusy(p.ch) && nntp_outsz(p.ch) < kQueueHold) cmd_finish(p.ch);
            while (nntp_outsz(p.ch) > 0 && nntp_write_now(p.ch) > 0) {
            }
            ssize_t n;
            while ((n = recv(p.fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
                out.append(buf, static_cast<size_t>(n));
            if (between && !ran && out.size() > 1000000) {
                ran = true;
                between();
            }
            if (!nntp_getbusy(p.ch) && nntp_outsz(p.ch) == 0) break;
        }
        return out + p.replies();
    }
};

// The whole list arrives, each number once and in order, and the connection
// goes on: the next command sent with it is answered after the final ".".
TEST_F(BigList, AListLongerThanTheOutputQueueArrivesWhole) {
    struct Row {
        const char *group;
        std::string lead;  // before the group's numbers
    };
    const Row rows[] = {
        {"big.cached", ""},
        {"big.fetching", std::to_string(kFirst - 1) + "\r\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.group);
        std::string want = "211 Article list follows\r\n" + r.lead + list(kFirst, kCount) + ".\r\n";
        ASSERT_GT(want.size(), static_cast<size_t>(max_strbf()));
        std::string got = answer(std::string("LISTGROUP ") + r.group + "\r\nDATE\r\n");
        ASSERT_GE(got.size(), want.size() + 4) << "the answer stopped after " << got.size() << " bytes";
        EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << "the list differs";
        EXPECT_EQ(got.substr(want.size(), 4), "111 ") << "the connection goes on";
    }
}

// The group's directory is dropped while the list is sent, an article not
// yet listed is removed, and another client lists another group meanwhile:
// the list goes on where it was, without the removed article.
TEST_F(BigList, AListGoesOnWhereItWasAfterTheDirectoryChanged) {
    const int gone = kFirst + kCount - 2, sent = kFirst + 1;
    std::string other;
    std::string got = answer("LISTGROUP big.cached\r\n", [&] {
        for (int n : {gone, sent}) {
            MREC *m = g_get_mrec(cached, n);
            ASSERT_TRUE(m) << n;
            MREC copy = *m;
            m_update_del(&copy);
        }
        db_clear_cache("test");
        PeerLink b;
        other = b.ask("LISTGROUP small.test");
    });
    EXPECT_EQ(other, "211 Article list follows\r\n2\r\n3\r\n4\r\n.\r\n")
        << "another client is answered while the list is sent";
    std::string want = "211 Article list follows\r\n" + list(kFirst, kCount, gone) + ".\r\n";
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the list differs";
}

}  // namespace
