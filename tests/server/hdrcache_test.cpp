// Tests of the header-only body cache: slot sizing, requests and the queue,
// reading bodies as they fill, time-outs, the slot record file, link lines
// and the number map.
#include "server/hdr/hdrcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "server/hdr/hdr_int.h"
#include "tests/server/pipe_fixture.h"

namespace {

// Takes bodies through their life in the cache without a real upstream. hcache_findadd() claims a
// slot and queues a fetch, fill() plays the part of the finished fetch, and hcache_get() reads the
// body in pieces. Calling hcache_init() again stands for a restart and works from the files left
// in the work area. Tests also change slot records directly to bring about a late or failed fetch.
// Settings must be loaded before hcache_init(), which is the order start() keeps.
class HdrCache : public PipeTest {
protected:
    // Makes alt.* header-only and leaves misc.* an ordinary group, which the tests use as the
    // counter-example. Extra lines follow the pattern line.
    void header_settings(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> all = {"HEADER_GROUPS alt.*"};
        all.insert(all.end(), extra.begin(), extra.end());
        settings(all);
    }
    void start(const std::vector<std::string> &extra = {}) {
        header_settings(extra);
        hcache_init();
    }
    static int slots() {
        // "Size <used>/<slots>" in the status line.
        std::string s = hcache_status();
        size_t at = s.find("Size ");
        // Looks for the slash from "Size " onwards, so that one earlier in the status line is not
        // taken. stoi() stops at the first character that is no digit.
        return std::stoi(s.substr(s.find('/', at) + 1));
    }
    // Counting empties the queue, so a second call sees just the requests made since the first.
    static int queued() {
        int n = 0;
        while (hque_first()) {
            hque_pop();
            n++;
        }
        return n;
    }
    // Writes a complete body for the slot, as a finished fetch leaves it.
    static void fill(int slot, const std::string &body) {
        // The slot's directory may not exist yet; if it does, mkdir() fails without harm. The file
        // is written before hcache_complete(), so the slot is not complete while its body is still
        // missing.
        std::string path = hcache_fname(slot);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        testutil::write_file(path, body);
        hcache_complete(slot, static_cast<int>(body.size()));
    }
    static std::string read_all(int slot, int chunk, int *calls) {
        std::string out;
        int pos = 0;
        *calls = 0;
        // A position of -1 marks the end of the body. The limit of 100 calls is needed because a
        // body still on its way gives empty pieces and leaves the position where it was.
        while (pos != -1 && *calls < 100) {
            int from = pos;
            String s = hcache_get(slot, from, chunk, &pos);
            ++*calls;
            // Null means that the body failed or timed out, unlike an empty string, which means
            // wait.
            if (!s) return "<none>";
            out.append(str_s(s), str_len(s));
        }
        return out;
    }
};

TEST_F(HdrCache, SlotCountFollowsTheCacheSize) {
    struct Case {
        const char *why;
        std::vector<std::string> lines;
        int want;
    };
    // The default gives 20 * 200 = 4000. For 51 MB, 51 * 200 = 10200 is over 10000, so the rate
    // falls to 10 a megabyte and gives 510. For 20000 MB, 20000 * 10 = 200000 is cut to 100000.
    const Case cases[] = {
        {"default 20 MB", {}, 4000},
        {"50 MB: 200 a megabyte", {"HEADER_BODY_MB 50"}, 10000},
        {"51 MB: past 10000 slots, 10 a megabyte", {"HEADER_BODY_MB 51"}, 510},
        {"capped at 100000", {"HEADER_BODY_MB 20000"}, 100000},
        {"HEADER_BODY_N wins", {"HEADER_BODY_MB 50", "HEADER_BODY_N 300"}, 300},
    };
    for (const Case &c : cases) {
        start(c.lines);
        EXPECT_EQ(slots(), c.want) << c.why;
    }
}

TEST_F(HdrCache, RequestQueuesOneFetchAndKeepsTheSlot) {
    start();
    int gid = group_getgroupid(group_find("alt.test"));
    // The slot belongs to the pair of GID and article number: asking for 7 again returns it
    // without a second fetch, while 8 gets a slot of its own.
    int slot = hcache_findadd(gid, 7);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(hcache_slot(slot)->state, Hslot::S_COMING);
    EXPECT_EQ(hcache_findadd(gid, 7), slot) << "a body on its way is not asked again";
    EXPECT_EQ(queued(), 1);
    EXPECT_NE(hcache_findadd(gid, 8), slot);
    EXPECT_EQ(hcache_num(slot), 7);
    EXPECT_STREQ(hcache_error(slot), "No Error");
    // Slot numbers out of range are answered with neutral values, "No Error" here and number 0
    // below.
    EXPECT_STREQ(hcache_error(-1), "No Error");
    EXPECT_EQ(hcache_num(999999), 0);
}

TEST_F(HdrCache, BodyIsReadAsItFillsAndEndsAtItsSize) {
    start();
    int slot = hcache_findadd(5, 1);
    int pos = 0;
    String s = hcache_get(slot, 0, 10, &pos);
    ASSERT_NE(s, nullptr) << "no file yet: wait";
    EXPECT_EQ(str_len(s), 0);
    EXPECT_EQ(pos, 0);
    std::string body = "Subject: x\r\n\r\n0123456789\r\n";  // 26 bytes
    for (int chunk : {10, 13, 26, 100}) {
        fill(slot, body);
        int calls = 0;
        EXPECT_EQ(read_all(slot, chunk, &calls), body) << chunk;
        // The division rounds up: 3 calls for pieces of 10, 2 for 13 and 1 for 26 or 100. With 13
        // and 26 the last piece is full, and it must report the end itself, without one more empty
        // read.
        EXPECT_EQ(calls, (26 + chunk - 1) / chunk) << "the last full chunk already ends: " << chunk;
    }
}

TEST_F(HdrCache, LateRequestTimesOutButTheFetchStillCompletes) {
    start();
    int slot = hcache_findadd(5, 2);
    // Moves the request time back so that the test need not wait.
    hcache_slot(slot)->tasked -= 25;  // queued 25 s ago, default time-out 20 s
    int pos = 0;
    EXPECT_EQ(hcache_get(slot, 0, 100, &pos), nullptr);
    EXPECT_STREQ(hcache_error(slot), "Timeout waiting for body from upstream");
    // The time-out fails the slot for the reader but does not give it up: the body that arrives
    // afterwards is accepted and read as usual.
    EXPECT_EQ(hcache_retry(slot), 1);
    fill(slot, "late body\r\n");
    int calls = 0;
    EXPECT_EQ(read_all(slot, 100, &calls), "late body\r\n");
    EXPECT_EQ(queued(), 1) << "the failed slot was queued once";
    // Sets the failure by hand to show that a new request reuses the same slot and starts the
    // fetch over.
    hcache_slot(slot)->state = Hslot::S_FAILED;
    EXPECT_EQ(hcache_findadd(5, 2), slot);
    EXPECT_EQ(hcache_slot(slot)->state, Hslot::S_COMING) << "a failed body is fetched again";
}

TEST_F(HdrCache, MissingFileOfACompleteBodyFailsTheSlot) {
    start();
    int slot = hcache_findadd(5, 3);
    fill(slot, "x\r\n");
    // The slot still counts as complete at this point; the loss is noticed when the body is next
    // read.
    unlink(hcache_fname(slot));
    int pos = 0;
    EXPECT_EQ(hcache_get(slot, 0, 100, &pos), nullptr);
    EXPECT_EQ(hcache_slot(slot)->state, Hslot::S_FREE) << "failed, then the recount freed it";
    EXPECT_TRUE(logged("Missing cache item"));
}

TEST_F(HdrCache, FullQueueFailsTheRequestAtOnce) {
    // Slots and size are set high so that the queue is the limit that is reached.
    start({"HEADER_BODY_N 30000", "HEADER_BODY_MB 100000"});
    for (int i = 0; i < 19901; i++) ASSERT_EQ(hque_suck(0, 1), 1) << i;  // 100 places stay empty
    EXPECT_EQ(hque_suck(0, 1), 0);
    // A slot is returned even though nothing could be queued. The caller learns of the failure
    // from the slot's state and error text, not from the return value.
    int slot = hcache_findadd(5, 4);
    EXPECT_EQ(hcache_slot(slot)->state, Hslot::S_FAILED);
    EXPECT_STREQ(hcache_error(slot), "Body queue is full");
    EXPECT_EQ(hcache_retry(slot), 1);
    EXPECT_EQ(hque_suck(-1, 1), 0);
    EXPECT_TRUE(logged("Cannot fetch group, body queue is full"));
}

TEST_F(HdrCache, OnlyCompleteBodiesSurviveARestart) {
    start();
    int done = hcache_findadd(5, 10);
    fill(done, "kept body\r\n");
    int coming = hcache_findadd(5, 11);
    std::string part = hcache_fname(coming);
    testutil::write_file(part, "partial");
    // Writes the record of the unfinished slot, so that the record file holds both slots, 2 * 32 =
    // 64 bytes, and the restart has an incomplete one to deal with.
    hcache_update(coming);
    EXPECT_EQ(testutil::read_file(dir + "/work/bodies2.idx").size(), 64u) << "32 bytes a slot";
    // The restart keeps the complete body, frees the slot that was still coming and deletes its
    // partial file, which could not be told from a whole body later.
    hcache_init();
    EXPECT_EQ(hcache_slot(done)->state, Hslot::S_LOCAL);
    EXPECT_EQ(hcache_slot(coming)->state, Hslot::S_FREE);
    EXPECT_FALSE(lib_exists(part.c_str()));
    int calls = 0;
    EXPECT_EQ(read_all(hcache_findadd(5, 10), 100, &calls), "kept body\r\n");
    // Covers two things: the kept body is not fetched again, and the two requests queued before
    // the restart are gone.
    EXPECT_EQ(queued(), 0);
}

TEST_F(HdrCache, OldIndexLayoutEmptiesTheCache) {
    start();
    fill(hcache_findadd(5, 10), "body\r\n");
    // The mere presence of bodies.idx marks the old layout. The next start deletes it and drops
    // the bodies held in the new one as well.
    testutil::write_file(dir + "/work/bodies.idx", "old");
    hcache_init();
    EXPECT_FALSE(lib_exists((dir + "/work/bodies.idx").c_str()));
    EXPECT_EQ(hcache_find(5, 10), -1);
    EXPECT_NE(std::string(hcache_status()).find("Size 0/"), std::string::npos);
}

TEST_F(HdrCache, TrimFreesFromTheCursorUntilThereIsRoom) {
    start({"HEADER_BODY_N 40"});
    // Uses numbers 100 to 134, so that the request for 500 cannot find an existing slot and has to
    // make room.
    for (int i = 0; i < 35; i++) fill(hcache_add(5, 100 + i), "b\r\n");
    // Above 30 used slots (40 less 10) a new request trims to at most 20 used.
    int slot = hcache_findadd(5, 500);
    EXPECT_NE(std::string(hcache_status()).find("Size 20/40"), std::string::npos)
        << hcache_status();
    EXPECT_EQ(hcache_slot(slot)->state, Hslot::S_COMING) << "the slot asked for is kept";
    EXPECT_EQ(hcache_slot(0)->state, Hslot::S_FREE) << "eviction starts at the cursor";
    EXPECT_TRUE(logged("Header: cache trimming item [0]"));
}

TEST_F(HdrCache, LinkLines) {
    // No hcache_init() here: link lines depend on the settings and the group table, not on the
    // slots.
    header_settings();
    EXPECT_STREQ(hdr_link("up.example", "alt.test", 42),
                 "\r\n:vopal_hdr_cache1923:alt.test:42:up.example:-:-:\r\n");
    struct Case {
        const char *why, *text;
        int ok, num;
    };
    const Case cases[] = {
        {"link line", ":vopal_hdr_cache1923:alt.test:42:up.example:-:-:\r\n", 1, 42},
        {"unknown group", ":vopal_hdr_cache1923:alt.gone:42:up:-:-:\r\n", 0, 0},
        {"no number", ":vopal_hdr_cache1923:alt.test\r\n", 0, 0},
        {"bad number", ":vopal_hdr_cache1923:alt.test:x1:up:-:-:\r\n", 0, 0},
        {"ordinary body", "Hello\r\n", 0, 0},
        {"prefix cut", ":vopal_hdr_cache19", 0, 0},
    };
    for (const Case &c : cases) {
        int g = -1, n = 0;
        EXPECT_EQ(hdr_islink(str(c.text), &g, &n), c.ok) << c.why;
        // The group and number are checked for accepted lines alone; on refusal the caller should
        // go by the return value.
        if (c.ok) {
            EXPECT_EQ(g, group_find("alt.test")) << c.why;
            EXPECT_EQ(n, c.num) << c.why;
        }
    }
    settings({});
    int g, n;
    // This is the line accepted above, so the setting is what refuses it now.
    EXPECT_EQ(hdr_islink(str(cases[0].text), &g, &n), 0) << "header-only mode off";
}

TEST_F(HdrCache, Predicates) {
    settings({});
    EXPECT_EQ(ishdr(), 0);
    // The old and new predicates tell which numbering is set, not whether header-only mode is on,
    // so this one is 1 even without HEADER_GROUPS.
    EXPECT_EQ(ishdr_old(), 1);
    EXPECT_EQ(hdr_matchgroup("alt.test"), 0);
    header_settings({"HEADER_NEWNUMBERS true"});
    EXPECT_EQ(ishdr(), 1);
    EXPECT_EQ(ishdr_new(), 1);
    EXPECT_EQ(ishdr_old(), 0);
    EXPECT_EQ(hdr_matchgroup("alt.test"), 1);
    EXPECT_EQ(hdr_matchgroup("misc.test"), 0);
}

TEST_F(HdrCache, NumberMapTranslatesUpstreamNumbers) {
    header_settings({"HEADER_NEWNUMBERS true"});
    int g = group_find("alt.test");
    // Names the group being fetched. For each article, hdr_setupstream() then gives the upstream
    // number and hdr_addmap() pairs it with the local one, so the calls must come in this order.
    hdr_setgrp(g);
    const int pairs[][2] = {{1, 500}, {2, 501}, {3, 503}};
    for (const auto &p : pairs) {
        hdr_setupstream(p[1]);
        hdr_addmap(g, p[0]);
        hdr_addmap(g, p[0] + 100);  // a second group of the same article adds nothing
    }
    std::string file = testutil::read_file(file_hdr(group_getgroupid(g)));
    // Three pairs of two 32-bit numbers, 3 * 8 bytes, the local number first. The check stops the
    // test before the copy below could read past a short file.
    ASSERT_EQ(file.size(), 24u);
    int32_t first[2];
    memcpy(first, file.data(), 8);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 500);
    int list[] = {501, 502, 503};
    // Replaces upstream numbers by local ones in place: 501 becomes 2 and 503 becomes 3. 502 was
    // not mapped and becomes 0, so a caller must skip zeros.
    hdr_translate(g, list, 3);
    EXPECT_EQ(list[0], 2);
    EXPECT_EQ(list[1], 0);
    EXPECT_EQ(list[2], 3);
    EXPECT_TRUE(logged("Remote entry not found locally 1"));
    // The fetch now belongs to misc.test, so the pair offered for alt.test is ignored and its file
    // keeps 24 bytes.
    hdr_setgrp(group_find("misc.test"));
    hdr_setupstream(9);
    hdr_addmap(g, 9);
    EXPECT_EQ(testutil::read_file(file_hdr(group_getgroupid(g))).size(), 24u)
        << "only the group being fetched is mapped";
}

}  // namespace
