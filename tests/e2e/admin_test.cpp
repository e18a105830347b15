// End-to-end tests of administration: vopalctl and raw "fcmd" lines against
// the built server on 127.0.0.1: the control password the server makes,
// wrong words refused and logged without the word, the break-in lock, some
// verbs of every table with their whole answers, file-only mode keeping every
// article it accepts, reload with a broken settings file, exit, vopalctl's
// exit status and ports, and -adduser writing a login the server accepts.
#if defined(VOPAL_BIN) && defined(VOPALCTL_BIN)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;
using e2e::control_password;
// Takes the client and one whole command line. The text it returns keeps each CR LF and ends with
// the "281 Completed" line, so the tests below can compare complete answers.
const auto answer = e2e::admin_answer;

const char *const kGreeting = "200 test.example VOPAL Version  5.6f3,, S0, posting OK \r\n";

// vopalctl with the server's settings file named by VOPAL_CONFIG.
e2e::Proc vopalctl(const Server &s, std::vector<std::string> args, const std::string &config = "") {
    // The vector is a copy, so the program path can go in front as argument zero without touching
    // the caller's list. An empty config means the server's own settings file.
    args.insert(args.begin(), VOPALCTL_BIN);
    return e2e::run_prog(args,
                         e2e::env_with({"VOPAL_CONFIG=" + (config.empty() ? s.conf : config)}));
}

class AdminE2E : public ::testing::Test {
protected:
    // Declared before the client, so the client is destroyed first and the server is still there
    // when the connection closes.
    Server s{"", "127.0.0.1:rpi:::*\n"};
    Client c;
    std::string pass;
    void SetUp() override {
        ASSERT_TRUE(s.up());
        pass = control_password(s);
        ASSERT_FALSE(pass.empty());
        ASSERT_TRUE(c.open(s.port));
        // The greeting has to be read here: left unread, it would be taken for the reply to the
        // first command and shift every later answer by one line.
        ASSERT_EQ(c.line(), kGreeting);
    }
    std::string fcmd(const std::string &rest) { return answer(c, "fcmd " + pass + " " + rest); }
};

