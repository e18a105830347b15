// Tests of the usage report: its command line, which lines count, the key
// and detail chosen by each report kind and the order of each sort word.
#include "utils/use.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

// Runs vuse with args (file names included) and returns everything it printed.
std::string vuse(std::vector<std::string> args) {
    // vuse_main gets its arguments laid out as for main, with the program name first; an empty
    // list therefore arrives as argc 1.
    args.insert(args.begin(), "vuse");
    std::vector<char *> argv;
    // The pointers lead into the strings held by args, so args must not grow or change between
    // here and the call.
    for (std::string &a : args) argv.push_back(a.data());
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    // The status is expected to be 0 in every run, even after a command line mistake or an
    // unreadable file, so the tests tell the outcomes apart by the text alone.
    EXPECT_EQ(vuse_main(static_cast<int>(argv.size()), argv.data(), out), 0);
    // Closing the stream flushes it and brings buf and len up to date; they must not be read
    // before this.
    fclose(out);
    std::string text(buf, len);
    // The buffer of open_memstream belongs to the caller and stays allocated after fclose.
    free(buf);
    return text;
}

// One row of a table of runs. In the mistakes table out is the whole output; in the table of
// report kinds it is what follows the "Processing" line.
struct ArgCase {
    const char *why;
    std::vector<std::string> args;
    const char *out;
};

TEST(UsageReport, CommandLineMistakesEndBeforeAnyFile) {
    // None of the expected texts holds a "Processing" line, and the comparison is exact, so a run
    // that got as far as its file would fail. The rows also show that a missing word and an
    // unknown word after a qualifier give the same message.
    const ArgCase cases[] = {
        {"no arguments", {},
         "Usage: vuse -by\tuser|group|ip -sort bytes|reads|group|user -detail  u_9805*.log\n"},
        {"unknown qualifier", {"-by", "user", "-x", "u.log"}, "Unrecognized qualifier -x\n"},
        {"no -by", {"-sort", "bytes", "u.log"}, "You must specify -by user or group or ip\n"},
        {"-by word unknown", {"-by", "host", "-sort", "bytes", "u.log"},
         "You must specify -by user or group or ip\n"},
        {"no -sort", {"-by", "user", "u.log"}, "You must specify -sort byte or reads or group\n"},
        {"sort word in capitals", {"-by", "group", "-sort", "USER", "u.log"},
         "You must specify -sort byte or reads or group\n"},
        {"-sort without its word", {"-by", "group", "-sort"},
         "You must specify -sort byte or reads or group\n"},
    };
    for (const ArgCase &c : cases) EXPECT_EQ(vuse(c.args), c.out) << c.why;
}

// Two users, three groups, three addresses. Every column a case sorts by
// orders the keys differently from their names, and no two totals tie.
const char kLog[] =
    "20240301/08:00:00/zed/h3.example/comp.a/1/10000\n"
    "20240301/08:00:01/zed/h2.example/comp.a/2/10000\n"
    "20240301/08:00:02/zed/h1.example/comp.a/3/10000\n"
    "20240301/08:00:03/amy/h3.example/comp.m/4/1000\n"
    "20240301/08:00:04/amy/h2.example/comp.m/5/1000\n"
    "20240301/08:00:05/amy/h1.example/comp.z/6/1000\n"
    "20240301/08:00:06/amy/h1.example/comp.z/7/1000\n"
    "20240301/08:00:07/amy/h2.example/comp.m/8/1000\n"
    "20240301/08:00:08/amy/h1.example/comp.z/9/1000\n";

