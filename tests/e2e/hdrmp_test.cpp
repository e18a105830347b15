// End-to-end tests of header-only groups and multi-part sets against the
// built server: a reader's GROUP prefetches the heads of a header-only
// group from a test upstream on 127.0.0.1, ARTICLE fetches the body from
// there once and then serves it from the cache; the parts of a set offered
// by IHAVE stay unseen until the set is complete, also across restarts and
// a kill.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/vopal_fixture.h"
#include "tests/server/line_peer.h"

#ifdef VOPAL_BIN

namespace {

using e2e::Client;
using e2e::Server;

// ---- A small upstream reader server ------------------------------------------------------------
// Three articles 10..12 in alt.bin.test, with a current-article pointer
// for HEAD and NEXT.
struct Upstream {
    LinePeer peer{"200 upstream.example ready"};
    int current = 0;
    std::map<int, std::string> heads, bodies;

    Upstream() {
        for (int n = 10; n <= 12; n++) {
            std::string id = "<up" + std::to_string(n) + "@upstream.example>";
            heads[n] =
                "Path: upstream.example!poster\r\nFrom: a@b.example\r\nNewsgroups: alt.bin.test\r\n"
                "Subject: binary " +
                std::to_string(n) + "\r\nMessage-ID: " + id + "\r\nDate: " + testutil::now_date() +
                "\r\nLines: 2";
            bodies[n] = "body line one of " + std::to_string(n) + "\r\n..dot-stuffed line";
        }
        peer.answer = [this](const std::string &line, bool *) { return answer(line); };
    }
    std::string id(int n) const { return "<up" + std::to_string(n) + "@upstream.example>"; }
    std::string answer(const std::string &line) {
        if (line == "MODE READER") return "200 reader";
        if (line.rfind("GROUP ", 0) == 0) {
            if (line != "GROUP alt.bin.test") return "411 no such group";
            current = 10;
            return "211 3 10 12 alt.bin.test";
        }
        if (line == "HEAD")
            return "221 " + std::to_string(current) + " " + id(current) + "\r\n" + heads[current] +
                   "\r\n.";
        if (line == "NEXT") {
            if (current >= 12) return "421 no next article";
            current++;
            return "223 " + std::to_string(current) + " " + id(current);
        }
        if (line.rfind("ARTICLE ", 0) == 0) {
            int n = atoi(line.c_str() + 8);
            if (!heads.count(n)) return "423 no such article";
            return "220 " + std::to_string(n) + " " + id(n) + "\r\n" + heads[n] + "\r\n\r\n" +
                   bodies[n] + "\r\n.";
        }
        return "500 what";
    }
    int count(const std::string &line) {
        int n = 0;
        for (const std::string &l : peer.got()) n += l == line;
        return n;
    }
};

struct HeaderServer : Server {
    explicit HeaderServer(int upstream_port)
        : Server(
              "HEADER_GROUPS alt.bin.*\nHEADER_PREFETCH 3\nHEADER_HOST 5\nNNTP_SUCK6 127.0.0.1:" +
              std::to_string(upstream_port) + "\n") {
        testutil::write_file(dir.file("work/active.dat"), "alt.bin.test 1 2 y\nmisc.test 1 2 y\n");
    }
};

bool greeted(Client &c, int port) { return c.open(port) && c.line().rfind("200", 0) == 0; }

TEST(HeaderOnlyE2E, BodyIsFetchedOnceThenServedFromTheCache) {
    Upstream up;
    HeaderServer s(up.peer.port);
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s.port));
    // The GROUP answer waits for the prefetch of the first heads.
    std::string group = c.ask("GROUP alt.bin.test");
    ASSERT_EQ(group, "211 3 2 12 alt.bin.test selected\r\n")
        << "the three heads were stored" << s.log();
    EXPECT_EQ(up.count("HEAD"), 5) << "one block of five HEAD/NEXT pairs";

    std::string want_body = up.bodies[10] + "\r\n";
    std::string first = c.ask("ARTICLE 10");
    ASSERT_EQ(first, "220 10 " + up.id(10) + " article retrieved - head and body follows\r\n")
        << s.log();
    std::string text = c.block();
    EXPECT_NE(text.find("Subject: binary 10\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n\r\n" + want_body + ".\r\n"), std::string::npos) << text;
    EXPECT_EQ(up.count("ARTICLE 10"), 1);

    std::string again = c.ask("BODY 10");
    ASSERT_EQ(again.rfind("222 10 ", 0), 0u) << again;
    EXPECT_EQ(c.block(), want_body + ".\r\n");
    EXPECT_EQ(up.count("ARTICLE 10"), 1) << "the second read came from the cache";
    EXPECT_EQ(c.ask("GROUP alt.bin.test"), "211 3 10 12 alt.bin.test selected\r\n")
        << "the body fetch moved the low mark to the upstream's first article";
    // Gone upstream: no retry is offered.
    EXPECT_EQ(c.ask("BODY 11"), "222 11 " + up.id(11) + " article retrieved - body follows\r\n");
    c.block();
    up.heads.erase(12);
    EXPECT_EQ(c.ask("ARTICLE 12"), "423 Expired on upstream machine (423 no such article)\r\n");
}

