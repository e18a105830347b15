// Tests of the group files: loading active.dat (sound, large and damaged),
// the full write and the change file, creation times, descriptions, the
// read-only catch-up, merge, export and group.log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "server/expire/expire.h"
#include "tests/server/group_fixture.h"

namespace {

// The tests put group files into the test's own directory, load them with group_read, change the
// table, and compare the saved files and the log with exact text. A full save goes through
// active.new into active.dat, while small changes travel in active.pat as fixed-size records.
// Tests of the reading side call read_only and then feed newer files in through group_read_changed
// or active_catchup. Group indexes follow the order of lines in the list, so in active3.dat 0 is
// comp.lang.c, 1 is alt.test and 2 is misc.moderated.
class Files : public GroupTest {
protected:
    // Copies a list from the test data into the test's directory, replacing what is there, so a
    // test can change it without touching the original.
    void use_fixture(const char *name, const char *as = "active.dat") {
        put(as, testutil::read_file(std::string(VOPAL_TEST_DATA) + "/" + name));
    }
    static std::string line_of(const std::string &text, const std::string &name) {
        // The newline before and the blank after make the whole name match, not a part of a longer
        // one. The very first line can never match, which is harmless for lists that begin with a
        // header. A last line without a newline is returned up to the end of the text.
        size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos) return "";
        size_t end = text.find('\n', at + 1);
        return text.substr(at + 1, end - at - 1);
    }
    // Sets a file's modification time, so that readers see it as new.
    void touch(const std::string &name, time_t when) const {
        // The structure holds whole seconds for both access and modification time, so a file
        // written twice in one second needs a time set apart to look changed.
        struct utimbuf t = {when, when};
        utime(path(name).c_str(), &t);
    }
};

// ---- Loading ----------------------------------------------------------------------

struct ListCase {
    const char *group;
    // Expected results of group_getlist, group_getlistx and group_getlist2, in that order.
    const char *list, *listx, *list2;
};

TEST_F(Files, ThreeGroupsGiveExactListLines) {
    use_fixture("active3.dat");
    group_read();
    ASSERT_EQ(group_n(), 3);
    EXPECT_TRUE(logged("Read 3 groups of 1000 allowed (max_groups)"));
    // misc.moderated has no stored count: LIST XACTIVE recounts it and the
    // store's marks then show in the same line.
    std::vector<int> nums;
    // Articles 11 to 50 are 40 in all, so the recount must raise the low mark from 2 to 11 and
    // give a count of 40.
    for (int n = 11; n <= 50; n++) nums.push_back(n);
    store_articles(group_find("misc.moderated"), nums);
    const ListCase shown[] = {
        {"comp.lang.c", "comp.lang.c 120 100 y\r\n", "comp.lang.c 120 100 y 21\r\n",
         "comp.lang.c 120 100 y 21\r\n"},
        {"alt.test", "alt.test 9 4 y\r\n", "alt.test 9 4 y 6\r\n", "alt.test 9 4 y 6\r\n"},
        {"misc.moderated", "misc.moderated 50 2 m\r\n", "misc.moderated 50 11 m 40\r\n",
         "misc.moderated 50 11 m 40\r\n"},
    };
    // The order of the three calls matters: group_getlist must still show the loaded low mark 2 of
    // misc.moderated before group_getlistx recounts the group and changes it to 11.
    for (const ListCase &c : shown) {
        int g = group_find(c.group);
        EXPECT_EQ(group_getlist(g), std::string(c.list)) << c.group;
        EXPECT_EQ(group_getlistx(g), std::string(c.listx)) << c.group;
        EXPECT_EQ(group_getlist2(g), std::string(c.list2)) << c.group;
    }
    // Without this setting alt.test was listed from 4 with 6 articles, one below its real low
    // mark. With it the line shows the real 5 to 9, five articles.
    settings({"CACHED_HIDE true"});
    int g = group_find("alt.test");
    EXPECT_STREQ(group_getlist(g), "alt.test 9 5 y\r\n");
    EXPECT_STREQ(group_getlistx(g), "alt.test 9 5 y 5\r\n");
    EXPECT_STREQ(group_getlist2(g), "alt.test 9 5 y 5\r\n");
}

