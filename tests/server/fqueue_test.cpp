// Tests of the feed queue files: the queue line, the writers and their
// retry limit, the hand-over renames, the batch reader with its checkpoint,
// local posts, transmit jobs and the queue-size limit.
#include "server/feed/fqueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib/file.h"
#include "server/feed/feed.h"
#include "server/feed/feed_int.h"
#include "server/group/group.h"
#include "tests/server/feed_fixture.h"
#include "tests/server/feedout_fixture.h"

namespace {

using Lines = std::vector<std::string>;
// These tests work the queue files from both ends. feed_send, feed_local and feed_reque add lines
// to a site's .feed file; feed_flushsite hands that file over as .send, while feed_start,
// feed_next and feed_end read it as a batch under .sending, with the progress kept in .upto. Apart
// from feed_start these batch calls take no site, so they act on the batch that was opened last.
// Each configuration begins with kMe, which takes entry 0, so the sites under test count from 1.
const char kMe[] = "site me\ngroups *\n";

// put() and has() reach a site's files by extension, so a test can plant or inspect any stage of
// the queue without going through the writers.
class QueueTest : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        // take_jobs empties the update queue as it reads it. Called here it drops leftovers, and
        // each later check of it also clears the way for the next one.
        take_jobs();
    }
    std::string path(const char *site, const char *ext) const { return feed_fname(site, ext); }
    void put(const char *site, const char *ext, const std::string &text) const {
        testutil::write_file(path(site, ext), text);
    }
    bool has(const char *site, const char *ext) const {
        return lib_exists(path(site, ext).c_str());
    }
};

}  // namespace

// ---- The queue line ---------------------------------------------------------------------

