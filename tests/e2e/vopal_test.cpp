// End-to-end tests of the vopal server: start-up and shutdown, signals, the
// access rules by client address, the login gate, the command replies and
// the line limits, over loopback.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

// The whole first line for a client that may read and post. The name comes from MYNAME in the
// settings the fixture writes, and the two blanks before the version and the one before CR LF
// count, as the tests compare it byte for byte. Where only the rights matter, they compare the
// first four characters: "200 " with posting, "201 " without.
const char *const kGreeting = "200 test.example VOPAL Version  5.6f3,, S0, posting OK \r\n";

TEST(Vopal, MissingSettingsFileEndsWithStatusOne) {
    Server s;
    std::string missing = s.dir.file("nowhere.conf");
    // Arguments given to start() replace the default "-config conf", so the valid settings file in
    // the directory is not used.
    s.start({"-config", missing});
    // A crash would show as 128 plus the signal number and a hang as -1, so 1 means the program
    // ended itself. The message is looked for on standard output, not in the log.
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_NE(s.out().find("Unable to find config file {" + missing + "}"), std::string::npos)
        << s.out();
}

TEST(Vopal, UnreadableAccessRulesStopTheStartButMissingOnesDoNot) {
    {
        Server s;
        unlink(s.dir.file("etc/access.conf").c_str());
        // A directory under the file's name exists but cannot be read as a file. This holds for
        // root too, whom a mode without read permission would not stop.
        mkdir(s.dir.file("etc/access.conf").c_str(), 0700);
        s.start();
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_NE(s.out().find("vopal: cannot read " + s.dir.file("etc/access.conf")),
                  std::string::npos)
            << s.out();
    }
    {
        Server s;
        unlink(s.dir.file("etc/access.conf").c_str());
        ASSERT_TRUE(s.up());
        Client c;
        ASSERT_TRUE(c.open(s.port));
        EXPECT_EQ(c.line(), kGreeting) << "the local host is let in";
        // With read rights an unknown group gets 411. The 480 shows that the rights are checked
        // before the group is looked up.
        EXPECT_EQ(c.ask("GROUP a").substr(0, 4), "480 ") << "but has no rights";
    }
}

TEST(Vopal, TestSwitchPrintsAndStarts) {
    Server s;
    // The switch takes the settings path itself, in place of "-config".
    ASSERT_TRUE(s.up({"-test", s.conf}));
    Client c;
    ASSERT_TRUE(c.open(s.port));
    EXPECT_EQ(c.line(), kGreeting);
    // Position 0 means the text must be the very first output, not just somewhere in it.
    EXPECT_EQ(s.out().find("Vopal running normally\n"), 0u) << s.out();
}

TEST(Vopal, StartUpLinesInOrder) {
    Server s;
    ASSERT_TRUE(s.up());
    ASSERT_TRUE(s.log_has("init: Server initialized and running"));
    const char *order[] = {"init: nntp server VOPAL 5.6f3 BSDI starting info",
                           "Normal vopal process running",
                           "init: Loading history database, may take some time",
                           "init: Loading NNTP  471",
                           "init: Reading history index...",
                           "init: Reading groups...",
                           "init: Initializing Database...",
                           "init: Reading Full Text Search dictionary",
                           "init: Reading split rules",
                           "init: Server initialized and running, "};
    std::string log = s.log();
    size_t at = 0;
    // Each search begins where the last text was found, so a line that came too early counts as
    // missing. After a miss the position stays, and the later lines are still checked against the
    // last one found.
    for (const char *line : order) {
        size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        if (p != std::string::npos) at = p;
    }
}

