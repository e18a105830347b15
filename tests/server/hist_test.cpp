// hist_test.cpp: history lines, look-ups, the reader, the history files,
// paging, history.idx, start-up recovery after a kill -9 and catch-up.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "server/proc/proc.h"
#include "server/group/group.h"
#include "server/hist/hist_int.h"
#include "tests/server/hist_fixture.h"
#include "tests/server/peer_fixture.h"

namespace {

// ---- Message-ids and the hash ------------------------------------------------------------

struct MidCase {
    const char *why;
    std::string mid;
    int want;
    const char *msg;  // the info line of a refusal
};

TEST_F(HistTest, MidIsokTakesLegalIdsAndRefusesBrokenOnes) {
    // With "<" in front and "@b>" behind, 246 characters make an id of 250, the longest one taken;
    // one x more makes 251.
    const std::string local246(246, 'a');
    const MidCase cases[] = {
        {"plain id", "<a@b>", 1, nullptr},
        {"250 characters", "<" + local246 + "@b>", 1, nullptr},
        {"251 characters", "<" + local246 + "x@b>", 0, "mid: too long"},
        {"no < at all but a final >", "abc>", 1, nullptr},
        {"text before the <", "x<a@b>", 1, nullptr},
        {"odd but legal characters", "<a.b+c$d%e!f#g&h'i*j=k?l^m_n`o{p|q}r~s@t-u>", 1, nullptr},
        {"quoted local part", "<\"a\"@b>", 1, nullptr},
        {"8-bit bytes", "<\xe9t\xe9@x>", 1, nullptr},
        {"missing >", "<a@b", 0, "mid: missing right bracket"},
        {"empty id", "", 0, "mid: missing right bracket"},
        {"text after the >", "<a@b>x", 0, "mid: Embedded right bracket"},
        {"second <", "<a<b@c>", 0, "mid: Embedded left bracket"},
        {"blank inside", "<a b@c>", 0, "mid: Embedded space"},
        {"blank before the <", " <a@b>", 0, "mid: Embedded space"},
        {"tab", "<a\t@b>", 0, "mid: Embedded space"},
        {"carriage return", "<a\r@b>", 0, "mid: Embedded control character"},
        {"line feed", "<a\n@b>", 0, "mid: Embedded control character"},
        {"control byte", "<a\x01@b>", 0, "mid: Embedded control character"},
        {"delete byte", "<a\x7f@b>", 0, "mid: Embedded control character"},
    };
    for (const MidCase &c : cases) {
        EXPECT_EQ(mid_isok(c.mid.c_str()), c.want) << c.why;
        // Accepted ids have a null msg, as there is no refusal line to look for.
        if (c.msg) {
            EXPECT_TRUE(logged(c.msg)) << c.why;
        }
    }
}

// size is the number of chains to hash into; chain and match are the two values stored in
// history.idx. A changed value here means that existing index files no longer fit.
struct HashCase {
    const char *why;
    std::string mid;
    int size, chain, match;
};

// "<ab>" with 100 chains, each character times its position: a gives 97, then 8 * 97 + 98 * 2 =
// 972, which leaves chain 72. The match value is 64 * 97 + 196 = 6404. Byte \xe9 counts as -23:
// the chain loses its sign, the match value keeps it.
TEST_F(HistTest, HashGivesTheStoredChainAndMatchValues) {
    const HashCase cases[] = {
        {"first character counts nothing", "<", 1000, 0, 0},
        {"one character", "<a>", 1000, 97, 97},
        {"two characters wrap the chain", "<ab>", 100, 72, 6404},
        {"8-bit byte is negative", "<\xe9>", 1000, 23, -23},
        {"ordinary id", "<abc.def@example.com>", 20000, 10535, 12592},
        {"largest chain count", "<abc.def@example.com>", 600000, 430535, 12592},
        {"negative match", "<\xff\xfe\xfd\xfc@x>", 20000, 11504, -49445},
        {"text after > is ignored", "<abc.def@example.com>junk", 20000, 10535, 12592},
        {"text before <", "x<a@b>", 7, 5, 42189},
    };
    for (const HashCase &c : cases) {
        // Starts at a value that no case expects, so a hash that leaves its output unset is
        // noticed.
        int match = -1;
        EXPECT_EQ(hist_hash(c.mid.c_str(), c.size, &match), c.chain) << c.why;
        EXPECT_EQ(match, c.match) << c.why;
    }
}

// The formula in its plainest form, to hold the fast remainders to it.
int hash_reference(const std::string &mid, long long size, int *match) {
    // Each character is weighted by its position from 0, which is why the first one counts
    // nothing. With 64-bit sums, 8 * h cannot overflow even for a chain count of 0x7fffffff.
    long long h = 0, m = 0;
    for (size_t i = 0; i < mid.size() && mid[i] != '>'; i++) {
        // The cast makes bytes from 0x80 up negative also on platforms where plain char is
        // unsigned.
        long long c = (signed char)mid[i];
        h = (8 * h + c * (long long)i) % size;
        // The remainder keeps the sign of the sum, so m stays between -98764 and 98764, and the
        // later remainder by 1000000 leaves it as it is.
        m = (64 * m + c * (long long)i) % 98765;
    }
    *match = (int)(m % 1000000);
    // The sign is dropped once, at the end. Dropping it inside the loop would give other chains
    // for ids with 8-bit bytes.
    return (int)(h < 0 ? -h : h);
}

TEST_F(HistTest, HashMatchesTheFormulaForRandomIdsAndSizes) {
    std::mt19937 rng(42);
    // Includes the ends of the range, 1 (where each id lands in chain 0) and the largest int,
    // besides a power of two and odd sizes. The fixed seed above gives the same ids in each run,
    // so a failure can be repeated from the size and k it prints.
    const int sizes[] = {1, 2, 7, 10000, 20000, 600000, 65536, (1 << 28) + 3, 0x7fffffff};
    for (int size : sizes)
        for (int k = 0; k < 4000; k++) {
            // Lengths run from 0 to 299. The bytes drawn below start at 1, since a zero byte would
            // end the string for hist_hash but not for the reference.
            std::string mid(rng() % 300, 'x');
            // Half the ids plain ASCII, half with 8-bit bytes: two roads.
            for (char &ch : mid) ch = (char)(1 + rng() % (k % 2 ? 255 : 127));
            int want_match, got_match;
            int want = hash_reference(mid, size, &want_match);
            ASSERT_EQ(hist_hash(mid.c_str(), size, &got_match), want) << size << " " << k;
            ASSERT_EQ(got_match, want_match) << size << " " << k;
        }
}

// ---- Adding, finding, duplicate checks --------------------------------------------------------

TEST_F(HistTest, AddedIdIsOnDiskAndFoundAtOnce) {
    ASSERT_EQ(hist_init(), 1);
    ASSERT_EQ(add("<one@x>", "misc.test/5 misc.other/7"), 1);
    // Read without hist_flush: the line must be in the file when hist_add returns, as recovery
    // after a kill builds on that.
    EXPECT_EQ(get("history.dat"), line_for("<one@x>", "misc.test/5 misc.other/7"));
    EXPECT_EQ(hist_gotit("<one@x>"), 1);
    const char *line = hist_exists("<one@x>");
    ASSERT_NE(line, nullptr);
    // hist_exists hands out the line without its line feed, so one is put back for the comparison.
    EXPECT_EQ(std::string(line) + "\n", line_for("<one@x>", "misc.test/5 misc.other/7"));
    EXPECT_EQ(hist_exists("<two@x>"), nullptr);
    EXPECT_EQ(hist_gotit("<two@x>"), 0);
}

// An expire process switches the files under the writer: the writer reads on
// in the files it has open, and takes no line, which would land in a file
// on its way out.
TEST_F(HistTest, HeldHistoryReadsTheOpenFilesAndTakesNoLine) {
    ASSERT_EQ(hist_init(), 1);
    ASSERT_EQ(add("<one@x>", "misc.test/5"), 1);
    hist_hold_adds(1);
    // The switch: a new file renamed over the one open here.
    put("history.dat_switch", line_for("<other@x>", "misc.test/9"));
    // The rename changes what the name points to, not the file this process has open, so <one@x>
    // can still be read from the old one.
    ASSERT_EQ(rename(hpath("history.dat_switch").c_str(), hpath("history.dat").c_str()), 0);
    EXPECT_EQ(hist_gotit("<one@x>"), 1) << "found in the file open here";
    const char *line = hist_exists("<one@x>");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line) + "\n", line_for("<one@x>", "misc.test/5"));
    EXPECT_EQ(add("<two@x>", "misc.test/6"), 0) << "refused while held";
    EXPECT_TRUE(logged("hist: the history files are being switched, new lines wait"));
    EXPECT_EQ(hist_gotit("<two@x>"), 0);
    // Releasing the hold is followed by hist_init, which opens the files by name again and so gets
    // the switched one. <one@x> went away with the old file, as the last check shows.
    hist_hold_adds(0);
    ASSERT_EQ(hist_init(), 1);
    EXPECT_EQ(add("<two@x>", "misc.test/6"), 1);
    EXPECT_EQ(get("history.dat"), line_for("<other@x>", "misc.test/9") + line_for("<two@x>", "misc.test/6"));
}