TEST_F(QueueTest, LineFormatAndItsReader) {
    // A want of "" stands for a return of 0, where no line is made. Only a count above 0 adds the
    // f: field.
    struct Case {
        const char *why, *mid, *pos;
        int tries;
        const char *want;  // "" when no line may be made
    } cases[] = {
        {"first attempt has no retry field", "<a@x>", "comp.a:12:1:0:100:0:0", 0,
         "<a@x> comp.a:12:1:0:100:0:0\n"},
        {"a retried line carries f:", "<a@x>", "comp.a:12", 3, "<a@x> comp.a:12 f:3\n"},
        {"local post", "<local>", "#local:7", 0, "<local> #local:7\n"},
        {"blank in the id would split the line", "<a b@x>", "comp.a:1", 0, ""},
        {"line end in the position", "<a@x>", "comp.a:1\n", 0, ""},
        {"empty position", "<a@x>", "", 0, ""},
    };
    for (const Case &c : cases) {
        char out[1100];
        int n = fq_format(out, sizeof out, c.mid, c.pos, c.tries);
        // The buffer is looked at only when a length came back, since a refused line need not
        // leave a string in it.
        EXPECT_EQ(std::string(n ? out : ""), c.want) << c.why;
    }
    // 1 + 243 + 6 characters make exactly 250, the longest id accepted; one more character is
    // refused by the writer and, below, by the reader.
    std::string mid250 = "<" + std::string(243, 'm') + "@x.ex>";
    ASSERT_EQ(mid250.size(), 250u);
    char out[1100];
    EXPECT_GT(fq_format(out, sizeof out, mid250.c_str(), "g:1", 0), 0) << "250 characters fit";
    EXPECT_EQ(fq_format(out, sizeof out, (mid250 + "x").c_str(), "g:1", 0), 0);

    // The reader takes both spellings of the retry field and reports 0 tries when there is none.
    struct Read {
        const char *why, *line;
        int ok, tries;
    } reads[] = {
        {"plain", "<a@x> comp.a:1", 1, 0},
        {"written retry", "<a@x> comp.a:1 f:4", 1, 4},
        {"older queues write tries=", "<a@x> comp.a:1 tries=2", 1, 2},
        {"tabs and CR LF separate", "<a@x>\tcomp.a:1\tf:1\r\n", 1, 1},
        {"no position", "<a@x>", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const Read &r : reads) {
        QueueLine q;
        ASSERT_EQ(fq_parse(r.line, &q), r.ok) << r.why;
        if (r.ok) {
            EXPECT_EQ(q.tries, r.tries) << r.why;
        }
    }
    QueueLine q;
    // The 250-character limit is on the id alone: a position of 251 characters still parses.
    ASSERT_EQ(fq_parse(("<a@x> " + mid250 + "x f:1").c_str(), &q), 1);
    EXPECT_EQ(fq_parse((mid250 + "x comp.a:1").c_str(), &q), 0) << "an id over 250 characters";
}

// ---- Writing ----------------------------------------------------------------------------------

TEST_F(QueueTest, LinesGoToTheSitesFeedFileUntilTheRetryLimit) {
    ASSERT_EQ(load(std::string(kMe) + "site news.peer.example:119\n"), 1);
    // The dots and the colon of the site name become underscores in the file name.
    EXPECT_EQ(path("news.peer.example:119", ".feed"), work + "news_peer_example_119.feed");
    feed_send(1, "<a@x>", "comp.a:12:1:0:100:0:0", 0);
    feed_send(1, "<b@x>", "comp.a:13", 5);
    // The default limit is 5: a count of 5 is still written and 6 is not. The log line names the
    // limit, not the count passed in.
    feed_send(1, "<c@x>", "comp.a:14", 6);
    EXPECT_EQ(testutil::read_file(work + "news_peer_example_119.feed"),
              "<a@x> comp.a:12:1:0:100:0:0\n<b@x> comp.a:13 f:5\n")
        << "the fifth failure is still written, the sixth is dropped";
    EXPECT_TRUE(logged("feed: dropping after 5 attempts <c@x> comp.a:14"));

    // With the limit set to 2, a count of 3 is already too high, and the message follows the
    // setting.
    settings({"FEED_NRETRY 2"});
    feed_send(1, "<d@x>", "comp.a:15", 3);
    EXPECT_TRUE(logged("feed: dropping after 2 attempts <d@x> comp.a:15"));
}

TEST_F(QueueTest, FlushQueuesTheJobsOfFeedsThatGotLines) {
    // The entries are up = 1, mail = 2 and plain = 3. The plain one has no type: its lines are
    // written, but no job is ever expected for it.
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\nsite mail\ntype smtp\nsite plain\n"),
              1);
    feed_send(1, "<a@x>", "comp.a:1", 0);
    feed_send(3, "<b@x>", "comp.a:2", 0);
    EXPECT_EQ(take_jobs(), Lines{}) << "an NNTP job waits for the flush";
    feed_send(2, "<c@x>", "comp.a:3", 0);
    EXPECT_EQ(take_jobs(), Lines{"mail 11"}) << "an SMTP line starts its job at once";
    feed_flush();
    // Mail is queued again although its first job was already taken, because its line was written
    // since the last flush. The NNTP job comes first, as take_jobs reads them in the client's
    // order.
    EXPECT_EQ(take_jobs(), (Lines{"up 10", "mail 11"}));
    EXPECT_TRUE(logged("feed: Queued outgoing feed {up}"));
    take_jobs();
    feed_flush();
    EXPECT_EQ(take_jobs(), Lines{}) << "nothing written since: nothing happens";

    // SEND_LATER also stops the immediate job an SMTP line would start, so both feeds stay silent
    // through the writes, the flush and feed_doit_if.
    settings({"SEND_LATER true"});
    feed_send(1, "<d@x>", "comp.a:4", 0);
    feed_send(2, "<e@x>", "comp.a:5", 0);
    feed_flush();
    feed_doit_if();
    EXPECT_EQ(take_jobs(), Lines{}) << "SEND_LATER holds every job back";
    feed_doit();
    EXPECT_EQ(take_jobs(), (Lines{"up 10", "mail 11"})) << "the scheduler's start is not held back";
    EXPECT_TRUE(logged("feed: Queued outgoing NNTP {up} "));
    take_jobs();
    // SEND_LATER is still set here, so a start by name gets past it as well.
    feed_doit_name("UP");
    EXPECT_EQ(take_jobs(), Lines{"up 10"}) << "a site's start ignores case";
}

