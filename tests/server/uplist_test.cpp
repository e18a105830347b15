// Tests of the upstream group list: collecting the LIST answer, new groups
// (only those the local feed and the site take, numbered from the
// upstream's first article), moderation flags, cached groups with new
// articles queued, trims to the list and to a group file.
#include "server/fetch/uplist.h"

#include <string>

#include "lib/str.h"
#include "tests/server/fetch_fixture.h"

namespace {

// Gives the list code upstream LIST lines and checks what becomes of the group table, the update
// queue and the log. Single lines go straight to gen_line; whole answers go through received,
// which fills fs.newlist by way of suck_getlist, and do_trim or do_names then works through that
// list. Group files take a separate path through trim_file. The table starts with two cached comp
// groups that site 0 carries, an uncached alt.here outside its patterns, and control, so a wrong
// deletion or a wrong fetch shows up in a known group.
class Uplist : public FetchTest {
protected:
    void SetUp() override {
        FetchTest::SetUp();
        me_groups("comp.*,alt.*,control,control.cancel");
        sites({"NNTP_FEEDER news0.example comp.*"});
        load(
            "comp.old 20 11 y c 15 0 10 0 0 0 1 0 0\ncomp.seen 20 11 y c 20 0 10 0 0 0 2 0 0\n"
            "alt.here 5 1 y n 0 0 5 0 0 0 3 0 0\ncontrol 0 1 y n 0 0 0 0 0 0 4 0 0\n");
    }
    // The list as the client received it, lines with CR LF.
    void received(const std::string &lines) {
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            // The last line may come without a newline. Its end is then the end of the text, and
            // at moves past the size, which ends the loop.
            if (end == std::string::npos) end = lines.size();
            std::string l = lines.substr(at, end - at) + "\r\n";
            // The length passed includes CR LF: "comp.b 3 2 m" has 12 characters and goes in as
            // 14.
            suck_getlist(l.c_str(), static_cast<int>(l.size()));
            at = end + 1;
        }
        // A lone dot ends a multi-line NNTP answer. Without it the client would still be
        // collecting and the list would not be ready for do_trim or do_names.
        suck_getlist(".\r\n", 3);
    }
};

TEST_F(Uplist, TheListAnswerIsCollectedToItsEnd) {
    received("comp.a 10 1 y\ncomp.b 3 2 m");
    EXPECT_EQ(suck_getstate(), F_DOLIST);
    ASSERT_NE(fs.newlist, nullptr);
    // The list keeps its CR LF line ends, but the closing dot is not stored.
    EXPECT_EQ(std::string(str_s(fs.newlist), str_len(fs.newlist)),
              "comp.a 10 1 y\r\ncomp.b 3 2 m\r\n");
}

TEST_F(Uplist, NewGroupsAreThoseTheLocalFeedAndTheSiteTake) {
    const struct {
        const char *line;
        bool added;
        char mod;
        // The article range expected of a new group. It is empty, so end is one below start: an
        // upstream first article of 100 gives 100 and 99, while a first article of 1 is lifted to
        // 3 and gives 3 and 2.
        int start, end;
    } cases[] = {
        {"comp.new 500 100 y", true, 'y', 100, 99},
        {"comp.modded 5 1 m", true, 'm', 3, 2},  // room below for the download placeholder
        {"comp.oddflag 7 3 x", true, 'y', 3, 2},
        {"alt.notsite 9 1 y", false, 0, 0, 0},  // site 0 takes comp.* only
        {"misc.notme 9 1 y", false, 0, 0, 0},   // the local feed does not want it
        {"comp.short 9", false, 0, 0, 0},       // fewer than four words
    };
    for (const auto &c : cases) {
        gen_line(c.line);
        std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
        int g = group_find(name.c_str());
        EXPECT_EQ(g >= 0, c.added) << c.line;
        // A line that was turned down leaves no group to ask about, and the negative number must
        // not reach the calls below.
        if (g < 0) continue;
        EXPECT_EQ(group_ismod(g), c.mod == 'm') << c.line;
        // The table in this test gives the start of a cached group; one that is not cached is
        // expected to start one lower, hence the 1 added back.
        EXPECT_EQ(group_getstart(g) + (group_iscached(g) ? 0 : 1), c.start) << c.line;
        EXPECT_EQ(group_getend(g), c.end) << c.line;
    }
}

