// vposter_test.cpp: the directory poster's passes against a small NNTP server
// on 127.0.0.1 that records what it is sent: single articles posted, batches
// offered, files removed or kept, and the log name.
#include "tools/vposter.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/nntp.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

namespace {

// Serves one connection: 200 greeting, POST (340 then 240) and IHAVE (335
// then 235, or ihave_first for every offer) until quit.
struct FakeServer {
    int port = 0, ls = -1;
    // The server thread appends to this without a lock, so tests read it only after pass() has
    // joined the thread.
    std::string got;            // every line received
    std::string ihave_first = "335 send it\r\n";
    std::thread t;

    // Listening starts here, so the port is known when SetUp builds vp.to, and a client can
    // connect before the thread reaches accept.
    FakeServer() { ls = netutil::listen_loopback(&port); }
    // Each call serves a single connection, so every pass needs its own call. The thread before
    // must have been joined, because assigning to a std::thread that is still joinable ends the
    // program.
    void serve() {
        t = std::thread([this] {
            pollfd p{ls, POLLIN, 0};
            // The limit of 5 seconds lets the thread end when a pass never connects; the join
            // would otherwise wait for ever.
            if (poll(&p, 1, 5000) <= 0) return;
            int c = accept(ls, nullptr, nullptr);
            netutil::send_all(c, "200 fake ready\r\n");
            for (;;) {
                std::string l = netutil::read_line(c);
                // Lines keep their CR LF, so a blank line is not empty here; an empty string means
                // nothing more can be read.
                if (l.empty()) break;
                got += l;
                if (l.rfind("quit", 0) == 0) {
                    netutil::send_all(c, "205 bye\r\n");
                    break;
                }
                bool post = l.rfind("post", 0) == 0, ihave = l.rfind("ihave", 0) == 0;
                // Other commands are recorded but get no reply. The comparisons are
                // case-sensitive, so only lower-case commands are answered.
                if (!post && !ihave) continue;
                // A reply other than 335 settles the offer: no article follows, and the next line
                // read is a command again.
                if (ihave && ihave_first.rfind("335", 0) != 0) {
                    netutil::send_all(c, ihave_first);
                    continue;
                }
                netutil::send_all(c, post ? "340 send article\r\n" : ihave_first);
                // Records the article up to and including the line with the single dot, so tests
                // see the dot-stuffing exactly as it was sent.
                while (!(l = netutil::read_line(c)).empty()) {
                    got += l;
                    if (l == ".\r\n") break;
                }
                netutil::send_all(c, post ? "240 posted\r\n" : "235 thanks\r\n");
            }
            close(c);
        });
    }
    // The thread uses ls, so it is joined before the socket is closed.
    ~FakeServer() {
        if (t.joinable()) t.join();
        close(ls);
    }
};

// Each test gets its own spool folder and server, while the options in vp are global and are set
// afresh in SetUp.
struct Poster : ::testing::Test {
    testutil::TempDir d;
    FakeServer srv;
    void SetUp() override {
        testutil::write_file(d.file("vopal.conf"), "NODNS true\n");
        setenv("VOPAL_CONFIG", d.file("vopal.conf").c_str(), 1);
        vp = PosterOpts{};
        vp.max_size = 900000;
        snprintf(vp.dir, sizeof vp.dir, "%s", d.path.c_str());
        snprintf(vp.to, sizeof vp.to, "127.0.0.1:%d", srv.port);
        nntp_alwaysblock();
        nntp_startup();
        // The log's name is built from vp.dir and vp.to, so both are filled in before it is
        // opened.
        vposter_log_open();
    }
    // Runs one wild_send against the server and returns its result. The join waits until the
    // connection has ended, so srv.got is complete afterwards.
    int pass() {
        srv.serve();
        int n = wild_send();
        srv.t.join();
        return n;
    }
};

// LF ends go out as CR LF and the closing dot line is added, but "..dot" is sent unchanged: a
// single article counts as already dot-stuffed, unlike the articles of a batch.
TEST_F(Poster, SingleArticlesGoFirstAndAreRemovedWhenPosted) {
    testutil::write_file(d.file("news_1.itm"), "Subject: s\nNewsgroups: g\n\n..dot\n");
    testutil::write_file(d.file("NEWS0000.BAG"), "#! rnews 2\nx\n");
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(srv.got, "post\r\nSubject: s\r\nNewsgroups: g\r\n\r\n..dot\r\n.\r\nquit\r\n");
    EXPECT_FALSE(std::filesystem::exists(d.file("news_1.itm")));
    EXPECT_FALSE(std::filesystem::exists(d.file("news_1.tmp")));
    EXPECT_TRUE(std::filesystem::exists(d.file("NEWS0000.BAG"))) << "batches wait while articles do";
    std::string log = testutil::read_file(vposter_log_name());
    EXPECT_NE(log.find("Article successfully posted :-) \n"), std::string::npos) << log;
}

TEST_F(Poster, TooLargeArticleIsRemovedUnposted) {
    // The article below has 12 + 200 + 1 = 213 bytes, well over this limit.
    vp.max_size = 100;
    testutil::write_file(d.file("big.itm"), "Subject: s\n\n" + std::string(200, 'x') + "\n");
    pass();
    EXPECT_EQ(srv.got.find("post"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d.file("big.itm")));
    EXPECT_FALSE(std::filesystem::exists(d.file("big.tmp")));
    EXPECT_NE(testutil::read_file(vposter_log_name()).find("ARticle is too large\n"), std::string::npos);
}

// The id in each offer comes from the article's own Message-ID line. Batch text is not
// dot-stuffed, so the line "." must go out as "..", or the server would take it for the end of the
// article and read "end" as a command.
TEST_F(Poster, BatchArticlesAreOfferedDotStuffed) {
    std::string art1 = "Message-ID: <a@x>\n\n.\nend\n";
    std::string art2 = "Message-ID: <b@x>\n\nb\n";
    testutil::write_file(d.file("NEWS0001.BAG"), "#! rnews " + std::to_string(art1.size()) + "\n" + art1 +
                                                   "#! rnews " + std::to_string(art2.size()) + "\n" + art2);
    pass();
    EXPECT_EQ(srv.got,
              "ihave <a@x>\r\nMessage-ID: <a@x>\r\n\r\n..\r\nend\r\n.\r\n"
              "ihave <b@x>\r\nMessage-ID: <b@x>\r\n\r\nb\r\n.\r\nquit\r\n");
    EXPECT_FALSE(std::filesystem::exists(d.file("NEWS0001.BAG")));
}

// A record's count is the bytes that follow its "#! rnews" line, so a batch
// written with CR LF ends is read record by record like one with LF ends.
TEST_F(Poster, CrLfBatchIsReadByItsExactCounts) {
    // The CRs count: 19 + 2 + 7 = 28 bytes here and 19 + 2 + 8 = 29 in the second record. A reader
    // that counted each line end as one byte would miss the start of the next record.
    std::string art1 = "Message-ID: <a@x>\r\n\r\nfirst\r\n";
    std::string art2 = "Message-ID: <b@x>\r\n\r\nsecond\r\n";
    testutil::write_file(d.file("NEWS0002.BAG"), "#! rnews " + std::to_string(art1.size()) + "\r\n" + art1 +
                                                   "#! rnews " + std::to_string(art2.size()) + "\r\n" + art2);
    pass();
    EXPECT_EQ(srv.got,
              "ihave <a@x>\r\nMessage-ID: <a@x>\r\n\r\nfirst\r\n.\r\n"
              "ihave <b@x>\r\nMessage-ID: <b@x>\r\n\r\nsecond\r\n.\r\nquit\r\n");
    EXPECT_EQ(testutil::read_file(vposter_log_name()).find("thats odd"), std::string::npos);
}

TEST_F(Poster, BatchKeptOnTryLaterAndFailedWhenInvalid) {
    srv.ihave_first = "436 later\r\n";
    testutil::write_file(d.file("a.bag"), "#! rnews 16\nMessage-ID: <a@x>\n");
    pass();
    EXPECT_TRUE(std::filesystem::exists(d.file("a.bag"))) << "offered again by a later pass";
    // Only b.bag is left for the second pass, which starts a new server thread.
    std::filesystem::remove(d.file("a.bag"));
    testutil::write_file(d.file("b.bag"), "not a batch\n");
    // A file without a record line is set aside under the extension .failed, so later passes do
    // not find it as a batch again.
    pass();
    EXPECT_FALSE(std::filesystem::exists(d.file("b.bag")));
    EXPECT_TRUE(std::filesystem::exists(d.file("b.failed")));
}

// The characters "-" and ":" of the server name become underscores, so host-a:119 gives
// host_a_119.log in the spool folder.
TEST(PosterLog, NamedAfterTheServer) {
    vp = PosterOpts{};
    snprintf(vp.dir, sizeof vp.dir, "/spool/in");
    snprintf(vp.to, sizeof vp.to, "host-a:119");
    vposter_log_open();
    EXPECT_STREQ(vposter_log_name(), "/spool/in/host_a_119.log");
}

}  // namespace
