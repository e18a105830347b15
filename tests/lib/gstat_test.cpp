// Tests of the graph statistics files, byte for byte: the manager service
// of another program reads them.
#include "lib/gstat.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

std::string said;  // what the module told its message function
// Has the printf-like signature gstat_init takes. Messages are appended, so a test that wants only
// the later ones clears said first. Text beyond 999 characters is cut.
void capture(const char *fmt, ...) {
    char buf[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    said += buf;
}

// Global because gstat_send takes a plain function, which cannot carry a reference to a local
// list. Each line is copied into a string, so the pointer need not stay valid after the call.
std::vector<std::string> sent;
void collect(const char *line) { sent.push_back(line); }

// The three varying fields of a record. encode adds the fourth, so one Rec becomes 16 bytes in the
// file.
struct Rec {
    int time, id, value;
};

// The record layout spelled out: four little-endian 32-bit ints, the last -1.
std::string encode(const std::vector<Rec> &recs) {
    // Bytes are produced by shifting, low byte first, so the result does not depend on the host's
    // byte order. The cast to unsigned makes negatives well defined: -2 becomes fe ff ff ff.
    std::string out;
    for (const Rec &r : recs)
        for (int v : {r.time, r.id, r.value, -1})
            for (int i = 0; i < 4; i++) out += static_cast<char>((static_cast<unsigned>(v) >> (8 * i)) & 0xff);
    return out;
}

struct Files {
    testutil::TempDir dir;
    std::string prefix = dir.file("gstat");
    Files() {
        // Cleared before gstat_init, because that call already sends a message which the first
        // test expects to find.
        said.clear();
        sent.clear();
        gstat_init(prefix.c_str(), capture);
    }
    std::string dat() const { return testutil::read_file(prefix + ".dat"); }
    std::string nam() const { return testutil::read_file(prefix + ".nam"); }
    void write_dat(const std::vector<Rec> &recs) const { testutil::write_file(prefix + ".dat", encode(recs)); }
};

TEST(Gstat, InitSaysSoAndNamesTheFiles) {
    Files f;
    EXPECT_EQ(said, "Gstat initialized\n");
    EXPECT_EQ(gstat_findadd("Total In bytes/s"), 0);
    EXPECT_TRUE(testutil::read_file(f.prefix + ".nam").size() > 0);
}

TEST(Gstat, RecordsAreLittleEndianWithATrailingMinusOne) {
    Files f;
    FILE *out = fopen((f.prefix + ".dat").c_str(), "ab");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gstat_add_f("Busy %", -2, out), 1);
    // Closing flushes the stream, so the record is in the file before dat() reads it.
    fclose(out);
    const std::string d = f.dat();
    ASSERT_EQ(d.size(), 16u);
    // The first four bytes hold the time and are checked apart. The length 12 is given because the
    // literal contains zero bytes and would otherwise end at the first.
    EXPECT_EQ(d.substr(4), std::string("\x00\x00\x00\x00\xfe\xff\xff\xff\xff\xff\xff\xff", 12));
    // Going through unsigned char prevents sign extension of bytes above 7f, and the top byte is
    // widened to unsigned so that its shift cannot run into a sign bit.
    const unsigned t = static_cast<unsigned char>(d[0]) | static_cast<unsigned char>(d[1]) << 8 |
                       static_cast<unsigned char>(d[2]) << 16 | static_cast<unsigned>(static_cast<unsigned char>(d[3])) << 24;
    EXPECT_LE(static_cast<long>(time(nullptr)) - static_cast<long>(t), 5);
}

