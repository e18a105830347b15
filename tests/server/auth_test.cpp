// Tests of the reader authentication commands on real channels: AUTHINFO
// with its replies, the wrong-password throttle, the login-count settings,
// the gateway login, the group read check and the re-check.
#include "server/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/path.h"
#include "lib/vopal.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "tests/server/auth_fixture.h"
#include "tests/server/peer_fixture.h"

namespace {

// Sends login commands over Peer channels and compares the exact replies with the login state,
// user name and address the channel then holds. A Peer is built from access rules, a client
// address and extra settings, so each test sets up its own small server configuration. A second
// Peer in the same test brings a new work area with its own control password. Many checks use
// GROUP on a group that does not exist: 480 means the login gate stopped the command, 411 means it
// got through.
struct Exchange {
    const char *why, *line, *reply;
};

// The cases share one channel and run in order, so each starts from the login state the one before
// it left. Moving or removing a case can change the replies expected further down.
void run(Peer &p, const Exchange *cases, size_t n) {
    for (size_t i = 0; i < n; i++) EXPECT_EQ(p.ask(cases[i].line), cases[i].reply) << cases[i].why;
}

// Gives back only the reply to the password; the reply to the user name is dropped. Tests that
// care about the state between the two commands send them separately.
std::string login(Peer &p, const char *user, const char *pass) {
    p.ask(std::string("AUTHINFO USER ") + user);
    return p.ask(std::string("AUTHINFO PASS ") + pass);
}

const char *const kGate = "480 User and password still required, authinfo command\r\n";

// The user name is sent as JOE against a rule for joe, so the match must ignore case. Sending a
// new name after the login closes the gate at once, before any password is given.
TEST(Auth, AuthinfoReplies) {
    Peer p("10.0.0.1:rp:joe:pw:*\n");
    const Exchange cases[] = {
        {"not logged in yet", "GROUP misc.test", kGate},
        {"another sub-command", "AUTHINFO GENERIC x", "481 bad authinfo param\r\n"},
        {"a password first", "AUTHINFO PASS pw", "482 USER required\r\n"},
        {"user", "authinfo user JOE", "381 PASS required\r\n"},
        {"password", "AUTHINFO PASS pw", "281 Ok\r\n"},
        {"logged in", "GROUP misc.test", "411 no such news group\r\n"},
        {"a new user name ends the login", "AUTHINFO USER ann", "381 PASS required\r\n"},
        {"until a password", "GROUP misc.test", kGate},
    };
    run(p, cases, sizeof cases / sizeof cases[0]);
    EXPECT_STREQ(chan_getuser(p.ch), "ann");
}

// Only the user name is sent the second time, so the login flag shows whether the name alone ended
// the login. Keeping it takes both settings: the second case leaves approvals at their default and
// loses the login.
TEST(Auth, NonStrictUserKeepsTheLogin) {
    struct Case {
        const char *why, *settings;
        bool kept;
    };
    const Case cases[] = {
        {"non-strict", "AUTHINFO_STRICT false\nAPPROVE_AUTHORIZED false\n", true},
        // Approvals follow the login's name: a new name must log in anew.
        {"non-strict, approvals by login (the default)", "AUTHINFO_STRICT false\n", false},
    };
    for (const Case &c : cases) {
        Peer p("10.0.0.1:rp:joe:pw:*\n", "10.0.0.1", c.settings);
        ASSERT_EQ(login(p, "joe", "pw"), "281 Ok\r\n") << c.why;
        p.ask("AUTHINFO USER ann");
        EXPECT_EQ(chan_isauth(p.ch) != 0, c.kept) << c.why;
    }
}

TEST(Auth, WrongPasswordsAreThrottledPerAddress) {
    Peer p("*:rp:joe:pw:*\n");
    Peer other("*:rp:joe:pw:*\n", "10.0.0.2");
    EXPECT_EQ(login(p, "joe", "bad"), "502 Authentication error \r\n");
    EXPECT_EQ(p.ask("AUTHINFO PASS pw"), "502 Too many attempts in 4 seconds - try later\r\n")
        << "not even the right password is tested";
    EXPECT_FALSE(chan_isauth(p.ch));
    EXPECT_EQ(login(other, "joe", "pw"), "281 Ok\r\n") << "another address is not held";
    EXPECT_EQ(pass_fail_recent("10.0.0.1"), 1);
    EXPECT_EQ(pass_fail_recent("10.0.0.2"), 0);
}

// Each block uses an address of its own, so a failure noted in one block cannot hold back the
// login in the next.
TEST(Auth, ThrottleSettings) {
    {
        Peer p("*:rp:joe:pw:*\n", "10.0.0.1", "PASS_TIMEOUT 9\n");
        login(p, "joe", "bad");
        EXPECT_EQ(p.ask("AUTHINFO PASS pw"), "502 Too many attempts in 9 seconds - try later\r\n");
    }
    {
        Peer p("*:rp:joe:pw:*\n", "10.0.0.3", "PASS_NOLIMIT true\n");
        login(p, "joe", "bad");
        EXPECT_EQ(p.ask("AUTHINFO PASS pw"), "281 Ok\r\n");
    }
    {
        Peer p("*:rp:joe:pw:*\n", "10.0.0.4", "PASS_TIMEOUT 1\n");
        login(p, "joe", "bad");
        // Waits 1.1 seconds, just past the one-second hold; a shorter sleep would meet the
        // throttle reply instead.
        usleep(1100 * 1000);
        EXPECT_EQ(p.ask("AUTHINFO PASS pw"), "281 Ok\r\n") << "the hold ends";
    }
}

TEST(Auth, FailedPasswordListKeepsTheLatest40) {
    AuthEnv env;
    // This entry and the 40 from the loop make 41, one more than the list keeps, so exactly this
    // first address must drop out while .1 stays.
    pass_fail_add("192.0.2.0");
    for (int i = 1; i <= 40; i++) pass_fail_add(("192.0.2." + std::to_string(i)).c_str());
    EXPECT_EQ(pass_fail_recent("192.0.2.0"), 0) << "the oldest went";
    EXPECT_EQ(pass_fail_recent("192.0.2.1"), 1);
    EXPECT_EQ(pass_fail_recent("192.0.2.40"), 1);
}

TEST(Auth, FriendlyFallsBackToAddressAccess) {
    const char *rules = "*:rp:joe:pw:*\n10.0.0.1:r:::*\n";
    {
        Peer p(rules, "10.0.0.1", "PASS_NOLIMIT true\n");
        EXPECT_EQ(login(p, "joe", "bad"), "502 Authentication error \r\n");
    }
    {
        Peer p(rules, "10.0.0.1", "AUTH_FRIENDLY true\nPASS_NOLIMIT true\n");
        EXPECT_EQ(login(p, "joe", "bad"), "281 Ok (bad password but ip access allowed)\r\n");
        EXPECT_EQ(p.ask("GROUP misc.test"), "411 no such news group\r\n") << "as the address may";
    }
    {
        // This address matches only the first rule, which names a user and password, so there is
        // no address right to fall back to.
        Peer p(rules, "10.0.0.5", "AUTH_FRIENDLY true\n");
        EXPECT_EQ(login(p, "joe", "bad"), "502 Authentication error \r\n")
            << "an address whose rights still want a login";
    }
}

// The limit is 1 and one channel has already sent the name joe. If that counted as a connection,
// the first real login would be refused.
TEST(Auth, LoginMaxCountsLoggedInChannels) {
    const char *rules = "*:rp:joe:pw:*\n";
    Peer a(rules, "10.0.0.1", "AUTH_LOGIN_MAX 1\n");
    Peer b(rules, "10.0.0.2", "AUTH_LOGIN_MAX 1\n");
    Peer c(rules, "10.0.0.3", "AUTH_LOGIN_MAX 1\n");
    c.ask("AUTHINFO USER joe");  // a name alone is no login
    EXPECT_EQ(login(a, "joe", "pw"), "281 Ok\r\n");
    EXPECT_EQ(login(b, "joe", "pw"),
              "502 Authentication error, you are already connected too many times\r\n");
    EXPECT_TRUE(chan_isauth(a.ch));
}

// A wrong guess must leave the existing login alone, or anyone who knows a name could end its
// session. The throttle is off because the second channel sends the right password straight after
// the wrong one.
TEST(Auth, UserSingleEndsBothLoginsOnlyAfterTheRightPassword) {
    const char *rules = "*:rp:joe:pw:*\n";
    Peer a(rules, "10.0.0.1", "USER_SINGLE true\nPASS_NOLIMIT true\n");
    Peer b(rules, "10.0.0.2", "USER_SINGLE true\nPASS_NOLIMIT true\n");
    ASSERT_EQ(login(a, "joe", "pw"), "281 Ok\r\n");
    EXPECT_EQ(login(b, "joe", "guess"), "502 Authentication error \r\n");
    EXPECT_TRUE(chan_isauth(a.ch)) << "knowing the name logs nobody off";
    EXPECT_EQ(login(b, "joe", "pw"),
              "502 Authentication error, you are already connected from another address\r\n");
    EXPECT_FALSE(chan_isauth(a.ch));
    EXPECT_FALSE(chan_isauth(b.ch)) << "the refused login does not stand";
    EXPECT_EQ(b.ask("GROUP misc.test"), kGate);
}

TEST(Auth, AuthMaskLimitsWhereLoginsComeFrom) {
    Peer p("*:rp:joe:pw:*\n", "10.0.0.1", "AUTH_MASK 192.168.*\n");
    EXPECT_EQ(login(p, "joe", "pw"), "502 Login from AUTH_MASK ip address only not (10.0.0.1)\r\n");
    EXPECT_FALSE(chan_isauth(p.ch));
    // The address matches the second pattern only, so the whole comma-separated list has to be
    // searched.
    Peer q("*:rp:joe:pw:*\n", "192.168.1.9", "AUTH_MASK 10.9.*,192.168.*\n");
    EXPECT_EQ(login(q, "joe", "pw"), "281 Ok\r\n");
}

TEST(Auth, UserDomainJoinsTheAddress) {
    Peer p("*:rp:joe@example.com:pw:*\n", "10.0.0.1", "AUTH_USERDOMAIN true\n");
    p.ask("AUTHINFO USER joe@example.com");
    EXPECT_STREQ(chan_getipnum(p.ch), "10.0.0.1@example.com");
    p.ask("AUTHINFO USER joe@example.com");
    EXPECT_STREQ(chan_getipnum(p.ch), "10.0.0.1@example.com") << "joined once";
}

TEST(Auth, SpacesInNamesAndPasswords) {
    Peer p("*:rp:joe smith:two words:*\n", "10.0.0.1", "AUTH_SPACES true\n");
    EXPECT_EQ(login(p, "joe smith", "two words"), "281 Ok\r\n");
    // Here both values are cut at the first blank: "joe smith" becomes joe and "two words" becomes
    // two, which is what this rule asks for.
    Peer q("*:rp:joe:two:*\n", "10.0.0.2");
    EXPECT_EQ(login(q, "joe smith", "two words"), "281 Ok\r\n")
        << "without AUTH_SPACES the first word counts";
    EXPECT_STREQ(chan_getuser(q.ch), "joe");
}

// The access rule holds no user of its own, so the name and password are checked against
// users.dat. The last field of the matching line, staff, becomes the channel's user groups.
TEST(Auth, LookupRulesAskTheUsersFile) {
    Peer p("*:rp:$lookup$::*\n", "10.0.0.1", "AUTH_NOSYSTEM true\nPASS_NOLIMIT true\n");
    p.conf.put("users.dat", "joe:pw:none:::staff\n");
    EXPECT_EQ(login(p, "joe", "wrong"), "502 Authentication error \r\n");
    EXPECT_EQ(login(p, "joe", "pw"), "281 Ok\r\n");
    EXPECT_STREQ(chan_getusergroups(p.ch), "staff");
}

// Logging is turned up as far as the settings allow, so that a missing password is not just the
// result of a quiet log. The wrong and the right password both contain "hunter", so one search
// covers both, and the XXXXX line proves that the commands were logged at all.
TEST(Auth, PasswordsStayOutOfTheLog) {
    Peer p("*:rp:joe:hunter2:*\n", "10.0.0.1",
           "LOG_USERS true\nLOG_NNTP true\nLOG_EVERYTHING true\nDEBUG cmd:chan_read:chan_write\n");
    debug_lvl_set(D_DEBUG);
    debug_str_set("cmd:chan_read:chan_write");
    login(p, "joe", "hunter1");
    p.ask("AUTHINFO PASS hunter2");
    emsg_flush();
    std::string log = testutil::read_file(p.conf.dir.file("vopal.log"));
    EXPECT_EQ(log.find("hunter"), std::string::npos) << log;
    EXPECT_NE(log.find("cmd: authinfo XXXXX"), std::string::npos) << log;
}

// ---- Gateway login ------------------------------------------------------------------------

TEST(Auth, GatewayLogin) {
    // The users file is empty, so joe could not pass a normal lookup; the login that succeeds
    // below rests on the control password alone.
    const char *rules = "*:rp:$lookup$::*\n192.0.2.7:rp:::*\n";
    Peer p(rules, "10.0.0.1", "AUTH_NOSYSTEM true\n");
    p.conf.put("users.dat", "");
    const char *pw = conf_getpass();
    ASSERT_TRUE(pw);
    std::string control = pw;
    EXPECT_EQ(p.ask("XVAUTHENT 192.0.2.9 joe wrong"),
              "502 Authentication error, vopalctl_pass set incorrectly in vopalweb.ini get it from "
              "vopalctl.pass file ..\r\n");
    EXPECT_STREQ(chan_getipnum(p.ch), "10.0.0.1") << "a wrong password changes nothing";
    EXPECT_STREQ(chan_getuser(p.ch), "");
    EXPECT_EQ(p.ask("XVAUTHENT 192.0.2.9 joe " + control), "281 Ok, Authentication accepted\r\n");
    EXPECT_STREQ(chan_getipnum(p.ch), "192.0.2.9") << "the reader's real address";
    EXPECT_STREQ(chan_getuser(p.ch), "joe");
    EXPECT_TRUE(chan_isauth(p.ch)) << "the gateway vouched for the user";
    EXPECT_EQ(user_doneauth(), 0) << "the bypass ends with the command";
    Peer q(rules, "10.0.0.2", "AUTH_NOSYSTEM true\n");
    control = conf_getpass();  // this test's second work area has its own
    EXPECT_EQ(q.ask("XVAUTHENT 192.0.2.7 (none) " + control), "281 Ok, Authentication accepted\r\n");
    EXPECT_STREQ(chan_getuser(q.ch), "") << "no user login";
    EXPECT_TRUE(chan_isauth(q.ch)) << "the address's own rights";
}

// The rule names no user but asks for a password that the gateway command does not carry. Even the
// correct control password must not stand in for it.
TEST(Auth, GatewayLoginNeverMeetsAPasswordOnlyRule) {
    Peer p("*:rp::secret:*\n", "10.0.0.1");
    std::string control = conf_getpass();
    EXPECT_EQ(p.ask("XVAUTHENT 10.0.0.1 joe " + control), "502 Authentication error\r\n");
    EXPECT_FALSE(chan_isauth(p.ch));
}

// ---- Group read right and refusals ---------------------------------------------------------

TEST(Auth, GroupReadRight) {
    Peer p("10.0.0.1:r:::comp.*,!comp.secret\n");
    p.conf.put("active.dat",
               "VOPAL V4.0\ncomp.lang.c 10 5 y c 0 0 6 0 0 0 7 0 0\n"
               "comp.secret 10 5 y c 0 0 6 0 0 0 8 0 0\nalt.test 10 5 y c 0 0 6 0 0 0 9 0 0\n");
    // active.dat was written after the Peer was set up, so the groups are loaded here;
    // group_find() has to see them before any right is tested.
    db_malloc_groups();
    group_read();
    int c = group_find("comp.lang.c"), s = group_find("comp.secret"), a = group_find("alt.test");
    ASSERT_GE(c, 0);
    EXPECT_EQ(authent_group(p.ch, -1), 1) << "no group";
    EXPECT_EQ(authent_group(p.ch, c), 1);
    EXPECT_EQ(authent_group(p.ch, s), 0);
    EXPECT_EQ(authent_group(p.ch, a), 0);
    // A login changes the rights: the group found readable before is tested again.
    p.conf.put("access.conf", "10.0.0.1:r:::comp.*,!comp.secret\n*:r:joe:pw:alt.*\n");
    // The new rule takes effect only once the access file is read again. After the login the two
    // results swap: alt.test becomes readable and comp.lang.c does not, so an answer remembered
    // from before the login would fail here.
    access_read();
    ASSERT_EQ(login(p, "joe", "pw"), "281 Ok\r\n");
    EXPECT_EQ(authent_group(p.ch, a), 1);
    EXPECT_EQ(authent_group(p.ch, c), 0);
}

// The first five refusals on a channel answer 480, which invites a login; the sixth and last here
// answers 502.
TEST(Auth, PermissionRefusalsTurnFinal) {
    Peer p;
    std::string replies;
    for (int i = 0; i < 6; i++) {
        auth_deny(p.ch);
        replies += p.replies();
    }
    EXPECT_EQ(replies, "480 Permission denied\r\n480 Permission denied\r\n480 Permission denied\r\n"
                       "480 Permission denied\r\n480 Permission denied\r\n502 Permission denied\r\n");
}

// ---- Re-check ------------------------------------------------------------------------------

TEST(Auth, RecheckWhileAUsagePipeRuns) {
    // A usage pipe has to be configured, because without one the re-check accepts the user
    // untested, as the end of this test shows. /bin/cat serves as a program that simply keeps
    // running.
    Peer p("*:rp:$lookup$::*\n", "10.0.0.1", "AUTH_NOSYSTEM true\nPIPE_USE /bin/cat\n");
    debug_lvl_set(D_INFO);
    p.conf.put("users.dat", "joe:pw:none:::staff\n");
    ASSERT_EQ(login(p, "joe", "pw"), "281 Ok\r\n");
    p.conf.put("users.dat", "");
    // Called after each change to users.dat and before the checks that depend on the new content.
    users_idle2();
    EXPECT_EQ(ncmd_recheck(p.ch), 1) << "checked at the login, not again within 180 seconds";
    EXPECT_EQ(user_recheck(p.ch), 0) << "the user has gone from the file";
    Peer q("*:rp:$lookup$::*\n", "10.0.0.2", "AUTH_NOSYSTEM true\nPIPE_USE /bin/cat\n");
    q.conf.put("users.dat", "ann:pw:none:::staff\n");
    users_idle2();
    // Name and password are set straight on the channel, with no login that would count as a
    // recent check. The first re-check therefore really looks the user up, which the log lines
    // below confirm; the second falls inside the 180 seconds and passes although the file is now
    // empty.
    chan_setuser(q.ch, "ann");
    chan_setpass(q.ch, "pw");
    EXPECT_EQ(ncmd_recheck(q.ch), 1);
    q.conf.put("users.dat", "");
    users_idle2();
    EXPECT_EQ(ncmd_recheck(q.ch), 1) << "the next check is 180 seconds away";
    emsg_flush();
    std::string log = testutil::read_file(p.conf.dir.file("vopal.log"));  // the first log stays
    EXPECT_NE(log.find("Rechecking user is still allowed to download data (ann)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("User ann is still ok"), std::string::npos);
    q.conf.write("AUTH_NOSYSTEM true\n");
    EXPECT_EQ(ncmd_recheck(q.ch), 1) << "no usage pipe, no re-check";
}

}  // namespace
