// Tests of IHAVE, CHECK, TAKETHIS, XREPLIC and the C_IHAVE collector
// (server/intake/transit.cpp) on a channel of the real connection layer, through
// the real pipeline, store, history and group table.
#include "server/intake/transit.h"

#include <string>

#include "lib/date.h"

#include "lib/msglog.h"
#include "server/auth/auth.h"
#include "server/proc/proc.h"
#include "tests/server/pipe_fixture.h"

namespace {
// Plays a feeding peer against the transfer commands and compares each answer byte for byte, then
// looks at the store, the history and the log for what the transfer left behind. IHAVE and XREPLIC
// take two steps, an offer and then the text once this 335 answer has come, while TAKETHIS sends
// command and text together and is answered after the end mark. Pauses, disk space, settings and
// the clock are state shared by all channels, so a test that changes them for one step has to put
// them back before the next.
const char kSend335[] = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";

class Transit : public PipeTest {
protected:
    void SetUp() override {
        PipeTest::SetUp();
    }
    // The guard's two kinds of refusal: a pause and a full disk.
    static void pause(int on) { cmd_pause(on, on ? "testing" : ""); }
    // Turning it on sets the paused state directly, without filling a disk. Turning it off has the
    // space measured again, so it relies on the real disk having room under the current settings.
    static void disk_full(int on) {
        if (on) lib_setpaused();
        else lib_recheck_space();
    }
    // The text is sent only after the 335 answer. After a refusal the channel still expects
    // commands and would read article lines as such, so the refusal itself is returned.
    std::string ihave(FeedPeer &p, const std::string &mid, const std::string &a) {
        std::string r = p.ask("ihave " + mid);
        if (r != kSend335) return r;
        return p.send_article(a);
    }
    // No answer is awaited between the command and the text, so even a refusal is read only after
    // the whole article has gone out.
    std::string takethis(FeedPeer &p, const std::string &mid, const std::string &a) {
        return p.send_article("takethis " + mid + "\r\n" + a);
    }
};

TEST_F(Transit, InvalidMid) {
    struct Case {
        std::string mid;
        const char *reason;
    };
    // The length limit counts the brackets: 248 letters make an id of 250 characters, which
    // passes, and 249 make 251, which does not. The position in the bracket message counts from 1,
    // so the early bracket in <a>b> is the 3rd character. A null reason marks a valid id.
    const Case cases[] = {
        {"<ok@x>", nullptr},
        {"ok@x>", "Missing opening angle bracket"},
        {"<no-close@x", "Closing angle bracket missing"},
        {"<a>b>", "Closing angle bracket at 3th char of MID"},
        {"<" + std::string(248, 'a') + ">", nullptr},
        {"<" + std::string(249, 'a') + ">", "MessageID is too long"},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that a reason left by the case before cannot satisfy the
        // comparison.
        char reason[200] = "";
        EXPECT_EQ(invalid_mid(c.mid.c_str(), reason), c.reason ? 1 : 0) << c.mid;
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason) << c.mid;
        }
    }
}

// The answers to an offer, before any article text.
TEST_F(Transit, Offers) {
    hist_add("<known@x>", now_date().c_str(), "", "misc.test/2");
    FeedPeer feed, reader("10.0.0.2");
    std::string r = reader.host();
    struct Case {
        const char *why;
        FeedPeer *peer;
        int paused, space;
        std::string line, want;
    };
    // The same obstacle gets a different code by command: a pause or a full disk is 436 for IHAVE
    // but 431 for CHECK, and a known article 435 or 438. The texts are compared whole, down to the
    // blank that some have before the line end.
    const Case cases[] = {
        {"new article", &feed, 0, 1, "ihave <new@x>", kSend335},
        {"known article", &feed, 0, 1, "ihave <known@x>", "435 article not wanted - do not send it\r\n"},
        {"no closing bracket", &feed, 0, 1, "ihave <open@x", "435 article not wanted - Closing angle bracket missing\r\n"},
        {"no feed right", &reader, 0, 1, "ihave <new@x>", "480 transfer permission denied (" + r + ")\r\n"},
        {"paused", &feed, 1, 1, "ihave <new@x>", "436 Sorry Paused (testing) \r\n"},
        {"disk full", &feed, 0, 0, "ihave <new@x>", "436 sorry disk full - try again later\r\n"},
        {"new article", &feed, 0, 1, "check <new2@x>", "238 <new2@x> not here, please send it to me\r\n"},
        {"known article", &feed, 0, 1, "check <known@x>", "438 <known@x> already have it\r\n"},
        {"bad id", &feed, 0, 1, "check bad@x>", "438 bad@x> article not wanted - Missing opening angle bracket\r\n"},
        {"no feed right", &reader, 0, 1, "check <new@x>", "480 transfer permission denied (" + r + ") \r\n"},
        {"paused", &feed, 1, 1, "check <new@x>", "431 Sorry Paused (testing) \r\n"},
        {"disk full", &feed, 0, 0, "check <new@x>", "431 <new@x> try again later (disk full) \r\n"},
    };
    for (const Case &c : cases) {
        pause(c.paused);
        disk_full(!c.space);
        EXPECT_EQ(c.peer->ask(c.line), c.want) << c.why << ": " << c.line;
        // Both obstacles are lifted before an opened transfer is ended, so neither reaches the
        // empty article or the next row.
        pause(0);
        disk_full(0);
        if (c.want == kSend335) c.peer->send_article("");  // ends the transfer it opened
    }
    EXPECT_TRUE(logged("Transfer permission denied for {" + r + "}"));
}