// A second server started on the port of a running one fails ("Can't bind")
// and leaves the running one's log in place: its own lines go to the end of
// it, nothing is rotated. A start that takes its port rotates as ever.
TEST(Vopal, AStartThatCannotTakeItsPortRotatesNoLog) {
    Server s;
    ASSERT_TRUE(s.up());
    // The same settings file gives the second process the port and the log directory of the first,
    // so the two compete for one port and write to one log.
    e2e::Proc second = e2e::run_prog({VOPAL_BIN, "-config", s.conf}, e2e::env_with({}),
                                     s.dir.path, "", 60000);
    EXPECT_NE(second.status, 0) << second.text;
    // The file is read directly, because s.log() adds the server's standard error and a match
    // there would say nothing about the log file.
    std::string log = testutil::read_file(s.dir.file("log/vopal.log"));
    EXPECT_NE(log.find("init: Server initialized and running"), std::string::npos) << "the running server's log moved";
    EXPECT_NE(log.find("nntp: Can't bind"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(s.dir.file("log/vopal2.log")));
    s.stop();
    // This start gets the port and rotates: vopal2.log then holds the first run with the failed
    // start's lines and its shutdown, and the new log holds neither. start() also truncates the
    // standard error file, so s.log() covers the new run alone.
    ASSERT_TRUE(s.up());
    std::string before = testutil::read_file(s.dir.file("log/vopal2.log"));
    EXPECT_NE(before.find("nntp: Can't bind"), std::string::npos) << before;
    EXPECT_NE(before.find("Exit completed"), std::string::npos) << before;
    EXPECT_EQ(s.log().find("Can't bind"), std::string::npos) << s.log();
}

TEST(Vopal, ProcessKindsFromTheCommandLine) {
    {
        Server s;
        ASSERT_TRUE(s.up({"-s", "0", "-config", s.conf}));
        EXPECT_TRUE(s.log_has("Master vopal process running"));
    }
    {
        Server s;
        // Must be set before log_has(), which reads the log through this name.
        s.logfile = "log/vopal.log_3";  // a slave's own log
        // start() returns right after the fork; the log_has() below is the wait, up to five
        // seconds.
        s.start({"-s", "3", "-config", s.conf});
        EXPECT_TRUE(s.log_has("Slave server running")) << s.log();
    }
    {
        Server s;
        s.start({"-expire", "-config", s.conf});
        EXPECT_EQ(s.wait_exit(), 1) << "the exit handler ends the expire run";
        std::string log = testutil::read_file(s.dir.file("log/expire.log"));
        EXPECT_NE(log.find("Vopal expire process running"), std::string::npos) << log;
        EXPECT_NE(log.find("SHUTDOWN: vopal_exit Exit Handler"), std::string::npos) << log;
    }
}

TEST(Vopal, ThreadSelfTest) {
    Server s;
    // No settings file is named here, and the results are read from standard output.
    s.start({"-test_threads", "3"});
    EXPECT_EQ(s.wait_exit(20), 0);
    std::string out = s.out();
    EXPECT_NE(out.find("Successfully created 3 threads\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Completed 3/3 tests\n"), std::string::npos) << out;
}

TEST(Vopal, AdoptsAPreOpenedListeningSocket) {
    Server s;
    // A second port, apart from the one in the settings file, so a connection to it shows that the
    // passed socket is in use.
    int port = e2e::free_port();
    int ls = netutil::listen_loopback_on(port);
    ASSERT_GE(ls, 0);
    s.pass_fd = ls;
    // up() would poll s.port, where nothing needs to listen in this test, so the log line below
    // serves as the sign of readiness.
    s.start({"-p5", "-config", s.conf});
    // The child got its own copy at the fork, which keeps the port listening. With the test's copy
    // gone, only the server can accept the client below.
    close(ls);
    ASSERT_TRUE(s.log_has("init: Using pre-opened channel 5 ")) << s.log();
    Client c;
    ASSERT_TRUE(c.open(port));
    EXPECT_EQ(c.line(), kGreeting);
}

// The port chosen for a test's server may be taken by another program before
// the server binds it: the start sees that a connection reached someone
// else, and moves the server to another port.
TEST(Vopal, StartMovesOnWhenAnotherProgramTookThePort) {
    for (bool wait_started : {false, true}) {
        SCOPED_TRACE(wait_started ? "until started" : "until it listens");
        Server s;
        const int taken = s.port;
        // The listener is there before the server starts and never accepts or greets. A connection
        // to it still succeeds, as the kernel finishes the handshake, so up() cannot judge by
        // connecting alone.
        int other = netutil::listen_loopback_on(taken);
        ASSERT_GE(other, 0);
        // The first attempt ends with "Can't bind" in the log, for which wait_up() gives -1;
        // move_port() then writes a new port to the settings file and the next attempt uses it.
        ASSERT_TRUE(s.up({}, wait_started)) << s.log();
        EXPECT_NE(s.port, taken);
        Client c;
        ASSERT_TRUE(c.open(s.port));
        EXPECT_EQ(c.line(), kGreeting);
        // Held until here so that the old port stays taken during all the attempts.
        close(other);
    }
}

// SIGTERM and SIGINT (Ctrl-C on a server in the foreground) both end through
// the ordered shutdown, once, so the next start finds the store shut down cleanly.
TEST(Vopal, TermAndInterruptRunTheShutdownOnce) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Server s;
        ASSERT_TRUE(s.up());
        s.signal(sig);
        // Death by the signal itself would give 128 + 15 = 143 for SIGTERM or 128 + 2 = 130 for
        // SIGINT, so 1 shows that the handler ran and the program exited.
        EXPECT_EQ(s.wait_exit(), 1);
        std::string log = s.log();
        size_t a = log.find("System shutdown causing vopal to exit, signal " + std::to_string(sig) + "\n");
        size_t b = log.find("SHUTDOWN: vopal_exit Exit Handler  from ");
        size_t c = log.find("Exit completed");
        ASSERT_NE(a, std::string::npos) << log;
        ASSERT_NE(b, std::string::npos) << log;
        ASSERT_NE(c, std::string::npos) << log;
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        // Searching from b + 1 skips the first shutdown line, so any hit is another one.
        EXPECT_EQ(log.find("SHUTDOWN:", b + 1), std::string::npos) << "a second shutdown";
        EXPECT_TRUE(std::filesystem::exists(s.dir.file("work/vfeed.exit")));
        ASSERT_TRUE(s.up());
        EXPECT_EQ(s.log().find("Database not shutdown cleanly"), std::string::npos) << s.log();
    }
}

