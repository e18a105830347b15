// Tests of the feed table: newsfeeds.conf parsing, loads and reloads, the
// counters, group masks and pattern files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "lib/date.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/chan/chan.h"
#include "server/rules/rules.h"
#include "server/feed/backlog.h"
#include "server/feed/progfeed.h"
#include "server/feed/uucp.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"
#include "tests/server/peer_fixture.h"

namespace {

// Goes in front of most test files: the first entry has to be the ME feed and needs a groups line,
// or the load logs a fatal error. It takes index 0, so the first site a test adds is feed 1.
const char kMe[] = "site me\ngroups *\n";

// The transmit flags of a feed as words, for table comparisons.
std::string flags(const Feed *f) {
    std::string s;
    // Words are joined by single blanks in the fixed order of the calls below, so an expected
    // string must keep that order: a posting feed gives "builtin posting", not "posting builtin".
    auto add = [&](int on, const char *w) {
        if (on) s += s.empty() ? w : std::string(" ") + w;
    };
    add(f->builtin, "builtin");
    add(f->posting, "posting");
    add(f->smtp, "smtp");
    add(f->live, "live");
    add(f->isvfeed, "vfeed");
    add(f->issendthread, "sendthread");
    add(f->uucp, "uucp");
    add(f->isprog, "prog");
    add(f->prog_single, "single");
    return s;
}

}  // namespace

// ---- Fields and line syntax --------------------------------------------------------

TEST_F(FeedTest, BareSiteGetsDefaults) {
    // A result of 1 means the file was loaded. The ME feed counts as an entry, so one site makes
    // two feeds.
    ASSERT_EQ(load(std::string(kMe) + "site peer\n"), 1);
    ASSERT_EQ(feed_nfeeds(), 2);
    const Feed *f = feed_get(1);
    EXPECT_STREQ(f->site, "peer");
    EXPECT_EQ(f->max, 5000000);
    EXPECT_EQ(f->cross, 100);
    EXPECT_EQ(f->uucp_size, 4000000);
    EXPECT_EQ(f->uucp_n, 500);
    EXPECT_EQ(f->uucp_timer, 800);
    EXPECT_EQ(f->pending_max, 10000000000LL);
    EXPECT_EQ(f->nrecent, 100);
    // -1 marks a link slot without a channel; 0 could not serve, since it is a possible channel
    // number.
    for (int c : f->live_chan) EXPECT_EQ(c, -1);
    EXPECT_EQ(f->groups, nullptr);
    // The tolerance accepts a start from three seconds before now to one second after it, so a
    // clock tick between load and check does no harm.
    EXPECT_NEAR(f->start, time(nullptr) - 1, 2);
    // Indexes run from 0 to the count less one; asking for the count itself gives a null pointer,
    // not the last feed.
    EXPECT_EQ(feed_get(2), nullptr);
}

TEST_F(FeedTest, KeywordsSetTheirFields) {
    // The rules file must be there before the load, because the load compiles it. The capitals in
    // its name would show up a lower-cased path on a file system that minds case.
    testutil::write_file(dir + "/Peer.Rules", "accept \"all\"\n");
    // Several keywords with their values may share a line, and flags such as onlyposts stand
    // without a value. maxpath and path_max are two spellings for one field, which is why a second
    // site uses the other one.
    ASSERT_EQ(load(std::string(kMe) +
                   "site Peer.Example\n"
                   "To News.Peer.Example:119\n"
                   "exclude bad.site,worse.*\n"
                   "distrib world,local\n"
                   "maxsize 1000 maxcross 5 maxpath 7\n"
                   "ignorepath onlyposts live_only xreplic live_nocheck\n"
                   "uucp_size 123 uucp_n 4 uucp_timer 60 pending_max 99 delay 3 live_nchan 2\n"
                   "bind 127.0.0.2\n"
                   "UUCP_DIR /var/UUCP/Out\n"
                   "prog_name /usr/Local/Feeder\n"
                   "prog_args \"-A -b\" ignored\n"
                   "Rules Peer.Rules\n"
                   "udp_ttl 4 nchan 2 compress 1 udp_speed 9\n"
                   "site other\npath_max 3\n"),
              1);
    const Feed *f = feed_get(1);
    EXPECT_STREQ(f->site, "peer.example") << "names and keywords compare without case";
    EXPECT_STREQ(f->to, "news.peer.example:119");
    EXPECT_STREQ(f->exclude, "bad.site,worse.*");
    EXPECT_STREQ(f->distrib, "world,local");
    EXPECT_EQ(f->max, 1000);
    EXPECT_EQ(f->cross, 5);
    EXPECT_EQ(f->path_max, 7);
    EXPECT_EQ(feed_get(2)->path_max, 3);
    EXPECT_TRUE(f->nopath && f->onlyposts && f->live_only && f->isxreplic && f->live_nocheck);
    EXPECT_EQ(f->uucp_size, 123);
    EXPECT_EQ(f->uucp_n, 4);
    EXPECT_EQ(f->uucp_timer, 60);
    EXPECT_EQ(f->pending_max, 99);
    EXPECT_EQ(f->xdelay, 3);
    EXPECT_EQ(f->live_nchan, 2);
    EXPECT_STREQ(f->bind, "127.0.0.2");
    EXPECT_STREQ(f->uucp_dir, "/var/UUCP/Out") << "paths and programs keep their case";
    EXPECT_STREQ(f->prog_name, "/usr/Local/Feeder");
    // The quotes let the value hold a blank; the word after the closing quote is not part of it.
    EXPECT_STREQ(f->prog_args, "-A -b");
    EXPECT_STREQ(f->rules, "Peer.Rules");
    EXPECT_TRUE(logged("Compiling " + dir + "/Peer.Rules")) << "a bare rules name is in the config directory";
    EXPECT_NE(f->rules_code, nullptr);
    // An unknown word is logged with this beginning, so its absence shows that the keys above,
    // udp_ttl and nchan among them, were recognised.
    EXPECT_FALSE(logged("fatal: Error")) << "feeder keys are known words";
}