TEST_F(Files, ListLinesOfDeletedGroupsAreEmpty) {
    use_fixture("active3.dat");
    group_read();
    // Index 0 is still passed in after the delete; the list functions must answer with an empty
    // string, not a null pointer or the old line.
    group_delete(0);
    EXPECT_STREQ(group_getlist(0), "");
    EXPECT_STREQ(group_getlistx(0), "");
    EXPECT_STREQ(group_getlist2(0), "");
}

TEST_F(Files, FiftyThousandGroupsLoadFindAndWriteBack) {
    // The default table allows 1000 groups, so it must be enlarged before the load.
    size(55000);
    std::string text = "VOPAL V4.0\n";
    for (int i = 0; i < 50000; i++) {
        char line[200];
        // Each column is worked out from i with its own period, so a swapped or shifted column
        // shows up when the file is compared after the write. The GID is i + 1 because 0 is not a
        // valid GID.
        snprintf(line, sizeof line, "h%d.group.n%d %d %d %c %c %d %d %d 0 0 0 %d %d %d\n", i % 97,
                 i, 1000 + i, 2 + i % 50, i % 3 ? 'y' : 'm', i % 2 ? 'c' : 'n', i, 7, 1 + i % 40,
                 i + 1, 100 - i % 90, i % 9);
        text += line;
    }
    put("active.dat", text);
    group_read();
    ASSERT_EQ(group_n(), 50000);
    for (int i = 0; i < 50000; i += 1) {
        // The names are looked up in mixed case while the file has them in lower case, so this
        // also proves that lookup ignores case.
        std::string name = "H" + std::to_string(i % 97) + ".Group.N" + std::to_string(i);
        ASSERT_EQ(group_find(name.c_str()), i) << name;
    }
    EXPECT_STREQ(group_getlist(7), "h7.group.n7 1007 9 y\r\n");
    // Group 49998 has low mark 2 + 48 = 50 in the file but is not cached, so it is listed from 49.
    // The cached group 49999 below is listed from its real 51.
    EXPECT_STREQ(group_getlist(49998), "h43.group.n49998 50998 49 m\r\n");
    EXPECT_STREQ(group_getlistx(49999), "h44.group.n49999 50999 51 y 40\r\n");
    EXPECT_EQ(gid_to_group(50000), 49999);
    ASSERT_EQ(group_write(), 1);
    // Load and save must give back the same bytes, including the columns that no getter here looks
    // at.
    EXPECT_EQ(get("active.dat"), text);
    EXPECT_FALSE(exists("active.new"));
}

TEST_F(Files, DamagedListLoadsWhatItCanAndNeverCrashes) {
    use_fixture("active_damaged.dat");
    group_read();
    struct Want {
        const char *name;
        int to, from;
    };
    // The values are the high and low marks after repair, not those in the file. A low mark one
    // above the high mark, as in 10 and 11, means an empty group.
    const Want kept[] = {
        {"good.one", 10, 5},    {"short.line", 10, 11},  // short: reads as empty
        {"patched.low", 10, 2}, {"patched.both", 1, 2}, {"bad.numbers", 12, 2},
        {"huge.number", 0, 5},  // a number that does not fit is 0
        {"dup.gid", 10, 5},     {"gid.too.big", 10, 5}, {"negative.gid", 10, 5},
        {"crlf.line", 10, 5},   {"after.long", 10, 5},  {"nul.inside", 10, 5},
        {"last.one", 10, 5},
    };
    EXPECT_EQ(group_n(), (int)std::size(kept));
    std::set<int> gids;
    for (const Want &w : kept) {
        int g = group_find(w.name);
        ASSERT_GE(g, 0) << w.name;
        EXPECT_EQ(group_getend(g), w.to) << w.name;
        EXPECT_EQ(group_getfrom(g), w.from) << w.name;
        // Whatever GID the file held, the loaded one must lie from 1 to xmax_groups - 1 and lead
        // back to the same group; otherwise articles of two groups could not be told apart.
        int gid = group_getgroupid(g);
        EXPECT_GT(gid, 0) << w.name;
        EXPECT_LT(gid, xmax_groups) << w.name;
        EXPECT_EQ(gid_to_group(gid), g) << w.name;
        gids.insert(gid);
    }
    EXPECT_EQ(gids.size(), std::size(kept)) << "every group has a GID of its own";
    const char *refused[] = {"remainder.group", "junk.group", "bad*name"};
    for (const char *name : refused) EXPECT_EQ(group_find(name), -1) << name;
    EXPECT_EQ(group_getend(group_find("good.one")), 10) << "the later duplicate name is dropped";
    EXPECT_TRUE(logged("Patched from counter for group {patched.low}"));
    EXPECT_TRUE(logged("group: removing duplicate entry (GOOD.one)"));
    EXPECT_TRUE(logged("group: rejecting, illegal character in newsgroup name {bad*name}"));
    EXPECT_TRUE(logged("gid=999999 faulty, correcting"));
    EXPECT_TRUE(logged("duplicate GID value line 6 and 0 both use gid 1"));

    // What is written back loads again to the same table.
    ASSERT_EQ(group_write(), 1);
    std::string written = get("active.dat");
    EXPECT_EQ(written.rfind("VOPAL V4.0\n", 0), 0u);
    // Columns missing from the short line are filled with defaults on saving: flag y, not cached,
    // a free GID (here 2) and 100 in the xover column.
    EXPECT_EQ(line_of(written, "short.line"), "short.line 10 11 y n 0 0 0 0 0 0 2 100 0");
}