TEST(Vopal, TermWithoutExitHandlerEndsWithZero) {
    // The same signal as above, but without the exit handler the status is 0 instead of 1 and no
    // shutdown lines are logged.
    Server s("ATEXIT_DISABLE true\n");
    ASSERT_TRUE(s.up());
    s.signal(SIGTERM);
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.log().find("SHUTDOWN:"), std::string::npos);
}

// One stored article, sent with IHAVE; the final reply.
std::string ihave(const Server &s, const std::string &mid) {
    Client c;
    // The text has no status code, so a caller that compares the reply fails and prints the cause.
    if (!c.open(s.port) || c.line().substr(0, 4) != "200 ") return "no greeting";
    std::string r = c.ask("IHAVE " + mid);
    if (r.substr(0, 4) != "335 ") return r;
    // Message-ID repeats the id offered with IHAVE. The line with a single dot ends the article,
    // and only then is the final reply read; a refusal of the offer has already been returned
    // above.
    c.send("Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: misc.test\r\n"
           "Subject: kept\r\nMessage-ID: " + mid + "\r\nDate: " + testutil::now_date() +
           "\r\n\r\nA body line.\r\n.\r\n");
    return c.line();
}

// The store files compared before and after a failed start.
const char *const kStoreFiles[] = {"work/dblast.idx", "work/dbfirst.idx", "work/dbi.chk"};

