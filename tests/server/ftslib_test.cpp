// Tests of the full-text index (server/fts/ftslib.h): word form and hash, the
// files it reads at opening, the writer's chunks and weights byte for byte,
// searches over a small index, the flush.do / switch.fts hand-shake and
// expiry. Every case builds its index in a temporary directory.
#include "server/fts/ftslib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "server/fts/fts_int.h"
#include "tests/server/server_fixture.h"

namespace {

constexpr time_t kT0 = 1700000000;  // the test clock's start

// One record of the postings file. Besides real postings, gid 65534 marks a free slot and 65535
// closes a chunk; in a closing record num is the byte offset of the next chunk, or -1 at the end
// of the chain.
struct Rec {
    int gid, num, score;
    bool operator==(const Rec &o) const { return gid == o.gid && num == o.num && score == o.score; }
};
// gtest uses this to print postings readably when a comparison fails; it has to stand in the same
// namespace as Rec to be found.
std::ostream &operator<<(std::ostream &os, const Rec &r) {
    return os << "{" << r.gid << "," << r.num << "," << r.score << "}";
}

// One decoded 24-byte record of words.fts. start is the byte offset of the word's first chunk in
// the postings file, or -1 if it has none, and upto is the offset where its next posting goes.
struct Word {
    int start, upto, nfree, nused;
    std::string word;
};

struct Hit {
    std::string name;
    int num, score;
};

// Copy of what one fts_search call delivered, so that a later search cannot change it. With n
// terms in use the number of matches is counts[n], directly after the per-term counts.
struct Found {
    std::vector<int> counts;  // per term, then the number of matches
    std::vector<Hit> hits;    // positions from..to, empty names included
    int result;
};

// Fixture around one temporary index. The library functions take no handle and work on one index
// per process, so opening a second Index redirects the calls made through the first as well. Time
// comes from clock, not from the system, which keeps the time limits exact.
struct Index {
    ServerConf conf{"LOGLVL info\n"};
    // Initialised from conf, so it has to stay declared after it.
    std::string dir = conf.dir.path;
    time_t clock = kT0;

    Index() { debug_lvl_set(D_INFO); }
    void put(const std::string &name, const std::string &text) const { conf.put(name, text); }
    std::string file(const std::string &name) const { return testutil::read_file(conf.dir.file(name)); }
    bool has(const std::string &name) const {
        struct stat st;
        return stat(conf.dir.file(name).c_str(), &st) == 0;
    }
    // Flushes first, because messages may still be buffered and a search of the file would miss
    // the newest ones.
    std::string log() const {
        emsg_flush();
        return file("vopal.log");
    }
    // Moves the fixture's clock and the library's together; a test that called fts_set_now with
    // another value would make the next tick jump back to this clock.
    void tick(int seconds) { fts_set_now(clock += seconds); }

    // Opens the index for writing (second argument 0; reader() passes 1). An empty ini leaves
    // fts.conf unwritten, which is how the missing-settings case is reached. The file and the
    // clock are set before fts_init, which reads the settings while opening.
    void writer(const std::string &ini = "") {
        if (!ini.empty()) put("fts.conf", ini);
        fts_set_now(clock);
        fts_init(dir.c_str(), 0);
    }
    // Builds a small article and hands it over in a writable, null-terminated buffer, since
    // fts_add takes a plain char pointer. head is placed among the header lines and has to end
    // with its own newline; the blank line after Date separates header and body. The date equals
    // kT0.
    void add(const char *group, int num, const std::string &body, const std::string &head = "") {
        std::string text = "Path: x\n" + head + "Date: Tue, 14 Nov 2023 22:13:20 GMT\n\n" + body + "\n";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        fts_add(group, num, buf.data());
    }
    // The writer's files made findable, then opened as a searching server.
    void reader() {
        // Both writes come before the close and the reopening, so the searching side finds
        // postings and hash files on disk. The directory is the same, so the fts.conf given to
        // writer() also applies to the searches.
        fts_cache_write();
        fts_index_write();
        fts_close();
        fts_init(dir.c_str(), 1);
    }

    // Decodes the whole postings file in file order, markers included. The gid takes 2 bytes, num
    // 4 and the score 1, which makes 7; the 9-byte records of pointx.fts carry two more bytes,
    // which are skipped here. The loop condition leaves out an incomplete record at the end.
    std::vector<Rec> points(int recsize = 7) const {
        std::string b = file(recsize == 7 ? "point.fts" : "pointx.fts");
        std::vector<Rec> out;
        for (size_t at = 0; at + recsize <= b.size(); at += recsize) {
            uint16_t gid;
            int32_t num;
            // Copied with memcpy because the fields are packed: num starts at offset 2 of a 7-byte
            // record and is mostly not aligned for an int.
            memcpy(&gid, b.data() + at, 2);
            memcpy(&num, b.data() + at + 2, 4);
            // Without the cast a score of 200 would come out as -56 where char is signed.
            out.push_back({gid, num, static_cast<unsigned char>(b[at + 6])});
        }
        return out;
    }
    // Decodes words.fts by fixed offsets: start at 0, upto at 4, nfree at 8, nused at 10 and the
    // word in the 12 bytes from 12. AFullWordTakesNoMorePostings writes a record with the same
    // offsets, so a change of layout has to be made in both places.
    std::vector<Word> words() const {
        std::string b = file("words.fts");
        std::vector<Word> out;
        for (size_t at = 0; at + 24 <= b.size(); at += 24) {
            int32_t s, u;
            int16_t f, n;
            memcpy(&s, b.data() + at, 4);
            memcpy(&u, b.data() + at + 4, 4);
            memcpy(&f, b.data() + at + 8, 2);
            memcpy(&n, b.data() + at + 10, 2);
            // The length is bounded because a word of twelve characters fills the field and leaves
            // no room for a terminating null.
            out.push_back({s, u, f, n, std::string(b.data() + at + 12, strnlen(b.data() + at + 12, 12))});
        }
        return out;
    }

