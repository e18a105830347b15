// End-to-end tests of taking articles in: the built server on 127.0.0.1 fed
// by IHAVE and by streaming (CHECK/TAKETHIS), with the fixture articles of
// tests/data/articles, bad input, a kill -9 in the middle of a feed, and many
// feeds at once; each with input threads off and on. What was stored is read
// back from the spool's bucket files through the article index.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/vopal_fixture.h"

namespace {
using e2e::Client;
using e2e::Server;

std::string http_date(long offset) { return testutil::gmt_date(time(nullptr) + offset); }

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// A fixture article as it goes on the wire (CR LF lines, markers replaced).
std::string fixture(const std::string &name) {
    std::string a = testutil::read_file(std::string(VOPAL_TEST_DATA) + "/articles/" + name);
    if (!a.empty() && a.back() != '\n') a += "\n";
    replace_all(a, "\n", "\r\n");
    replace_all(a, "@DATE@", http_date(0));
    replace_all(a, "@FUTURE@", http_date(10 * 86400));
    replace_all(a, "<LF>", "\n");
    replace_all(a, "<CR>", "\r");
    return a;
}

std::string article(const std::string &mid, const std::string &groups, size_t body = 40) {
    std::string a = "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: " + groups +
                    "\r\nSubject: article " + mid + "\r\nMessage-ID: " + mid + "\r\nDate: " + http_date(0) +
                    "\r\n\r\n";
    while (a.size() < body) a += "Some body text of the article, long enough to count.\r\n";
    return a;
}

// ---- The store as its files hold it ------------------------------------------------------
int le32(const std::string &b, size_t at) {
    unsigned u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<unsigned>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return static_cast<int>(u);
}

// Every live index record's article text, by the Message-ID in its head.
std::multimap<std::string, std::string> stored(const Server &s) {
    std::multimap<std::string, std::string> out;
    std::string idx = testutil::read_file(s.dir.file("work/dbi.idx"));
    std::map<int, std::string> buckets;
    for (size_t at = 0; at + 20 <= idx.size(); at += 20) {
        int fid = static_cast<short>(le32(idx, at) & 0xffff);
        int pnt = le32(idx, at + 8), len = le32(idx, at + 12) & 0x0fffffff;
        if (fid < 0 || len <= 29 || len == 0x0fffffff) continue;
        if (!buckets.count(fid)) buckets[fid] = testutil::read_file(s.dir.file("spool/db_" + std::to_string(fid) + ".itm"));
        const std::string &b = buckets[fid];
        if (pnt < 0 || static_cast<size_t>(pnt) + len > b.size()) continue;
        std::string text = b.substr(pnt + 28, len - 29);
        size_t m = text.find("\nMessage-ID: ");
        if (m == std::string::npos) continue;
        size_t e = text.find("\r\n", m + 1);
        out.emplace(text.substr(m + 13, e - m - 13), text);
    }
    return out;
}

std::string header(const std::string &text, const std::string &name) {
    size_t p = text.find(name + ": ");
    if (p == std::string::npos || (p > 0 && text[p - 1] != '\n')) return "";
    return text.substr(p, text.find("\r\n", p) - p);
}

// ---- The server under test -----------------------------------------------------------------
struct Feeder {
    std::unique_ptr<Server> s;
    explicit Feeder(bool threads, const std::string &extra = "") {
        s = std::make_unique<Server>(std::string(threads ? "THREAD_IN true\n" : "") + extra,
                                     "127.0.0.1:rpi:::*\n");
        testutil::write_file(s->dir.file("work/active.dat"),
                             "misc.test 1 2 y\nalt.test 1 2 y\ncomp.test 1 2 y\nmod.test 1 2 m\nrefused.test 1 2 y\n");
        s->put("newsfeeds.conf", "site me\n\tgroups *,!refused.*\n");
    }
    bool up() { return s->up(); }
    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>();
        if (!c->open(s->port) || c->line().substr(0, 3) != "200") return nullptr;
        return c;
    }
    std::string inlog() const { return testutil::read_file(s->dir.file("log/vopal.in")); }
};

std::string takethis(Client &c, const std::string &mid, const std::string &a) {
    c.send("takethis " + mid + "\r\n" + a + ".\r\n");
    return c.line();
}

