// Tests of group usage, ageing, hidden groups, read counters, the report,
// moderation correction and the sort piles, on the real group table.
#include <string>

#include "server/chan/chan.h"
#include "server/group/gage.h"
#include "server/overview/item.h"
#include "tests/server/group_fixture.h"

namespace {

// Each test writes the files it needs, loads them through table() and then drives usage, ageing or
// hiding on the loaded table. Results are read back from the getters, the log and the files
// written. Groups are addressed by index, which follows the line order of the table, so loops over
// 0 to 9 or 0 to 49 match the generated names. Usage lines and read counts reach their files only
// after group_used_flush and group_write_nread_now, so those calls come before the file checks.
class Gage : public GroupTest {
protected:
    // active.dat line: name to from mod cache fend0 life range fend1..3 GID xover lastmsg.
    void table(const std::string &lines) {
        // The header goes first because the loader chooses the line layout from it; with V4.0 the
        // GID, xover and lastmsg columns are read.
        put("active.dat", "VOPAL V4.0\n" + lines);
        group_read();
    }
    // The index is negative when the name is not in the table, which is how the tests below
    // recognise a hidden group.
    int g(const char *name) const { return group_find(name); }
};

TEST_F(Gage, ReaderUseIsCountedAndLogged) {
    settings({"LOGUSE true", "LIFE 7"});
    // comp.lang.c starts uncached with life 0, so the 7 and the cached flag expected below can
    // only come from the read. alt.test starts cached with life 20, to show what a read leaves
    // alone.
    table("comp.lang.c 9 1 y n 0 0 9 0 0 0 11 0 0\nalt.test 9 1 y c 0 20 9 0 0 0 12 0 0\n");
    group_used(0, g("comp.lang.c"), 1234, 5678);
    group_used(0, g("comp.lang.c"), 1, 0);
    EXPECT_EQ(group_getlife(g("comp.lang.c")), 7) << "life set back to LIFE";
    EXPECT_TRUE(group_iscachedreal(g("comp.lang.c")));
    // Found by message-id in another group: logged, not counted.
    group_unknown(1);
    group_used(0, g("alt.test"), 3, 900);
    group_unknown(0);
    EXPECT_EQ(group_getlife(g("alt.test")), 20) << "unknown leaves life alone";
    group_used(0, g("alt.test"), 0, 0);
    EXPECT_FALSE(group_iscachedreal(g("alt.test"))) << "number 0 marks the group not fetched";
    // A negative group has no name to log, so the line carries finish_cmd in its place and no
    // group's counters change.
    group_used(0, -1, 0, 77);
    group_used_flush();

    std::string log = testutil::read_file(used_fname());
    std::vector<std::string> fields;
    size_t nl = log.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = log.substr(0, nl);
    EXPECT_EQ(first.substr(8, 1), "/");
    EXPECT_EQ(first.substr(17), "/" + std::string(chan_getuser(0)) + "/" + chan_getipname(0) + "/comp.lang.c/1234/5678");
    EXPECT_NE(log.find("/alt.test/3/900\n"), std::string::npos) << "an unknown read is still logged";
    EXPECT_NE(log.find("/finish_cmd/0/77\n"), std::string::npos);

    // The per-process read file: nread 2, rsize 56 (hundreds of bytes), GID 11; alt.test read 1.
    group_write_nread_now();
    std::string rec = get("nread_0.dat");
    // Each record is three 4-byte numbers, low byte first: nread, rsize, GID. For comp.lang.c 5678
    // + 0 bytes give 56 hundreds, the rest dropped. For alt.test only the read with number 0
    // counts; the 900 bytes read as unknown would have made rsize 9.
    const unsigned char want[] = {2, 0, 0, 0, 56, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0};
    EXPECT_EQ(rec, std::string(reinterpret_cast<const char *>(want), sizeof want));
}

TEST_F(Gage, ReadFilesOfASetAreSummedOnTheMaster) {
    settings({"SLAVE_N 2"});
    table("comp.lang.c 9 1 y n 0 0 9 0 0 0 11 0 0\n");
    auto rec = [](int nread, int rsize, int gid) {
        std::string r;
        for (int v : {nread, rsize, gid})
            for (int i = 0; i < 4; i++) r.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return r;
    };
    // An unknown GID is skipped, a cut last record ignored.
    put("nread_1.dat", rec(5, 10, 11) + rec(9, 9, 999) + rec(3, 3, 11).substr(0, 7));
    group_used(0, g("comp.lang.c"), 1, 0);
    // Both passes must show 5 + 1 = 6 reads. If the merged counts stayed in the table, the second
    // report would add the 5 again and show 11.
    for (int i = 0; i < 2; i++) {  // the report merges, then goes back to the master's own counts
        String r = stats_groups_read("comp.*");
        ASSERT_NE(r, nullptr);
        EXPECT_NE(std::string(str_s(r)).find("comp.lang.c        6          1k         0k\r\n"), std::string::npos)
            << str_s(r);
    }
}

TEST_F(Gage, ReportListsEveryGroupForAStar) {
    std::string lines;
    for (int i = 0; i < 50; i++)
        lines += "big.g" + std::to_string(i) + " 9 1 y c 0 0 9 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
    table(lines);
    for (int i = 0; i < 50; i++) group_used(0, i, 1, i * 100);
    String r = stats_groups_read("*");
    ASSERT_NE(r, nullptr);
    std::string t = str_s(r);
    size_t rows = 0;
    // Table rows end in "k", so counting that ending leaves out titles and headings. Each of the
    // 50 groups appears in two lists, which makes 100; the second report is cut to 40 a list,
    // hence 80.
    for (size_t p = 0; (p = t.find("k\r\n", p)) != std::string::npos; p++) rows++;
    EXPECT_EQ(rows, 100u) << t;
    EXPECT_EQ(t.find("Top 40 groups sorted by number of articles read\r\n"), 0u);
    String top = stats_groups_read("");
    std::string t40 = str_s(top);
    rows = 0;
    for (size_t p = 0; (p = t40.find("k\r\n", p)) != std::string::npos; p++) rows++;
    EXPECT_EQ(rows, 80u);
}

TEST_F(Gage, DailyAgeing) {
    settings({"LIFE 7", "XOVER_DAYS 30"});
    table("one.day 9 1 y c 0 1 9 0 0 0 1 0 0\n"
          "for.ever 9 1 y c 0 -1 9 0 0 0 2 0 0\n"
          "old.xov 9 1 y c 0 5 9 0 0 0 3 30 0\n"
          "older.xov 9 1 y c 0 5 9 0 0 0 4 36 0\n");
    std::string old_path = file_xover(g("old.xov")), older_path = file_xover(g("older.xov"));
    for (const std::string &p : {old_path, older_path}) {
        // The overview files are created and checked first, so that a missing file after group_age
        // proves that the ageing removed it.
        testutil::write_file(p, "x\n");
        ASSERT_EQ(access(p.c_str(), F_OK), 0) << p;
    }
    group_age();
    EXPECT_EQ(group_getlife(g("one.day")), 0);
    EXPECT_FALSE(group_iscachedreal(g("one.day")));
    EXPECT_EQ(group_getlife(g("for.ever")), -1) << "a group kept for ever stays so";
    EXPECT_TRUE(group_iscachedreal(g("for.ever")));
    EXPECT_EQ(access(old_path.c_str(), F_OK), -1) << "30 idle days: overview removed";
    EXPECT_EQ(access(older_path.c_str(), F_OK), 0) << "36: left alone";
    // The same pass that acts on the idle days also counts them up, from 30 to 31.
    EXPECT_EQ(group_getxover(g("old.xov")), 31);
}

TEST_F(Gage, OverviewKeepsAGroupFetchedThreeMoreDays) {
    settings({"LIFE 7", "CACHE_ONXOVER true"});
    // Life 1 would run out in this pass, as for one.day in DailyAgeing. Here the overview was used
    // 2 days ago and CACHE_ONXOVER is set, so life becomes 3 and the group stays cached.
    table("one.day 9 1 y c 0 1 9 0 0 0 1 2 0\n");
    group_age();
    EXPECT_EQ(group_getlife(g("one.day")), 3);
    EXPECT_TRUE(group_iscachedreal(g("one.day")));
}

TEST_F(Gage, EmptyGroupsAreHiddenAndComeBack) {
    table("empty.mod 0 1 m c 0 0 0 0 0 0 1 0 30\n"
          "empty.new 0 1 y c 0 0 0 0 0 0 2 0 29\n"
          "full.old 9 1 y c 0 0 9 0 0 0 3 0 40\n");
    // Only empty.mod goes: 30 days reach the limit, 29 do not, and full.old is idle for 40 days
    // but still holds articles.
    EXPECT_EQ(empty_hide(-1, 30), 1);
    EXPECT_LT(g("empty.mod"), 0);
    EXPECT_GE(g("empty.new"), 0) << "29 days without an article";
    EXPECT_EQ(get("empty.dat"), "empty.mod m\n");
    EXPECT_EQ(empty_isempty("Empty.Mod"), 1);
    EXPECT_EQ(empty_n(), 1);

    EXPECT_EQ(empty_unempty("empty.mod"), 1);
    ASSERT_GE(g("empty.mod"), 0);
    EXPECT_TRUE(group_ismod(g("empty.mod"))) << "back with its old flag";
    EXPECT_EQ(empty_isempty("empty.mod"), 0);
    EXPECT_EQ(empty_write(), 1);
    EXPECT_EQ(get("empty.dat"), "") << "the group brought back leaves the file";
    EXPECT_EQ(empty_unempty("never.hidden"), 0);
}

TEST_F(Gage, HiddenGroupsAreReadBackAndUnhiddenByPattern) {
    put("empty.dat", "a.one y\na.two m\nb.one y\nbroken\n");
    table("x.y 9 1 y c 0 0 9 0 0 0 1 0 0\n");
    // The line without a flag is not taken in, so three of the four lines count.
    EXPECT_EQ(empty_n(), 3);
    empty_unhide(-1, "a.*");
    EXPECT_GE(g("a.two"), 0);
    EXPECT_TRUE(group_ismod(g("a.two")));
    EXPECT_LT(g("b.one"), 0);
    EXPECT_EQ(empty_n(), 1);
}

TEST_F(Gage, ModerationFlagsCorrectedFromAList) {
    table("a.mod 9 1 m c 0 0 9 0 0 0 1 0 0\nb.plain 9 1 y c 0 0 9 0 0 0 2 0 0\nc.same 9 1 y c 0 0 9 0 0 0 3 0 0\n");
    put("list", "a.mod 10 1 y\nb.plain 10 1 m\nc.same 5 1 y\nnot.here 1 1 m\nnoblank\n");
    // Two flags differ and are corrected. c.same has other numbers in the list but the same flag,
    // so it is not counted, and the marks in the list play no part.
    EXPECT_EQ(group_matchmod(-1, path("list").c_str()), 2);
    EXPECT_FALSE(group_ismod(g("a.mod")));
    EXPECT_TRUE(group_ismod(g("b.plain")));
    EXPECT_TRUE(logged("Correcting moderation setting for b.plain to m)"));
    EXPECT_TRUE(logged("group_matchmod - Group not.here does not exist, ignoring"));
    EXPECT_EQ(group_matchmod(-1, path("missing").c_str()), -1);
}

TEST_F(Gage, AgesSpreadOverTheSortPiles) {
    settings({"DB_SORT_PILES 3"});
    std::string lines;
    for (int i = 0; i < 10; i++) lines += "g.n" + std::to_string(i) + " 9 1 y c 0 0 9 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
    table(lines);
    const int days[] = {2, 2, 2, 5, 5, 9};
    // The extra 100 seconds are less than a day and must not change the day count.
    for (int i = 0; i < 6; i++) gage_add(i, days[i] * 86400 + 100);
    gage_spread();
    // Groups of equal age share a pile: 2 days in pile 0, 5 days in pile 1. Groups 6 to 9 were
    // given no age and land in the last pile with the 9-day group.
    const int want[] = {0, 0, 0, 1, 1, 2, 2, 2, 2, 2};
    for (int i = 0; i < 10; i++) EXPECT_EQ(gage_hash(i), want[i]) << "group " << i;

    // The running mean, negative ages as 0 days, and the saved file.
    gage_add(0, -5000);
    EXPECT_EQ(gage_get(0), 1) << "(2 + 0) / 2";
    gage_write();
    std::string age = get("active.age");
    // The lines fit GID, number of ages added and mean in days: GID 1 had two ages with mean 1,
    // GID 2 had one age of 2.
    EXPECT_EQ(age.substr(0, age.find('\n', age.find('\n') + 1) + 1), "1 2 1\n2 1 2\n");
    gage_init();
    EXPECT_EQ(gage_get(1), 2) << "read back from active.age";
    EXPECT_EQ(get_sort_piles_np(), 3);
}
}  // namespace