TEST_F(Transit, CheckOfAnIdOfferedOnAnotherChannel) {
    FeedPeer one, two;
    // The 238 answer claims the id for the first channel. The second is then told that the article
    // is here, though no text has arrived yet, which keeps two peers from sending the same one.
    EXPECT_EQ(one.ask("check <twice@x>"), "238 <twice@x> not here, please send it to me\r\n");
    EXPECT_EQ(two.ask("check <twice@x>"), "438 <twice@x> already have it\r\n");
}

TEST_F(Transit, CheckSecondRefusesEveryOtherOffer) {
    settings({"CHECK_SECOND true"});
    FeedPeer feed;
    std::string got;
    // The four ids differ, so the 438 answers come from the setting and not from duplicates. Only
    // the code and its blank are kept, four characters per answer.
    for (int i = 0; i < 4; i++) got += feed.ask("check <s" + std::to_string(i) + "@x>").substr(0, 4);
    EXPECT_EQ(got, "438 238 438 238 ");
}

TEST_F(Transit, IhaveTransfer) {
    FeedPeer feed;
    std::string a = simple("<t1@x>", "misc.test") + "..dot line\r\n. \r\n";
    EXPECT_EQ(ihave(feed, "<t1@x>", a), "235 article transferred ok\r\n");
    EXPECT_EQ(chan_getstate(feed.ch), C_CMD);
    EXPECT_NE(newest("misc.test").find("..dot line\r\n. \r\n"), std::string::npos)
        << "lines that only begin with a dot are article text";
    // The repeat is already refused at the offer, so the helper sends no text; the unknown group
    // in the next transfer shows only once the article has been read, hence 437 instead of 435.
    EXPECT_EQ(ihave(feed, "<t1@x>", a), "435 article not wanted - do not send it\r\n");
    EXPECT_EQ(ihave(feed, "<t2@x>", simple("<t2@x>", "no.such")),
              "437 article rejected - do not try again (No newsgroups matched {no.such})\r\n");
}

TEST_F(Transit, IhaveRefusalsAfterTheText) {
    FeedPeer feed;
    {
        // The inner block limits the full disk to this one transfer. The answer is 436, which
        // invites another try, unlike the final 437 of the refusals below.
        FullDisk full(dir);  // collected whole, then the store's write fails
        EXPECT_EQ(ihave(feed, "<f1@x>", simple("<f1@x>", "misc.test")), "436 transfer failed - try again later\r\n");
    }
    settings({"FILTER_CMD " + filter_script(dir)});
    // The answer must be in place before filter_init and the transfer, as the filter script is
    // what supplies it.
    filter_answer(dir, 500);  // a refusal marked silent
    filter_init();
    EXPECT_EQ(ihave(feed, "<spam@x>", simple("<spam@x>", "misc.test")),
              "437 article rejected - do not try again (Spam rejection)\r\n");
    // The setting is dropped and the filter closed, so that the next article is judged by the
    // pipeline and not refused as spam again.
    settings({});
    filter_close();
    EXPECT_EQ(is_silent(), 0) << "the mark is used up";
    // A bare LF inside a run of body lines reaches the pipeline as it came.
    std::string naked = simple("<naked@x>", "misc.test") + "bare\nline\r\n";
    EXPECT_EQ(ihave(feed, "<naked@x>", naked),
              "437 article rejected - do not try again (Item contains naked 'cr' or 'lf' characters)\r\n");
}