std::string ihave(Client &c, const std::string &mid, const std::string &a) {
    std::string r = c.ask("ihave " + mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(a + ".\r\n");
    return c.line();
}

class TransitE2E : public ::testing::TestWithParam<bool> {};

// Every check of the pipeline, by its fixture article: the streaming answer
// carries the short reason and the reject log the long one.
TEST_P(TransitE2E, FixtureArticlesGetTheirReplies) {
    Feeder f(GetParam(), "XREF_ALWAYS false\n");
    ASSERT_TRUE(f.up()) << f.s->log();
    auto c = f.connect();
    ASSERT_TRUE(c);
    struct Case {
        const char *file, *mid, *shown, *logged;  // shown null: accepted
    };
    const Case cases[] = {
        // Offered under another id: refused, and the article is taken when
        // offered under its own (history is not touched by the refusal).
        {"ok-single.art", "<offered@fixture.example>", "Message-ID differs from the id offered",
         "Message-ID differs from the id offered {<ok-single@fixture.example>}"},
        {"ok-single.art", "<ok-single@fixture.example>", nullptr, nullptr},
        {"ok-cross.art", "<ok-cross@fixture.example>", nullptr, nullptr},
        {"ok-single.art", "<ok-single@fixture.example>", "Already in history file", "Already got message entire item"},
        {"no-mid.art", "<no-mid@fixture.example>", "No msgid in headers", "No message id in headers"},
        {"bad-mid.art", "<bad-mid@fixture.example>", "Faulty message ID format", "Faulty message ID format"},
        {"no-body.art", "<no-body@fixture.example>", "Item body is empty", "Item body is empty"},
        {"naked-lf.art", "<naked-lf@fixture.example>", "Item contains naked 'cr' or 'lf' characters",
         "Item contains naked 'cr' or 'lf' characters"},
        {"too-old.art", "<too-old@fixture.example>", "Message is too old", "Message is too old"},
        {"future.art", "<future@fixture.example>", "Message is too old", "Message is too old"},
        {"bad-date.art", "<bad-date@fixture.example>", "Message is too old", "Message is too old"},
        {"long-group.art", "<long-group@fixture.example>", "Group name too long", "Group name too long"},
        {"unknown-groups.art", "<unknown-groups@fixture.example>", "No newsgroups matched {no.such.group}",
         "Feedrule: No newsgroups matched {no.such.group}"},
        {"refused.art", "<refused@fixture.example>", "No newsgroups matched {refused.test}",
         "Feedrule: No newsgroups matched {refused.test}"},
        {"moderated.art", "<moderated@fixture.example>", "Not approved by moderator", "Not approved by moderator"},
        {"bad-head.art", "<bad-head@fixture.example>", "Item head does not parse", "Item head does not parse"},
        {"bad-head-fold.art", "<bad-head-fold@fixture.example>", "Item head does not parse",
         "Item head does not parse"},
        {"bad-head-mid.art", "<bad-head-mid@fixture.example>", "Item head does not parse",
         "Item head does not parse"},
        // A bare CR ends no line: the pipeline sees it and refuses the article.
        {"cr-head.art", "<cr-head@fixture.example>", "Item contains naked 'cr' or 'lf' characters",
         "Item contains naked 'cr' or 'lf' characters"},
        {"cr-body.art", "<cr-body@fixture.example>", "Item contains naked 'cr' or 'lf' characters",
         "Item contains naked 'cr' or 'lf' characters"},
    };
    for (const Case &k : cases) {
        std::string want = k.shown ? std::string("439 ") + k.mid + " transfer failed - do not try again later (" +
                                         k.shown + ")\r\n"
                                   : std::string("239 ") + k.mid + " article transferred ok\r\n";
        EXPECT_EQ(takethis(*c, k.mid, fixture(k.file)), want) << k.file;
    }
    EXPECT_EQ(takethis(*c, "<empty@fixture.example>", ""),
              "439 <empty@fixture.example> transfer failed - do not try again later (NULL Item)\r\n");
    // Readers get the stored article with the new Path and Xref.
    auto reader = f.connect();
    ASSERT_TRUE(reader);
    std::string got = reader->ask("article <ok-cross@fixture.example>");
    EXPECT_EQ(got.substr(0, 4), "220 ") << got;
    std::string text = reader->block();
    EXPECT_NE(text.find("\r\nPath: test.example!upstream.example!relay!poster\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nXref: test.example misc.test:3 alt.test:2\r\n"), std::string::npos) << text;
    reader->ask("quit");
    c->ask("quit");
    f.s->stop();
    std::string in = f.inlog();
    for (const Case &k : cases) {
        if (k.logged) {
            EXPECT_NE(in.find(std::string("reject: ") + k.logged + ": "), std::string::npos) << k.file;
        }
    }

    auto all = stored(*f.s);
    EXPECT_EQ(all.size(), 3u) << "one copy of the single-group article, two of the cross-post";
    ASSERT_EQ(all.count("<ok-single@fixture.example>"), 1u);
    std::string one = all.find("<ok-single@fixture.example>")->second;
    EXPECT_EQ(header(one, "Path"), "Path: test.example!upstream.example!poster");
    EXPECT_EQ(header(one, "Xref"), "") << "one group and XREF_ALWAYS off";
    EXPECT_NE(one.find("\r\n..a line that begins with a dot\r\n"), std::string::npos);
    ASSERT_EQ(all.count("<ok-cross@fixture.example>"), 2u);
    std::string cross = all.find("<ok-cross@fixture.example>")->second;
    EXPECT_EQ(header(cross, "Path"), "Path: test.example!upstream.example!relay!poster");
    EXPECT_EQ(header(cross, "Xref"), "Xref: test.example misc.test:3 alt.test:2")
        << "the sender's Xref is replaced by this server's";
    EXPECT_EQ(cross.find("Xref: upstream.example"), std::string::npos);
}

// The same checks through IHAVE, whose answers have their own texts.
TEST_P(TransitE2E, IhaveAnswers) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    std::string a = fixture("ok-single.art");
    EXPECT_EQ(ihave(*c, "<ok-single@fixture.example>", a), "235 article transferred ok\r\n");
    // A known id: the main loop and an input thread each have their own text.
    EXPECT_EQ(ihave(*c, "<ok-single@fixture.example>", a),
              GetParam() ? "435 already have it\r\n" : "435 article not wanted - do not send it\r\n");
    std::string old = ihave(*c, "<too-old@fixture.example>", fixture("too-old.art"));
    EXPECT_EQ(old.substr(0, 4), "437 ") << old;
    EXPECT_NE(old.find("(Message is too old)"), std::string::npos) << old;
    EXPECT_EQ(ihave(*c, "<open@fixture.example", "").substr(0, 4), "435 ");
    // An input thread words its IHAVE answers as streaming ones: the code
    // and the reason are what both forms share.
    struct Refusal {
        const char *mid, *file, *reason;
    };
    const Refusal refusals[] = {
        {"<offered@fixture.example>", "ok-cross.art", "(Message-ID differs from the id offered)\r\n"},
        {"<bad-head@fixture.example>", "bad-head.art", "(Item head does not parse)\r\n"},
        {"<cr-head@fixture.example>", "cr-head.art", "(Item contains naked 'cr' or 'lf' characters)\r\n"},
    };
    for (const Refusal &r : refusals) {
        std::string got = ihave(*c, r.mid, fixture(r.file));
        EXPECT_EQ(got.substr(0, 4), "437 ") << r.file << ": " << got;
        EXPECT_TRUE(got.size() > strlen(r.reason) && got.substr(got.size() - strlen(r.reason)) == r.reason)
            << r.file << ": " << got;
    }
    EXPECT_EQ(ihave(*c, "<ok-cross@fixture.example>", fixture("ok-cross.art")).substr(0, 4), "235 ")
        << "the refusal under another id left no trace in history";
    c->ask("quit");
    f.s->stop();
    EXPECT_NE(f.inlog().find("reject: Message-ID differs from the id offered {<ok-cross@fixture.example>}: "),
              std::string::npos);
    auto all = stored(*f.s);
    EXPECT_EQ(all.count("<bad-head@fixture.example>") + all.count("<cr-head@fixture.example>"), 0u);
    EXPECT_EQ(all.count("<ok-cross@fixture.example>"), 2u);
}

