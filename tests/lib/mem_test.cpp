// Tests of the piece pool and the cell-class block allocator.
// Pool cases describe the layout of a pool no other case has touched: their
// fixture sets the blocks in use aside first.
#include "lib/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/str.h"

namespace {

// The pass-through build has no blocks and no cell classes: those cases
// describe the pool's own layout.
#define NEED_POOL_LAYOUT() \
    if (p_passthrough()) GTEST_SKIP() << "pieces and cells come from the system in this build"
class Pool : public testing::Test {
protected:
    void SetUp() override {
        NEED_POOL_LAYOUT();
        p_reset();
    }
};

std::string block_line(int n) { return p_show_blockn(n); }

TEST_F(Pool, SmallPiecesComeFromTheFirstBlockInOrder) {
    Piece a = p_malloc(1);
    Piece b = p_malloc(1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size, 4);
    EXPECT_EQ(b->data, a->data + 4);
    EXPECT_NE(block_line(0).find("of      200k"), std::string::npos) << block_line(0);
    EXPECT_EQ(block_line(1), "");
    p_free(a);
    p_free(b);
}

// A freed piece merges with the free pieces on both sides at once, so that
// the free index holds whole free stretches; the record given back stays.
TEST_F(Pool, FreeMergesBothNeighbours) {
    Piece a = p_malloc(100), b = p_malloc(100), c = p_malloc(100), d = p_malloc(100);
    (void)d;  // keeps c apart from the free rest of the block
    char *a_at = a->data;
    p_free(a);
    p_free(c);
    p_free(b);  // takes in a before it and c after it
    EXPECT_TRUE(b->isfree);
    EXPECT_EQ(b->data, a_at);
    EXPECT_EQ(b->size, 300);
    EXPECT_EQ(b->last, nullptr);
    EXPECT_EQ(b->next, d);
    Piece e = p_malloc(300);
    EXPECT_EQ(e->data, a_at) << "the merged stretch serves a request of its whole size";
}

TEST_F(Pool, DoubleFreeIsRefusedAndLogged) {
    Piece a = p_malloc(16);
    p_free(a);
    int size = a->size;
    p_free(a);  // logged, nothing changes
    EXPECT_EQ(a->size, size);
    EXPECT_TRUE(a->isfree);
}

TEST_F(Pool, ExtraBlockSizes) {
    p_malloc(300000);  // first extra block: lib_str_start, 900000 without settings
    EXPECT_NE(block_line(1).find("of      900k"), std::string::npos) << block_line(1);
    p_malloc(700000);  // n + 200000 == 900000
    EXPECT_NE(block_line(2).find("of      900k"), std::string::npos) << block_line(2);
    p_malloc(700001);  // one byte more rounds up to 700004: 2000000
    EXPECT_NE(block_line(3).find("of     2000k"), std::string::npos) << block_line(3);
}

TEST_F(Pool, LockStopsSlidingButNotMerging) {
    Piece a = p_malloc(100), b = p_malloc(100), c = p_malloc(100);
    memset(c->data, 'c', 100);
    p_free(b);
    p_free(a);
    char *c_at = c->data;
    p_lock();
    p_flush();
    EXPECT_EQ(c->data, c_at);      // no slide while locked
    EXPECT_EQ(a->size, 200);       // but the free neighbours merged
    p_unlock();
    p_flush();
    EXPECT_NE(c->data, c_at);      // slid to the front
    EXPECT_EQ(std::string(c->data, 100), std::string(100, 'c'));
}

// Strings must keep their text across a slide and a move between blocks.
TEST_F(Pool, CompactionKeepsStringText) {
    constexpr int kN = 400;
    String s[kN];
    for (int i = 0; i < kN; i++) {
        s[i] = str_new();
        str_printf(s[i], "%04d:%s", i, std::string(500 + i % 7 * 300, 'a' + i % 26).c_str());
    }
    for (int i = 0; i < kN; i += 2) {
        str_free(s[i]);
        s[i] = nullptr;
    }
    p_flush();
    for (int i = 1; i < kN; i += 2) {
        char want[16];
        snprintf(want, sizeof want, "%04d:", i);
        ASSERT_EQ(std::string(str_s(s[i]), 5), want);
        ASSERT_EQ(str_s(s[i])[5], 'a' + i % 26);
        ASSERT_EQ(str_len(s[i]), 5 + 500 + i % 7 * 300);
        str_free(s[i]);
    }
}

// Pieces looked at per request to refill the holes of a full first block
// whose every other piece was freed.
double examined_per_refill(int size) {
    p_reset();
    std::vector<Piece> held;
    const int count = 200000 / size;  // the first block, to its last byte
    for (int i = 0; i < count; i++) held.push_back(p_malloc(size));
    for (int i = 0; i < count; i += 2) p_free(held[i]);
    const long long before = p_examined();
    for (int i = 0; i < count; i += 2) held[i] = p_malloc(size);
    const double per = double(p_examined() - before) / (count / 2);
    for (Piece p : held) p_free(p);
    return per;
}

// Finding room looks at no more pieces with a thousand free pieces than
// with twenty: a busy server's caches keep many pieces in the pool.
TEST_F(Pool, FindingRoomDoesNotGrowWithTheFreePieces) {
    const double few = examined_per_refill(5000);  // 20 free pieces
    const double many = examined_per_refill(100);  // 1000 free pieces
    EXPECT_LE(many, few + 1) << "few " << few << ", many " << many;
}

// Random takes and gives of mixed sizes, with slides and moves between
// blocks among them: no piece handed out overlaps another (each keeps the
// bytes written into it) and each block's free figure matches its pieces.
TEST_F(Pool, ChurnKeepsEveryPieceWhole) {
    struct Held {
        Piece p;
        int n;
        char fill;
    };
    std::vector<Held> held;
    unsigned r = 7;
    auto next = [&r] { return r = r * 1103515245 + 12345, r >> 8; };
    auto intact = [](const Held &h) {
        return std::string(h.p->data, h.n) == std::string(h.n, h.fill);
    };
    for (int round = 0; round < 20000; round++) {
        if (held.size() < 50 || next() % 3) {
            int n = next() % 16 ? 4 + int(next() % 400) : 1000 + int(next() % 300000);
            Piece p = p_malloc(n);
            ASSERT_GE(p->size, n);
            char fill = char('a' + round % 26);
            memset(p->data, fill, n);
            held.push_back({p, n, fill});
        } else {
            size_t i = next() % held.size();
            ASSERT_TRUE(intact(held[i])) << "round " << round;
            p_free(held[i].p);
            held[i] = held.back();
            held.pop_back();
        }
        if (round % 5000 == 4999) p_flush();  // slides, moves between blocks
    }
    for (const Held &h : held) ASSERT_TRUE(intact(h));
    for (int n = 0; !block_line(n).empty(); n++) {
        int totfree = -1, unused = -2;
        ASSERT_EQ(sscanf(block_line(n).c_str() + block_line(n).find("free "), "free %d %d",
                         &totfree, &unused),
                  2);
        EXPECT_EQ(totfree, unused) << block_line(n);
    }
    for (const Held &h : held) p_free(h.p);
}

TEST_F(Pool, StatusAndBlockLines) {
    Piece a = p_malloc(4000);
    EXPECT_STREQ(p_status(), "4k/4k/200k");
    p_free(a);
    EXPECT_STREQ(p_status(), "0k/4k/200k");
    EXPECT_EQ(block_line(0).rfind("  Block [0] Used ", 0), 0u);
    EXPECT_EQ(block_line(0).substr(block_line(0).size() - 3), " \r\n");
    EXPECT_EQ(block_line(7), "");
    EXPECT_EQ(p_malloc(0), nullptr);
}

uint32_t header_of(void *p) { return static_cast<uint32_t *>(p)[-1]; }

TEST(Cells, RequestsTakeTheFirstWideEnoughClass) {
    NEED_POOL_LAYOUT();
    struct Case { int bytes; uint32_t width; } cases[] = {
        {4, 2}, {5, 3}, {1276, 320}, {1277, 1100}, {8000, 2020},
    };
    for (const Case &c : cases) {
        void *p = mem_malloc(c.bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(header_of(p), c.width) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
        mem_free(p, __FILE__, __LINE__);
    }
    EXPECT_EQ(mem_malloc(0), nullptr);
}

// Takes cells of the given size until the cell blocks grow; by how much.
long long take_until_growth(std::vector<void *> &taken, int bytes) {
    const long long before = mem_block_total();
    for (int i = 0; i < 10000000; i++) {
        taken.push_back(mem_malloc(bytes));
        if (mem_block_total() != before) return mem_block_total() - before;
    }
    return 0;
}

// Whatever the classes hold already (other tests, an earlier run): each new
// block of a narrow class has twice the cells of the last, of a wide one
// as many.
TEST(Cells, FullBlocksDoubleForNarrowClasses) {
    NEED_POOL_LAYOUT();
    std::vector<void *> narrow, wide;
    const long long grew = take_until_growth(narrow, 4);
    ASSERT_GE(grew, 2000 * 2 * 4) << "the second block: 2000 cells of 2 words";
    EXPECT_EQ(take_until_growth(narrow, 4), 2 * grew);
    const long long total = mem_block_total();
    void *freed = narrow.back();
    mem_free(freed, __FILE__, __LINE__);
    narrow.back() = mem_malloc(4);
    EXPECT_EQ(narrow.back(), freed) << "a freed cell is found again";
    EXPECT_EQ(mem_block_total(), total);

    EXPECT_EQ(take_until_growth(wide, 1277), 1100 * 4) << "1100-word class: blocks of 1 cell";
    EXPECT_EQ(take_until_growth(wide, 1277), 1100 * 4);
    for (void *p : narrow) mem_free(p, __FILE__, __LINE__);
    for (void *p : wide) mem_free(p, __FILE__, __LINE__);
}

// A cache of small records (a big group's directory: some 200000 cells of
// 48 bytes) costs its cells and at most a block or two more: blocks stop
// doubling at 2 MB, and a later block that empties goes back to the system
// once its class has that much room elsewhere, so the memory of a cache that
// shrank is given back instead of staying at its peak for the process's life.
TEST(Cells, BlocksStopDoublingAndEmptyOnesGoBack) {
    NEED_POOL_LAYOUT();
    constexpr long long kCap = 2 << 20;
    const long long start = mem_block_total();
    std::vector<void *> taken;
    long long biggest = 0;
    while (mem_block_total() - start < 24 * kCap) {
        long long grew = take_until_growth(taken, 48);
        biggest = std::max(biggest, grew);
    }
    EXPECT_LE(biggest, kCap) << "a block of " << biggest << " bytes";
    const long long held = mem_block_total() - start;
    EXPECT_LE(held, static_cast<long long>(taken.size()) * 56 + 2 * kCap) << taken.size() << " cells of 56 bytes";
    for (void *p : taken) mem_free(p, __FILE__, __LINE__);
    EXPECT_LE(mem_block_total() - start, 2 * kCap) << "of " << held << " bytes once every cell is free";
    // The class serves again from what it kept and from new blocks.
    taken.clear();
    for (int i = 0; i < 100000; i++) taken.push_back(mem_malloc(48));
    for (void *p : taken) mem_free(p, __FILE__, __LINE__);
}

// A store directory's records (40 bytes, 56 in their guarded frame) have a
// class of their own: the pool's piece records (64 bytes framed) that live
// on while a big directory comes and goes do not keep its blocks.
TEST(Cells, DirectoryRecordsLeaveTheirBlocksToThemselves) {
    NEED_POOL_LAYOUT();
    constexpr long long kCap = 2 << 20;
    const long long start = mem_block_total();
    std::vector<void *> records, pieces;
    for (int i = 0; i < 200000; i++) {
        records.push_back(mem_malloc(56));
        if (i % 20 == 0) pieces.push_back(mem_malloc(64));
    }
    for (void *p : records) mem_free(p, __FILE__, __LINE__);
    EXPECT_LE(mem_block_total() - start, static_cast<long long>(pieces.size()) * 80 + 4 * kCap)
        << pieces.size() << " piece records hold the directory's blocks";
    for (void *p : pieces) mem_free(p, __FILE__, __LINE__);
}

TEST(CellsDeath, FreeingAStrayOrFreedCellShutsDown) {
    NEED_POOL_LAYOUT();
    void *p = mem_malloc(20);
    mem_free(p, __FILE__, __LINE__);
    EXPECT_EXIT(mem_free(p, __FILE__, __LINE__), testing::ExitedWithCode(1), "");
    static uint32_t stray[4] = {2, 0, 0, 0};
    EXPECT_EXIT(mem_free(&stray[1], __FILE__, __LINE__), testing::ExitedWithCode(1), "");
}

// In the pass-through build a flush moves every piece that is not locked to
// storage of its own, so that a text address kept across it is reported.
TEST(PoolPassThrough, FlushMovesUnlockedPiecesAndKeepsTheirText) {
    if (!p_passthrough()) GTEST_SKIP() << "an ordinary pool build";
    String s = str_new();
    str_copysn(s, "kept across the move");
    const char *before = str_s(s);
    p_lock();
    p_flush();
    EXPECT_EQ(str_s(s), before) << "no move while the pool is locked";
    p_unlock();
    p_flush();
    EXPECT_NE(str_s(s), before);
    EXPECT_STREQ(str_s(s), "kept across the move");
    Piece p = p_malloc(10);
    EXPECT_EQ(p->size, 12);
    EXPECT_EQ(p_malloc(0), nullptr);
    p_free(p);
    str_free(s);
}

}  // namespace
