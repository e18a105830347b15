// Tests of the post counters in postip.dat: the record bytes, the counting
// rules, the stripe of new names and ageing.
#include <string>

#include "server/auth/auth.h"
#include "server/auth/auth_int.h"
#include "tests/server/post_fixture.h"

namespace {

class PostCount : public PostTest {
protected:
    std::string file() const { return work_file("postip.dat"); }
    // Name and count of record i as the file holds them.
    std::string rec(int i) const {
        std::string f = file();
        if (f.size() < static_cast<size_t>(28 * (i + 1))) return "(short)";
        std::string r = f.substr(28 * i, 28);
        unsigned v = static_cast<unsigned char>(r[24]) | static_cast<unsigned char>(r[25]) << 8 |
                     static_cast<unsigned char>(r[26]) << 16 | static_cast<unsigned>(static_cast<unsigned char>(r[27])) << 24;
        return std::string(r.c_str()) + "=" + std::to_string(static_cast<int>(v));
    }
};

TEST_F(PostCount, RecordsAreNamesAndLittleEndianCounts) {
    pf_clear();
    ASSERT_EQ(file(), std::string(28000, '\0'));
    EXPECT_EQ(pf_addone("10.0.0.1", 1), 1);
    EXPECT_EQ(pf_addone("10.0.0.1", 300), 301);
    EXPECT_EQ(rec(1), "10.0.0.1=301");  // the first new name of process 0 takes record 1
    std::string r = file().substr(28, 28);
    EXPECT_EQ(r.substr(24), std::string("\x2d\x01\0\0", 4));
    EXPECT_EQ(r.substr(8, 16), std::string(16, '\0'));
    EXPECT_EQ(file().size(), 28000u);
}

TEST_F(PostCount, CountsNeverGoBelowZero) {
    pf_clear();
    EXPECT_EQ(pf_addone("new.reader", 0), 0);  // reading an unknown name stores it at 0
    EXPECT_EQ(rec(1), "new.reader=0");
    EXPECT_EQ(pf_addone("gone", -1), 0);       // a new name never starts below 0
    EXPECT_EQ(pf_addone("bob", 3), 3);
    EXPECT_EQ(pf_addone("bob", -5), 0);
    pf_addone("bob", 4);
    pf_addone("carol", 10);
    pf_age(6);
    EXPECT_EQ(pf_addone("bob", 0), 0);
    EXPECT_EQ(pf_addone("carol", 0), 4);
}

TEST_F(PostCount, NewNamesWalkTheStripeAndWrap) {
    pf_clear();
    for (int i = 1; i <= 999; i++) pf_addone(("n" + std::to_string(i)).c_str(), 1);
    EXPECT_EQ(rec(1), "n1=1");
    EXPECT_EQ(rec(999), "n999=1");
    pf_addone("n1000", 1);
    EXPECT_EQ(rec(0), "n1000=1");
    pf_addone("n1001", 1);
    EXPECT_EQ(rec(1), "n1001=1");  // the oldest stripe entry is reused
}

TEST_F(PostCount, LongNamesMatchOnTheirStoredPart) {
    pf_clear();
    const char *name = "a-very-long-user-name-of-thirty-chars";
    EXPECT_EQ(pf_addone(name, 1), 1);
    EXPECT_EQ(pf_addone(name, 1), 2);  // found again, not a new record each time
    EXPECT_EQ(rec(1), "a-very-long-user-name-=2");
    EXPECT_EQ(rec(2), "=0");
}

TEST_F(PostCount, MissingFileIsCreatedUnwritableCountsNothing) {
    EXPECT_EQ(pf_addone("x", 5), 5);  // created on first use
    settings("WORKAREA " + tmp.file("no/such/dir") + "\n");
    EXPECT_EQ(pf_addone("x", 5), 1);
    EXPECT_NE(logs().find("Could not create"), std::string::npos);
}

}  // namespace

#include "server/chan/chan.h"
#include "tests/server/peer_fixture.h"

namespace {

TEST(WideArea, MasterMarksAChannelThatIsLoggedOffAtItsNextRead) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1");
    chan_setuser(p.ch, "bob");
    wide_read(0, "wrong_host= chan=5000 on=elsewhere\r\n", 36);  // no such channel: ignored
    std::string line = "wrong_host=bob chan=" + std::to_string(p.ch) + " on=other.example\r\n";
    wide_read(0, line.c_str(), static_cast<int>(line.size()));
    EXPECT_EQ(ncmd_iswronghost(p.ch), 1);
    EXPECT_EQ(p.replies(), "505 Already connected on host (other.example)\r\n");
    EXPECT_EQ(ncmd_iswronghost(p.ch), 0);  // the mark is used once
}

TEST(WideArea, AnAnswerForAnotherUserOnTheChannelIsIgnored) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1");
    chan_setuser(p.ch, "carol");  // took the channel of a reader who left
    std::string line = "wrong_host=1 chan=" + std::to_string(p.ch) + " user=bob on=b,a\r\n";
    wide_read(0, line.c_str(), static_cast<int>(line.size()));
    EXPECT_EQ(ncmd_iswronghost(p.ch), 0);
    EXPECT_EQ(p.replies(), "");
    line = "wrong_host=1 chan=" + std::to_string(p.ch) + " user=carol on=b,a\r\n";
    wide_read(0, line.c_str(), static_cast<int>(line.size()));
    EXPECT_EQ(ncmd_iswronghost(p.ch), 1);
    EXPECT_EQ(p.replies(), "505 Already connected on host (b,a)\r\n");
}

TEST(UsagePipe, OneTabSeparatedLinePerEventOfALoggedInReader) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1");
    std::string out = p.conf.dir.file("usage.txt");
    p.conf.write("PIPE_USE cat >> " + out + "\n");
    ncmd_pipe(p.ch, 10, "article");  // no login: nothing
    chan_setuser(p.ch, "bob");
    chan_setusergroups(p.ch, "staff,news");
    ncmd_pipe(p.ch, 1234, "xover");
    ncmd_cleanup();
    EXPECT_EQ(testutil::read_file(out),
              "10.0.0.1\t" + std::string(chan_getipname(p.ch)) + "\tbob\tstaff,news\t1234\txover\tNone\nexit\n");
}

}  // namespace