TEST_F(Files, HeaderVersions) {
    put("active.dat", "VOPAL V3.0\nold.group 5 3 y c 0 0 3 0 0 0\n");
    group_read();
    EXPECT_EQ(expire_upgrading(), 1) << "the upgrade pass is scheduled";
    EXPECT_TRUE(logged("Warning: Attempting to upgrade database to V4 format"));
    EXPECT_GE(group_find("old.group"), 0);
}

TEST_F(Files, ListWithoutHeaderIsAllGroups) {
    // With no header the first line must be taken as a group; skipping it would leave a count of
    // 1. The second line also shows that the columns after the cache flag may be missing.
    put("active.dat", "first.group 5 3 y c 0 0 3 0 0 0 1 0 0\nsecond.group 5 3 y c\n");
    group_read();
    EXPECT_EQ(group_n(), 2);
    EXPECT_EQ(expire_upgrading(), 0);
}

TEST_F(Files, OldListWithoutGidsGetsNewOnes) {
    // The 77 stands where a V4 line has its GID. Under a V2 header it is not read, so the group
    // gets the first free GID, 1.
    put("active.dat", "VOPAL V2.0\nv2.group 5 3 y c 0 0 3 0 0 0 77 0 0\n");
    group_read();
    EXPECT_EQ(group_getgroupid(0), 1) << "a V2 line ends after fend[3]";
}

TEST_F(Files, MissingListFallsBackToActiveNew) {
    put("active.new", "VOPAL V4.0\nfrom.new 5 3 y c 0 0 3 0 0 0 1 0 0\n");
    group_read();
    EXPECT_GE(group_find("from.new"), 0);
    EXPECT_TRUE(logged("will use that instead, hope this is ok"));
}

// A missing list is an error, except on a site's first start: no list, no
// copy being written and no store index yet. So is a missing active.times
// an error only when it is there but cannot be read.
TEST_F(Files, MissingListIsAnEmptyTableUnlessRequired) {
    struct Case {
        const char *what;
        bool index;
        const char *level;
    } cases[] = {{"a first start", false, "info: "}, {"a store without its list", true, "error: "}};
    // The first start has to run first: dbi.idx stays in place once written, and the check that no
    // error was logged holds only before the second case logs its own.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the table, so that each case loads from a fresh state.
        group_reset();
        if (c.index) put("dbi.idx", "");
        group_read();
        EXPECT_EQ(group_n(), 0);
        EXPECT_TRUE(logged(c.level + std::string("Couldn't open ") + path("active.dat")));
        EXPECT_TRUE(logged(c.level + std::string("Couldn't open ") + path("active.new")));
        EXPECT_TRUE(logged("info: Can't read " + path("active.times")));
        if (!c.index) {
            EXPECT_FALSE(logged("error: ")) << logs();
        }
        // Having nothing to save counts as success, though no file appears.
        EXPECT_EQ(group_write(), 1);
        EXPECT_FALSE(exists("active.dat")) << "an empty table is never written";
    }
}