// With NAKED_ALLOW the pipeline lets a bare CR through: the article is stored
// with the bytes it was sent with, and no header line is made from the CR.
TEST_P(TransitE2E, BareCrStoredAsSentWhereAllowed) {
    Feeder f(GetParam(), "NAKED_ALLOW true\n");
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(takethis(*c, "<cr-head@fixture.example>", fixture("cr-head.art")),
              "239 <cr-head@fixture.example> article transferred ok\r\n");
    EXPECT_EQ(ihave(*c, "<cr-body@fixture.example>", fixture("cr-body.art")).substr(0, 4), "235 ");
    auto reader = f.connect();
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->ask("body <cr-body@fixture.example>").substr(0, 4), "222 ");
    EXPECT_EQ(reader->block(), "First body line.\r\nhello\rworld\r\n.\r\n");
    reader->ask("quit");
    c->ask("quit");
    f.s->stop();
    auto all = stored(*f.s);
    ASSERT_EQ(all.count("<cr-head@fixture.example>"), 1u);
    std::string head = all.find("<cr-head@fixture.example>")->second;
    EXPECT_NE(head.find("\r\nSubject: x\rX-Injected: y\r\n"), std::string::npos) << head;
    EXPECT_EQ(header(head, "X-Injected"), "");
    ASSERT_EQ(all.count("<cr-body@fixture.example>"), 1u);
    EXPECT_NE(all.find("<cr-body@fixture.example>")->second.find("\r\n\r\nFirst body line.\r\nhello\rworld\r\n"),
              std::string::npos);
}