TEST_F(FeedTest, TypeWordsSetTransmitFlags) {
    // The lines column is placed under a fresh "site peer", and want is the text flags() must give
    // for it. The order of lines within a case matters: a type line resets flags set before it,
    // while a bare keyword after it adds to them.
    struct Case {
        const char *why, *lines, *want;
    } cases[] = {
        {"smtp", "type smtp", "smtp"},
        {"builtin", "type builtin", "builtin"},
        {"posting is builtin too", "type posting", "builtin posting"},
        {"live clears builtin", "builtin\ntype live", "live"},
        {"vfeed clears builtin", "builtin\ntype vfeed", "vfeed"},
        {"uucp", "type uucp", "uucp"},
        {"program", "type program", "prog"},
        {"single is a program", "type single", "prog single"},
        {"sendthread after type stays", "type live\nsendthread", "live sendthread"},
        {"type after sendthread clears it", "sendthread\ntype live", "live"},
        {"a later type replaces the earlier", "type uucp\ntype smtp", "smtp"},
        {"unknown type clears all", "type live\ntype carrier-pigeon", ""},
    };
    for (const Case &c : cases) {
        // Each case loads over the table of the case before. Feed 1 must be the new peer again, so
        // a load has to start the table afresh and not append to it.
        ASSERT_EQ(load(std::string(kMe) + "site peer\n" + c.lines + "\n"), 1) << c.why;
        EXPECT_EQ(flags(feed_get(1)), c.want) << c.why;
    }
    // The captured log runs through the whole test, so a check after the loop still finds what one
    // of the cases wrote.
    EXPECT_TRUE(logged("Unknown feed type {carrier-pigeon}"));
}

TEST_F(FeedTest, LineSyntaxOddities) {
    // The four numbers are the expected islog, max, live_nchan and uucp_n. A row of 0, 5000000, 0,
    // 500 is the untouched default, so anything else in a row is the effect of its line.
    struct Case {
        const char *why, *line;
        int islog, max, live_nchan, uucp_n;
    } cases[] = {
        {"log swallows the keyword after it", "log maxsize 5", 1, 5000000, 0, 500},
        {"dolog takes no value", "dolog maxsize 5", 1, 5, 0, 500},
        {"unknown word skips its value", "udp_packet maxsize 5", 0, 5000000, 0, 500},
        {"unknown word and value, then a keyword", "udp_packet 1400 maxsize 5", 0, 5, 0, 500},
        {"live_nchan is at most 9", "live_nchan 20", 0, 5000000, 9, 500},
        {"live_nchan is capped on a groups line too", "live_nchan 20 groups *", 0, 5000000, 9, 500},
        {"negative live_nchan is none", "live_nchan -3", 0, 5000000, 0, 500},
        {"uucp_n 0 is 1", "uucp_n 0", 0, 5000000, 0, 1},
        {"numbers read as atoi does", "maxsize 12kb", 0, 12, 0, 500},
        {"huge numbers are clamped", "maxsize 99999999999", 0, 2147483647, 0, 500},
        {"comment lines are skipped", "# maxsize 5", 0, 5000000, 0, 500},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(load(std::string(kMe) + "site peer\n" + c.line + "\n"), 1) << c.why;
        const Feed *f = feed_get(1);
        EXPECT_EQ(f->islog, c.islog) << c.why;
        EXPECT_EQ(f->max, c.max) << c.why;
        EXPECT_EQ(f->live_nchan, c.live_nchan) << c.why;
        EXPECT_EQ(f->uucp_n, c.uucp_n) << c.why;
    }
    // In "log maxsize 5" the word maxsize is used up as the value of log, which leaves 5 to be
    // read as a keyword. It is not one, hence this message, and max keeps its default.
    EXPECT_TRUE(logged("fatal: Error in newfeeds file 3{5} make sure parameter lists have NO spaces"));
    EXPECT_TRUE(logged("fatal: Error in newfeeds file 1{udp_packet}"));
}