TEST_F(Files, RequiredListMissingStopsTheServer) {
    settings({"ACTIVE_REQUIRE true"});
    // The load ends the process, so it runs in a child process and the test checks the exit code
    // and the text on its error output.
    EXPECT_EXIT(group_read(), ::testing::ExitedWithCode(1), "active.dat could not be read");
}

// ---- Saving ----------------------------------------------------------------------

TEST_F(Files, CreatedGroupReachesActiveDatAndActiveTimes) {
    group_read();
    // The clock may move on during the call, so the stored creation time is checked against a
    // reading taken on each side.
    long before = time(nullptr);
    int g = group_new("alt.created", "peer.example", "y", "");
    long after = time(nullptr);
    ASSERT_GE(g, 0);
    // A change record can only describe a group the reader already knows by its GID, so after a
    // creation this call writes the full list instead.
    EXPECT_EQ(group_write_changed(), 1);
    EXPECT_TRUE(logged("Groups created so writing new active.dat"));
    // The new group is empty, with high mark 2 and low mark 3.
    EXPECT_EQ(get("active.dat"), "VOPAL V4.0\nalt.created 2 3 y n 0 0 0 0 0 0 1 100 0\n");
    group_times_flush();
    long when = 0;
    char who[100] = "";
    // The width 99 leaves room for the closing zero in who.
    ASSERT_EQ(sscanf(get("active.times").c_str(), "alt.created %ld %99s", &when, who), 2);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    EXPECT_STREQ(who, "peer.example");
    EXPECT_FALSE(exists("active.new"));
}

TEST_F(Files, CreatorTextCannotAddLinesToActiveTimes) {
    group_read();
    group_new("alt.x", "evil\nalt.fake 1 me", "y", "");
    group_times_flush();
    std::string times = get("active.times");
    // The newline in the creator text becomes a blank; kept as it was, it would have made a second
    // line that gives alt.fake a creation time.
    EXPECT_EQ(std::count(times.begin(), times.end(), '\n'), 1) << times;
    EXPECT_NE(times.find(" evil alt.fake 1 me\n"), std::string::npos) << times;
}

TEST_F(Files, ChangeFileHoldsExactRecordsOfChangedGroups) {
    use_fixture("active3.dat");
    group_read();
    // Only alt.test is changed, so exactly one record is expected. Its count stays 5 although the
    // high mark rises from 9 to 12, because group_setend does not recount.
    group_setend(1, 12);
    group_setcached(1, 1);
    ASSERT_EQ(group_write_changed(), 1);
    std::string pat = get("active.pat");
    // The length 36 is given because the text contains zero bytes, and a string built without it
    // would end at the first one. Numbers are stored low byte first: 0x38 and 0x92 make 0x9238,
    // which is 37432.
    const std::string want(
        "\x38\x92\0\0"               // type 37432
        "\2\0\0\0"                   // gid
        "\5\0\0\0"                   // from
        "\x0c\0\0\0"                 // to
        "\5\0\0\0"                   // range
        "yc\0\0"                     // mod, cache, reserved
        "\0\0\0\0\0\0\0\0\0\0\0\0",  // reserved
        36);
    EXPECT_EQ(pat, want);
    // The full write carries the changes: active.pat goes, the marks clear.
    ASSERT_EQ(group_write(), 1);
    EXPECT_FALSE(exists("active.pat"));
    ASSERT_EQ(group_write_changed(), 1);
    EXPECT_EQ(get("active.pat"), "");
}

// One active.pat record as the writer writes it.
std::string record(int type, int gid, int from, int to, int range, char mod, char cache) {
    // Starting from zeros leaves the reserved bytes 22 to 35 as the writer leaves them.
    std::string r(36, '\0');
    int v[] = {type, gid, from, to, range};
    for (int i = 0; i < 5; i++)
        for (int b = 0; b < 4; b++) r[i * 4 + b] = (char)((unsigned)v[i] >> (8 * b));
    r[20] = mod;
    r[21] = cache;
    return r;
}

