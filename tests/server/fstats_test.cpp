// Tests of the feed reports (statistics table, status text, summary lines,
// the sendsys reply) with the queue-size limit they enforce, and of the pass
// that starts the feeder programs.
#include "server/feed/fstats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/file.h"
#include "lib/path.h"
#include "lib/str.h"
#include "server/feed/feed.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"

namespace {

// The report tests set a feed's counters directly through feed_get, lay out its queue files and
// compare the text that comes back. Start times are put a few seconds in the past so that the
// rates come out as round numbers. Making a report can change state: a queue past its limit is
// deleted while the table is built. The last tests place shell scripts where the feeder programs
// are expected and call vfeed_idle, which starts them as separate processes, so their results are
// polled for.
class StatsTest : public FeedTest {
protected:
    std::string text(String s) const { return std::string(str_s(s), str_len(s)); }
    // The table line of a feed, from its type column to its CR LF.
    std::string line_of(const std::string &table, const std::string &site) const {
        // The site name is the last column, so a blank before it and CR LF after it mark the row.
        // The 3 in the length below is that blank plus the CR LF. An absent site gives an empty
        // string.
        size_t end = table.find(" " + site + "\r\n");
        if (end == std::string::npos) return "";
        size_t start = table.rfind("\r\n", end) + 2;
        return table.substr(start, end + site.size() + 3 - start);
    }
};

}  // namespace

TEST_F(StatsTest, TableShowsEachFeedButUucp) {
    ASSERT_EQ(load("site me\ngroups *\nsite up\ntype builtin\nsite th\ntype builtin\nsendthread\n"
                   "site batch\ntype uucp\nsite plain\n"),
              1);
    Feed *f = feed_get(1);
    f->nok = 12;
    f->nlost = 3;
    f->nrejects = 2;
    f->nreque = 1;
    f->ndup = 4;
    // With 10 seconds of running time, 12 posts give 1.20 a second. The 250000 chomps show as 25
    // MB, so each stands for 100 bytes, and 25 MB over 10 seconds is 2500 K/s.
    f->chomps = 250000;
    f->start = time(nullptr) - 10;
    testutil::write_file(feed_fname("up", ".feed"), std::string(2500, 'x'));
    // The last line of the status file ends in a bare line feed, while the table is expected to
    // show it with CR LF.
    testutil::write_file(logdir + "vfeed.status", "------ VFEED 1\r\nsite a ok\n");
    std::string t = text(feed_out());
    EXPECT_EQ(t.substr(0, t.find("\r\n") + 2),
              "Typ Posts Queued Rejects   Reque     Dup Post/s K/s  Tot MB File Del  Feed\r\n");
    EXPECT_EQ(line_of(t, "up"),
              "B      12      3       2       1       4  1.20 2500.00     25   2k      up\r\n");
    // This feed is builtin as well, which alone would give it a B.
    EXPECT_EQ(line_of(t, "th").substr(0, 2), "X ") << "a sender thread's letter wins";
    EXPECT_EQ(line_of(t, "plain").substr(0, 2), "  ");
    EXPECT_EQ(line_of(t, "batch"), "") << "UUCP feeds have no line";
    EXPECT_NE(t.find("\r\n\r\n------ VFEED 1\r\nsite a ok\r\n"), std::string::npos)
        << "the feeder's status follows an empty line";
}

TEST_F(StatsTest, QueueOverItsLimitIsDeletedWhenShown) {
    ASSERT_EQ(load("site me\ngroups *\nsite peer\npending_max 10000000\n"), 1);
    std::string q = feed_fname("peer", ".feed");
    testutil::write_file(q, "");
    // Growing the empty file with truncate gives it 12000000 bytes without writing them, 2000000
    // past the limit.
    ASSERT_EQ(truncate(q.c_str(), 12000000), 0);
    std::string t = text(feed_out());
    EXPECT_FALSE(lib_exists(q.c_str()));
    // The deleted size is kept in the feed, in bytes, and is what the Del column shows as 12M.
    EXPECT_EQ(feed_get(1)->deleted, 12000000);
    EXPECT_NE(line_of(t, "peer").find("       12M peer\r\n"), std::string::npos)
        << line_of(t, "peer");
    EXPECT_TRUE(logged("Deleting " + q + ",.send,.sending"));
    EXPECT_TRUE(logged("feed: peer: 0 queued articles removed (12000000 bytes), past its "
                       "pending_max of 10000000 bytes"));

    // A second queue of 2500000 bytes is within the limit, so it is reported as a file, while the
    // 12MB deleted before stay on record.
    testutil::write_file(q, "");
    ASSERT_EQ(truncate(q.c_str(), 2500000), 0);
    std::string s = text(feed_status());
    EXPECT_NE(s.find("Feed[1]: peer file=2500k del=12MB "), std::string::npos) << s;
}