// Limits are tested from both sides: ids of 250 and 251 characters, group lists of 10000 and
// 10001. The refused <g@c> leaves nothing behind, so the same id can be added right after with a
// shorter list.
TEST_F(HistTest, AddRefusesWhatWouldBreakTheLine) {
    ASSERT_EQ(hist_init(), 1);
    const std::string local246(246, 'a');
    EXPECT_EQ(add("<" + local246 + "@b>"), 1) << "250 characters are taken";
    EXPECT_EQ(add("<" + local246 + "x@b>"), 0);
    EXPECT_TRUE(logged("hist: Message id too long 251"));
    EXPECT_EQ(add("<a b@c>"), 0);
    EXPECT_TRUE(logged("hist: Message id bad format (<a b@c>)"));
    EXPECT_EQ(add("<g@c>", std::string(10001, 'g')), 0);
    EXPECT_TRUE(logged("hist: Groups too long 10001"));
    EXPECT_EQ(add("<g@c>", std::string(10000, 'g')), 1);
    EXPECT_TRUE(known("<" + local246 + "@b>"));
    EXPECT_FALSE(known("<a b@c>"));
}

TEST_F(HistTest, AddFixTakesThePostingTimeWhenItIsRecent) {
    ASSERT_EQ(hist_init(), 1);
    xtime_now = parsedate(kDate) + 1000;
    ASSERT_EQ(hist_add_fix("<recent@x>", kDate, "", "a/1"), 1);
    // 25920000 seconds are 300 days. One second more, and the arrival written is the server's
    // clock instead of the posting date; at 1000 seconds it is the posting date.
    xtime_now = parsedate(kDate) + 25920001;
    ASSERT_EQ(hist_add_fix("<old@x>", kDate, "", "a/1"), 1);
    EXPECT_EQ(hist_date_arrived(hist_exists("<recent@x>")), parsedate(kDate));
    EXPECT_EQ(hist_date_arrived(hist_exists("<old@x>")), parsedate(kDate) + 25920001);
}

TEST_F(HistTest, DuplicateChecksHonourSettingsAndModes) {
    ASSERT_EQ(hist_init(), 1);
    add("<here@x>");
    // The id has 252 characters and was never added. No such id can be stored, so it is answered
    // as a duplicate instead of being looked up.
    EXPECT_EQ(hist_gotit(("<" + std::string(250, 'z') + ">").c_str()), 1)
        << "an id of 251 characters or more counts as known";
    // hist_setfast flips the mode, so the second call below switches it off again.
    hist_setfast();
    EXPECT_EQ(hist_gotit("<here@x>"), 0) << "fast mode: every id is new";
    hist_setfast();
    EXPECT_EQ(hist_gotit("<here@x>"), 1);
    // The line is still in history.dat, but with this setting neither the duplicate check nor the
    // look-up finds it.
    settings({"HIST_NEVER true"});
    EXPECT_EQ(hist_gotit("<here@x>"), 0);
    EXPECT_EQ(hist_exists("<here@x>"), nullptr);
}

// The first hist_gotit2 that finds an id new notes which channel is bringing it. Until that
// channel is freed, the id is a duplicate for others and still new for the holder. Nothing is
// written to the history here.
TEST_F(HistTest, InFlightIdIsADuplicateOnlyForOtherChannels) {
    ASSERT_EQ(hist_init(), 1);
    EXPECT_EQ(hist_gotit2("<fly@x>", 3), 0) << "new: recorded for channel 3";
    EXPECT_EQ(hist_gotit2("<fly@x>", 5), 1) << "on its way on channel 3";
    EXPECT_EQ(hist_gotit2("<fly@x>", 3), 0) << "the same channel may offer it again";
    // Frees what channel 3 held. Channel 5 is the next to ask and becomes the holder, so channel 3
    // now gets the duplicate answer.
    hist_freechan(3);
    EXPECT_EQ(hist_gotit2("<fly@x>", 5), 0);
    EXPECT_EQ(hist_gotit2("<fly@x>", 3), 1) << "now channel 5 has it";
}

struct FindCase {
    const char *why;
    const char *mid;
    const char *caller;  // group the reader is in, null for none
    const char *want_group;
    int want_num;
    bool counted;  // the read counts for the group found (else it came from another group)
};

