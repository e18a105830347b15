// End-to-end tests of the listing commands on a running server: every LIST
// form byte for byte on a small and on a large group table, NEWGROUPS by
// date, GROUP's counts under the placeholder rules, and a list of 200000
// groups that streams while other clients are served.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

// Creation times of the three groups of active3.dat; the start-up adds
// "control" and "control.cancel", created now.
const char kTimes3[] =
    "comp.lang.c 1600000000 me\n"
    "alt.test 1700000000 me\n"
    "misc.moderated 1650000000 joe\n";
const char kNames3[] = "comp.lang.c\tThe C language\nmisc.moderated\tModerated talk\n";
// The lines of the groups the start-up creates, after the table's own.
const char kControlLines[] = "control 2 2 y\r\ncontrol.cancel 2 2 y\r\n";

void put_work(const Server &s, const std::string &name, const std::string &text) {
    testutil::write_file(s.dir.file("work/" + name), text);
}

// A client past the greeting.
// The greeting may wait for the jobs the server runs just after its start (an
// expiry of a large table among them), longer than a read's usual seconds on
// a busy machine. Later answers may be slow too on a loaded machine: what the
// tests check is their order, not their speed (bench/list_bench measures that).
bool connect(Client &c, const Server &s) {
    if (!c.open(s.port)) return false;
    timeval slow{60, 0}, usual{30, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &slow, sizeof slow);
    bool greeted = c.line().substr(0, 4) == "200 ";
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &usual, sizeof usual);
    return greeted;
}

std::string list(Client &c, const std::string &command) {
    c.send(command + "\r\n");
    return c.block();
}

size_t lines_of(const std::string &text) {
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
}

struct Case {
    const char *why, *command, *answer;
};

TEST(ListE2E, EveryFormOnThreeGroups) {
    Server s("MAX_GROUPS 5000\n");
    put_work(s, "active.dat", testutil::read_file(VOPAL_TEST_DATA "/active3.dat"));
    put_work(s, "active.times", kTimes3);
    put_work(s, "active.names", kNames3);
    put_work(s, "subscrip.dat", "comp.lang.c\nalt.test\n");
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(connect(c, s));
    const std::string all =
        std::string("comp.lang.c 120 100 y\r\nalt.test 9 4 y\r\nmisc.moderated 50 2 m\r\n") +
        kControlLines;
    const std::string list_all = "215 list of newsgroups follows\r\n" + all + ".\r\n";
    const Case cases[] = {
        {"all groups", "LIST", list_all.c_str()},
        {"active", "LIST ACTIVE", list_all.c_str()},
        {"active by pattern", "LIST ACTIVE *.c",
         "215 list active *.c\r\ncomp.lang.c 120 100 y\r\n.\r\n"},
        {"active of one group", "LIST ACTIVE misc.moderated",
         "215 list active misc.moderated\r\nmisc.moderated 50 2 m\r\n.\r\n"},
        {"xactive by pattern", "LIST XACTIVE alt.*,misc.*",
         "215 list active alt.*,misc.*\r\nalt.test 9 4 y 6\r\nmisc.moderated 50 2 m 0\r\n.\r\n"},
        {"xactive of one group", "LIST XACTIVE comp.lang.c",
         "215 list active comp.lang.c\r\ncomp.lang.c 120 100 y 21\r\n.\r\n"},
        {"titles", "LIST NEWSGROUPS",
         "215 list of newsgroup names follow\r\ncomp.lang.c\tThe C language\r\n"
         "misc.moderated\tModerated talk\r\n.\r\n"},
        {"xgtitle", "XGTITLE misc.*",
         "282 list follows\r\nmisc.moderated\tModerated talk\r\n.\r\n"},
        {"subscriptions", "LIST SUBSCRIPTIONS",
         "215 list of default group subscriptions follow\r\ncomp.lang.c\r\nalt.test\r\n.\r\n"},
    };
    for (const Case &k : cases) {
        if (std::string(k.answer).substr(0, 1) == "5")
            EXPECT_EQ(c.ask(k.command), k.answer) << k.why;
        else
            EXPECT_EQ(list(c, k.command), k.answer) << k.why;
    }
    EXPECT_EQ(c.ask("LIST ACTIVE no.such"), "503 newsgroup not found\r\n");
    EXPECT_EQ(c.ask("LIST XACTIVE"), "501 command syntax error (or un-implemented option)\r\n");
    std::string times = list(c, "LIST ACTIVE.TIMES");
    std::string head =
        std::string("215 list of active.times follows\r\n") +
        "comp.lang.c 1600000000 me\r\nalt.test 1700000000 me\r\nmisc.moderated 1650000000 joe\r\n"
        "control ";
    EXPECT_EQ(times.substr(0, head.size()), head) << times;
    EXPECT_NE(times.find("\r\ncontrol.cancel "), std::string::npos) << times;
    EXPECT_EQ(lines_of(times), 7u) << times;
    std::string fmt = list(c, "LIST OVERVIEW.FMT");
    EXPECT_EQ(fmt.substr(0, 35), "215 information follows\r\nSubject:\r\n") << fmt;
}

