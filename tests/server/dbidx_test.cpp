// The 20-byte index record: encoding, validity, in-place updates, a partial
// last record, batched writes, and a reading process's held index.
#include <fcntl.h>
#include <unistd.h>

#include "server/group/group.h"
#include "tests/server/db_fixture.h"

namespace {

// Builds a record byte by byte, low byte first, without the store's own encoder, so that the
// decoder can be given values the encoder might never write. The arguments are not checked: a
// negative number simply goes in as its two's complement bytes.
std::string frec(int fid, unsigned gid, int num, int pnt, unsigned lenword, int jump) {
    std::string r(20, 0);
    auto put = [&](int at, unsigned v, int n) {
        for (int i = 0; i < n; i++) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(0, static_cast<unsigned>(fid), 2);
    put(2, gid & 0xffff, 2);
    put(4, static_cast<unsigned>(num), 4);
    put(8, static_cast<unsigned>(pnt), 4);
    // The group id is split: its low 16 bits sit at offset 2, bits 16 to 19 in the top four bits
    // of this word, above a 28-bit length. They are ORed in, so a length word of all ones sets
    // those four bits whatever the group id.
    put(12, lenword | ((gid >> 16) & 0xf) << 28, 4);
    put(16, static_cast<unsigned>(jump), 4);
    return r;
}

class Index : public ::testing::Test {
  protected:
    void start(const std::string &extra = "") {
        // The raised group limit lets id 70000 in, which needs more than 16 bits, and still leaves
        // 200000 beyond the tables for the validity test.
        sd.settings("MAX_GROUPS 100000\n" + extra);
        deps_reset();
        db_malloc_groups();
        big = deps_group_add("alt.big.gid", 70000);
        small = deps_group_add("alt.small", 3);
        db_init();
    }
    StoreDir sd;
    int big = -1, small = -1;
};

TEST_F(Index, GroupIdOf20BitsRoundTrips) {
    start();
    const char *r = to_idx(5, big, 42, 1000, 1234, -1);
    // 70000 is 0x11170: 0x1170 goes into the 16-bit field and the remaining 1 into the top bits of
    // the length word.
    EXPECT_EQ(le16(std::string(r, 20), 2), 0x1170);
    EXPECT_EQ(static_cast<unsigned>(le32(std::string(r, 20), 12)) >> 28, 1u);
    MREC m;
    // The position is not part of the 20 bytes; the caller passes it in, and it comes back as
    // ipnt.
    ASSERT_EQ(frec_to_mrec(r, 40, &m), 1);
    EXPECT_EQ(m.gid, 70000u);
    EXPECT_EQ(m.len, 1234);
    EXPECT_EQ(m.ipnt, 40);
    EXPECT_EQ(m.jump, -1);
}

TEST_F(Index, ValidityOfDecodedRecords) {
    start();
    // The expected length is checked for refused records too, so the decoder has to fill in the
    // length even when it returns 0.
    struct Case { const char *why; std::string rec; int valid, len; };
    const Case cases[] = {
        {"length word all ones reads -1 (reason 7)", frec(1, 3, 1, 0, 0xffffffffu, -1), 0, -1},
        {"length above 10000000 (reason 8)", frec(1, 3, 1, 0, 10000001, -1), 0, 10000001},
        {"length of exactly 10000000", frec(1, 3, 1, 0, 10000000, -1), 1, 10000000},
        {"bucket above 9999", frec(10000, 3, 1, 0, 100, -1), 0, 100},
        {"negative bucket", frec(-2, 3, 1, 0, 100, -1), 0, 100},
        {"negative article number", frec(1, 3, -5, 0, 100, -1), 0, 100},
        {"negative offset", frec(1, 3, 1, -20, 100, -1), 0, 100},
        {"group id beyond the tables", frec(1, 200000, 1, 0, 100, -1), 0, 100},
        {"deleted record", frec(1, 3, 1, 0, 0, -1), 1, 0},
    };
    for (const Case &c : cases) {
        MREC m;
        EXPECT_EQ(frec_to_mrec(c.rec.data(), 0, &m), c.valid) << c.why;
        EXPECT_EQ(m.len, c.len) << c.why;
    }
    MREC m;
    frec_to_mrec(frec(1, 0xfffff, 1, 0, 0xffffffffu, -1).data(), 0, &m);
    EXPECT_EQ(m.gid, 0xffffu) << "top group id bits all set count as 0";
}

TEST_F(Index, UpdatePastTheEndIsRefused) {
    start();
    for (int n = 1; n <= 9; n++) ASSERT_EQ(store(small, n, article("u" + std::to_string(n), "", 50)), 1);
    ASSERT_EQ(db_fdbi_len(), 180);
    // Nine records end at 9 * 20 = 180, so position 200 lies past the end and both kinds of update
    // have to refuse it. Position 160, set below, is the start of the ninth record.
    MREC m{200, 0, 3, 1, 10, 0, -1, nullptr};
    EXPECT_EQ(m_update(&m), 0);
    EXPECT_EQ(m_update_del(&m), 0);
    m.ipnt = 160;
    EXPECT_EQ(m_update_del(&m), 1);
    db_flush_index();
    std::string idx = read_file(sd.path("work/dbi.idx"));
    // 172 is the length word of the record at 160, and the mask drops the group id bits above the
    // length. The number at 164 is still 9, a value m does not hold, so the deletion did not write
    // m's fields over the record.
    EXPECT_EQ(le32(idx, 172) & 0x0fffffff, 0) << "the ninth record is deleted, its fields kept";
    EXPECT_EQ(le32(idx, 164), 9);
}

TEST_F(Index, PartialLastRecordBecomesAWholeDeletedRecord) {
    start();
    for (int n = 1; n <= 50; n++) ASSERT_EQ(store(small, n, article("p" + std::to_string(n), "", 50)), 1);
    db_exit();
    std::string path = sd.path("work/dbi.idx");
    ASSERT_EQ(file_size(path), 1000);
    { std::ofstream(path, std::ios::app | std::ios::binary) << std::string(10, '\x7f'); }
    // Opening makes the repair: the ten stray bytes at 1000 give way to twenty zero bytes. Length
    // 0 marks a deleted record, so the file is a multiple of 20 again and the group's count stays
    // at 50.
    ASSERT_EQ(db_openi(), 1);
    db_flush_index();
    std::string idx = read_file(path);
    ASSERT_EQ(idx.size(), 1020u);
    EXPECT_EQ(idx.substr(1000), std::string(20, '\0'));
    EXPECT_EQ(db_fdbi_len(), 1020);
    EXPECT_EQ(deps_group_count(small), 50);
    EXPECT_NE(sd.logs().find("Correcting last record in index, was 10 \n"), std::string::npos);
}

TEST_F(Index, ReadOnlyServerCutsAPartialRecord) {
    start();
    for (int n = 1; n <= 50; n++) ASSERT_EQ(store(small, n, article("p" + std::to_string(n), "", 50)), 1);
    db_exit();
    std::string path = sd.path("work/dbi.idx");
    { std::ofstream(path, std::ios::app | std::ios::binary) << std::string(10, '\x7f'); }
    deps_set_readonly(1);
    ASSERT_EQ(db_openi(), 1);
    // The length is rounded down to whole records, 1010 to 1000, so the stray bytes are left out
    // of the index while the file keeps them.
    EXPECT_EQ(db_fdbi_len(), 1000);
    EXPECT_EQ(file_size(path), 1010) << "a read-only server never writes the index";
}

TEST_F(Index, BatchedWritesAreReadableAndWrittenAscending) {
    start("IDX_WRITE_CACHE true\n");
    std::vector<std::string> t;
    for (int n = 1; n <= 5; n++) {
        t.push_back(article("w" + std::to_string(n), "", 100));
        ASSERT_EQ(store(small, n, t.back()), 1);
    }
    EXPECT_EQ(db_fdbi_len(), 0) << "held in the batch";
    deps_group_marks(small, 1, 5, 5);
    EXPECT_EQ(read_back(small, 4), t[3]) << "readable through the recent-record cache";
    // Two steps in this order: the batch first goes into the index, then the index's changed
    // blocks go to the file. The other way round, the file could be read before the five records
    // reach it.
    idx_write_flush("test");
    db_flush_index();
    std::string idx = read_file(sd.path("work/dbi.idx"));
    ASSERT_EQ(idx.size(), 100u);
    for (int r = 0; r < 5; r++) {
        EXPECT_EQ(le32(idx, r * 20 + 4), r + 1) << "ascending numbers";
        // Each jump is the byte position of the group's next record, so record 0 holds 20 and
        // record 3 holds 80; -1 ends the chain.
        EXPECT_EQ(le32(idx, r * 20 + 16), r < 4 ? (r + 1) * 20 : -1) << "chain in file order";
    }
    db_clear_cache("test");
    EXPECT_EQ(read_back(small, 2), t[1]);
}

// The first-record table as look-ups by position see it: a group's first
// record appears once stored, also after an earlier look-up found none, and
// the table on disk agrees once it is reopened.
TEST_F(Index, FirstRecordOfAGroupIsSeenOnceStored) {
    start();
    int gid = group_getgroupid(small);
    EXPECT_EQ(db_first_of(gid), -1);
    // The other group's article takes position 0, so that the first record of alt.small lands at
    // 20 and cannot be mistaken for a zeroed entry.
    ASSERT_EQ(store(big, 1, article("f0", "", 100)), 1);
    ASSERT_EQ(store(small, 1, article("f1", "", 100)), 1);
    EXPECT_EQ(db_first_of(gid), 20) << "the second record of the index";
    ASSERT_EQ(store(small, 2, article("f2", "", 100)), 1);
    EXPECT_EQ(db_first_of(gid), 20);
    db_close_first();
    EXPECT_EQ(db_first_of(gid), 20) << "read back from the file";
    // Position 0 is a real answer, the first record of the index; a group without records gives
    // -1.
    EXPECT_EQ(db_first_of(group_getgroupid(big)), 0);
}

TEST_F(Index, ShowMrecText) {
    start();
    ASSERT_EQ(store(small, 1, article("m", "", 50)), 1);
    deps_group_marks(small, 1, 1, 1);
    char line[600];
    show_mrec_s(line, small, 2);
    EXPECT_STREQ(line, "No index entry found for that item\n");
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves the length and what follows open.
    show_mrec_s(line, small, 1);
    EXPECT_EQ(std::string(line).rfind("Index Entry [0] gid=3 num=1, at=0 len=", 0), 0u) << line;
}

// A reading process holds its index open through a pause (the writer may
// rename a new one over it) and still sees what the writer changes in place
// in it once it drops its caches, in each of the three ways of reading it.
struct IndexWay {
    const char *name;
    int fx;   // dbi_setfx
    int map;  // dbi_setmap
};
// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HeldIndex : public Index, public ::testing::WithParamInterface<IndexWay> {};

TEST_P(HeldIndex, ADropReadsTheHeldFileAgain) {
    start();
    for (int n = 1; n <= 3; n++) ASSERT_EQ(store(small, n, article("h" + std::to_string(n), "", 50)), 1);
    db_exit();
    deps_set_readonly(1);
    dbi_setfx(GetParam().fx);
    dbi_setmap(GetParam().map);
    db_hold_files(1);
    MREC m;
    // This read comes before the change on purpose: it gives the process an old copy of the
    // record, which the drop below has to get rid of.
    ASSERT_EQ(idx_read_rec(20, &m), 1);
    ASSERT_EQ(m.num, 2);
    ASSERT_GT(m.len, 0);
    // The writer's removal of number 2: its length zeroed, from its own descriptor.
    int fd = open(sd.path("work/dbi.idx").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The last byte of the little-endian length word also holds bits 16 to 19 of the group id, so
    // they are put back while the 28 length bits become 0.
    unsigned char top[4] = {0, 0, 0, static_cast<unsigned char>(m.gid >> 16 << 4)};
    EXPECT_EQ(pwrite(fd, top, 4, 20 + 12), 4);
    close(fd);
    db_flush2();  // a reading process's drop
    EXPECT_EQ(db_files_held(), 1);
    ASSERT_EQ(idx_read_rec(20, &m), 1);
    EXPECT_EQ(m.num, 2);
    EXPECT_EQ(m.len, 0) << "read from what the process had read before";
    ASSERT_EQ(idx_read_rec(40, &m), 1);
    EXPECT_EQ(m.num, 3);
    EXPECT_GT(m.len, 0);
    db_hold_files(0);
}

// The three ways run the same test, since each may hold old bytes in a different place.
const IndexWay kWays[] = {{"BlockCache", 1, 0}, {"MemoryImage", -1, 1}, {"Plain", -1, 0}};
INSTANTIATE_TEST_SUITE_P(Index, HeldIndex, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<IndexWay> &i) { return std::string(i.param.name); });

}  // namespace