TEST_F(FeedTest, GroupValues) {
    // The entries get indexes 1 to 5 in the order written, with "next" as number 3. In the
    // continued list the commas come from the file itself, and "#x extra words" is read as a
    // continuation and not as a comment, so its first word still joins the value.
    ASSERT_EQ(load(std::string(kMe) +
                   "site written\ngroups Comp.Lang.*,Alt.Test rest is ignored\n"
                   "site continued\ngroups comp.*,\\\n  alt.test,\\\n#x extra words\nsite next\n"
                   "site file\ngroups /some/where/groups.pat\n"
                   "site dosfile\ngroups c:\\feeds\\groups.pat\n"),
              1);
    EXPECT_STREQ(feed_get(1)->groups, "Comp.Lang.*,Alt.Test") << "case as written, one word";
    EXPECT_STREQ(feed_get(2)->groups, "comp.*,alt.test,#x")
        << "continued lines add their first word, lower-cased, without a separator";
    EXPECT_STREQ(feed_get(3)->site, "next") << "the continuation ends with a line without \\";
    // A path as the groups value, in Unix or drive-letter form, is recorded in gfile as the name
    // of a pattern file. An ordinary pattern list leaves gfile null, as feed 1 shows below.
    EXPECT_STREQ(feed_get(4)->gfile, "/some/where/groups.pat");
    EXPECT_STREQ(feed_get(4)->groups, "/some/where/groups.pat") << "until the file is read";
    EXPECT_STREQ(feed_get(5)->gfile, "c:\\feeds\\groups.pat");
    EXPECT_EQ(feed_get(1)->gfile, nullptr);
}

TEST_F(FeedTest, SiteNamesThatCannotNameFilesAreRefused) {
    // A site's name becomes part of its queue file names, so a slash, a backslash, a semicolon or
    // a double dot is refused. Single dots, hyphens, underscores, digits and a port after a colon
    // are accepted, as the last name shows.
    ASSERT_EQ(load(std::string(kMe) +
                   "site ../../etc/passwd\nmaxsize 5\n"
                   "site a/b\nsite back\\slash\nsite semi;colon\nsite x..y\n"
                   "site ok-host_1.example:119\nmaxsize 7\n"),
              1);
    // The five refused names take no index: the ME feed is 0 and the accepted site comes directly
    // after it.
    ASSERT_EQ(feed_nfeeds(), 2);
    EXPECT_STREQ(feed_get(1)->site, "ok-host_1.example:119");
    EXPECT_EQ(feed_get(1)->max, 7) << "lines of a refused site go nowhere";
    EXPECT_TRUE(logged("feed: Site name {../../etc/passwd} cannot name queue files"));
    EXPECT_TRUE(logged("feed: Site name {a/b} cannot name queue files"));
    EXPECT_TRUE(logged("feed: Site name {x..y} cannot name queue files"));
}

TEST_F(FeedTest, SiteVariables) {
    // The variables are looked up in the settings during the load, so the settings must be written
    // first. The 119 after the host does not become part of the site name.
    settings({"NNTP_FEEDER Up.Example 119", "NNTP_SUCK2 second.example"});
    ASSERT_EQ(load(std::string(kMe) +
                   "site $nntp_feeder\nsite $nntp_suck1\nsite $nntp_suck2\nsite $nntp_suck3\n"
                   "site $nntp_suck10\nsite plain\n"),
              1);
    // A name taken from the settings keeps its capitals, whereas one written in newsfeeds.conf is
    // lower-cased.
    EXPECT_STREQ(feed_get(1)->site, "Up.Example");
    // With no NNTP_SUCK1 set, $nntp_suck1 falls back to the NNTP_FEEDER host. $nntp_suck3 has no
    // such fallback and gets a marker name, so the entry still takes up an index.
    EXPECT_STREQ(feed_get(2)->site, "Up.Example");
    EXPECT_STREQ(feed_get(3)->site, "second.example");
    EXPECT_STREQ(feed_get(4)->site, "NNTP_SUCK3_NOT_DEFINED_PROPERLY");
    EXPECT_TRUE(logged("feed: Unknown variable $nntp_suck10"));
    EXPECT_STREQ(feed_get(5)->site, "plain") << "an unknown variable, kept as written, names no file";
}