TEST_F(Transit, OversizedAndCutArticlesAreRefusedWhole) {
    FeedPeer feed;
    settings({"ITEM_MAX 2000"});
    // The single line of 3000 letters already passes the limit of 2000. The line after it must be
    // swallowed too, or it would be answered as a command of its own.
    std::string big = simple("<big@x>", "misc.test") + std::string(3000, 'x') + "\r\n" + "more\r\n";
    EXPECT_EQ(ihave(feed, "<big@x>", big), "437 article rejected - do not try again, too BIG\r\n");
    EXPECT_TRUE(logged("reject: Article exceeded ITEM_MAX size"));
    EXPECT_EQ(takethis(feed, "<big2@x>", big), "439 <big2@x> transfer failed - do not try again later\r\n");

    settings({});
    // Lines longer than the line layer keeps reach the collector cut.
    std::string cut = simple("<cut@x>", "misc.test") + std::string(40000, 'y') + "\r\nrest\r\n";
    EXPECT_EQ(ihave(feed, "<cut@x>", cut), "437 article rejected - do not try again, too BIG\r\n");
    EXPECT_EQ(takethis(feed, "<cut2@x>", cut), "439 <cut2@x> transfer failed - do not try again later\r\n");
    // Neither the store nor the history may keep a trace of a cut article, otherwise a complete
    // copy offered later would be turned away as known.
    EXPECT_EQ(copies(), 0);
    EXPECT_FALSE(known("<cut@x>"));
    EXPECT_EQ(ihave(feed, "<ok@x>", simple("<ok@x>", "misc.test")), "235 article transferred ok\r\n")
        << "the channel goes on with the next transfer";
}

TEST_F(Transit, StalledTransferEndsWithTheTimeOutAnswer) {
    settings({"IHAVE_TIMEOUT 1"});
    FeedPeer feed;
    ASSERT_EQ(feed.ask("ihave <stall@x>"), kSend335);
    feed.send("Message-ID: <stall@x>\r\n");
    // Moving the clock 2 s on passes the 1 s limit without waiting, and the purge is called by
    // hand to find the stalled transfer. Its answer comes although the peer never sent the end
    // mark.
    lib_clock_shift(2);
    chan_purge_ihave();
    EXPECT_EQ(feed.replies(), "437 article rejected - do not try again, (timeout)\r\n");
    EXPECT_EQ(copies(), 0);
}

TEST_F(Transit, TakethisAnswersCarryTheMessageId) {
    FeedPeer feed, reader("10.0.0.2");
    EXPECT_EQ(takethis(feed, "<s1@x>", simple("<s1@x>", "misc.test")), "239 <s1@x> article transferred ok\r\n");
    EXPECT_EQ(takethis(feed, "<s1@x>", simple("<s1@x>", "misc.test")),
              "439 <s1@x> transfer failed - do not try again later (Already in history file)\r\n");
    {
        // A failed save is answered with 431, so the peer may try again; the duplicate above gets
        // 439, which is final.
        FullDisk full(dir);
        EXPECT_EQ(takethis(feed, "<s2@x>", simple("<s2@x>", "misc.test")),
                  "431 <s2@x> transfer failed - try again later (Save failed)\r\n");
    }
    pause(1);
    EXPECT_EQ(feed.ask("takethis <s3@x>"), "") << "the pause is answered once the whole article is read";
    EXPECT_EQ(feed.send_article(simple("<s3@x>", "misc.test")), "431 Sorry Paused (testing) \r\n");
    EXPECT_EQ(chan_getstate(feed.ch), C_CMD);
    pause(0);
    EXPECT_EQ(takethis(reader, "<s4@x>", simple("<s4@x>", "misc.test")),
              "480 transfer permission denied (" + reader.host() + ")\r\n");
}

TEST_F(Transit, PipelinedStreamGetsOneAnswerPerRequestInOrder) {
    FeedPeer feed;
    std::string batch, want;
    for (int i = 0; i < 100; i++) {
        std::string mid = "<p" + std::to_string(i) + "@x>";
        // The end mark is written out here because the batch goes through send_all as raw bytes.
        // Each CHECK claims its id just before the TAKETHIS on the same channel, which must still
        // be accepted.
        batch += "check " + mid + "\r\ntakethis " + mid + "\r\n" + simple(mid, "misc.test") + ".\r\n";
        want += "238 " + mid + " not here, please send it to me\r\n239 " + mid + " article transferred ok\r\n";
    }
    feed.send_all(batch);
    std::string got = feed.replies();
    // One round need not handle the whole batch, so the channel is pumped until enough bytes have
    // come, at most 50 times. The comparison of the full text then proves the order as well as the
    // number of answers.
    for (int i = 0; i < 50 && got.size() < want.size(); i++) {
        feed.pump();
        got += feed.replies();
    }
    EXPECT_EQ(got, want);
}