size_t count_of(const std::string &text, const std::string &what) {
    // The search goes on one character after each hit, so overlapping hits count too.
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Reads counted for group g, from this process's read-counter file.
int reads_of(int g) {
    // Counts are gathered in memory first; without this the file would lag behind group_used.
    group_write_nread_now();
    const std::string rec = testutil::read_file(file_nread(slave_n()));
    // Records are 12 bytes, three 32-bit words: the first is the read count, the third the group
    // id. A cut record at the end is left out. No record for the group means 0 reads.
    for (size_t at = 0; at + 12 <= rec.size(); at += 12) {
        int32_t f[3];
        memcpy(f, rec.data() + at, sizeof f);
        if (f[2] == group_getgroupid(g)) return f[0];
    }
    return 0;
}

// The read that follows a look-up counts for the group found only when the
// reader was in it, or when the id names one group alone.
TEST_F(HistTest, FindPrefersTheReadersGroupOfACrossPost) {
    // A reader in misc.b gets misc.b/7 of the cross-post. Without a group, or from misc.c, the
    // first entry misc.a/5 is taken and the read is logged as not counted. <single@x> has one
    // entry, so its read counts even without a current group.
    ASSERT_EQ(hist_init(), 1);
    for (const char *g : {"misc.a 10 1 y", "misc.b 20 5 y", "misc.c 5 3 y"}) group_add(g);
    add("<cross@x>", "misc.a/5 misc.b/7");
    add("<single@x>", "misc.b/9");
    const FindCase cases[] = {
        {"reader in the second group", "<cross@x>", "misc.b", "misc.b", 7, true},
        {"no current group", "<cross@x>", nullptr, "misc.a", 5, false},
        {"reader elsewhere", "<cross@x>", "misc.c", "misc.a", 5, false},
        {"one entry, no current group", "<single@x>", nullptr, "misc.b", 9, true},
    };
    for (const FindCase &c : cases) {
        group_unknown(0);  // as each reader command starts
        // g goes in as the reader's group, -1 for none, and comes back as the group found.
        int g = c.caller ? group_find(c.caller) : -1, num = -1;
        EXPECT_EQ(hist_find(c.mid, &g, &num), 1) << c.why;
        ASSERT_EQ(g, group_find(c.want_group)) << c.why;
        EXPECT_EQ(num, c.want_num) << c.why;
        const std::string line = std::string("Use not logged as article referred by MSG ID ") +
                                 c.want_group + ":" + std::to_string(num);
        // The log and the counter file grow over all the cases, so the state before the read is
        // taken and only the difference is checked.
        const size_t lines = count_of(logs(), line);
        const int reads = reads_of(g);
        group_used(0, g, num, 100);
        EXPECT_EQ(reads_of(g), reads + (c.counted ? 1 : 0)) << c.why;
        EXPECT_EQ(count_of(logs(), line), lines + (c.counted ? 0 : 1)) << c.why;
    }
}

TEST_F(HistTest, FindAnswersUnknownIdsGroupsAndThePlaceholder) {
    ASSERT_EQ(hist_init(), 1);
    // The low mark is 5, which is where the 4 in the placeholder check comes from.
    int b = group_add("misc.b 20 5 y");
    add("<gone@x>", "no.such.group/5 misc.b/7");
    int g = b, num = -1;
    EXPECT_EQ(hist_find("<nothere@x>", &g, &num), 0);
    EXPECT_EQ(g, 0);
    g = b;
    // The reader is in misc.b, which the line does name, but as the second entry. The unknown
    // group in the first entry already ends the look-up.
    EXPECT_EQ(hist_find("<gone@x>", &g, &num), 0) << "the first entry's group is gone";
    g = b;
    EXPECT_EQ(hist_find(kPlaceholderMid, &g, &num), 1);
    EXPECT_EQ(g, b);
    EXPECT_EQ(num, 4) << "the group's low mark less one";
    // Without a current group, the placeholder is answered from group 0.
    g = -1;
    EXPECT_EQ(hist_find(kPlaceholderMid, &g, &num), 1);
    EXPECT_EQ(g, 0);
}

// Forgetting works on the index in memory. The line in history.dat stays, so hist_init brings the
// id back. A second hist_forget finds nothing and returns 0.
TEST_F(HistTest, ForgottenIdIsUnknownUntilTheIndexIsReloaded) {
    ASSERT_EQ(hist_init(), 1);
    add("<forget@x>");
    add("<keep@x>");
    EXPECT_EQ(hist_gotit("<forget@x>"), 1);  // now the duplicate check's last answer
    EXPECT_EQ(hist_forget("<forget@x>"), 1);
    EXPECT_EQ(hist_gotit("<forget@x>"), 0);
    EXPECT_FALSE(known("<forget@x>"));
    EXPECT_TRUE(known("<keep@x>"));
    EXPECT_EQ(hist_forget("<forget@x>"), 0);
    ASSERT_EQ(hist_init(), 1);
    EXPECT_TRUE(known("<forget@x>"));
}

TEST_F(HistTest, NewestLineOfARepeatedIdIsFoundFirst) {
    put("history.dat", line_at("<dup@x>", 100, "old/1") + line_at("<other@x>", 100, "x/1") +
                           line_at("<dup@x>", 200, "new/2"));
    // This start has no history.idx and builds the index from the lines; the next one loads the
    // records. Both roads must put the later line of an id in front of the earlier one.
    ASSERT_EQ(hist_init(), 1);
    EXPECT_STREQ(hist_exists("<dup@x>"), "<dup@x>\t200~0~0\tnew/2");
    ASSERT_EQ(hist_init(), 1) << "and again when loaded from history.idx";
    EXPECT_STREQ(hist_exists("<dup@x>"), "<dup@x>\t200~0~0\tnew/2");
}

// Ids that share chain and match values are told apart by reading their
// lines: the first character of an id counts nothing in the hash.
TEST_F(HistTest, IdsWithTheSameHashAreToldApart) {
    ASSERT_EQ(hist_init(), 1);
    // The two ids differ in their first character, which has weight 0, so chain and match agree
    // for any chain count. The asserts below make sure of it, or the rest of the test would prove
    // nothing.
    const std::string a = "x<same@x>", b = "y<same@x>";
    int ma, mb;
    ASSERT_EQ(hist_hash(a.c_str(), hist_size, &ma), hist_hash(b.c_str(), hist_size, &mb));
    ASSERT_EQ(ma, mb);
    add(a);
    EXPECT_TRUE(known(a));
    EXPECT_FALSE(known(b));
    add(b);
    EXPECT_TRUE(known(a));
    EXPECT_TRUE(known(b));
    // Forgetting must compare the stored line as well: by match value alone it could take the
    // entry of the other id.
    EXPECT_EQ(hist_forget(a.c_str()), 1);
    EXPECT_FALSE(known(a));
    EXPECT_TRUE(known(b)) << "forgetting one leaves the other";
}

TEST_F(HistTest, ManyIdsStayFindableAsTheIndexGrows) {
    ASSERT_EQ(hist_init(), 1);
    for (int i = 0; i < 30000; i++) ASSERT_EQ(add(mid_n(i)), 1);
    for (int i = 0; i < 30000; i += 7) ASSERT_TRUE(known(mid_n(i))) << i;
    // These ids were never added. Sharing a chain with stored ids must not make them known.
    for (int i = 30000; i < 30100; i++) ASSERT_FALSE(known(mid_n(i))) << i;
    settings({"HIST_DEBUG true"});
    hist_check("test");  // stops the process on an unreachable entry
}

// ---- Fields of a line and the reader
// -------------------------------------------------------------

TEST_F(HistTest, FieldAccessorsReadPositionsAndReportCorruptLines) {
    // The layout is id, tab, arrival~expiry~posting, tab, then group/number entries with a blank
    // between them. Entries are counted from 0, so index 2 is past the end and gives null and 0.
    const char *line = "<f@x>\t100~200~300\tmisc.a/5 misc.b/7";
    EXPECT_STREQ(hist_mid(line), "<f@x>");
    EXPECT_EQ(hist_date_arrived(line), 100);
    EXPECT_EQ(hist_date_expires(line), 200);
    EXPECT_EQ(hist_date_posted(line), 300);
    EXPECT_STREQ(hist_gname(line, 1), "misc.b");
    EXPECT_EQ(hist_num(line, 1), 7);
    EXPECT_EQ(hist_gname(line, 2), nullptr);
    EXPECT_EQ(hist_num(line, 2), 0);
    // hist_groupnext takes no line: it goes on from where hist_groupfirst began. hist_groupnextnum
    // gives the number of the name returned last, so it is called before moving on.
    std::vector<std::pair<std::string, int>> entries;
    for (const char *g = hist_groupfirst(line); g; g = hist_groupnext())
        entries.emplace_back(g, hist_groupnextnum());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"misc.a", 5}, {"misc.b", 7}}));
    EXPECT_EQ(hist_groupfirst("<f@x>\t100~200~300\t"), nullptr) << "remembered id, no entries";

    struct Bad {
        const char *line, *msg;
    };
    // The first line has no tab at all; the second has its dates field, but neither a ~ nor a
    // second tab. Each accessor answers 0 or null and logs its own message, which tells where the
    // parsing stopped.
    const Bad bad[] = {
        {"<f@x> no tabs", "fatal: history file corrupt4"},
        {"<f@x>\t100", "fatal: history file corrupt3"},
    };
    EXPECT_EQ(hist_date_arrived(bad[0].line), 0);
    EXPECT_TRUE(logged(bad[0].msg));
    EXPECT_EQ(hist_date_expires(bad[1].line), 0);
    EXPECT_TRUE(logged(bad[1].msg));
    EXPECT_EQ(hist_groupfirst("<f@x>\t100"), nullptr);
    EXPECT_TRUE(logged("fatal: history file corrupt6"));
    // One character over the 150 that a group name may have, so the name is refused, not cut.
    EXPECT_EQ(hist_gname(("<f@x>\t1~2~3\t" + std::string(151, 'n') + "/1").c_str(), 0), nullptr);
    EXPECT_TRUE(logged("fatal: history file corrupt, len 151"));
}

