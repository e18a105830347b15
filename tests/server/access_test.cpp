// Tests of the access rules: address patterns, rule evaluation, reloads.
#include "server/auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "lib/nntp.h"

#include "server/auth/auth_int.h"
#include "tests/server/server_fixture.h"

namespace {

// The why text labels a failing case, since the table shares one assertion. Because want is
// compared with EXPECT_EQ, ip_match has to return exactly 1 for a match, not just some non-zero
// value.
struct MatchCase {
    const char *why, *patterns, *address;
    int want;
};

TEST(Access, IpMatchPatterns) {
    const MatchCase cases[] = {
        {"prefix 8 inside", "10.0.0.0/8", "10.200.3.4", 1},
        {"prefix 8 outside", "10.0.0.0/8", "11.0.0.1", 0},
        {"prefix 0 matches all", "10.0.0.0/0", "192.168.1.1", 1},
        {"prefix 33 matches nothing", "10.0.0.0/33", "10.0.0.1", 0},
        {"prefix 32 exact", "10.1.2.3/32", "10.1.2.3", 1},
        {"range inside", "10.1-5.0.1", "10.3.0.1", 1},
        {"range bounds inclusive", "10.1-5.0.1", "10.5.0.1", 1},
        {"range outside", "10.1-5.0.1", "10.6.0.1", 0},
        {"more parts than the pattern", "10.1-5.0.1", "10.3.0.1.7", 0},
        {"exact address", "127.0.0.1", "127.0.0.1", 1},
        {"other address", "127.0.0.1", "127.0.0.2", 0},
        {"numeric glob", "192.168.*", "192.168.7.9", 1},
        {"range inside a glob is literal", "10.1-5.*", "10.3.0.1", 0},
        {"host glob, any case", "*.Example.COM", "news.example.com", 1},
        {"host glob misses", "*.example.com", "example.org", 0},
        {"second of a list", "1.2.3.4,,5.6.7.8", "5.6.7.8", 1},
        {"name pattern against an address", "localhost", "127.0.0.1", 0},
        {"empty list", "", "1.2.3.4", 0},
    };
    ServerConf conf;
    for (const MatchCase &c : cases) EXPECT_EQ(ip_match(c.patterns, c.address), c.want) << c.why;
}

// The outcome of one evaluation against a rule file.
struct Result {
    // Permissions and group lists are separate results: a list can read "*" while its flag is 0,
    // so a test of access has to look at the flag.
    int canread, canpost, canihave, isauth;
    std::string read, post;
};

Result evaluate(const ServerConf &conf, const std::string &rules, const char *user,
                const char *pass, const char *name = "client.example.com",
                const char *num = "10.1.2.3") {
    // The file has to be in place before access_read, because access_check is given no rules and
    // works from those loaded last.
    conf.put("access.conf", rules);
    access_read();
    char post[kAccessGroups], read[kAccessGroups];
    Result r{};
    // The post arguments come before the read ones, both for the buffers and for the flags.
    // Swapping a pair would still compile, as their types are the same.
    access_check(name, num, user, pass, post, read, &r.canpost, &r.canread, &r.canihave,
                 &r.isauth);
    r.read = read;
    r.post = post;
    return r;
}

// For a right that was not granted, the expected list is often "*", the value left when no rule
// set it.
struct RuleCase {
    const char *why, *rules, *user, *pass;
    int canread, canpost, canihave, isauth;
    const char *read, *post;
};

// Rule fields are host, rights, user, password, groups and an optional options field, separated by
// colons. Lines apply in order, and a later match can replace or extend the result. With "add", a
// rule for the logged-in user appends its groups, while one for another user appends them negated:
// "a.*" followed by bob's "b.*,!b.x" gives "a.*,!b.*,b.x". With "addonly", another user's rule
// leaves the list at "a.*".
TEST(Access, RuleEvaluation) {
    const RuleCase cases[] = {
        {"no rules: nothing allowed", "", "", "", 0, 0, 0, 0, "*", "*"},
        {"four fields: groups !*", "10.1.2.3:rp:::\n", "", "", 1, 1, 0, 1, "!*", "!*"},
        {"host rule with groups", "*.example.com:r:::comp.*,!comp.bin*\n", "", "", 1, 0, 0, 1,
         "comp.*,!comp.bin*", "*"},
        {"later l takes every right", "10.1.2.3:rp:::*\n10.1.2.3:l:::\n", "", "", 0, 0, 0, 0,
         "*", "*"},
        {"non-matching host ignored", "10.9.9.9:rpi:::*\n", "", "", 0, 0, 0, 0, "*", "*"},
        {"seven fields ignored", "a:b:c\n#x\n\n10.1.2.3:rp:::*:con=1:extra\n", "", "", 0, 0, 0, 0,
         "*", "*"},
        {"comment cuts the line", "10.1.2.3:r:::sci.* # :p\n", "", "", 1, 0, 0, 1, "sci.*", "*"},
        {"groups end at a blank", "10.1.2.3:r:::sci.* misc.*\n", "", "", 1, 0, 0, 1, "sci.*", "*"},
        {"feed-only rule replaces the post list", "10.1.2.3:i:::feed.*\n", "", "", 0, 0, 1, 1,
         "*", "feed.*"},
        {"login ignores rules without user", "10.1.2.3:rp:::*\n", "joe", "pw", 0, 0, 0, 0, "*",
         "*"},
        {"user and password match", "*:rp:joe:secret:*\n", "joe", "secret", 1, 1, 0, 1, "*", "*"},
        {"wrong password skips the line", "*:rp:joe:secret:*\n", "joe", "nope", 0, 0, 0, 0, "*",
         "*"},
        {"user rule at connect: rights but no login", "*:r:joe:secret:local.*\n", "", "", 1, 0, 0,
         0, "*", "*"},
        {"add without an earlier login", "10.1.2.3:r:::a.*\n10.1.2.3:r:::b.*:add\n", "joe", "pw",
         0, 0, 0, 0, "*", "*"},
        {"add after a login appends", "*:r:joe:pw:a.*\n*:r:joe:pw:b.*:add\n", "joe", "pw", 1, 0,
         0, 1, "a.*,b.*", "*"},
        {"add for another user inverts", "*:r:joe:pw:a.*\n*:r:bob::b.*,!b.x:add\n", "joe", "pw",
         1, 0, 0, 1, "a.*,!b.*,b.x", "*"},
        {"addonly after a login appends", "*:r:joe:pw:a.*\n*:r:joe:pw:c.*:addonly\n", "joe", "pw",
         1, 0, 0, 1, "a.*,c.*", "*"},
        {"addonly for another user adds nothing", "*:r:joe:pw:a.*\n*:r:bob::c.*:addonly\n", "joe",
         "pw", 1, 0, 0, 1, "a.*", "*"},
    };
    ServerConf conf;
    for (const RuleCase &c : cases) {
        Result r = evaluate(conf, c.rules, c.user, c.pass);
        EXPECT_EQ(r.canread, c.canread) << c.why;
        EXPECT_EQ(r.canpost, c.canpost) << c.why;
        EXPECT_EQ(r.canihave, c.canihave) << c.why;
        EXPECT_EQ(r.isauth, c.isauth) << c.why;
        EXPECT_EQ(r.read, c.read) << c.why;
        EXPECT_EQ(r.post, c.post) << c.why;
    }
}

// A rule with a password but no user must not let everyone in.
TEST(Access, PasswordOnlyRuleNeedsThatPassword) {
    ServerConf conf;
    const std::string rules = "*:rp::letmein:*\n";
    EXPECT_EQ(evaluate(conf, rules, "", "").isauth, 0) << "no login";
    EXPECT_EQ(evaluate(conf, rules, "", "letmein").isauth, 1) << "the password";
    EXPECT_EQ(evaluate(conf, rules, "joe", "letmein").isauth, 1) << "any user, the password";
    // A failed password must also leave the rights at zero, since a rule can grant reading without
    // counting as a login, as the user rule at connect does above.
    Result wrong = evaluate(conf, rules, "joe", "guess");
    EXPECT_EQ(wrong.isauth, 0) << "another password";
    EXPECT_EQ(wrong.canread, 0) << "another password: the line does not apply";
}

// Settings that change how a login is compared with a rule.
TEST(Access, LoginComparisonSettings) {
    struct Case {
        const char *why, *settings, *rule, *user, *pass;
        int isauth;
    } cases[] = {
        {"wild rule without AUTH_WILD", "", "*:rp:*:*:*\n", "anyone", "anything", 0},
        {"wild rule with AUTH_WILD", "AUTH_WILD true\n", "*:rp:*:*:*\n", "anyone", "anything", 1},
        {"wild password with AUTH_WILD", "AUTH_WILD true\n", "*:rp:joe:*:*\n", "joe", "x", 1},
        {"case folded", "", "*:RP:Joe:Secret:*\n", "joe", "secret", 1},
        {"AUTH_CASE keeps the rule's case", "AUTH_CASE true\n", "*:RP:Joe:Secret:*\n", "joe",
         "secret", 0},
        {"AUTH_CASE exact", "AUTH_CASE true\n", "*:RP:Joe:Secret:*\n", "Joe", "Secret", 1},
    };
    ServerConf conf;
    for (const Case &c : cases) {
        // The settings go in before evaluate, so that both loading the rules and comparing the
        // login happen under them.
        conf.write(c.settings);
        EXPECT_EQ(evaluate(conf, c.rule, c.user, c.pass).isauth, c.isauth) << c.why;
    }
}

TEST(Access, OptionsSetLimitsOfMatchedRule) {
    ServerConf conf;
    evaluate(conf, "10.1.2.3:r:::*:con=3,speed=100,max_out=200,mb=5,users=7,area=dialup\n", "",
             "");
    // access_limits takes no argument and reports on the latest check, so these values are read
    // before evaluate runs again.
    AccessLimits l = access_limits();
    EXPECT_EQ(l.max_con, 3);
    EXPECT_EQ(l.inspeed, 100);
    EXPECT_EQ(l.outspeed, 200);
    EXPECT_EQ(l.max_mb, 5);
    EXPECT_EQ(l.max_users, 7);
    EXPECT_STREQ(l.area, "dialup");
    evaluate(conf, "10.1.2.3:r:::*\n", "", "");
    EXPECT_STREQ(access_limits().area, "a_10.1.2.3");
}

// MAX_SPEED is the input limit of a channel without its own; unset, a feed
// is never held back, however fast (100 MB/s no longer is).
TEST(Access, InputLimitOfAChannelWithoutItsOwn) {
    struct Case {
        const char *why, *settings;
        long long read_now;
        int toofast;
    } cases[] = {
        {"unset: 150 MB in one second", "", 150000000, 0},
        {"a limit: more than it", "MAX_SPEED 5000\n", 6000, 1},
        {"a limit: less than it", "MAX_SPEED 5000\n", 4000, 0},
        {"20000 stands for 10 MB/s", "MAX_SPEED 20000\n", 11000000, 1},
    };
    ServerConf conf;
    const int ch = 7;  // a channel without a limit of its own
    for (const Case &c : cases) {
        conf.write(c.settings);
        // The test sets the clock itself, so all the bytes of a case fall at one moment however
        // slowly it runs. The call with zero bytes lets the counter notice the new time before
        // anything is added.
        xtime_now = 1000;
        nntp_speedin(ch, 0);
        // The amount is fed in pieces of at most 1000000 bytes: 11000000 takes eleven calls and
        // 6000 takes one. The pieces must add up within the same second for the limit to trip.
        for (long long left = c.read_now; left > 0; left -= 1000000)
            nntp_speedin(ch, static_cast<int>(std::min(left, 1000000LL)));
        EXPECT_EQ(nntp_toofast(ch), c.toofast) << c.why;
        xtime_now = 2000;  // the next case starts in another second
        nntp_speedin(ch, 0);
    }
}

TEST(Access, ReloadKeepsRulesWhenFileIsMissingOrUnreadable) {
    ServerConf conf;
    conf.put("access.conf", "10.1.2.3:rp:::*\n*:r:::*\n");
    access_read();
    // Stops the test here if loading failed, because the later checks rely on two rules being
    // there to keep.
    ASSERT_EQ(access_nrules(), 2);
    // Removing the file also frees its path for the directory made below.
    unlink(conf.dir.file("access.conf").c_str());
    access_read();
    EXPECT_EQ(access_nrules(), 2) << "missing file on reload";
    EXPECT_EQ(access_broken(), 0);
    // A directory at that path separates "present but unreadable" from "missing": both keep the
    // two rules, but just this one sets access_broken.
    mkdir(conf.dir.file("access.conf").c_str(), 0700);  // exists, cannot be read as a file
    access_read();
    EXPECT_EQ(access_nrules(), 2) << "unreadable file on reload";
    EXPECT_EQ(access_broken(), 1);
}

TEST(Access, CrLfAndLongLinesAreRead) {
    ServerConf conf;
    std::string groups(3000, 'g');
    Result r = evaluate(conf, "10.1.2.3:r:::" + groups + "\r\n", "", "");
    EXPECT_EQ(r.canread, 1);
    // An overlong group field is cut from 3000 characters to 1599 and the rule still applies, so
    // reading stays allowed.
    EXPECT_EQ(r.read.size(), 1599u) << "the group field is bounded";
}

}  // namespace