TEST_F(FeedTest, AcceptAndRejectRules) {
    ASSERT_EQ(load(std::string(kMe) +
                   "site peer\n"
                   "reject Subject !\"Make Money\" fast\n"
                   "accept body free\\nlunch \\\\ here\n"
                   "reject hash ab\n"
                   "accept hash spamword\n"
                   "reject default\n"),
              1);
    const Feed *f = feed_get(1);
    // Rule i is spread over the parallel arrays rejhead, reject, isnot and isreject, in file
    // order. Five rules are written and two of them are hash rules, so the default rule lands at
    // index 2.
    ASSERT_EQ(f->nreject, 3) << "hash rules go to the spam filter";
    EXPECT_STREQ(f->rejhead[0], "subject");
    EXPECT_STREQ(f->reject[0], "make money") << "quoted, negation removed";
    EXPECT_EQ(f->isnot[0], 1);
    EXPECT_EQ(f->isreject[0], 1);
    EXPECT_STREQ(f->reject[1], "free\nlunch \\ here") << "escapes decoded";
    EXPECT_EQ(f->isreject[1], 0);
    EXPECT_EQ(f->isnot[1], 0);
    EXPECT_STREQ(f->rejhead[2], "default");
    EXPECT_STREQ(f->reject[2], "");
    EXPECT_TRUE(logged("hash rules must be more than 2 characters long (ab)"));
    EXPECT_TRUE(logged("Adding spam hashed reject rule (spamword)"));
    char reason[600];
    // The two-letter word was turned down, so one word from the file counts. Though written as
    // accept, a hash rule works as a reject word: the text below that contains it is refused.
    EXPECT_EQ(spam_nfile, 1);
    EXPECT_EQ(spam_reject("a spamword here", 1, reason), 1);
}

TEST_F(FeedTest, RuleAndFeedLimits) {
    std::string text = std::string(kMe) + "site peer\n";
    // Words 0 to 199 fill the 200 places, so word200 is the first to be turned away. The load
    // carries on after that and still reports success.
    for (int i = 0; i < 201; i++) text += "reject subject word" + std::to_string(i) + "\n";
    for (int i = 0; i < 200; i++) text += "site s" + std::to_string(i) + "\n";
    ASSERT_EQ(load(text), 1);
    EXPECT_EQ(feed_get(1)->nreject, 200);
    EXPECT_TRUE(logged("Too many accept/reject rules (subject) (word200)"));
    // The limit covers the whole table: the ME feed, peer and s0 to s195 make 198, and the
    // remaining sites are dropped.
    EXPECT_EQ(feed_nfeeds(), 198);
    EXPECT_TRUE(logged("fatal: Can't handle that many feeds"));
}

// ---- Loading ----------------------------------------------------------------------------

TEST_F(FeedTest, FirstEntryNotMeLoadsWithError) {
    // The fatal message does not stop the load: it still returns 1, and the wrong entry stays at
    // index 0.
    ASSERT_EQ(load("site peer\ngroups comp.*\nsite me\n"), 1);
    EXPECT_TRUE(logged("fatal: The first feed in newsfeeds.conf MUST be the ME feed"));
    EXPECT_STREQ(feed_get(0)->site, "peer");
    // logs() returns everything captured so far, the first load's error included, so the second
    // search starts from the length noted here.
    size_t before = logs().size();
    ASSERT_EQ(load("site ME\ngroups *\n"), 1);
    EXPECT_EQ(logs().find("MUST be the ME feed", before), std::string::npos)
        << "me is compared without regard to case";
}

TEST_F(FeedTest, MissingFileLeavesTableEmpty) {
    // A missing file makes the load return 0 and the process goes on with no feeds, in contrast to
    // a file that can be read but holds no entry, which ends it.
    EXPECT_EQ(feed_load(), 0);
    EXPECT_TRUE(logged("feed: Can't open " + dir + "/newsfeeds.conf"));
    EXPECT_EQ(feed_nfeeds(), 0);
    EXPECT_EQ(feed_wanted("comp.lang.c"), 0);
    EXPECT_TRUE(logged("newsfeeds.conf is faulty, it must contain a ME feed"));
}

TEST_F(FeedTest, FileWithoutEntryStopsTheServer) {
    // A groups line before any site line belongs to no entry, so this file counts as empty
    // although it holds a keyword.
    newsfeeds("# nothing here\n\ngroups *\n");
    // The load runs in a child process, so its exit with status 1 does not end the test program;
    // the text is matched against the child's stderr.
    EXPECT_EXIT(feed_load(), ::testing::ExitedWithCode(1), "newsfeeds.conf file is empty");
}