TEST_F(HistTest, ReaderReturnsLongLinesWholeAndSkipsRunawayData) {
    const std::string longlist = std::string(9000, 'g') + "/1";  // legal: under 10000
    const std::string junk(kHistLineMax + 10, 'j');              // no line feed for a megabyte
    put("history.dat", line_at("<a@x>", 1, longlist) + junk + "\n" + line_at("<b@x>", 2, "b/2"));
    ASSERT_EQ(hist_init(), 1);
    const char *l = hist_line(0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l) + "\n", line_at("<a@x>", 1, longlist));
    // The position is that of the next line: it counts the line feed, which the returned text
    // leaves out.
    EXPECT_EQ(hist_upto(), line_at("<a@x>", 1, longlist).size());
    // The call that runs into the junk logs it and still returns something, whose content is left
    // open here. The call after it has to be at <b@x> again.
    l = hist_next();
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(logged("fatal: Error in history file - long too line - skipping line"));
    l = hist_next();
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l, "<b@x>\t2~0~0\tb/2");
    EXPECT_EQ(hist_next(), nullptr);
    EXPECT_TRUE(known("<a@x>")) << "the long line was indexed";
    EXPECT_TRUE(known("<b@x>")) << "so was the line after the junk";
}

TEST_F(HistTest, AfterFindsTheFirstLineArrivingLater) {
    std::string text;
    std::vector<long long> times;
    for (int i = 0; i < 3000; i++) {
        // Time stamps run from 1000 to 10990 in steps of 10. Equal stamps matter because a search
        // by halves may land on any of the three lines and still has to answer with the first one
        // that is later.
        long long t = 1000 + (i / 3) * 10;  // three lines per time stamp
        times.push_back(t);
        text += line_at(mid_n(i), t, "g/" + std::to_string(i));
    }
    put("history.dat", text);
    ASSERT_EQ(hist_init(), 1);
    // The plain scan that the answers are held against; -1 means that no line is later.
    auto first_after = [&](long long when) {
        for (size_t i = 0; i < times.size(); i++)
            if (times[i] > when) return (int)i;
        return -1;
    };
    for (long long when : {0LL, 999LL, 1000LL, 1005LL, 5000LL, 5010LL, 10980LL, 10990LL, 20000LL}) {
        const char *l = hist_after(when);
        int want = first_after(when);
        if (want < 0) {
            EXPECT_EQ(l, nullptr) << when;
            continue;
        }
        ASSERT_NE(l, nullptr) << when;
        EXPECT_STREQ(hist_mid(l), mid_n(want).c_str()) << when;
        // A NEWNEWS step continues from the reader's position.
        unsigned pos = hist_upto();
        const char *next = hist_line(pos);
        if (want + 1 < (int)times.size()) {
            ASSERT_NE(next, nullptr) << when;
            EXPECT_STREQ(hist_mid(next), mid_n(want + 1).c_str()) << when;
        }
    }
}

// ---- history.idx, restarts and recovery
// -----------------------------------------------------------

TEST_F(HistTest, CleanRestartLoadsTheIndexWithoutReadingLines) {
    ASSERT_EQ(hist_init(), 1);
    add("<one@x>");
    add("<two@x>");
    hist_flush();
    std::vector<int32_t> w = words("history.idx");
    // In words: a header as long as two records, then three words for each of the two ids.
    ASSERT_EQ(w.size(), 6u + 2 * 3);
    EXPECT_EQ(std::vector<int32_t>(w.begin(), w.begin() + 6),
              (std::vector<int32_t>{5, 5, 5, hist_size, hist_size, 0}));
    int match;
    int chain = hist_hash("<two@x>", hist_size, &match);
    // A record is chain, offset of the line, match value. <two@x> begins where the line of <one@x>
    // ends, so its offset is the length of that line.
    EXPECT_EQ(
        std::vector<int32_t>(w.begin() + 9, w.end()),
        (std::vector<int32_t>{chain, (int32_t)line_for("<one@x>", "misc.test/1").size(), match}));
    // The first start has already logged that it built an index, so only what the second start
    // adds to the log is looked at.
    size_t before = logs().size();
    ASSERT_EQ(hist_init(), 1);
    std::string after = logs().substr(before);
    EXPECT_NE(after.find("hist: Just read in new history index"), std::string::npos);
    EXPECT_EQ(after.find("building one from scratch"), std::string::npos);
    EXPECT_TRUE(known("<one@x>"));
    EXPECT_TRUE(known("<two@x>"));
    EXPECT_FALSE(known("<three@x>"));
}