    // Runs one search. stype 1 ranks by score, 2 by date and 3 by group number; from and to are
    // inclusive positions in the ranked list, counted from 0; since and before are times, with 0
    // for no limit. The terms are taken by value because fts_search gets writable pointers into
    // them.
    Found search(std::vector<std::string> terms, int isand, const char *gwild = "", int stype = 1,
                 int from = 0, int to = 9, int since = 0, int before = 0) const {
        std::vector<char *> t;
        for (std::string &s : terms) t.push_back(s.data());
        int counts[22] = {};
        // Kept off the stack, as it takes 120000 bytes. The array and the three below hold 200
        // positions, so to - from must stay under 200. Being static, it still holds the names of
        // the previous search when fts_search is called.
        static char names[200][600];
        int nums[200], scores[200], times[200];
        Found f;
        f.result = fts_search(t.data(), static_cast<int>(t.size()), isand, gwild, since, before, stype,
                              counts, from, to, names, nums, scores, times);
        // At most twenty terms are searched, so with 21 terms the number of matches is read from
        // counts[20], not from counts[21].
        int n = terms.size() < 20 ? static_cast<int>(terms.size()) : 20;
        f.counts.assign(counts, counts + n + 1);
        for (int k = 0; k <= to - from; k++) f.hits.push_back({names[k], nums[k], scores[k]});
        return f;
    }
};

// Gives the indexed form of a word, or a fixed text if fts_fix_word refuses it. The function
// changes its argument in place, hence the local copy. The result depends on the settings of the
// index opened last.
std::string fixed(const char *word) {
    char buf[100];
    snprintf(buf, sizeof buf, "%s", word);
    return fts_fix_word(buf) ? buf : "(not indexed)";
}

}  // namespace

// ---- Word form and hash -----------------------------------------------------------

TEST(FtsWord, NormalisesTokens) {
    // The cases rely on default settings, as no index is opened here; with index_numbers on,
    // "abc123" would stay whole. In "u.s.a." each dot becomes an underscore, giving "u_s_a_", and
    // then the last one is removed. In the last input the letter after \xe9 must not be a hex
    // digit, or the compiler would read it as part of the escape.
    struct Case {
        const char *why, *in, *want;
    } cases[] = {
        {"capitals fold", "HELLO", "hello"},
        {"mixed case folds", "Hello", "hello"},
        {"trailing underscore of the last dot goes", "u.s.a.", "u_s_a"},
        {"dash and underscore alike", "e-mail_x", "e_mail_x"},
        {"lone character is no word", "x", "(not indexed)"},
        {"a non-word character ends the word and counts", "x?", "x"},
        {"digits end a word without index_numbers", "abc123", "abc"},
        {"twenty word characters are cut to twelve", "abcdefghijklmnopqrst", "abcdefghijkl"},
        {"twenty-one word characters are dropped", "abcdefghijklmnopqrstu", "(not indexed)"},
        {"thirteen are cut to twelve", "abcdefghijklm", "abcdefghijkl"},
        {"a leading digit is an empty word", "1abc", "(not indexed)"},
        {"empty token", "", "(not indexed)"},
        {"high bytes are no letters", "caf\xe9s", "caf"},
    };
    for (const Case &c : cases) EXPECT_EQ(fixed(c.in), c.want) << c.why;
}

// The settings are read at opening, so fts.conf is put in place before fts_init. Without
// index_numbers "1999" would be an empty word, like "1abc" above.
TEST(FtsWord, NumbersAreWordCharactersWhenAsked) {
    Index ix;
    ix.put("fts.conf", "index_numbers true\n");
    fts_init(ix.dir.c_str(), 1);
    EXPECT_EQ(fixed("abc123"), "abc123");
    EXPECT_EQ(fixed("1999"), "1999");
}

TEST(FtsWord, AsianModeKeepsHighBytesAndSplitsAtSeparators) {
    Index ix;
    ix.put("fts.conf", "index_asian true\n");
    fts_init(ix.dir.c_str(), 1);
    // Three bytes of one UTF-8 character and the first byte of another: the word is handled as
    // bytes, so the incomplete character is kept too.
    EXPECT_EQ(fixed("\xe4\xb8\xad\xe6"), "\xe4\xb8\xad\xe6");
    EXPECT_EQ(fixed("AB:cd"), "ab");
    EXPECT_EQ(fixed("a.b"), "a_b") << "the dot still becomes an underscore";
}