// A fatal error in the start-up, before the store is up, ends through the
// ordered shutdown and leaves the store's files as it found them: the
// group chains of a clean stop and the mark of an unclean one.
TEST(Vopal, FatalStartBeforeTheStoreLeavesItsFilesAlone) {
    // The i right lets ihave() in and the r right lets GROUP and STAT in; the fixture's default
    // rule has no i.
    Server s("CACHED_HIDE true\n", "127.0.0.1:rpi:::*\n");
    // Written before the first start so that misc.test exists; otherwise GROUP would answer 411.
    testutil::write_file(s.dir.file("work/active.dat"),
                         "VOPAL V4.0\nmisc.test 0 1 y c 0 0 0 0 0 0 1 0 0\n");
    // A missing file reads as "(none)", so a start that creates or removes one is noticed as well
    // as one that changes it.
    auto contents = [&](const char *f) {
        return std::filesystem::exists(s.dir.file(f)) ? testutil::read_file(s.dir.file(f)) : "(none)";
    };
    // Takes the "site me" entry away, which makes the start fail, and puts it back at the end so
    // that the next up() can succeed. EXPECT_TRUE on the comparison makes a failure print the
    // file's name and not its contents.
    auto fatal_start = [&] {
        s.put("newsfeeds.conf", "# the local site is missing\n");
        std::vector<std::string> before;
        for (const char *f : kStoreFiles) before.push_back(contents(f));
        s.start();
        EXPECT_EQ(s.wait_exit(30), 1) << "a crash ends with a signal";
        EXPECT_TRUE(s.log_has("Exit completed")) << s.log();
        for (size_t i = 0; i < before.size(); i++) EXPECT_TRUE(contents(kStoreFiles[i]) == before[i]) << kStoreFiles[i];
        s.put("newsfeeds.conf", "site me\n\tgroups *\n");
    };
    // Checks that the group holds n articles and that each can be found by number, counting up
    // from the first.
    auto served = [&](int n) {
        Client c;
        ASSERT_TRUE(c.open(s.port));
        c.line();
        std::string g = c.ask("GROUP misc.test");
        EXPECT_EQ(g.substr(0, 6), "211 " + std::to_string(n) + " ") << g;
        // The second number of the reply is the first article. In "211 2 1 2 misc.test" the search
        // from index 4 finds the blank at 5, and atoi reads the 1 at index 6.
        int first = atoi(g.c_str() + g.find(' ', 4) + 1);
        for (int i = 0; i < n; i++) EXPECT_EQ(c.ask("STAT " + std::to_string(first + i)).substr(0, 4), "223 ") << i;
    };
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_EQ(ihave(s, "<one@kept.example>"), "235 article transferred ok\r\n");
    s.stop();
    fatal_start();
    ASSERT_TRUE(s.up()) << s.log();
    // The failed start in between must not have marked the cleanly stopped store as unclean.
    EXPECT_EQ(s.log().find("Database not shutdown cleanly"), std::string::npos) << s.log();
    ASSERT_EQ(ihave(s, "<two@kept.example>"), "235 article transferred ok\r\n");
    served(2);
    // SIGKILL cannot be caught, so no shutdown code runs and the store stays marked as in use.
    s.signal(SIGKILL);
    // Reaps the killed process before its files are compared and the next one is started.
    s.wait_exit();
    fatal_start();
    ASSERT_TRUE(s.up()) << s.log();
    // Had the failed start cleared the mark, this start would take the store for a clean one.
    EXPECT_TRUE(s.log_has("Database not shutdown cleanly")) << "the unclean stop is still known";
    served(2);
}

TEST(Vopal, HangupRereadsTheSettingsAndKeepsThemWhenTheFileIsGone) {
    Server s;
    ASSERT_TRUE(s.up());
    Client c;
    // One connection stays open through both reloads, so the replies show that new settings reach
    // clients already connected.
    ASSERT_TRUE(c.open(s.port));
    c.line();
    EXPECT_EQ(c.ask("MODE STREAM"), "203 StreamOK\r\n");
    // Rewrites the whole file with the same port and directories, adding just the one setting.
    s.write_conf("NOSTREAM true\n");
    s.signal(SIGHUP);
    // Waiting for the log line keeps the next command from overtaking the signal.
    ASSERT_TRUE(s.log_has("vopal: Signal 1 SIGHUP"));
    EXPECT_EQ(c.ask("MODE STREAM"), "500 Syntax error or bad command\r\n");
    unlink(s.conf.c_str());
    s.signal(SIGHUP);
    ASSERT_TRUE(s.log_has("missing or empty, keeping the running settings"));
    // A fall back to defaults would bring 203 back, so the 500 tells kept settings from reset
    // ones.
    EXPECT_EQ(c.ask("MODE STREAM"), "500 Syntax error or bad command\r\n") << "old settings kept";
    EXPECT_EQ(c.ask("DATE").substr(0, 4), "111 ") << "still serving";
}