// The child adds ids as the acceptance pipeline would, tells the parent the
// articles were answered as accepted, and is killed without any flush.
void add_then_die(HistTest *t, int n, int ready_fd) {
    (void)t;
    // The different exit codes tell which step failed. _exit is used so that the child runs no
    // clean-up or buffer flush inherited from the test program.
    if (hist_init() != 1) _exit(2);
    for (int i = 0; i < n; i++)
        if (hist_add(("<k" + std::to_string(i) + "@x>").c_str(), "", "", "misc.test/1") != 1)
            _exit(3);
    // Written after the last hist_add returned, so the parent cannot kill the child while ids are
    // still being added.
    if (write(ready_fd, "k", 1) != 1) _exit(4);
    for (;;) pause();
}

struct KillCase {
    const char *why;
    int adds;
    std::vector<std::string> extra;
};

TEST_F(HistTest, AcceptedIdsSurviveAKill9) {
    const KillCase cases[] = {
        {"fewer than a batch: no record written yet", 10, {}},
        {"records of the first batches written", 2000, {}},
        {"paged, several pages filled", 2000, {"HISTORY_PAGE_SIZE 20000"}},
    };
    // Each case starts in an empty directory, as the ids repeat and a line left from the case
    // before would hide a lost one.
    for (const KillCase &c : cases) {
        std::filesystem::remove_all(hdir);
        mkdir(hdir.c_str(), 0755);
        settings(c.extra);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) add_then_die(this, c.adds, fds[1]);
        char ch;
        ASSERT_EQ(read(fds[0], &ch, 1), 1) << c.why;
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        close(fds[0]);
        close(fds[1]);
        // The child must have died by the signal. An exit by itself would mean that hist_init, an
        // add or the write failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << c.why;
        ASSERT_EQ(hist_init(), 1) << c.why;
        // Each line was in the history file before hist_add returned, while index records are
        // written in batches. The start therefore has to read the lines behind the last record and
        // add them.
        for (int i = 0; i < c.adds; i++)
            ASSERT_TRUE(known("<k" + std::to_string(i) + "@x>")) << c.why << " " << i;
        EXPECT_TRUE(logged("lines were missing from history.idx")) << c.why;
        // The recovered records were written: the next start needs no recovery.
        hist_close();
        // Messages from earlier in the test stay in the log, so just the part added by this start
        // is searched.
        std::string before = logs();
        ASSERT_EQ(hist_init(), 1);
        EXPECT_EQ(logs().substr(before.size()).find("lines were missing"), std::string::npos)
            << c.why;
        hist_close();
    }
}

struct DamageCase {
    const char *why;
    std::vector<std::string> extra;  // settings
    std::string idx;                 // what history.idx holds before the start
    const char *msg;
};

TEST_F(HistTest, LostOrDamagedIndexIsRebuiltAtStart) {
    // Three words of 5, half of the version 5 header. The length is given because the literal
    // holds zero bytes and would otherwise end after the first byte.
    std::string v5 = std::string("\x05\0\0\0\x05\0\0\0\x05\0\0\0", 12);
    // The cut header is 12 of 24 bytes. With paging, 12 + 24 = 36 bytes are enough for the longer
    // header, so it is the version that is refused. The last case is a whole 24-byte header whose
    // chain counts are 0.
    const DamageCase cases[] = {
        {"missing", {}, "", "History index doesn't exist yet"},
        {"cut header", {}, v5, "History index is empty just now"},
        {"version 5 while paging is on",
         {"HISTORY_PAGE_SIZE 100000"},
         v5 + std::string(24, '\0'),
         "Upgrading history.idx version"},
        {"zero chain count", {}, v5 + std::string(12, '\0'), "bad chain count 0"},
    };
    for (const DamageCase &c : cases) {
        std::filesystem::remove_all(hdir);
        mkdir(hdir.c_str(), 0755);
        settings(c.extra);
        std::string text;
        for (int i = 0; i < 50; i++) text += line_at(mid_n(i), 100 + i, "g/1");
        put(c.extra.empty() ? "history.dat" : "hist0000.dat", text);
        // An empty idx means that no file is made at all, which is the "missing" case.
        if (!c.idx.empty()) put("history.idx", c.idx);
        ASSERT_EQ(hist_init(), 1) << c.why;
        EXPECT_TRUE(logged(c.msg)) << c.why;
        EXPECT_TRUE(logged("hist: No index found, building one from scratch")) << c.why;
        for (int i = 0; i < 50; i++) EXPECT_TRUE(known(mid_n(i))) << c.why << " " << i;
        std::vector<int32_t> w = words("history.idx");
        int ver = c.extra.empty() ? 5 : 7, nw = c.extra.empty() ? 3 : 4;
        ASSERT_GE(w.size(), 2u) << c.why;
        EXPECT_EQ(w[0], ver) << c.why;
        // The header takes two records' worth of words: 6 + 50 * 3 = 156 for version 5, 8 + 50 * 4
        // = 208 for version 7.
        EXPECT_EQ(w.size(), (size_t)(2 * nw + 50 * nw)) << c.why;
        EXPECT_FALSE(exists("history.idx_tmp")) << c.why;
        hist_close();
    }
}

struct BadRecord {
    const char *why;
    int word;  // word of the second record to spoil: 0 chain, 2 match
    int32_t value;
};

TEST_F(HistTest, CorruptIndexRecordIsSkippedAndTheRestLoaded) {
    // Match values are remainders by 98765, so 98765 itself is the first value that is out of
    // range. The chain cases lie above and below the valid chains.
    const BadRecord cases[] = {
        {"chain beyond the chain count", 0, 0x7fffffff},
        {"negative chain", 0, -1},
        {"match no hash can give", 2, 98765},
    };
    for (const BadRecord &c : cases) {
        std::filesystem::remove_all(hdir);
        mkdir(hdir.c_str(), 0755);
        ASSERT_EQ(hist_init(), 1);
        for (const char *m : {"<a@x>", "<b@x>", "<c@x>"}) add(m);
        hist_flush();
        hist_close();
        std::string idx = get("history.idx");
        std::string v(4, '\0');
        for (int i = 0; i < 4; i++) v[i] = (char)((uint32_t)c.value >> (8 * i));
        // Skips the 24-byte header and the 12-byte record of <a@x>. Word 0 of the second record is
        // at byte 36, word 2 at byte 44.
        idx.replace(24 + 12 + 4 * c.word, 4, v);
        put("history.idx", idx);
        ASSERT_EQ(hist_init(), 1) << c.why;
        EXPECT_TRUE(logged("fatal: History index corrupt")) << c.why;
        EXPECT_TRUE(known("<a@x>")) << c.why;
        // The line of <b@x> is still in history.dat, but the records around it are whole, so the
        // start sees no reason to read that line again.
        EXPECT_FALSE(known("<b@x>")) << c.why << ": its record is gone";
        EXPECT_TRUE(known("<c@x>")) << c.why << ": loading went on";
        hist_close();
    }
}

