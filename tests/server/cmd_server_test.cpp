// Tests of the administrator verbs for the server: pausing, the control
// password, showing files only from the server's directories, the log tail,
// channel numbers from outside, the log listeners, the status report with
// its open-access warning, and the users' caches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "lib/nntp.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/cmd/cmd_int.h"
#include "server/proc/proc.h"
#include "tests/server/cmd_fixture.h"

namespace {

// Exercises the verbs that run the server itself and checks them against live state: pause flags,
// the control password, files on disk, channel logging, log listeners and the user cache. Commands
// go through the fixture's own link, while the listener tests open further connections, because
// what they check is tied to a channel and ends with its connection. File tests write the file
// first and spell out the CR LF ends and the lone "." that closes a listing.
TEST_F(CmdTest, PauseReasonsAndTheirSwitches) {
    // The reason is the whole command line, with the verb in front.
    EXPECT_EQ(body("pause disk full"), "Pausing incoming feeds, reason (pause disk full) \r\n");
    EXPECT_TRUE(lib_ispause());
    EXPECT_EQ(body("pause_ihave slow peer"),
              "Pausing incoming IHAVE feeds, reason (pause_ihave slow peer) \r\n");
    EXPECT_EQ(body("unpause"), "Un Pausing incoming feeds\r\n");
    EXPECT_FALSE(lib_ispause());
    EXPECT_TRUE(lib_ispause_ihave()) << "unpause leaves the IHAVE pause";
    EXPECT_EQ(body("unpause_ihave"), "Un Pausing incoming IHAVE feeds\r\n");
    EXPECT_FALSE(lib_ispause_ihave());
}

TEST_F(CmdTest, PasswordVerbReplacesTheControlPassword) {
    EXPECT_EQ(body("password n3wpass"), "");
    // From here on cmd() and body() no longer work in this test, since they send the fixture's old
    // password. The next command therefore spells out its own fcmd line.
    EXPECT_EQ(cmd("test_user").substr(0, 4), "481 ") << "the old word fails";
    EXPECT_EQ(link->ask("fcmd n3wpass test_user"), "281 Completed\r\n");
    // The file holds the bare word with no line end, so the comparison is exact.
    EXPECT_EQ(testutil::read_file(dir + "/work/vopalctl.pass"), "n3wpass");
}

TEST_F(CmdTest, ShowfileShowsOnlyServerFilesOfItsKinds) {
    // The names try slashes, a backslash, ".." with and without an area in front, a .txt ending,
    // the control password's own file and capital letters. The answer is the same for each, so it
    // does not tell which rule refused the name.
    const char *const refused[] = {
        "users.dat",      "vopalctl.pass", "../x/vopal.log", "log:../vopal.log", "a/b.conf",
        "etc\\hosts.dat", "notes.txt",     "PASSWD.log",     "newsfeeds.conf/x",
    };
    for (const char *name : refused)
        EXPECT_EQ(body(std::string("showfile ") + name), "Access denied sorry\r\n.\r\n") << name;
    // The file mixes CR LF and LF and has no end on its last line. Sent as it stands, its "." line
    // would look like the end of the listing.
    testutil::write_file(dir + "/dots.conf", "a\r\n.\nb");
    EXPECT_EQ(body("showfile Dots.CONF"), "a\r\n..\r\nb\r\n.\r\n")
        << "lower-cased; a lone \".\" doubled; CR LF on every line";
    // The workarea: prefix leads to the work directory; a name without a prefix, as above, is
    // looked up in the main one.
    testutil::write_file(dir + "/work/w.dat", "work line\n");
    EXPECT_EQ(body("showfile workarea:w.dat"), "work line\r\n.\r\n");
    EXPECT_EQ(body("showfile elsewhere:w.dat"),
              "Could not read  " + std::string(strerror(ENOENT)) + "\r\n.\r\n")
        << "an unknown area names no file";
    // The password is the fourth field between colons. The empty one in the second rule and the
    // $lookup$ in the third come out unchanged, so XXXXX appears only where a literal password
    // stood.
    testutil::write_file(dir + "/access.conf",
                         "# rules\n*:rp:joe:s3cr3t:*\n10.*:rpi:::*\n"
                         "1.2.3.4:r:ann:$lookup$:*\n");
    EXPECT_EQ(body("showfile access.conf"),
              "# rules\r\n*:rp:joe:XXXXX:*\r\n10.*:rpi:::*\r\n"
              "1.2.3.4:r:ann:$lookup$:*\r\n.\r\n")
        << "passwords of rules are masked";
    // Keys match in either case, and the two blanks after ras_password are kept. The user name is
    // not masked.
    settings({"NNTP_PASS upstream-secret", "ras_password  other-secret", "NNTP_USER news"});
    std::string settings_file = body("showfile vopal.conf");
    // The settings file holds more than the three lines given above, so the answer is searched for
    // parts and not compared whole.
    EXPECT_NE(settings_file.find("CONFIG " + dir + "\r\n"), std::string::npos) << settings_file;
    EXPECT_NE(
        settings_file.find("\r\nNNTP_PASS XXXXX\r\nras_password  XXXXX\r\nNNTP_USER news\r\n"),
        std::string::npos)
        << "values of password settings are masked\n"
        << settings_file;
    EXPECT_EQ(body("showfile none.conf"),
              "Could not read " + dir + "/none.conf " + strerror(ENOENT) + "\r\n.\r\n");
}

// A line of the settings file and the form showfile must give it. Where both are equal, the line
// has nothing to mask.
struct Masked {
    const char *why, *line, *shown;
};

TEST_F(CmdTest, ShowfileMasksEveryPasswordField) {
    // In the feeder and suck lines the password is the fourth word after the key, behind host,
    // pattern and user. Masking runs from there to the end of the line, so two words become a
    // single XXXXX, while tabs and double blanks before it stay. A line with three words has
    // nothing to mask.
    const Masked settings_lines[] = {
        {"feeder's password word", "NNTP_FEEDER up.example * news s3cret", "NNTP_FEEDER up.example * news XXXXX"},
        {"words after it too", "NNTP_SUCK2  up2.example\tcomp.*  u2 s3cret extra",
         "NNTP_SUCK2  up2.example\tcomp.*  u2 XXXXX"},
        {"last site", "nntp_suck30 up30.example * u30 s3cret", "nntp_suck30 up30.example * u30 XXXXX"},
        {"the feeder's other names", "NNTP_SUCK up.example * news s3cret", "NNTP_SUCK up.example * news XXXXX"},
        {"site without a password", "NNTP_SUCK3 up3.example * u3", "NNTP_SUCK3 up3.example * u3"},
        {"a shared secret", "AUTH_RADIUS_SECRET s3cret", "AUTH_RADIUS_SECRET XXXXX"},
        {"blanks before the key", "  NNTP_PASS s3cret", "  NNTP_PASS XXXXX"},
        {"pull options hold no password", "PULL1 con=3 percent=50", "PULL1 con=3 percent=50"},
    };
    std::vector<std::string> lines;
    for (const Masked &m : settings_lines) lines.push_back(m.line);
    settings(lines);
    std::string shown = body("showfile vopal.conf");
    // The search takes in the CR LF on both sides, so the whole line has to match and text left
    // over after XXXXX would fail.
    for (const Masked &m : settings_lines)
        EXPECT_NE(shown.find(std::string("\r\n") + m.shown + "\r\n"), std::string::npos)
            << m.why << "\n" << shown;
    // The table uses the same password word throughout, so one search of the whole answer covers
    // all of its rows.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;

    // Here the value follows "pass =" with or without blanks, and a quoted value is masked
    // together with its quotes. In the second mailbox "pass" is also the user's name, which must
    // not be taken for the key.
    testutil::write_file(dir + "/getmail.conf",
                         "# mailboxes\nget pop = p.example user = u pass = s3cret group = g\n"
                         "get pop = q.example user = pass pass=\"two words\" group = h\n");
    EXPECT_EQ(body("showfile getmail.conf"),
              "# mailboxes\r\nget pop = p.example user = u pass = XXXXX group = g\r\n"
              "get pop = q.example user = pass pass=XXXXX group = h\r\n.\r\n");
}

TEST_F(CmdTest, LogTailSendsTheLastLines) {
    settings({"LOG_FILES false"});  // nothing else writes vopal.log meanwhile
    std::string log;
    for (int i = 1; i <= 3000; i++) {
        char line[32];
        snprintf(line, sizeof line, "line %04d\n", i);  // 10 bytes each
        log += line;
    }
    emsg_flush();  // the log's own handle must not write into the file below
    testutil::write_file(dir + "/log/vopal.log", log);
    auto lines = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
    struct Case {
        const char *command;
        long want;  // lines before the "." line
    };
    // Three of the counts are the number asked for plus 100, with a missing number counting as 0;
    // "log 10" gives 59. The largest, 1100, is well below the 3000 lines written, so the length of
    // the file cuts none of them short.
    const Case cases[] = {{"log 10", 59}, {"log 100", 200}, {"log", 100}, {"log 1000", 1100}};
    for (const Case &c : cases) {
        std::string tail = body(c.command);
        ASSERT_GE(tail.size(), 3u);
        EXPECT_EQ(tail.substr(tail.size() - 3), ".\r\n") << c.command;
        EXPECT_EQ(lines(tail) - 1, c.want) << c.command;
    }
    EXPECT_EQ(body("log 10").substr(body("log 10").size() - 14), "line 3000\r\n.\r\n");
    unlink((dir + "/log/vopal.log").c_str());
    // A missing log is answered by this line alone, without the "." that showfile adds.
    EXPECT_EQ(body("log"), "Could not read " + dir + "/log/vopal.log\r\n");
}

TEST_F(CmdTest, ChannelNumbersFromOutsideAreChecked) {
    const char *const commands[] = {"logchan 3000", "disconnect -1", "channel_read 99999",
                                    "ml_login 3000 joe area", "ml_logout -7"};
    for (const char *c : commands) {
        // Cuts out the first argument: "ml_login 3000 joe area" gives "3000". With no second
        // blank, find gives npos and substr keeps the whole rest.
        std::string n = std::string(c).substr(std::string(c).find(' ') + 1);
        n = n.substr(0, n.find(' '));
        EXPECT_EQ(body(c), "Channel " + n + " out of range\r\n") << c;
    }
    const struct {
        const char *second;
        int on;
    } switches[] = {{"on", 1}, {"OFF", 0}, {"", 1}, {"xoffx", 0}};
    for (const auto &sw : switches) {
        body(std::string("logchan 3 ") + sw.second);
        EXPECT_EQ(chan_islogging(3), sw.on) << sw.second;
    }
    // A plain file gives a descriptor that is open but no socket, so accept has to check its kind
    // and not just that it exists. The number is valid on the server's side because the test runs
    // in the same process.
    int fd = open((dir + "/vopal.conf").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(body("accept " + std::to_string(fd) + " 10.9.9.9 127.0.0.1"),
              "Descriptor " + std::to_string(fd) + " is not a socket\r\n");
    close(fd);
}

TEST_F(CmdTest, LogListenersGetLinesWhileTheirConnectionLasts) {
    auto watcher = std::make_unique<PeerLink>("10.0.0.1");
    int ch = watcher->ch;
    EXPECT_EQ(ask(*watcher, std::string("fcmd ") + kPass + " sendlogx"), "ok\r\n281 Completed\r\n");
    imsg("cmd: a line for the listeners\n");
    std::string got = watcher->replies();
    EXPECT_EQ(got.substr(0, 4), "log ");
    EXPECT_NE(got.find("info: cmd: a line for the listeners\r\n"), std::string::npos) << got;
    watcher.reset();  // the client hangs up and the server sees it
    channel_read(ch);
    auto next = std::make_unique<PeerLink>("10.0.0.1");
    // The check below proves something only if the number is used again, so the test stops here if
    // it is not.
    ASSERT_EQ(next->ch, ch) << "the channel number goes to the next connection";
    imsg("cmd: not for the newcomer\n");
    EXPECT_EQ(next->replies().find("not for the newcomer"), std::string::npos);
}

TEST_F(CmdTest, LogListenersAreLimited) {
    std::vector<int> clients;  // open connections, greetings left unread
    for (int i = 0; i < 100; i++) {
        int fd[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        // Read before the accept, because the number of channels so far is the number the new
        // connection takes.
        int ch = nntp_nchan();
        nntp_accept(fd[0], "10.0.0.1", "127.0.0.1");
        ASSERT_EQ(chan_addlog(ch), 1) << i;
        clients.push_back(fd[1]);
    }
    // The 100 connections fill the list, so the fixture's own link would be the 101st listener.
    EXPECT_EQ(body("sendlogx"), "Too many log listeners\r\n");
    close(clients.back());  // one listener goes away
    // The highest channel is the one accepted last, whose client end was just closed. Reading from
    // it lets the server notice the hang-up and free the listener's place.
    channel_read(nntp_nchan() - 1);
    EXPECT_EQ(body("sendlogx"), "ok\r\n") << "its place is free again";
    // The last descriptor is already closed. Without this the loop would close its number a second
    // time, when it might belong to another file.
    clients.pop_back();
    for (int fd : clients) close(fd);
}

TEST_F(CmdTest, StatusReportAndTheOpenAccessWarning) {
    std::string status = body("status");
    EXPECT_EQ(status.substr(0, 2), "\r\n");
    EXPECT_EQ(status.substr(status.size() - 3), ".\r\n");
    EXPECT_EQ(status.find("WARNING"), std::string::npos);
    std::string file = testutil::read_file(dir + "/log/status.log");
    EXPECT_FALSE(file.empty());
    // The answer starts with an empty line that the file does not have, hence the offset of 2.
    EXPECT_EQ(file.substr(0, 40), status.substr(2, 40))
        << "status.log holds the report, built anew";

    testutil::write_file(dir + "/access.conf", "*:rp:::*\n");
    // Loads the rule just written; it lets users with no name and no password read and post.
    access_read();
    const std::string warning =
        "\r\nWARNING: your access.conf appears to allow \r\nanyone to read and post to your "
        "server\r\nIf this is ok set in vopal.conf    allow_world true\r\nOtherwise examine "
        "ACCESS.CONF and remove lines like '*:read,post:::*'\r\n.\r\n";
    // The warning comes last, directly before the "." line, so the end of the answer is compared
    // at the warning's length.
    status = body("status");
    EXPECT_EQ(status.substr(status.size() - warning.size()), warning);
    settings({"ALLOW_WORLD true"});
    EXPECT_EQ(body("status").find("WARNING"), std::string::npos);
}

TEST_F(CmdTest, UsersClearone) {
    EXPECT_EQ(body("users_clearone joe"), "User (joe) not in cache\r\n");
    // The list has a null as its single entry, so the user is cached without groups.
    char *groups[1] = {nullptr};
    user_cache_add("joe", "pw", groups, 0, 0);
    EXPECT_EQ(body("users_clearone joe"), "User (joe) removed from cache\r\n");
    // The second try shows that the entry is really gone and was not just reported as removed.
    EXPECT_EQ(body("users_clearone joe"), "User (joe) not in cache\r\n");
}

}  // namespace