TEST(Vopal, ReaderCommands) {
    Server s;
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    EXPECT_EQ(c.line(), kGreeting);
    EXPECT_EQ(c.ask("MODE READER"), "200 Vopal is in reader mode - posting OK.\r\n");
    std::string date = c.ask("DATE");
    // "111 " is 4 characters, the time stamp 14 digits and CR LF 2, in all 20; the first non-digit
    // after the code is thus the CR at index 18.
    ASSERT_EQ(date.size(), 20u) << date;
    EXPECT_EQ(date.substr(0, 4), "111 ");
    EXPECT_EQ(date.find_first_not_of("0123456789", 4), 18u);
    EXPECT_EQ(c.ask("FROBNICATE now"), "500 command not recognized\r\n");
    EXPECT_EQ(c.ask("MODE COMPRESS"), "500 mode compress only supported on other VOPAL platforms sorry\r\n");
    EXPECT_EQ(c.ask("XPATH <a@b>"), "500 xpath is meaningless in VOPAL, see docs\r\n");
    EXPECT_EQ(c.ask("GROUP comp.lang.c"), "411 no such news group\r\n");
    EXPECT_EQ(c.ask("ARTICLE <nowhere@test>"), "430 no such article found\r\n");
    c.send("HELP\r\n");
    std::string help = c.block();
    EXPECT_EQ(help.substr(0, 20), "100 Legal commands\r\n");
    // The match includes the closing dot, so it also proves that the last command of the list
    // arrived.
    EXPECT_NE(help.find("\r\n  xpat header range|MessageID pat [morepat...]\r\n.\r\n"),
              std::string::npos)
        << help;
    // Both lines go out in one send. An answer to the first would arrive ahead of the date and
    // fail the check.
    c.send("123 stray status\r\nDATE\r\n");
    EXPECT_EQ(c.line().substr(0, 4), "111 ") << "a numeric verb gets no answer";
    EXPECT_EQ(c.ask("QUIT"), "205 closing connection - goodbye!\r\n");
    // closed_by_peer() also needs an empty buffer, so nothing may follow the goodbye line.
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Vopal, PipelinedCommandsAnswerInOrderAfterALongAnswer) {
    Server s;
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    // All three are sent before any answer is read. Client keeps what it received past the end of
    // the list, so the later lines are not lost.
    c.send("LIST\r\nDATE\r\nMODE READER\r\n");
    std::string list = c.block();  // the groups the start-up creates
    EXPECT_EQ(list.substr(0, 32), "215 list of newsgroups follows\r\n") << list;
    EXPECT_NE(list.find("\r\ncontrol.cancel "), std::string::npos) << list;
    EXPECT_EQ(c.line().substr(0, 4), "111 ");
    EXPECT_EQ(c.line().substr(0, 4), "200 ");
}

// Rights by client address: every 127.x.y.z address is loopback.
TEST(Vopal, AccessRulesByAddress) {
    Server s("", "127.0.0.1:rp:::*\n127.0.0.2:r:::*\n127.0.0.3:i:::*\n127.0.0.5:rpi:::*\n"
                 "127.0.0.5:l:::\n");
    ASSERT_TRUE(s.up());
    struct Case {
        const char *why, *from, *greeting, *cmd, *reply;
    } cases[] = {
        {"read and post: reads", "127.0.0.1", "200 ", "GROUP misc.test", "411 "},
        {"read and post: no feed", "127.0.0.1", "200 ", "IHAVE <a@b>", "480 "},
        {"read only: reads", "127.0.0.2", "201 ", "GROUP misc.test", "411 "},
        {"read only: no post", "127.0.0.2", "201 ", "POST", "440 posting not allowed\r\n"},
        {"feed only: feeds", "127.0.0.3", "201 ", "IHAVE <a@b>", "335 "},
        {"feed only: cannot post", "127.0.0.3", "201 ", "POST", "440 posting not allowed\r\n"},
    };
    // In the table a 411 or 335 means the command got past the rights check, and 480 or 440 that
    // it was stopped there. Replies are compared only over the length of the expected text, so
    // "411 " matches any wording.
    for (const auto &c : cases) {
        Client cl;
        ASSERT_TRUE(cl.open(s.port, c.from)) << c.why;
        EXPECT_EQ(cl.line().substr(0, 4), c.greeting) << c.why;
        std::string r = cl.ask(c.cmd);
        EXPECT_EQ(r.substr(0, strlen(c.reply)), c.reply) << c.why << ": " << r;
    }
    for (const char *from : {"127.0.0.4", "127.0.0.5"}) {
        Client cl;
        ASSERT_TRUE(cl.open(s.port, from));
        EXPECT_EQ(cl.line(), std::string("502 You have no permission to talk, (reverse dns "
                                         "disabled, see nodns in vopal.conf) {},") +
                                 from + " Goodbye\r\n")
            << from;
        // A refused client must not be left connected without rights.
        EXPECT_TRUE(cl.closed_by_peer()) << from;
    }
}

