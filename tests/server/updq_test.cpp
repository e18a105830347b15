// Tests of the update queue (order of taking, duplicates, front inserts,
// SUCK_DISABLE, capacity, retry waits, the reader's report) and the
// background command queue.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/str.h"
#include "server/fetch/pull.h"
#include "tests/server/fetch_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Feeds jobs into the update queue by name, priority and site number, and reads them back as text
// with drain or suck_showque. The set-up gives two sites with separate patterns, comp.* for site 0
// and alt.* for site 1, and four groups of which local.only fits neither, so the site chosen for a
// group can be told from the drained text. The queue, the client's state and the sites are shared
// through the fixture and fs, so a test that needs other sites calls sites again before it queues.
// The last test leaves the update queue and drives the command queue, which cmdq_do empties one
// command at a time.
class Updq : public FetchTest {
protected:
    void SetUp() override {
        FetchTest::SetUp();
        sites({"NNTP_FEEDER news0.example comp.*", "NNTP_SUCK2 news1.example alt.*"});
        load(
            "comp.a 0 1 y c 0 0 0 0 0 0 1 0 0\ncomp.b 0 1 y c 0 0 0 0 0 0 2 0 0\n"
            "alt.x 0 1 y c 0 0 0 0 0 0 3 0 0\nlocal.only 0 1 y c 0 0 0 0 0 0 4 0 0\n");
    }
};

TEST_F(Updq, EntriesAreTakenJobsFirstThenReadersThenTheOldest) {
    // A duplicate is answered with 1 just like a real insert, so the return value tells refusal
    // but not whether an entry was made. The length of 5 after six calls is what shows the
    // duplicate.
    EXPECT_EQ(suck_queue_feed("comp.a", kPriFetch, 0), 1);
    EXPECT_EQ(suck_queue_feed("comp.a", kPriFetch, 0), 1);
    EXPECT_EQ(suck_queue_feed("comp.a", kPriFetch, 1), 1) << "another site is another entry";
    EXPECT_EQ(suck_queue_feed("mailsite", kPriSmtp, 0), 1);
    EXPECT_EQ(suck_queue_feed("comp.b", kPriReader, 0), 1);
    EXPECT_EQ(suck_queue_feed("peer", kPriNntp, 0), 1);
    EXPECT_EQ(suck_quelen(), 5) << "the duplicate of the same site is not added";
    // The nntp job was fed last and still leaves first, then the reader's comp.b. The smtp job
    // passes both comp.a entries although it came after them, so priority outranks age; the two
    // comp.a entries tie and leave in the order they were fed.
    EXPECT_EQ(drain(), (Lines{"peer nntp 0", "comp.b group 0", "mailsite smtp 0", "comp.a group 0",
                              "comp.a group 1"}));
    EXPECT_EQ(suck_getnext(), nullptr);
}

// An update of site 0 queues its cached groups and, until the site's list
// was taken with the NNTP_FEEDER line in force, asks for the list too.
TEST_F(Updq, AnUpdateTakesTheGroupListUntilTakenWithTheLineInForce) {
    auto update = [&] {
        // Both flags are cleared first, so that a true result can come from this call alone and
        // not from an earlier update.
        fs.sched_update = fs.inlist = 0;
        suck_update_cached();
        return fs.sched_update && fs.inlist && fs.get_n == 0;
    };
    EXPECT_TRUE(update()) << "not taken since the start";
    EXPECT_EQ(drain(), (Lines{"comp.a group 0", "comp.b group 0"})) << "the cached groups as well";
    // Puts the client in the state after a finished list: fs.listed holds the site's line without
    // its NNTP_FEEDER keyword, and the text must match for the list to count as taken.
    snprintf(fs.listed, sizeof fs.listed, "%s", "news0.example comp.*");
    EXPECT_FALSE(update()) << "taken with this line";
    EXPECT_EQ(drain(), (Lines{"comp.a group 0", "comp.b group 0"}));
    // The host is the same, but the added misc.* makes the line differ from fs.listed, and that is
    // enough to ask for the list again.
    sites({"NNTP_FEEDER news0.example comp.*,misc.*", "NNTP_SUCK2 news1.example alt.*"});
    EXPECT_TRUE(update()) << "the line changed";
    sites({});
    EXPECT_FALSE(update()) << "no site 0";
}