// A new group the site's own patterns name is one to take: cached, and
// queued with the upstream's articles; a site taking "*" leaves new groups
// to the readers.
TEST_F(Uplist, NewGroupsTheSitesPatternsNameAreFetchedFromTheStart) {
    const struct {
        const char *site;
        bool fetched;
    } cases[] = {
        {"NNTP_FEEDER news0.example comp.*", true},
        {"NNTP_FEEDER news0.example", false},
    };
    for (const auto &c : cases) {
        sites({c.site});
        // The second case expects an empty queue, so the entry made by the first one has to go.
        updq_reset();
        // Each case needs a name of its own: a group made in the first round would no longer be
        // new in the second.
        std::string name = c.fetched ? "comp.named" : "comp.starred";
        gen_line((name + " 12 10 y").c_str());
        int g = group_find(name.c_str());
        ASSERT_GE(g, 0) << c.site;
        EXPECT_EQ(group_iscachedreal(g), c.fetched) << c.site;
        EXPECT_EQ(suck_quelen(), c.fetched ? 1 : 0) << c.site;
        if (c.fetched) {
            EXPECT_STREQ(suck_showque(0), ("  Group " + name + "    pending (news0.example)\r\n").c_str());
        }
    }
    // A one-off list from a named host only makes groups.
    sites({"NNTP_FEEDER news0.example comp.*"});
    updq_reset();
    fs.inactive = 1;
    gen_line("comp.oneoff 12 10 y");
    // The mark lives in the shared fs and would turn later lists into one-off lists as well.
    fs.inactive = 0;
    ASSERT_GE(group_find("comp.oneoff"), 0);
    EXPECT_FALSE(group_iscachedreal(group_find("comp.oneoff")));
    EXPECT_EQ(suck_quelen(), 0);
}

TEST_F(Uplist, ExistingGroupsTakeTheFlagAndCachedOnesWithNewArticlesAreQueued) {
    // The loaded table has 20 as the last article of both comp groups. The upstream now says 30
    // for comp.old and still 20 for comp.seen, so one fetch is due.
    gen_line("comp.old 30 1 m");
    gen_line("comp.seen 20 1 y");
    gen_line("alt.here 90 1 y");
    EXPECT_TRUE(group_ismod(group_find("comp.old")));
    EXPECT_EQ(suck_quelen(), 1) << "comp.seen has nothing new; alt.here is not cached";
    EXPECT_STREQ(suck_showque(0), "  Group comp.old    pending (news0.example)\r\n");
    sites({"NNTP_FEEDER news0.example comp.*", "FIXMOD_DISABLE true"});
    // The group became moderated above, so the y in this line is a real change that the setting
    // has to hold back.
    gen_line("comp.old 30 1 y");
    EXPECT_TRUE(group_ismod(group_find("comp.old"))) << "FIXMOD_DISABLE keeps the flag";
}

TEST_F(Uplist, DescriptionsOfKnownGroupsAreKept) {
    // The name may be followed by a tab or by blanks; in active.names a single tab follows it in
    // both cases.
    received("comp.old\tThe old group\ncomp.seen  Seen often\nno.such\tNobody");
    do_names();
    EXPECT_EQ(fs.newlist, nullptr) << "the list is let go";
    std::string names = get("active.names");
    EXPECT_NE(names.find("comp.old\tThe old group\n"), std::string::npos) << names;
    EXPECT_NE(names.find("comp.seen\t"), std::string::npos) << names;
    EXPECT_EQ(names.find("no.such"), std::string::npos) << "only groups of the table" << names;

    // The first call used up the list, so this one finds none and must report a failure.
    do_names();
    EXPECT_TRUE(logged("suck: Didn't successfully get list of names 'list newsgroups' failed"));
}