TEST(Vopal, LoginGateWithoutRights) {
    // PASS_NOLIMIT: the right password follows the wrong one at once.
    Server s("AUTH_MESSAGE Please log in first\nPASS_NOLIMIT true\n",
             "# nothing for anyone\n*:rp:joe:secret:*\n");
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    EXPECT_EQ(c.line().substr(0, 4), "200 ") << "the local host is let in";
    EXPECT_EQ(c.ask("GROUP misc.test"), "480 Please log in first\r\n");
    EXPECT_EQ(c.ask("NEWNEWS * 990101 000000"), "480 Please log in first\r\n");
    EXPECT_EQ(c.ask("XREPLIC misc.test:1"), "480 Please log in first\r\n");
    EXPECT_EQ(c.ask("MODE READER").substr(0, 4), "200 ") << "joe's rule gives rights, not a login";
    // Neither command needs a login here, and each gives one line, read in the order sent.
    c.send("XVMULTI\r\nXDOMAIN\r\n");
    EXPECT_EQ(c.line(), "Hi there vmulti, nice to hear from you\r\n");
    EXPECT_EQ(c.line(), "500 Domain () (test.example)\r\n");
    EXPECT_EQ(c.ask("AUTHINFO USER joe"), "381 PASS required\r\n");
    EXPECT_EQ(c.ask("AUTHINFO PASS wrong").substr(0, 4), "502 ");
    // The user name is sent again after the wrong password, to begin a new login.
    EXPECT_EQ(c.ask("AUTHINFO USER joe"), "381 PASS required\r\n");
    EXPECT_EQ(c.ask("AUTHINFO PASS secret"), "281 Ok\r\n");
    // The same command got 480 before the login; 411 shows that the rights now apply and only the
    // group is missing.
    EXPECT_EQ(c.ask("GROUP misc.test"), "411 no such news group\r\n");
    EXPECT_EQ(c.ask("QUIT"), "205 closing connection - goodbye!\r\n");
}

TEST(Vopal, PasswordsNeverReachTheLog) {
    // Logging is turned up so that command lines do reach the log; with less of it the password
    // could be absent just because nothing was written.
    Server s("LOGLVL debug\nDEBUG cmd:chan_read:chan_write:ncmd:\nLOG_EVERYTHING true\n",
             "*:rp:joe:hunter2:*\n");
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    c.ask("AUTHINFO USER joe");
    EXPECT_EQ(c.ask("AUTHINFO PASS hunter2"), "281 Ok\r\n");
    // The login password is not the control password, so the command is refused. The "281
    // Completed" line still follows and must be read, or the next ask() would take it for its own
    // reply.
    EXPECT_EQ(c.ask("FCMD hunter2 status").substr(0, 4), "481 ");
    EXPECT_EQ(c.line(), "281 Completed\r\n");
    // ask() would wait here until the read times out, so the line is only sent, and the QUIT below
    // gets the next reply.
    c.send("XVSLAVE hunter2 setslave 2\r\n");  // refused without an answer
    EXPECT_EQ(c.ask("QUIT").substr(0, 4), "205 ");
    // The log is read after the server has ended, so that the shutdown's output is searched too.
    s.stop();
    std::string log = s.log();
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    // The masked line proves that the login was logged at all, without which the check above would
    // pass on an empty log.
    EXPECT_NE(log.find("chan_read: 23:23, AUTHINFO XXXXX\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FCMD XXXXX"), std::string::npos) << "fcmd lines are masked too";
}

TEST(Vopal, OverlongLines) {
    Server s;
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    // One x and 511 y make 512 characters; the CR LF that ask() adds is not counted. One more
    // character, 513, is refused below.
    std::string at_limit = "x" + std::string(511, 'y');
    EXPECT_EQ(c.ask(at_limit), "500 command not recognized\r\n") << "512 characters run";
    EXPECT_EQ(c.ask(at_limit + "z"), "500 command too long\r\n");
    std::string mid = "<" + std::string(600, 'm') + "@x>";
    EXPECT_EQ(c.ask("CHECK " + mid), "438 " + mid + " article rejected - command too long\r\n");
    EXPECT_EQ(c.ask("IHAVE " + mid), "435 article not wanted - command too long\r\n");
    // If the article were not skipped up to its dot, its lines would be taken as commands and
    // their answers would come before the date.
    c.send("TAKETHIS " + mid + "\r\nPath: x\r\n\r\nbody\r\n.\r\nDATE\r\n");
    EXPECT_EQ(c.line(), "439 " + mid + " article not wanted - command too long\r\n");
    EXPECT_EQ(c.line().substr(0, 4), "111 ") << "the article was skipped without answers";
    c.send("NEWNEWS " + std::string(600, 'n') + " 990101 000000\r\n");
    EXPECT_EQ(c.block().substr(0, 4), "230 ") << "NEWNEWS has no length limit";
    c.send(std::string(40000, 'q'));  // no line end at all: thrown away
    // The leading CR LF ends the run of q, so the 500 belongs to that line and DATE starts a line
    // of its own.
    EXPECT_EQ(c.ask("\r\nDATE").substr(0, 4), "500 ");
    EXPECT_EQ(c.ask("DATE").substr(0, 4), "111 ");
}

