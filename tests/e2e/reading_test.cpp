// reading_test.cpp: the reader commands against the built server, on groups
// and articles filled in through the store's own interfaces (vopal_seed):
// present, absent, out-of-range and removed numbers and message-ids, with and
// without a current group; long bodies; long overview answers beside other
// clients; overview files after a kill in the middle of their writing; a
// real client library; and overview answers of fed articles after the
// background sort of their groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

#ifdef VOPAL_SEED

namespace {

const std::string kData = std::string(VOPAL_TEST_DATA) + "/reading/";

std::string data(const std::string &name) { return testutil::read_file(kData + name); }
std::string head_of(const std::string &art) { return art.substr(0, art.find("\r\n\r\n") + 2); }
std::string body_of(const std::string &art) { return art.substr(art.find("\r\n\r\n") + 4); }

// A server on a seeded directory.
struct Reading : ::testing::Test {
    std::unique_ptr<e2e::Server> s;

    void start(const std::string &spec, const std::string &extra = "") {
        s = std::make_unique<e2e::Server>("CACHEDALL true\nMAX_ITEMS 200000\nITEM_MAX 7000000\n" +
                                          extra);
        seed(spec);
        ASSERT_TRUE(s->up()) << s->log();
    }
    void seed(const std::string &spec) const {
        std::string file = s->dir.file("seed.spec");
        testutil::write_file(file, spec);
        std::string cmd = "'" + std::string(VOPAL_SEED) + "' '" +
                          s->conf + "' '" + file + "' >> '" + s->dir.file("seed.log") + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << testutil::read_file(s->dir.file("seed.log"));
    }
    // A reader connection past the greeting. Long answers through a server
    // built with the sanitizers, on a loaded machine, get a generous wait.
    void connect(e2e::Client &c) const {
        ASSERT_TRUE(c.open(s->port));
        timeval tv{30, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(c.line().substr(0, 4), "200 ");
    }
    // The whole answer to a command: its first line, and the rest when the
    // code announces a multi-line answer.
    static std::string answer(e2e::Client &c, const std::string &cmd) {
        std::string first = c.ask(cmd);
        static const char *const kMulti[] = {"211 Article", "220", "221", "222", "224"};
        for (const char *m : kMulti)
            if (first.compare(0, strlen(m), m) == 0) return first + c.block();
        return first;
    }
};

// misc.test: 2 (cross-posted as alt.test 5), 3 (dot-stuffed body), 4, 6;
// 5 was stored and removed again.
const char kSpec[] =
    "group misc.test\ngroup alt.test\n"
    "article misc.test 2 %shello.art alt.test 5\n"
    "article misc.test 3 %sdots.art\n"
    "synth misc.test 4 3 200\n"
    "delete misc.test 5\n";

std::string spec() {
    char buf[600];
    snprintf(buf, sizeof buf, kSpec, kData.c_str(), kData.c_str());
    return buf;
}

const std::string kHelloXover =
    "2\tHello there\tA Poster <poster@example.com>\tMon, 5 Jan 2026 10:00:00 GMT\t"
    "<hello@example.com>\t<earlier@example.com>\t333\t2\t"
    "Xref: test.example misc.test:2 alt.test:2\r\n";
const std::string kDotsXover =
    "3\tRe: Hello there\tDotty <dots@example.com>\tMon, 5 Jan 2026 11:00:00 GMT\t"
    "<dots@example.com>\t<earlier@example.com> <hello@example.com>\t312\t4\tXref: \r\n";

struct Exchange {
    const char *cmd;
    std::string want;
};

void run(e2e::Client &c, const std::vector<Exchange> &script) {
    for (const Exchange &x : script) EXPECT_EQ(Reading::answer(c, x.cmd), x.want) << x.cmd;
}

}  // namespace

TEST_F(Reading, WithoutACurrentGroup) {
    start(spec());
    e2e::Client c;
    connect(c);
    std::string hello = data("hello.art");
    const std::string none = "412 no newsgroup has been selected\r\n";
    run(c, {
               {"ARTICLE", none},
               {"ARTICLE 2", none},
               {"HEAD 2", none},
               {"BODY 2", none},
               {"STAT 2", none},
               {"NEXT", none},
               {"LAST", none},
               {"XOVER 2-6", none},
               {"XHDR Subject 2-6", none},
               {"LISTGROUP", "412 no such newsgroup\r\n"},
               {"LISTGROUP nosuch.group", "411 no such news group\r\n"},
               {"GROUP nosuch.group", "411 no such news group\r\n"},
               {"ARTICLE <hello@example.com>",
                "220 2 <hello@example.com> article retrieved - head and body follows\r\n" + hello +
                    ".\r\n"},
               {"STAT <nosuch@example.com>", "430 no such article found\r\n"},
               {"STAT <misc.test.5@seed.example>", "430 no such article found\r\n"},
               {"STAT alt.test:5",
                "223 5 <hello@example.com> article retrieved - request text separately\r\n"},
               {"ARTICLE", none},
               {"ARTICLE nosuch.group:3", "411 no such group found\r\n"},
               {"XOVER <dots@example.com>", "224 data follows\r\n" + kDotsXover + ".\r\n"},
               {"XOVER <nosuch@example.com>", "430 item not found\r\n"},
           });
}

TEST_F(Reading, InTheCurrentGroup) {
    start(spec());
    e2e::Client c;
    connect(c);
    std::string hello = data("hello.art"), dots = data("dots.art");
    const std::string gone = "423 no such article number in this group\r\n";
    run(c, {
               {"GROUP misc.test", "211 4 2 6 misc.test selected\r\n"},
               {"ARTICLE",
                "220 2 <hello@example.com> article retrieved - head and body follows\r\n" + hello +
                    ".\r\n"},
               {"HEAD 3", "221 3 <dots@example.com> article retrieved - head follows\r\n" +
                              head_of(dots) + ".\r\n"},
               {"BODY 3", "222 3 <dots@example.com> article retrieved - body follows\r\n" +
                              body_of(dots) + ".\r\n"},
               {"STAT 5", gone},
               {"ARTICLE 5", gone},
               {"NEXT", "223 6 <misc.test.6@seed.example> article retrieved - request text "
                        "separately\r\n"},
               {"NEXT", "421 no next article in this group\r\n"},
               {"LAST", "223 4 <misc.test.4@seed.example> article retrieved - request text "
                        "separately\r\n"},
               {"STAT 99", gone},
               {"LAST", "223 6 <misc.test.6@seed.example> article retrieved - request text "
                        "separately\r\n"},
               {"STAT 2",
                "223 2 <hello@example.com> article retrieved - request text separately\r\n"},
               {"LAST", "422 no previous article in this group\r\n"},
               {"STAT -3", "420 no current article has been selected\r\n"},
               {"STAT <misc.test.5@seed.example>", "430 no such article found\r\n"},
               {"LISTGROUP", "211 Article list follows\r\n2\r\n3\r\n4\r\n6\r\n.\r\n"},
               {"GROUP alt.test", "211 1 5 5 alt.test selected\r\n"},
               {"STAT <hello@example.com>",
                "223 5 <hello@example.com> article retrieved - request text separately\r\n"},
           });
}

TEST_F(Reading, OverviewAndHeaderAnswers) {
    start(spec());
    e2e::Client c;
    connect(c);
    ASSERT_EQ(c.ask("GROUP misc.test"), "211 4 2 6 misc.test selected\r\n");
    std::string all = answer(c, "XOVER 2-6");
    EXPECT_EQ(all.substr(0, 18 + kHelloXover.size() + kDotsXover.size()),
              "224 data follows\r\n" + kHelloXover + kDotsXover);
    EXPECT_NE(all.find("\r\n4\tsynthetic misc.test.4\t"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n6\tsynthetic misc.test.6\t"), std::string::npos) << all;
    EXPECT_EQ(all.find("\r\n5\t"), std::string::npos) << "the removed article has no line";
    run(c, {
               {"XOVER 5", "224 data follows\r\n.\r\n"},
               {"XOVER 7-", "224 data follows\r\n.\r\n"},
               {"XOVER 3", "224 data follows\r\n" + kDotsXover + ".\r\n"},
               {"XOVER -3", "224 data follows\r\n" + kDotsXover + all.substr(all.find("\r\n4\t") + 2)},
               {"XHDR Subject 2-3",
                "221 Subject fields follow\r\n2 Hello there\r\n3 Re: Hello there\r\n.\r\n"},
               {"XHDR path 3", "221 path fields follow\r\n3 peer.example!not-for-mail\r\n.\r\n"},
               {"XHDR X-Nope 2-3", "221 X-Nope fields follow\r\n.\r\n"},
               {"XHDR Xref 3", "221 Xref fields follow\r\n3 (none)\r\n.\r\n"},
               {"XHDR Subject <hello@example.com>",
                "221 Subject fields follow\r\n2 Hello there\r\n.\r\n"},
               {"XPAT Subject 2-6 Re: *", "221 Subject fields follow\r\n3 Re: Hello there\r\n.\r\n"},
           });
}

TEST_F(Reading, ReadRightsOfGroupsAndArticles) {
    s = std::make_unique<e2e::Server>("CACHEDALL true\n", "127.0.0.1:rp:::misc.*\n");
    seed(spec());
    ASSERT_TRUE(s->up()) << s->log();
    e2e::Client c;
    connect(c);
    run(c, {
               {"GROUP alt.test", "480 Permission denied\r\n"},
               {"GROUP alt.test", "211 1 5 5 alt.test selected\r\n"},
               {"ARTICLE 5", "480 Permission denied\r\n"},
               {"XOVER 5", "480 Permission denied\r\n"},
               {"ARTICLE alt.test:5", "480 Permission denied\r\n"},
               {"LISTGROUP alt.test", "411 no permission to read that group\r\n"},
               {"STAT <hello@example.com>",
                "223 2 <hello@example.com> article retrieved - request text separately\r\n"},
               {"GROUP misc.test", "211 4 2 6 misc.test selected\r\n"},
               {"HEAD alt.test:5", "480 Permission denied\r\n"},
               {"BODY alt.test:5", "502 Permission denied\r\n"},  // the sixth refusal
           });
}

TEST_F(Reading, PrivateSearchAndHierarchyCommands) {
    start(spec() + "group comp.lang.c\ngroup comp.lang.java\ngroup comp.os.linux\n"
                   "group comp.test\n");
    e2e::Client c;
    connect(c);
    ASSERT_EQ(c.ask("GROUP misc.test"), "211 4 2 6 misc.test selected\r\n");
    run(c, {
               {"XVFIND 2-6 hello", "224 data follows\r\n" + kHelloXover + kDotsXover + ".\r\n"},
               {"XVFIND 2-6 RE:+Hello", "224 data follows\r\n" + kDotsXover + ".\r\n"},
               {"XVFIND 2-6 nowhere", "224 data follows\r\n.\r\n"},
           });
    EXPECT_EQ(c.ask("XVSEARCH 1-100 word"), "229 Matches: 0, Individuals: 0 \r\n");
    EXPECT_EQ(c.line(), ".\r\n");
    // Windows at the ends of the int range.
    for (const char *window : {"2147483647-", "1--2147483648", "2147483647-2147483647"}) {
        EXPECT_EQ(c.ask(std::string("XVSEARCH ") + window + " word"),
                  "229 Matches: 0, Individuals: 0 \r\n")
            << window;
        EXPECT_EQ(c.line(), ".\r\n");
    }
    // A level's groups are counted until the next level; groups directly
    // under the prefix are list lines.
    EXPECT_EQ(c.ask("VTIER comp"), "215 vtier follows\r\n");
    EXPECT_EQ(c.block(), "+ comp.lang 2\r\ncomp.test 1 2 y 0\r\n+ comp.os 1\r\n.\r\n");
    EXPECT_EQ(c.ask("XVLIST"), "215 vtier follows\r\n");
    std::string top = c.block();
    EXPECT_NE(top.find("+ comp 4\r\n"), std::string::npos) << top;
    EXPECT_NE(top.find("+ misc 1\r\n"), std::string::npos) << top;
}

// Numbers past the largest article number read as that number, never as 0,
// also in a group with a cancel on record (its look-up hashes the number).
TEST_F(Reading, NumbersPastTheLargestArticleNumber) {
    start(spec() + "cancel misc.test 4\n");
    e2e::Client c;
    connect(c);
    ASSERT_EQ(c.ask("GROUP misc.test"), "211 3 2 6 misc.test selected\r\n");
    std::string all = answer(c, "XOVER 2-6");
    ASSERT_EQ(all.find("\r\n4\t"), std::string::npos) << "the cancelled article has no line";
    const std::string gone = "423 no such article number in this group\r\n";
    const std::string empty = "224 data follows\r\n.\r\n";
    run(c,
        {
            {"XOVER 2-99999999999999999999", all},
            {"XOVER 2-2147483648", all},
            {"XOVER 99999999999999999999-", empty},
            {"XOVER 99999999999999999999", empty},
            {"XHDR Subject 3-99999999999999999999",
             "221 Subject fields follow\r\n3 Re: Hello there\r\n6 synthetic misc.test.6\r\n.\r\n"},
            {"ARTICLE 2147483647", gone},
            {"HEAD 2147483647", gone},
            {"BODY 99999999999999999999", gone},
            {"STAT 2147483648", gone},
            {"STAT -99999999999999999999", "420 no current article has been selected\r\n"},
            {"STAT misc.test:99999999999999999999", gone},
            {"STAT 2", "223 2 <hello@example.com> article retrieved - request text separately\r\n"},
        });
}

// A body many chunks long arrives whole, with its dot-stuffed lines sent as
// stored (stuffed once), and the next command is answered after it.
TEST_F(Reading, FiveMegabyteBody) {
    std::string art = "Path: a!not-for-mail\r\nFrom: big@example.com\r\nNewsgroups: misc.test\r\n"
                      "Subject: big\r\nMessage-ID: <big@example.com>\r\n\r\n";
    for (int i = 0; art.size() < 5 * 1000 * 1000; i++)
        art += (i % 50 == 0 ? "..dot line " : "line ") + std::to_string(i) +
               " of the big article body\r\n";
    testutil::TempDir tmp;
    testutil::write_file(tmp.file("big.art"), art);
    start("group misc.test\narticle misc.test 2 " + tmp.file("big.art") + "\n");
    e2e::Client c;
    connect(c);
    c.send("ARTICLE <big@example.com>\r\nBODY <big@example.com>\r\nDATE\r\n");
    EXPECT_EQ(c.line(), "220 2 <big@example.com> article retrieved - head and body follows\r\n");
    EXPECT_EQ(c.block(), art + ".\r\n");
    EXPECT_EQ(c.line(), "222 2 <big@example.com> article retrieved - body follows\r\n");
    EXPECT_EQ(c.block(), body_of(art) + ".\r\n");
    EXPECT_EQ(c.line().substr(0, 4), "111 ");
}

// A body whose bucket file is cut while its answer is under way: the
// client, which reads slowly, gets the connection closed after what could be
// read, never the end line that would make the cut article look complete;
// an article cut before its answer began is refused as unreadable. The
// server's send buffer grows on its own (to 4 MB by default), so what it
// read before the cut may still come: the articles are larger than that.
TEST_F(Reading, BodyCutWhileItIsSentEndsTheConnectionNotTheAnswer) {
    testutil::TempDir tmp;
    const size_t kBig = 6 * 1000 * 1000;  // below ITEM_MAX
    for (int n : {2, 3}) {
        std::string art = "Path: a!not-for-mail\r\nFrom: big@example.com\r\nNewsgroups: misc.test\r\n"
                          "Subject: big\r\nMessage-ID: <big" + std::to_string(n) + "@example.com>\r\n\r\n";
        for (int i = 0; art.size() < kBig; i++)
            art += "line " + std::to_string(i) + " of a big article body\r\n";
        testutil::write_file(tmp.file(std::to_string(n) + ".art"), art);
    }
    start("group misc.test\narticle misc.test 2 " + tmp.file("2.art") + "\narticle misc.test 3 " +
              tmp.file("3.art") + "\n",
          "SENDBF_GROW true\n");
    // The bucket file that holds an article, and where its record begins.
    auto bucket_of = [&](const std::string &mid, std::string *path, size_t *at) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(s->dir.file("spool"))) {
            std::string name = e.path().filename().string();
            if (name.rfind("db_", 0) != 0) continue;
            std::string text = testutil::read_file(e.path().string());
            size_t m = text.find("Message-ID: " + mid);
            if (m == std::string::npos) continue;
            *path = e.path().string();
            *at = text.rfind('~', m);
            return true;
        }
        return false;
    };
    struct Case {
        const char *why, *mid, *select, *cmd, *reply;
    };
    const Case kCases[] = {
        {"BODY by message-id", "<big3@example.com>", nullptr, "BODY <big3@example.com>", "222 3 "},
        {"ARTICLE by number", "<big2@example.com>", "GROUP misc.test", "ARTICLE 2", "220 2 "},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.why);
        std::string path;
        size_t at = 0;
        ASSERT_TRUE(bucket_of(k.mid, &path, &at));
        e2e::Client c;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{30, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s->port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(c.line().substr(0, 4), "200 ");
        if (k.select) {
            ASSERT_EQ(c.ask(k.select).substr(0, 4), "211 ");
        }
        ASSERT_EQ(c.ask(k.cmd).substr(0, 6), k.reply);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(at + 1000 * 1000)), 0);
        std::string got = c.pending;
        c.pending.clear();
        char buf[65536];
        for (ssize_t n; (n = recv(c.fd, buf, sizeof buf, 0)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
            if (got.size() >= 5 && got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0) break;
        }
        EXPECT_LT(got.size(), kBig) << "the answer stops short of the article";
        EXPECT_NE(got.substr(got.size() < 5 ? 0 : got.size() - 5), "\r\n.\r\n")
            << "a cut article never ends as a complete one";
        EXPECT_TRUE(c.closed_by_peer());
        // One line names the article and the file that failed it.
        std::string said = "part way through {misc.test:" + std::string(k.reply).substr(4, 1) + "}";
        ASSERT_TRUE(s->log_has(said));
        std::string log = s->log();
        size_t p = log.find(said);
        EXPECT_NE(log.substr(p, log.find('\n', p) - p).find(path.substr(path.rfind('/') + 1)),
                  std::string::npos);
    }
    // Cut within their heads, neither article gets a reply line begun.
    for (const char *mid : {"<big2@example.com>", "<big3@example.com>"}) {
        std::string path;
        size_t at = 0;
        ASSERT_TRUE(bucket_of(mid, &path, &at));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(at + 100)), 0);
    }
    e2e::Client c;
    connect(c);
    EXPECT_EQ(c.ask("BODY <big3@example.com>"), "430 no such article found\r\n");
    EXPECT_EQ(c.ask("GROUP misc.test").substr(0, 4), "211 ");
    EXPECT_EQ(c.ask("ARTICLE 3"), "423 no such article number in this group\r\n");
    EXPECT_EQ(c.ask("DATE").substr(0, 4), "111 ");
}