TEST_F(QueueTest, FlushsiteHandsTheBatchOver) {
    ASSERT_EQ(load(std::string(kMe) + "site peer\n"), 1);
    // An unknown site gives 0. A known site with nothing queued gives 1 and no .send file is made.
    EXPECT_EQ(feed_flushsite("nobody"), 0);
    EXPECT_EQ(feed_flushsite("peer"), 1);
    EXPECT_FALSE(has("peer", ".send"));

    feed_send(1, "<a@x>", "comp.a:1", 0);
    ASSERT_EQ(feed_flushsite("peer"), 1);
    EXPECT_EQ(queue_lines("peer", ".send"), Lines{"<a@x> comp.a:1"});
    EXPECT_FALSE(has("peer", ".feed"));

    // The sender still works on .send: .feed keeps collecting, .reque joins .send.
    feed_send(1, "<b@x>", "comp.a:2", 0);
    // The existing .send must not be replaced while its sender reads it, so only the .reque lines
    // are added at its end and the new line stays in .feed.
    put("peer", ".reque", "<old@x> comp.a:0 f:1\n");
    ASSERT_EQ(feed_flushsite("peer"), 1);
    EXPECT_EQ(queue_lines("peer", ".send"), (Lines{"<a@x> comp.a:1", "<old@x> comp.a:0 f:1"}));
    EXPECT_EQ(queue_lines("peer"), Lines{"<b@x> comp.a:2"});
    EXPECT_FALSE(has("peer", ".reque"));
    EXPECT_TRUE(logged("feed: Appending reque file"));

    // Removing .send plays the sender finishing its batch. The next hand-over then takes
    // everything gathered in .feed, the line left behind by the previous call included.
    unlink(path("peer", ".send").c_str());
    feed_send(1, "<c@x>", "comp.a:3", 0);
    ASSERT_EQ(feed_flushsite("peer"), 1);
    EXPECT_EQ(queue_lines("peer", ".send"), (Lines{"<b@x> comp.a:2", "<c@x> comp.a:3"}))
        << "the writer was closed before the rename: no line is lost";
}

// ---- Local posts ------------------------------------------------------------------------------

TEST_F(QueueTest, LocalPostsFindTheirFeed) {
    ASSERT_EQ(load(std::string(kMe) + "site plain\n"), 1);
    // The second argument picks the kind of feed looked for: 1 wants an SMTP feed for a moderated
    // post, 0 a posting or builtin one. Both return 0 when none fits, but only the first is logged
    // as a failure.
    EXPECT_EQ(feed_local("#local:1", 1), 0);
    EXPECT_TRUE(logged("Failed to find SMTP feed in newsfeeds.conf to send moderated post to"));
    EXPECT_EQ(feed_local("#local:1", 0), 0);
    EXPECT_TRUE(logged("No feed found for local post, probably ok"));
    EXPECT_STREQ(feed_smtpname(), "127.0.0.1");

    // The builtin site is listed before the posting one, so a post that lands with poster shows
    // that the type outweighs the order in the file.
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\nsite poster\ntype posting\n"
                                      "site mailer\ntype smtp\n"),
              1);
    EXPECT_EQ(feed_local("#local:2", 0), 1);
    EXPECT_EQ(feed_local("#local:3", 1), 1);
    EXPECT_EQ(queue_lines("poster"), Lines{"<local> #local:2"})
        << "a posting feed before a builtin one";
    EXPECT_EQ(queue_lines("mailer"), Lines{"<local> #local:3"});
    EXPECT_TRUE(queue_lines("up").empty());
    EXPECT_EQ(feed_smtp(), 1);
    EXPECT_STREQ(feed_smtpname(), "mailer");

    // Loading again replaces the feed table, which leaves the builtin site as the only candidate.
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\n"), 1);
    EXPECT_EQ(feed_local("#local:4", 0), 1);
    EXPECT_EQ(queue_lines("up"), Lines{"<local> #local:4"})
        << "no posting feed: the first builtin one";
}

TEST_F(QueueTest, AddmailAddsOneCleanSmtpFeed) {
    ASSERT_EQ(load(std::string(kMe) + "site peer\nmaxsize 10\n"), 1);
    // The peer's maxsize of 10 now sits in the working record; if feed_addmail built on that
    // record, the new feed would have it in place of 5000000.
    feed_cur_copy(1);  // the routing test leaves a copy of the peer in the working record
    feed_addmail();
    // Three feeds are me, peer and the added mail.
    ASSERT_EQ(feed_nfeeds(), 3);
    EXPECT_STREQ(feed_get(2)->site, "mail");
    EXPECT_EQ(feed_get(2)->smtp, 1);
    EXPECT_EQ(feed_get(2)->max, 5000000) << "nothing of the copied record is stored";
    feed_addmail();
    EXPECT_EQ(feed_nfeeds(), 3) << "an SMTP feed exists now";
}

// ---- Batch reader -----------------------------------------------------------------------------