TEST_F(FeedTest, ReadOnlyServerKeepsOnlyMe) {
    settings({"READONLY_ID 1"});
    // The extra sites are dropped without making the load fail, so its result alone does not tell
    // that the table was cut down.
    ASSERT_EQ(load(std::string(kMe) + "site a\nsite b\n"), 1);
    EXPECT_EQ(feed_nfeeds(), 1);
    EXPECT_STREQ(feed_get(0)->site, "me");
}

TEST_F(FeedTest, LiveAndVfeedFeedsMakeAFeeder) {
    // A builtin feed alone does not make the server a feeder; the second load brings in the types
    // that do.
    ASSERT_EQ(load(std::string(kMe) + "site a\ntype builtin\n"), 1);
    EXPECT_EQ(feed_isfeeder(), 0);
    ASSERT_EQ(load(std::string(kMe) + "site a\ntype vfeed\nsite b\ntype live\n"), 1);
    EXPECT_EQ(feed_isfeeder(), 1);
    // The live feed got its transmit state: a backlog pool that reads its queue.
    testutil::write_file(feed_fname("b", ".send"), "<x@y> misc.test:1\n");
    // Site b is feed 2, after the ME feed and a. The queue file must be written before this call,
    // which takes its entry from there.
    EXPECT_EQ(feed_pool_next(2), 0);
}

TEST_F(FeedTest, ReloadCarriesCountersBySite) {
    CasedDir cased;
    std::string batches = cased.path;
    std::string uucp = "site u\ntype uucp\nuucp_dir " + batches + "\n";
    ASSERT_EQ(load(std::string(kMe) + "site a\nsite b\n" + uucp), 1);
    // The test owns this article and frees it after the write. The write leaves a batch open for
    // feed 3, site u, so that the reload has one to close.
    String art = str_new();
    str_copysn(art, "Path: x\r\n\r\nbody\r\n");
    feed_uucp_write(3, art, "<x@y>", "misc.test:2");
    str_free(art);
    // The value is above 4294967295, so a counter cut to 32 bits anywhere on the way through the
    // reload would show.
    feed_get(1)->nok = 5000000000LL;
    feed_get(1)->ndup = 2;
    feed_get(1)->chomps = 9;
    feed_get(1)->start = 1000;
    feed_get(2)->nrejects = 7;
    // a and b change places, so copying counters by index would hand a's figures to b. The new
    // order is b at 1, a at 2, u at 3 and c at 4.
    newsfeeds(std::string(kMe) + "site b\nsite a\n" + uucp + "site c\n");
    feed_reload();
    EXPECT_TRUE(logged("Reloading newsfeeds.conf file"));
    ASSERT_STREQ(feed_get(1)->site, "b");
    EXPECT_EQ(feed_get(1)->nrejects, 7) << "counters follow the site, wherever it now stands";
    EXPECT_EQ(feed_get(1)->nok, 0);
    EXPECT_EQ(feed_get(2)->nok, 5000000000LL);
    EXPECT_EQ(feed_get(2)->ndup, 2);
    EXPECT_EQ(feed_get(2)->chomps, 9);
    EXPECT_EQ(feed_get(2)->start, 1000) << "and the time they were counted from";
    EXPECT_EQ(feed_get(4)->nok, 0) << "a new site starts at zero";
    EXPECT_TRUE(lib_exists((batches + "/NEWS0000.BAG").c_str())) << "the open batch was closed first";
}

TEST_F(FeedTest, ReloadOfBrokenFileKeepsRunningTable) {
    testutil::write_file(dir + "/a.rules", "accept \"all\"\n");
    ASSERT_EQ(load(std::string(kMe) + "site a\nrules a.rules\nreject hash keepme\n"), 1);
    // The address is kept so that the checks below can tell the same compiled program from an
    // equal one compiled anew.
    const FPROG *program = feed_get(1)->rules_code;
    ASSERT_NE(program, nullptr);
    feed_get(1)->nok = 3;
    // No channel is opened here; the number is a mark that a teardown of the feed would wipe out.
    feed_get(1)->live_chan[0] = 12;
    // A first load of a file without any entry ends the process. A reload must not, since a
    // running table is there to fall back on.
    for (const char *broken : {"", "# only comments\n"}) {
        newsfeeds(broken);
        feed_reload();
        ASSERT_EQ(feed_nfeeds(), 2) << "[" << broken << "]";
        EXPECT_EQ(feed_get(1)->nok, 3);
        EXPECT_EQ(feed_get(1)->rules_code, program);
    }
    EXPECT_TRUE(logged("holds no feed, keeping the feeds already loaded"));
    unlink((dir + "/newsfeeds.conf").c_str());
    feed_reload();
    EXPECT_EQ(feed_nfeeds(), 2);
    EXPECT_TRUE(logged("feed: Can't open " + dir + "/newsfeeds.conf, keeping the feeds already loaded"));
    EXPECT_EQ(feed_get(1)->rules_code, program) << "the program is neither freed nor compiled again";
    EXPECT_EQ(feed_get(1)->live_chan[0], 12) << "nothing of the running feeds is torn down";
    char reason[600];
    EXPECT_EQ(spam_reject("to keepme or not", 1, reason), 1) << "the file's hash words stay";
}