TEST_F(Transit, XreplicFilesUnderTheGivenList) {
    FeedPeer feed;
    EXPECT_EQ(feed.ask("xreplic misc.test:50,alt.test:7"), kSend335);
    EXPECT_EQ(feed.send_article(simple("<r1@x>", "misc.test,alt.test")), "235 article transferred ok\r\n");
    // The article is filed under the numbers from the list, not the next free ones. The following
    // IHAVE gets 51 in misc.test, one past the 50 given here.
    EXPECT_EQ(hist_groups("<r1@x>"), "misc.test/50 alt.test/7");
    EXPECT_EQ(ihave(feed, "<r2@x>", simple("<r2@x>", "misc.test")), "235 article transferred ok\r\n");
    EXPECT_EQ(hist_groups("<r2@x>"), "misc.test/51") << "the next IHAVE starts with an empty list";
    cmd_pause_ihave(1, "ihave only");
    EXPECT_EQ(feed.ask("xreplic misc.test:60"), kSend335) << "the IHAVE-only pause lets XREPLIC through";
    // The 335 above opened a transfer, so an article has to follow before the channel takes the
    // CHECK as a command.
    EXPECT_EQ(feed.send_article(simple("<r3@x>", "misc.test")), "235 article transferred ok\r\n");
    EXPECT_EQ(feed.ask("check <r4@x>"), "431 Sorry Paused (ihave only) \r\n");
    cmd_pause_ihave(0, "");
    pause(1);
    EXPECT_EQ(feed.ask("xreplic misc.test:60"), "436 Sorry Paused (testing) \r\n");
}

TEST_F(Transit, ThreadedForms) {
    FeedPeer feed;
    char answer[kTransitAnswer];
    // These forms write their answer into the caller's buffer instead of sending it on the
    // channel, so nothing is read from the peer here.
    ncmd_check_result(feed.ch, "<th1@x>", answer);
    EXPECT_STREQ(answer, "238 <th1@x> not here, please send it to me\r\n");
    EXPECT_EQ(ncmd_ihave_result(feed.ch, "<th1@x>", answer), 1);
    EXPECT_STREQ(answer, kSend335);
    String a = str_new();
    std::string text = simple("<th1@x>", "misc.test");
    str_copys(a, text.data(), static_cast<int>(text.size()));
    // The last argument picks the answers of IHAVE (235, 437) or TAKETHIS (239, 439); the one
    // before it reports an article that was too big.
    ncmd_item_suck(feed.ch, "<th1@x>", a, answer, 0, 1);
    EXPECT_STREQ(answer, "235 <th1@x> article transferred ok\r\n");
    EXPECT_EQ(ncmd_ihave_result(feed.ch, "<th1@x>", answer), 0);
    EXPECT_STREQ(answer, "435 already have it\r\n");
    // The text is copied in again, so the repeat does not depend on what the first call left in
    // the string.
    str_copys(a, text.data(), static_cast<int>(text.size()));
    ncmd_item_suck(feed.ch, "<th1@x>", a, answer, 0, 0);
    EXPECT_STREQ(answer, "439 <th1@x> transfer failed - do not try again later (Already in history file)\r\n");
    ncmd_item_suck(feed.ch, "<th2@x>", a, answer, 1, 0);
    EXPECT_STREQ(answer, "439 <th2@x> transfer failed item too big\r\n");
    ncmd_item_suck(feed.ch, "<th2@x>", a, answer, 1, 1);
    EXPECT_STREQ(answer, "437 transfer failed item too big\r\n");
    str_free(a);
}
}  // namespace

namespace {
// The guard's time for the test below, moved by hand so that two minutes pass at once.
time_t guard_now;
time_t guard_clock() { return guard_now; }

// A full disk refuses transfers until the guard measures again and finds room.
TEST_F(Transit, GuardResumesWhenSpaceReturns) {
    guard_now = time(nullptr);
    space_setclock(guard_clock);
    // No ordinary disk meets this minimum, so the measurement that follows finds too little room
    // and stops the transfers.
    settings({"SPOOL_MIN 999999999"});
    lib_recheck_space();
    FeedPeer feed;
    EXPECT_EQ(feed.ask("ihave <g@x>"), "436 sorry disk full - try again later\r\n");
    // The lower minimum alone changes nothing: at 119 s the earlier result still stands, and at
    // 120 s the offer itself brings a new measurement that lets the article in.
    settings({});
    guard_now += 119;
    EXPECT_EQ(feed.ask("ihave <g@x>"), "436 sorry disk full - try again later\r\n") << "the kept answer";
    guard_now += 1;
    EXPECT_EQ(ihave(feed, "<g@x>", simple("<g@x>", "misc.test")), "235 article transferred ok\r\n");
    EXPECT_TRUE(logged("lib: Restarting feeds"));
    // Takes the test's clock out again, or the guard would go on reading a time that no longer
    // moves.
    space_setclock(nullptr);
}
}  // namespace