// Message-ids of up to 250 characters are taken and served; one longer is not.
TEST_P(TransitE2E, LongMessageIds) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    std::string id250 = "<" + std::string(236, 'l') + "@example.net>";
    ASSERT_EQ(id250.size(), 250u);
    EXPECT_EQ(takethis(*c, id250, article(id250, "misc.test")).substr(0, 255), "239 " + id250 + " ");
    auto reader = f.connect();
    ASSERT_TRUE(reader);
    std::string got = reader->ask("stat " + id250);
    EXPECT_EQ(got.substr(0, 4), "223 ") << got;
    std::string id251 = "<" + std::string(237, 'l') + "@example.net>";
    EXPECT_NE(takethis(*c, id251, article(id251, "misc.test")).substr(0, 4), "239 ");
}

// Requests kept 100 deep: every one gets its own answer, in order, with its id.
TEST_P(TransitE2E, StreamingWindowOf100) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask("mode stream"), "203 StreamOK\r\n");
    const int n = 600, window = 100;
    std::vector<std::string> expect;
    int sent = 0, got = 0;
    while (got < 2 * n) {
        while (sent < n && static_cast<int>(expect.size()) - got < window) {
            std::string mid = "<w" + std::to_string(sent) + "@feeder.example>";
            c->send("check " + mid + "\r\ntakethis " + mid + "\r\n" + article(mid, "misc.test", 300) + ".\r\n");
            expect.push_back("238 " + mid + " not here, please send it to me\r\n");
            expect.push_back("239 " + mid + " article transferred ok\r\n");
            sent++;
        }
        std::string line = c->line();
        ASSERT_EQ(line, expect[got]) << "answer " << got;
        got++;
    }
    c->ask("quit");
    f.s->stop();
    EXPECT_EQ(stored(*f.s).size(), static_cast<size_t>(n));
}

// A feed whose next command is already on its way when an article ends (as
// in any pipelined feed) goes to an input thread all the same, with those
// bytes: the thread answers the rest of the line, and only transfer commands.
TEST_P(TransitE2E, PipelinedFeedGoesToItsThread) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    c->send("takethis <p1@feeder.example>\r\n" + article("<p1@feeder.example>", "misc.test") +
            ".\r\ncheck <p2@fee");
    EXPECT_EQ(c->line(), "239 <p1@feeder.example> article transferred ok\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->send("der.example>\r\ngroup misc.test\r\n");
    EXPECT_EQ(c->line(), "238 <p2@feeder.example> not here, please send it to me\r\n");
    std::string group = c->line();
    if (GetParam())
        EXPECT_EQ(group, "500 Invalid command in thread_input feeding mode\r\n");
    else
        EXPECT_EQ(group.substr(0, 4), "211 ") << group;
}

// An input thread that has run commands already read and then waits for the
// rest of one leaves the loop free: another client is greeted and answered.
TEST_P(TransitE2E, WaitingFeedLeavesTheLoopFree) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(takethis(*c, "<w1@feeder.example>", article("<w1@feeder.example>", "misc.test")),
              "239 <w1@feeder.example> article transferred ok\r\n");
    c->send("check <w2@feeder.example>\r\ncheck <w3@feeder.example>\r\ncheck <w4@fee");
    EXPECT_EQ(c->line(), "238 <w2@feeder.example> not here, please send it to me\r\n");
    EXPECT_EQ(c->line(), "238 <w3@feeder.example> not here, please send it to me\r\n");
    auto r = f.connect();
    ASSERT_TRUE(r) << "no greeting while the feed waits";
    EXPECT_EQ(r->ask("date").substr(0, 4), "111 ");
    c->send("der.example>\r\n");
    EXPECT_EQ(c->line(), "238 <w4@feeder.example> not here, please send it to me\r\n");
}

