// Tests of the command dispatcher: the login gate, the verbs it answers
// itself, the link-only and local-only verbs, and long-answer stepping.
#include "server/ncmd/ncmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/conf.h"
#include "server/intake/pipe.h"
#include "server/proc/proc.h"
#include "server/ncmd/ncmd_int.h"

#include <string>

#include "tests/server/peer_fixture.h"

namespace {

// One row of a conversation. The line goes out through ask(), which adds the CR LF and then
// collects output until the socket has been quiet for 50 ms, so "" means that nothing came in that
// time.
struct Exchange {
    const char *why, *line, *reply;  // reply "" means no answer at all
};

// The rows share one connection and run in order, so a row may rely on the state an earlier one
// left. EXPECT instead of ASSERT lets the remaining rows run after a mismatch.
void run_table(Peer &p, const Exchange *cases, size_t n) {
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(p.ask(cases[i].line), cases[i].reply) << cases[i].why;
}

TEST(Ncmd, BeforeLogin) {
    Peer p("*:rp:joe:pw:*\n");  // rights from the rule, but no login yet
    ASSERT_EQ(p.greeting.substr(0, 4), "200 ");
    // The order matters: GROUP gets 480 in the first row but 411 in the last, because USER and
    // PASS have gone through by then and the command gets as far as looking for the group.
    const Exchange cases[] = {
        {"reading needs a login", "GROUP misc.test",
         "480 User and password still required, authinfo command\r\n"},
        {"newnews too", "NEWNEWS * 990101 000000",
         "480 User and password still required, authinfo command\r\n"},
        {"unknown verbs too", "FROB", "480 User and password still required, authinfo command\r\n"},
        {"mode reader runs", "MODE READER", "200 Vopal is in reader mode - posting OK.\r\n"},
        {"xdomain runs", "XDOMAIN", "500 Domain () (test.example)\r\n"},
        {"xvmulti from afar: silence", "XVMULTI", ""},
        {"authinfo runs", "AUTHINFO USER joe", "381 PASS required\r\n"},
        {"login", "AUTHINFO PASS pw", "281 Ok\r\n"},
        {"reading after the login", "GROUP misc.test", "411 no such news group\r\n"},
    };
    // Rewrites the settings while the channel is already open. This has to precede the table,
    // since the XDOMAIN row expects test.example in its reply.
    p.conf.write("MYNAME test.example\n");
    run_table(p, cases, sizeof cases / sizeof cases[0]);
}

TEST(Ncmd, AuthMessageReplacesTheGateText) {
    Peer p("*:rp:joe:pw:*\n", "10.0.0.1", "AUTH_MESSAGE Log in please\n");
    EXPECT_EQ(p.ask("LIST"), "480 Log in please\r\n");
}

TEST(Ncmd, VerbsOfTheDispatcher) {
    // The default rule leaves the user and password fields empty, so no login is demanded and an
    // unknown verb gets 500 instead of the gate's 480.
    Peer p;
    // QUIT must stay the last row, because it ends the connection that the other rows need.
    const Exchange cases[] = {
        {"unknown", "FROBNICATE", "500 command not recognized\r\n"},
        {"status line from a peer", "223 0 <x@y>", ""},
        {"empty line", "", ""},
        {"slave", "SLAVE", "202 slave status noted\r\n"},
        {"mode stream", "MODE STREAM", "203 StreamOK\r\n"},
        {"mode other", "MODE WHATEVER", "500 Syntax error or bad command\r\n"},
        {"xpath", "XPATH <a@b>", "500 xpath is meaningless in VOPAL, see docs\r\n"},
        {"fpassword right", "FPASSWORD quintet", "481 Password accepted (obsolete) \r\n"},
        {"fpassword wrong", "FPASSWORD sextet", "481 Password failed (obsolete) \r\n"},
        {"flushsite unknown", "FLUSHSITE nowhere", "480 Site does not exist or couldn't flush it\r\n"},
        {"xtomail off", "XTOMAIL list", "500 you must set tomail true in vopal.conf\r\n"},
        {"master-link verb on a reader", "XHLOOKUP 3 <a@b>", "500 command not recognized\r\n"},
        {"xactive on a reader", "XACTIVE 1 1 1 1 y y", "500 command not recognized\r\n"},
        {"xvmulti from afar after login", "XVMULTI", ""},
        {"quit", "QUIT", "205 closing connection - goodbye!\r\n"},
    };
    run_table(p, cases, sizeof cases / sizeof cases[0]);
}

TEST(Ncmd, WelcomeSettingInModeReader) {
    // This rule grants r without p, and the expected code is 201, where the rp rule in BeforeLogin
    // gives 200.
    Peer p("10.0.0.1:r:::*\n", "10.0.0.1", "WELCOME Hello there\n");
    EXPECT_EQ(p.ask("MODE READER"), "201 Hello there\r\n");
}

TEST(Ncmd, XvmultiFromTheLocalHost) {
    Peer p("127.0.0.1:rp:::*\n", "127.0.0.1");
    EXPECT_EQ(p.ask("XVMULTI"), "Hi there vmulti, nice to hear from you\r\n");
}

TEST(Ncmd, LongAnswerHoldsBackTheNextCommands) {
    Peer p;
    // Puts the channel into a LIST answer without any LIST command being sent, so the test itself
    // decides when the answer moves on.
    cmd_complete(p.ch, 0, 0, 0, 0, M_LIST);
    EXPECT_STREQ(chan_busystr(p.ch), "LIST ");
    p.send("DATE\r\nSLAVE\r\n");
    EXPECT_EQ(p.replies(), "") << "input waits while the answer is unfinished";
    EXPECT_TRUE(chan_ismore(p.ch));
    cmd_finish(p.ch);  // the step ends the (empty) list, then the waiting lines run
    std::string r = p.replies();
    // The end of the list, ".\r\n", is 3 characters and "111 " is 4, which makes 7. The rest of
    // the DATE reply changes with the clock and is not compared.
    EXPECT_EQ(r.substr(0, 7), ".\r\n111 ") << r;
    EXPECT_NE(r.find("202 slave status noted\r\n"), std::string::npos) << r;
    EXPECT_STREQ(chan_busystr(p.ch), "");
}

TEST(Ncmd, BusyStatusTexts) {
    Peer p;
    EXPECT_STREQ(chan_busystr(p.ch), "");
    cmd_complete(p.ch, 0, 0, 0, 0, M_SUCK_GROUP);
    EXPECT_STREQ(chan_busystr(p.ch), "GROUP_SUCK");
    // Setting the mode to -1 does not empty the status text: it reads "Cleared" until
    // ihavein_clear() runs, and the mode is still -1 afterwards.
    ncmd_set_mode(p.ch, -1);
    EXPECT_STREQ(chan_busystr(p.ch), "Cleared");
    ihavein_clear(p.ch);
    EXPECT_STREQ(chan_busystr(p.ch), "");
    EXPECT_EQ(ncmd_getmode(p.ch), -1);
}

// A reload that finds its files gone keeps what is in force.
TEST(Ncmd, ReloadKeepsSettingsAndRulesWhenFilesAreMissing) {
    ServerConf conf("NOSTREAM true\nLOGLVL info\n");
    conf.put("access.conf", "10.0.0.1:rp:::*\n10.0.0.2:r:::*\n");
    access_read();
    debug_init();
    // The files may go only after access_read() and debug_init() have run, since the test needs
    // values in force for the reload to keep.
    unlink(conf.path.c_str());
    unlink(conf.dir.file("access.conf").c_str());
    ncmd_reload();
    EXPECT_EQ(config_true(C_NOSTREAM), 1);
    EXPECT_EQ(access_nrules(), 2);
    std::string log = testutil::read_file(conf.dir.file("vopal.log"));
    EXPECT_NE(log.find("Reload Done"), std::string::npos) << log;
    EXPECT_NE(log.find("missing, keeping the rules in force"), std::string::npos) << log;
}

// Login counts see logged-in channels only.
TEST(Ncmd, LoginCountsCountLoggedInChannels) {
    Peer a("*:rp:joe:pw:*\n");
    // Each Peer writes its own access.conf and reads it in, so both get the same rule; the
    // channels themselves share one table.
    Peer b("*:rp:joe:pw:*\n", "10.0.0.2");
    EXPECT_EQ(a.ask("AUTHINFO USER joe"), "381 PASS required\r\n");
    EXPECT_EQ(a.ask("AUTHINFO PASS pw"), "281 Ok\r\n");
    EXPECT_EQ(b.ask("AUTHINFO USER joe"), "381 PASS required\r\n");
    EXPECT_EQ(chan_nloggedin("joe"), 1) << "a user name alone is no login";
    // This call is more than a query: it also takes away the login on the other channel, so the
    // count of 1 has to be checked before it and the count of 0 after it.
    EXPECT_EQ(chan_otheruser(b.ch), 1) << "joe is logged in from another address";
    EXPECT_FALSE(chan_isauth(a.ch)) << "that login is taken away";
    EXPECT_EQ(chan_nloggedin("joe"), 0);
}

}  // namespace