// The hash adds up each character times its position, counted from 0, so the first one is
// multiplied by 0. For "hello" that is 101 + 216 + 324 + 444 = 1085, small enough to be the bucket
// itself. A byte of 0xe9 is -23 as a signed char and ends up in bucket 23, the sum without its
// sign.
TEST(FtsHash, FirstCharacterWeighsNothing) {
    EXPECT_EQ(fts_hash("a", kFtsBuckets), 0);
    EXPECT_EQ(fts_hash("b", kFtsBuckets), 0);
    EXPECT_EQ(fts_hash("ab", kFtsBuckets), fts_hash("xb", kFtsBuckets));
    EXPECT_EQ(fts_hash("hello", kFtsBuckets), 'e' * 1 + 'l' * 2 + 'l' * 3 + 'o' * 4);
    EXPECT_EQ(fts_hash("a\xe9", kFtsBuckets), 23) << "bytes count as signed";
    EXPECT_EQ(fts_hash("abcdefghijklmnop", 1000), fts_hash("abcdefghijklXYZ", 1000))
        << "only 12 characters count";
}

// ---- Opening -----------------------------------------------------------------------

TEST(FtsOpen, MissingSettingsGiveTheDefaults) {
    Index ix;
    ix.writer();
    EXPECT_NE(ix.log().find("Unable to find ini file {" + ix.dir + "/fts.conf} ok if not running FTS"),
              std::string::npos);
    // Three words are offered but one is indexed: with item_words unset, the limit of item_words +
    // 1 tokens comes to one.
    ix.add("comp.a", 1, "first second third");
    fts_cache_write();
    EXPECT_TRUE(ix.has("point.fts"));
    EXPECT_FALSE(ix.has("pointx.fts"));
    std::vector<Rec> p = ix.points();
    ASSERT_EQ(p.size(), 3u) << "one body token, 7-byte records: posting, free slot, end";
    EXPECT_EQ(p[0], (Rec{0, 1, 5}));
    ASSERT_EQ(ix.words().size(), 1u);
    EXPECT_EQ(ix.words()[0].word, "first");
    EXPECT_EQ(fts_group_name(0), std::string("comp.a"));
    EXPECT_EQ(fts_group_name(-1), std::string("fts_dud_gid"));
    EXPECT_EQ(fts_group_name(60000), std::string("fts_dud_gid")) << "max_groups defaults to 60000";
    // The last slot of the table: in range, but no group has this number.
    EXPECT_EQ(fts_group_name(59999), std::string("fts_dud_gid"));
}

TEST(FtsOpen, ReadsTheSettingsFile) {
    Index ix;
    // The lines cover what the parser accepts: comments, blank lines, leading blanks, key words in
    // either case and an optional "is" before the value. The unknown key is reported and the lines
    // after it are still read.
    ix.writer("# a comment\n\n  HEADERS Subject:,From:\nItem_Words 5\nbogus 1\nindex_time is TRUE\n"
              "max_groups 10\n");
    EXPECT_STREQ(fts_ini(I_HEADERS), "Subject:,From:") << "the value keeps its case";
    EXPECT_STREQ(fts_ini(I_ITEM_WORDS), "5");
    EXPECT_TRUE(fts_true(I_INDEX_TIME));
    EXPECT_FALSE(fts_true(I_INDEX_NUMBERS));
    EXPECT_STREQ(fts_ini(I_WORD_MAX), "");
    std::string log = ix.log();
    EXPECT_NE(log.find("Unknown fts.conf key word {bogus}"), std::string::npos);
    EXPECT_NE(log.find("Unknown ini file setting {bogus} "), std::string::npos);
    ix.add("comp.a", 1, "first");
    fts_cache_write();
    EXPECT_TRUE(ix.has("pointx.fts")) << "index_time uses the 9-byte file";
    EXPECT_FALSE(ix.has("point.fts"));
    // Three records of 9 bytes: the posting, a free slot and the end marker.
    EXPECT_EQ(ix.file("pointx.fts").size(), 27u);
    EXPECT_EQ(fts_group_name(10), std::string("fts_dud_gid")) << "the table has max_groups entries";
}

TEST(FtsOpen, GroupsFileGivesNumbersAndTheLastTotal) {
    Index ix;
    // Each line is name, number and a third field. The later total_items line wins, 9 over 5.
    // These lines are not groups: the highest group number stays 3, so the next new group gets 4
    // and not 10.
    ix.put("groups.fts", "comp.a:0:0\ntotal_items:5:5\nalt.b:3:7\ntotal_items:9:9\nno colon line\n");
    ix.writer();
    EXPECT_EQ(fts_total(), 9);
    EXPECT_EQ(fts_group_find("comp.a"), 0);
    EXPECT_EQ(fts_group_find("alt.b"), 3);
    EXPECT_EQ(fts_group_find("alt.c"), -1);
    EXPECT_EQ(fts_group_name(3), std::string("alt.b"));
    EXPECT_EQ(fts_group_find_add("alt.c"), 4) << "one above the highest number read";
    EXPECT_EQ(fts_group_find_add("alt.b"), 3);
    // The new group is appended to the file when it is added, behind the lines already there,
    // including the one that could not be parsed.
    EXPECT_NE(ix.file("groups.fts").find("total_items:9:9\nno colon line\nalt.c:4:0\n"), std::string::npos);
}

TEST(FtsOpen, ShortWordRecordEndsTheLoad) {
    Index ix;
    ix.writer();
    ix.add("comp.a", 1, "alpha");
    ix.add("comp.a", 2, "beta");
    // Closing first brings both words into words.fts, so there is a second record to cut.
    fts_close();
    std::string w = ix.file("words.fts");
    // One whole 24-byte record followed by 10 bytes of the next, so the load gets past the first
    // word and fails on the second.
    ix.put("words.fts", w.substr(0, 24) + w.substr(24, 10));
    fts_init(ix.dir.c_str(), 0);
    EXPECT_NE(ix.log().find("Couldn't read word in word file"), std::string::npos);
}