TEST(HeaderOnlyE2E, UpstreamThatNeverAnswersTimesTheReaderOut) {
    // A listener that accepts and says nothing.
    LinePeer silent;
    HeaderServer s(silent.port);
    s.write_conf("HEADER_GROUPS alt.bin.*\nHEADER_HOST 5\nHEADER_TIMEOUT 2\nNNTP_SUCK6 127.0.0.1:" +
                 std::to_string(silent.port) + "\n");
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s.port));
    c.ask("GROUP alt.bin.test");
    Client other;
    ASSERT_TRUE(greeted(other, s.port));
    // The answer comes after the setting's 2 seconds, long before the
    // default's 20 however busy the machine: the reader waits up to 15.
    timeval tv{15, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto t0 = std::chrono::steady_clock::now();
    std::string r = c.ask("BODY 5");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, "503 Try later, Timeout waiting for body from upstream\r\n") << s.log();
    EXPECT_GE(took, std::chrono::seconds(1)) << "the upstream was waited for";
    EXPECT_EQ(other.ask("DATE").rfind("111 ", 0), 0u) << "the server went on serving others";
}

TEST(HeaderOnlyE2E, RefusingUpstreamIsReportedToTheReader) {
    LinePeer busy("400 too busy");
    HeaderServer s(busy.port);
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s.port));
    EXPECT_EQ(c.ask("GROUP alt.bin.test").rfind("211 ", 0), 0u)
        << "a failed prefetch still answers GROUP";
    EXPECT_EQ(c.ask("ARTICLE 3"), "503 Try later, Upstream site down (400 too busy)\r\n");
    // The next request tries again on a new connection.
    EXPECT_EQ(c.ask("ARTICLE 3"), "503 Try later, Upstream site down (400 too busy)\r\n");
    EXPECT_EQ(busy.nconnections(), 3) << "the prefetch and each body request";
}

TEST(HeaderOnlyE2E, HeaderHostThatIsNoSiteNumberIsRefusedAtStart) {
    Upstream up;
    HeaderServer s(up.peer.port);
    std::string value = "127.0.0.1:" + std::to_string(up.peer.port);
    s.write_conf("HEADER_GROUPS alt.bin.*\nHEADER_TIMEOUT 1\nHEADER_HOST " + value + "\n");
    ASSERT_TRUE(s.up()) << s.log();
    std::string refusal = "header: HEADER_HOST (" + value + ") is not an upstream site number";
    EXPECT_NE(s.log().find(refusal), std::string::npos) << "named at start, before any reader" << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s.port));
    c.ask("GROUP alt.bin.test");
    EXPECT_EQ(c.ask("BODY 5").rfind("503 ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s.stop();
    std::string log = s.log();
    EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << "logged once";
    EXPECT_EQ(log.find("Can't lookup"), std::string::npos) << log;
    EXPECT_EQ(up.peer.nconnections(), 0);
}

// ---- Multi-part sets
// ------------------------------------------------------------------------------

struct PartServer : Server {
    explicit PartServer(const std::string &extra = "") : Server("", "127.0.0.1:rpi:::*\n") {
        write_conf("PART_DIR " + dir.file("parts") + "\n" + extra);
        testutil::write_file(dir.file("work/active.dat"), "alt.bin.test 1 2 y\nmisc.test 1 2 y\n");
        testutil::write_file(dir.file("work/part.old"), "");  // not the very first start
    }
};

std::string part_article(const std::string &mid, const std::string &subject) {
    return "Path: upstream.example!poster\r\nFrom: a@b.example\r\nNewsgroups: alt.bin.test\r\n"
           "Subject: " +
           subject + "\r\nMessage-ID: " + mid + "\r\nDate: " + testutil::now_date() +
           "\r\n\r\ndata of " + subject + "\r\n";
}

std::string ihave(Client &c, const std::string &mid, const std::string &subject) {
    std::string r = c.ask("IHAVE " + mid);
    if (r.rfind("335", 0) != 0) return r;
    c.send(part_article(mid, subject) + ".\r\n");
    return c.line();
}

bool readable(Client &c, const std::string &mid) {
    return c.ask("STAT " + mid).rfind("223", 0) == 0;
}

// The sender thread releases a completed set after its last part's answer.
bool readable_soon(Client &c, const std::string &mid) {
    for (int i = 0; i < 250 && !readable(c, mid); i++) usleep(20000);
    return readable(c, mid);
}

TEST(MultiPartE2E, SetIsAssembledFromItsParts) {
    PartServer s;
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s.port));
    EXPECT_EQ(ihave(c, "<s1@x>", "set.bin (1/3)").substr(0, 3), "235");
    EXPECT_EQ(ihave(c, "<s3@x>", "set.bin (3/3)").substr(0, 3), "235");
    EXPECT_FALSE(readable(c, "<s1@x>")) << "held back";
    EXPECT_FALSE(readable(c, "<s3@x>"));
    EXPECT_EQ(ihave(c, "<s1@x>", "set.bin (1/3)").substr(0, 3), "435")
        << "the held set's id is known";
    EXPECT_EQ(ihave(c, "<s2@x>", "set.bin (2/3)").substr(0, 3), "235");
    for (const char *mid : {"<s1@x>", "<s2@x>", "<s3@x>"}) EXPECT_TRUE(readable(c, mid)) << mid;
    // Released in part order: numbers follow the parts.
    ASSERT_EQ(c.ask("GROUP alt.bin.test").rfind("211 ", 0), 0u);
    std::string h = c.ask("XHDR Subject 2-4");
    ASSERT_EQ(h.rfind("221", 0), 0u) << h;
    EXPECT_EQ(c.block(), "2 set.bin (1/3)\r\n3 set.bin (2/3)\r\n4 set.bin (3/3)\r\n.\r\n");
}

