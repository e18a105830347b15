// Tests of the listing commands: the LIST forms byte for byte, the read-right
// filter, the stepping of long lists, NEWGROUPS by date and distribution,
// NEWNEWS from history, and the date and distribution parsers.
#include "server/ncmd/ncmd_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/maxchan.h"
#include "lib/nntp.h"
#include "server/group/group.h"
#include "server/store/db.h"
#include "server/hist/hist.h"
#include "server/auth/auth.h"
#include "server/ncmd/ncmd.h"
#include "tests/server/peer_fixture.h"

namespace {

// Groups of the small table: comp.lang.c is fetched (cached), alt.test is
// not, so readers see its placeholder one below its low mark.
const char kActive3[] =
    "comp.lang.c 120 100 y c 0 30 21 0 0 0 1 0 0\n"
    "alt.test 9 5 y n 0 0 5 0 0 0 2 100 3\n"
    "misc.moderated 50 2 m c 40 0 7 7 8 9 3 5 0\n";
// Creation times out of order: misc.moderated (2022) comes after alt.test (2023).
const char kTimes3[] =
    "comp.lang.c 1600000000 me\n"
    "alt.test 1700000000 me\n"
    "misc.moderated 1650000000 joe\n";
// alt.test has no title here, so the title lists are expected to skip it, while comp.lang.c and
// misc.moderated come back with the tab kept between name and title.
const char kNames3[] = "comp.lang.c\tThe C language\nmisc.moderated\tModerated talk\n";

// One command and the exact bytes expected back. The pointers are borrowed, so a string built at
// run time, such as the path in MissingListsAnswer503, has to outlive the table.
struct Case {
    const char *why, *command, *answer;
};

// The fixture makes no client in SetUp: a test first calls start or start3 with its files, access
// rules and settings, and until then peer is null. answer() then plays both ends of the connection
// in one thread.
class Listing : public ::testing::Test {
protected:
    std::unique_ptr<Peer> peer;
    int steps = 0;  // long-answer steps the last answer took after its first

    void SetUp() override {
        setenv("TZ", "UTC", 1);  // local dates read as UTC, so the rows hold everywhere
        // tzset makes the C library take up the TZ just set; a zone it had read earlier in the
        // process would otherwise stay in force.
        tzset();
    }

    // A client on a work area that holds the given files; the group table is
    // loaded from them.
    Peer &start(const std::vector<std::pair<std::string, std::string>> &files,
                const std::string &rules = "10.0.0.1:rp:::*\n", const std::string &settings = "",
                int table = 5000) {
        // Both limits are set before group_read loads the table. A test with 40000 groups passes
        // 45000 here, which gives 45000 and 50000; the default gives 5000 and 10000.
        max_groups = table;
        xmax_groups = table + 5000;
        peer = std::make_unique<Peer>(rules, "10.0.0.1", settings);
        for (auto &f : files) peer->conf.put(f.first, f.second);
        // The HISTORY line needs the path of the work directory, which exists only once the Peer
        // has been made, so the settings given to the constructor are written again together with
        // it.
        peer->conf.write("HISTORY " + peer->conf.dir.path + "\n" + settings);
        // This comes after the files and settings are in place, because the table is built from
        // active.dat as it stands at this moment. Files a test puts later, such as history.dat,
        // are not part of it.
        group_read();
        return *peer;
    }
    Peer &start3(const std::string &rules = "10.0.0.1:rp:::*\n", const std::string &settings = "") {
        // The "VOPAL V4.0" line has to lead active.dat; the group records follow it in the order
        // the lists are expected to keep.
        return start({{"active.dat", std::string("VOPAL V4.0\n") + kActive3},
                      {"active.times", kTimes3},
                      {"active.names", kNames3}},
                     rules, settings);
    }