// ---- Writer ----------------------------------------------------------------------------

TEST(FtsWriter, ChunksFillTheirFreeSlotsThenLinkToANewOne) {
    Index ix;
    ix.writer();
    // A new chunk is 21 bytes: a posting, a free slot and an end marker. The second posting takes
    // the free slot. The third finds the chunk full, so the marker at byte 14 changes from -1 to
    // 21, the offset of a new chunk with its posting at 21, its free slot at 28 and its marker at
    // 35.
    std::vector<std::vector<Rec>> want = {
        {{0, 1, 5}, {65534, 0, 0}, {65535, -1, 0}},
        {{0, 1, 5}, {0, 2, 5}, {65535, -1, 0}},
        {{0, 1, 5}, {0, 2, 5}, {65535, 21, 0}, {0, 3, 5}, {65534, 0, 0}, {65535, -1, 0}},
    };
    for (int i = 0; i < 3; i++) {
        ix.add("comp.a", i + 1, "zebra");
        // Written out after each article, so that the file shows the effect of this one posting.
        fts_cache_write();
        EXPECT_EQ(ix.points(), want[static_cast<size_t>(i)]) << "after posting " << i + 1;
    }
    std::vector<Word> w = ix.words();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].start, 0);
    EXPECT_EQ(w[0].upto, 28) << "the next posting goes into the free slot";
    EXPECT_EQ(w[0].nfree, 1);
    // Three postings counted up from -1.
    EXPECT_EQ(w[0].nused, 2) << "nused starts at -1";
    EXPECT_EQ(fts_total(), 3);
}

// A word gets one posting per article, holding the sum of its weights. Sixty times "again" would
// give 21 * 5 + 39 * 3 = 222 and is held at 200. In the second case 15 for the subject and 5 for
// the body make 20. In the third "Re:" counts as a word of its own, so there are two postings of
// 15.
TEST(FtsWriter, WeighsHeaderAndBodyWords) {
    struct Case {
        const char *why, *ini, *head;
        std::string body;
        std::vector<Rec> want;
    } cases[] = {
        {"body weights cap at 200", "item_words 100\n", "", [] {
             std::string s;
             for (int i = 0; i < 60; i++) s += "again ";
             return s;
         }(),
         {{0, 1, 200}}},
        {"a header word adds 15 to its body weight", "headers Subject:\nitem_words 10\n",
         "Subject: zebra\n", "zebra", {{0, 1, 20}}},
        {"only the header name is skipped", "headers Subject:\n", "Subject: Re: zebra\n", "",
         {{0, 1, 15}, {0, 1, 15}}},
        {"tokens after item_words + 1 are not looked at", "item_words 1\n", "", "one two three",
         {{0, 1, 5}, {0, 1, 5}}},
    };
    for (const Case &c : cases) {
        Index ix;
        ix.writer(c.ini);
        ix.add("comp.a", 1, c.body, c.head);
        fts_cache_write();
        // Free slots and chunk markers, gid 65534 and up, are left out, so the cases state real
        // postings only.
        std::vector<Rec> got;
        for (const Rec &r : ix.points())
            if (r.gid < 65534) got.push_back(r);
        EXPECT_EQ(got, c.want) << c.why;
        fts_close();
    }
}

TEST(FtsWriter, TokenWeightsStepDownAfter21And201Tokens) {
    Index ix;
    ix.writer("item_words 300\n");
    std::string body;
    // Makes 250 different words in a known order: token i + 1 is "w" and the letters for i / 26
    // and i % 26. Token 202 has i = 201, which is 7 * 26 + 19, so it is "wht". As no word repeats,
    // a score shows the weight of a single token; item_words 300 lets them all in.
    for (int i = 0; i < 250; i++) body += "w" + std::string(1, static_cast<char>('a' + i / 26 % 26)) +
                                        std::string(1, static_cast<char>('a' + i % 26)) + " ";
    ix.add("comp.a", 1, body);
    ix.reader();
    EXPECT_EQ(ix.search({"waa"}, 0).hits[0].score, 5) << "token 1";
    EXPECT_EQ(ix.search({"wau"}, 0).hits[0].score, 5) << "token 21";
    EXPECT_EQ(ix.search({"wav"}, 0).hits[0].score, 3) << "token 22";
    EXPECT_EQ(ix.search({"whs"}, 0).hits[0].score, 3) << "token 201";
    EXPECT_EQ(ix.search({"wht"}, 0).hits[0].score, 1) << "token 202";
}

TEST(FtsWriter, ArticlesWithoutWordsOrBodyAreCountedOnlyWithWords) {
    Index ix;
    ix.writer("headers Subject:\n");
    ix.add("comp.a", 1, ". , x ; y");
    EXPECT_EQ(fts_total(), 0) << "no indexable word";
    // Written out by hand, because add() puts in the blank line that starts a body.
    char nobody[] = "Subject: lonely header\nPath: x\n";
    fts_add("comp.a", 2, nobody);
    EXPECT_NE(ix.log().find("No body in article comp.a 2 "), std::string::npos);
    EXPECT_EQ(fts_total(), 1) << "its header words made it count";
    char nothing[] = "Path: x\n";
    fts_add("comp.a", 3, nothing);
    EXPECT_EQ(fts_total(), 1);
    ix.reader();
    Found f = ix.search({"lonely"}, 0);
    // Article 3 came later and had no words of its own; the posting must not have been credited to
    // it.
    EXPECT_EQ(f.hits[0].num, 2) << "the header words are this article's";
}