// While one client takes a 100000-line overview answer slowly, and then the
// group's list of 100000 numbers, another is answered; the first then gets
// every line once, in order, and its next command's answer after the list.
TEST_F(Reading, LongAnswersStreamBesideOtherClients) {
    start("group misc.big\nsynth misc.big 2 100000 60\n");
    e2e::Client slow, other;
    connect(slow);
    connect(other);
    ASSERT_EQ(slow.ask("GROUP misc.big"), "211 100000 2 100001 misc.big selected\r\n");
    ASSERT_EQ(slow.ask("XOVER 2-100001"), "224 data follows\r\n");
    std::string first = slow.line();
    ASSERT_EQ(first.substr(0, 2), "2\t");
    EXPECT_EQ(other.ask("DATE").substr(0, 4), "111 ") << "answered while the overview streams";
    EXPECT_EQ(other.ask("GROUP misc.big"), "211 100000 2 100001 misc.big selected\r\n");
    int expect = 3, bad = 0;
    for (std::string l; !(l = slow.line()).empty() && l != ".\r\n"; expect++)
        if (l.compare(0, std::to_string(expect).size() + 1, std::to_string(expect) + "\t") != 0)
            bad++;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(expect, 100002) << "every article once";
    EXPECT_EQ(slow.ask("DATE").substr(0, 4), "111 ");

    slow.send("LISTGROUP misc.big\r\nDATE\r\n");
    ASSERT_EQ(slow.line(), "211 Article list follows\r\n");
    ASSERT_EQ(slow.line(), "2\r\n");
    EXPECT_EQ(other.ask("DATE").substr(0, 4), "111 ") << "answered while the list streams";
    expect = 3;
    bad = 0;
    for (std::string l; !(l = slow.line()).empty() && l != ".\r\n"; expect++)
        if (l != std::to_string(expect) + "\r\n") bad++;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(expect, 100002) << "every number once";
    EXPECT_EQ(slow.line().substr(0, 4), "111 ") << "the command sent with LISTGROUP";
}