TEST_F(StatsTest, StatusTextPerFeed) {
    settings({"SPAM_STOP true"});
    ASSERT_EQ(load("site me\ngroups *\nsite up\ntype builtin\ngroups comp.*,sci.*\n"), 1);
    Feed *f = feed_get(1);
    // 10 posts in 10 seconds give the 1.00/s expected below, and isstream adds the Strm mark.
    f->nok = 10;
    f->start = time(nullptr) - 10;
    f->isstream = 1;
    std::string s = text(feed_status());
    EXPECT_NE(s.find("Feed[0]: me *\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Feed[1]: up Builtin Posts=10 1.00/s Rej=0 Req=0 Dup=0  R=100:0:0 Tot=1.00/s "
                     "0.00k/s Strm comp.*,sci.*\r\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("Live cache misses 0/0\r\n"), std::string::npos);
    // The 1e+02% is 100 printed with two significant digits: one accepted out of one.
    EXPECT_NE(
        s.find("Spam filter.dat(0)=0, body dup=0, from=0, subj=0, accepted=1 1e+02% Lcl Rej 0\r\n"),
        std::string::npos)
        << "no test yet counts as one" << s;
    EXPECT_EQ(s.substr(s.size() - 4), "\r\n\r\n");
}

TEST_F(StatsTest, SummaryOnlyForChangedFeeds) {
    ASSERT_EQ(load("site me\ngroups *\nsite live1\ntype live\nsite quiet\nsite batch\ntype uucp\n"),
              1);
    feed_get(1)->nok = 5;
    feed_get(1)->start = time(nullptr) - 5;
    // The UUCP feed gets the same counts as live1, so its type alone can explain why it is missing
    // from the summary.
    feed_get(3)->nok = 5;
    feed_get(3)->start = time(nullptr) - 5;
    feed_out_summary();
    EXPECT_TRUE(
        logged("Feed out summary live1 Posts=5 Rejects=0 Dup=0 Queued=0 Requed=0 File=0M "
               "Posts=1.00/s Total=1.00/s Total=0k Type=Live \n"));
    EXPECT_FALSE(logged("Feed out summary quiet")) << "nothing changed";
    EXPECT_FALSE(logged("Feed out summary batch")) << "UUCP feeds are left out";
    // One more post makes the feed differ from what the last summary reported, so it is written
    // again.
    feed_get(1)->nok = 6;
    feed_get(1)->isstream = 1;
    feed_out_summary();
    EXPECT_TRUE(logged("Feed out summary live1 Posts=6 ") && logged("Type=LiveStrm "));
}

TEST_F(StatsTest, SendsysReplyAndItsTrimmedPatterns) {
    // A ".*" is dropped wherever it stands, so alt.*.test becomes alt.test, while a lone * stays.
    // A null pattern is treated like an empty one.
    struct Case {
        const char *in, *want;
    } cases[] = {{"comp.*,sci.*", "comp,sci"},
                 {"*", "*"},
                 {"alt.*.test,!alt.x.*", "alt.test,!alt.x"},
                 {"", ""},
                 {nullptr, ""}};
    for (const Case &c : cases) EXPECT_STREQ(trim_wild(c.in), c.want) << (c.in ? c.in : "null");
    // 400 characters go in and 300 come out, the longest result given.
    EXPECT_EQ(strlen(trim_wild(std::string(400, 'a').c_str())), 300u);

    settings({"MYNAME news.example"});
    ASSERT_EQ(load("site me\ngroups comp.*,sci.*\nsite up\ntype builtin\ngroups *\n"
                   "site plain\ngroups alt.*\nsite stream\ntype live\ngroups misc.*\n"),
              1);
    std::string path = dir + "/sys.txt";
    // Entry 0 is written under MYNAME, not as "me", and the site without a type gets no line.
    feeds_write_sys(path.c_str());
    EXPECT_EQ(testutil::read_file(path),
              "Responding-System: news.example\nnews.example:comp,sci:F:None\nup:*:F:None\n"
              "stream:misc:F:None\n");
}

// A vfeed that ends other than through vfeed.exit is an error the server
// logs at once; what it said is in spawn.log.
TEST_F(StatsTest, VfeedThatEndsBadlyIsLogged) {
    // file_exe names the place where the server looks for the program, so the failing script is
    // what gets started.
    std::string prog = std::string(file_exe("vfeed"));
    testutil::write_file(prog, "#!/bin/sh\necho \"vfeed: cannot read the settings file $VOPAL_CONFIG\" >&2\nexit 1\n");
    chmod(prog.c_str(), 0755);
    ASSERT_EQ(load("site me\ngroups *\nsite feeder\ntype vfeed\n"), 1);
    vfeed_idle();
    ASSERT_TRUE(logged("Starting vfeed process, pid="));
    bool said = false;
    // Up to 500 rounds of 10 ms, about 5 seconds. vfeed_idle has to be called in each round, as
    // the end of the child is noticed there.
    for (int i = 0; i < 500 && !said; i++) {
        usleep(10000);
        vfeed_idle();
        said = logged("ended with status 1, see spawn.log");
    }
    EXPECT_TRUE(said);
    // The slash at the end of the searched text shows that VOPAL_CONFIG reached the child holding
    // an absolute path.
    EXPECT_NE(testutil::read_file(logdir + "spawn.log").find("vfeed: cannot read the settings file /"), std::string::npos)
        << testutil::read_file(logdir + "spawn.log");
}

TEST_F(StatsTest, FeederPassStartsTheProgramsOnce) {
    // The scripts live under a path with capital letters, so a setting folded to lower case would
    // name a program that does not exist.
    CasedDir cased;
    std::string udp = cased.file("udp.sh"), spawn = cased.file("spawn.sh");
    // Each script writes the arguments it was given to a file, which is how the test sees the
    // command line the server built.
    testutil::write_file(udp, "#!/bin/sh\necho \"$@\" > " + cased.file("udp.args") + "\n");
    testutil::write_file(spawn, "#!/bin/sh\necho \"$@\" > " + cased.file("spawn.args") + "\n");
    chmod(udp.c_str(), 0755);
    chmod(spawn.c_str(), 0755);
    settings({"MULTICAST_LIST 224.1.1.1 224.1.1.2", "VUDP_CMD " + udp,
              "SPAWN_PROG " + spawn + " one two"});
    ASSERT_EQ(load("site me\ngroups *\nsite feeder\ntype vfeed\n"), 1);
    testutil::write_file(feed_fname("feeder", ".feed"), "<a@x> comp.a:1\n");
    // A log left by an earlier run is expected to be moved to vfeed.ded before the new process
    // starts.
    testutil::write_file(logdir + "vfeed.log", "old run\n");
    vfeed_idle();
    EXPECT_EQ(queue_lines("feeder", ".send"), std::vector<std::string>{"<a@x> comp.a:1"})
        << "the feeder's queue is handed over";
    EXPECT_EQ(testutil::read_file(logdir + "vfeed.ded"), "old run\n");
    EXPECT_TRUE(logged("Starting vfeed process, pid="));
    EXPECT_TRUE(logged("Starting spawn_prog (" + spawn + " one two)"));
    // The programs run on their own, so the test waits up to 3 seconds for the arguments to
    // appear.
    for (int i = 0; i < 300 && testutil::read_file(cased.file("spawn.args")).empty(); i++)
        usleep(10000);
    // The blank-separated list from the setting reaches the program as one argument joined by
    // commas.
    EXPECT_EQ(testutil::read_file(cased.file("udp.args")), "-b -m 224.1.1.1,224.1.1.2\n");
    EXPECT_EQ(testutil::read_file(cased.file("spawn.args")), "one two\n");

    // This second pass follows at once, within the same minute, so the new line must stay in .feed
    // and not be handed over.
    testutil::write_file(feed_fname("feeder", ".feed"), "<b@x> comp.a:2\n");
    vfeed_idle();
    EXPECT_EQ(queue_lines("feeder"), std::vector<std::string>{"<b@x> comp.a:2"})
        << "at most one pass a minute";
    // This comes before cased goes out of scope, since its destructor removes the directory that
    // holds the scripts.
    feed_prog_kill();
}