TEST(FtsWriter, AFullWordTakesNoMorePostings) {
    Index ix;
    // A word record made by hand, zero-filled so that the word is padded with nulls. It has no
    // chunk (-1 offsets) and a use count so high that the writer takes the word as full. The file
    // has to exist before writer(), which loads it.
    std::string rec(24, '\0');
    int32_t s = -1, u = -1;
    int16_t f = -1, n = 30000;
    memcpy(&rec[0], &s, 4);
    memcpy(&rec[4], &u, 4);
    memcpy(&rec[8], &f, 2);
    memcpy(&rec[10], &n, 2);
    memcpy(&rec[12], "zebra", 5);
    ix.put("words.fts", rec);
    ix.writer();
    ix.add("comp.a", 1, "zebra");
    fts_cache_write();
    EXPECT_TRUE(ix.points().empty());
    EXPECT_EQ(ix.words().size(), 1u) << "the known word got no second record";
}

TEST(FtsWriter, FirstArticleOfARunSchedulesASwitch) {
    Index ix;
    ix.writer();
    ix.add("comp.a", 1, "zebra");
    EXPECT_EQ(ix.file("switch.fts"), "Time to switch to pickup new items 0 new of 0 \n");
    EXPECT_EQ(ix.file("hash1.fts").size(), 80000u);
    EXPECT_FALSE(ix.has("hash1.fts.new"));
    // Removed so that a later switch.fts can only come from a new periodic step.
    std::remove(ix.conf.dir.file("switch.fts").c_str());
    ix.tick(60);
    ix.add("comp.a", 2, "zebra");
    EXPECT_FALSE(ix.has("switch.fts")) << "no periodic step within 120 seconds";
    // Now 181 seconds after the first article, past the 120-second limit. The step runs before the
    // third article is counted, which is why the message says 2.
    ix.tick(121);
    ix.add("comp.a", 3, "zebra");
    EXPECT_EQ(ix.file("switch.fts"), "Time to switch to pickup new items 2 new of 2 \n")
        << "the articles since the last switch outnumber those before it";
    EXPECT_NE(ix.file("groups.fts").find("total_items:2:2\n"), std::string::npos);
}

// ---- Search ----------------------------------------------------------------------------

namespace {
// comp.a:1 apple banana, comp.a:2 apple, alt.b:1 banana
void small_index(Index &ix, const std::string &ini = "item_words 100\n") {
    // item_words is raised because the default would take only "apple" from the first article.
    // Each word gets weight 5, and the groups are numbered in order of arrival: comp.a 0, alt.b 1.
    // The index is left open for searching.
    ix.writer(ini);
    ix.add("comp.a", 1, "apple banana");
    ix.add("comp.a", 2, "apple");
    ix.add("alt.b", 1, "banana");
    ix.reader();
}
// Puts the hits in one string for comparison, such as "comp.a:1=5 ", with a blank after each.
// Positions with an empty name are beyond the last match and are skipped.
std::string hits_text(const Found &f) {
    std::string s;
    for (const Hit &h : f.hits)
        if (!h.name.empty()) s += h.name + ":" + std::to_string(h.num) + "=" + std::to_string(h.score) + " ";
    return s;
}
}  // namespace

TEST(FtsSearch, AndOrGroupsAndWindows) {
    Index ix;
    small_index(ix);
    // Earlier terms weigh more: of two terms the first counts double. For "apple banana" comp.a:1
    // scores 5 * 2 + 5 * 1 = 15, comp.a:2 has apple alone for 10, and alt.b:1 has banana alone for
    // 5. counts lists the postings per term after the group filter, then the matching articles.
    struct Case {
        const char *why;
        std::vector<std::string> terms;
        int isand;
        const char *gwild;
        std::vector<int> counts;
        std::string hits;
    } cases[] = {
        {"and with an absent word finds nothing", {"apple", "cherry"}, 1, "", {2, 0, 0}, ""},
        {"or: the found word second weighs 1", {"cherry", "apple"}, 0, "", {0, 2, 2},
         "comp.a:1=5 comp.a:2=5 "},
        {"or: the found word first weighs 2", {"apple", "cherry"}, 0, "", {2, 0, 2},
         "comp.a:1=10 comp.a:2=10 "},
        {"or sums an article's words", {"apple", "banana"}, 0, "", {2, 2, 3},
         "comp.a:1=15 comp.a:2=10 alt.b:1=5 "},
        {"and keeps articles with every word", {"apple", "banana"}, 1, "", {2, 2, 1}, "comp.a:1=15 "},
        {"a lone star is no filter", {"banana"}, 0, "*", {2, 2}, ""},
        {"a pattern matching no group drops all", {"banana"}, 0, "nomatch.*", {0, 0}, ""},
        {"patterns separated by commas or blanks", {"banana"}, 0, "x.y, alt.*", {1, 1}, "alt.b:1=5 "},
        {"search words are normalised", {"APPLE."}, 0, "", {2, 2}, ""},
    };
    for (const Case &c : cases) {
        Found f = ix.search(c.terms, c.isand, c.gwild);
        EXPECT_EQ(f.counts, c.counts) << c.why;
        // An empty hits text means that the case checks the counts only, not that no hit is
        // expected.
        if (!c.hits.empty()) {
            EXPECT_EQ(hits_text(f), c.hits) << c.why;
        }
    }
    // Two postings for each word make 4, although only three articles match.
    EXPECT_EQ(ix.search({"apple", "banana"}, 0).result, 4) << "postings read before filtering";
}