// A server killed while it appends overview lines leaves a file that the next
// server reads back right: every line belongs to its article.
TEST_F(Reading, OverviewFilesSurviveAKillDuringTheirWriting) {
    start("group misc.test\nsynth misc.test 2 3000 100\n");
    std::string want;
    {
        e2e::Client c;
        connect(c);
        c.ask("GROUP misc.test");
        want = answer(c, "XOVER 2-3001");
        ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 3002);
    }
    s->signal(SIGKILL);
    s->wait_exit();
    std::string xov = s->dir.file("work/x_1.xov");
    // Lines are rebuilt from the heads and appended as readers ask for them.
    // No background sort: one that rewrote the file whole before a round's
    // kill would let the last read stop at its last article, short of the
    // torn tail this test is about.
    unlink(xov.c_str());
    s->write_conf("CACHEDALL true\nXOVER_WRITE_CACHE -1\nXOVER_NOIDLE true\n");
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(s->up()) << s->log();
        {
            e2e::Client c;
            connect(c);
            c.ask("GROUP misc.test");
            c.send("XOVER 2-3001\r\n");
            c.line();
            for (int i = 0; i < 400 * (round + 1); i++) c.line();
        }
        s->signal(SIGKILL);
        s->wait_exit();
        // A kill in the middle of a line leaves this behind.
        FILE *f = fopen(xov.c_str(), "a");
        fputs("9999\tpartial line of a killed writ", f);
        fclose(f);
    }
    ASSERT_TRUE(s->up()) << s->log();
    e2e::Client c;
    connect(c);
    c.ask("GROUP misc.test");
    EXPECT_EQ(answer(c, "XOVER 2-3001"), want);
    EXPECT_TRUE(s->log_has("Error reading xover file, deleting it")) << "the torn file was met";
    EXPECT_EQ(answer(c, "XOVER 2-3001"), want) << "and again, from the repaired file";
}