TEST_F(HistTest, LineWithoutTabIsSkippedWhenBuildingTheIndex) {
    // The line without a tab stands between two good ones, so the build must both report it and
    // find the start of the next line.
    put("history.dat",
        line_at("<a@x>", 1, "a/1") + "garbage without a tab\n" + line_at("<b@x>", 2, "b/2"));
    ASSERT_EQ(hist_init(), 1);
    EXPECT_TRUE(logged("fatal: history file corrupt, no tab found"));
    EXPECT_TRUE(known("<a@x>"));
    EXPECT_TRUE(known("<b@x>"));
}

TEST_F(HistTest, CutIndexRecordIsTrimmedBeforeTheNextAppend) {
    ASSERT_EQ(hist_init(), 1);
    add("<one@x>");
    hist_flush();
    append("history.idx", "\x01\x02\x03\x04\x05");  // half a record, as a failed write leaves
    // The file is 24 + 12 + 5 = 41 bytes long here. The flush has to cut it to 36 before it
    // appends, which gives 48; a record put behind the 5 stray bytes would be read out of step,
    // like all after it.
    add("<two@x>");
    hist_flush();
    EXPECT_EQ(size_of("history.idx"), 24 + 2 * 12);
    EXPECT_TRUE(logged("ended in a cut record"));
    ASSERT_EQ(hist_init(), 1);
    EXPECT_FALSE(logged("History index corrupt"));
    EXPECT_TRUE(known("<one@x>"));
    EXPECT_TRUE(known("<two@x>"));
}

TEST_F(HistTest, ReadOnlyServerCatchesUpWithTheWriter) {
    ASSERT_EQ(hist_init(), 1);
    add("<before@x>");
    hist_flush();
    ASSERT_EQ(hist_init(), 1);  // the reader's view: what history.idx holds now
    // The child starts with a copy of this index, and what it adds changes only its own copy. The
    // parent can learn of the new ids from the files alone.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // the writer, sharing the files
        for (int i = 0; i < 1500; i++) add(mid_n(i));
        hist_flush();
        append("history.idx", "\x01\x02\x03");  // a record being written: half is on disk
        // Leaves without TearDown, as the parent still needs the temporary directory.
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(known(mid_n(0)));
    // Reads on in history.idx from the last record this process knows: 1500 whole records, with
    // the 3 bytes behind them left for later.
    hist_catchup();
    EXPECT_TRUE(logged("Catchup completed, got 1500 records"));
    for (int i = 0; i < 1500; i += 50) EXPECT_TRUE(known(mid_n(i))) << i;
    EXPECT_TRUE(known("<before@x>"));
    hist_catchup();  // the cut record is not taken as a whole one
    EXPECT_FALSE(logged("Catchup, History index corrupt"));
}

TEST_F(HistTest, ReadOnlyServerNeverWritesHistory) {
    struct Case {
        const char *why, *file;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"one file", "history.dat", {"READONLY_ID 1"}},
        {"pages without an order file",
         "hist0000.dat",
         {"READONLY_ID 1", "HISTORY_PAGE_SIZE 100000"}},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(hdir);
        mkdir(hdir.c_str(), 0755);
        // Lines without an index would make an ordinary server write history.idx, and pages
        // without hist.ord would make it write that file too. Here both must stay in memory.
        put(c.file, line_at("<a@x>", 1, "a/1"));
        settings(c.extra);
        ASSERT_EQ(hist_init(), 1) << c.why;
        EXPECT_TRUE(known("<a@x>")) << c.why << ": indexed in memory";
        EXPECT_EQ(add("<b@x>"), 0) << c.why;
        hist_flush();
        for (const char *f : {"history.idx", "history.idx_tmp", "hist.ord"})
            EXPECT_FALSE(exists(f)) << c.why << ": " << f;
        EXPECT_EQ(get(c.file), line_at("<a@x>", 1, "a/1")) << c.why;
        hist_close();
    }
}

// ---- Paging -------------------------------------------------------------------------------------

TEST_F(HistTest, EmptyDirectoryWithPagingStartsAtPageZero) {
    settings({"HISTORY_PAGE_SIZE 100000"});
    ASSERT_EQ(hist_init(), 1);
    EXPECT_TRUE(exists("hist0000.dat"));
    std::vector<int32_t> ord = words("hist.ord");
    // hist.ord has one 32-bit word for each of 256 possible pages: the page's rank by age, 1 for
    // the oldest, or -1 for a page that is not in use.
    ASSERT_EQ(ord.size(), 256u);
    EXPECT_EQ(ord[0], 1);
    for (int i = 1; i < 256; i++) ASSERT_EQ(ord[i], -1) << i;
    EXPECT_TRUE(logged("hist: Found NO history files - creating initial one"));
}

TEST_F(HistTest, PagesRollBeforeALineWouldFillThem) {
    const std::string l0 = line_for(mid_n(0), "misc.test/1");
    const size_t len = l0.size();  // every id below has the same length
    // Two lines fill 2 * len bytes, one below the size, so five lines are spread as 2, 2 and 1
    // over pages 0, 1 and 2.
    settings({"HISTORY_PAGE_SIZE " + std::to_string(2 * len + 1)});
    ASSERT_EQ(hist_init(), 1);
    for (int i = 0; i < 5; i++) ASSERT_EQ(add(mid_n(i)), 1);
    // Two lines fit below the size; the third would reach it.
    EXPECT_EQ(size_of("hist0000.dat"), (long long)(2 * len));
    EXPECT_EQ(size_of("hist0001.dat"), (long long)(2 * len));
    EXPECT_EQ(size_of("hist0002.dat"), (long long)len);
    std::vector<int32_t> ord = words("hist.ord");
    EXPECT_EQ(std::vector<int32_t>(ord.begin(), ord.begin() + 4),
              (std::vector<int32_t>{1, 2, 3, -1}));
    hist_flush();
    // With paging a record has a fourth word, the page, and the version is 7: 8 header words and 5
    // * 4 record words.
    std::vector<int32_t> w = words("history.idx");
    ASSERT_EQ(w.size(), 8u + 5 * 4);
    EXPECT_EQ(std::vector<int32_t>(w.begin(), w.begin() + 8),
              (std::vector<int32_t>{7, 7, 7, 7, hist_size, hist_size, 0, 0}));
    // Offsets start again at 0 on each page, so a line is found by offset and page together.
    const int32_t want_off[] = {0, (int32_t)len, 0, (int32_t)len, 0};
    const int32_t want_page[] = {0, 0, 1, 1, 2};
    for (int i = 0; i < 5; i++) {
        int match;
        int chain = hist_hash(mid_n(i).c_str(), hist_size, &match);
        EXPECT_EQ(std::vector<int32_t>(w.begin() + 8 + 4 * i, w.begin() + 12 + 4 * i),
                  (std::vector<int32_t>{chain, want_off[i], match, want_page[i]}))
            << i;
    }
    ASSERT_EQ(hist_init(), 1);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(known(mid_n(i))) << i;
    EXPECT_EQ(add(mid_n(5)), 1);
    EXPECT_EQ(size_of("hist0002.dat"), (long long)(2 * len)) << "appends go to the newest page";
}