TEST(FtsSearch, WindowPastTheLastMatchLeavesNamesEmpty) {
    Index ix;
    small_index(ix);
    // Positions 1 to 4 of a list with two matches, so hits[0] is position 1 and the other three
    // lie past the end. The names array is shared between searches, so their names are empty only
    // if this call cleared them.
    Found f = ix.search({"banana"}, 0, "", 1, 1, 4);
    ASSERT_EQ(f.hits.size(), 4u);
    EXPECT_FALSE(f.hits[0].name.empty()) << "position 1 is the second match";
    EXPECT_TRUE(f.hits[1].name.empty());
    EXPECT_TRUE(f.hits[3].name.empty());
}

TEST(FtsSearch, OnlyTwentyTermsAreUsed) {
    Index ix;
    small_index(ix);
    // Twenty words that are not in the index use up the limit; if "apple" were searched as well,
    // the total would be 2.
    std::vector<std::string> terms(20, "nothing");
    terms.push_back("apple");
    Found f = ix.search(terms, 0);
    EXPECT_EQ(f.counts[20], 0) << "the 21st term is not searched";
}

TEST(FtsSearch, RanksByDateOrGroup) {
    Index ix;
    ix.writer("item_words 10\nindex_time true\n");
    // Stands in for ix.add, which gives all articles the same date. index_time has to be on for
    // the day to be stored with the posting.
    auto add = [&](const char *g, int num, const char *date, const char *body) {
        std::string text = std::string("Date: ") + date + "\n\n" + body + "\n";
        std::vector<char> b(text.begin(), text.end());
        b.push_back('\0');
        fts_add(g, num, b.data());
    };
    add("zz.first", 1, "Mon, 01 Jan 2024 12:00:00 GMT", "apple apple");
    add("aa.second", 1, "Thu, 01 Feb 2024 12:00:00 GMT", "apple");
    add("zz.first", 2, "Fri, 01 Mar 2024 12:00:00 GMT", "banana");
    ix.reader();
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0, "", 1)), "zz.first:1=10 aa.second:1=5 ") << "score";
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0, "", 2)), "aa.second:1=5 zz.first:1=10 ") << "latest first";
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0, "", 3)), "zz.first:1=10 aa.second:1=5 ")
        << "lowest index group number first (zz.first came first)";
    // 15 January 2024, 12:00 GMT, two weeks or more from both apple articles, so storing only the
    // day cannot move either across the limit.
    int jan15 = 1705320000;
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0, "", 1, 0, 9, jan15)), "aa.second:1=5 ") << "since";
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0, "", 1, 0, 9, 0, jan15)), "zz.first:1=10 ") << "before";
    EXPECT_EQ(ix.search({"apple"}, 0, "", 1, 0, 9, jan15).counts[0], 1) << "dropped postings leave the count";
}

TEST(FtsSearch, DateLimitsNeedAnIndexWithDays) {
    Index ix;
    small_index(ix);
    // Taken together these limits would exclude everything. Both articles are still found, since
    // the 7-byte records have no day to compare.
    EXPECT_EQ(ix.search({"apple"}, 0, "", 1, 0, 9, 2000000000, 1).counts[1], 2);
}

TEST(FtsSearch, MissingOrCutFilesFindNothing) {
    Index ix;
    fts_init(ix.dir.c_str(), 1);
    Found f = ix.search({"apple"}, 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.counts, (std::vector<int>{0, 0}));
    EXPECT_NE(ix.log().find("Could not open " + ix.dir + "/point.fts"), std::string::npos);

    small_index(ix);
    std::string p = ix.file("point.fts");
    // Ten bytes are one full record and three bytes of the next. The intact first posting is not
    // counted either: a failed read gives the word no postings at all.
    ix.put("point.fts", p.substr(0, 10));  // the second record of the first chain is cut
    f = ix.search({"apple"}, 0);
    EXPECT_EQ(f.counts[0], 0);
    EXPECT_NE(ix.log().find("Read failed in fts_read"), std::string::npos);
    // Removed while the index is open; the search still notices, so it does not rely on what was
    // there at opening.
    std::remove(ix.conf.dir.file("hash2.fts").c_str());
    EXPECT_EQ(ix.search({"banana"}, 0).counts[0], 0);
    EXPECT_NE(ix.log().find("wait 2 minutes"), std::string::npos);
}

TEST(FtsSearch, ChainReadStopsAtWordTotal) {
    Index ix;
    ix.writer("word_total 3\n");
    // The chain is twice as long as the limit of 3, and reading gives up at the fourth posting.
    for (int i = 1; i <= 6; i++) ix.add("comp.a", i, "zebra");
    ix.reader();
    EXPECT_LE(ix.search({"zebra"}, 0).counts[0], 3);
    EXPECT_NE(ix.log().find("Stopping fts_read as 4 words are more than enough"), std::string::npos);
}