TEST_F(AdminE2E, ControlPasswordFileIsTheOwnersOnly) {
    struct stat st;
    ASSERT_EQ(stat(s.dir.file("work/vopalctl.pass").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(pass.size(), 6u);
}

TEST_F(AdminE2E, VopalctlSendsOneCommandAndQuits) {
    e2e::Proc p = vopalctl(s, {"test_match", "comp.*", "comp.lang.c"});
    EXPECT_EQ(p.status, 0);
    // The server ends its lines with CR LF, but vopalctl prints them with LF alone. Its output is
    // the whole session: greeting, answer, and the 205 reply to its own quit.
    EXPECT_EQ(p.text,
              "200 test.example VOPAL Version  5.6f3,, S0, posting OK \n"
              "Groups matched OK. (comp.*) (comp.lang.c)\n281 Completed\n"
              "205 closing connection - goodbye!\n");
    // The log holds the word PASSWORD where the real one was sent, and a blank after the last
    // argument.
    EXPECT_TRUE(s.log_has("Manager Command (fcmd PASSWORD test_match comp.* comp.lang.c )"));
    EXPECT_NE(
        testutil::read_file(s.dir.file("log/tell.log")).find(" test_match comp.* comp.lang.c \n"),
        std::string::npos);
}

TEST_F(AdminE2E, WrongPasswordIsRefusedAndNeverLogged) {
    EXPECT_EQ(answer(c, "fcmd hunter2 status"),
              "481 Cannot access vopalctl.pass, check vopal.conf and file protections ..\r\n"
              "281 Completed\r\n");
    EXPECT_TRUE(s.log_has("cmd: administrator password refused from"));
    // The server is stopped before the logs are read, so lines written during shutdown are
    // searched too.
    s.stop();
    std::string all = s.log() + testutil::read_file(s.dir.file("log/tell.log"));
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    // No command in this test sends the right password, so a hit here would mean the server had
    // written it by itself.
    EXPECT_EQ(all.find(pass), std::string::npos) << "nor the right one";
}

TEST_F(AdminE2E, BreakInLockRefusesEvenTheRightPassword) {
    // The ten refusals happen on the fixture's connection while vopalctl opens one of its own, so
    // this also shows that the lock outlives a single connection and covers the whole server.
    for (int i = 0; i < 10; i++) answer(c, "fcmd wrong" + std::to_string(i) + " status");
    e2e::Proc p = vopalctl(s, {"status"});
    EXPECT_NE(p.text.find("481 Cannot access vopalctl.pass, check vopal.conf and file protections "
                          "Breakin detection, restart vopal\n281 Completed\n"),
              std::string::npos)
        << p.text;
}

TEST_F(AdminE2E, VerbsOfEachTable) {
    struct Case {
        const char *command, *answer;
    };
    // The order matters, as all cases run against one server. newgroup creates local.test, which
    // is the one group that "cached local.*" then counts; unpause undoes pause before the IHAVE
    // below; and reject enters the Message-ID which that IHAVE offers.
    const Case cases[] = {
        {"newgroup local.test y admin A test group",
         "New group {local.test}, Modflag {y}, Creator {admin}  Description {A test group} \r\n"},
        {"cached local.* 5", "Setting {local.*} to cached 5 days \r\n1 groups cached \r\n"},
        {"reject <refused@x.example>", "Item will be refused in future {<refused@x.example>}\r\n"},
        {"iteminfo no.such 5", "Item not found, group or mid=(no.such) num=(5) \r\n"},
        {"rebuild_index", "    Rebuild_index queued to start\r\n"},
        {"expire", "    Expire queued to start\r\n"},
        {"getgroups 2", "Queueing active file update for suck 2\r\n"},
        {"pause disk full", "Pausing incoming feeds, reason (pause disk full) \r\n"},
        {"unpause", "Un Pausing incoming feeds\r\n"},
        {"showfile users.dat", "Access denied sorry\r\n.\r\n"},
        {"test_match comp.* comp.lang.c", "Groups matched OK. (comp.*) (comp.lang.c)\r\n"},
        {"frob", "181 Unknown Manager command, try HELP\r\n"},
    };
    for (const Case &k : cases) {
        std::string got = fcmd(k.command);
        // Each verb's answer is closed by the same 281 line, even a refused showfile or an unknown
        // verb, so the table leaves it out and it is added here.
        std::string want = std::string(k.answer) + "281 Completed\r\n";
        EXPECT_EQ(got, want) << k.command;
    }
    EXPECT_EQ(c.ask("GROUP local.test").substr(0, 4), "211 ") << "the new group is served";
    c.send("IHAVE <refused@x.example>\r\n");
    EXPECT_EQ(c.line().substr(0, 4), "435 ") << "refused as a duplicate";
}

// Every article answered 235 in file-only mode is kept in a debug store file
// of its own.
TEST_F(AdminE2E, FileOnlyKeepsEveryAcceptedArticle) {
    EXPECT_EQ(fcmd("fileonly"), "281 Completed\r\n");
    EXPECT_TRUE(s.log_has("Now only filing incoming articles"));
    std::vector<std::string> bodies;
    for (int i = 1; i <= 5; i++) {
        std::string mid = "<filed" + std::to_string(i) + "@feeder.example>";
        // The number in the body tells the articles apart, so a store file holding the wrong
        // article, or one overwritten by a later article, fails the search below.
        bodies.push_back("Body of article " + std::to_string(i) + ".\r\n");
        std::string head = "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\n"
                           "Newsgroups: misc.test\r\nSubject: filed\r\nMessage-ID: " + mid;
        ASSERT_EQ(c.ask("IHAVE " + mid).substr(0, 4), "335 ");
        // The head ends without a line end after the Message-ID. The first CR LF here closes that
        // header, the second makes the blank line before the body, and the lone dot ends the
        // article.
        c.send(head + "\r\n\r\n" + bodies.back() + ".\r\n");
        ASSERT_EQ(c.line().substr(0, 4), "235 ") << mid;
    }
    // Store files are numbered from 1 in the order the articles were accepted, while bodies counts
    // from 0: store_3.itm must hold bodies[2]. Only the body is looked for, so whatever the server
    // keeps around it is left open.
    for (int i = 1; i <= 5; i++) {
        std::string file = "spool/store_" + std::to_string(i) + ".itm";
        std::string kept = testutil::read_file(s.dir.file(file));
        EXPECT_NE(kept.find(bodies[i - 1]), std::string::npos) << file << ": " << kept;
    }
}

TEST_F(AdminE2E, ReloadKeepsTheSettingsWhenTheFileIsBroken) {
    EXPECT_EQ(fcmd("reload"),
              " vopal.conf, newsfeeds.conf, access.conf, control.conf, expire.conf, nocem.conf "
              "reloaded \r\n281 Completed\r\n");
    EXPECT_TRUE(s.log_has("Reload Done"));
    // Removing the file is the failure tried here: the reload finds no settings to read and has to
    // go on with those in memory.
    unlink(s.conf.c_str());
    std::string reply = fcmd("reload");
    // "281 Completed" and its CR LF are 15 characters. Only this tail is compared, which leaves
    // the wording of the failure before it open.
    EXPECT_EQ(reply.substr(reply.size() - 15), "281 Completed\r\n");
    EXPECT_TRUE(s.log_has("keeping the running settings"));
    EXPECT_EQ(fcmd("test_match a.* a.b"), "Groups matched OK. (a.*) (a.b)\r\n281 Completed\r\n")
        << "still running on the settings it had";
}

TEST_F(AdminE2E, ExitEndsTheServerWithoutAClosingLine) {
    // Sent raw instead of through fcmd(), because no 281 line follows this verb. An empty string
    // from line() stands for the closed connection.
    c.send("fcmd " + pass + " exit\r\n");
    EXPECT_EQ(c.line(), "") << "the connection closes, no 281";
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_TRUE(s.log_has("ncmd: Exit requested, flushing files"));
}

TEST_F(AdminE2E, VopalctlExitStatusAndPorts) {
    // The exit status carries the answer of isbusy, so 1 here is a normal result and not a failure
    // to connect.
    EXPECT_EQ(vopalctl(s, {"isbusy"}).status, 1) << "\"is not busy\" gives 1";
    // -s 2 goes to SLAVE_PORTS + 2: pointed at this server's port.
    std::string conf = s.dir.file("ctl.conf");
    // With the server on port 5000 the copy says SLAVE_PORTS 4998: "-s 2" then reaches 4998 + 2 =
    // 5000, and "-s 3" tries 5001, where the connection fails.
    testutil::write_file(
        conf, testutil::read_file(s.conf) + "SLAVE_PORTS " + std::to_string(s.port - 2) + "\n");
    e2e::Proc p = vopalctl(s, {"-s", "2", "test_user"}, conf);
    EXPECT_EQ(p.text,
              "200 test.example VOPAL Version  5.6f3,, S0, posting OK \n281 Completed\n"
              "205 closing connection - goodbye!\n");
    // The number may also be joined to the option.
    EXPECT_EQ(vopalctl(s, {"-s2", "test_user"}, conf).status, 0);
    // No config is passed to the helper, so VOPAL_CONFIG names the server's own file, to which no
    // SLAVE_PORTS line was added here. The same output therefore shows that -c wins over the
    // environment.
    EXPECT_EQ(vopalctl(s, {"-c", conf, "-s", "2", "test_user"}).text, p.text)
        << "-c names the file";
    e2e::Proc none = vopalctl(s, {"-s", "3", "test_user"}, conf);
    EXPECT_EQ(none.status, 1) << "nothing listens there";
    EXPECT_EQ(none.text, "");
    std::vector<std::string> many(30, "x");
    e2e::Proc too = vopalctl(s, many);
    EXPECT_EQ(too.status, 1);
    // The message with its newline is 63 characters long; anything printed after it is not
    // compared.
    EXPECT_EQ(too.text.substr(0, 63),
              "Too many arguments, on unix you must quote wild card arguments\n");
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A merge that finds room for all its groups answers as every command does;
// one that fills the table says how many groups it could not make, and the
// log says so once, not once per group.
TEST(AdminMerge, MergePastTheTableSaysHowManyGroupsWereNotMade) {
    Server s("MAX_GROUPS 1000\n", "127.0.0.1:rpi:::*\n");  // room for 900 groups
    std::string few, many;
    for (int i = 0; i < 10; i++) few += "merge.few" + std::to_string(i) + " 0 1 y n\n";
    // 1200 is more than the table can take, so this merge must stop short whatever groups exist
    // already, while the ten of few.add fit easily.
    for (int i = 0; i < 1200; i++) many += "merge.many" + std::to_string(i) + " 0 1 y n\n";
    testutil::write_file(s.dir.file("work/few.add"), few);
    testutil::write_file(s.dir.file("work/active.add"), many);
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    const std::string pass = control_password(s);
    EXPECT_EQ(answer(c, "fcmd " + pass + " group_merge few.add"), "281 Completed\r\n");

    // Given no file name, the command reads work/active.add.
    std::string got = answer(c, "fcmd " + pass + " group_merge");
    c.send("LIST\r\n");
    std::string list;
    // The loop also ends on an empty string, which line() gives when the connection is closed, so
    // a dying server cannot keep it running.
    for (std::string l = c.line(); !l.empty() && l != ".\r\n"; l = c.line()) list += l;
    const size_t made = count_of(list, "merge.many");
    // Both bounds are needed: the merge must have made some groups but not all. They also keep the
    // unsigned 1200 - made from wrapping. If LIST shows 880 of them, the answer must say 320
    // groups were not made.
    ASSERT_GT(made, 0u);
    ASSERT_LT(made, 1200u);
    EXPECT_EQ(got, "500 Merge incomplete: " + std::to_string(1200 - made) +
                       " groups not made, the group table is full (max_groups 1000)\r\n"
                       "281 Completed\r\n");
    const std::string log = s.log();
    EXPECT_EQ(count_of(log, "groups not made"), 1u) << "once, with the count";
    EXPECT_LE(count_of(log, "Too many groups"), 1u);
}

TEST(AdminUsers, AddUserWritesALoginTheServerAccepts) {
    Server s("AUTH_NOSYSTEM true\n", "127.0.0.*:rp:$lookup$::*\n");
    s.put("users.dat", "#a comment\njoe:oldpw:full:*:Joe:staff\nann:pw:none:*:Ann:staff\n");
    // The server is not started yet: -adduser edits users.dat itself and needs no connection.
    e2e::Proc p = vopalctl(s, {"-adduser", "joe", "MixedCase", "readers"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.text, "Set user (joe)\n");
    std::string users = testutil::read_file(s.dir.file("etc/users.dat"));
    EXPECT_EQ(users.find("oldpw"), std::string::npos) << users;
    EXPECT_EQ(users.find("MixedCase"), std::string::npos);
    EXPECT_NE(users.find("\nann:pw:none:*:Ann:staff\n"), std::string::npos) << "others stay";
    // The newline in front ties the match to the start of a line; it is there because the comment
    // line stays first in the file.
    size_t j = users.find("\njoe:$1");
    ASSERT_NE(j, std::string::npos) << users;
    // Starting from the first dot in the stored password steps over the colon behind the name, so
    // the colon found is the one ending the password. The text then runs to the end of the file,
    // which means the new line must be the last one and joe's old fields, such as "full", are
    // gone.
    EXPECT_EQ(users.substr(users.find(':', users.find('.', j))), ":*:*:none:readers\n");
    struct stat st;
    ASSERT_EQ(stat(s.dir.file("etc/users.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    c.ask("AUTHINFO USER joe");
    EXPECT_EQ(c.ask("AUTHINFO PASS mixedcase"), "281 Ok\r\n") << "stored lower-cased";

    EXPECT_EQ(vopalctl(s, {"-adduser", "joe"}).text,
              "Usage: vopalctl -adduser username password usergroups\n");
    // A colon separates the fields of users.dat, so a name containing one would shift every field
    // behind it. It is refused with status 1 and nothing of it reaches the file.
    e2e::Proc bad = vopalctl(s, {"-adduser", "eve:x", "pw", "g"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(testutil::read_file(s.dir.file("etc/users.dat")).find("eve"), std::string::npos);
}

}  // namespace
#endif