TEST_F(Uplist, TrimRemovesTheSitesGroupsTheListLacks) {
    received("comp.seen 20 1 y\ncomp.added 5 1 y\nalt.there 5 1 y");
    // Selects site 0, whose comp.* decides which groups this list may add or remove.
    fs.trim_n = 0;
    do_trim();
    EXPECT_EQ(suck_getstate(), F_IDLE);
    EXPECT_TRUE(group_isdeleted(group_find("comp.old"))) << "a site group the list lacks";
    EXPECT_FALSE(group_isdeleted(group_find("comp.seen")));
    EXPECT_GE(group_find("comp.added"), 0);
    EXPECT_FALSE(group_isdeleted(group_find("alt.here"))) << "outside the site's patterns";
    EXPECT_LT(group_find("alt.there"), 0) << "outside the site's patterns: not added";
    // The counts come from comp.old, which is gone from the list, and comp.added, which is new.
    // The two alt groups count nowhere, because the site does not take them.
    EXPECT_TRUE(logged("matchgroups completed, deleted 1, added 1, undeleted 0"));
}

TEST_F(Uplist, TrimOnlyRemovesAndAddsNothing) {
    suck_set_trimonly(1);
    // The answer differs from the table in three ways: comp.old is missing, comp.added is new and
    // comp.seen has another flag. Only the first may have an effect.
    received("comp.seen 20 1 m\ncomp.added 5 1 y");
    do_trim();
    EXPECT_TRUE(group_isdeleted(group_find("comp.old")));
    EXPECT_LT(group_find("comp.added"), 0);
    EXPECT_FALSE(group_ismod(group_find("comp.seen"))) << "flags stay too";
}

TEST_F(Uplist, GroupFileMakesTheTableMatchIt) {
    // A bare name is enough in a group file, whereas a LIST line needs four words. misc.unwanted
    // is well formed but outside what the local feed takes.
    testutil::write_file(dir + "/list.txt", "comp.old 1 1 m\ncomp.fresh\nmisc.unwanted 1 1 y\n");
    EXPECT_EQ(trim_file(3, "list.txt"), 1);
    // Deleted are comp.seen and alt.here, added is comp.fresh, and the flag changed on comp.old.
    // No site's patterns protect alt.here here, unlike in a trim to an upstream list.
    EXPECT_TRUE(logged("matchgroups completed, 2 groups deleted 1 added 1 modfix"));
    EXPECT_TRUE(group_ismod(group_find("comp.old")));
    EXPECT_GE(group_find("comp.fresh"), 0);
    EXPECT_LT(group_find("misc.unwanted"), 0);
    EXPECT_TRUE(group_isdeleted(group_find("comp.seen")));
    EXPECT_TRUE(group_isdeleted(group_find("alt.here")));
    EXPECT_FALSE(group_isdeleted(group_find("control"))) << "never removed";
}

TEST_F(Uplist, ModerationOnlyFileChangesNothingElse) {
    testutil::write_file(dir + "/list.txt", "comp.seen 1 1 m\ncomp.fresh 1 1 y\n");
    // The mode is a switch that stays on between calls, so it is turned off again right after the
    // one trim that needs it.
    trim_fix_mod(1);
    EXPECT_EQ(trim_file(3, "list.txt"), 1);
    trim_fix_mod(0);
    EXPECT_TRUE(group_ismod(group_find("comp.seen")));
    EXPECT_LT(group_find("comp.fresh"), 0);
    // comp.old is not in the file, yet in this mode a missing line does not mean deletion.
    EXPECT_FALSE(group_isdeleted(group_find("comp.old")));
}

TEST_F(Uplist, GroupFileOutsideTheConfigurationDirectoryIsRefused) {
    // The name climbs out of the directory with "..". It is refused before any group is compared,
    // so the table stays whole.
    EXPECT_EQ(trim_file(3, "../work/active.dat"), 0);
    EXPECT_TRUE(
        logged("matchgroups: file name ../work/active.dat is not in the configuration directory"));
    EXPECT_EQ(trim_file(3, ""), 0);
    EXPECT_FALSE(group_isdeleted(group_find("comp.old")));
}

}  // namespace