// Without FTS_DIR and a work area the index has no folder: opening says so,
// an article is not taken, and nothing is read or written in "/" or in the
// current folder, also by the background work of a process that never
// opened the index.
TEST(FtsOpen, WithoutAFolderNothingIsReadOrWritten) {
    // Set up without the Index fixture, which would supply a folder. The process moves into an
    // empty directory so that a file created under a relative name shows up there, and the index
    // files in "/" are compared before and after, because an empty folder name followed by
    // "/point.fts" would point there.
    testutil::TempDir d;
    std::string cwd = d.file("cwd");
    mkdir(cwd.c_str(), 0700);
    testutil::write_file(d.file("vopal.conf"), "LOGDIR " + d.path + "\nNODNS true\nLOGLVL info\n");
    config_set_path(d.file("vopal.conf").c_str());
    config_load();
    std::string before = testutil::root_index_files();
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    fts_background();  // a tick of a process that never opened the index
    EXPECT_EQ(fts_init("", 0), 0);
    char text[] = "Subject: x\n\nsome words here\n";
    EXPECT_EQ(fts_add("comp.a", 1, text), 0) << "not indexed: the caller keeps it";
    fts_background();
    fts_trigger();
    fts_close();
    EXPECT_EQ(fts_init("", 1), 0);
    fts_reload();
    // Moves back before the checks and before the temporary directory, which contains cwd, is
    // removed.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(std::filesystem::is_empty(cwd));
    EXPECT_EQ(testutil::root_index_files(), before);
    emsg_flush();
    EXPECT_NE(
        testutil::read_file(d.file("vopal.log"))
            .find("fts: no folder for the full-text index (FTS_DIR and WORKAREA are empty), index "
                  "not opened"),
        std::string::npos);
}

// ---- flush.do and switch.fts -------------------------------------------------------------

TEST(FtsHandshake, WriterAnswersFlushRequestsAtMostEvery121Seconds) {
    Index ix;
    ix.writer();
    fts_trigger();
    EXPECT_TRUE(ix.has("flush.do"));
    fts_background();
    EXPECT_FALSE(ix.has("flush.do"));
    EXPECT_EQ(ix.file("switch.fts"), "Time to switch to new versions of fts files due to expire\n");
    EXPECT_TRUE(ix.has("hash2.fts"));
    // Removed to show that the second request, still within the 121 seconds, does not produce a
    // new one.
    std::remove(ix.conf.dir.file("switch.fts").c_str());
    fts_trigger();
    ix.tick(3);
    fts_background();
    EXPECT_TRUE(ix.has("flush.do")) << "background acts at most once in 5 seconds";
    // 3 + 10 seconds after the flush: long enough for the background step to act, too soon for
    // another flush. The request is consumed without being carried out.
    ix.tick(10);
    fts_background();
    EXPECT_FALSE(ix.has("flush.do"));
    EXPECT_FALSE(ix.has("switch.fts"));
    EXPECT_NE(ix.log().find("Not flushing as did it 13 seconds ago"), std::string::npos);
}

TEST(FtsHandshake, ReaderReopensWhenSwitchAppears) {
    Index ix;
    ix.put("groups.fts", "comp.a:0:0\n");
    fts_set_now(kT0);
    fts_init(ix.dir.c_str(), 1);
    EXPECT_EQ(fts_group_find("alt.b"), -1);
    // Changed while the reader is open. It goes on with the groups it loaded until switch.fts
    // tells it to reopen.
    ix.put("groups.fts", "comp.a:0:0\nalt.b:1:0\n");
    ix.tick(10);
    fts_background();
    EXPECT_EQ(fts_group_find("alt.b"), -1) << "no switch.fts yet";
    ix.put("switch.fts", "x\n");
    ix.tick(10);
    fts_background();
    EXPECT_EQ(fts_group_find("alt.b"), 1);
    EXPECT_FALSE(ix.has("switch.fts"));
    // Reloads directly, without a switch.fts, and must find the groups again.
    fts_reload();
    EXPECT_EQ(fts_group_find("comp.a"), 0);
}

// ---- Expiry ------------------------------------------------------------------------------

namespace {
// Drops a list of "group number" lines for the writer and runs the background step that expires
// them. The 10 seconds are needed because that step acts at most once in 5. The index has to be
// open for writing.
void expire_now(Index &ix, const std::string &list) {
    ix.put("expire.del", list);
    ix.tick(10);
    fts_background();
}
}  // namespace

TEST(FtsExpire, RemovesExpiredArticlesAndSwapsGenerations) {
    Index ix;
    ix.writer("item_words 10\n");
    ix.add("comp.a", 1, "apple banana");
    ix.add("comp.a", 2, "apple");
    ix.add("alt.b", 1, "banana");
    fts_cache_write();
    // Two lines name indexed articles. The unknown group and the line without a number are passed
    // over, so the total drops from 3 to 1.
    expire_now(ix, "comp.a 1\nalt.b 1\nnever.seen 4\ncomp.a\n");
    EXPECT_FALSE(ix.has("expire.del"));
    EXPECT_FALSE(ix.has("expire.do"));
    for (const char *f : {"words_o.fts", "groups_o.fts", "point_o.fts"}) EXPECT_TRUE(ix.has(f)) << f;
    for (const char *f : {"words_n.fts", "groups_n.fts", "point_n.fts"}) EXPECT_FALSE(ix.has(f)) << f;
    EXPECT_EQ(ix.file("switch.fts"), "Time to switch to new versions of fts files due to expire\n");
    EXPECT_EQ(fts_total(), 1);
    for (const Word &w : ix.words())
        if (w.word == "banana") {
            EXPECT_EQ(w.start, -1) << "every posting expired: the record stays";
        }
    // banana has no chunk left, so this posting has to start a new chain for a word that is
    // already known.
    ix.add("comp.a", 3, "banana");
    ix.reader();
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0)), "comp.a:2=5 ");
    EXPECT_EQ(hits_text(ix.search({"banana"}, 0)), "comp.a:3=5 ") << "the new generation takes postings";
    EXPECT_NE(ix.file("groups.fts").find("total_items:1:1\n"), std::string::npos);
}