TEST_F(Updq, FrontInsertReplacesTheEntryOfTheSameSite) {
    suck_queue_feed("comp.a", kPriFetch, 0);
    suck_queue_feed("comp.b", kPriFetch, 0);
    // comp.b already waits in second place. The front insert moves it to the head instead of
    // adding a third entry, so the length stays 2 and comp.a slides to index 1.
    suck_queue_feed_pri("comp.b", kPriFetch, 0);
    EXPECT_EQ(suck_quelen(), 2);
    EXPECT_STREQ(suck_showque(0), "  Group comp.b    pending (news0.example)\r\n");
    EXPECT_STREQ(suck_showque(1), "  Group comp.a    pending (news0.example)\r\n");
    // An index past the last entry gives an empty string, not a null pointer, so a caller can list
    // entries until the text is empty.
    EXPECT_STREQ(suck_showque(2), "");
}

TEST_F(Updq, SuckDisableDropsFetchesButNotTransmitJobs) {
    sites({"NNTP_FEEDER news0.example comp.*", "SUCK_DISABLE true"});
    suck_queue_feed("comp.a", kPriFetch, 0);
    suck_queue_feed("comp.b", kPriReader, 0);
    suck_queue_feed("peer", kPriNntp, 0);
    // Both the plain fetch and the reader's request are gone, whatever their priority. Looking at
    // the drained text leaves open whether they are refused on entry or passed over on taking.
    EXPECT_EQ(drain(), Lines{"peer nntp 0"});
}

TEST_F(Updq, AFullQueueRefusesAndSaysSo) {
    size(12);  // room for two entries: the table's capacity less ten
    EXPECT_EQ(suck_queue_feed("a", kPriNntp, 0), 1);
    EXPECT_EQ(suck_queue_feed("b", kPriNntp, 0), 1);
    // Both ways in must refuse with 0 when full; the front insert may not push out an entry that
    // is already waiting.
    EXPECT_EQ(suck_queue_feed("c", kPriNntp, 0), 0);
    EXPECT_EQ(suck_queue_feed_pri("c", kPriNntp, 0), 0);
    EXPECT_EQ(suck_quelen(), 2);
    EXPECT_TRUE(logged("fatal: Too many groups in update queue, panic"));
    size(1000);
}

TEST_F(Updq, ANntpJobWaitingToRetryIsSkipped) {
    suck_queue_feed("peer", kPriNntp, 0);
    suck_queue_feed("comp.a", kPriReader, 0);
    // The retry wait is kept by name: peer is marked, and asking about other still gives 0.
    suck_trylater("peer");
    EXPECT_EQ(suck_dontretry("peer"), 1);
    EXPECT_EQ(suck_dontretry("other"), 0);
    EXPECT_EQ(drain(), (Lines{"comp.a group 0", "peer nntp 0"}))
        << "the reader first; the job is still taken when nothing else is left";
    EXPECT_TRUE(logged("Skipping {peer} until retry time is up"));
}

TEST_F(Updq, AReaderRequestGoesToTheSiteThatCarriesTheGroup) {
    // The caller names no site; it is found from the group. alt.x fits site 1 and comp.a site 0,
    // local.only is in the table but fits no site, and no.such is not in the table, so two of the
    // four requests become entries.
    suck_queue_anyonex("alt.x", kPriReader, __FILE__, __LINE__);
    suck_queue_anyonex("comp.a", kPriReader, __FILE__, __LINE__);
    suck_queue_anyonex("local.only", kPriReader, __FILE__, __LINE__);
    suck_queue_anyonex("no.such", kPriReader, __FILE__, __LINE__);
    EXPECT_EQ(drain(), (Lines{"alt.x group 1", "comp.a group 0"}));
    EXPECT_TRUE(logged("Cannot find site to suck (local.only) from."));
}

