// reading_test.cpp: the reader commands against the built server, on groups
// and articles filled in through the store's own interfaces (vopal_seed):
// present, absent, out-of-range and removed numbers and message-ids, with and
// without a current group; long bodies; long overview answers beside other
// clients; overview files after a kill in the middle of their writing; and a
// real client library.
#include <gtest/gtest.h>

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
        std::string cmd = "ASAN_OPTIONS=detect_leaks=0 '" + std::string(VOPAL_SEED) + "' '" +
                          s->conf + "' '" + file + "' >> '" + s->dir.file("seed.log") + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << testutil::read_file(s->dir.file("seed.log"));
    }
    // A reader connection past the greeting.
    void connect(e2e::Client &c) const {
        ASSERT_TRUE(c.open(s->port));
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

// While one client takes a 100000-line overview answer slowly, another is
// answered; the first then gets every line once, in order.
TEST_F(Reading, LongOverviewStreamsBesideOtherClients) {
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
    unlink(xov.c_str());
    s->write_conf("CACHEDALL true\nXOVER_WRITE_CACHE -1\n");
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

// Python's standard NNTP client selects a group, fetches the overview and
// reads articles by number and by message-id.
TEST_F(Reading, PythonNntplibReadsTheGroup) {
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