TEST_F(FeedTest, ReloadTearsDownTheOldFeeds) {
    testutil::write_file(dir + "/a.rules", "accept \"all\"\n");
    Peer other;  // a connection that is no link of the feed
    settings({});
    NetPeer peer;
    ASSERT_EQ(load(std::string(kMe) + "site a\ntype live\nlive_nchan 3\nto " + peer.addr() +
                   "\nrules a.rules\nreject hash keepme\n"),
              1);
    live_idle();  // opens the feed's three links
    Feed *f = feed_get(1);
    // The channel numbers are copied out because the reload replaces the table that holds them,
    // and they are needed afterwards to see whether the links were closed.
    std::vector<int> links;
    for (int k = 0; k < 3; k++) {
        ASSERT_GE(f->live_chan[k], 0);
        links.push_back(f->live_chan[k]);
    }
    f->live_chan[3] = other.ch;  // past live_nchan: not a link of this feed
    newsfeeds(std::string(kMe) + "site a\nreject hash second\n");
    feed_reload();
    // Each link must be closed, while the foreign channel put in the fourth slot stays open: the
    // teardown goes by live_nchan and not by whichever slots are filled.
    for (int ch : links) EXPECT_TRUE(chan_isfree(ch));
    EXPECT_FALSE(chan_isfree(other.ch));
    char reason[600];
    EXPECT_EQ(spam_reject("the second one", 1, reason), 1) << "the new file's hash words";
    EXPECT_EQ(spam_reject("to keepme or not", 1, reason), 0) << "reject words reloaded";
    // One word, not two: the old file's words are removed before the new ones count.
    EXPECT_EQ(spam_nfile, 1);
    // The new entry for a has no rules line and no type line, so neither the program nor the live
    // flag may carry over. Counters survive a reload, configuration does not.
    EXPECT_EQ(feed_get(1)->rules_code, nullptr);
    EXPECT_EQ(feed_isfeeder(), 0);
}

TEST_F(FeedTest, StatsClearZeroesTheCounters) {
    ASSERT_EQ(load(std::string(kMe) + "site a\n"), 1);
    Feed *f = feed_get(1);
    f->nok = f->nrejects = f->ndup = f->nlost = f->nreque = f->chomps = 4;
    // Set apart from the counters above because the clear must leave it alone.
    f->nspool = 4;
    // A time far in the past, so that the check below can tell a start that was moved from one
    // left as it was.
    f->start = 1000;
    feed_statsclear();
    EXPECT_EQ(f->nok + f->nrejects + f->ndup + f->nlost + f->nreque + f->chomps, 0);
    EXPECT_EQ(f->nspool, 4);
    EXPECT_GE(f->start, lib_gmtime() - 2) << "rates count from the clear, not from the load";
}

TEST_F(FeedTest, FindAndSetlog) {
    ASSERT_EQ(load(std::string(kMe) + "site peer.example\n"), 1);
    // The result is the index in the table, with 0 for the ME feed, so a caller must test for -1
    // and not for zero to see that nothing was found.
    EXPECT_EQ(feed_find("peer.example"), 1);
    EXPECT_EQ(feed_find("Peer.Example"), -1) << "exact, case-sensitive";
    EXPECT_EQ(feed_find("me"), 0);
    feed_setlog("peer.example", 1);
    EXPECT_EQ(feed_get(1)->islog, 1);
    // An unknown name is logged and nothing else happens; the caller gets no result to check.
    feed_setlog("nobody", 1);
    EXPECT_TRUE(logged("No such feed {nobody}"));
}

TEST_F(FeedTest, WantedUsesTheMeFeed) {
    // comp.secret matches both patterns and the exclusion after comp.* wins. alt.test matches
    // neither and is not wanted.
    ASSERT_EQ(load("site me\ngroups comp.*,!comp.secret\n"), 1);
    EXPECT_EQ(feed_wanted("comp.lang.c"), 1);
    EXPECT_EQ(feed_wanted("comp.secret"), 0);
    EXPECT_EQ(feed_wanted("alt.test"), 0);
    // Without a groups line the ME feed is given "*", so the server takes all groups. The load
    // succeeds and the fatal line in the log is the sign of it.
    ASSERT_EQ(load("site me\n"), 1);
    EXPECT_EQ(feed_wanted("alt.test"), 1);
    EXPECT_TRUE(logged("fatal: groups must be defined for ME feed"));
    EXPECT_STREQ(feed_get(0)->groups, "*");
}