TEST_F(HistTest, TurningPagingOnMakesHistoryDatPageZero) {
    ASSERT_EQ(hist_init(), 1);
    add("<old@x>");
    hist_flush();
    hist_close();
    // Kept to show that the switch moves the file as it is; not a byte of it is rewritten. The
    // index must be built again, as version 5 records have no page word.
    std::string dat = get("history.dat");
    settings({"HISTORY_PAGE_SIZE 100000"});
    ASSERT_EQ(hist_init(), 1);
    EXPECT_FALSE(exists("history.dat"));
    EXPECT_EQ(get("hist0000.dat"), dat);
    EXPECT_EQ(words("hist.ord")[0], 1);
    EXPECT_TRUE(logged("hist: No index found, building one from scratch"));
    EXPECT_EQ(words("history.idx")[0], 7);
    EXPECT_TRUE(known("<old@x>"));
}

TEST_F(HistTest, MissingOrderFileIsGuessedFromThePagesAges) {
    settings({"HISTORY_PAGE_SIZE 100000"});
    // Created in the order 7, 12, 3: the ranks follow the files' ages. The
    // kernel stamps a change from a coarse clock, so a page is written again
    // until its stamp is later than the one before it.
    auto changed = [&](const char *name) {
        struct stat st {};
        stat(hpath(name).c_str(), &st);
        // One number in nanoseconds, since the pages are made within the same second.
        return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    };
    put("hist0007.dat", line_at("<p7@x>", 7, "a/1"));
    ASSERT_TRUE(testutil::wait_until([&] {
        put("hist0012.dat", line_at("<p12@x>", 12, "a/1"));
        return changed("hist0012.dat") > changed("hist0007.dat");
    }));
    ASSERT_TRUE(testutil::wait_until([&] {
        put("hist0003.dat", line_at("<p3@x>", 3, "a/1"));
        return changed("hist0003.dat") > changed("hist0012.dat");
    }));
    ASSERT_EQ(hist_init(), 1);
    std::vector<int32_t> ord = words("hist.ord");
    // Rank 1 goes to the oldest page whatever its number is. Page 0 has no file and stays -1, and
    // the add below must go to page 3, which has the highest rank.
    EXPECT_EQ(ord[7], 1);
    EXPECT_EQ(ord[12], 2);
    EXPECT_EQ(ord[3], 3);
    EXPECT_EQ(ord[0], -1);
    for (const char *m : {"<p7@x>", "<p12@x>", "<p3@x>"}) EXPECT_TRUE(known(m)) << m;
    add("<new@x>");
    EXPECT_NE(get("hist0003.dat").find("<new@x>"), std::string::npos) << "the newest page grows";
}

// hist.ord giving each listed page its rank, every other page -1.
std::string order_file(const std::vector<std::pair<int, int>> &page_rank) {
    std::vector<int32_t> ord(256, -1);
    // Pages index the 256 words directly, so a page number must be between 0 and 255.
    for (auto [page, rank] : page_rank) ord[page] = rank;
    std::string b;
    // Writes each word lowest byte first, the order in which words() reads it; -1 becomes four
    // 0xff bytes.
    for (int32_t v : ord)
        for (int i = 0; i < 4; i++) b += (char)((uint32_t)v >> (8 * i) & 0xff);
    return b;
}

// A walk over the history (expiry, the rebuild) reads every page, oldest
// first, as one file: an offset it was handed back takes it to the next
// line, also across a page and after a look-up moved the reader; the
// expire process also finds a page the writer started meanwhile.
TEST_F(HistTest, WalkReadsEveryPageInAgeOrder) {
    for (bool expire_process : {false, true}) {
        SCOPED_TRACE(expire_process ? "expire process" : "writer");
        // Clears what the first round left, also page 5, which the expire round adds.
        for (int p : {0, 1, 2, 5}) unlink(hpath("hist000" + std::to_string(p) + ".dat").c_str());
        unlink(hpath("history.idx").c_str());
        settings({"HISTORY_PAGE_SIZE 100000"});
        put("hist0002.dat",
            line_at("<a@x>", 1, "misc.test/1") + line_at("<b@x>", 1, "misc.test/2"));
        put("hist0000.dat", line_at("<c@x>", 2, "misc.test/3"));
        put("hist0001.dat",
            line_at("<d@x>", 3, "misc.test/4") + line_at("<e@x>", 3, "misc.test/5"));
        // The age order is page 2, 0, 1, unlike the order of the numbers, so a walk by page number
        // would give <c@x> first.
        put("hist.ord", order_file({{2, 1}, {0, 2}, {1, 3}}));
        set_expire_mode(expire_process);
        ASSERT_EQ(hist_init(), 1);
        std::vector<std::string> seen;
        std::vector<unsigned> after;
        for (const char *l = hist_line(0); l; l = hist_next()) {
            seen.push_back(hist_mid(l));
            after.push_back(hist_upto());
            // <d@x> is in page 1, the newest page when the walk began. Page 5 appears before that
            // page is read to its end, and the expire process has to look for it there.
            if (seen.size() == 4 && expire_process) {
                // The writer rolls to a new page while the walk is on.
                put("hist0005.dat", line_at("<f@x>", 4, "misc.test/6"));
                put("hist.ord", order_file({{2, 1}, {0, 2}, {1, 3}, {5, 4}}));
            }
        }
        std::vector<std::string> want{"<a@x>", "<b@x>", "<c@x>", "<d@x>", "<e@x>"};
        if (expire_process) want.push_back("<f@x>");
        EXPECT_EQ(seen, want);
        // after[1] is the end of page 2, so resuming there must give <c@x> from page 0. The last
        // position has no next line and is checked on its own.
        for (size_t i = 0; i + 1 < seen.size(); i++) {
            if (!expire_process) hist_exists("<c@x>");  // a look-up moves the reader
            const char *l = hist_line(after[i]);
            ASSERT_NE(l, nullptr) << i;
            EXPECT_EQ(hist_mid(l), seen[i + 1]) << "resumed after " << seen[i];
        }
        EXPECT_EQ(hist_line(after.back()), nullptr);
        hist_close();
        // The mode holds for the whole process, so it is put back for the tests that follow.
        set_expire_mode(0);
    }
}