TEST_F(Updq, PullModeTakesTheGroupOffTheClientsQueue) {
    // PULL2 belongs to NNTP_SUCK2, which the calls below address as site 1. Site 0 has no such
    // line and keeps using the client's queue.
    sites({"NNTP_FEEDER news0.example comp.*", "NNTP_SUCK2 news1.example alt.*", "PULL2 con=2"});
    pull_init();
    suck_queue_anyonex("alt.x", kPriReader, __FILE__, __LINE__);
    suck_queue_anyonex("comp.a", kPriReader, __FILE__, __LINE__);
    EXPECT_EQ(drain(), Lines{"comp.a group 0"});
    // Starts at a value no group has, so the match below must have been set by pull_next.
    int g = -1;
    ASSERT_EQ(pull_next(&g, pull_site(1)), 1);
    EXPECT_EQ(g, group_find("alt.x"));
    // The group was handed out once and is off the pull list.
    EXPECT_EQ(pull_next(&g, pull_site(1)), 0);
}

TEST_F(Updq, TheReadersReportHidesOtherReadersGroups) {
    suck_queue_feed("comp.a", kPriReader, 0);
    suck_queue_feed("comp.b", kPriReader, 0);
    String s = str_new();
    // The reader asking is on comp.b, so that name stays readable, while comp.a is replaced by a
    // fixed placeholder name.
    suck_queue_hide(s, group_find("comp.b"));
    std::string hidden(str_s(s), str_len(s));
    EXPECT_NE(hidden.find("    Group other.users.request    pending \r\n"), std::string::npos)
        << hidden;
    EXPECT_NE(hidden.find("    Group comp.b    pending \r\n"), std::string::npos) << hidden;
    EXPECT_EQ(hidden.find("comp.a"), std::string::npos) << hidden;
    // The string is used a second time and must be emptied, since the full report has to start at
    // position 0 for the header check.
    str_setlen(s, 0);
    suck_queue_show(s);
    std::string full(str_s(s), str_len(s));
    EXPECT_EQ(full.rfind("Contents of VOPAL group fetching queue, 2 entries:\r\n", 0), 0u) << full;
    EXPECT_NE(full.find("    Group comp.a    pending \r\n"), std::string::npos) << full;
    str_free(s);
}

TEST_F(Updq, BusyTextFollowsTheClientsState) {
    EXPECT_STREQ(suck_isbusy(), "181 VOPAL is not busy\r\n");
    // Leaving idle succeeds once; a second job is turned away until the state is set back to
    // F_IDLE, which is accepted from a busy state too.
    ASSERT_EQ(suck_setstate(F_LIST), 1);
    EXPECT_EQ(suck_setstate(F_EXPIRE), 0) << "only an idle client takes a new state";
    EXPECT_STREQ(suck_isbusy(), "481 VOPAL is still busy\r\n");
    EXPECT_EQ(suck_update_names(1), 0) << "busy";
    EXPECT_EQ(suck_setstate(F_IDLE), 1);
    EXPECT_EQ(suck_update_names(1), 1);
    EXPECT_EQ(fs.donames, 1);
}

TEST_F(Updq, CommandQueueHoldsAHundredAndRunsThemInOrder) {
    // cmdq_add returns the number of commands waiting, so the calls give 1, 2 and so on up to
    // kCmdqMax.
    for (int i = 0; i < kCmdqMax; i++) EXPECT_EQ(cmdq_add("update 1"), i + 1);
    // A refused command returns the same number as the last one that fitted. The log line is what
    // tells the two apart.
    EXPECT_EQ(cmdq_add("getgroups 1"), kCmdqMax);
    EXPECT_TRUE(logged("Cannot add to cmd que getgroups 1"));
    EXPECT_STREQ(cmdq_name(0), "update 1");
    // An index equal to the count is already out of range and gives a fixed text instead of a null
    // pointer.
    EXPECT_STREQ(cmdq_name(kCmdqMax), "thats most strange");
    while (cmdq_pop()) {
    }
    cmdq_add("Frobnicate now");
    suck_update_groups_nq(1);
    // An unknown command is logged and used up, and the result is still 1. It must not block the
    // getgroups command queued behind it.
    EXPECT_EQ(cmdq_do(), 1);
    EXPECT_TRUE(logged("Unknown que'd command (Frobnicate now)"));
    EXPECT_EQ(cmdq_do(), 1);
    EXPECT_EQ(fs.get_n, 1) << "getgroups 1 asks for site 1's list";
    EXPECT_EQ(cmdq_do(), 0) << "empty";
}

}  // namespace