TEST(Gstat, NamesKeepTheirIdsAcrossProcesses) {
    Files f;
    EXPECT_EQ(gstat_findadd("Total In bytes/s"), 0);
    EXPECT_EQ(gstat_findadd("Busy %"), 1);
    EXPECT_EQ(gstat_findadd("Total In bytes/s"), 0);
    EXPECT_EQ(f.nam(), "0:Total In bytes/s\n1:Busy %\n");
    // Another process (the expire process, a restart) appended a name.
    testutil::write_file(f.prefix + ".nam", f.nam() + "2:news.example bytes/s\n");
    // The module has not seen this name, so it must look in the file again before handing out an
    // id. Otherwise the name would be added twice and 2 would stand for two names.
    EXPECT_EQ(gstat_findadd("news.example bytes/s"), 2);
    EXPECT_EQ(gstat_findadd("Total Out bytes/s"), 3);
    EXPECT_EQ(f.nam(), "0:Total In bytes/s\n1:Busy %\n2:news.example bytes/s\n3:Total Out bytes/s\n");
}

TEST(Gstat, The196thNameIsRefused) {
    Files f;
    // Fills the table with ids 0 to 194, the highest id there is.
    for (int i = 0; i < 195; i++) ASSERT_EQ(gstat_findadd(("feed" + std::to_string(i)).c_str()), i);
    said.clear();
    EXPECT_EQ(gstat_findadd("one too many"), -1);
    EXPECT_EQ(said, "Too many names in gstat.nam\n");
    FILE *out = fopen((f.prefix + ".dat").c_str(), "ab");
    EXPECT_EQ(gstat_add_f("one too many", 5, out), 0);
    fclose(out);
    EXPECT_EQ(f.dat(), "") << "no record for a refused name";
    // A full table refuses new names only; known ones are still found.
    EXPECT_EQ(gstat_findadd("feed7"), 7);
}

TEST(Gstat, SendWritesTheRateSinceTheLastSend) {
    Files f;
    gstat_xadd("Total In bytes/s", 400);
    gstat_xadd("Total In bytes/s", 600);
    gstat_xsend();  // at most a second after the first add: the whole amount
    // A send with nothing added still writes a record, with value 0, which makes the file two
    // records or 32 bytes long.
    gstat_xsend();  // nothing since
    const std::string d = f.dat();
    ASSERT_EQ(d.size(), 32u);
    // Offset 4 skips the time of the first record and offset 20 that of the second, leaving id and
    // value. The two adds are summed to 1000.
    EXPECT_EQ(d.substr(4, 8), encode({{0, 0, 1000}}).substr(4, 8));
    EXPECT_EQ(d.substr(20, 8), encode({{0, 0, 0}}).substr(4, 8));
}

struct RewriteCase {
    const char *why;
    std::vector<Rec> in, out;
};

const int T = 1000000;  // the newest time of each case

TEST(Gstat, RewriteCompactsByAge) {
    // Ages count back from the newest sample of the same id. In the first case buckets start at
    // T-25, T-15 and T-5; the last holds 30 and 40 and yields their average 35, stamped with the
    // bucket's start. Samples of one identical time are summed instead, 3 and 4 to 7. Empty
    // buckets write nothing.
    const RewriteCase cases[] = {
        {"10-second buckets",
         {{T - 25, 3, 10}, {T - 12, 3, 20}, {T - 5, 3, 30}, {T, 3, 40}},
         {{T - 25, 3, 10}, {T - 15, 3, 20}, {T - 5, 3, 35}}},
        {"200000 seconds old is dropped, 199999 kept",
         {{T - 200000, 1, 5}, {T - 199999, 1, 7}, {T, 1, 1}},
         {{T - 199999, 1, 7}, {T, 1, 1}}},
        {"same time merged before compression",
         {{T - 100, 2, 3}, {T - 100, 2, 4}, {T - 5, 2, 1}},
         {{T - 100, 2, 7}, {T - 10, 2, 1}}},
        {"a sample just at a bucket's end starts no bucket of its own",
         {{T - 20, 5, 1}, {T, 5, 2}},
         {{T - 20, 5, 1}, {T - 10, 5, 2}}},
        {"100-second bucket averages",
         {{T - 5000, 4, 10}, {T - 4950, 4, 30}, {T, 4, 0}},
         {{T - 5000, 4, 20}, {T, 4, 0}}},
        {"ids in order, bad ids dropped, each by its own newest time",
         {{T - 300000, 9, 1}, {T - 30, 9, 2}, {T - 20, 200, 5}, {T - 20, 2, 6}, {T - 10, -1, 7}},
         {{T - 20, 2, 6}, {T - 30, 9, 2}}},
    };
    for (const RewriteCase &c : cases) {
        Files f;
        f.write_dat(c.in);
        gstat_rewrite();
        EXPECT_EQ(f.dat(), encode(c.out)) << c.why;
    }
}