TEST_F(QueueTest, BatchIsReadAndFinished) {
    groups({"comp.a"});
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\n"), 1);
    EXPECT_EQ(feed_start("up"), 0);
    EXPECT_TRUE(logged("No feed file, nothing to send"));
    // A site's link may not be reopened within 300 seconds of its last start; clearing the time
    // keeps that rule from refusing the next feed_start.
    feed_get(1)->last_time = 0;
    // One line for each outcome: a known group, a line with no position, a group that no longer
    // exists, and a local post. The group results are the index, a skip, -1 and -2.
    put("up", ".feed",
        "<a@x> comp.a:12:1:0:100:0:0\n"
        "garbage\n"
        "<b@x> gone.group:3 f:2\n"
        "<local> #local:9\n");
    ASSERT_EQ(feed_start("up"), 1);
    EXPECT_TRUE(has("up", ".sending"));
    EXPECT_FALSE(has("up", ".feed"));
    int g = 0, num = 0;
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(g, group_find("comp.a"));
    EXPECT_EQ(num, 12);
    // The first line has no retry field, so this is its first attempt; the next one carries f:2
    // and gives 0.
    EXPECT_EQ(feed_firsttime(), 1);
    ASSERT_EQ(feed_next(&g, &num), 1) << "a line without a position is skipped";
    EXPECT_EQ(g, -1) << "a group that is gone";
    EXPECT_EQ(num, 3);
    EXPECT_EQ(feed_firsttime(), 0);
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(g, -2);
    EXPECT_EQ(num, 9);
    // feed_next itself cleans up when it runs out of lines; feed_end is not called in this test.
    EXPECT_EQ(feed_next(&g, &num), 0);
    EXPECT_FALSE(has("up", ".sending")) << "the end of the batch removes it";
    EXPECT_FALSE(has("up", ".upto"));
}

TEST_F(QueueTest, RequeueWritesTheLineAgainWithoutTheStoreSuffix) {
    groups({"comp.a"});
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\nsite poster\ntype posting\n"), 1);
    // The three lines cover a normal retry, one already at 100 attempts and one whose group is
    // gone; only the first may reach .feed again.
    put("up", ".feed", "<a@x> comp.a:12:1:0:100:0:0\n<b@x> comp.a:13 f:100\n<c@x> gone.x:1\n");
    ASSERT_EQ(feed_start("up"), 1);
    int g, num;
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(feed_reque(0), 1);
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(feed_reque(1), 0) << "past 100 attempts the article is given up";
    EXPECT_TRUE(logged("feed: Throwing message away, sorry"));
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(feed_reque(1), 0) << "a line naming a group that is gone is not made";
    feed_end();
    // Of comp.a:12:1:0:100:0:0 only the group and number are kept, and the missing retry count
    // becomes 1.
    EXPECT_EQ(queue_lines("up"), Lines{"<a@x> comp.a:12 f:1"});

    // A local post has no group to look up, yet it must survive a requeue with its #local position
    // intact.
    put("poster", ".feed", "<local> #local:5\n");
    ASSERT_EQ(feed_start("poster"), 1);
    EXPECT_EQ(feed_posting(), 1);
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(feed_reque(1), 1);
    feed_end();
    EXPECT_EQ(queue_lines("poster"), Lines{"<local> #local:5 f:1"});
}

TEST_F(QueueTest, StoppedBatchResumesAtItsCheckpoint) {
    groups({"comp.a"});
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\n"), 1);
    std::string text;
    for (int i = 1; i <= 5; i++)
        text += "<" + std::to_string(i) + "@x> comp.a:" + std::to_string(i) + "\n";
    put("up", ".feed", text);
    ASSERT_EQ(feed_start("up"), 1);
    int g, num;
    for (int i = 0; i < 3; i++) ASSERT_EQ(feed_next(&g, &num), 1);
    feed_end();
    // Three lines were read, but the third was still in hand, so the checkpoint counts only the
    // two that were dealt with.
    EXPECT_EQ(testutil::read_file(path("up", ".upto")), "2\n");
    EXPECT_TRUE(has("up", ".sending"));

    EXPECT_EQ(feed_start("up"), 0) << "a second start within 300 seconds is refused";
    EXPECT_TRUE(logged("Won't reopen link to {up} for "));
    // New lines arrive while the old batch is still in .sending; the resumed start must finish
    // that batch before it touches them.
    put("up", ".feed", "<new@x> comp.a:9\n");
    feed_doit();  // the scheduler's start allows it again
    ASSERT_EQ(feed_start("up"), 1);
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(num, 3) << "the line in hand at the stop is read again";
    // feed_doit queued a job for this site; it is dropped here so that the check below sees only
    // the one made at the end of the batch.
    take_jobs();
    while (feed_next(&g, &num)) {
    }
    EXPECT_FALSE(has("up", ".sending"));
    EXPECT_EQ(queue_lines("up"), Lines{"<new@x> comp.a:9"}) << "lines that came meanwhile wait";
    EXPECT_EQ(take_jobs(), Lines{"up 10"}) << "and get a job of their own";

    // The stopped state is built by hand this time, and last_time is cleared in place of a call to
    // feed_doit.
    put("up", ".sending", text);
    put("up", ".upto", "0\n");
    feed_get(1)->last_time = 0;
    ASSERT_EQ(feed_start("up"), 1);
    ASSERT_EQ(feed_next(&g, &num), 1);
    EXPECT_EQ(num, 1) << "a checkpoint of 0 sends the whole batch again";
    feed_end();
}