    // Sends a command and collects its whole answer, running the long-answer
    // steps as the main loop would: only while the channel's queue is short.
    // An answer that comes to hold astray has gone wrong: it is returned at
    // once rather than stepped on through the rest of the history.
    std::string answer(const std::string &command, const std::string &astray = "") {
        Peer &p = *peer;
        // Only the last line end is added here, so a caller can send two commands at once:
        // "LIST\r\nDATE" arrives as LIST with DATE already waiting behind it.
        p.send(command + "\r\n");
        std::string out;
        char buf[65536];
        steps = 0;
        // The bound turns an answer that never finishes into a failed comparison instead of a
        // hang. Each turn makes at most one step, then writes, then reads, so the queue drains
        // before the next step is considered.
        for (int i = 0; i < 1000000; i++) {
            if (nntp_getbusy(p.ch) && nntp_outsz(p.ch) < kQueueHold) {
                cmd_finish(p.ch);
                steps++;
            }
            // Writes until the queue is empty or the socket takes no more. The reads below then
            // make room, and neither side may block, since the same thread does both.
            while (nntp_outsz(p.ch) > 0 && nntp_write_now(p.ch) > 0) {
            }
            ssize_t n;
            while ((n = recv(p.fd[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
                out.append(buf, static_cast<size_t>(n));
            // Both conditions are needed: between two steps the queue can be empty while the list
            // is unfinished, and after the last step the list is finished while bytes are still
            // queued.
            if (!nntp_getbusy(p.ch) && nntp_outsz(p.ch) == 0) break;
            // The text is searched from its beginning on every turn, so a caller passes astray
            // only where a wrong answer could run on for very long.
            if (!astray.empty() && out.find(astray) != std::string::npos) break;
        }
        return out + p.replies();
    }
    void run(const Case *cases, size_t n) {
        // The rows run in order on one connection, so a command that left it in a bad state would
        // show in the rows after it. EXPECT lets the remaining rows run after a failure.
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(answer(cases[i].command), cases[i].answer) << cases[i].why;
    }
};

// History lines "id TAB arrived~expires~posted TAB group/number ...".
std::string hline(const std::string &mid, long arrived, const std::string &groups) {
    // The arrival time is also written as the posting time, and the expiry is 0. For "<a@x>",
    // 1600000000 and "comp.lang.c/1" the line is <a@x>, tab, 1600000000~0~1600000000, tab,
    // comp.lang.c/1. An empty groups string leaves the last field empty.
    return mid + "\t" + std::to_string(arrived) + "~0~" + std::to_string(arrived) + "\t" + groups +
           "\n";
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search goes on behind the whole match, so matches never overlap: "\r\n.\r\n.\r\n" holds
    // "\r\n.\r\n" once by this count. The text looked for must not be empty, or the position would
    // not move and the loop would not end.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        n++;
    return n;
}

TEST_F(Listing, FormsOfListByteForByte) {
    start3();
    // The second and third lines begin with a dot and must come back with one more in front. The
    // last line already ends in CR LF, to show that the answer does not double the CR.
    peer->conf.put("subscrip.dat", "comp.lang.c\n.\n.hidden\nalt.test\r\n");
    // The marks and counts follow from kActive3. alt.test holds 5 to 9, five articles, but is not
    // fetched, so its low mark shows as 4 and its count as 6. comp.lang.c is fetched and keeps 100
    // and 21. A single unknown name is answered with 503, whereas XGTITLE with a pattern that
    // matches nothing gives an empty list.
    const Case cases[] = {
        {"all groups", "LIST",
         "215 list of newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n"
         "misc.moderated 50 2 m\r\n.\r\n"},
        {"active without a pattern is the same", "list active",
         "215 list of newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n"
         "misc.moderated 50 2 m\r\n.\r\n"},
        {"a pattern is lower-cased", "LIST ACTIVE COMP.*",
         "215 list active comp.*\r\ncomp.lang.c 120 100 y\r\n.\r\n"},
        {"a pattern list", "LIST ACTIVE *,!comp.*",
         "215 list active *,!comp.*\r\nalt.test 9 4 y\r\nmisc.moderated 50 2 m\r\n.\r\n"},
        {"a name without * is one group", "LIST ACTIVE alt.test",
         "215 list active alt.test\r\nalt.test 9 4 y\r\n.\r\n"},
        {"an unknown name", "LIST ACTIVE no.such.group", "503 newsgroup not found\r\n"},
        {"extended lines carry the count readers see", "LIST XACTIVE *.test",
         "215 list active *.test\r\nalt.test 9 4 y 6\r\n.\r\n"},
        {"extended line of one group", "LIST XACTIVE comp.lang.c",
         "215 list active comp.lang.c\r\ncomp.lang.c 120 100 y 21\r\n.\r\n"},
        {"xactive needs a pattern", "LIST XACTIVE",
         "501 command syntax error (or un-implemented option)\r\n"},
        {"unknown kind", "LIST FROBS", "501 command syntax error (or un-implemented option)\r\n"},
        {"titles of the groups that have one", "LIST NEWSGROUPS",
         "215 list of newsgroup names follow\r\ncomp.lang.c\tThe C language\r\n"
         "misc.moderated\tModerated talk\r\n.\r\n"},
        {"creation times as the file holds them", "LIST ACTIVE.TIMES",
         "215 list of active.times follows\r\ncomp.lang.c 1600000000 me\r\n"
         "alt.test 1700000000 me\r\nmisc.moderated 1650000000 joe\r\n.\r\n"},
        {"a file line that is a dot cannot end the answer", "LIST SUBSCRIPTIONS",
         "215 list of default group subscriptions follow\r\ncomp.lang.c\r\n..\r\n..hidden\r\n"
         "alt.test\r\n.\r\n"},
        {"xgtitle by a wildcard, case kept", "XGTITLE *.c",
         "282 list follows\r\ncomp.lang.c\tThe C language\r\n.\r\n"},
        {"xgtitle without a match", "XGTITLE COMP.*", "282 list follows\r\n.\r\n"},
    };
    run(cases, sizeof cases / sizeof cases[0]);
    std::string fmt = answer("LIST OVERVIEW.FMT");
    // The first 35 bytes are the status line, 25 with its line end, and "Subject:" with its own,
    // 10. Only the start and the end are compared, so the fields in between are not fixed by this
    // test.
    EXPECT_EQ(fmt.substr(0, 35), "215 information follows\r\nSubject:\r\n") << fmt;
    EXPECT_EQ(fmt.substr(fmt.size() - 3), ".\r\n") << fmt;
}

TEST_F(Listing, MissingListsAnswer503) {
    // With no files given there is no active.dat, so the group table is empty. LIST then still
    // succeeds with an empty list, while LIST NEWSGROUPS answers 503.
    start({});
    const std::string subscrip = peer->conf.dir.file("subscrip.dat");
    // The reply names the file's full path, which differs with each work directory, so it is built
    // here. The string is declared before the table because the table keeps its c_str().
    const std::string missing_subscrip = "503 list not available {" + subscrip + "} \r\n";
    const Case cases[] = {
        {"no active.times", "LIST ACTIVE.TIMES",
         "503 That list is not available at this site, sorry.\r\n"},
        {"no groups at all", "LIST NEWSGROUPS",
         "503 That list is not available at this site, sorry.\r\n"},
        {"no subscription list", "LIST SUBSCRIPTIONS", missing_subscrip.c_str()},
        {"an empty table lists nothing", "LIST", "215 list of newsgroups follows\r\n.\r\n"},
    };
    run(cases, sizeof cases / sizeof cases[0]);
    // The new setting takes effect on the connection that is already open. The refusal is the same
    // 501 that an unknown kind of LIST gets.
    peer->conf.write("XOVER_DISABLE true\n");
    EXPECT_EQ(answer("LIST OVERVIEW.FMT"),
              "501 command syntax error (or un-implemented option)\r\n");
}

// misc.moderated, the last group of the table, is not readable: every list
// leaves it out and still ends with exactly one ".".
TEST_F(Listing, GroupsTheClientMayNotReadAreLeftOut) {
    // The last field of the rule limits reading to comp.* and alt.*, which leaves misc.moderated
    // out.
    start3("10.0.0.1:rp:::comp.*,alt.*\n");
    const Case cases[] = {
        {"all groups", "LIST",
         "215 list of newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n.\r\n"},
        {"by pattern", "LIST ACTIVE *",
         "215 list active *\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n.\r\n"},
        {"named alone: as if it did not exist", "LIST ACTIVE misc.moderated",
         "503 newsgroup not found\r\n"},
        {"titles", "LIST NEWSGROUPS",
         "215 list of newsgroup names follow\r\ncomp.lang.c\tThe C language\r\n.\r\n"},
        {"xgtitle", "XGTITLE *", "282 list follows\r\ncomp.lang.c\tThe C language\r\n.\r\n"},
        {"creation times", "LIST ACTIVE.TIMES",
         "215 list of active.times follows\r\ncomp.lang.c 1600000000 me\r\n"
         "alt.test 1700000000 me\r\n.\r\n"},
        {"new groups", "NEWGROUPS 200101 000000 GMT",
         "231 list of new newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n.\r\n"},
        {"new articles: one readable group of a cross-post is enough",
         "NEWNEWS * 200101 000000 GMT",
         "230 list of new articles by message-id follows\r\n<a@x>\r\n<b@x>\r\n.\r\n"},
    };
    // <a@x> is in misc.moderated first and in alt.test second, so it is listed only if the check
    // goes on past an unreadable group. <c@x> is in misc.moderated alone and must be missing.
    peer->conf.put("history.dat", hline("<a@x>", 1600000000, "misc.moderated/1 alt.test/2") +
                                      hline("<b@x>", 1650000000, "comp.lang.c/2") +
                                      hline("<c@x>", 1700000000, "misc.moderated/3"));
    run(cases, sizeof cases / sizeof cases[0]);
    peer->conf.write("HISTORY " + peer->conf.dir.path + "\nAUTH_SHOWPROT true\n");
    // Five line ends are the status line, three groups and the final dot; without the setting the
    // same command gives four.
    EXPECT_EQ(count(answer("LIST"), "\r\n"), 5u) << "AUTH_SHOWPROT shows every group";
    EXPECT_EQ(answer("LIST ACTIVE misc.moderated"),
              "215 list active misc.moderated\r\nmisc.moderated 50 2 m\r\n.\r\n");
}

TEST_F(Listing, PlaceholderRulesShowInTheLines) {
    struct Row {
        const char *why, *settings, *list, *xactive;
    };
    // The numbers follow from alt.test's marks 9 and 5. With a placeholder the list runs from 4 to
    // 9 and the count is 6; without one it runs from 5 to 9 and the count is 5.
    const Row rows[] = {
        {"placeholder shown below an unfetched group", "", "alt.test 9 4 y\r\n",
         "alt.test 9 4 y 6\r\n"},
        {"CACHEDALL: every group counts as fetched", "CACHEDALL true\n", "alt.test 9 5 y\r\n",
         "alt.test 9 5 y 5\r\n"},
        {"CACHED_HIDE: no placeholders", "CACHED_HIDE true\n", "alt.test 9 5 y\r\n",
         "alt.test 9 5 y 5\r\n"},
    };
    start3();
    for (const Row &r : rows) {
        // The group table is loaded once, before the loop, so the setting written here is what
        // changes from row to row.
        peer->conf.write("HISTORY " + peer->conf.dir.path + "\n" + r.settings);
        EXPECT_EQ(answer("LIST ACTIVE alt.test"),
                  std::string("215 list active alt.test\r\n") + r.list + ".\r\n")
            << r.why;
        EXPECT_EQ(answer("LIST XACTIVE alt.test"),
                  std::string("215 list active alt.test\r\n") + r.xactive + ".\r\n")
            << r.why;
    }
}

// A table of 40000 groups: every list over it answers in several steps, each
// group exactly once and in table order, then one ".", and a command sent
// behind the list is answered after it.
TEST_F(Listing, LongListsStreamInSteps) {
    const int kGroups = 40000;
    std::string active = "VOPAL V4.0\n", times, names;
    for (int i = 0; i < kGroups; i++) {
        // The groups are marked fetched, so no placeholder shifts their low mark. The creation
        // times start in September 2020, later than the date the NEWGROUPS row asks for, so that
        // row expects the whole table too.
        std::string name = "big.g" + std::to_string(i);
        active += name + " 10 2 y c 0 0 10 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
        times += name + " " + std::to_string(1600000000 + i) + " me\n";
        names += name + "\tGroup " + std::to_string(i) + "\n";
    }
    start({{"active.dat", active}, {"active.times", times}, {"active.names", names}},
          "10.0.0.1:rp:::*\n", "", kGroups + 5000);
    struct Row {
        const char *command, *head, *first, *last;
    };
    // The XACTIVE rows expect 10, the count held in the record; the marks 2 to 10 alone would span
    // nine numbers.
    const Row rows[] = {
        {"LIST", "215 list of newsgroups follows\r\n", "big.g0 10 2 y\r\n",
         "big.g39999 10 2 y\r\n"},
        {"LIST ACTIVE big.*", "215 list active big.*\r\n", "big.g0 10 2 y\r\n",
         "big.g39999 10 2 y\r\n"},
        {"LIST XACTIVE big.*", "215 list active big.*\r\n", "big.g0 10 2 y 10\r\n",
         "big.g39999 10 2 y 10\r\n"},
        {"LIST NEWSGROUPS", "215 list of newsgroup names follow\r\n", "big.g0\tGroup 0\r\n",
         "big.g39999\tGroup 39999\r\n"},
        {"XGTITLE big.*", "282 list follows\r\n", "big.g0\tGroup 0\r\n",
         "big.g39999\tGroup 39999\r\n"},
        {"LIST ACTIVE.TIMES", "215 list of active.times follows\r\n", "big.g0 1600000000 me\r\n",
         "big.g39999 1600039999 me\r\n"},
        {"NEWGROUPS 200101 000000 GMT", "231 list of new newsgroups follows\r\n",
         "big.g0 10 2 y\r\n", "big.g39999 10 2 y\r\n"},
    };
    for (const Row &r : rows) {
        std::string out = answer(std::string(r.command) + "\r\nDATE");
        std::string first = std::string(r.head) + r.first;
        ASSERT_EQ(out.substr(0, first.size()), first) << r.command;
        // The three extra line ends belong to the status line, the final dot and the reply to
        // DATE, so 40003 in all. A group left out or sent twice between two steps would change the
        // number.
        EXPECT_EQ(count(out, "\r\n"), static_cast<size_t>(kGroups) + 3) << r.command;
        // The leading line end makes the last group's name start a line, and "111 " directly after
        // the dot shows that DATE waited for the list to finish.
        size_t end = out.find(std::string("\r\n") + r.last + ".\r\n111 ");
        EXPECT_NE(end, std::string::npos) << r.command << ": the last line, one \".\", then DATE";
        EXPECT_EQ(count(out, "\r\n.\r\n"), 1u) << r.command;
        EXPECT_GE(steps, 2) << r.command << ": at least three steps";
    }
}

// Creation times with long creator fields, 3.8 MB within the first 15000
// lines: more than a channel's output queue may hold. The list arrives
// whole, and the connection goes on.
TEST_F(Listing, LongCreationTimesLinesArriveWhole) {
    const int kLines = 16000;
    const std::string creator(230, 'c');
    std::string times, want = "215 list of active.times follows\r\n";
    for (int i = 0; i < kLines; i++) {
        // A line with a five-digit number takes 254 bytes in the answer: 10 for the name, 10 for
        // the time, 230 for the creator, two blanks and the line end. 16000 lines come to about 4
        // MB.
        std::string l = "big.g" + std::to_string(i) + " " + std::to_string(1600000000 + i) + " " +
                        creator;
        times += l + "\n";
        want += l + "\r\n";
    }
    want += ".\r\n";
    // Only active.times is given, so the group table is empty. The lines are expected all the
    // same: this list is read from the file and does not need its groups to be in the table.
    start({{"active.times", times}});
    // If the queue limit were ever raised above this size, the test would say so here instead of
    // passing without reaching the limit.
    ASSERT_GT(want.size(), static_cast<size_t>(max_strbf()));
    std::string out = answer("LIST ACTIVE.TIMES\r\nDATE");
    // This has to be an ASSERT: the substr below throws when the answer is shorter than the
    // expected list.
    ASSERT_GE(out.size(), want.size() + 4) << "the answer stopped after " << out.size() << " bytes";
    // The texts are compared inside EXPECT_TRUE so that a failure does not print megabytes of
    // list.
    EXPECT_TRUE(out.compare(0, want.size(), want) == 0) << "the list differs";
    EXPECT_EQ(out.substr(want.size(), 4), "111 ") << "the connection goes on";
}

// The usage limits count each LIST step's lines at 30 bytes, in units of 100
// bytes, to the area the access rule gave the connection.
TEST_F(Listing, ListChargesEveryLineItWrote) {
    const int kGroups = 20000;  // two steps of lines, each a whole number of units
    std::string active = "VOPAL V4.0\n";
    for (int i = 0; i < kGroups; i++)
        active += "u.g" + std::to_string(i) + " 10 2 y c 0 0 10 0 0 0 " + std::to_string(i + 1) +
                  " 0 0\n";
    start({{"active.dat", active}}, "10.0.0.1:rp:::*:area=listarea\n", "", kGroups + 5000);
    // The start value -1 cannot be taken for a result: the checks below expect one connection and
    // 0 units.
    int units = -1, connections = -1;
    ml_get_current("listarea", &units, &connections);
    ASSERT_EQ(connections, 1) << "the rule registers the connection under its area";
    EXPECT_EQ(units, 0);
    answer("LIST");
    // steps leaves out the first step, so 1 already means two. The charge below then covers a step
    // in the middle of the list as well as the last one.
    ASSERT_GE(steps, 1) << "the list took more than one step";
    ml_get_current("listarea", &units, &connections);
    // 20000 lines at 30 bytes are 600000 bytes, or 6000 units of 100.
    EXPECT_EQ(units, 30 * kGroups / 100) << "30 bytes counted per line, the last step too";
    peer->conf.write("HISTORY " + peer->conf.dir.path + "\nML_DISABLE true\n");
    answer("LIST");
    // A separate variable that starts at -1, so a call that stored nothing could not pass as an
    // unchanged charge.
    int after = -1;
    ml_get_current("listarea", &after, &connections);
    EXPECT_EQ(after, units) << "ML_DISABLE: nothing charged";
}

TEST_F(Listing, NewgroupsByDateAndDistribution) {
    start3();
    // The creation times are 13 September 2020, 15 April 2022 05:20 and 14 November 2023, in UTC.
    // 220415 020000 is therefore 3 hours 20 minutes before misc.moderated was created. The year
    // 2040 is 2208988800, above the signed 32-bit limit of 2147483647; a date cut to that size
    // would turn negative and list every group.
    const Case cases[] = {
        {"every group created since", "NEWGROUPS 200101 000000 GMT",
         "231 list of new newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n"
         "misc.moderated 50 2 m\r\n.\r\n"},
        {"an older entry behind a newer one is not new", "NEWGROUPS 20230101 000000 GMT",
         "231 list of new newsgroups follows\r\nalt.test 9 4 y\r\n.\r\n"},
        {"just before a creation", "NEWGROUPS 220415 020000 GMT",
         "231 list of new newsgroups follows\r\nalt.test 9 4 y\r\nmisc.moderated 50 2 m\r\n.\r\n"},
        {"after the last creation", "NEWGROUPS 240101 000000 GMT",
         "231 list of new newsgroups follows\r\n.\r\n"},
        {"a date past 32-bit creation times", "NEWGROUPS 400101 000000 GMT",
         "231 list of new newsgroups follows\r\n.\r\n"},
        {"one hierarchy", "NEWGROUPS 200101 000000 GMT <comp>",
         "231 list of new newsgroups follows\r\ncomp.lang.c 120 100 y\r\n.\r\n"},
        {"distributions without GMT", "NEWGROUPS 200101 000000 <misc,alt>",
         "231 list of new newsgroups follows\r\nalt.test 9 4 y\r\nmisc.moderated 50 2 m\r\n.\r\n"},
        {"a hierarchy that only ends like one", "NEWGROUPS 200101 000000 GMT <xcomp>",
         "231 list of new newsgroups follows\r\n.\r\n"},
        {"an invalid date lists from the start", "NEWGROUPS 650101 000000",
         "231 list of new newsgroups follows\r\ncomp.lang.c 120 100 y\r\nalt.test 9 4 y\r\n"
         "misc.moderated 50 2 m\r\n.\r\n"},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Listing, NewnewsFromHistory) {
    start3();
    // <b@x> is in two groups: it may appear once only, and it still counts for "*,!comp.*" because
    // alt.test matches. <gone@x> has no group left and must not appear, although it is the newest
    // line.
    peer->conf.put("history.dat", hline("<a@x>", 1600000000, "comp.lang.c/1") +
                                      hline("<b@x>", 1650000000, "alt.test/6 comp.lang.c/2") +
                                      hline("<c@x>", 1700000000, "misc.moderated/3") +
                                      hline("<gone@x>", 1700000001, ""));
    const Case cases[] = {
        {"every article since", "NEWNEWS * 200101 000000 GMT",
         "230 list of new articles by message-id follows\r\n<a@x>\r\n<b@x>\r\n<c@x>\r\n.\r\n"},
        {"a cross-post is listed once", "NEWNEWS comp.* 200101 000000 GMT",
         "230 list of new articles by message-id follows\r\n<a@x>\r\n<b@x>\r\n.\r\n"},
        {"four-digit year", "NEWNEWS * 20220101 000000 GMT",
         "230 list of new articles by message-id follows\r\n<b@x>\r\n<c@x>\r\n.\r\n"},
        {"two-digit year, local time", "NEWNEWS * 220101 000000",
         "230 list of new articles by message-id follows\r\n<b@x>\r\n<c@x>\r\n.\r\n"},
        {"negated patterns", "NEWNEWS *,!comp.* 200101 000000 GMT",
         "230 list of new articles by message-id follows\r\n<b@x>\r\n<c@x>\r\n.\r\n"},
        {"nothing newer", "NEWNEWS * 300101 000000 GMT",
         "230 list of new articles by message-id follows\r\n.\r\n"},
        {"a date before 1971 lists from the start", "NEWNEWS misc.* 690101 000000",
         "230 list of new articles by message-id follows\r\n<c@x>\r\n.\r\n"},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(Listing, NewnewsSwitches) {
    start3("10.0.0.1:rp:::*\n", "NO_NEWNEWS true\n");
    // The refusal is still a 230 with an empty list and its final dot, so a client that waits for
    // a list gets a complete one.
    EXPECT_EQ(answer("NEWNEWS * 200101 000000"),
              "230 newnews disabled by admin, empty list follows \r\n.\r\n");
    peer->conf.write("HISTORY " + peer->conf.dir.path + "\nNEWNEWS_USERS 10.9.*,*.example\n");
    std::string refused = std::string("230 newnews disabled by admin for (") +
                          chan_getipname(peer->ch) + ") \r\n.\r\n";
    EXPECT_EQ(answer("NEWNEWS * 200101 000000"), refused);
    peer->conf.write("HISTORY " + peer->conf.dir.path + "\nNEWNEWS_USERS 10.9.*,10.0.0.*\n");
    EXPECT_EQ(answer("NEWNEWS * 200101 000000"),
              "230 list of new articles by message-id follows\r\n.\r\n")
        << "the address may match instead of the host name";
    peer->conf.write("HISTORY " + peer->conf.dir.path + "\nCACHE_ONNEWNEWS true\n");
    int g = group_find("alt.test");
    // The group has to start out unfetched, or the check after the command would prove nothing.
    ASSERT_FALSE(group_iscachedreal(g));
    // The reply is ignored; what counts is the effect on alt.test, which is named in full and not
    // by a wildcard.
    answer("NEWNEWS comp.*,alt.test 200101 000000");
    EXPECT_TRUE(group_iscachedreal(g)) << "a group named in the patterns is kept fetched";
    EXPECT_EQ(group_getlife(g), 10);
}

// 20000 history lines, every other one in a wanted group: the answer takes
// several steps and lists each wanted id once, in history order.
TEST_F(Listing, NewnewsAcrossStepsListsEachArticleOnce) {
    start3();
    std::string hist, want = "230 list of new articles by message-id follows\r\n";
    for (int i = 0; i < 20000; i++) {
        std::string mid = "<" + std::to_string(i) + "@x>";
        // Odd lines go to alt.test and even ones to comp.lang.c, so 10000 ids are wanted. An id
        // lost or repeated where one step hands over to the next makes the texts differ.
        hist += hline(mid, 1600000000 + i, i % 2 ? "alt.test/1" : "comp.lang.c/1");
        if (i % 2 == 0) want += mid + "\r\n";
    }
    peer->conf.put("history.dat", hist);
    EXPECT_EQ(answer("NEWNEWS comp.* 200101 000000 GMT"), want + ".\r\n");
    EXPECT_GT(steps, 1);
}

// The same over a history kept in pages whose newest page starts at 4 GB
// (the page before it is made sparse here): every step resumes at the offset
// the last one stopped at, which no 32-bit number holds; cut to 32 bits it
// would point into the oldest page, whose ids are older than the date.
TEST_F(Listing, NewnewsAcrossStepsInAPagePast4GB) {
    start3();
    const std::string dir = peer->conf.dir.path + "/";
    peer->conf.write("HISTORY " + dir + "\nHISTORY_PAGE_SIZE 100000000\n");
    std::string oldest, newest, want = "230 list of new articles by message-id follows\r\n";
    for (int i = 0; i < 20000; i++) {
        std::string mid = "<" + std::to_string(i) + "@x>";
        // The oldest page's ids start with "<old", the text answer() is told to stop at, so a step
        // that resumed in the wrong page is noticed at once.
        oldest += hline("<old" + std::to_string(i) + "@x>", 1600000000 + i, "comp.lang.c/1");
        newest += hline(mid, 1700000000 + i, i % 2 ? "alt.test/1" : "comp.lang.c/1");
        if (i % 2 == 0 && i > 0) want += mid + "\r\n";
    }
    peer->conf.put("hist0000.dat", oldest);
    // Empty for now; the truncate below gives this page its length once the history is open.
    peer->conf.put("hist0001.dat", "");
    peer->conf.put("hist0002.dat", newest);
    std::string ord;
    for (int page = 0; page < 256; page++) {
        // hist.ord gets 256 ranks of four bytes, low byte first, 1024 bytes in all. Pages 0 to 2
        // have ranks 1 to 3 and the rest -1. Rank 2 is written as 02 00 00 00 and -1 as four ff
        // bytes; the cast to unsigned keeps the shift from dragging the sign along.
        int32_t rank = page < 3 ? page + 1 : -1;
        for (int b = 0; b < 4; b++) ord += static_cast<char>(static_cast<uint32_t>(rank) >> (8 * b) & 0xff);
    }
    peer->conf.put("hist.ord", ord);
    ASSERT_EQ(hist_init(), 1);
    // The first two pages together must be exactly 4 GB. The oldest page's 20000 lines take
    // 1008890 bytes, so this one gets 4294967296 - 1008890 = 4293958406. The newest page then
    // starts at 2^32, which is 0 when cut to 32 bits.
    const long long sparse = (1LL << 32) - static_cast<long long>(oldest.size());
    ASSERT_EQ(truncate((dir + "hist0001.dat").c_str(), sparse), 0);
    // The newest page's first second: the search reads no older page.
    EXPECT_EQ(answer("NEWNEWS comp.* 20231114 221320 GMT", "<old"), want + ".\r\n");
    EXPECT_GT(steps, 1);
    hist_close();
}

TEST(NntpTime, DateArguments) {
    setenv("TZ", "UTC", 1);
    tzset();
    // nntp_time takes the GMT_FIX setting into account, so a configuration is set up first, here
    // one without it.
    ServerConf conf;
    struct Row {
        const char *why, *text;
        int gmt;
        time_t want;
    };
    // The last ten digits are month, day, hour, minute and second; what stands before them is the
    // year, two to four digits long. 099 is 1900 + 99 = 1999 and 105 is 2005. 12:34:56 adds 45296
    // seconds, and hour 26 runs on into the next day. A refused text gives 0, and for NEWGROUPS
    // and NEWNEWS that means listing from the start.
    const Row rows[] = {
        {"two-digit year", "990101000000", 1, 915148800},
        {"four-digit year", "19990101000000", 1, 915148800},
        {"three-digit year counts from 1900", "0990101000000", 1, 915148800},
        {"two digits below 50 are this century", "050101000000", 1, 1104537600},
        {"four digits this century", "20050101000000", 1, 1104537600},
        {"three digits this century", "1050101000000", 1, 1104537600},
        {"local time under UTC", "990101000000", 0, 915148800},
        {"time of day", "990101123456", 1, 915148800 + 12 * 3600 + 34 * 60 + 56},
        {"last year taken", "400101000000", 1, 2208988800},
        {"year after 2040", "410101000000", 1, 0},
        {"1970 is too early", "700101000000", 1, 0},
        {"four-digit year too early", "19600101000000", 1, 0},
        {"hour 26 still taken", "990101260000", 1, 915148800 + 26 * 3600},
        {"hour 27", "990101270000", 1, 0},
        {"minute 62", "990101006200", 1, 0},
        {"second 62", "990101000062", 1, 0},
        {"no time of day", "990101", 1, 0},
        {"letters", "99a101000000", 1, 0},
        {"a sign", "99-101000000", 1, 0},
        {"empty", "", 1, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(nntp_time(r.text, r.gmt), r.want) << r.why;
    EXPECT_EQ(nntp_time(nullptr, 0), 0);
}

TEST(NntpTime, GmtFixShiftsGmtDatesOnly) {
    setenv("TZ", "UTC", 1);
    tzset();
    ServerConf conf("GMT_FIX -3600\n");
    // The fix is added to the result: 915148800 - 3600 = 915145200. The same text read as local
    // time stays as it was.
    EXPECT_EQ(nntp_time("990101000000", 1), 915148800 - 3600);
    EXPECT_EQ(nntp_time("990101000000", 0), 915148800);
}

TEST(DistMatch, Distributions) {
    struct Row {
        const char *why, *dists, *group;
        int want;
    };
    // The hierarchy is the part of the name before the first dot, and it must match a whole entry:
    // neither xcomp nor compx counts as comp. Nothing given, empty or null, passes each group, but
    // "<>" is a list without entries and passes none.
    const Row rows[] = {
        {"none given passes all", "", "comp.lang.c", 1},
        {"null passes all", nullptr, "comp.lang.c", 1},
        {"the group's hierarchy", "<comp>", "comp.lang.c", 1},
        {"another hierarchy", "<comp>", "news.admin", 0},
        {"last of a list", "<comp,news>", "news.admin", 1},
        {"first of a list", "<comp,news>", "comp.lang.c", 1},
        {"a name that ends like the hierarchy", "<xcomp>", "comp.lang.c", 0},
        {"a hierarchy that starts like it", "<comp>", "compx.foo", 0},
        {"a group without a dot", "<control>", "control", 1},
        {"without angle brackets", "comp,news", "news.admin", 1},
        {"empty brackets pass nothing", "<>", "comp.lang.c", 0},
    };
    for (const Row &r : rows) EXPECT_EQ(dist_match(r.dists, r.group), r.want) << r.why;
    // One matching group in the list is enough: news.admin fails, comp.lang.c passes.
    EXPECT_EQ(dist_matchlist("<comp>", "news.admin,comp.lang.c"), 1);
    // The empty name between the two commas matches nothing and does not upset the rest of the
    // list.
    EXPECT_EQ(dist_matchlist("<comp>", "news.admin,,alt.test"), 0);
    // With no groups to check, a given distribution fails.
    EXPECT_EQ(dist_matchlist("<comp>", ""), 0);
    EXPECT_EQ(dist_matchlist("", "alt.test"), 1);
}

}  // namespace