TEST(Vopal, ClientGoneBeforeTheAnswer) {
    Server s;
    ASSERT_TRUE(s.up());
    for (int i = 0; i < 20; i++) {
        Client c;
        ASSERT_TRUE(c.open(s.port));
        // Nothing is read before the close, so the server's answers meet a connection that is
        // gone. Writing to one can raise SIGPIPE, which by default ends the process.
        c.send("HELP\r\nLIST\r\nDATE\r\n");
        c.shut();
    }
    Client c;
    ASSERT_TRUE(c.open(s.port));
    EXPECT_EQ(c.line(), kGreeting);
    EXPECT_EQ(c.ask("DATE").substr(0, 4), "111 ");
}

TEST(Vopal, ManyConnectionsLeaveNoDescriptorsOrMemoryBehind) {
    Server s("LOGLVL error\n");
    // At this log level the info line that up() normally waits for is not written, so it is told
    // to stop at the greeting.
    ASSERT_TRUE(s.up({}, false));
    auto cycle = [&](int n) {
        for (int i = 0; i < n; i++) {
            Client c;
            ASSERT_TRUE(c.open(s.port));
            ASSERT_EQ(c.line().substr(0, 4), "200 ");
            // Odd rounds leave with QUIT; even ones just close the socket in the destructor, so
            // both ways of ending a connection are measured.
            if (i % 2) {
                ASSERT_EQ(c.ask("QUIT").substr(0, 4), "205 ");
            }
        }
    };
    // The server closes what the clients left on its own passes: counts
    // are taken once it has only the administrator's connection open.
    Client admin;
    ASSERT_TRUE(admin.open(s.port));
    ASSERT_EQ(admin.line().substr(0, 4), "200 ");
    // The count includes the administrator's own connection, so 1 means that all the others have
    // been closed.
    auto settled = [&] {
        return testutil::wait_until([&] { return e2e::open_connections(admin, s) == 1; });
    };
    // A first round lets one-time allocations happen before the baseline is taken.
    cycle(100);
    ASSERT_TRUE(settled());
    int fds = s.open_fds();
    long rss = s.rss_kb();
    cycle(500);
    Client last;
    ASSERT_TRUE(last.open(s.port));
    ASSERT_EQ(last.line().substr(0, 4), "200 ");
    EXPECT_EQ(last.ask("DATE").substr(0, 4), "111 ");
    // Must be closed before settled(), or the count would stay at 2 and the wait would fail.
    last.shut();
    ASSERT_TRUE(settled());
    EXPECT_LE(s.open_fds(), fds) << "descriptors left open";
    // 4096 kB over 500 connections is about 8 kB each; a smaller loss per connection can pass
    // unnoticed.
    EXPECT_LT(s.rss_kb() - rss, 4096) << "resident memory grew";
}

TEST(Vopal, ABurstOfAThousandClientsIsAllGreeted) {
    const int kClients = 1000;
    // Every client needs a descriptor in the test process, with 200 to spare for the rest. The
    // server sets no limit of its own here (nofile is 0) and inherits that of the test process.
    if (!netutil::allow_files(kClients + 200)) GTEST_SKIP() << "open-files limit below " << kClients + 200;
    Server s("LOGLVL error\n");
    ASSERT_TRUE(s.up({}, false));
    double seconds = 0;
    // All at once: clients past a short accept queue finish their handshake
    // and are never seen by the server.
    int greeted = netutil::greet_burst(s.port, kClients, "200 ", 30000, &seconds);
    // Every client must be greeted; a single one left out fails the test.
    EXPECT_EQ(greeted, kClients) << "greeted in " << seconds << " s";
    Client after;
    ASSERT_TRUE(after.open(s.port));
    EXPECT_EQ(after.line(), kGreeting);
}

}  // namespace
#endif