TEST(FtsExpire, ForgetsWordsInTooManyArticles) {
    Index ix;
    ix.writer("item_words 10\n");
    // 101 articles put "common" one over the limit of 100 shown in the message. Expiring article
    // 50 only serves to start a pass; "rare" is in one article and survives it.
    for (int i = 1; i <= 101; i++) ix.add("comp.a", i, i == 1 ? "common rare" : "common");
    fts_cache_write();
    expire_now(ix, "comp.a 50\n");
    EXPECT_NE(ix.log().find("Forgetting word {common} used 101/101 times 100% max=100"), std::string::npos);
    ix.reader();
    EXPECT_EQ(ix.search({"common"}, 0).counts[0], 0);
    EXPECT_EQ(ix.search({"rare"}, 0).counts[0], 1);
}

TEST(FtsExpire, UnknownGroupsHaveNoEffect) {
    Index ix;
    ix.writer("item_words 10\n");
    ix.add("comp.a", 1, "apple");
    fts_cache_write();
    expire_now(ix, "other.group 1\n");
    EXPECT_EQ(fts_total(), 1);
    ix.reader();
    EXPECT_EQ(ix.search({"apple"}, 0).counts[0], 1);
}

TEST(FtsExpire, TotalRisesToTheLongestChainAndNeverGoesNegative) {
    Index ix;
    ix.writer("item_words 10\n");
    ix.add("comp.a", 1, "apple");
    ix.add("comp.a", 2, "banana");
    ix.add("comp.a", 3, "banana");
    fts_close();
    // The last total line wins at opening, so this lowers the total to 1 while the index holds
    // three articles.
    ix.put("groups.fts", ix.file("groups.fts") + "total_items:1:1\n");
    fts_init(ix.dir.c_str(), 0);
    ASSERT_EQ(fts_total(), 1);
    // Article 9 does not exist, so nothing is removed, but the pass still compares the total with
    // the chains: banana has two postings, so 1 becomes 2.
    expire_now(ix, "comp.a 9\n");
    EXPECT_EQ(fts_total(), 2) << "banana's chain is longer than the total";
    fts_close();
    ix.put("groups.fts", ix.file("groups.fts") + "total_items:1:1\n");
    fts_init(ix.dir.c_str(), 0);
    // Three articles are removed from a total of 1; the result is held at 0 instead of reaching
    // -2.
    expire_now(ix, "comp.a 1\ncomp.a 2\ncomp.a 3\n");
    EXPECT_EQ(fts_total(), 0);
}

TEST(FtsExpire, HighGroupNumbersLoseTheirPostings) {
    Index ix;
    // Numbers are given in advance, so that big.grp gets a high one without thousands of groups
    // being created.
    ix.put("groups.fts", "comp.a:5:0\nbig.grp:32001:0\n");
    ix.writer("item_words 10\n");
    ix.add("comp.a", 1, "apple");
    ix.add("big.grp", 1, "apple");
    fts_cache_write();
    // The list matches no article. The pass still drops the posting of group 32001, which the list
    // does not name, and logs it, while comp.a keeps its own.
    expire_now(ix, "comp.a 99\n");
    EXPECT_NE(ix.log().find("fts_is_del: 32001 1"), std::string::npos);
    ix.reader();
    EXPECT_EQ(hits_text(ix.search({"apple"}, 0)), "comp.a:1=5 ");
}

TEST(FtsExpire, LeftoverListGoesFirstAndANewOneWaits) {
    Index ix;
    ix.writer("item_words 10\n");
    ix.add("comp.a", 1, "apple");
    ix.add("comp.a", 2, "apple");
    fts_cache_write();
    // Represents a list that an earlier pass took up and did not finish. It is handled alone in
    // the first pass, which removes article 1; article 2 waits for the second.
    ix.put("expire.do", "comp.a 1\n");
    expire_now(ix, "comp.a 2\n");
    EXPECT_TRUE(ix.has("expire.del")) << "the newer list is kept for the next pass";
    EXPECT_FALSE(ix.has("expire.do"));
    EXPECT_EQ(fts_total(), 1);
    ix.tick(10);
    fts_background();
    EXPECT_FALSE(ix.has("expire.del"));
    EXPECT_EQ(fts_total(), 0);
}

TEST(FtsExpire, NothingToExpireLeavesTheFiles) {
    Index ix;
    ix.writer();
    ix.add("comp.a", 1, "apple");
    fts_cache_write();
    // Called directly with no list present: it logs this and returns before swapping files, so no
    // words_o.fts appears.
    fts_expire();
    EXPECT_NE(ix.log().find("Expire nothing to process"), std::string::npos);
    EXPECT_FALSE(ix.has("words_o.fts"));
}