TEST_F(Files, ReaderAppliesChangeFileSkippingUnknownAndDamagedRecords) {
    use_fixture("active3.dat");
    read_only();
    // Three whole records and a tail of 20 bytes, shorter than a record. Only the first applies:
    // GID 99 is not in the table and 12345 is not a known type. The log still counts 3, since it
    // counts whole records read.
    put("active.pat", record(37432, 2, 6, 30, 25, 'm', 'c') + record(37432, 99, 1, 1, 1, 'y', 'c') +
                          record(12345, 1, 1, 1, 1, 'y', 'n') + std::string(20, 'z'));
    group_read();
    int g = group_find("alt.test");
    EXPECT_EQ(group_getfrom(g), 6);
    EXPECT_EQ(group_getend(g), 30);
    EXPECT_EQ(group_rawrange(g), -1) << "a reader counts the group from the index at its first use";
    EXPECT_EQ(group_ismod(g), 1);
    EXPECT_EQ(group_iscachedreal(g), 1);
    EXPECT_EQ(group_getend(0), 120) << "a record of another type is skipped";
    // The 20 matches the rise in the stored count, from 5 to 25; the high mark moved by 21.
    EXPECT_TRUE(logged("Found 20 new items in alt.test"));
    EXPECT_TRUE(logged("Read 3 records from active.pat file"));
    // Unchanged since: not read again.
    EXPECT_EQ(group_read_changed(), 1);
    // First and last place of the message are the same, so it was logged only once.
    EXPECT_EQ(logs().find("Read 3 records"), logs().rfind("Read 3 records"));
    // Slaves and read-only servers never write group files.
    group_setend(g, 31);
    // Both calls report success without writing; the comparison with the fixture below proves that
    // the list was left alone.
    EXPECT_EQ(group_write(), 1);
    EXPECT_EQ(group_write_changed(), 1);
    EXPECT_EQ(get("active.dat"),
              testutil::read_file(std::string(VOPAL_TEST_DATA) + "/active3.dat"));
}

TEST_F(Files, FailedWriteKeepsOldListAndChangeMarks) {
    use_fixture("active3.dat");
    group_read();
    std::string before = get("active.dat");
    group_setend(0, 500);
    // Every write to /dev/full fails as on a full disk. With active.new linked to it, the save
    // fails without touching active.dat.
    ASSERT_EQ(symlink("/dev/full", path("active.new").c_str()), 0);
    EXPECT_EQ(group_write(), 0);
    EXPECT_TRUE(logged("Unable to write records"));
    EXPECT_EQ(get("active.dat"), before);
    EXPECT_FALSE(exists("active.new")) << "no half list is left for a later load";
    // The failed save must leave group 0 marked as changed, so one 36-byte record follows. Had the
    // marks been cleared, readers would not learn of the new high mark from this file.
    ASSERT_EQ(group_write_changed(), 1);
    EXPECT_EQ(get("active.pat").size(), 36u) << "the change is still carried";
}

TEST_F(Files, FullWriteReportsMostRefusedModeratedGroup) {
    put("active.dat", "VOPAL V4.0\nm.seven 5 3 m c\nm.nine 5 3 m c\nplain.many 5 3 y c\n");
    group_read();
    for (int i = 0; i < 7; i++) group_addmrej(0);
    for (int i = 0; i < 9; i++) group_addmrej(1);
    // The unmoderated group gets 200 refusals, which stop at 120 but still exceed the 9 of m.nine.
    // The worst group is picked first and its flag looked at afterwards, so nothing is reported.
    for (int i = 0; i < 200; i++) group_addmrej(2);
    EXPECT_EQ(group_getmrej(2), 120) << "the counter stops";
    ASSERT_EQ(group_write(), 1);
    EXPECT_STREQ(get_recent(), "") << "the worst group is not moderated";
}

TEST_F(Files, FullWriteNamesTheModeratedGroup) {
    put("active.dat", "VOPAL V4.0\nm.seven 5 3 m c\nm.nine 5 3 m c\n");
    group_read();
    for (int i = 0; i < 7; i++) group_addmrej(0);
    for (int i = 0; i < 9; i++) group_addmrej(1);
    ASSERT_EQ(group_write(), 1);
    EXPECT_STREQ(get_recent(),
                 "Recent Connections Rejected\n  ERROR: Refused 9 unapproved posts in "
                 "moderated group m.nine (see vopalctl showmod in updates.htm)\n");
}

