// Tests of the newsgroup table: look-up, group ids, creation and removal,
// flags, accessors, numbering and the list lines.
#include <climits>
#include <string>

#include "server/group/group_int.h"
#include "tests/server/group_fixture.h"
#include "tests/server/peer_fixture.h"
#include "server/fetch/suck.h"

namespace {

// Exercises the group table through its public calls, mostly by group index. A test writes its
// settings and, where needed, an article index first, then load() writes active.dat and
// group_read() builds the table, with indexes in line order. Changes made by later calls are read
// back through the accessors, the list line and the captured log. The fixture sets max_groups to
// 1000 and xmax_groups to 6000, and several expected GIDs and limits follow from these two.
class Table : public GroupTest {
protected:
    // Loads the given active.dat text (header added) and returns the group count.
    int load(const std::string &lines) {
        // In a full line such as "comp.lang.c 10 5 y c 0 0 6 0 0 0 7 0 0" the high mark is 10, the
        // low mark 5, the flag y, the cache letter c, the article count 6 and the GID 7. Lines may
        // stop early, even after the name.
        put("active.dat", "VOPAL V4.0\n" + lines);
        group_read();
        return group_n();
    }
    // An article index holding one live record for each of the GIDs.
    void put_index(const std::vector<int> &gids) {
        std::string idx;
        for (int gid : gids) {
            std::string r(20, '\0');
            // The GID sits in the upper 16 bits of the first word: GID 2 is stored as 131072, with
            // bucket 0 below it.
            int v[5] = {gid << 16, 1, 0, 100, -1};  // bucket 0 and GID, number, offset, length, jump
            // Writes each word lowest byte first, whatever the byte order of the host. The cast to
            // unsigned makes the jump of -1 four bytes of 0xff.
            for (int i = 0; i < 5; i++)
                for (int b = 0; b < 4; b++) r[i * 4 + b] = (char)((unsigned)v[i] >> (8 * b));
            idx += r;
        }
        put("dbi.idx", idx);
    }
};

TEST_F(Table, FindIgnoresCaseAndStopsAtBlank) {
    load("comp.lang.c 10 5 y c 0 0 6 0 0 0 7 0 0\n");
    int g = group_find("comp.lang.c");
    ASSERT_GE(g, 0);
    EXPECT_EQ(group_find("COMP.Lang.C"), g);
    // A look-up ends at the first blank, so a whole line can be passed. A shorter name such as
    // comp.lang is no match for the longer one.
    EXPECT_EQ(group_find("comp.lang.c 12 3"), g);
    EXPECT_EQ(group_find("comp.lang"), -1);
    EXPECT_EQ(group_find(nullptr), -1);
    EXPECT_EQ(gid_find_g("Comp.Lang.C"), 7);
    // GID 0 means not found, whereas a missing group index is -1. A name asked for by an unused
    // GID gives a fixed text, not null.
    EXPECT_EQ(gid_find_g("nope"), 0);
    EXPECT_EQ(gid_to_group(7), g);
    EXPECT_STREQ(group_name_gid(7), "comp.lang.c");
    EXPECT_STREQ(group_name_gid(8), "deleted_group");
}

TEST_F(Table, CreatingAgainInOtherCaseKeepsRecordAndTakesSpelling) {
    int g = group_new("alt.Test", "me", "y", "");
    ASSERT_GE(g, 0);
    // The second creation finds the group without regard to case and returns its index. It still
    // takes over the new flag, here m, and the new spelling.
    EXPECT_EQ(group_new("ALT.TEST", "me", "m", ""), g);
    EXPECT_STREQ(group_name(g), "ALT.TEST");
    EXPECT_STREQ(group_namelc(g), "alt.test");
    EXPECT_EQ(group_ismod(g), 1);
    EXPECT_TRUE(logged("Updating case of news group name (alt.Test)->(ALT.TEST)"));
    // The look-up stops at the blank and finds the group, but the full text differs from the
    // stored name by more than case, so the spelling stays.
    EXPECT_EQ(group_new("alt.test extra words", "me", "m", ""), g);
    EXPECT_STREQ(group_name(g), "ALT.TEST") << "only a change of case is taken over";
    EXPECT_EQ(group_n(), 1);
}

TEST_F(Table, CreationNeedsTheLocalFeedOrGroupNew) {
    // Now the local feed does not want alt.unwanted, and creation fails with -1. GROUP_NEW is a
    // second way in: local.ok passes by it although the feed list is still none.*.
    me_groups("none.*");
    EXPECT_EQ(group_new("alt.unwanted", "peer", "y", ""), -1);
    EXPECT_TRUE(logged("Cannot create (alt.unwanted) due to ME feed"));
    settings({"GROUP_NEW local.*"});
    EXPECT_GE(group_new("local.ok", "peer", "y", ""), 0);
    EXPECT_EQ(group_new("alt.other", "peer", "y", ""), -1);
}

TEST_F(Table, CreationRefusesIllegalNames) {
    const char *bad[] = {"a/b",
                         "a..b",
                         "../etc",
                         "comp.lang*",
                         "with:colon",
                         ("x23456789012345678901234567890123456789012345678901234567890123456789"
                          "0123456789012345678901234567890")};
    // The last name is made of letters and digits alone, so its length is what refuses it. A
    // refusal must leave no record behind, which the group count of 0 checks.
    for (const char *name : bad) EXPECT_EQ(group_new(name, "peer", "y", ""), -1) << name;
    EXPECT_EQ(group_n(), 0);
}

TEST_F(Table, NewGroupIsTimedToldAndFed) {
    // Must be set before settings(), which writes FEED_NOMASK unless the flag is on. me_groups()
    // then loads the feeds again, this time with masks.
    feed_masks = true;
    settings({});
    me_groups("*");
    // Taken before and after the creation, as the clock may move on to the next second in between.
    int before = static_cast<int>(time(nullptr));
    int g = group_new("alt.new", "someone", "m", "A new group");
    int after = static_cast<int>(time(nullptr));
    ASSERT_GE(g, 0);
    EXPECT_EQ(group_times_n(), 1);
    EXPECT_EQ(group_times_g(0), g);
    EXPECT_GE(group_times_time(0), before);
    EXPECT_LE(group_times_time(0), after);
    int poison = 0;
    EXPECT_EQ(feed_mask_test(0, g, &poison), 1) << "the local feed's mask takes the new group";
    EXPECT_STREQ(group_gettitle(g), "A new group");
    // The default line: high 2, low 3, so the new group reads as empty.
    EXPECT_EQ(group_getend(g), 2);
    EXPECT_EQ(group_getfrom(g), 3);
}

TEST_F(Table, GidsRunUpFromOneAndRemovedGidsStayFree) {
    int a = group_new("g.a", "me", "y", ""), b = group_new("g.b", "me", "y", "");
    EXPECT_EQ(group_getgroupid(a), 1);
    EXPECT_EQ(group_getgroupid(b), 2);
    EXPECT_EQ(group_lastgid(), 2);
    // Fixes the GID for the next creation, which would otherwise get 3.
    group_slavegid(40);
    int c = group_new("g.c", "slave", "y", "");
    EXPECT_EQ(group_getgroupid(c), 40);
    EXPECT_EQ(group_lastgid(), 2);  // a fixed GID does not move the high mark
}

TEST_F(Table, DuplicateGidOnWriterGetsFreshGid) {
    EXPECT_EQ(load("a.one 5 1 y c 0 0 5 0 0 0 9 0 0\n"
                   "a.two 5 1 y c 0 0 5 0 0 0 9 0 0\n"),
              2);
    int one = group_find("a.one"), two = group_find("a.two");
    EXPECT_EQ(group_getgroupid(one), 9);
    EXPECT_EQ(group_getgroupid(two), 10);
    EXPECT_EQ(gid_to_group(9), one);
    EXPECT_EQ(gid_to_group(10), two);
    EXPECT_TRUE(logged("Active.dat corrupt, duplicate GID value line 1 and 0 both use gid 9"));
    EXPECT_TRUE(logged("changing line 1 to use gid 10"));
    EXPECT_TRUE(logged("This could result in a few cross posts disappearing or being mixed up"));
}

TEST_F(Table, DuplicateGidOnReadOnlyServerPassesToLaterGroup) {
    // Has to come before load(), since the duplicate is handled while the file is read. In this
    // mode the GID from the file is kept and the GID map points to the later group, with the clash
    // still logged.
    read_only();
    load(
        "a.one 5 1 y c 0 0 5 0 0 0 9 0 0\n"
        "a.two 5 1 y c 0 0 5 0 0 0 9 0 0\n");
    int two = group_find("a.two");
    EXPECT_EQ(group_getgroupid(two), 9);
    EXPECT_EQ(gid_to_group(9), two);
    EXPECT_TRUE(logged("duplicate GID value"));
    EXPECT_FALSE(logged("changing line"));
}

TEST_F(Table, GidsPastMaxGroupsReuseFreeOnesInOrder) {
    // A GID above max_groups sends new groups to the free-GID search, which
    // skips GIDs of groups and of articles still in the store.
    put_index({2, 4});
    load(
        "big.one 5 1 y c 0 0 5 0 0 0 1500 0 0\n"
        "small.one 5 1 y c 0 0 5 0 0 0 1 0 0\n");
    // GID 1 belongs to small.one, and 2 and 4 to stored articles, so the three creations get 3, 5
    // and 6. The search goes on from the last GID given.
    int x = group_new("n.x", "me", "y", ""), y = group_new("n.y", "me", "y", "");
    int z = group_new("n.z", "me", "y", "");
    EXPECT_EQ(group_getgroupid(x), 3);
    EXPECT_EQ(group_getgroupid(y), 5);
    EXPECT_EQ(group_getgroupid(z), 6);
    EXPECT_TRUE(logged("group: reusing free gid 3"));
}

TEST_F(Table, RunningOutOfGidsRefusesTheGroupAndGoesOn) {
    std::vector<int> all;
    // Covers GIDs 1 to 5999, all those below xmax_groups, so the search finds none free.
    for (int gid = 1; gid < xmax_groups; gid++) all.push_back(gid);
    put_index(all);
    load("big.one 5 3 y c 0 0 5 0 0 0 1500 0 0\n");
    // The refused group must leave nothing behind: neither a hash entry nor a higher group count.
    EXPECT_EQ(group_new("n.x", "me", "y", ""), -1);
    EXPECT_TRUE(logged("No GIDS free"));
    EXPECT_EQ(group_find("n.x"), -1);
    EXPECT_EQ(group_n(), 1);
    // The table is still whole: the next look-ups and lines work.
    EXPECT_STREQ(group_getlist(0), "big.one 5 3 y\r\n");
}

TEST_F(Table, TableFullRefusesNewGroups) {
    std::string lines;
    // Bare names are enough for a line. Of the 902 offered, the last does not get in.
    for (int i = 0; i < 902; i++) lines += "t.g" + std::to_string(i) + "\n";
    EXPECT_EQ(load(lines), 901);  // the table keeps a margin of 100 slots
    EXPECT_EQ(group_new("t.more", "me", "y", ""), -1);
    EXPECT_TRUE(
        logged("Too many groups in active.dat, max 800, increase max_groups in vopal.conf"));
}

// `start` is the flag letter written to active.dat, `want` the one after the operation. The
// letters d, e and g all count as deleted.
struct FlagCase {
    const char *why;
    char start;
    const char *op;  // "mod:<s>", "delete", "undelete", "remove"
    char want;
};
// Both d and e mark a removed group, and e keeps the fact that it was moderated, so undelete can
// give m back. From g the result is y. Row positions matter: the checks after the loop name g=3,
// f.g4 and f.g10, so a row put in before them shifts those numbers.
const FlagCase kFlags[] = {
    {"setmod takes the first character", 'y', "mod:moderated", 'm'},
    {"setmod with an empty text changes nothing", 'm', "mod:", 'm'},
    {"setmod with = changes nothing", 'm', "mod:=", 'm'},
    {"setmod cannot remove", 'y', "mod:g", 'y'},
    {"rmgroup of a normal group", 'y', "delete", 'd'},
    {"rmgroup of a moderated group", 'm', "delete", 'e'},
    {"undelete of e gives m", 'e', "undelete", 'm'},
    {"undelete of d gives y", 'd', "undelete", 'y'},
    {"undelete keeps m", 'm', "undelete", 'm'},
    {"undelete of g gives y", 'g', "undelete", 'y'},
    {"remove now", 'y', "remove", 'g'},
};

TEST_F(Table, FlagTransitions) {
    std::string lines;
    for (size_t i = 0; i < std::size(kFlags); i++)
        lines += "f.g" + std::to_string(i) + " 5 1 " + kFlags[i].start + " c\n";
    load(lines);
    for (size_t i = 0; i < std::size(kFlags); i++) {
        const FlagCase &c = kFlags[i];
        // Row i has its own group f.g<i> on line i, so one operation cannot disturb the next.
        int g = (int)i;
        std::string op = c.op;
        // rfind() with position 0 tests for a prefix. The 4 characters of "mod:" are then skipped,
        // so "mod:" itself passes an empty text.
        if (op.rfind("mod:", 0) == 0)
            group_setmod(g, op.c_str() + 4);
        else if (op == "delete")
            group_delete(g);
        else if (op == "undelete")
            group_undelete(g);
        else
            group_remove_now(g);
        std::string line = group_getlist(g);
        bool deleted = c.want == 'd' || c.want == 'e' || c.want == 'g';
        EXPECT_EQ(group_isdeleted(g), deleted ? 1 : 0) << c.why;
        if (!deleted) {
            // Guards the index below: size() is unsigned, and with fewer than 3 characters the
            // subtraction would wrap. The flag is the last character before \r\n, hence size() -
            // 3.
            ASSERT_GE(line.size(), 3u) << c.why;
            EXPECT_EQ(line[line.size() - 3], c.want) << c.why;
        }
        EXPECT_EQ(group_ismod(g), c.want == 'm' ? 1 : 0) << c.why;
    }
    EXPECT_TRUE(logged("Cannot remove group with setmod() call g=3"));
    EXPECT_EQ(group_find("f.g10"), -1);  // removed: out of the name hash
    EXPECT_TRUE(get("group.log").find(" rmgroup f.g4\n") != std::string::npos);
}

TEST_F(Table, RemoveTakesOnlyEmptyGroups) {
    load("r.full 10 5 y c 0 0 6 0 0 0 1 0 0\nr.empty 4 5 y c 0 0 0 0 0 0 2 0 0\n");
    // r.full holds 6 articles and is refused with 0. r.empty has count 0 and its high mark 4 below
    // its low mark 5, so it goes and its name is no longer found. An index of -1 is refused too,
    // with a log line.
    EXPECT_EQ(group_remove(0), 0);
    EXPECT_EQ(group_remove(1), 1);
    EXPECT_EQ(group_find("r.empty"), -1);
    EXPECT_EQ(group_remove(-1), 0);
    EXPECT_TRUE(logged("REMOVING group {r.empty}"));
    EXPECT_TRUE(logged("Group_remove[-1] failed"));
}

TEST_F(Table, LocalNumbering) {
    load("n.a 10 5 y c 0 0 6 0 0 0 1 0 0\nn.unknown 10 5 y c 0 0 -1 0 0 0 2 0 0\n");
    // Local numbering hands out the high mark plus one, here 10 + 1, and raises the high mark and
    // the count with it.
    EXPECT_EQ(group_getnext(0), 11);
    EXPECT_EQ(group_getend(0), 11);
    EXPECT_EQ(group_rawrange(0), 7);
    EXPECT_EQ(group_getnext(1), 11);
    EXPECT_EQ(group_rawrange(1), -1);  // an unknown count stays unknown
    // Adding 3 to an unknown count must not turn -1 into 2, which would pass for a real count.
    group_addrange(1, 3);
    EXPECT_EQ(group_rawrange(1), -1);
    EXPECT_EQ(group_getnext(7), -1);  // never a number for a group that does not exist
    EXPECT_TRUE(logged("getnext FATAL 7"));
    // With the high mark at the largest int there is no next number, so -1 is returned rather than
    // an overflowed one.
    group_setend(0, INT_MAX);
    EXPECT_EQ(group_getnext(0), -1);
}

TEST_F(Table, ReplicatedNumbering) {
    load("r.a 10 5 y c 0 0 6 0 0 0 1 0 0\nr.b 10 5 y c 0 0 6 0 0 0 2 0 0\n");
    // The text is a host followed by group:number pairs, with group names matched without regard
    // to case. While it is set, group_getnext() returns the listed number and does not count up.
    group_setxreplic("host.example R.A:3 r.x:77");
    EXPECT_EQ(group_getnext(0), 3);
    // Number 3 is below the low mark 5, so the low mark moves down to 3 while the high mark stays
    // at 10.
    EXPECT_EQ(group_getfrom(0), 3);
    EXPECT_EQ(group_getend(0), 10);
    // r.b is not in the list, so it gets -1 and not a local number that would differ from the
    // upstream's.
    EXPECT_EQ(group_getnext(1), -1);
    EXPECT_TRUE(logged("Cross post problem, with replicate {r.b} rejecting item 10 2"));
    EXPECT_TRUE(logged("Original Upstream (r.a:3)"));
    group_setxreplic("");
    EXPECT_EQ(group_getnext(1), 11);
    // A damaged entry numbered 0 or below is no number at all.
    group_setxreplic("host r.a:0 r.b:-4");
    EXPECT_EQ(group_getnext(0), -1);
    // Parallel arrays: group index 1 takes number 40. The high mark follows, from 11 to 40.
    int gs[] = {1}, nums[] = {40};
    group_xref_ary(1, gs, nums);
    EXPECT_EQ(group_getnext(1), 40);
    EXPECT_EQ(group_getend(1), 40);
    group_xref_here(0, 12);
    EXPECT_EQ(group_here_get(), 12);
}

TEST_F(Table, FetchSlotsAndCatchup) {
    load("s.a 10 5 y c 0 0 6 0 0 0 1 0 0\n");
    group_setfeedend(0, 7, 44);
    // Slots 3 and 9 were not set, yet both read the 44 put into slot 7. A negative slot gives 0
    // and a log line.
    EXPECT_EQ(group_feedend(0, 3), 44);
    EXPECT_EQ(group_feedend(0, 9), 44);
    EXPECT_EQ(group_feedend(0, -1), 0);
    EXPECT_TRUE(logged("feedend faulty 0:-1"));
    // The conditional setter does not lower a value: after 5, the 3 is ignored.
    group_setfeedendif(0, 1, 5);
    group_setfeedendif(0, 1, 3);
    EXPECT_EQ(group_feedend(0, 1), 5);
    // A catch-up value is stored first and takes effect with group_usecatchup(). The 9 raises the
    // slot from 5, while the later 2 lies below 9 and is dropped with a log line.
    group_setcatchup(0, 1, 9);
    group_usecatchup(0, 1);
    EXPECT_EQ(group_feedend(0, 1), 9);
    group_setcatchup(0, 1, 2);
    group_usecatchup(0, 1);
    EXPECT_EQ(group_feedend(0, 1), 9);
    EXPECT_TRUE(logged("group: Ignoring catchup value group s.a [1] fend 9 > catchup 2"));
}

TEST_F(Table, BadIndexesAreLoggedAndNeutral) {
    load("b.a 10 5 y c\n");
    struct Case {
        const char *log;
        int got, want;
    };
    // With one group loaded, 0 is the sole valid index. The calls run while this table is built,
    // so their log lines exist before the loop looks for them. Neutral does not mean 0 throughout:
    // group_getxover() gives 5 and group_bounds() gives 1 for a bad index. The strlen() rows show
    // that names and list lines come back as empty strings, not null.
    const Case cases[] = {
        {"getend out of range", group_getend(5), 0},
        {"GETRANGE FATAL", group_rawrange(-1), 0},
        {"getlife out of range", group_getlife(1), 0},
        {"ismod out of range", group_ismod(1), 0},
        {"isdeleted out of range", group_isdeleted(1), 0},
        {"iscached FATAL", group_iscached(1), 0},
        {"getxover FATAL 1", group_getxover(1), 5},
        {"isxover FATAL 1", group_isxover(1), 0},
        {"FEEDEND FATAL", group_feedend(1, 0), 0},
        {"In update, g = -2", group_inupdate(-2), 0},
        {"group_bounds 3", group_bounds(3), 1},
        {"getstart out of range", group_getstart(3), 0},
        {"group: Invalid group number 9", (int)strlen(group_name(9)), 0},
        {"group: Invalid group numberlc 9", (int)strlen(group_namelc(9)), 0},
        {"group: list cmd Asked for non existent group 4/1", (int)strlen(group_getlist(4)), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.log;
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
    EXPECT_EQ(group_getgroupid(3), 0);
    EXPECT_EQ(group_getxsort(3), 1);
    EXPECT_EQ(group_binsucked(3), 1);
    // GIDs end below xmax_groups, so 6000 is the first one out of range.
    EXPECT_EQ(gid_to_group(xmax_groups), -1);
    EXPECT_TRUE(logged("Corruption in GID's"));
    EXPECT_EQ(group_getfake(-1), 0);
    // Unlike the names, a title asked for with a bad index is null, so a caller has to test it
    // before use.
    EXPECT_EQ(group_gettitle(-1), nullptr);
}

TEST_F(Table, FindFileFromOldSpoolPath) {
    load("comp.lang.c 1 1 y c\nalt.vopal.test 1 1 y c\n");
    struct Case {
        const char *path;
        int want;
    };
    // The last part of a path is the article number, and the parts before it, joined with dots,
    // give the group; both kinds of slash work. The third row has vopal in the directory and again
    // in the group name, so a search from the second one would miss alt. The fourth shows that a
    // matching tail under another directory is not enough.
    const Case cases[] = {
        {"/var/spool/news/comp/lang/c/123", 0},
        {"D:\\news\\comp\\lang\\c\\4", 0},
        {"/old/vopal/alt/vopal/test/9", 1},
        {"/var/spool/other/comp/lang/c/1", -1},
        {"noseparator", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(group_find_file(c.path), c.want) << c.path;
}

TEST_F(Table, OverviewHitsBringOnlyBigGroupsBack) {
    load("x.small 10 1 y c 0 0 10 0 0 0 1 50 0\nx.big 100 1 y c 0 0 100 0 0 0 2 50 0\n");
    // Both groups start with the value 50. A hit on the group of 10 articles changes nothing,
    // while a hit on the one of 100 returns 1 and sets its value to 0.
    EXPECT_EQ(group_hitxover(0), 0);
    EXPECT_EQ(group_getxover(0), 50);
    EXPECT_EQ(group_hitxover(1), 1);
    EXPECT_EQ(group_getxover(1), 0);
    group_setxover(1, 50);
    // After this call a hit on the big group has no effect, though its value was put back to 50
    // just before.
    group_xov_nohits(1);
    EXPECT_EQ(group_hitxover(1), 0);
    EXPECT_EQ(group_nxover(), 0);
}

TEST_F(Table, CachedFlagAndReadOnlyHits) {
    settings({"LIFE 14", "NNTP_FEEDER news.upstream.example"});
    load("c.a 10 5 y n 0 3 6 0 0 0 1 0 0\n");
    EXPECT_EQ(group_iscached(0), 0);
    // A reader's hit on a group that is not fetched marks it fetched and in update, gives it the
    // life from LIFE and queues it for the upstream.
    group_setcached_hit(0);
    EXPECT_EQ(group_iscached(0), 1);
    EXPECT_EQ(group_inupdate(0), 1);
    EXPECT_EQ(group_getlife(0), 14);
    ASSERT_EQ(suck_quelen(), 1) << "fetched from the upstream";
    EXPECT_STREQ(suck_showque(0), "  Group c.a    pending \r\n");
    EXPECT_EQ(group_iscached2(0), 0);
    EXPECT_EQ(group_iscached3(0), 1);
    group_setcached(0, 0);
    EXPECT_EQ(group_iscachedreal(0), 0);
    // CACHEDALL changes the answer of group_iscached() and not the group's own flag, so
    // group_iscachedreal() and the count of fetched groups stay 0.
    settings({"CACHEDALL true"});
    EXPECT_EQ(group_iscached(0), 1);
    EXPECT_EQ(group_iscachedreal(0), 0);
    EXPECT_EQ(group_nc(), 0);
}

TEST_F(Table, RegidNumbersByIndex) {
    load("a.a 1 1 y c 0 0 0 0 0 0 500 0 0\na.b 1 1 y c 0 0 0 0 0 0 17 0 0\n");
    // Gives each group its index plus one as GID, so 500 and 17 become 1 and 2. The old GIDs must
    // leave the map as well, or 500 would still lead to a group.
    group_regid();
    EXPECT_EQ(group_getgroupid(0), 1);
    EXPECT_EQ(group_getgroupid(1), 2);
    EXPECT_EQ(gid_to_group(500), -1);
    EXPECT_EQ(gid_to_group(2), 1);
    EXPECT_EQ(group_lastgid(), 3);
}

TEST_F(Table, NullNameReport) {
    load("a.a 1 1 y c\n");
    Peer admin;  // the administrator's connection the report goes to
    group_null_name(admin.ch);
    // None of the 1 group lacks a name. The limits are those of the fixture: 1000 groups, and 1000
    // + 5000 GIDs.
    EXPECT_EQ(admin.replies(), "Totals 0/1 max 1000 gidmax 6000\n");
}

}  // namespace