// Kills the server with SIGKILL (again, if it was sent already) and starts it anew.
bool restart_after_kill(PartServer &s) {
    s.signal(SIGKILL);
    s.wait_exit();
    s.pid = -1;
    return s.up();
}

TEST(MultiPartE2E, HeldPartSurvivesAKill) {
    PartServer s;
    ASSERT_TRUE(s.up()) << s.log();
    {
        Client c;
        ASSERT_TRUE(greeted(c, s.port));
        EXPECT_EQ(ihave(c, "<k1@x>", "kill.bin (1/2)").substr(0, 3), "235");
    }
    ASSERT_TRUE(restart_after_kill(s)) << s.log();
    Client c;
    ASSERT_TRUE(greeted(c, s.port));
    EXPECT_FALSE(readable(c, "<k1@x>"));
    EXPECT_EQ(ihave(c, "<k2@x>", "kill.bin (2/2)").substr(0, 3), "235");
    EXPECT_TRUE(readable(c, "<k1@x>")) << "the part held before the kill came back with its set";
    EXPECT_TRUE(readable(c, "<k2@x>"));
}

// With the writer and sender threads as without them, a kill right after
// the last answer loses no part answered as accepted: the set still
// incomplete is held again and released when its last part comes, and the
// set that last answer completed is readable, whether or not its release
// had finished before the kill.
TEST(MultiPartE2E, AnsweredPartsSurviveAKillWithOrWithoutThreads) {
    for (const char *threads : {"false", "true"}) {
        SCOPED_TRACE(std::string("PART_THREAD ") + threads);
        PartServer s(std::string("PART_THREAD ") + threads + "\n");
        ASSERT_TRUE(s.up()) << s.log();
        {
            Client c;
            ASSERT_TRUE(greeted(c, s.port));
            EXPECT_EQ(ihave(c, "<h1@x>", "held.bin (1/3)").substr(0, 3), "235");
            EXPECT_EQ(ihave(c, "<h3@x>", "held.bin (3/3)").substr(0, 3), "235");
            EXPECT_EQ(ihave(c, "<d1@x>", "done.bin (1/2)").substr(0, 3), "235");
            EXPECT_EQ(ihave(c, "<d2@x>", "done.bin (2/2)").substr(0, 3), "235");
            s.signal(SIGKILL);  // while the client is still connected
        }
        ASSERT_TRUE(restart_after_kill(s)) << s.log();
        Client c;
        ASSERT_TRUE(greeted(c, s.port));
        for (const char *mid : {"<d1@x>", "<d2@x>"}) EXPECT_TRUE(readable(c, mid)) << mid;
        EXPECT_FALSE(readable(c, "<h1@x>")) << "still held";
        EXPECT_FALSE(readable(c, "<h3@x>"));
        EXPECT_EQ(ihave(c, "<h1@x>", "held.bin (1/3)").substr(0, 3), "435") << "the held set is known";
        EXPECT_EQ(ihave(c, "<h2@x>", "held.bin (2/3)").substr(0, 3), "235");
        for (const char *mid : {"<h1@x>", "<h2@x>", "<h3@x>"}) EXPECT_TRUE(readable_soon(c, mid)) << mid;
        ASSERT_EQ(c.ask("GROUP alt.bin.test").rfind("211 5 ", 0), 0u) << "each part stored once";
        EXPECT_EQ(c.ask("ARTICLE <h2@x>").rfind("220", 0), 0u);
        EXPECT_NE(c.block().find("data of held.bin (2/3)"), std::string::npos);
    }
}

}  // namespace

#endif
