// Tests of the spill buffers: in memory up to the limit, a temporary file
// past it, the bytes given back exactly either way.
#include "lib/big.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "tests/lib/proc_hooks.h"
#include "tests/testutil.h"

namespace {

// A work area and settings file in a temporary directory.
struct Site {
    // Must stay declared before work, whose initializer calls dir.file().
    testutil::TempDir dir;
    std::string work = dir.file("work");
    // The extra settings follow the two directories in the file. The file has to be complete
    // before config_load reads it, and the tests start their channels after that.
    explicit Site(const std::string &extra = "") {
        mkdir(work.c_str(), 0700);
        std::string conf = dir.file("vopal.conf");
        testutil::write_file(conf, "WORKAREA " + work + "\nLOGDIR " + dir.path + "\n" + extra);
        config_set_path(conf.c_str());
        config_load();
    }
    // Builds the name at the time of the call from the current hook_slave_n and process id, so set
    // the slave number first. Channel 3 of slave 2 gives big/big_3_2_<pid>.tmp under the work
    // area.
    std::string spill(int ch) const {
        return work + "/big/big_" + std::to_string(ch) + "_" + std::to_string(hook_slave_n) + "_" +
               std::to_string(getpid()) + ".tmp";
    }
};

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A missing file gives -1, which keeps it apart from an empty one.
long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Random bytes, NULs and line ends included, so that nothing can treat the
// article as a C string on the way.
std::string bytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(seed);
    std::string s(n, 0);
    for (char &c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Copies by stored length, because a copy that stopped at the first NUL would lose the rest.
// Callers check for a null String first.
std::string text_of(String s) { return std::string(str_s(s), static_cast<size_t>(str_len(s))); }

// Feeds data in pieces of step bytes, the last one shorter: 50000 by 7000 makes seven full pieces
// and one of 1000. The step must not be zero or the loop would not end. A failed ASSERT leaves
// this helper but not the calling test.
void add(int ch, const std::string &data, size_t step) {
    for (size_t at = 0; at < data.size(); at += step) {
        size_t n = std::min(step, data.size() - at);
        ASSERT_EQ(big_add(ch, data.data() + at, static_cast<int>(n)), 1) << "at " << at;
    }
}

TEST(Big, ReaderChannelSpillsJustPastTheLimit) {
    Site site;
    hook_slave_n = 2;
    const std::string data = bytes(50001, 1);
    big_init(3);
    add(3, data.substr(0, 50000), 7000);
    EXPECT_FALSE(exists(site.spill(3))) << "50000 bytes must stay in memory";
    add(3, data.substr(50000), 1);
    // One byte was added, yet the file holds 50001: what was in memory moves to the file as well.
    EXPECT_EQ(file_size(site.spill(3)), 50001);
    EXPECT_EQ(big_len(3), 50001);
    String s = big_get(3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(s), data);
    big_free(3);
    EXPECT_FALSE(exists(site.spill(3))) << "big_free must remove the spill file";
}

TEST(Big, LimitIsTheLargerOfBigSizeAndBodyChunk) {
    Site site("BIG_SIZE 1000\nBODY_CHUNK 80000\n");
    // The larger of 1000 and 80000 wins.
    EXPECT_EQ(big_maxsz(), 80000);
}

TEST(Big, TwentyMegabytesComeBackExactly) {
    // Both limits are raised because an article of 20 million bytes is past the default item
    // limit, and big_get would then give null.
    Site site("ITEM_MAX 30000000\nREAL_MAX 30000000\n");
    const std::string data = bytes(20 * 1000 * 1000, 2);
    big_init(10);
    // 65521 does not divide the total, so the pieces fall at uneven offsets.
    add(10, data, 65521);
    EXPECT_EQ(file_size(site.spill(10)), static_cast<long>(data.size()));
    String s = big_get(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(str_len(s), static_cast<int>(data.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 20 megabytes.
    EXPECT_TRUE(text_of(s) == data);
    // A second read-back after more data gives the longer text.
    add(10, "tail", 4);
    s = big_get(10);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(text_of(s) == data + "tail");
    big_free(10);
    EXPECT_FALSE(exists(site.spill(10)));
}

TEST(Big, FeedChannelsGrowUpToTheirShare) {
    Site site;
    // One feed at a time may grow past the normal limit of 50000.
    big_setgrow(1);
    hook_isihave[7] = hook_isihave[8] = true;
    big_init(7);
    add(7, bytes(999999, 3), 100000);
    EXPECT_FALSE(exists(site.spill(7))) << "a growing feed keeps 999999 bytes in memory";
    // The byte that brings the total to 1000000 is the one that spills.
    add(7, "x", 1);
    EXPECT_TRUE(exists(site.spill(7)));

    big_init(8);  // channel 7 still holds the one place
    add(8, bytes(50001, 4), 50001);
    EXPECT_TRUE(exists(site.spill(8))) << "a feed past the maximum spills at the normal limit";

    big_free(7);  // gives the place back
    // Channel 8 was not freed after its spill above, so this start must also drop the old file for
    // the check below to hold.
    big_init(8);
    // 900000 bytes are far past the normal limit, so staying in memory shows that channel 8 now
    // has the place.
    add(8, bytes(900000, 5), 90000);
    EXPECT_FALSE(exists(site.spill(8)));
    hook_isihave[9] = false;
    big_init(9);  // a reader channel never grows
    add(9, bytes(50001, 6), 50001);
    EXPECT_TRUE(exists(site.spill(9)));
}

// A feed's buffer is kept for the next article of a growing channel: each
// article comes back alone and whole, on the same channel or another.
TEST(Big, GrowingFeedsArticleAfterArticle) {
    Site site;
    big_setgrow(2);
    hook_isihave[7] = hook_isihave[8] = true;
    // Short articles follow long ones on purpose: bytes left over from the 150000 byte article
    // would show up in the ones after it.
    const int sizes[] = {6000, 300, 150000, 1, 6000};
    for (int i = 0; i < 5; i++) {
        // Channel 7 takes articles 0, 2 and 4, channel 8 takes 1 and 3.
        int ch = i % 2 ? 8 : 7;
        std::string a = bytes(static_cast<size_t>(sizes[i]), 10 + i);
        big_init(ch);
        add(ch, a, 1000);
        String got = big_get(ch);
        ASSERT_TRUE(got);
        EXPECT_EQ(text_of(got), a) << "article " << i;
        big_free(ch);
    }
    hook_isihave[7] = hook_isihave[8] = false;
}

TEST(Big, AlternatingSpilledChannelsStayWhole) {
    Site site;
    const std::string a = bytes(120000, 7), b = bytes(130000, 8);
    big_init(1);
    big_init(2);
    // Both channels pass 50000 with their sixth piece and then append to their files in turn. Text
    // a ends after 12 pieces while b takes a 13th, so a mixed-up file or offset would spoil one of
    // them.
    for (size_t at = 0; at < 130000; at += 10000) {
        if (at < a.size()) {
            ASSERT_EQ(big_add(1, a.data() + at, 10000), 1);
        }
        ASSERT_EQ(big_add(2, b.data() + at, 10000), 1);
    }
    String s1 = big_get(1);
    ASSERT_NE(s1, nullptr);
    EXPECT_TRUE(text_of(s1) == a);
    String s2 = big_get(2);
    ASSERT_NE(s2, nullptr);
    EXPECT_TRUE(text_of(s2) == b);
}

TEST(Big, TooBigForTheArticleLimitFailsUntilInit) {
    Site site("ITEM_MAX 100000\n");
    big_init(4);
    // The helper expects 1 from each of the three adds, although the total passes ITEM_MAX. The
    // size limit shows when the text is read back, not when it is added.
    add(4, bytes(150000, 9), 50000);
    EXPECT_EQ(big_get(4), nullptr);
    EXPECT_FALSE(exists(site.spill(4))) << "a failed buffer keeps no file";
    // The discard message is looked for in the log below, so the level is raised before the add
    // and the log flushed before the read.
    debug_lvl_set(D_INFO);
    EXPECT_EQ(big_add(4, "more", 4), 0) << "data after a failure is discarded";
    emsg_flush();
    EXPECT_NE(testutil::read_file(site.dir.file("vopal.log"))
                  .find(": Discarding incoming data due to big error above 4\n"),
              std::string::npos);
    EXPECT_EQ(big_get(4), nullptr);
    // Starting the channel again clears the failure, and the text holds none of the old article.
    big_init(4);
    EXPECT_EQ(big_add(4, "fresh", 5), 1);
    ASSERT_NE(big_get(4), nullptr);
    EXPECT_EQ(text_of(big_get(4)), "fresh");
}

TEST(Big, RefusesChannelsWithoutABuffer) {
    Site site;
    EXPECT_EQ(big_add(5, "x", 1), 0) << "never started";
    // A negative number and one as high as 3000 have to be refused without touching a buffer.
    EXPECT_EQ(big_add(-1, "x", 1), 0);
    EXPECT_EQ(big_add(3000, "x", 1), 0);
    EXPECT_EQ(big_get(5), nullptr);
    EXPECT_EQ(big_get(3000), nullptr);
    EXPECT_EQ(big_len(3000), 0);
}

TEST(Big, SpillThatCannotBeWrittenFailsTheBuffer) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("plainfile"), "");
    std::string conf = dir.file("vopal.conf");
    // The work area lies beneath a plain file, so its directories cannot be created whatever
    // rights the test runs with.
    testutil::write_file(conf, "WORKAREA " + dir.file("plainfile") + "/work\n");
    config_set_path(conf.c_str());
    config_load();
    big_init(6);
    const std::string data = bytes(60000, 10);
    EXPECT_EQ(big_add(6, data.data(), 30000), 1);
    // The first 30000 bytes fit in memory. This add would make 60000, needs the file and fails,
    // and from then on even one byte is refused.
    EXPECT_EQ(big_add(6, data.data() + 30000, 30000), 0);
    EXPECT_EQ(big_add(6, "x", 1), 0);
    EXPECT_EQ(big_get(6), nullptr);
}

TEST(Big, ChunksAreCutAtTheEnd) {
    Site site;
    const std::string text = "0123456789abcdefghij";
    big_init(11);
    add(11, text, text.size());
    // Starts at -1 so that the lengths seen below must have been written by the call.
    int out = -1;
    const char *c = big_get_chunk(11, 2, 5, &out);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "23456");
    EXPECT_EQ(out, 5);
    // From offset 15 only 5 of the 20 bytes are left, so the request for 100 is cut to 5.
    c = big_get_chunk(11, 15, 100, &out);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "fghij");
    EXPECT_EQ(out, 5);
    // An offset equal to the length is already past the last byte: null, with the length set to 0.
    EXPECT_EQ(big_get_chunk(11, 20, 5, &out), nullptr);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(big_get_chunk(11, 40, 5, &out), nullptr);
    EXPECT_EQ(out, 0);
    // Such a request is refused outright, not cut down to the 20 bytes there are.
    EXPECT_EQ(big_get_chunk(11, 0, big_maxsz() + 10001, &out), nullptr) << "over-long chunk";
    EXPECT_EQ(big_get_chunk(11, -1, 5, &out), nullptr);
}

TEST(Big, ChunksOfASpilledText) {
    Site site;
    std::string text;
    while (text.size() < 70000) text += "line " + std::to_string(text.size()) + "\r\n";
    big_init(12);
    add(12, text, 999);
    int out = 0;
    std::string back;
    // Reads at 0, 30000 and 60000, the last one cut short. The read at 90000 is past the end and
    // its null stops the loop.
    for (int at = 0;; at += 30000) {
        const char *c = big_get_chunk(12, at, 30000, &out);
        if (!c) break;
        back.append(c, static_cast<size_t>(out));
    }
    EXPECT_EQ(back, text);
}

TEST(Big, SaveWritesTheTextForDiagnosis) {
    Site site;
    big_init(13);
    // The explicit length of 11 keeps the NUL and what follows it, which a plain literal would
    // lose.
    add(13, std::string("bad\0article", 11), 11);
    EXPECT_EQ(big_save(13), 1);
    EXPECT_EQ(testutil::read_file(site.work + "/big13.err"), std::string("bad\0article", 11));
    big_free(13);
    // After big_free there is no text to save.
    EXPECT_EQ(big_save(13), 0);
}

// Two processes sharing a work area spill the same channel number at once:
// neither may truncate or append to the other's file.
TEST(Big, ProcessesSharingAWorkAreaKeepTheirOwnFiles) {
    Site site;
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    auto run = [](unsigned seed, int tell, int wait) {
        // The seeds 50 and 60 give each process its own two texts, so bytes from the other would
        // be noticed.
        const std::string first = bytes(60000, seed), second = bytes(60000, seed + 100);
        char c = 'x';
        big_init(20);
        bool ok = big_add(20, first.data(), 60000) == 1;
        // The write and read come before "&& ok" so that they happen even after an earlier
        // failure; otherwise the other process would wait for a byte that does not come.
        ok = write(tell, &c, 1) == 1 && ok;  // both have spilled before either appends
        ok = read(wait, &c, 1) == 1 && ok;
        ok = big_add(20, second.data(), 60000) == 1 && ok;
        String s = big_get(20);
        return ok && s && text_of(s) == first + second;
    };
    // The pipes exist before the fork so that both sides share them. Channel and slave number are
    // the same in both, which leaves the process id to tell the files apart.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and exit handlers, so the child leaves the parent's Site and the
    // test run alone.
    if (pid == 0) _exit(run(50, to_parent[1], to_child[0]) ? 0 : 1);
    EXPECT_TRUE(run(60, to_child[1], to_parent[0]));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process lost its text";
}

}  // namespace
