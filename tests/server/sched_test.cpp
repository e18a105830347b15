// Tests of the upstream site table (site lines, default logins, the site a
// group comes from, group files) and the scheduler's login hand-over, which
// keeps passwords out of the log.
#include <string>

#include "tests/server/fetch_fixture.h"

namespace {

using Sched = FetchTest;

// Each array is one byte longer than kSuckText to hold the terminating NUL. suck_info is given no
// sizes, so its callers must keep to this length.
struct Login {
    char host[kSuckText + 1], user[kSuckText + 1], pass[kSuckText + 1];
};
// The zeroed struct makes a site for which nothing is written read as three empty strings, not as
// stack garbage.
Login info(int n) {
    Login l{};
    suck_info(n, l.host, l.user, l.pass);
    return l;
}

TEST_F(Sched, SiteLinesAndTheirLogins) {
    // Line names count from 1 and table indexes from 0: NNTP_FEEDER is index 0, NNTP_SUCK2 is 1
    // and NNTP_SUCK30 is 29.
    sites({"NNTP_FEEDER news0.example:1190 comp.*,alt.*", "NNTP_USER u0", "NNTP_PASS p0",
           "NNTP_SUCK2 news1.example alt.* u1 p1", "NNTP_SUCK3 news2.example",
           "NNTP_SUCK30 news29.example misc.*"});
    // Four site lines are given, yet the count is kSuckSites: it tells the range to walk, not how
    // many sites are set.
    EXPECT_EQ(suck_nsites(), kSuckSites);
    EXPECT_STREQ(suck_gethost(0), "news0.example:1190");
    EXPECT_STREQ(suck_getgroups(0), "comp.*,alt.*");
    Login l = info(0);
    EXPECT_STREQ(l.user, "u0") << "site 0 alone takes NNTP_USER";
    EXPECT_STREQ(l.pass, "p0");
    l = info(1);
    EXPECT_STREQ(l.host, "news1.example");
    EXPECT_STREQ(l.user, "u1");
    EXPECT_STREQ(l.pass, "p1");
    l = info(2);
    EXPECT_STREQ(l.user, "") << "no login of its own, and no default";
    EXPECT_STREQ(suck_getgroups(2), "*") << "a site without patterns takes every group";
    EXPECT_STREQ(suck_gethost(29), "news29.example");
    EXPECT_STREQ(suck_gethost(30), "");
    EXPECT_STREQ(suck_getgroups(-1), "");
    l = info(kSuckTable);
    EXPECT_STREQ(l.host, "");
    // Unlike suck_gethost, this look-up takes the number used in the line's name, so 1 is index 0.
    // Number 7 has no line and gives the placeholder text.
    EXPECT_STREQ(suck_getsuckn(1), "news0.example:1190");
    EXPECT_STREQ(suck_getsuckn(2), "news1.example");
    EXPECT_STREQ(suck_getsuckn(7), "NNTP_SUCKn_NOT_DEFINED_PROPERLY");
}

TEST_F(Sched, TheHighestSiteWhosePatternsMatchServesTheGroup) {
    // The patterns overlap on purpose. alt.binaries.x matches all three sites and goes to index 2,
    // alt.test matches 0 and 1 and goes to 1, and comp.lang.c is left to 0.
    sites({"NNTP_FEEDER news0.example *", "NNTP_SUCK2 news1.example alt.*",
           "NNTP_SUCK3 news2.example alt.bin*"});
    const struct {
        const char *group;
        int site;
    } cases[] = {{"comp.lang.c", 0}, {"alt.test", 1}, {"alt.binaries.x", 2}};
    for (const auto &c : cases) EXPECT_EQ(suck_which(c.group), c.site) << c.group;
    // These settings replace the earlier ones; if the old NNTP_FEEDER line survived, comp.x would
    // give 0.
    sites({"NNTP_SUCK2 news1.example alt.*"});
    EXPECT_EQ(suck_which("alt.x"), 1);
    EXPECT_EQ(suck_which("comp.x"), -1) << "no NNTP_FEEDER: no site serves the rest";
}

TEST_F(Sched, GroupFileVerdictsAreTheLastMatchingLine) {
    sites({"NNTP_FEEDER news0.example *", "SUCK_FILE1 groups0.txt", "SUCK_FILE2 missing.txt"});
    put("groups0.txt", "comp.*\n!comp.binaries.*\ncomp.binaries.ok  trailing words\n");
    const struct {
        const char *group;
        int verdict;
    } cases[] = {{"comp.lang", 1},
                 {"COMP.Lang", 1},
                 {"comp.binaries.big", 0},
                 {"comp.binaries.ok", 1},
                 {"alt.x", 0}};
    for (const auto &c : cases) EXPECT_EQ(suck_infile(0, c.group), c.verdict) << c.group;
    EXPECT_EQ(suck_infile(1, "alt.x"), 1) << "an unreadable file lets every group through";
    EXPECT_TRUE(logged("Unable to read ("));
    EXPECT_EQ(suck_infile(5, "alt.x"), 1) << "no file";
}

TEST_F(Sched, HandingALoginToTheClientLogsNoPassword) {
    // Both passwords begin with the same text, so one search of the log covers them.
    sites({"NNTP_FEEDER news0.example comp.* fetcher Secret-0",
           "NNTP_SUCK2 news1.example alt.* u1 Secret-1"});
    fs.pop_feed = 1;  // the queue entry's site
    suck_feeder("alt.x");
    EXPECT_STREQ(fs.cur_feeder, "news1.example");
    EXPECT_STREQ(fs.cur_pass, "Secret-1");
    suck_feeder_name("news0.example");
    EXPECT_STREQ(fs.cur_user, "fetcher");
    // A login is still loaded from the call before, so the empty password below shows that it is
    // cleared and not offered to another host.
    suck_feeder_name("unknown.example");
    EXPECT_STREQ(fs.cur_feeder, "unknown.example");
    EXPECT_STREQ(fs.cur_pass, "") << "a host without a site line has no login";
    std::string log = logs();
    EXPECT_EQ(log.find("Secret-"), std::string::npos) << log;
}

TEST_F(Sched, RetryTableForgetsNothingItHolds) {
    EXPECT_EQ(suck_retryfind("peer"), -1);
    suck_trylater("peer");
    EXPECT_GE(suck_retryfind("peer"), 0);
    EXPECT_EQ(suck_dontretry("peer"), 1);
    // With "peer" this makes 13 names. Just the newest is checked afterwards, so the test does not
    // fix which older entry gives way.
    for (int i = 0; i < 12; i++) suck_trylater(("other" + std::to_string(i)).c_str());
    EXPECT_EQ(suck_dontretry("other11"), 1) << "a full table still takes the newest";
}

}  // namespace
