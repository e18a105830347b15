// tools_test.cpp: the news tools against the built server on 127.0.0.1:
// pushout empties a site's queue into a small streaming NNTP peer and, with
// -fts, writes the full-text index that the server's xvsearch then answers
// from, and with -feed_file takes the server's queue over while the server
// goes on queueing; vrobot turns a mail into an article file and vposter posts a
// directory of such files to the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/net_util.h"

#if defined(VOPAL_BIN) && defined(VOPAL_PUSHOUT_BIN) && defined(VOPAL_VPOSTER_BIN) && defined(VOPAL_VROBOT_BIN)

namespace {

using e2e::Client;
using e2e::Server;

using testutil::now_date;

// The article is already in transfer form: CRLF line ends and a doubled dot on the last line, but
// no closing "." line, which ihave() adds. The word goes into the Subject only, so a search for it
// tells one article from another, while "wombat" and "dotword" stand in the body of each one.
std::string article(const std::string &mid, const std::string &word) {
    return "Date: " + now_date() +
           "\r\nPath: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: misc.test\r\n"
           "Subject: report on the " +
           word + "\r\nMessage-ID: " + mid +
           "\r\n\r\nThe quixotic wombat was seen again.\r\n..dotword starts this line\r\n";
}

// Returns the reply that decided the offer: the first one if the server does not ask for the
// article with 335, otherwise the one after the text. A caller that compares with 235 therefore
// sees a refusal at either stage.
std::string ihave(Client &c, const std::string &mid, const std::string &a) {
    std::string r = c.ask("ihave " + mid);
    if (r.substr(0, 3) != "335") return r;
    // The article ends in CRLF, so the added dot stands on a line of its own and ends the
    // transfer.
    c.send(a + ".\r\n");
    return c.line();
}

// Tries f about 20 times a second: 5 seconds make 100 tries with a 50 ms sleep after each failed
// one, plus the time f itself takes. f has to bear being called again and again.
template <class F> bool eventually(F f, int seconds = 5) {
    for (int i = 0; i < seconds * 20; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A remote site that streams: takes every CHECKed article by TAKETHIS and
// records the message-ids and the text of what it took.
struct Peer {
    // Members are initialised in the order of declaration: port has to come before ls, because the
    // call that sets ls also fills in port, and a later "= 0" would wipe it out.
    int port = 0, ls = netutil::listen_loopback(&port);
    // Guards took and text, which the test reads while the serving thread may still be running.
    std::mutex m;
    std::set<std::string> took;
    std::string text;
    // Declared last on purpose of order: the thread starts serve() at once, and serve() uses the
    // socket, the mutex and the containers above, which must exist by then.
    std::thread t{[this] { serve(); }};

    // Serves a single connection, then returns. The loop ends on QUIT or when read_line hands back
    // an empty string.
    void serve() {
        pollfd p{ls, POLLIN, 0};
        // The wait is bounded to 20 seconds, so that the join in the destructor returns even if no
        // tool ever connects.
        if (poll(&p, 1, 20000) <= 0) return;
        int c = accept(ls, nullptr, nullptr);
        netutil::send_all(c, "200 peer ready\r\n");
        for (std::string l; !(l = netutil::read_line(c, 10000)).empty();) {
            std::string mid = l.substr(l.find(' ') + 1);
            mid = mid.substr(0, mid.find('\r'));
            if (l.rfind("MODE STREAM", 0) == 0) {
                netutil::send_all(c, "203 streaming ok\r\n");
            } else if (l.rfind("CHECK ", 0) == 0) {
                netutil::send_all(c, "238 " + mid + "\r\n");
            } else if (l.rfind("TAKETHIS ", 0) == 0) {
                // With TAKETHIS the article follows the command without a go-ahead, so it has to
                // be read here up to the lone dot, or its lines would be taken for commands. The
                // text is kept as it came, doubled dots included.
                std::string body;
                // An empty line inside the article arrives as CRLF and is not an empty string, so
                // the blank line after the headers does not end the loop.
                for (std::string b; !(b = netutil::read_line(c)).empty() && b != ".\r\n";) body += b;
                // Locked only once the body is in, and the article is recorded before the 239 goes
                // out: when the sender has its answer, took already holds the id.
                std::lock_guard<std::mutex> g(m);
                took.insert(mid);
                text += body;
                netutil::send_all(c, "239 " + mid + "\r\n");
            } else if (l.rfind("QUIT", 0) == 0) {
                netutil::send_all(c, "205 bye\r\n");
                break;
            }
        }
        close(c);
    }
    // The thread must be joined before the socket is closed, since serve() polls and accepts on
    // it; destroying a thread that was not joined would also end the program.
    ~Peer() {
        t.join();
        close(ls);
    }
};

// Fixture with one real server and a settings file that points the tools at the same work area,
// index folder and spool, so that a tool run empties the queues this server fills.
struct Tools : ::testing::Test {
    std::unique_ptr<Server> s;
    std::string fts, toolconf;

    void SetUp() override {
        s = std::make_unique<Server>("", "127.0.0.1:rpi:::*\n");
        fts = s->dir.file("fts");
        mkdir(fts.c_str(), 0700);
        testutil::write_file(fts + "/fts.conf", "headers Subject:\nitem_words 100\n");
        s->write_conf("FTS_DIR " + fts + "\n");
        testutil::write_file(s->dir.file("work/active.dat"), "misc.test 1 2 y\n");
        // Each of the sites takes all groups, so one posted article is queued once per site. A
        // test can empty the queue of peersite and still find the same articles waiting for
        // ftssite.
        s->put("newsfeeds.conf", "site me\n\tgroups *\nsite peersite\n\tgroups *\nsite ftssite\n\tgroups *\n");
        // A fatal failure here makes gtest skip the test body, so the tests may rely on a running
        // server.
        ASSERT_TRUE(s->up()) << s->log();
        // The tools reach the server as MYNAME and share its work area.
        toolconf = s->dir.file("tools.conf");
        testutil::write_file(toolconf, "MYNAME 127.0.0.1:" + std::to_string(s->port) + "\nWORKAREA " +
                                           s->dir.file("work") + "\nFTS_DIR " + fts + "\nLOGDIR " +
                                           s->dir.file("log") + "\nSPOOL " + s->dir.file("spool") +
                                           "\nNODNS true\n");
    }
    // Runs pushout to its end in the server's folder. The settings file is added behind the
    // arguments of the caller, who therefore passes just the target and the mode.
    e2e::Proc pushout(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {VOPAL_PUSHOUT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-config", toolconf});
        return e2e::run_prog(argv, e2e::env_with({}), s->dir.path, "", 30000);
    }
    // Reads a file from the shared work area, such as the log a run leaves under the name given
    // with -name.
    std::string work(const std::string &name) { return testutil::read_file(s->dir.file("work/" + name)); }
};

TEST_F(Tools, PushoutFeedsThePeerAndIndexesForXvsearch) {
    Client c;
    ASSERT_TRUE(c.open(s->port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    const std::vector<std::string> ids = {"<t1@feeder.example>", "<t2@feeder.example>", "<t3@feeder.example>"};
    for (size_t i = 0; i < ids.size(); i++)
        ASSERT_EQ(ihave(c, ids[i], article(ids[i], i == 1 ? "zebrafish" : "weather")),
                  "235 article transferred ok\r\n");

    // Made just before the run, because its 20 seconds of waiting for a connection begin with its
    // construction.
    Peer peer;
    e2e::Proc run = pushout({"127.0.0.1:" + std::to_string(peer.port), "-name", "peersite"});
    std::string log = work("peersite.log");
    EXPECT_EQ(run.status, 1) << run.text << log;  // a run without -at ends with status 1
    {
        // The peer's thread is joined only when the test ends, so its records are read under its
        // lock. The inner block releases the lock before the test goes on.
        std::lock_guard<std::mutex> g(peer.m);
        // A set shows neither order nor repeats; that nothing was sent twice is seen from the "3
        // sent" in the log.
        EXPECT_EQ(peer.took, std::set<std::string>(ids.begin(), ids.end())) << log;
        EXPECT_NE(peer.text.find("\r\n..dotword starts this line\r\n"), std::string::npos)
            << "the article travels in transfer form";
    }
    EXPECT_NE(log.find("3 read, 3 sent, 0 rejected"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(s->dir.file("work/peersite.send"))) << "a complete run removes it";

    // The same three articles again, this time from the separate queue of ftssite.
    run = pushout({"localhost", "-name", "ftssite", "-fts"});
    log = work("ftssite.log");
    EXPECT_NE(log.find("3 processed"), std::string::npos) << run.text << log;
    // The server asks the writer for fresh hash files; the next writer run
    // answers and announces the switch, and the server reopens the index.
    testutil::write_file(fts + "/flush.do", "");
    pushout({"localhost", "-name", "ftssite", "-fts"});
    EXPECT_FALSE(std::filesystem::exists(fts + "/flush.do"));
    // The server takes switch.fts up in its minute's tick; the administrator's
    // reload_fts does it now.
    std::string pass = testutil::read_file(s->dir.file("work/vopalctl.pass"));
    // The password is the first word of its file; a line end behind it must not get into the
    // command line.
    c.send("fcmd " + pass.substr(0, pass.find_first_of(" \t\r\n")) + " reload_fts\r\n");
    // Reads up to the closing reply, so that no line of this answer is left over to be mistaken
    // for the reply to the first search.
    for (std::string l; !(l = c.line()).empty() && l != "281 Completed\r\n";) {
    }
    std::string answer;
    // Repeated until the server has the new index. The comma in "Matches: 1," matters: without it
    // a count of 10 would pass too.
    bool found = eventually([&] {
        answer = c.ask("xvsearch 1-10 zebrafish");
        // A listing follows only after a 229. With another reply there is no block to wait for.
        if (answer.rfind("229", 0) == 0) answer += c.block();
        // The listing names the article once the server has reopened the
        // index (its group table comes with the switch).
        return answer.rfind("229 Matches: 1,", 0) == 0 && answer.find("<t2@feeder.example>") != std::string::npos;
    });
    EXPECT_TRUE(found) << answer << work("ftssite.log");
    // This word stands in the bodies and not in the Subject, so three matches show that the
    // article text is indexed too. No retry is needed, as the search before has proved the index
    // open.
    answer = c.ask("xvsearch 1-10 wombat");
    if (answer.rfind("229", 0) == 0) answer += c.block();
    EXPECT_EQ(answer.rfind("229 Matches: 3,", 0), 0u) << answer;
    // The index holds the article's own text, not the transfer form's doubled dot.
    answer = c.ask("xvsearch 1-10 .dotword");
    if (answer.rfind("229", 0) == 0) answer += c.block();
    EXPECT_EQ(answer.rfind("229 Matches: 3,", 0), 0u) << answer;
}

// pushout -feed_file takes the server's queue file over again and again
// while the server goes on queueing into it: every line reaches a pass.
TEST_F(Tools, FeedFileHandOverLosesNoLine) {
    // Counts what the passes report while articles come in, and compares the sum with the number
    // of articles posted.
    constexpr int kArticles = 400;
    // Atomic because the test thread clears it while the taker reads it. The counters and skipped
    // are plain variables: the taker alone touches them until it is joined, the test thread only
    // afterwards.
    std::atomic<bool> feeding{true};
    int processed = 0, passes = 0;
    std::string skipped;
    // One hand-over: runs pushout and adds the count from its log. The first "Finished: " is the
    // one read, so the sum relies on each run beginning its log anew. A log without that line adds
    // nothing.
    auto pass = [&] {
        pushout({"local", "-name", "ftssite", "-feed_file"});
        std::string log = work("ftssite.log");
        size_t at = log.find("Finished: ");
        // atoi stops at the first character that is no digit: "Finished: 3 processed (3)" adds 3.
        if (at != std::string::npos) processed += atoi(log.c_str() + at + strlen("Finished: "));
        if (log.find("skipping item") != std::string::npos) skipped += log;
        passes++;
    };
    std::thread taker([&] {
        while (feeding) {
            pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Client c;
    ASSERT_TRUE(c.open(s->port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    // 400 articles with a pause of 5 ms each keep the queue growing for at least two seconds, long
    // enough for several passes to fall into that time.
    for (int i = 0; i < kArticles; i++) {
        std::string mid = "<h" + std::to_string(i) + "@feeder.example>";
        ASSERT_EQ(ihave(c, mid, article(mid, "weather")).substr(0, 3), "235") << mid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a feed that goes on
    }
    // The order matters: the flag is cleared, the taker finishes its current pass and is joined,
    // and only then comes the last pass. Otherwise two runs could work on one queue and both
    // change the counters.
    feeding = false;
    taker.join();
    pass();  // what came after the last pass of the taker
    // The last pass counts too, so more than 2 means that the taker made at least two.
    EXPECT_GT(passes, 2) << "the hand-overs happened while the server queued";
    // Equality looks both ways: a lost line makes the sum too small, a line handled twice makes it
    // too large.
    EXPECT_EQ(processed, kArticles) << skipped;
}

TEST_F(Tools, VrobotMailIsPostedByVposter) {
    std::string dir = s->dir.file("robot");
    mkdir(dir.c_str(), 0700);
    // A mail as a mailbox holds it: bare LF line ends, a "From " envelope line on top, and a body
    // line with a single leading dot that has to survive both tools.
    std::string mail =
        "From list-owner Mon Dec 21 10:00:00 2026\n"
        "Received: from mx.example\n"
        "From: Writer <writer@mail.example>\n"
        "To: list@mail.example\n"
        "Subject: mailed to the list\n"
        "Message-ID: <mail1@mail.example>\n"
        "\n"
        ".starts with a dot\n"
        "plain line\n";
    e2e::Proc robot = e2e::run_prog({VOPAL_VROBOT_BIN, "-dir", dir, "-g", "misc.test", "-from", "gw@test.example"},
                                    e2e::env_with({}), "", mail);
    EXPECT_EQ(robot.status, 0) << robot.text;
    // Fatal if missing, since the rest of the test posts this file. The log is named after the
    // group, with the dot of misc.test turned into an underscore.
    ASSERT_TRUE(std::filesystem::exists(dir + "/news_1.itm")) << testutil::read_file(dir + "/misc_test.log");
    // A second article file written by hand waits beside it.
    testutil::write_file(dir + "/news_2.itm",
                         "From: hand@test.example\nNewsgroups: misc.test\nSubject: by hand\n"
                         "Message-ID: <hand1@test.example>\n\nbody\n");

    std::string to = "127.0.0.1:" + std::to_string(s->port);
    e2e::Proc poster =
        e2e::run_prog({VOPAL_VPOSTER_BIN, "-to", to, "-dir", dir, "-once", "-c", toolconf},
                      e2e::env_with({}), "", "", 30000);
    std::string log = testutil::read_file(dir + "/127_0_0_1_" + std::to_string(s->port) + ".log");
    EXPECT_EQ(poster.status, 0) << poster.text << log;
    // Neither the .itm nor a .tmp may remain: a posted file has to be gone, not just renamed.
    EXPECT_FALSE(std::filesystem::exists(dir + "/news_1.itm")) << log;
    EXPECT_FALSE(std::filesystem::exists(dir + "/news_1.tmp")) << log;
    EXPECT_FALSE(std::filesystem::exists(dir + "/news_2.tmp")) << log;

    Client c;
    ASSERT_TRUE(c.open(s->port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    // 223 says that the server holds the article, so the file written by hand was posted as well.
    EXPECT_EQ(c.ask("stat <hand1@test.example>").substr(0, 3), "223") << log;
    std::string head = c.ask("head <mail1@mail.example>");
    ASSERT_EQ(head.substr(0, 3), "221") << head << log;
    head += c.block();
    // The address given with -from appears in a header of its own, and the writer's From line
    // stays as it was.
    EXPECT_NE(head.find("X-Gateway-From: gw@test.example\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("From: Writer <writer@mail.example>\r\n"), std::string::npos) << head;
    std::string body = c.ask("body <mail1@mail.example>");
    body += c.block();
    // The body line ".starts" comes back with one added dot, as NNTP sends it. The CRLF in front,
    // here the end of the status line, rules out three dots, which would mean a dot doubled twice
    // on the way.
    EXPECT_NE(body.find("\r\n..starts with a dot\r\n"), std::string::npos) << body;
}


// vposter uses no setting: without -c it reads no settings file (here one
// named by VOPAL_CONFIG that does not exist), and its standard output holds
// only its own messages.
TEST_F(Tools, VposterRunsWithoutSettingsAndPrintsNoDebugLines) {
    std::string dir = s->dir.file("poster");
    mkdir(dir.c_str(), 0700);
    testutil::write_file(dir + "/news_1.itm",
                         "From: hand@test.example\nNewsgroups: misc.test\nSubject: no settings\n"
                         "Message-ID: <nosettings@test.example>\n\nbody\n");
    std::string to = "127.0.0.1:" + std::to_string(s->port);
    // There is no -c here, unlike in the test before, and the environment names a file that is not
    // there: a vposter that tried to read settings would have to get by without any.
    e2e::Proc poster = e2e::run_prog(
        {VOPAL_VPOSTER_BIN, "-to", to, "-dir", dir, "-once"},
        e2e::env_with({"VOPAL_CONFIG=" + s->dir.file("no-such.conf")}), "", "",
        30000);
    std::string log = testutil::read_file(dir + "/127_0_0_1_" + std::to_string(s->port) + ".log");
    EXPECT_EQ(poster.status, 0) << poster.text << log;
    EXPECT_EQ(poster.text, "") << "nothing went wrong, so nothing is printed";
    EXPECT_FALSE(std::filesystem::exists(dir + "/news_1.itm")) << log;
    Client c;
    ASSERT_TRUE(c.open(s->port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    EXPECT_EQ(c.ask("stat <nosettings@test.example>").substr(0, 3), "223") << log;
}

// ---- pushout against scripted peers ------------------------------------------------------

// One scripted connection: the local server (flushsite, ARTICLE), a remote
// NNTP site (MODE STREAM, CHECK/TAKETHIS, IHAVE) or a mail server (SMTP).
// Records every line it receives.
struct Scripted {
    // The replies and tables are the script. The defaults let everything succeed; a test changes
    // what it needs before run() starts the threads.
    std::string greeting = "200 ready\r\n";
    std::string flush_reply = "280 flushed\r\n";
    std::string stream_reply = "203 streaming ok\r\n";
    std::map<std::string, std::string> articles;  // "group:number" -> text
    // An id that is not listed is answered with 238, "send it".
    std::map<std::string, std::string> check;     // message-id -> CHECK reply code
    int port = 0, ls = netutil::listen_loopback(&port);
    // Guards got alone. taken is filled without the lock, so a test reads it only after joining t.
    std::mutex m;
    std::string got;
    std::vector<std::string> taken;  // message-ids taken, in order
    // Not started by the constructor, so that a test can still alter the script; start() does it.
    std::thread t;

    void start() { t = std::thread([this] { serve(); }); }
    void note(const std::string &l) {
        std::lock_guard<std::mutex> g(m);
        got += l;
    }
    // Reads an article up to the lone dot and adds it to got together with that dot. It must run
    // before the final reply is sent, or the article's lines would be read as commands.
    std::string data(int c) {
        std::string body;
        for (std::string b; !(b = netutil::read_line(c)).empty() && b != ".\r\n";) body += b;
        note(body + ".\r\n");
        return body;
    }
    // Answers one command. It plays all three roles at once, as their commands do not clash; case
    // is ignored, and a command not listed gets no answer.
    void reply(int c, const std::string &l) {
        std::string mid = l.substr(l.find(' ') + 1);
        mid = mid.substr(0, mid.find('\r'));
        auto starts = [&](const char *w) { return strncasecmp(l.c_str(), w, strlen(w)) == 0; };
        if (starts("AUTHINFO USER")) {
            netutil::send_all(c, "381 more\r\n");
        } else if (starts("AUTHINFO PASS")) {
            netutil::send_all(c, "281 ok\r\n");
        } else if (starts("flushsite")) {
            netutil::send_all(c, flush_reply);
        } else if (starts("ARTICLE ") || starts("XVARTICLE ")) {
            // Only the first argument counts: "ARTICLE comp.lang.c:2" looks up "comp.lang.c:2". A
            // key that is not in the table gives 423, which is how a test plays an article the
            // server has lost.
            std::string key = mid.substr(0, mid.find(' '));
            auto a = articles.find(key);
            netutil::send_all(c, a == articles.end() ? std::string("423 no such article\r\n")
                                                     : "220 0 <x> article\r\n" + a->second + ".\r\n");
        } else if (starts("MODE STREAM")) {
            netutil::send_all(c, stream_reply);
        } else if (starts("CHECK ")) {
            // count() is asked first because check[mid] would otherwise add an empty entry and
            // send an empty code.
            std::string code = check.count(mid) ? check[mid] : "238";
            netutil::send_all(c, code + " " + mid + "\r\n");
        } else if (starts("TAKETHIS ")) {
            data(c);
            taken.push_back(mid);
            netutil::send_all(c, "239 " + mid + "\r\n");
        } else if (starts("IHAVE ")) {
            // Unlike TAKETHIS, IHAVE takes two steps: the sender waits for the 335 before it sends
            // the text.
            netutil::send_all(c, "335 send it\r\n");
            data(c);
            taken.push_back(mid);
            netutil::send_all(c, "235 thanks\r\n");
        } else if (starts("HELO ") || starts("MAIL FROM:") || starts("RCPT TO:")) {
            netutil::send_all(c, "250 ok\r\n");
        } else if (starts("DATA")) {
            netutil::send_all(c, "354 go ahead\r\n");
            data(c);
            netutil::send_all(c, "250 queued\r\n");
        } else if (starts("QUIT")) {
            netutil::send_all(c, "205 bye\r\n");
        }
    }
    void serve() {
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return;
        int c = accept(ls, nullptr, nullptr);
        netutil::send_all(c, greeting);
        for (std::string l; !(l = netutil::read_line(c, 10000)).empty();) {
            // Noted before it is answered, so got holds the commands in the order in which they
            // came, each article behind its command.
            note(l);
            reply(c, l);
            if (strncasecmp(l.c_str(), "QUIT", 4) == 0) break;
        }
        close(c);
    }
    ~Scripted() {
        // A test may have joined the thread already, or may never have started it, as with a run
        // without a destination.
        if (t.joinable()) t.join();
        close(ls);
    }
};

// Posted to two groups, so that the mail test can choose one of them by pattern. The id is
// repeated in Subject and body.
std::string news(const std::string &mid) {
    return "Path: a!b\r\nFrom: Poster <p@example.com>\r\nNewsgroups: comp.lang.c,comp.os.linux\r\n"
           "Subject: s " + mid + "\r\nMessage-ID: " + mid + "\r\n\r\nbody of " + mid + "\r\n";
}

// Fixture in which both ends are scripted: local stands for the news server that MYNAME points to,
// dest for the site being fed. Three articles and a queue naming them are ready before each test.
struct Push : ::testing::Test {
    testutil::TempDir d;
    Scripted local, dest;
    // Uses d, which must therefore be declared above it.
    std::string conf = d.file("vopal.conf");

    void SetUp() override {
        mkdir(d.file("spool").c_str(), 0700);
        mkdir(d.file("fts").c_str(), 0700);
        testutil::write_file(conf, "MYNAME 127.0.0.1:" + std::to_string(local.port) + "\nWORKAREA " + d.path +
                                       "\nFTS_DIR " + d.file("fts") + "\nSPOOL " + d.file("spool") +
                                       "\nLOGDIR " + d.path + "\nNODNS true\n");
        for (int i = 1; i <= 3; i++) {
            std::string mid = "<a" + std::to_string(i) + "@x>";
            local.articles["comp.lang.c:" + std::to_string(i)] = news(mid);
        }
        queue({1, 2, 3});
    }
    // Writes the queue file anew, one line per article; 2 gives "<a2@x> comp.lang.c:2 f:0". The
    // part after the id is the key under which local keeps the article.
    void queue(std::vector<int> nums) {
        std::string q;
        for (int n : nums) q += "<a" + std::to_string(n) + "@x> comp.lang.c:" + std::to_string(n) + " f:0\n";
        testutil::write_file(d.file("feedA.send"), q);
    }
    std::string file(const std::string &name) { return testutil::read_file(d.file(name)); }
    // Starts the scripts, then runs pushout to its end. A second call needs both threads joined
    // first, because assigning to a running std::thread ends the program. Without with_dest the
    // thread of dest never exists and must not be joined.
    e2e::Proc run(std::vector<std::string> args, bool with_dest = true) {
        local.start();
        if (with_dest) dest.start();
        std::vector<std::string> argv = {VOPAL_PUSHOUT_BIN, "127.0.0.1:" + std::to_string(dest.port), "-name",
                                         "feedA", "-config", conf};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::run_prog(argv, e2e::env_with({}), d.path, "", 30000);
    }
};

TEST_F(Push, StreamsAndRequeuesWhatTheSiteDefers) {
    // 431 asks the sender to try again later, so the article must be kept for another run, not
    // dropped.
    dest.check["<a2@x>"] = "431";
    run({});
    // Joined before the checks, since taken is read without a lock.
    local.t.join();
    dest.t.join();
    std::string log = file("feedA.log");
    EXPECT_EQ(dest.taken, (std::vector<std::string>{"<a1@x>", "<a3@x>"})) << log;
    // The queue line is carried over unchanged, so it can serve as a queue line again.
    EXPECT_EQ(file("feedA.reque"), "<a2@x> comp.lang.c:2 f:0\n") << log;
    EXPECT_NE(log.find("3 read, 2 sent, 1 rejected"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(d.file("feedA.send")));
    EXPECT_NE(local.got.find("flushsite feedA\r\n"), std::string::npos);
}

TEST_F(Push, NoStreamingMeansIhaveAndAMissingArticleIsSkipped) {
    dest.stream_reply = "500 what?\r\n";
    // The queue still names this article, but local now answers 423 for it.
    local.articles.erase("comp.lang.c:2");
    run({});
    local.t.join();
    dest.t.join();
    std::string log = file("feedA.log");
    EXPECT_EQ(dest.taken, (std::vector<std::string>{"<a1@x>", "<a3@x>"})) << log;
    EXPECT_NE(dest.got.find("IHAVE <a1@x>\r\n"), std::string::npos);
    EXPECT_EQ(dest.got.find("CHECK"), std::string::npos);
    EXPECT_TRUE(file("feedA.reque").empty()) << "the server no longer has it: not requeued";
    EXPECT_NE(log.find("Oh dear, he doesn't know how to stream"), std::string::npos) << log;
}

TEST_F(Push, UnknownRestartPointSendsTheWholeQueue) {
    // Names an id that is not in the queue. Starting after it is impossible, and skipping
    // everything would lose all three articles.
    testutil::write_file(d.file("feedA.upto"), "<gone@x>\n");
    run({});
    local.t.join();
    dest.t.join();
    EXPECT_EQ(dest.taken.size(), 3u) << "an unknown restart point sends the whole queue again";
    EXPECT_NE(file("feedA.log").find("Could not find restart point <gone@x>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d.file("feedA.upto")));
}

TEST_F(Push, FlushRefusedEndsTheRunAndKeepsTheQueue) {
    local.flush_reply = "480 no such site\r\n";
    e2e::Proc p = run({});
    local.t.join();
    dest.t.join();
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(dest.taken.empty());
    // No article is even fetched once the flush is refused, and the queue file stays for the next
    // run.
    EXPECT_EQ(local.got.find("ARTICLE"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(d.file("feedA.send")));
    EXPECT_NE(file("feedA.log").find("Flush failed? {480 no such site}"), std::string::npos) << file("feedA.log");
}

TEST_F(Push, LoginPasswordNeverReachesTheLog) {
    e2e::Proc p = run({"-user", "feeder", "-pass", "s3cret", "-debug"});
    local.t.join();
    dest.t.join();
    // Shows that the password was really sent; without this the two checks below would pass on a
    // run that never logged in.
    EXPECT_NE(local.got.find("AUTHINFO PASS s3cret\r\n"), std::string::npos);
    EXPECT_EQ(file("feedA.log").find("s3cret"), std::string::npos) << file("feedA.log");
    EXPECT_EQ(p.text.find("s3cret"), std::string::npos) << p.text;
}

TEST_F(Push, MailGatewayRewritesAndAddressesEachGroup) {
    dest.greeting = "220 mail ready\r\n";
    run({"-mail", "@lists.example", "-all", "comp.*,!comp.os.*", "-from", "gate@example"});
    local.t.join();
    dest.t.join();
    std::string log = file("feedA.log");
    EXPECT_NE(dest.got.find("RCPT TO:<comp_lang_c@lists.example>\r\n"), std::string::npos) << dest.got;
    EXPECT_EQ(dest.got.find("comp_os_linux"), std::string::npos) << dest.got;
    EXPECT_NE(dest.got.find("X-Originally-From: Poster <p@example.com>\r\n"), std::string::npos) << dest.got;
    EXPECT_NE(dest.got.find("X-Gateway-From: gate@example\r\n"), std::string::npos);
    EXPECT_NE(log.find("3 read, 3 sent, 0 rejected"), std::string::npos) << log;
}

TEST_F(Push, UucpBatchesAndTheIndexNeedNoSite) {
    std::string dir = d.file("uucp");
    mkdir(dir.c_str(), 0700);
    run({"-uucp", dir}, false);
    local.t.join();
    std::string bag = testutil::read_file(dir + "/NEWS0000.BAG");
    EXPECT_EQ(bag.rfind("#! rnews ", 0), 0u) << bag;
    // Searched with a bare LF: the batch holds lines without the CR they had on the wire.
    EXPECT_NE(bag.find("Message-ID: <a3@x>\n"), std::string::npos);
    EXPECT_EQ(testutil::read_file(dir + "/count.dat"), "1\n");
}

// Bucket db_1.itm in the spool with articles <a1@x> .. <a3@x>, each record a
// 28-byte header, the article and the end mark; the feed-file queue naming them.
std::string bucket_and_queue(const std::string &spool, const std::string &more_body = "") {
    std::string bucket, q;
    for (int i = 1; i <= 3; i++) {
        std::string rec =
            std::string(28, 'h') + news("<a" + std::to_string(i) + "@x>") + more_body + "^";
        // The offset is the bucket's size before the record is added. Without more_body a record
        // is 28 + 137 + 1 = 166 bytes, so the offsets are 0, 166 and 332, and the second line
        // reads "<a2@x> comp.lang.c:2:1:166:166:0:0".
        q += "<a" + std::to_string(i) + "@x> comp.lang.c:" + std::to_string(i) + ":1:" +
             std::to_string(bucket.size()) + ":" + std::to_string(rec.size()) + ":0:0\n";
        bucket += rec;
    }
    testutil::write_file(spool + "/db_1.itm", bucket);
    return q;
}

TEST_F(Push, FeedFileIsIndexedStraightFromTheBuckets) {
    // Stored in transfer form: the line is ".dotword here" in the article.
    std::string q = bucket_and_queue(d.file("spool"), "..dotword here\r\n");
    testutil::write_file(d.file("fts/fts.conf"), "item_words 100\n");
    testutil::write_file(d.file("feedA.feed"), q);
    // Takes away the queue from SetUp, so that the feed file is the only source of records.
    std::filesystem::remove(d.file("feedA.send"));
    // Run directly and not through run(): the articles come from the spool, so neither script is
    // started.
    e2e::Proc p = e2e::run_prog({VOPAL_PUSHOUT_BIN, "local", "-name", "feedA", "-feed_file", "-config", conf},
                                e2e::env_with({}), d.path, "", 30000);
    std::string log = file("feedA.log");
    EXPECT_NE(log.find("Finished: 3 processed (3)"), std::string::npos) << log << p.text;
    EXPECT_FALSE(std::filesystem::exists(d.file("feedA.send")));
    EXPECT_FALSE(std::filesystem::exists(d.file("feedA.upto")));
    std::string dict = file("fts/words.fts");
    std::vector<std::string> words;
    // Walks the dictionary in records of 24 bytes with the word in the last 12. strnlen is needed
    // because a word that fills its 12 bytes has no NUL behind it; a partial record at the end is
    // left out.
    for (size_t at = 0; at + 24 <= dict.size(); at += 24)
        words.emplace_back(dict.data() + at + 12, strnlen(dict.data() + at + 12, 12));
    // The leading dot is indexed as an underscore, so ".dotword" must appear as "_dotword"; a dot
    // left doubled would show as "__dotword".
    EXPECT_NE(std::find(words.begin(), words.end(), "_dotword"), words.end())
        << "the article's own word";
    EXPECT_EQ(std::find(words.begin(), words.end(), "__dotword"), words.end())
        << "not the transfer form";

    // A pass that stopped at the second record starts again with it.
    testutil::write_file(d.file("feedA.feed"), q);
    // The restart record itself is done again, so the second and third are left: 2 processed.
    testutil::write_file(d.file("feedA.upto"), "<a2@x>");
    e2e::run_prog({VOPAL_PUSHOUT_BIN, "local", "-name", "feedA", "-feed_file", "-config", conf},
                  e2e::env_with({}), d.path, "", 30000);
    log = file("feedA.log");
    EXPECT_NE(log.find("Finished: 2 processed (2)"), std::string::npos) << log;

    // A spool number past the last spool area ends the pass and keeps the rest.
    testutil::write_file(d.file("feedA.feed"), "<b1@x> comp.lang.c:9:1:0:10:31:0\n");
    e2e::run_prog({VOPAL_PUSHOUT_BIN, "local", "-name", "feedA", "-feed_file", "-config", conf},
                  e2e::env_with({}), d.path, "", 30000);
    // The feed file lives on under the .send name while a pass works on it. A complete pass
    // removes that file, as checked above; a stopped one has to leave it.
    EXPECT_TRUE(std::filesystem::exists(d.file("feedA.send"))) << file("feedA.log");
}

// An index whose files cannot be opened takes nothing: the queue keeps the
// record for the next pass instead of being used up.
TEST_F(Push, FeedFileKeepsWhatTheIndexCouldNotTake) {
    // The added FTS_DIR line comes after the one from SetUp and has to win over it for the index
    // to fail.
    testutil::write_file(conf,
                         testutil::read_file(conf) + "FTS_DIR " + d.file("no/such/dir") + "\n");
    testutil::write_file(d.file("feedA.feed"), bucket_and_queue(d.file("spool")));
    std::filesystem::remove(d.file("feedA.send"));
    e2e::Proc p =
        e2e::run_prog({VOPAL_PUSHOUT_BIN, "local", "-name", "feedA", "-feed_file", "-config", conf},
                      e2e::env_with({}), d.path, "", 30000);
    std::string log = file("feedA.log");
    EXPECT_NE(log.find("pushout: <a1@x> not indexed, kept for the next pass"), std::string::npos)
        << log << p.text;
    // Position 0 means that the first record is still at the head of the kept queue, so nothing
    // was used up.
    EXPECT_EQ(testutil::read_file(d.file("feedA.send")).find("<a1@x> "), 0u) << log;
    EXPECT_EQ(file("feedA.upto"), "<a1@x>") << "the next pass starts with it";
}

// A settings file without WORKAREA and FTS_DIR: pushout says so and writes
// nothing, neither in the current folder nor in "/".
TEST(PushE2E, WithoutAWorkAreaNothingIsWritten) {
    testutil::TempDir d;
    std::string cwd = d.file("cwd"), conf = d.file("vopal.conf");
    mkdir(cwd.c_str(), 0700);
    mkdir(d.file("spool").c_str(), 0700);
    testutil::write_file(conf, "MYNAME 127.0.0.1:9\nSPOOL " + d.file("spool") + "\nLOGDIR " +
                                   d.path + "\nNODNS true\n");
    std::string q = bucket_and_queue(d.file("spool"));
    testutil::write_file(cwd + "/feedA.feed", q);
    // Compared with the state after the runs, so index files that were in "/" beforehand do not
    // matter.
    std::string before = testutil::root_index_files();
    // Both modes run in the same folder, and the checks after the loop cover the two together.
    for (const char *mode : {"-feed_file", "-fts"}) {
        e2e::Proc p =
            e2e::run_prog({VOPAL_PUSHOUT_BIN, "local", "-name", "feedA", mode, "-config", conf},
                          e2e::env_with({}), cwd, "", 30000);
        EXPECT_EQ(p.status, 1) << mode << p.text;
        EXPECT_NE(p.text.find("pushout: no work area (WORKAREA) in " + conf + ", nothing done"),
                  std::string::npos)
            << mode << p.text;
    }
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(cwd))
        left.push_back(e.path().filename());
    // Settings, spool and log folder lie outside cwd, so the feed file put there is the one entry
    // allowed, and its content must be unchanged.
    EXPECT_EQ(left, std::vector<std::string>{"feedA.feed"});
    EXPECT_EQ(testutil::read_file(cwd + "/feedA.feed"), q);
    EXPECT_EQ(testutil::root_index_files(), before);
}

}  // namespace

#endif