// A line put back for a later job is handled as far as this batch goes: the
// batch resumed after a stop and the job for the requeued lines offer it once
// between them, also when the server dies right after the requeue.
TEST_F(QueueTest, RequeuedLineIsOfferedOnce) {
    groups({"comp.a"});
    ASSERT_EQ(load(std::string(kMe) + "site up\ntype builtin\n"), 1);
    struct Case {
        const char *why;
        int lines_before;  // lines read and sent before the one put back
        bool dies;         // the server is killed right after the requeue
    };
    // With 2 lines before, articles 1 and 2 are sent, 3 is put back and 4 is never reached, so
    // each batch holds lines_before + 2 lines.
    const Case cases[] = {
        {"refused offer ends the job", 0, false},
        {"refused offer after others", 2, false},
        {"server killed after the requeue", 1, true},
        {"killed after a periodic checkpoint", 10, true},
    };
    for (const Case &c : cases) {
        // The files and the last start time are cleared, since the cases share one site and would
        // otherwise resume each other's batches.
        for (const char *ext : {".feed", ".sending", ".upto"}) unlink(path("up", ext).c_str());
        std::string text;
        for (int i = 1; i <= c.lines_before + 2; i++)
            text += "<" + std::to_string(i) + "@x> comp.a:" + std::to_string(i) + "\n";
        put("up", ".feed", text);
        feed_get(1)->last_time = 0;
        ASSERT_EQ(feed_start("up"), 1) << c.why;
        int g, num;
        // This reads one line more than lines_before, which leaves the line to be put back in
        // hand.
        for (int i = 0; i <= c.lines_before; i++) ASSERT_EQ(feed_next(&g, &num), 1) << c.why;
        ASSERT_EQ(feed_reque(0), 1) << c.why;  // a 436 to the offer: the rest waits
        if (c.dies) {
            // What a restart finds: the files as they are now, no orderly stop.
            std::string sending = testutil::read_file(path("up", ".sending"));
            // Both files are saved before feed_end and put back after it, because an orderly end
            // writes its own checkpoint. Only the state in memory is closed that way.
            std::string upto = testutil::read_file(path("up", ".upto"));
            feed_end();
            put("up", ".sending", sending);
            put("up", ".upto", upto);
        } else {
            feed_end();
        }
        std::map<int, int> offers;
        // Two jobs are enough: one finishes the resumed batch and one takes the requeued line. The
        // third finds nothing and breaks off; a line offered twice would show in the counts.
        for (int job = 0; job < 3; job++) {
            feed_doit();  // the administrator's reque
            if (!feed_start("up")) break;
            while (feed_next(&g, &num)) offers[num]++;
        }
        // Only the line put back and the one after it are checked; the count for lines sent
        // earlier is left open.
        for (int i = c.lines_before + 1; i <= c.lines_before + 2; i++)
            EXPECT_EQ(offers[i], 1) << c.why << ": article " << i;
    }
}

// ---- Queue size -----------------------------------------------------------------------------

TEST_F(QueueTest, QueueSizeAndItsDeletion) {
    ASSERT_EQ(load(std::string(kMe) + "site peer\n"), 1);
    EXPECT_EQ(feed_filesz(1), 0) << "missing files add nothing";
    put("peer", ".feed", std::string(100, 'x'));
    put("peer", ".send", std::string(50, 'x'));
    put("peer", ".sending", std::string(25, 'x'));
    put("peer", ".wat", std::string(5, 'x'));
    put("peer", ".reque", "kept\n");
    // 100 + 50 + 25 + 5 bytes; the 5 bytes of .reque are not counted, and feed_del below spares
    // that file too.
    EXPECT_EQ(feed_filesz(1), 180);
    // At 180 bytes the queue is far below the limit in the message, so feed_del deletes without
    // comparing sizes itself. The peer sets no pending_max, so 10000000 is the default.
    feed_del(1);
    EXPECT_TRUE(
        logged("Deleting files that have exceeded PENDING_MAX setting in newsfeeds.conf 10000000"));
    for (const char *ext : {".feed", ".send", ".sending", ".wat"})
        EXPECT_FALSE(has("peer", ext)) << ext;
    EXPECT_TRUE(has("peer", ".reque"));
}