TEST_F(FeedTest, ExitClosesProgramFeedsAndGivesBackThePools) {
    CasedDir cased;
    std::string prog = cased.file("prog.sh"), out = cased.file("prog.out");
    // The script copies its standard input to the file named by its first argument, which
    // prog_args supplies, so the test can read exactly what the feed sent.
    testutil::write_file(prog, "#!/bin/sh\ncat > \"$1\"\n");
    chmod(prog.c_str(), 0755);
    ASSERT_EQ(load(std::string(kMe) + "site a\ntype program\nprog_name " + prog + "\nprog_args " +
                   out + "\nsite b\ntype live\nsite c\ntype single\n"),
              1);
    String art = str_new();
    str_copysn(art, "Path: x\r\n\r\nbody\r\n");
    // The article goes to feed 1 alone. Feed 3 is sent nothing, yet the exit below logs its
    // closing too.
    program_feed(1, "<p@x>", "misc.test:1", art);
    str_free(art);
    testutil::write_file(feed_fname("b", ".send"), "<one@x> misc.test:1\n<two@x> misc.test:2 f:2\n");
    // Takes b's queued entries into the pool in memory. Without the hand-back in feed_exit() they
    // would be lost with the process.
    feed_pool_fill(2);
    feed_exit();
    EXPECT_TRUE(logged("feed: Closing program feed [1]"));
    EXPECT_TRUE(logged("feed: Closing program feed [3]"));
    // The program is a separate process and may still be writing when feed_exit() returns. The
    // wait looks for the closing EXIT line and gives up after 200 rounds of 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && testutil::read_file(out).find("EXIT\n") == std::string::npos; i++)
        usleep(10000);
    // The program gets a line with the location and message id, the article with bare newlines in
    // place of CR LF, a lone dot as its end, and EXIT at the close.
    EXPECT_EQ(testutil::read_file(out), "ARTICLE misc.test:1 <p@x>\nPath: x\n\nbody\n.\nEXIT\n");
    // An entry without a count is taken as zero attempts and comes back as f:1, while f:2 becomes
    // f:3.
    EXPECT_EQ(queue_lines("b"), (std::vector<std::string>{"<one@x> misc.test:1 f:1",
                                                          "<two@x> misc.test:2 f:3"}))
        << "the pool's entries go back to the queue with one attempt more";
}

// ---- Group masks ------------------------------------------------------------------------

TEST_F(FeedTest, MaskBitLayout) {
    // Bit n lives in byte n / 8 at position n % 8, counted from the lowest bit. So 9 gives byte 1
    // and 0x02, and 31 gives byte 3 and 0x80.
    unsigned char m[4] = {0, 0, 0, 0};
    bit_set(m, 0);
    bit_set(m, 9);
    bit_set(m, 31);
    // Bit 10 shares byte 1 with bit 9. Setting and then clearing it must leave 0x02 there, which
    // shows that the clear touches no neighbour.
    bit_set2(m, 10, 1);
    bit_set2(m, 10, 0);
    EXPECT_EQ(m[0], 0x01);
    EXPECT_EQ(m[1], 0x02);
    EXPECT_EQ(m[2], 0x00);
    EXPECT_EQ(m[3], 0x80);
    EXPECT_EQ(bit_isset(m, 9), 1);
    EXPECT_EQ(bit_isset(m, 10), 0);
}

TEST_F(FeedTest, MasksFollowTheGroupPatterns) {
    groups({"comp.lang.c", "comp.secret", "alt.binaries.x", "misc.test", "misc.other"});
    // The same table of answers is checked twice, first through masks built at load and then by
    // matching names directly, since both ways must agree.
    for (const char *nomask : {"false", "true"}) {
        settings({std::string("FEED_NOMASK ") + nomask});
        ASSERT_EQ(load(std::string(kMe) +
                       "site peer\ngroups comp.*,!comp.secret,@alt.binaries.*,@misc.*,misc.test\n"),
                  1);
        // g is the group's index, its position in the groups() call above. taken is the expected
        // result and poison the expected flag, which is set when an @ pattern is what matched.
        struct Case {
            const char *name;
            int g, taken, poison;
        } cases[] = {
            {"comp.lang.c", 0, 1, 0},
            {"comp.secret", 1, 0, 0},
            {"alt.binaries.x", 2, 0, 1},
            {"misc.test", 3, 1, 0},  // a plain name is taken whatever the patterns say
            {"misc.other", 4, 0, 1},
        };
        for (const Case &c : cases) {
            // Starts at -1, which is no valid answer, so a call that forgets to write the flag
            // fails the check.
            int poison = -1;
            int got = *nomask == 't' ? feed_wild_test(1, c.name, &poison)
                                     : feed_mask_test(1, c.g, &poison);
            EXPECT_EQ(got, c.taken) << c.name << " nomask " << nomask;
            EXPECT_EQ(poison, c.poison) << c.name << " nomask " << nomask;
        }
        int poison = -1;
        // An index below 0 or at max_groups is outside the mask: the answer is not taken, and
        // poison is still written, as 0.
        EXPECT_EQ(feed_mask_test(1, -1, &poison), 0);
        EXPECT_EQ(feed_mask_test(1, max_groups, &poison), 0);
        EXPECT_EQ(poison, 0);
    }
    // The last round loaded with FEED_NOMASK true, so this looks at that table.
    EXPECT_EQ(feed_get(1)->gmask, nullptr) << "no masks with FEED_NOMASK";
}