TEST_F(Files, BackupAndMonthlyCopies) {
    use_fixture("active3.dat");
    group_read();
    EXPECT_EQ(group_write_backup(), 1);
    EXPECT_EQ(group_monthly(), 1);
    // The backup goes to the log directory and the monthly copy stays beside active.dat; both must
    // equal the list.
    std::string list = get("active.dat");
    EXPECT_EQ(testutil::read_file(logdir + "active.bak"), list);
    EXPECT_EQ(get("active.mon"), list);
}

// A writer killed at any moment leaves a whole active.dat, old or new.
TEST_F(Files, KillDuringSaveLeavesWholeList) {
    size(30000);
    const int kGroups = 20000;
    std::string text = "VOPAL V4.0\n";
    for (int i = 0; i < kGroups; i++)
        text += "k.group" + std::to_string(i) + " 0 2 y c 0 0 0 0 0 0 " + std::to_string(i + 1) +
                " 0 0\n";
    put("active.dat", text);
    group_read();  // each writer starts from this table
    // The fixed seed gives the same series of pauses on each run.
    std::mt19937 rnd(7);
    for (int round = 0; round < 15; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int gen = 1;; gen++) {
                // Each save stamps its number as the high mark of every group, so the saved file
                // shows which save each line came from.
                for (int g = 0; g < kGroups; g++) group_setend(g, gen);
                group_write();
                // The byte is sent after the first save, so the parent never kills a writer that
                // has saved nothing. The child leaves with _exit so that it does not run the test
                // program's own exit work.
                if (gen == 1 && write(ready[1], "w", 1) != 1) _exit(1);
            }
        }
        // The parent must close its copy of the write end; otherwise the read below would wait for
        // ever if the child died early, instead of returning 0.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1) << "the writer saved once";
        close(ready[0]);
        usleep(rnd() % 40000);  // a few saves' time: the kill lands anywhere in one
        // SIGKILL cannot be caught, so the writer gets no chance to finish or tidy up. Waiting for
        // it ensures that it is gone before the file is read.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::string now = get("active.dat");
        ASSERT_EQ(now.rfind("VOPAL V4.0\n", 0), 0u) << "round " << round;
        ASSERT_EQ(now.back(), '\n') << "round " << round;
        int lines = 0;
        std::set<std::string> marks;
        for (size_t at = now.find('\n') + 1; at < now.size(); lines++) {
            size_t end = now.find('\n', at);
            std::string line = now.substr(at, end - at);
            size_t sp = line.find(' ');
            // Takes the second column, the high mark that carries the save number.
            marks.insert(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
            at = end + 1;
        }
        ASSERT_EQ(lines, kGroups) << "round " << round;
        ASSERT_EQ(marks.size(), 1u) << "one save, not a mixture, round " << round;
    }
}

// ---- Creation times --------------------------------------------------------------

TEST_F(Files, NewGroupsAfterATime) {
    put("active.dat", "VOPAL V4.0\nold.a 5 3 y c\nold.b 5 3 y c\n");
    // gone.group is not in the list and the last line has no time, so two entries remain.
    put("active.times", "old.a 100 me\ngone.group 150 me\nold.b 200 me\nbroken\n");
    group_read();
    ASSERT_EQ(group_times_n(), 2);
    group_new("new.c", "me", "y", "");
    int now = (int)time(nullptr);
    struct Case {
        int when, first;
    };
    // The answer is the first entry later than the given time, not equal to it: 199 gives entry 1
    // with time 200, while 200 gives entry 2, the new group. A time after all entries gives 3, one
    // past the end, for which group_times_g returns -1.
    const Case cases[] = {{0, 0}, {100, 1}, {199, 1}, {200, 2}, {now - 100, 2}, {now + 1, 3}};
    for (const Case &c : cases) EXPECT_EQ(group_times_after(c.when), c.first) << c.when;
    EXPECT_EQ(group_times_g(2), group_find("new.c"));
    EXPECT_EQ(group_times_g(3), -1);
    EXPECT_EQ(group_times_g(-1), -1);
}