TEST(UsageReport, EachKindTotalsItsKeyAndSortsAscending) {
    TempDir dir;
    std::string log = dir.file("u_20240301.log");
    write_file(log, kLog);
    const std::string head = "Processing " + log + "\n";
    // The Users column counts addresses and not user names: comp.a was read by zed alone but from
    // h1, h2 and h3, so it shows 3. Bytes are divided by 1024 and rounded to the nearest: 30000
    // gives 29.3 and prints 29k, 3000 gives 2.93 and prints 3k, and h3's 10000 + 1000 gives 10.7
    // and prints 11k. The words "username", "users" and "grou" show that spellings other than the
    // plain ones are accepted, and the last row that -sort may come before -by. In the -detail row
    // comp.z precedes comp.m because amy's reads of it began and ended later.
    const ArgCase cases[] = {
        {"groups by distinct readers' addresses (-sort user)",
         {"-by", "group", "-sort", "user", log},
         "   Users    Items       Bytes Group\n"
         "       1        3          3k comp.z\n"
         "       2        3          3k comp.m\n"
         "       3        3         29k comp.a\n"},
        {"groups by name (-sort group)", {"-by", "group", "-sort", "group", log},
         "   Users    Items       Bytes Group\n"
         "       3        3         29k comp.a\n"
         "       2        3          3k comp.m\n"
         "       1        3          3k comp.z\n"},
        {"users by bytes, with the groups each read, newest first",
         {"-by", "user", "-sort", "bytes", "-detail", log},
         "  Groups    Items       Bytes User\n"
         "       2        6          6k amy\n"
         "                3          3k      comp.z\n"
         "                3          3k      comp.m\n"
         "       1        3         29k zed\n"
         "                3         29k      comp.a\n"},
        {"users by distinct groups (-sort grou)", {"-by", "user", "-sort", "grou", log},
         "  Groups    Items       Bytes User\n"
         "       1        3         29k zed\n"
         "       2        6          6k amy\n"},
        {"users by name (-sort user)", {"-by", "username", "-sort", "users", log},
         "  Groups    Items       Bytes User\n"
         "       2        6          6k amy\n"
         "       1        3         29k zed\n"},
        {"addresses by reads", {"-by", "ip", "-sort", "reads", log},
         "  Groups    Items       Bytes IP\n"
         "       2        2         11k h3.example\n"
         "       2        3         12k h2.example\n"
         "       2        4         13k h1.example\n"},
        {"addresses by name (-sort ip)", {"-sort", "ip", "-by", "ip", log},
         "  Groups    Items       Bytes IP\n"
         "       2        4         13k h1.example\n"
         "       2        3         12k h2.example\n"
         "       2        2         11k h3.example\n"},
    };
    // The "Processing" line names the temporary log, whose path is known only at run time, so it
    // is put in front here and kept out of the table.
    for (const ArgCase &c : cases) EXPECT_EQ(vuse(c.args), head + c.out) << c.why;
}

TEST(UsageReport, OnlyLinesOfExactlySevenFieldsCount) {
    TempDir dir;
    std::string log = dir.file("u.log");
    // Fields are split at each single '/', so two in a row enclose an empty field that still
    // counts. The lines with six and eight fields and the blank line are passed over silently; the
    // 150 slashes would make 151 fields and draw a message of their own.
    write_file(log,
               "20240301/08:00:00/ann/h1/comp.a/1/2048\n"  // counts
               "20240301/08:00:00/ann/h1/comp.a/2048\n"    // six fields
               "20240301/08:00:00/ann/h1/comp.a/1/2/2048\n"  // eight fields
               "20240301/08:00:00//h1/comp.a/1/1024\n"     // empty user: still seven
               "\n" +
                   std::string(150, '/') + "\n");
    // Only two lines are left: 2048 bytes for ann print as 2k and 1024 for the empty name as 1k.
    // The empty name sorts before "ann" and is printed as nothing after the blank. The message
    // comes before the table because it is written while the log is still being read.
    EXPECT_EQ(vuse({"-by", "user", "-sort", "user", log}),
              "Processing " + log +
                  "\n"
                  "Too many tokens in this header line\n"
                  "  Groups    Items       Bytes User\n"
                  "       1        1          1k \n"
                  "       1        1          2k ann\n");
}

TEST(UsageReport, UnreadableFileIsReportedAndTheOthersCounted) {
    TempDir dir;
    std::string log = dir.file("u.log");
    std::string missing = dir.file("u_missing.log");
    write_file(log, "20240301/08:00:00/ann/h1/comp.a/1/3000\n");
    // The missing file is named first, so the totals below it prove that the run went on to the
    // next one. 3000 bytes round to 3k.
    EXPECT_EQ(vuse({"-by", "group", "-sort", "bytes", missing, log}),
              "Processing " + missing + "\n" + missing +
                  ": No such file or directory\n"
                  "Processing " +
                  log +
                  "\n"
                  "   Users    Items       Bytes Group\n"
                  "       1        1          3k comp.a\n");
}

}  // namespace