TEST_F(FeedTest, GroupCreatedLaterJoinsTheMaskOnlyWhenMatched) {
    groups({"comp.lang.c"});
    // new.group does not exist yet at this point, so its plain name has no group index to set in
    // the mask.
    ASSERT_EQ(load(std::string(kMe) + "site peer\ngroups comp.*,new.group,@junk.*\n"), 1);
    int poison;
    int g = group_add("new.group");
    EXPECT_EQ(feed_mask_test(1, g, &poison), 0) << "a plain name absent at load is dropped";
    // Creating a group does not touch the masks; this call matches the new group against the
    // feeds' patterns and has to follow group_add(), which supplies the index.
    feed_addgroup(g);
    EXPECT_EQ(feed_mask_test(1, g, &poison), 1);
    int other = group_add("other.group");
    feed_addgroup(other);
    EXPECT_EQ(feed_mask_test(1, other, &poison), 0);
    EXPECT_EQ(poison, 0);
    int junk = group_add("junk.stuff");
    feed_addgroup(junk);
    EXPECT_EQ(feed_mask_test(1, junk, &poison), 0);
    EXPECT_EQ(poison, 1);
    // The ME feed's mask was extended by the same call, and poison is judged per feed: the group
    // is poison for peer but taken here.
    EXPECT_EQ(feed_mask_test(0, junk, &poison), 1) << "the ME feed takes *";
}

// ---- Pattern files --------------------------------------------------------------------------

TEST_F(FeedTest, PatternFileIsReadOnIdleAndWhenChanged) {
    groups({"comp.lang.c", "alt.test", "misc.test"});
    std::string pat = dir + "/peer.pat";
    testutil::write_file(pat, "comp.*\nalt.test\n");
    ASSERT_EQ(load(std::string(kMe) + "site peer\ngroups " + pat + "\nsite feeder\ntype vfeed\n"), 1);
    testutil::write_file(feed_fname("feeder", ".feed"), "<x@y> comp.lang.c:1\n");
    int poison;
    EXPECT_EQ(feed_mask_test(1, 1, &poison), 0) << "not read at load";
    feed_idle();
    // The file's lines are joined with commas into an ordinary pattern list, which replaces the
    // path that stood in groups until now.
    EXPECT_STREQ(feed_get(1)->groups, "comp.*,alt.test");
    EXPECT_EQ(feed_mask_test(1, 1, &poison), 1);
    // "comp.*" and its newline are 7 bytes, "alt.test" and its newline 9, which makes the 16 in
    // the message.
    EXPECT_TRUE(logged("Reloading modified group file " + pat + " 16 bytes"));
    EXPECT_TRUE(logged("Reloading complete"));
    EXPECT_TRUE(lib_exists(feed_fname("feeder", ".send"))) << "the feeder programs' pass ran";

    testutil::write_file(pat, "misc.test\n");
    // Two writes within one second could leave the same modification time in whole seconds. Moving
    // it ten seconds ahead makes the file plainly newer than the one read before.
    struct utimbuf later = {time(nullptr) + 10, time(nullptr) + 10};
    utime(pat.c_str(), &later);
    feed_idle();
    EXPECT_STREQ(feed_get(1)->groups, "misc.test");
    // The mask is built anew and not added to: misc.test at index 2 comes in, and comp.lang.c at
    // index 0, taken under the old patterns, drops out.
    EXPECT_EQ(feed_mask_test(1, 2, &poison), 1);
    EXPECT_EQ(feed_mask_test(1, 0, &poison), 0);

    unlink(pat.c_str());
    // Called directly so that the read is tried at once, without relying on the idle pass to
    // decide whether a vanished file has changed.
    feed_read_gfile(1);
    EXPECT_TRUE(logged("Could not read (" + pat + ")"));
    EXPECT_STREQ(feed_get(1)->groups, "misc.test") << "an unreadable file changes nothing";
}