// ---- Articles that came in through the acceptance pipeline ------------------------------

namespace {
using testutil::now_date;

std::string fed(const std::string &id, const std::string &groups, const std::string &extra,
                const std::string &body) {
    return "Path: feeder.example!poster\r\nFrom: Feeder <f@feeder.example>\r\nNewsgroups: " +
           groups + "\r\nSubject: fed " + id + "\r\nMessage-ID: <" + id +
           "@feeder.example>\r\nDate: " + now_date() + "\r\n" + extra + "\r\n" + body;
}

std::string ihave(e2e::Client &c, const std::string &art) {
    size_t at = art.find("Message-ID: ") + 12;
    std::string mid = art.substr(at, art.find("\r\n", at) - at);
    std::string r = c.ask("IHAVE " + mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(art + ".\r\n");
    return c.line();
}

// A header's value in a head as ARTICLE sent it (one line, unfolded).
std::string field(const std::string &head, const std::string &name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// Every field of an overview line agrees with the article it stands for.
void expect_line_matches(const std::string &line, const std::string &article) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? line.size() - at - 2 : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    ASSERT_EQ(f.size(), 9u) << line;
    std::string head = "\r\n" + article.substr(0, article.find("\r\n\r\n") + 2);
    EXPECT_EQ(f[1], field(head, "Subject")) << line;
    EXPECT_EQ(f[2], field(head, "From")) << line;
    EXPECT_EQ(f[3], field(head, "Date")) << line;
    EXPECT_EQ(f[4], field(head, "Message-ID")) << line;
    int lines = atoi(field(head, "Lines").c_str());
    EXPECT_EQ(f[6], std::to_string(article.size() - lines)) << line;
    EXPECT_EQ(f[8], "Xref: " + field(head, "Xref")) << line;
}
}  // namespace

TEST_F(Reading, ArticlesFedThroughIhaveReadBack) {
    s = std::make_unique<e2e::Server>("CACHEDALL true\n", "127.0.0.1:rpi:::*\n");
    seed("group misc.test\ngroup alt.test\n");
    ASSERT_TRUE(s->up()) << s->log();
    e2e::Client c;
    connect(c);
    std::vector<std::string> arts = {
        fed("one", "misc.test,alt.test", "Lines: 1\r\n", "just one line\r\n"),
        fed("two", "misc.test", "References: <one@feeder.example>\r\n",
            "..a line that began with a dot\r\n..\r\nend\r\n"),
        fed("three", "misc.test", "", "body\r\n"),
    };
    for (const std::string &a : arts) ASSERT_EQ(ihave(c, a), "235 article transferred ok\r\n");
    ASSERT_EQ(c.ask("GROUP misc.test"), "211 3 2 4 misc.test selected\r\n");
    std::string over = answer(c, "XOVER 2-4");
    ASSERT_EQ(over.substr(0, 18), "224 data follows\r\n");
    for (int n = 2; n <= 4; n++) {
        std::string got = answer(c, "ARTICLE " + std::to_string(n));
        ASSERT_EQ(got.substr(0, 4), "220 ") << got;
        std::string article = got.substr(got.find("\r\n") + 2);
        article.resize(article.size() - 3);  // the final dot line
        std::string sent = arts[n - 2];
        EXPECT_EQ(article.substr(article.find("\r\n\r\n")), sent.substr(sent.find("\r\n\r\n")))
            << "the body is sent as it was fed, dots stuffed once";
        size_t at = over.find("\r\n" + std::to_string(n) + "\t");
        ASSERT_NE(at, std::string::npos) << over;
        std::string line = over.substr(at + 2, over.find("\r\n", at + 2) - at);
        expect_line_matches(line, article);
    }
    ASSERT_EQ(c.ask("GROUP alt.test"), "211 1 2 2 alt.test selected\r\n");
    EXPECT_EQ(c.ask("STAT <one@feeder.example>"),
              "223 2 <one@feeder.example> article retrieved - request text separately\r\n");
}

// A server killed while articles arrive, their overview lines on their way to
// the files: after the restart every article answered 235 has its line, and
// no line stands for another article.
TEST_F(Reading, OverviewAfterAKillDuringAFeed) {
    s = std::make_unique<e2e::Server>("CACHEDALL true\n", "127.0.0.1:rpi:::*\n");
    seed("group misc.test\n");
    ASSERT_TRUE(s->up()) << s->log();
    std::vector<std::string> taken;
    {
        e2e::Client c;
        connect(c);
        std::string body;
        for (int i = 0; i < 20; i++) body += "body line " + std::to_string(i) + "\r\n";
        for (int i = 0; i < 1500; i++) {
            std::string a = fed("k" + std::to_string(i), "misc.test", "", body);
            if (i == 1200) s->signal(SIGKILL);
            if (ihave(c, a) != "235 article transferred ok\r\n") break;
            taken.push_back("<k" + std::to_string(i) + "@feeder.example>");
        }
    }
    s->wait_exit();
    ASSERT_GT(taken.size(), 1000u);
    ASSERT_TRUE(s->up()) << s->log();
    e2e::Client c;
    connect(c);
    std::string group = c.ask("GROUP misc.test");
    ASSERT_EQ(group.substr(0, 4), "211 ") << group;
    std::string over = answer(c, "XOVER 2-");
    size_t seen = 0;
    for (size_t at = over.find("\r\n") + 2; at < over.size() && over.compare(at, 3, ".\r\n");) {
        size_t end = over.find("\r\n", at);
        std::string line = over.substr(at, end + 2 - at);
        at = end + 2;
        std::string num = line.substr(0, line.find('\t'));
        std::string art = answer(c, "ARTICLE " + num);
        ASSERT_EQ(art.substr(0, 4), "220 ") << art;
        std::string article = art.substr(art.find("\r\n") + 2);
        article.resize(article.size() - 3);
        expect_line_matches(line, article);
        seen++;
    }
    EXPECT_GE(seen, taken.size());
    for (const std::string &mid : taken) {
        std::string r = c.ask("STAT " + mid);
        ASSERT_EQ(r.substr(0, 4), "223 ") << mid;
    }
}

// Python's standard NNTP client selects a group, fetches the overview and
// reads articles by number and by message-id.
TEST_F(Reading, PythonNntplibReadsTheGroup) {
    if (std::string why = e2e::nntplib_missing(); !why.empty()) GTEST_SKIP() << why;
    start(spec());
    std::string script = s->dir.file("client.py");
    testutil::write_file(script, R"(import sys, warnings
warnings.simplefilter("ignore")
import nntplib
n = nntplib.NNTP("127.0.0.1", int(sys.argv[1]))
resp, count, first, last, name = n.group("misc.test")
print("group", count, first, last, name)
resp, overviews = n.over((first, last))
for num, over in overviews:
    print("over", num, over["subject"], over["message-id"], over[":bytes"], over[":lines"])
resp, info = n.article(2)
print("article", info.number, info.message_id, len(info.lines), info.lines[-1].decode())
resp, info = n.body("<dots@example.com>")
print("body", info.number, info.message_id, [l.decode() for l in info.lines])
resp, info = n.head("<hello@example.com>")
print("head", info.number, info.lines[3].decode())
n.quit()
)");
    std::string cmd = "python3 '" + script + "' " + std::to_string(s->port) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("group 4 2 6 misc.test\n"), std::string::npos) << out;
    EXPECT_NE(out.find("over 2 Hello there <hello@example.com> 333 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("over 3 Re: Hello there <dots@example.com> 312 4\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("article 2 <hello@example.com> 12 Second body line.\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("body 3 <dots@example.com> ['.A line that began with a dot.', "
                       "'..and one with two.', '.', 'last']\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("head 2 Subject: Hello there\n"), std::string::npos) << out;
}

#endif  // VOPAL_SEED

// ---- Overview answers after the background sort -----------------------------------------
// Generated articles are fed by IHAVE into groups no reader has used yet. The
// first XOVER of each group builds every line from the heads; lines missing
// well inside a group queue it for the background sort, which writes its
// file. The same XOVER afterwards reads the lines from that file (those the
// read cache does not hold) and must answer exactly what it answered before.
// Whether a fault in the reuse of the line buffer shows depends on which line
// lengths follow which, so the set comes from a fixed seed that was seen to
// show one.
#ifdef VOPAL_BIN
namespace {

// A small generator of its own, so that the set is the same on every host.
struct Gen {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

struct GenArticle {
    std::string mid, text;
    std::vector<int> groups;
};

std::string gen_group(int i) { return "gen.group" + std::to_string(i); }

// The date is the only part that changes from run to run; its length does not.
std::vector<GenArticle> generate(uint32_t seed, int count, int ngroups) {
    static const char *const kWords[] = {"alpha", "beta", "gamma",  "delta", "epsilon", "zeta",
                                         "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
    Gen r{seed};
    std::string date = testutil::now_date();
    std::vector<GenArticle> out;
    for (int n = 0; n < count; n++) {
        GenArticle a;
        a.mid = "<g" + std::to_string(seed) + "." + std::to_string(n) + "@gen.example>";
        static const int kSpread[] = {1, 1, 1, 2, 3};
        int want = kSpread[r.below(5)];
        while (static_cast<int>(a.groups.size()) < want) {
            int g = r.below(ngroups);
            if (std::find(a.groups.begin(), a.groups.end(), g) == a.groups.end()) a.groups.push_back(g);
        }
        auto words = [&](int k) {
            std::string w;
            for (int i = 0; i < k; i++) w += (i ? " " : "") + std::string(kWords[r.below(12)]);
            return w;
        };
        std::string newsgroups;
        for (int g : a.groups) newsgroups += (newsgroups.empty() ? "" : ",") + gen_group(g);
        a.text = "Path: feeder.example!poster\r\nFrom: p" + std::to_string(r.below(100)) +
                 "@feeder.example\r\nNewsgroups: " + newsgroups + "\r\nSubject: " + words(1 + r.below(30)) +
                 "\r\nMessage-ID: " + a.mid + "\r\nDate: " + date + "\r\n";
        if (n > 0 && r.below(2)) {
            int k = r.below(9);
            std::string refs;
            for (int i = 0; i < k; i++) refs += (i ? " " : "") + out[r.below(n)].mid;
            if (k) a.text += "References: " + refs + "\r\n";
        }
        a.text += "\r\n";
        for (int lines = 1 + r.below(60); lines > 0; lines--) a.text += words(r.below(16)) + "\r\n";
        out.push_back(a);
    }
    return out;
}

// The XOVER answer of every group, read on one connection.
std::vector<std::string> xover_all(int port, int ngroups) {
    std::vector<std::string> out;
    e2e::Client c;
    if (!c.open(port) || c.line().rfind("200", 0) != 0) return out;
    timeval tv{30, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int g = 0; g < ngroups; g++) {
        std::string answer = c.ask("GROUP " + gen_group(g));
        if (answer.rfind("211 ", 0) == 0) {
            answer = c.ask("XOVER 1-");
            if (answer == "224 data follows\r\n") answer += c.block();
        }
        out.push_back(answer);
    }
    return out;
}

// The first line where two answers part, shown with its bytes escaped.
std::string first_difference(const std::string &want, const std::string &got) {
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) at++;
    if (at == want.size() && at == got.size()) return "";
    size_t start = want.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    auto shown = [&](const std::string &s) {
        std::string out;
        for (size_t i = start; i < s.size() && i < start + 120; i++) {
            unsigned char ch = static_cast<unsigned char>(s[i]);
            if (ch >= 32 && ch < 127) {
                out += static_cast<char>(ch);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", ch);
                out += hex;
            }
        }
        return out;
    };
    return "wanted {" + shown(want) + "}\n   got {" + shown(got) + "}";
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(OverviewSortE2E, XoverAfterTheBackgroundSortAnswersTheSameLines) {
    constexpr uint32_t kSeed = 25;  // 4 of the first 36 seeds showed the fault
    constexpr int kArticles = 1500, kGroups = 10;
    e2e::Server s("", "127.0.0.1:rpi:::*\n");
    std::string active;
    for (int g = 0; g < kGroups; g++) active += gen_group(g) + " 1 2 y\n";
    testutil::write_file(s.dir.file("work/active.dat"), active);
    ASSERT_TRUE(s.up()) << s.log();

    std::vector<GenArticle> set = generate(kSeed, kArticles, kGroups);
    std::vector<int> per_group(kGroups);
    {
        e2e::Client feed;
        ASSERT_TRUE(feed.open(s.port));
        ASSERT_EQ(feed.line().substr(0, 3), "200");
        for (const GenArticle &a : set) {
            ASSERT_EQ(feed.ask("IHAVE " + a.mid).substr(0, 4), "335 ") << a.mid;
            feed.send(a.text + ".\r\n");
            ASSERT_EQ(feed.line().substr(0, 4), "235 ") << a.mid;
            for (int g : a.groups) per_group[g]++;
        }
    }

    std::vector<std::string> before = xover_all(s.port, kGroups);
    ASSERT_EQ(before.size(), static_cast<size_t>(kGroups));
    for (int g = 0; g < kGroups; g++)
        ASSERT_EQ(count_of(before[g], "\r\n"), static_cast<size_t>(per_group[g]) + 2) << gen_group(g);

    // Every group queued for the sort is sorted before the second reading.
    bool sorted = false;
    for (int i = 0; i < 900 && !sorted; i++) {
        std::string log = s.log();
        size_t queued = count_of(log, "xidle: Scheduling sort of (");
        sorted = queued > 0 && count_of(log, "xidle: Sort completed (") == queued;
        if (!sorted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(sorted) << s.log();

    std::vector<std::string> after = xover_all(s.port, kGroups);
    ASSERT_EQ(after.size(), static_cast<size_t>(kGroups));
    for (int g = 0; g < kGroups; g++) {
        std::string diff = first_difference(before[g], after[g]);
        EXPECT_TRUE(diff.empty()) << gen_group(g) << ":\n" << diff;
    }
}

// Articles fed to a group before its first reader have no overview lines
// (the group kept none yet), and with the write-behind cache on a line built
// from a head is never appended: the first read that builds one has the
// group's file sorted, so that readers soon read every line from the file.
TEST(OverviewSortE2E, LinesBuiltFromHeadsAreFiledByTheSort) {
    e2e::Server s("XOVER_CACHE 1\n", "127.0.0.1:rpi:::*\n");
    testutil::write_file(s.dir.file("work/active.dat"), "misc.test 1 2 y\n");
    ASSERT_TRUE(s.up()) << s.log();
    e2e::Client c;
    ASSERT_TRUE(c.open(s.port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    auto feed = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            std::string mid = "<f" + std::to_string(i) + "@feeder.example>";
            ASSERT_EQ(c.ask("IHAVE " + mid).substr(0, 4), "335 ") << mid;
            c.send("Path: feeder.example!poster\r\nFrom: f@feeder.example\r\n"
                   "Newsgroups: misc.test\r\nSubject: fed " + std::to_string(i) +
                   "\r\nMessage-ID: " + mid + "\r\nDate: " + testutil::now_date() +
                   "\r\n\r\nbody " + std::to_string(i) + "\r\n.\r\n");
            ASSERT_EQ(c.line().substr(0, 4), "235 ") << mid;
        }
    };
    auto xover = [&] {
        std::string r = c.ask("XOVER 2-");
        return r == "224 data follows\r\n" ? c.block() : r;
    };
    ASSERT_NO_FATAL_FAILURE(feed(0, 150));
    ASSERT_EQ(c.ask("GROUP misc.test").substr(0, 8), "211 150 ");
    xover();
    ASSERT_NO_FATAL_FAILURE(feed(150, 300));
    std::string want = xover();
    ASSERT_EQ(count_of(want, "\r\n"), 301u) << want;
    ASSERT_TRUE(s.log_has("xidle: Sort completed (misc.test)", 20)) << s.log();
    // The file holds the lines answered, LF for CR LF.
    std::string lines = want.substr(0, want.size() - 3);
    for (size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.replace(at, 2, "\n");
    EXPECT_EQ(testutil::read_file(s.dir.file("work/x_1.xov")), lines);
    EXPECT_EQ(xover(), want);
}
#endif  // VOPAL_BIN