TEST_F(Files, FixtimesResetsEveryGroup) {
    put("active.dat", "VOPAL V4.0\nt.a 5 3 y c\nt.b 5 3 d c\n");
    // t.b has no creation time and so must be given one by the reset.
    put("active.times", "t.a 100 me\n");
    group_read();
    group_fixtimes(-100);
    int when = (int)time(nullptr) - 100;
    EXPECT_EQ(group_times_n(), 2);
    // One second of slack, as the clock may tick between the reset and this test's own reading.
    EXPECT_NEAR(group_times_time(1), when, 1);
    std::string t = std::to_string(group_times_time(1));
    EXPECT_EQ(get("active.times"), "t.a " + t + " reset\nt.b " + t + " reset\n");
}

// ---- Descriptions ---------------------------------------------------------------

TEST_F(Files, DescriptionsLoadAndWriteBack) {
    use_fixture("active3.dat");
    // Name and text may be parted by a tab or by several blanks, and a carriage return at the end
    // is dropped. The line for an unknown group and the one without a text are not kept.
    put("active.names",
        "comp.lang.c\tThe C language\nalt.test    Testing, 1 2 3\r\n"
        "unknown.group\tNobody\nnodesc\n");
    group_read();
    EXPECT_STREQ(group_gettitle(0), "The C language");
    EXPECT_STREQ(group_gettitle(1), "Testing, 1 2 3");
    EXPECT_EQ(group_gettitle(2), nullptr);
    EXPECT_EQ(group_names_add("misc.moderated Moderated\tstuff"), 2);
    // The group already exists, so this replaces the description set just above. Only the first
    // line of the text is kept, since active.names holds one line per group.
    group_new("misc.moderated", "me", "m", "Line one\r\nline two");
    ASSERT_EQ(group_write(), 1);
    EXPECT_EQ(get("active.names"),
              "comp.lang.c\tThe C language\nalt.test\tTesting, 1 2 3\nmisc.moderated\tLine one\n");
}

// ---- Read-only catch-up ---------------------------------------------------------

TEST_F(Files, ReadOnlyLeadFollowsActiveDat) {
    read_only();
    use_fixture("active3.dat");
    group_read();
    // One line raises the high mark of a known group, one is short, and one brings a group the
    // reader has not seen, with its GID.
    put("active.dat",
        "VOPAL V4.0\ncomp.lang.c 130 100 y c 0 30 31 0 0 0 1 0 0\n"
        "alt.test 9 5 y n\nnew.one 5 3 m c 0 0 3 0 0 0 17 0 0\n");
    active_catchup();
    EXPECT_EQ(group_getend(0), 130);
    EXPECT_EQ(group_rawrange(0), -1) << "counted from the index at its next use";
    EXPECT_TRUE(logged("new items in comp.lang.c using index_changes"));
    int g = group_find("new.one");
    ASSERT_GE(g, 0);
    EXPECT_EQ(gid_to_group(17), g);
    EXPECT_EQ(group_getend(1), 9) << "a short line changes only what it holds";

    // This second catch-up follows at once, so the new list must not be read yet.
    put("active.dat", "VOPAL V4.0\nlater.one 5 3 y c 0 0 3 0 0 0 18 0 0\n");
    active_catchup();
    EXPECT_EQ(group_find("later.one"), -1) << "once a minute at most";
}

