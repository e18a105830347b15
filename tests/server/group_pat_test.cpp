// Tests of group pattern lists, the name check, the numbers readers see while
// a group is fetched (placeholder rules), the name order, the status line and
// the duplicate sweep.
#include <string>

#include "server/group/group_int.h"
#include "tests/server/group_fixture.h"

namespace {

// Checks pattern matching, name rules and reader-visible numbers from tables of cases, each with a
// reason text that is printed when its row fails. The matcher and name tests call their functions
// directly. The others write active.dat into the work area, call group_read() and then address
// groups by their index, which follows the order of the lines from 0. Rows that need other
// settings call settings(), which rewrites the whole file and reloads it, so extra lines of an
// earlier call do not carry over.
class Pat : public GroupTest {};

// `poisoned` is what group_match_none() must report after the match. It separates a refusal by an
// @ item from a plain refusal, which `want` alone cannot show.
struct MatchCase {
    const char *why, *patterns, *name;
    int want, poisoned;
};
// The last item that matches decides. For "a.*,@a.b.*,a.b.c" and the name a.b.c all three items
// match, the last one is plain, so the result is 1 and the poison mark is off.
const MatchCase kMatches[] = {
    {"empty list accepts nothing", "", "comp.lang.c", 0, 0},
    {"star accepts all", "*", "any.group", 1, 0},
    {"negated star refuses all", "!*", "any.group", 0, 0},
    {"later negation refuses", "comp.*,!comp.lang.*", "comp.lang.c", 0, 0},
    {"earlier item accepts", "comp.*,!comp.lang.*", "comp.os.linux", 1, 0},
    {"poison refuses and marks", "*,@alt.binaries.*", "alt.binaries.x", 0, 1},
    {"last match decides over poison", "a.*,@a.b.*,a.b.c", "a.b.c", 1, 0},
    {"plain item after negation", "!misc.*,misc.test", "misc.test", 1, 0},
    {"both sides lower-cased", "Comp.Lang.*", "COMP.lang.c", 1, 0},
    {"no item matches", "comp.*", "alt.test", 0, 0},
    {"empty item matches nothing", "alt.x,,", "alt.y", 0, 0},
    {"trailing comma ends the list", "alt.*,", "alt.y", 1, 0},
    {"negated poison", "*,!@alt.*", "alt.y", 0, 1},
    {"bang after at belongs to the pattern", "@!alt.y", "!alt.y", 0, 1},
    {"question mark and class", "comp.lang.[ch]", "comp.lang.h", 1, 0},
};

TEST_F(Pat, MatchTable) {
    for (const MatchCase &c : kMatches) {
        EXPECT_EQ(group_match(c.patterns, c.name), c.want) << c.why;
        // Must follow its own group_match() call directly, as it reports on the latest match. A
        // row without poison after a poisoned one also proves that the mark is cleared.
        EXPECT_EQ(group_match_none(), c.poisoned) << c.why;
    }
    EXPECT_EQ(group_match(nullptr, "a"), 0);
}

// The item of 100 a's and 50 z's is cut to the 100 a's. It therefore matches the name of exactly
// 100 a's, while the name with one z more is longer than what is left of the item.
TEST_F(Pat, LongItemsMatchByTheirFirstHundredCharacters) {
    std::string item(100, 'a');
    std::string long_item = item + std::string(50, 'z');
    EXPECT_EQ(group_match(long_item.c_str(), item.c_str()), 1);
    EXPECT_EQ(group_match(long_item.c_str(), (item + "z").c_str()), 0);
    // Many items: no limit on their number.
    std::string many;
    for (int i = 0; i < 500; i++) many += "g" + std::to_string(i) + ",";
    many += "target";
    EXPECT_EQ(group_match(many.c_str(), "target"), 1);
}

// Here @ is an ordinary character, so "@alt.*" does not match alt.x and the star before it
// decides: 1, where group_match() would refuse. The empty item in the second list does not end it,
// or the negation behind it would be missed.
TEST_F(Pat, OldMatcherHasNoPoisonAndKeepsCase) {
    EXPECT_EQ(old_group_match("comp.*,!comp.lang.*", "comp.os"), 1);
    EXPECT_EQ(old_group_match("comp.*,,!comp.lang.*", "comp.lang.c"), 0);
    EXPECT_EQ(old_group_match("Comp.*", "comp.os"), 0);
    EXPECT_EQ(old_group_match("*,@alt.*", "alt.x"), 1);
}

struct NameCase {
    const char *why;
    std::string name;
    int plain, non_ascii;
};

// NON_ASCII lets the exclamation mark, the control byte and the star through. Blank, tab, slash,
// double dot, the empty name and 99 characters stay refused under both settings, and high bytes
// pass under both.
TEST_F(Pat, NameCheck) {
    const NameCase cases[] = {
        {"ordinary", "comp.lang.c", 1, 1},
        {"98 characters", std::string(98, 'a'), 1, 1},
        {"99 characters", std::string(99, 'a'), 0, 0},
        {"blank", "comp lang", 0, 0},
        {"tab", "comp\tlang", 0, 0},
        {"exclamation mark", "comp.lang!", 0, 1},
        {"control byte", "comp\x01lang", 0, 1},
        {"high bytes", "de.\xe4rger", 1, 1},
        {"slash", "comp/lang", 0, 0},
        {"dot dot", "comp..lang", 0, 0},
        {"empty", "", 0, 0},
        {"star", "comp.*", 0, 1},
    };
    for (const NameCase &c : cases) EXPECT_EQ(group_nameok(c.name.c_str()), c.plain) << c.why;
    settings({"NON_ASCII true"});
    for (const NameCase &c : cases) EXPECT_EQ(group_nameok(c.name.c_str()), c.non_ascii) << c.why;
}

// One group: low 5, high 9, count 5; the other settings in each row.
struct ShownCase {
    const char *why;
    // 'c' selects the fetched group v.c, any other letter v.n.
    char cache;
    int inupdate, hide, cachedall;
    // `downloading_below` is the answer for the number one below this row's own `start`: 3 where
    // the placeholder is shown, 4 where it is hidden.
    int start, range, fake, downloading_start, downloading_below;
};
// The placeholder is number 4, one below the low mark 5. Where it is shown, the start drops to 4
// and the range grows from 5 to 6. CACHED_HIDE keeps both at 5, but group_getfake() still names 4.
const ShownCase kShown[] = {
    {"not fetched: placeholder shown", 'n', 0, 0, 0, 4, 6, 4, 0, 0},
    {"not fetched, hidden", 'n', 0, 1, 0, 5, 5, 4, 1, 0},
    {"fetched", 'c', 0, 0, 0, 5, 5, 4, 0, 0},
    {"fetched, hidden", 'c', 0, 1, 0, 5, 5, 4, 0, 1},
    {"being fetched: placeholder shown", 'c', 1, 0, 0, 4, 6, 4, 0, 0},
    {"being fetched, hidden", 'c', 1, 1, 0, 5, 5, 4, 1, 1},
    {"CACHEDALL counts every group fetched", 'n', 0, 0, 1, 5, 5, 4, 0, 0},
};

TEST_F(Pat, PlaceholderRules) {
    put("active.dat", "VOPAL V4.0\nv.c 9 5 y c 0 0 5 0 0 0 1 0 0\nv.n 9 5 y n 0 0 5 0 0 0 2 0 0\n");
    group_read();
    for (const ShownCase &c : kShown) {
        std::vector<std::string> s;
        if (c.hide) s.push_back("CACHED_HIDE true");
        if (c.cachedall) s.push_back("CACHEDALL true");
        settings(s);
        int g = group_find(c.cache == 'c' ? "v.c" : "v.n");
        group_setupdate(g, c.inupdate);
        EXPECT_EQ(group_getstart(g), c.start) << c.why;
        EXPECT_EQ(group_getrange(g), c.range) << c.why;
        EXPECT_EQ(group_getfake(g), c.fake) << c.why;
        EXPECT_EQ(group_isdownloading(g, c.start), c.downloading_start) << c.why;
        EXPECT_EQ(group_isdownloading(g, c.start - 1), c.downloading_below) << c.why;
        // Clears the update mark, since later rows use the same two groups again.
        group_setupdate(g, 0);
    }
}

TEST_F(Pat, PlaceholderNumberIsTheOneBelowTheLowMark) {
    put("active.dat", "VOPAL V4.0\nv.n 9 5 y n 0 0 5 0 0 0 1 0 0\nv.c 9 5 y c 0 0 5 0 0 0 2 0 0\n");
    group_read();
    EXPECT_EQ(group_downmsg(0, 4), 1);
    EXPECT_EQ(group_downmsg(0, 5), 0);
    EXPECT_EQ(group_downmsg(0, 3), 0);
    EXPECT_EQ(group_downmsg(1, 4), 0) << "a fetched group has no placeholder";
    // The update mark alone gives the fetched group a placeholder, although its cache letter stays
    // c.
    group_setupdate(1, 1);
    EXPECT_EQ(group_downmsg(1, 4), 1);
    EXPECT_EQ(group_downmsg(-1, 4), 0);
}

TEST_F(Pat, UnknownCountIsRecountedForFetchedGroups) {
    put("active.dat",
        "VOPAL V4.0\nv.c 90 5 y c 0 0 -1 0 0 0 1 0 0\nv.n 90 5 y n 0 0 -1 0 0 0 2 0 0\n");
    group_read();
    // The count of -1 in active.dat means unknown. The articles go in after group_read(), as the
    // store starts on the group list already read.
    store_articles(0, {60, 61, 70, 71, 80, 87, 88});
    // 90 - 5 + 1 = 86 numbers, and one more for the placeholder. The stored count stays -1, so
    // this span is not written back.
    EXPECT_EQ(group_getrange(1), 87) << "not fetched: the span with its placeholder";
    EXPECT_EQ(group_rawrange(1), -1);
    // The seven stored articles are counted, and the result replaces the -1, as the raw value
    // shows. The low mark also moves, from 5 up to the first article, 60.
    EXPECT_EQ(group_getrange(0), 7);
    EXPECT_EQ(group_rawrange(0), 7);
    EXPECT_EQ(group_getfrom(0), 60);
    EXPECT_EQ(group_getend(0), 90) << "89 and 90 were handed out: the high mark stays above the last article";
}

TEST_F(Pat, LowMarkZeroNeverGoesNegative) {
    put("active.dat", "VOPAL V4.0\nz.n 0 2 y n\n");
    group_read();
    // The group is not fetched, so its placeholder would be 0 - 1 = -1. The start is held at 0
    // instead.
    group_setstart(0, 0);
    EXPECT_EQ(group_getstart(0), 0);
}

TEST_F(Pat, NameOrder) {
    put("active.dat",
        "VOPAL V4.0\nb.two 1 2 y c\nA.one 1 2 y c\na.three 1 2 y c\nc.four 1 2 y c\n");
    group_read();
    group_sort();
    const char *order[] = {"A.one", "a.three", "b.two", "c.four"};
    // group_ord() turns a place in the order into a group index. Here place 0 gives index 1, as
    // A.one is on the second line of the file. A place past the last group gives -1.
    for (int i = 0; i < 4; i++) EXPECT_STREQ(group_name(group_ord(i)), order[i]);
    EXPECT_EQ(group_ord(4), -1);
    EXPECT_EQ(group_find_fast("b.two"), 0);
    EXPECT_EQ(group_find_fast("B.two"), -1) << "byte order: case counts";
    group_new("a.new", "me", "y", "");
    // No group_sort() is called after the creation, so the look-up itself has to bring the order
    // up to date. The new group has index 4 but stands at place 1, between A.one and a.three.
    EXPECT_EQ(group_find_fast("a.new"), 4) << "a creation makes the order stale";
    EXPECT_STREQ(group_name(group_ord(1)), "a.new");
}

TEST_F(Pat, StatusLine) {
    put("active.dat",
        "VOPAL V4.0\ns.a 1 2 y c 0 0 0 0 0 0 4 0 0\ns.b 1 2 y n 0 0 0 0 0 0 9 100 0\n");
    group_read();
    // One group of two has the cache letter c, and 9 is the higher of the GIDs 4 and 9.
    EXPECT_STREQ(group_status(),
                 "Groups Xover 1 0MB, Cached 1 of 2, GID 9,  Uptime 0 day(s) 0 "
                 "hour(s), XOver Cache 0.00%\r\n\n");
}

TEST_F(Pat, DuplicateSweepSparesLiveGroupOfARemovedOne) {
    put("active.dat", "VOPAL V4.0\nd.a 1 2 y c\n");
    group_read();
    // The removed record keeps index 0, so the group made again under the same name gets index 1.
    // The sweep then meets two records of one name and must leave the live one alone.
    group_remove_now(0);
    int again = group_new("d.a", "me", "y", "");
    ASSERT_EQ(again, 1);
    EXPECT_EQ(group_nodup(), 0);
    EXPECT_EQ(group_isdeleted(again), 0);
}

}  // namespace