TEST(Gstat, RewriteWithoutADataFileSaysSo) {
    Files f;
    said.clear();
    gstat_rewrite();
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(said.rfind("Can't append to " + f.prefix + ".dat ", 0), 0u) << said;
}

TEST(Gstat, SendStreamsNamesThenGroupsOfOneTime) {
    Files f;
    ASSERT_EQ(gstat_findadd("In:peer"), 0);
    ASSERT_EQ(gstat_findadd("Busy %"), 1);
    // The records of time 100 are stored with id 1 first, yet the group is sent in id order.
    f.write_dat({{100, 1, 7}, {100, 0, 5}, {110, 0, 2}});
    long long offset = 0;
    gstat_send(&offset, collect);
    // Colons delimit the fields of a name line, so the one inside In:peer is sent as a space.
    EXPECT_EQ(sent, (std::vector<std::string>{":gn:0:In peer:", ":gn:1:Busy %:", ":gs: 100  0:5 1:7",
                                              ":gs: 110  0:2"}));
    // Three records of 16 bytes: the offset now points past all that was sent, and the next call
    // resumes there.
    EXPECT_EQ(offset, 48);

    sent.clear();
    gstat_send(&offset, collect);
    EXPECT_TRUE(sent.empty()) << "nothing new";
    f.write_dat({{100, 1, 7}, {100, 0, 5}, {110, 0, 2}, {120, 0, 4}, {120, 0, 5}});
    gstat_send(&offset, collect);
    // The two records of time 120 share an id and are added up, 4 + 5 = 9.
    EXPECT_EQ(sent, (std::vector<std::string>{":gs: 120  0:9"})) << "names go once";
    EXPECT_EQ(offset, 80);

    sent.clear();
    long long fresh = 0;  // another client starts from the beginning
    gstat_send(&fresh, collect);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], ":gn:0:In peer:");
    EXPECT_EQ(sent[1], ":gn:1:Busy %:");

    sent.clear();
    f.write_dat({{130, 0, 1}});  // a rewrite shrank the file
    gstat_send(&offset, collect);
    EXPECT_TRUE(sent.empty());
    // The file is now shorter than the offset of 80, so the offset moves to the new end at 16 and
    // the remaining record is not sent.
    EXPECT_EQ(offset, 16);
}

// The manager process knows no names but the file's, and learns new ones
// as they appear.
TEST(Gstat, SendPicksUpNamesFromTheFile) {
    Files f;
    testutil::write_file(f.prefix + ".nam", "0:Total In bytes/s\n");
    f.write_dat({{100, 0, 1}});
    long long offset = 0;
    gstat_send(&offset, collect);
    testutil::write_file(f.prefix + ".nam", "0:Total In bytes/s\n1:Busy %\n");
    // The first record is written again because write_dat replaces the file; the offset of 16
    // skips it. The new name must go out before the group that uses it, and name 0 is not
    // repeated.
    f.write_dat({{100, 0, 1}, {110, 1, 2}, {110, 0, 3}});
    gstat_send(&offset, collect);
    EXPECT_EQ(sent, (std::vector<std::string>{":gn:0:Total In bytes/s:", ":gs: 100  0:1",
                                              ":gn:1:Busy %:", ":gs: 110  0:3 1:2"}));
}

}  // namespace