// A read-only server that has counted a group from the index and taken up
// its records meets the writer's saved count of an earlier moment, through
// active.pat and through its catch-up with active.dat: it counts the group
// from the index again, and the older high mark does not lower its own.
TEST_F(Files, AReaderKeepsCountingFromTheIndexOverTheWritersSavedCounts) {
    use_fixture("active3.dat");
    group_read();
    int g = group_find("alt.test");  // 5-9, five articles
    store_articles(g, {5, 6, 7, 8, 9});
    db_flush2();
    // The switch comes after storing and flushing, which this process has to do as a writer; from
    // here on it only reads.
    read_only();
    settings({"CACHED_HIDE true"});
    // This first use makes the reader count the group from the index, which gives the 5 that the
    // older counts below must not displace.
    ASSERT_EQ(group_getrange(g), 5);
    struct Case {
        const char *what;
        std::function<void()> older;
    } cases[] = {
        {"active.pat",
         [&] {
             // The record says 7 as high mark and 3 articles, as saved before 8 and 9 arrived.
             // Taken at face value it would hide two articles the reader already has.
             put("active.pat", record(37432, 2, 5, 7, 3, 'y', 'n'));
             // Five seconds ahead makes the file newer than any seen before, so that it is read.
             touch("active.pat", time(nullptr) + 5);
             group_read_changed();
         }},
        {"active.dat",
         [&] {
             put("active.dat", "VOPAL V4.0\nalt.test 7 5 y n 0 0 3 0 0 0 2 100 3\n");
             active_catchup();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.older();
        EXPECT_EQ(group_getend(g), 9);
        EXPECT_EQ(group_getrange(g), 5);
        EXPECT_EQ(group_getfrom(g), 5);
    }
}

TEST_F(Files, ReadOnlyLeadSkipsListBeingRewritten) {
    read_only();
    use_fixture("active3.dat");
    group_read();
    put("active.dat", "VOPAL V4.0\nnew.one 5 3 m c 0 0 3 0 0 0 17 0 0\n");
    // The mere presence of active.new, even empty, tells the reader that a save is under way.
    put("active.new", "");
    active_catchup();
    EXPECT_TRUE(logged("group: Not scanning active.dat as it is being re-written"));
    EXPECT_EQ(group_find("new.one"), -1);
}

// ---- Merge, export, group.log ---------------------------------------------------

TEST_F(Files, MergeAddsNewGroupsFromTheWorkArea) {
    use_fixture("active3.dat");
    // A complete line, a line that stops after the marks, and a group that is already in the
    // table.
    put("active.add",
        "merged.full 10 5 y c 0 0 6 0 0 0 0 0 0\nmerged.short 10 5\n"
        "comp.lang.c 1 1 y c\n");
    group_read();
    EXPECT_EQ(group_merge(""), 1);
    int full = group_find("merged.full"), shrt = group_find("merged.short");
    ASSERT_GE(full, 0);
    ASSERT_GE(shrt, 0);
    EXPECT_EQ(group_getfrom(full), 5);
    // The short line gives low mark 5 but comes out as 11, one above the high mark, so the group
    // starts empty. The complete line keeps its 5.
    EXPECT_EQ(group_getfrom(shrt), 11);
    EXPECT_EQ(group_getend(0), 120) << "an existing group is left alone";
    // Only the two added groups get a creation time; the existing one gains no entry.
    EXPECT_EQ(group_times_n(), 2);
}

TEST_F(Files, MergeNamesOnlyFilesInTheServersDirectories) {
    group_read();
    put("extra.list", "x.one 1 2 y c\n");
    // Two absolute paths outside the server's directories, one of them reached through "..", and
    // two relative names that climb out.
    const char *refused[] = {"/etc/passwd", "../extra.list", "/tmp/../etc/group", "a/../../b"};
    for (const char *f : refused) EXPECT_EQ(group_merge(f), 0) << f;
    EXPECT_TRUE(logged("group: merge refused"));
    EXPECT_EQ(group_merge("extra.list"), 1);
    EXPECT_GE(group_find("x.one"), 0);
    put("extra2.list", "x.two 1 2 y c\n");
    // An absolute path is accepted when it leads into the server's own directory.
    EXPECT_EQ(group_merge(path("extra2.list").c_str()), 1);
    EXPECT_GE(group_find("x.two"), 0);
}

TEST_F(Files, ExportWritesInnActive) {
    use_fixture("active3.dat");
    group_read();
    // The deleted group must not appear in the export, while the groups on either side of it do.
    group_delete(1);
    group_export();
    EXPECT_EQ(testutil::read_file(logdir + "active.inn"),
              "comp.lang.c 0000000120 0000000100 y\nmisc.moderated 0000000050 0000000002 m\n");
}

TEST_F(Files, GroupLogStartsAfreshWhenTooBig) {
    use_fixture("active3.dat");
    // One byte more than a million, which is over the size at which the log is started again. The
    // text left must be short, so the old content is gone and not merely added to.
    put("group.log", std::string(1000001, 'x'));
    group_read();
    group_delete(0);
    std::string glog_text = get("group.log");
    EXPECT_LT(glog_text.size(), 200u);
    EXPECT_NE(glog_text.find(" rmgroup comp.lang.c\n"), std::string::npos);
}

}  // namespace