// Bad input gets a clear answer or a clean close, nothing half stored, and
// the server goes on serving the others.
TEST_P(TransitE2E, BadInput) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    auto feed = f.connect(), other = f.connect();
    ASSERT_TRUE(feed && other);
    EXPECT_EQ(feed->ask("mode stream"), "203 StreamOK\r\n");

    std::string huge = article("<huge@bad.example>", "misc.test", 20 * 1000 * 1000);
    std::thread big([&] { feed->send("takethis <huge@bad.example>\r\n" + huge + ".\r\n"); });
    EXPECT_EQ(other->ask("date").substr(0, 4), "111 ") << "others are served meanwhile";
    big.join();
    EXPECT_EQ(feed->line().rfind("439 <huge@bad.example> ", 0), 0u);

    std::string longhead = "X-Long: " + std::string(100 * 1000, 'h') + "\r\n" + article("<longhead@bad.example>", "misc.test");
    EXPECT_EQ(takethis(*feed, "<longhead@bad.example>", longhead).rfind("439 <longhead@bad.example> ", 0), 0u);

    std::string nul = article("<nul@bad.example>", "misc.test");
    nul += std::string("nul\0byte\r\n", 10);
    std::string r = takethis(*feed, "<nul@bad.example>", nul);
    // A NUL byte is no article text: the main loop's read drops it, an input
    // thread reads it as a blank; the rest is stored as sent.
    EXPECT_EQ(r, "239 <nul@bad.example> article transferred ok\r\n");

    EXPECT_EQ(takethis(*feed, "<after@bad.example>", article("<after@bad.example>", "misc.test")),
              "239 <after@bad.example> article transferred ok\r\n")
        << "the feed goes on after the refusals";

    // A TAKETHIS and an IHAVE whose articles never end before the peer leaves.
    auto admin = f.connect();
    ASSERT_TRUE(admin);
    // The server's open connections: this one, the feed and the other.
    auto connections = [&] { return e2e::open_connections(*admin, *f.s); };
    ASSERT_EQ(connections(), 3);
    {
        auto cut = f.connect();
        ASSERT_TRUE(cut);
        cut->send("takethis <cut1@bad.example>\r\n" + article("<cut1@bad.example>", "misc.test", 5000));
    }
    {
        auto cut = f.connect();
        ASSERT_TRUE(cut);
        ASSERT_EQ(cut->ask("ihave <cut2@bad.example>").substr(0, 3), "335");
        cut->send(article("<cut2@bad.example>", "misc.test", 5000).substr(0, 3000));
    }
    EXPECT_TRUE(testutil::wait_until([&] { return connections() == 3; })) << "the server saw both leave";
    EXPECT_EQ(other->ask("check <cut1@bad.example>"), "238 <cut1@bad.example> not here, please send it to me\r\n");
    EXPECT_EQ(other->ask("check <cut2@bad.example>"), "238 <cut2@bad.example> not here, please send it to me\r\n");
    EXPECT_EQ(other->ask("date").substr(0, 4), "111 ");
    feed->ask("quit");
    other->ask("quit");
    f.s->stop();
    auto all = stored(*f.s);
    for (const char *mid : {"<huge@bad.example>", "<longhead@bad.example>", "<cut1@bad.example>", "<cut2@bad.example>"})
        EXPECT_EQ(all.count(mid), 0u) << mid;
    EXPECT_EQ(all.count("<after@bad.example>"), 1u);
    ASSERT_EQ(all.count("<nul@bad.example>"), 1u);
    std::string kept = all.find("<nul@bad.example>")->second;
    EXPECT_NE(kept.find(GetParam() ? "\r\nnul byte\r\n" : "\r\nnulbyte\r\n"), std::string::npos) << kept;
}

// Feeds articles by streaming with a window of 100; the ids answered 239.
std::set<std::string> stream(Client &c, const std::vector<std::string> &mids, std::atomic<int> *acked,
                             std::map<std::string, std::string> *answers = nullptr) {
    std::set<std::string> ok;
    size_t sent = 0, got = 0;
    while (got < mids.size()) {
        while (sent < mids.size() && sent - got < 100) {
            const std::string &m = mids[sent++];
            c.send("takethis " + m + "\r\n" + article(m, "misc.test", 400) + ".\r\n");
        }
        std::string line = c.line();
        if (line.empty()) break;  // the server went away
        std::string mid = mids[got++];
        if (answers) (*answers)[mid] = line;
        if (line.rfind("239 " + mid + " ", 0) == 0) {
            ok.insert(mid);
            if (acked) ++*acked;
        }
    }
    return ok;
}