TEST(ListE2E, NewgroupsListsExactlyTheGroupsCreatedAfterTheDate) {
    Server s("MAX_GROUPS 5000\n");
    put_work(s, "active.dat", testutil::read_file(VOPAL_TEST_DATA "/active3.dat"));
    put_work(s, "active.times", kTimes3);
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(connect(c, s));
    const Case cases[] = {
        {"since 2020", "NEWGROUPS 200101 000000 GMT",
         "231 list of new newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n"
         "misc.moderated 50 2 m\r\ncontrol 2 2 y\r\ncontrol.cancel 2 2 y\r\n.\r\n"},
        {"since April 2022, four-digit year", "NEWGROUPS 20220415 020000 GMT",
         "231 list of new newsgroups follows\r\nalt.test 9 4 y\r\nmisc.moderated 50 2 m\r\n"
         "control 2 2 y\r\ncontrol.cancel 2 2 y\r\n.\r\n"},
        {"since 2023: an older entry behind a newer one stays out", "NEWGROUPS 230101 000000 GMT",
         "231 list of new newsgroups follows\r\nalt.test 9 4 y\r\ncontrol 2 2 y\r\ncontrol.cancel "
         "2 2 y\r\n.\r\n"},
        {"one hierarchy", "NEWGROUPS 200101 000000 GMT <comp>",
         "231 list of new newsgroups follows\r\ncomp.lang.c 120 100 y\r\n.\r\n"},
        {"after the start", "NEWGROUPS 400101 000000 GMT",
         "231 list of new newsgroups follows\r\n.\r\n"},
    };
    for (const Case &k : cases) EXPECT_EQ(list(c, k.command), k.answer) << k.why;
}

// GROUP's counts as readers see them: alt.test is not fetched, so without
// CACHEDALL and CACHED_HIDE readers see its placeholder one below its low
// mark and one article more.
TEST(ListE2E, GroupCountsUnderThePlaceholderRules) {
    struct Row {
        const char *why, *settings, *alt, *comp;
    };
    const Row rows[] = {
        // Selecting a group marks it fetched; CACHE_ONGROUP also queues it, so
        // it reads as being fetched and keeps its placeholder.
        {"placeholder shown", "CACHE_ONGROUP true\n", "211 6 4 9 alt.test selected\r\n",
         "211 21 100 120 comp.lang.c selected\r\n"},
        {"CACHEDALL", "CACHEDALL true\n", "211 5 5 9 alt.test selected\r\n",
         "211 21 100 120 comp.lang.c selected\r\n"},
        {"CACHED_HIDE", "CACHED_HIDE true\n", "211 5 5 9 alt.test selected\r\n",
         "211 21 100 120 comp.lang.c selected\r\n"},
        {"both", "CACHEDALL true\nCACHED_HIDE true\n", "211 5 5 9 alt.test selected\r\n",
         "211 21 100 120 comp.lang.c selected\r\n"},
    };
    for (const Row &r : rows) {
        Server s(std::string("MAX_GROUPS 5000\n") + r.settings);
        put_work(s, "active.dat", testutil::read_file(VOPAL_TEST_DATA "/active3.dat"));
        ASSERT_TRUE(s.up()) << r.why;
        Client c;
        ASSERT_TRUE(connect(c, s)) << r.why;
        EXPECT_EQ(c.ask("GROUP no.such.group"), "411 no such news group\r\n") << r.why;
        EXPECT_EQ(c.ask("GROUP alt.test"), r.alt) << r.why;
        EXPECT_EQ(c.ask("GROUP comp.lang.c"), r.comp) << r.why;
    }
}

// A table of n groups "big.g<i>" with low mark 2 and high mark 10; creation
// times one second apart and a title each when asked.
void put_big_table(const Server &s, int n, bool with_files) {
    std::string active = "VOPAL V4.0\n", times, names;
    active.reserve(static_cast<size_t>(n) * 48);
    for (int i = 0; i < n; i++) {
        std::string name = "big.g" + std::to_string(i);
        active += name + " 10 2 y c 0 0 9 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
        if (!with_files) continue;
        times += name + " " + std::to_string(1600000000 + i) + " me\n";
        names += name + "\tGroup " + std::to_string(i) + "\n";
    }
    put_work(s, "active.dat", active);
    if (!with_files) return;
    put_work(s, "active.times", times);
    put_work(s, "active.names", names);
}

