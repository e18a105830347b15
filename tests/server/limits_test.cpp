// Tests of the usage limits: connection limits per key and per area, the
// download limit, the grace minutes after midnight, the accounting file's
// bytes and its sharing between processes, the new day and the reports.
// The local time is set through TZ, so that no case depends on the hour it
// happens to run at.
#include "server/auth/auth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/proc/proc.h"
#include "tests/server/auth_fixture.h"

namespace {

// Builds the settings, clock and process number for one test. Noon is the default because it lies
// outside both the grace minutes and the hours of the new day, either of which would change the
// results. MYNAME matters to the case of the server's own name.
struct LimitEnv : AuthEnv {
    explicit LimitEnv(const std::string &settings = "", int hh = 12, int mm = 0)
        : AuthEnv("MYNAME news.example\n" + settings) {
        testutil::set_local_time(hh, mm);
        // Process 0 is set each time, so a number chosen by an earlier test does not decide which
        // counter slot this one writes.
        slave_set(0);
    }
    // Reads the file from disk at every call, so it shows what has been written so far and not the
    // counts still held in memory.
    std::string file_bytes() const { return testutil::read_file(file("ml_limits.dat")); }
};

// A login as a reader of the access rules does it; the reason when refused.
std::string login(int ch, const char *key, const char *area, int maxcon, int maxusers, int maxnib,
                  int isuser = 0) {
    // The buffer is read only after a refusal. Its text is copied into the returned string, so it
    // may go out of scope here.
    char reason[kMlReason];
    int ok = ml_login(ch, key, area, maxcon, maxusers, maxnib, reason, isuser);
    return ok ? "ok" : reason;
}

// A call with 0 bytes adds nothing and just asks whether the download limit has been reached; the
// tests below use it that way.
std::string add(int ch, int bytes) {
    char reason[kMlReason];
    return ml_add(ch, 1, bytes, reason) ? "ok" : reason;
}

// The file's fields, read only within its bytes: a file shorter than the
// record asked for fails the test instead of reading past the end.
bool within(const std::string &b, size_t at, size_t n) {
    if (at + n <= b.size()) return true;
    ADD_FAILURE() << "field at " << at << " past the end of a " << b.size() << "-byte file";
    return false;
}
// Puts the value together from its lowest byte up, so the test checks the byte order of the file
// and not that of the machine: the bytes 0xD2 0x04 0 0 give 1234. The step through unsigned char
// keeps a byte above 127 from spreading its sign. A file that is too short gives INT32_MIN, which
// no test expects.
int32_t word32(const std::string &b, size_t at) {
    if (!within(b, at, 4)) return INT32_MIN;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return static_cast<int32_t>(v);
}
int16_t word16(const std::string &b, size_t at) {
    if (!within(b, at, 2)) return INT16_MIN;
    return static_cast<int16_t>(static_cast<unsigned char>(b[at]) |
                                (static_cast<unsigned char>(b[at + 1]) << 8));
}
// The NUL-ended text at a record's offset.
std::string text_at(const std::string &b, size_t at) {
    // The length search stops at the end of the file, so a name without its NUL is not read past
    // the data.
    if (!within(b, at, 1)) return "";
    return std::string(b.data() + at, strnlen(b.data() + at, b.size() - at));
}

struct ConCase {
    const char *why;
    const char *key1, *key2;
    int maxcon, maxusers;
    const char *second;  // the second login's answer
};

// Two logins on two channels, where the first must succeed and the second is the one judged. The
// number in a refusal includes the refused connection itself, so a limit of 1 is reported with 2.
TEST(Limits, ConnectionLimits) {
    const ConCase cases[] = {
        {"second connection of a key over its limit", "h.example", "h.example", 1, 0,
         "Too many connections: h.example 2, limit is 1"},
        {"other keys are counted apart", "h.example", "g.example", 1, 0, "ok"},
        {"limit 0 is no limit", "h.example", "h.example", 0, 0, "ok"},
        {"the local host by address is never held", "127.0.0.1", "127.0.0.1", 1, 0, "ok"},
        {"nor the server's own name", "news.example", "news.example", 1, 0, "ok"},
        {"nor clients without an area", "(noarea)", "(noarea)", 1, 0, "ok"},
        {"the area counts every key", "h.example", "g.example", 0, 1,
         "Too many connections: a_area 2, limit is 1 (area)"},
        {"area limit 0 is no limit", "h.example", "g.example", 0, 0, "ok"},
    };
    for (const ConCase &c : cases) {
        LimitEnv env;
        EXPECT_EQ(login(1, c.key1, "a_area", c.maxcon, c.maxusers, 0), "ok") << c.why;
        EXPECT_EQ(login(2, c.key2, "a_area", c.maxcon, c.maxusers, 0), c.second) << c.why;
        // Both channels are logged out, also after a refusal, so that a registration does not
        // carry over into the next case.
        ml_logout(1);
        ml_logout(2);
    }
}

TEST(Limits, AChannelIsCountedOnceAndFreedOnLogout) {
    LimitEnv env;
    EXPECT_EQ(login(1, "h.example", "a_x", 1, 0, 0), "ok");
    // The limit for the key is 1 and channel 1 already holds that place. The login can succeed
    // only if the channel's old registration is dropped before the limit is checked.
    EXPECT_EQ(login(1, "h.example", "joe", 1, 0, 0, 1), "ok") << "a new login replaces the old one";
    int units, cons;
    ml_get_current("h.example", &units, &cons);
    EXPECT_EQ(cons, 1);
    ml_logout(1);
    ml_get_current("h.example", &units, &cons);
    EXPECT_EQ(cons, 0);
    // Another channel gets in under the same limit of 1, which shows that the logout gave the
    // place back.
    EXPECT_EQ(login(2, "h.example", "a_x", 1, 0, 0), "ok");
    ml_get_current("nobody", &units, &cons);
    EXPECT_EQ(units + cons, 0) << "an unknown name";
}

TEST(Limits, RefusalsGoToUsersLog) {
    LimitEnv env;
    login(1, "h.example", "a_x", 1, 0, 0);
    login(2, "h.example", "a_x", 1, 0, 0);
    std::string log = testutil::read_file(env.file("users.log"));
    EXPECT_NE(log.find(" Rej: h.example a_x Too many connections: h.example 2, limit is 1\n"),
              std::string::npos)
        << log;
}

// The second login exceeds a limit of 1 and is let in only during the first minutes after 00:00
// and 01:00. Minute 1 is still inside and minute 3 is outside; the same minutes of hour 2 get no
// grace.
TEST(Limits, GraceMinutesAfterMidnightAndOne) {
    struct {
        int hh, mm;
        bool allowed;
    } times[] = {{0, 0, true}, {0, 1, true}, {1, 1, true}, {0, 3, false}, {1, 3, false},
                 {2, 0, false}, {23, 59, false}};
    for (auto t : times) {
        LimitEnv env("", t.hh, t.mm);
        login(1, "h.example", "a_x", 1, 0, 0);
        EXPECT_EQ(login(2, "h.example", "a_x", 1, 0, 0) == "ok", t.allowed) << t.hh << ":" << t.mm;
        ml_logout(1);
        ml_logout(2);
    }
}

TEST(Limits, DownloadLimitHoldsFromTheNextRequest) {
    LimitEnv env;
    ASSERT_EQ(login(1, "h.example", "joe", 0, 0, 10, 1), "ok");  // 10 units: 1000 bytes
    EXPECT_EQ(add(1, 900), "ok");
    // At this point 900 of 1000 bytes are used, so the request passes, and its 250 bytes bring the
    // total to 1150. The limit is compared with what was used before, which is why the refusal
    // comes one call later.
    EXPECT_EQ(add(1, 250), "ok") << "the transfer that crosses the limit is still sent";
    EXPECT_EQ(add(1, 0), "Too much downloaded: joe 1k, limit is 1k");
    EXPECT_NE(std::string(ml_report_show()).find("                           joe          1k          1k\r\n"),
              std::string::npos)
        << ml_report_show();
    int units, cons;
    ml_get_current("joe", &units, &cons);
    // 1150 bytes make 11 units of 100, and the messages show the same total cut down to 1k.
    EXPECT_EQ(units, 11) << "bytes count in whole hundreds";
    ml_get_current("h.example", &units, &cons);
    EXPECT_EQ(units, 11) << "the key counts them too";
}

// The limit is 5 units, 500 bytes, and 600 bytes are added before the query. Both are below 1000,
// so the message shows 0k for each. Every case has its own key and area names, so the downloads of
// one cannot use up the limit of another.
TEST(Limits, WhichNameTheDownloadsCountUnder) {
    struct {
        const char *why, *settings;
        int isuser;
        const char *key, *area;  // the record that reaches the limit first is the one refused
        const char *refused_as;
    } cases[] = {
        {"a user's area", "", 1, "h1.example", "joe", "joe"},
        {"a host area counts under the key", "", 0, "h2.example", "a_x", "h2.example"},
        {"LIMIT_USERS: the area even for hosts", "LIMIT_USERS true\n", 0, "h3.example", "a_y", "a_y"},
        {"LIMIT_IP: the key even for users", "LIMIT_IP true\n", 1, "h4.example", "ann", "h4.example"},
    };
    for (auto &c : cases) {
        LimitEnv env(c.settings);
        login(1, c.key, c.area, 0, 0, 5, c.isuser);
        add(1, 600);
        EXPECT_EQ(add(1, 0), std::string("Too much downloaded: ") + c.refused_as + " 0k, limit is 0k")
            << c.why;
        ml_logout(1);
    }
    LimitEnv env;
    login(1, "h5.example", "bob", 0, 0, 0, 1);
    add(1, 100000);
    EXPECT_EQ(add(1, 0), "ok") << "download limit 0 is no limit";
}

// The two keys differ after their 49th character and end up in one record with two connections.
// The name field in the file runs from offset 8 to 58, which is 50 bytes: 49 characters and the
// NUL.
TEST(Limits, LongNamesCountUnderTheirFirst49Characters) {
    LimitEnv env;
    std::string longname(60, 'n');
    login(1, longname.c_str(), "a_x", 0, 0, 0);
    login(2, (longname.substr(0, 49) + "zzz").c_str(), "a_x", 0, 0, 0);
    int units, cons;
    ml_get_current(longname.substr(0, 49).c_str(), &units, &cons);
    EXPECT_EQ(cons, 2);
}

// Each record is 144 bytes: version at 0, revision at 4, name at 8, 32 connection counters of 2
// bytes from 58 to 122, 18 zero bytes, and the downloads at 140. Record 0 is the header, so the
// key is found at 144 and the area at 288. Other processes read the same file, so a change in this
// layout has to be made for all of them at once.
TEST(Limits, AccountingFileBytes) {
    LimitEnv env;
    login(1, "h.example", "joe", 0, 0, 0, 1);
    add(1, 1234);
    ml_flush();
    std::string b = env.file_bytes();
    ASSERT_EQ(b.size(), 3u * 144) << "header, key and area records";
    EXPECT_EQ(word32(b, 0), 2) << "version";
    int rev = word32(b, 4);
    EXPECT_EQ(text_at(b, 8), "Version 2");
    for (size_t at = 144; at < b.size(); at += 144) {
        EXPECT_EQ(word32(b, at), 2);
        EXPECT_EQ(word32(b, at + 4), rev) << "records carry the file's revision";
        EXPECT_EQ(word16(b, at + 58), 1) << "process 0's connection counter";
        // Each process has a counter of its own, and slots 1 to 31 must stay 0 here because only
        // process 0 has connections.
        for (int s = 1; s < 32; s++) EXPECT_EQ(word16(b, at + 58 + 2 * s), 0);
        EXPECT_EQ(b.substr(at + 122, 18), std::string(18, '\0')) << "padding and fill";
        // 1234 bytes are 12 whole hundreds.
        EXPECT_EQ(word32(b, at + 140), 12) << "downloads in hundreds of bytes";
    }
    EXPECT_EQ(text_at(b, 144 + 8), "h.example");
    EXPECT_EQ(text_at(b, 288 + 8), "joe");
    ml_logout(1);
    EXPECT_EQ(word16(env.file_bytes(), 144 + 58), 1) << "no file write for a logout itself";
    ml_second();
    EXPECT_EQ(word16(env.file_bytes(), 144 + 58), 0) << "written by the pass of the next second";
}

TEST(Limits, ABurstOfConnectionsIsWrittenOnceBySecond) {
    LimitEnv env;
    login(1, "h.example", "joe", 0, 0, 0, 1);
    ml_second();
    // Taken after the first pass, so the file already exists and the login before it has been
    // written.
    auto written = std::filesystem::last_write_time(env.file("ml_limits.dat"));
    std::string before = env.file_bytes();
    // Odd channels log in as joe and even ones as ann, with no limits. After channels 2 to 99 have
    // left, ann keeps 100, 102 and so on to 198, which is 50.
    for (int ch = 2; ch < 200; ch++) login(ch, "h.example", ch % 2 ? "joe" : "ann", 0, 0, 0, 1);
    for (int ch = 2; ch < 100; ch++) ml_logout(ch);
    EXPECT_EQ(env.file_bytes(), before) << "registrations without limits leave the file alone";
    // The time is compared as well, since writing the same bytes again would pass the check above.
    EXPECT_EQ(std::filesystem::last_write_time(env.file("ml_limits.dat")), written);
    ml_second();
    std::string b = env.file_bytes();
    ASSERT_EQ(b.size(), 4u * 144) << "header, h.example, joe, ann";
    EXPECT_EQ(word16(b, 144 + 58), 101) << "h.example: channels 1 and 100 to 199";
    EXPECT_EQ(word16(b, 288 + 58), 51) << "joe: channel 1 and the odd channels from 101";
    EXPECT_EQ(text_at(b, 432 + 8), "ann");
    EXPECT_EQ(word16(b, 432 + 58), 50);
}

TEST(Limits, OtherProcessesCountInTheLimits) {
    LimitEnv env;
    slave_set(3);
    // The limit of 1 is on the area, so joe's record is the one that decides, not the record of
    // the key.
    login(1, "h.example", "joe", 0, 1, 0, 1);
    ml_second();
    std::string b = env.file_bytes();
    ASSERT_GE(b.size(), 3u * 144);
    EXPECT_EQ(word16(b, 288 + 58 + 2 * 3), 1) << "process 3 writes its own slot";
    EXPECT_EQ(word16(b, 288 + 58), 0);
    // Process 5 holds joe's other connection.
    b[288 + 58 + 2 * 5] = 1;
    testutil::write_file(env.file("ml_limits.dat"), b);
    // This process gives up its own connection first. The 2 in the refusal is then the new login
    // plus the one of process 5, which can only have come from the file.
    ml_logout(1);
    EXPECT_EQ(login(1, "h.example", "joe", 0, 1, 0, 1), "Too many connections: joe 2, limit is 1 (area)");
    slave_set(0);
}

// The file has slots for processes 0 to 31, so process 40 has nowhere to write its counts. It
// still enforces the limits on its own connections, and even a flush does not create the file.
TEST(Limits, ProcessesOutsideTheSlotsKeepCountsInMemory) {
    LimitEnv env;
    slave_set(40);
    login(1, "h.example", "joe", 1, 0, 0, 1);
    EXPECT_EQ(login(2, "h.example", "ann", 1, 0, 0, 1), "Too many connections: h.example 2, limit is 1");
    ml_flush();
    EXPECT_FALSE(std::filesystem::exists(env.file("ml_limits.dat")));
    slave_set(0);
}

TEST(Limits, DownloadsMergeAcrossProcesses) {
    LimitEnv env;
    login(1, "h.example", "joe", 0, 0, 20, 1);
    add(1, 500);
    ml_flush();
    std::string b = env.file_bytes();
    ASSERT_EQ(b.size(), 3u * 144) << "header, key and area records";
    // Another process added 1500 bytes of joe's downloads meanwhile.
    b[288 + 140] = 5 + 15;
    testutil::write_file(env.file("ml_limits.dat"), b);
    // Still accepted, because this process knows only of its own 5 units until it reads the record
    // again.
    EXPECT_EQ(add(1, 100), "ok");
    // A flush within 30 seconds of the last one does nothing; a logout and a
    // new login read the record again.
    ml_logout(1);
    login(1, "h.example", "joe", 0, 0, 20, 1);
    // Its own downloads come to 6 units, well under 20, so the refusal shows that the other
    // process's 15 were taken in and not overwritten.
    EXPECT_EQ(add(1, 0), "Too much downloaded: joe 2k, limit is 2k");
}

// Two runs that differ in the hour alone. At 02:30 the flush counts as the first of a new day and
// clears the 5000 bytes; at 12:30 the same flush leaves them as 50 units.
TEST(Limits, NewDayZeroesDownloadsAtTheFirstFlushBeforeFour) {
    for (int hh : {2, 12}) {
        LimitEnv env("", hh, 30);
        login(1, "h.example", "joe", 0, 0, 0, 1);
        add(1, 5000);
        ml_flush();
        int units, cons;
        ml_get_current("joe", &units, &cons);
        if (hh == 2) {
            EXPECT_TRUE(env.logged("ml: Newday, deleting daily account limit file etc"));
            EXPECT_EQ(units, 0) << "a process started at 02:30 starts a new day";
            // Clearing the connection counts as well would let clients who are still online go
            // past their limits.
            EXPECT_EQ(cons, 1) << "connections stay";
        } else {
            EXPECT_FALSE(env.logged("ml: Newday"));
            EXPECT_EQ(units, 50);
        }
    }
}

TEST(Limits, NewDayKeepsTheOldReport) {
    LimitEnv env;
    login(1, "h.example", "joe", 0, 0, 1, 1);
    add(1, 500);
    // The limit is 1 unit, so this query is refused, and that puts joe into the report which the
    // new day has to empty.
    add(1, 0);
    ml_do_newday();
    // Only the heading line is left.
    EXPECT_EQ(std::string(ml_report_show()), "                          User        Used       Max\r\n");
    std::string old = testutil::read_file(env.file("users_old.log"));
    EXPECT_NE(old.find("Bytes Read,  Current Connections,  Area/IPrange"), std::string::npos)
        << "the day's area report is kept with the old log";
    EXPECT_FALSE(std::filesystem::exists(env.file("users.log")));
    std::string b = env.file_bytes();
    // Just the header record remains; names get their records again when they are next written.
    EXPECT_EQ(b.size(), 144u) << "a fresh file";
    EXPECT_EQ(add(1, 0), "ok") << "downloads start again from 0";
}

TEST(Limits, FilesThatAreNotOurs) {
    LimitEnv env;
    // A header of the right length but with version 7, so the version alone is what gives it away.
    // The file is replaced by a new one and not added to.
    std::string bad(144, '\0');
    bad[0] = 7;  // another version
    testutil::write_file(env.file("ml_limits.dat"), bad);
    login(1, "h.example", "a_x", 0, 0, 0);
    ml_second();
    EXPECT_TRUE(env.logged("Wrong version of"));
    std::string b = env.file_bytes();
    ASSERT_EQ(b.size(), 3u * 144);
    EXPECT_EQ(word32(b, 0), 2);
    // Another process started a new revision: positions are looked up again.
    b[4] = static_cast<char>(b[4] + 1);
    b = b.substr(0, 144);
    testutil::write_file(env.file("ml_limits.dat"), b);
    // The logout changes both records, so the next pass has something to write and has to notice
    // the new revision.
    ml_logout(1);
    ml_second();
    EXPECT_TRUE(env.logged("(This is ok)"));
    b = env.file_bytes();
    ASSERT_EQ(b.size(), 3u * 144) << "the records written find a place again";
    EXPECT_EQ(text_at(b, 144 + 8), "h.example");
    EXPECT_EQ(word16(b, 144 + 58), 0);
    login(2, "g.example", "a_x", 0, 0, 0);
    ml_second();
    b = env.file_bytes();
    ASSERT_EQ(b.size(), 4u * 144) << "a new name is added by the next second's pass";
    // The area a_x already has its record at 288, so only the key is new and goes to the end at
    // 432.
    EXPECT_EQ(text_at(b, 432 + 8), "g.example");
    ml_flush();
    // A flush after the pass must find the existing records and not add the same names a second
    // time.
    EXPECT_EQ(env.file_bytes().size(), 4u * 144);
}

TEST(Limits, ClearingAName) {
    LimitEnv env;
    login(1, "h.example", "joe", 0, 0, 3, 1);
    // 5 units are over the limit of 3, so without the clearing the last query of this test would
    // be refused.
    add(1, 500);
    ml_flush();
    char reply[kMlReason];
    ml_clear(-1, "joe", reply);
    EXPECT_STREQ(reply, "Was joe 0 5");
    // The file is read without a flush in between, so the clearing has to reach it by itself. The
    // connection counter goes to 0 too, although channel 1 is still logged in.
    EXPECT_EQ(word32(env.file_bytes(), 288 + 140), 0);
    EXPECT_EQ(word16(env.file_bytes(), 288 + 58), 0);
    EXPECT_EQ(add(1, 0), "ok");
}

TEST(Limits, AreaReport) {
    LimitEnv env;
    login(1, "h.example", "a_x", 0, 0, 0);
    login(2, "g.example", "a_x", 0, 0, 0);
    add(1, 12345);
    // The flush writes the downloads while both channels are connected. The logout and the pass
    // after it then bring the count of g.example down to 0, which is what keeps that name out of
    // the report.
    ml_flush();
    ml_logout(2);
    ml_second();
    ml_show_areas(-1, 0);
    std::string log = testutil::read_file(env.file("users.log"));
    EXPECT_NE(log.find(" Bytes Read,  Current Connections,  Area/IPrange\n"), std::string::npos);
    EXPECT_NE(log.find("       12k                     1   h.example \n"), std::string::npos) << log;
    EXPECT_NE(log.find("       12k                     1   a_x \n"), std::string::npos);
    EXPECT_EQ(log.find("g.example"), std::string::npos) << "only names with connections";
    // The totals add up the rows shown. The one connection left counts once under its key and once
    // under its area, so the sum is 2.
    EXPECT_NE(log.find("        0mb                    2   Grand Totals\n"), std::string::npos);
}

}  // namespace