TEST_P(TransitE2E, KillDuringAFeedLosesNothingAnswered) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    std::vector<std::string> mids;
    for (int i = 0; i < 10000; i++) mids.push_back("<k" + std::to_string(i) + "@kill.example>");
    std::atomic<int> acked{0};
    std::set<std::string> before;
    {
        auto c = f.connect();
        ASSERT_TRUE(c);
        std::thread killer([&] {
            while (acked < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f.s->signal(SIGKILL);
        });
        before = stream(*c, mids, &acked);
        killer.join();
        f.s->wait_exit(10);
    }
    ASSERT_GE(before.size(), 3000u);
    ASSERT_LT(before.size(), mids.size()) << "the kill came before the end of the feed";
    ASSERT_TRUE(f.up()) << f.s->log();
    std::map<std::string, std::string> answers;
    {
        auto c = f.connect();
        ASSERT_TRUE(c);
        stream(*c, mids, nullptr, &answers);
        c->ask("quit");
    }
    for (const std::string &m : before)
        EXPECT_EQ(answers[m], "439 " + m + " transfer failed - do not try again later (Already in history file)\r\n");
    f.s->stop();
    auto all = stored(*f.s);
    int missing = 0, twice = 0;
    for (const std::string &m : mids) {
        size_t n = all.count(m);
        if (n == 0) missing++;
        if (n > 1) twice++;
    }
    EXPECT_EQ(missing, 0) << "every article is in the store after the second feed";
    EXPECT_EQ(twice, 0) << "none is stored twice";
}

TEST_P(TransitE2E, TwentyFeedsAtOnce) {
    Feeder f(GetParam());
    ASSERT_TRUE(f.up());
    const int feeds = 20, each = 200;
    std::vector<std::thread> workers;
    std::atomic<int> acked{0};
    for (int i = 0; i < feeds; i++) {
        workers.emplace_back([&, i] {
            auto c = f.connect();
            if (!c) return;
            std::vector<std::string> mids;
            // Every feed offers its own articles and some of its neighbour's.
            for (int j = 0; j < each; j++) mids.push_back("<f" + std::to_string(i) + "." + std::to_string(j) + "@many.example>");
            for (int j = 0; j < 20; j++) mids.push_back("<f" + std::to_string((i + 1) % feeds) + "." + std::to_string(j) + "@many.example>");
            stream(*c, mids, &acked);
            c->ask("quit");
        });
    }
    for (auto &w : workers) w.join();
    EXPECT_EQ(acked.load(), feeds * each) << "each article taken once, the second offer refused";
    f.s->stop();
    auto all = stored(*f.s);
    EXPECT_EQ(all.size(), static_cast<size_t>(feeds * each));
    for (int i = 0; i < feeds; i++)
        for (int j = 0; j < each; j++)
            ASSERT_EQ(all.count("<f" + std::to_string(i) + "." + std::to_string(j) + "@many.example>"), 1u) << i << "." << j;
}

}  // namespace

namespace {
// With the spool short of space every transfer command gets the guard's
// answer and nothing is taken (the resumption is tested in the server tests,
// on the guard's own clock).
TEST_P(TransitE2E, DiskSpaceGuard) {
    Feeder f(GetParam(), "SPOOL_MIN 999999999\n");
    ASSERT_TRUE(f.up());
    auto c = f.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask("ihave <g1@guard.example>"), "436 sorry disk full - try again later\r\n");
    EXPECT_EQ(c->ask("check <g1@guard.example>"), "431 <g1@guard.example> try again later (disk full) \r\n");
    EXPECT_EQ(takethis(*c, "<g1@guard.example>", article("<g1@guard.example>", "misc.test")),
              "431 sorry disk full - try again later\r\n");
    if (!GetParam()) {  // an input thread takes only CHECK, IHAVE, TAKETHIS and QUIT
        EXPECT_EQ(c->ask("xreplic misc.test:9"), "436 sorry disk full - try again later\r\n");
    }
    EXPECT_EQ(c->ask("check <g2@guard.example>"), "431 <g2@guard.example> try again later (disk full) \r\n")
        << "the connection goes on";
    EXPECT_TRUE(f.s->log_has("lib: Not enough space, stopping feeds"));
    c->ask("quit");
    f.s->stop();
    EXPECT_TRUE(stored(*f.s).empty());
}
}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Threads, TransitE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "input_threads" : "main_loop"; });
}  // namespace