// NEWNEWS over a history kept in pages: the search finds the first line
// arriving later in whichever page holds it, and the answer goes on from
// there through every newer page, also when a step ends and the next one
// begins at the reader's position after look-ups moved the reader.
TEST_F(HistTest, AfterSearchesEveryPageInAgeOrder) {
    settings({"HISTORY_PAGE_SIZE 100000"});
    const int pages[] = {2, 0, 1};  // in age order
    std::vector<long long> times;
    std::string text[3];
    for (int i = 0; i < 3000; i++) {
        times.push_back(1000 + (i / 3) * 10);  // three lines per time stamp
        text[i / 1000] += line_at(mid_n(i), times.back(), "g/" + std::to_string(i));
    }
    for (int k = 0; k < 3; k++) put("hist000" + std::to_string(pages[k]) + ".dat", text[k]);
    put("hist.ord", order_file({{2, 1}, {0, 2}, {1, 3}}));
    ASSERT_EQ(hist_init(), 1);
    // Before every line, inside each page, at a page's end, after the last.
    for (long long when : {0LL, 1000LL, 2005LL, 4320LL, 4330LL, 5000LL, 7000LL, 10980LL, 10990LL}) {
        std::vector<std::string> want, got;
        for (size_t i = 0; i < times.size(); i++)
            if (times[i] > when) want.push_back(mid_n(static_cast<int>(i)));
        int n = 0;
        // The bound on the size ends the loop if the reader ever failed to move on; the comparison
        // then fails instead of the test hanging.
        for (const char *l = hist_after(when); l && got.size() <= times.size();) {
            got.push_back(hist_mid(l));
            if (++n % 7 == 0) {  // a step ends here
                auto pos = hist_upto();
                hist_exists(mid_n(5).c_str());
                l = hist_line(pos);
            } else {
                l = hist_next();
            }
        }
        EXPECT_EQ(got, want) << "after " << when;
    }
}

// A history kept in pages past 4 GB (its old page made sparse here): the
// offsets the walk hands out count past 32 bits, and a walk resumed at one
// goes on at the next line.
TEST_F(HistTest, WalkOffsetsPassFourGigabytes) {
    settings({"HISTORY_PAGE_SIZE 100000000"});
    const std::string a = line_at("<a@x>", 10, "g/2"), b = line_at("<b@x>", 11, "g/3");
    put("hist0000.dat", line_at("<old@x>", 1, "g/1"));
    put("hist0001.dat", a + b + line_at("<c@x>", 12, "g/4"));
    put("hist.ord", order_file({{0, 1}, {1, 2}}));
    ASSERT_EQ(hist_init(), 1);
    const long long old = (5LL << 30) - 1;
    // Done after hist_init, so that the start does not have to read the gigabytes of zero bytes.
    // The file becomes longer without the disk space being used.
    ASSERT_EQ(truncate(hpath("hist0000.dat").c_str(), old), 0);
    const char *l = hist_after(10);  // NEWNEWS's search, in the newest page
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(hist_mid(l), "<b@x>");
    long long pos = hist_upto();
    // The offset counts the whole old page, 5368709119 bytes, and then the lines a and b. Cut to
    // 32 bits it would fall back inside the old page, and the walk would not reach <c@x>.
    ASSERT_EQ(pos, old + static_cast<long long>(a.size() + b.size()));
    hist_exists("<a@x>");  // a look-up moves the reader
    l = hist_line(pos);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(hist_mid(l), "<c@x>");
    EXPECT_EQ(hist_next(), nullptr);
}

TEST_F(HistTest, HistMaxStopsGrowthWithItsMessage) {
    std::string text;
    // 1600000 bytes are more than one and a half times the HIST_MAX of 1000000 set below, the
    // point where growth stops.
    for (int i = 0; text.size() < 1600000; i++) text += line_at(mid_n(i), 1, "misc.test/1");
    put("history.dat", text);
    settings({"HIST_MAX 1000000"});
    ASSERT_EQ(hist_init(), 1);
    // The add still answers 1, but no line is written: the id stays unknown and the file keeps its
    // length.
    EXPECT_EQ(add("<late@x>"), 1);
    EXPECT_FALSE(known("<late@x>"));
    hist_flush();
    EXPECT_TRUE(logged("hist: not appending more data as hist_max exceeded by 50% 1000000"));
    EXPECT_EQ(size_of("history.dat"), (long long)text.size());
    // With 0 there is no limit, and the next add is stored again.
    settings({"HIST_MAX 0"});
    EXPECT_EQ(add("<later@x>"), 1);
    EXPECT_TRUE(known("<later@x>"));
}

TEST_F(HistTest, ConsistencyCheckReportsSamplesTheIndexDoesNotBackUp) {
    Peer admin;  // the administrator's connection the report goes to
    int g = store_group("alt.check", 11, {1}, 1, 1);
    std::string text;
    for (int i = 0; i < 400; i++) {  // every 100th line, from the first, is a sample
        std::string groups = "alt.check/1";
        if (i == 100) groups = "no.such.group/3";
        if (i == 200) groups = "alt.check/99";
        text += i == 300 ? line_at("<old@x>", 1, "") : line_at(mid_n(i), kNow, groups);
    }
    put("history.dat", text);
    ASSERT_EQ(hist_init(), 1);
    ASSERT_GE(g, 0);
    hist_test_consistency(admin.ch);
    // Three of the four samples fail, each under its own heading, and the total is the sum of the
    // summary lines.
    EXPECT_EQ(admin.replies(),
              "Unknown group: no.such.group/         3\r\n"
              "db_item_read(): alt.check/        99\r\n"
              "Past Remember: <old@x>/         1\r\n"
              "\r\n3 inconsistencies found\r\nSummary:\r\n"
              "           1 db_item_read() fails (Usually okay)\r\n"
              "           0 invalid buckets\r\n"
              "           1 unknown groups\r\n"
              "           0 failed lookups\r\n"
              "           1 past remember date (Should be removed next expire)\r\n");
    EXPECT_EQ(hist_test_consist, 0);
    // This is the same first line at the same offset, so the index in memory still fits the
    // shorter file.
    put("history.dat", line_at(mid_n(0), kNow, "alt.check/1"));
    hist_test_consistency(admin.ch);
    EXPECT_EQ(admin.replies(), "No inconsistencies found\r\n");
}

TEST_F(HistTest, StatusAndAnalysisReportTheIndex) {
    ASSERT_EQ(hist_init(), 1);
    for (int i = 0; i < 100; i++) add(mid_n(i));
    std::string s = hist_status();
    // A hit of rfind at 0 with start 0 means that the text begins with these words.
    EXPECT_EQ(s.rfind("History: disk ", 0), 0u) << s;
    EXPECT_NE(s.find(" Str "), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
    // Disk space is given in units of 1000 bytes, rounded down.
    EXPECT_EQ(hist_diskspace(), (int)(size_of("history.dat") / 1000));
    EXPECT_LT(strlen(hist_status_s()), 200u);
    hist_analyze();
    // The blank behind 100 is part of the search, so a total such as 1000 does not pass.
    EXPECT_TRUE(logged("History tot=100 ")) << "every entry counted in its chain";
}

}  // namespace