TEST(ListE2E, EveryFormOnFiftyThousandGroups) {
    const int kGroups = 50000;
    Server s("MAX_GROUPS 60000\n");
    put_big_table(s, kGroups, true);
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_TRUE(connect(c, s));
    struct Row {
        const char *command, *head, *first, *last;
        size_t lines;  // answer lines, the first and the "." included
    };
    const size_t all = kGroups + 2 + 2;  // the groups, the control groups, head and "."
    const Row rows[] = {
        {"LIST", "215 list of newsgroups follows\r\n", "big.g0 10 2 y\r\n",
         "control.cancel 2 2 y\r\n", all},
        {"LIST ACTIVE big.*", "215 list active big.*\r\n", "big.g0 10 2 y\r\n",
         "big.g49999 10 2 y\r\n", kGroups + 2},
        {"LIST XACTIVE big.g4999*", "215 list active big.g4999*\r\n", "big.g4999 10 2 y 9\r\n",
         "big.g49999 10 2 y 9\r\n", 13},
        {"LIST NEWSGROUPS", "215 list of newsgroup names follow\r\n", "big.g0\tGroup 0\r\n",
         "big.g49999\tGroup 49999\r\n", kGroups + 2},
        {"XGTITLE big.g1234?", "282 list follows\r\n", "big.g12340\tGroup 12340\r\n",
         "big.g12349\tGroup 12349\r\n", 12},
        {"NEWGROUPS 20200913 122000 GMT", "231 list of new newsgroups follows\r\n",
         "big.g0 10 2 y\r\n", "control.cancel 2 2 y\r\n", all},
        // 1600039999 is the creation of big.g39999.
        {"NEWGROUPS 20200913 233319 GMT <big>", "231 list of new newsgroups follows\r\n",
         "big.g40000 10 2 y\r\n", "big.g49999 10 2 y\r\n", 10002},
    };
    for (const Row &r : rows) {
        std::string command = r.command;
        std::string out = list(c, command);
        std::string first = std::string(r.head) + r.first;
        EXPECT_EQ(out.substr(0, first.size()), first) << command;
        std::string tail = std::string("\r\n") + r.last + ".\r\n";
        ASSERT_GE(out.size(), tail.size()) << command;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << command;
        EXPECT_EQ(lines_of(out), r.lines) << command;
    }
    std::string times = list(c, "LIST ACTIVE.TIMES");
    EXPECT_EQ(lines_of(times), all) << "every creation line, then the control groups'";
    EXPECT_NE(times.find("\r\nbig.g49999 1600049999 me\r\ncontrol "), std::string::npos);
}

// Appends what one read of the client's socket gives (at most max bytes);
// false at the end or after the read time-out.
bool take(Client &c, std::string &out, size_t max) {
    std::string buf(max, '\0');
    ssize_t n = recv(c.fd, buf.data(), max, 0);
    if (n <= 0) return false;
    out.append(buf.data(), static_cast<size_t>(n));
    return true;
}

bool ends_answer(const std::string &out) {
    return out.size() >= 5 && out.compare(out.size() - 5, 5, "\r\n.\r\n") == 0;
}

// The largest table (MAX_GROUPS 200000 keeps 200 slots spare: 199800 groups)
// listed to a client that reads slowly: meanwhile another client's DATE is
// answered every time before the list is done, and the list arrives whole,
// with one ".". The latency itself is measured by bench/list_bench.
TEST(ListE2E, ListOfTwoHundredThousandGroupsStreamsWhileOthersAreServed) {
    const int kTable = 199800;
    const int kGroups = kTable - 2;  // the control groups fill the table
    Server s("MAX_GROUPS 200000\n");
    put_big_table(s, kGroups, false);
    ASSERT_TRUE(s.up());
    Client lister, other;
    ASSERT_TRUE(connect(lister, s));
    ASSERT_TRUE(connect(other, s));
    lister.send("LIST ACTIVE\r\n");
    std::string out;
    for (int i = 0; i < 20; i++) {
        std::string date = other.ask("DATE");
        ASSERT_EQ(date.substr(0, 4), "111 ");
        take(lister, out, 65536);  // the lister takes a little of its answer between the dates
        ASSERT_FALSE(ends_answer(out)) << "the list ended before the other client's DATE " << i
                                       << ": it was not stepped beside other work";
    }
    while (!ends_answer(out) && take(lister, out, 1 << 20)) {
    }
    EXPECT_EQ(out.substr(0, 32), "215 list of newsgroups follows\r\n");
    EXPECT_NE(out.find("\r\nbig.g199797 10 2 y\r\ncontrol 2 2 y\r\ncontrol.cancel 2 2 y\r\n.\r\n"),
              std::string::npos);
    EXPECT_EQ(lines_of(out), kTable + 2u) << "every group once";
}

}  // namespace
#endif
