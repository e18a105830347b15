// Tests of the log: line shapes, levels, topics, the ignore list, rotation
// and generations, the fetch and spawn logs and the recent-refusals list.
#include "lib/emsg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/hooks.h"
#include "tests/lib/hooks.h"
#include "tests/lib/logtest.h"

using logtest::Site;
using logtest::unstamped;
using logtest::unstamped_lines;

namespace {

// Writes one info line and returns the last line of the main log unstamped.
std::string last_main_line(Site &site, const std::string &file = "vopal.log") {
    // Closing puts lines that are still buffered into the file before it is read. The next message
    // opens the log again, so a test may call this between messages.
    emsg_close();
    auto lines = unstamped_lines(site.read(file));
    return lines.empty() ? "<none>" : lines.back();
}

}  // namespace

TEST(EmsgLine, ShapeByChannelAndLevel) {
    Site site;
    // Most tests here switch off the rotation at the first message, so that one file holds all
    // they wrote.
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    struct Case {
        const char *why;
        int channel;
        // A lambda without captures converts to a plain function pointer, which lets each row
        // carry its own logging call.
        void (*call)();
        const char *want;
    };
    const Case kCases[] = {
        {"channel before the main loop sets one is 0", 0, [] { imsg("init: up\n"); },
         " 0:info: init: up\n"},
        {"channel number and level name", 7, [] { imsg("nntp: hello\n"); },
         " 7:info: nntp: hello\n"},
        {"no channel leaves two blanks", -1, [] { imsg("nntp: none\n"); }, "  :info: nntp: none\n"},
        {"error level name", 12, [] { emsg("db: broken\n"); }, " 12:error: db: broken\n"},
        {"warn level name", 3, [] { wmsg("feed: slow\n"); }, " 3:warn: feed: slow\n"},
        {"outside text passed as an argument stays text", 1,
         [] { imsg("%s", "nntp: 100%s %n done\n"); }, " 1:info: nntp: 100%s %n done\n"},
    };
    for (const Case &c : kCases) {
        // The file grows from row to row, so each row sets its channel and then compares the last
        // line alone.
        echan_set(c.channel);
        c.call();
        EXPECT_EQ(last_main_line(site), c.want) << c.why;
    }
}

TEST(EmsgLine, StampIsDayAndTimeOfCtime) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    time_t before = time(nullptr);
    // An error line is written without first raising the level.
    emsg("x: y\n");
    emsg_close();
    std::string line = site.read("vopal.log");
    char ct[32];
    ctime_r(&before, ct);
    // Compare the day-of-month part; the seconds may have moved on.
    EXPECT_EQ(line.substr(0, 3), std::string(ct + 8, 3));
    // The stamp is ctime's text from its day of the month on: "Wed Jun 30 21:49:08 1993" gives "30
    // 21:49:08", which puts the colons at 5 and 8.
    EXPECT_EQ(line[5], ':');
    EXPECT_EQ(line[8], ':');
}

TEST(EmsgLine, OneFileShowsProcessAndNeverRotatesInASlave) {
    Site site;
    // A limit of 2 would have rotated the file several times during the lines below if this
    // process were allowed to do so.
    site.settings("LOG_ONEFILE true\nDEBUG_ROTATE 2\n");
    testutil::write_file(site.log("vopal.log"), "old line\n");
    // The arguments are the expire flag and the slave number. The number shows up as "s2" in each
    // line, since the file's name cannot tell the processes apart.
    emsg_set_process(0, 2);
    debug_lvl_set(D_INFO);
    echan_set(7);
    for (int i = 0; i < 5; i++) imsg("nntp: line %d\n", i);
    echan_set(-1);
    imsg("nntp: unowned\n");
    emsg_close();
    auto lines = logtest::lines_of(site.read("vopal.log"));
    // One old line, five in the loop and one without a channel make 7. ASSERT ends the test here
    // when there are fewer, before lines[6] is read.
    ASSERT_EQ(lines.size(), 7u) << "a slave sharing the files must not rotate them";
    EXPECT_EQ(lines[0], "old line\n");
    EXPECT_EQ(unstamped(lines[1]), " s2 7:info: nntp: line 0\n");
    EXPECT_EQ(unstamped(lines[6]), " s2 :info: nntp: unowned\n");
    // Neither an older generation nor a file of the slave's own may appear.
    EXPECT_FALSE(site.exists("vopal2.log"));
    EXPECT_FALSE(site.exists("vopal.log_2"));
}

TEST(EmsgLine, LongTextsAreCut) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    struct Case {
        const char *why;
        size_t len;  // characters before the line feed
        std::string want_text;
    };
    // The limit is 200 characters with the line feed, counted from after the level name: the
    // stamp, channel and level are not part of it. A cut text still ends in a line feed, so the
    // next message starts on a line of its own.
    const Case kCases[] = {
        {"200 characters with the line feed stay whole", 199, std::string(199, 'a') + "\n"},
        {"201 characters are cut to 199 and a line feed", 200, std::string(199, 'a') + "\n"},
        {"250 characters are cut to 199 and a line feed", 249, std::string(199, 'a') + "\n"},
        {"a text past the format buffer is cut too", 5000, std::string(199, 'a') + "\n"},
    };
    for (const Case &c : kCases) {
        std::string text(c.len, 'a');
        imsg("%s\n", text.c_str());
        EXPECT_EQ(last_main_line(site), " 0:info: " + c.want_text) << c.why;
    }
}

TEST(EmsgLine, OverlongFormatLogsFatalLineFirst) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    std::string huge(13000, 'b');
    // The text is too long for the buffer it is formatted in, which is reported as an error of its
    // own. The message itself still follows, cut as usual: "big: " takes 5 of the 199 characters
    // and leaves 194.
    imsg("big: %s\n", huge.c_str());
    emsg_close();
    auto lines = unstamped_lines(site.read("vopal.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " 0:error: FATAL, IMSG ERROR TOO LONG\n");
    EXPECT_EQ(lines[1], " 0:info: big: " + std::string(194, 'b') + "\n");
}

TEST(EmsgLevel, EachCallWritesFromItsLevelToItsFiles) {
    struct Case {
        const char *why;
        int level;
        const char *extra;
        void (*call)();
        bool in_main, in_in, in_out;
    };
    // The silent rows mark where each call starts: emsg is written at D_ERROR, wmsg and outmsg
    // need D_WARN, and imsg, inmsg and fimsg need D_INFO. The settings choose only the files, not
    // whether the level lets a line through.
    const Case kCases[] = {
        {"imsg is silent at warn", D_WARN, "", [] { imsg("a: b\n"); }, false, false, false},
        {"outmsg is written at warn", D_WARN, "", [] { outmsg("a: b\n"); }, true, false, true},
        {"outmsg with LOG_OUT_ONLY skips the main log", D_WARN, "LOG_OUT_ONLY true\n",
         [] { outmsg("a: b\n"); }, false, false, true},
        {"outmsg with LOG_NO_OUT skips vopal.out", D_WARN, "LOG_NO_OUT true\n",
         [] { outmsg("a: b\n"); }, true, false, false},
        {"outmsg is silent at error", D_ERROR, "", [] { outmsg("a: b\n"); }, false, false, false},
        {"inmsg at info goes to vopal.in only", D_INFO, "", [] { inmsg("a: b\n"); }, false, true,
         false},
        {"inmsg with LOG_INLINE also reaches the main log", D_INFO, "LOG_INLINE true\n",
         [] { inmsg("a: b\n"); }, true, true, false},
        {"inmsg with LOG_NO_IN skips vopal.in", D_INFO, "LOG_NO_IN true\nLOG_INLINE true\n",
         [] { inmsg("a: b\n"); }, true, false, false},
        {"inmsg is silent at warn", D_WARN, "", [] { inmsg("a: b\n"); }, false, false, false},
        {"wmsg is silent at error", D_ERROR, "", [] { wmsg("a: b\n"); }, false, false, false},
        {"emsg is written at error", D_ERROR, "", [] { emsg("a: b\n"); }, true, false, false},
        {"fimsg is silent at warn", D_WARN, "", [] { fimsg("a: b\n"); }, false, false, false},
        {"imsgf is written at info", D_INFO, "", [] { imsgf("a: b\n"); }, true, false, false},
    };
    // File names are fixed at the first line, so every row shares one site.
    Site site;
    for (const Case &c : kCases) {
        // The files must be closed before they are unlinked: a file still open would go on taking
        // lines after its name is gone, and the next row would find nothing.
        emsg_close();
        for (const char *name : {"vopal.log", "vopal.in", "vopal.out"})
            unlink(site.log(name).c_str());
        // Each row gives its whole settings text again, so that a switch such as LOG_OUT_ONLY does
        // not carry over to the next row.
        site.settings(std::string("LOG_ROTATE_NOSTART true\n") + c.extra);
        debug_lvl_set(c.level);
        c.call();
        emsg_close();
        EXPECT_EQ(!site.read("vopal.log").empty(), c.in_main) << c.why;
        EXPECT_EQ(!site.read("vopal.in").empty(), c.in_in) << c.why;
        EXPECT_EQ(!site.read("vopal.out").empty(), c.in_out) << c.why;
    }
}

TEST(EmsgLevel, TrafficLinesAreNamedInAndOut) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    echan_set(4);
    inmsg("ihave: <a@b>\n");
    outmsg("feed: sent\n");
    emsg_close();
    // Traffic files carry "in" and "out" where the main log has the level name. at(0) throws on an
    // empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(unstamped_lines(site.read("vopal.in")).at(0), " 4:in: ihave: <a@b>\n");
    EXPECT_EQ(unstamped_lines(site.read("vopal.out")).at(0), " 4:out: feed: sent\n");
}

TEST(EmsgLevel, RaisingTheLevelAtRunTimeTakesEffect) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_ERROR);
    // Below its level a line is dropped, not held back: it does not appear once the level is
    // raised.
    wmsgf("feed: before\n");
    debug_lvl_set(D_WARN);
    wmsgf("feed: after\n");
    // wmsgf flushes: the line is in the file without closing it.
    auto lines = unstamped_lines(site.read("vopal.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " 0:warn: feed: after\n");
    debug_lvl_set(99);
    EXPECT_EQ(debug_lvl_get(), D_WARN) << "an unknown level leaves the level alone";
}

TEST(EmsgLevel, ErrorsAndFlushLevelReachTheFileAtOnce) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    emsg("db: at once\n");
    // Read without emsg_close on purpose: a line still in the buffer would not be found.
    EXPECT_NE(site.read("vopal.log").find("db: at once"), std::string::npos);
    // At this level information lines too are flushed one by one, which otherwise only errors and
    // the calls made for it do here.
    debug_lvl_set(D_FLUSH);
    imsg("db: also at once\n");
    EXPECT_NE(site.read("vopal.log").find("db: also at once"), std::string::npos);
    EXPECT_TRUE(is_debug());
}

TEST(EmsgLevel, FilemsgAddsTheSystemError) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // errno is set directly before each call, because any library call in between may change it.
    errno = ENOENT;
    // filemsg writes two lines, the message and then the system's text for errno. fimsg writes one
    // and puts that text in parentheses before the message.
    filemsg("file: cannot open %s\n", "/x/y");
    errno = EACCES;
    fimsg("file: odd\n");  // silent at level error
    debug_lvl_set(D_INFO);
    errno = EACCES;
    fimsg("file: odd\n");
    emsg_close();
    auto lines = unstamped_lines(site.read("vopal.log"));
    // Two lines from filemsg and one from the second fimsg; the first fimsg adds none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], " 0:error: file: cannot open /x/y\n");
    EXPECT_EQ(lines[1], " 0:error: file: No such file or directory \n");
    EXPECT_EQ(lines[2], " 0:info: (Permission denied) file: odd\n");
}

TEST(EmsgTopics, DebugLinesNeedTheirTopicInTheList) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    // The last two topics have 14 and 15 letters. With its colon the first just fits the 15
    // characters searched; the second is listed too, yet never matches, because its colon is
    // character 16.
    debug_str_set("feed:,hist:,abcdefghijklmn:,abcdefghijklmno:");
    struct Case {
        const char *why;
        void (*call)();
        bool written;
    };
    // The topic is taken from the formatted text, not from the format, so "%s: looked up" with
    // "hist" counts as hist. The colon is part of the comparison, which keeps "feedx:" from
    // passing as "feed:".
    const Case kCases[] = {
        {"listed topic", [] { dmsg("feed: offered\n"); }, true},
        {"topic that only starts like a listed one", [] { dmsg("feedx: offered\n"); }, false},
        {"no colon in the first 15 characters", [] { dmsg("averyverylongword: x\n"); }, false},
        {"no colon at all", [] { dmsg("plain text\n"); }, false},
        {"colon as the 15th character", [] { dmsg("abcdefghijklmn: x\n"); }, true},
        {"colon as the 16th character", [] { dmsg("abcdefghijklmno: x\n"); }, false},
        {"topic made by the format's argument", [] { dmsg("%s: looked up\n", "hist"); }, true},
        {"unlisted topic made by an argument", [] { dmsg("%s: x\n", "group"); }, false},
    };
    for (const Case &c : kCases) {
        // Each row also runs at D_INFO, where even a listed topic must stay silent.
        for (int level : {D_INFO, D_DEBUG}) {
            debug_lvl_set(level);
            emsg_close();
            // The log is closed before both size readings, so the difference is just what this
            // call wrote.
            size_t before = site.read("vopal.log").size();
            c.call();
            emsg_close();
            bool grew = site.read("vopal.log").size() > before;
            EXPECT_EQ(grew, c.written && level == D_DEBUG) << c.why << " at level " << level;
        }
    }
    // The row after this one names an unlisted topic, so the hist line must still be the last in
    // the file.
    EXPECT_EQ(last_main_line(site), " 0:debug: hist: looked up\n");
}

TEST(EmsgIgnore, IgnoredWordsReachNoFileAndNoWatcher) {
    Site site;
    // The list is split at commas, so ",," yields an empty word, and an empty word is found in any
    // text.
    site.settings("LOG_ROTATE_NOSTART true\nLOG_IGNORE noisy,,chatter\n");
    debug_lvl_set(D_INFO);
    imsg("feed: kept\n");
    // Watchers are counted as well as files: an ignored line must leave the count as it was.
    int seen = hook_sendlog_count;
    EXPECT_EQ(unstamped(hook_sendlog_last), " 0:info: feed: kept\n") << "watchers get the line";
    imsg("feed: a noisy peer\n");
    // An ignored word silences even an error, the level that gets through at every setting used
    // here.
    emsg("feed: more chatter\n");
    EXPECT_EQ(hook_sendlog_count, seen);
    imsg("feed: Noisy differs in case\n");
    emsg_close();
    auto lines = unstamped_lines(site.read("vopal.log"));
    ASSERT_EQ(lines.size(), 2u) << "an empty word in the list must not silence every line";
    EXPECT_EQ(lines[1], " 0:info: feed: Noisy differs in case\n");
}

TEST(EmsgFiles, LogFilesOffWritesNothing) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_FILES false\n");
    // An error is used because the level alone would let it through; only LOG_FILES holds it back.
    emsg("db: nowhere\n");
    emsg_close();
    EXPECT_FALSE(site.exists("vopal.log"));
}

TEST(EmsgFiles, NamesFollowTheProcessKind) {
    struct Case {
        const char *why;
        int expire, number;
        const char *extra;
        const char *main_name, *in_name;
    };
    // A slave's number is added after the whole name, as in "vopal.log_3". An expire process
    // changes the main log's name but not that of the traffic log.
    const Case kCases[] = {
        {"single server", 0, 0, "", "vopal.log", "vopal.in"},
        {"expire process", 1, 0, "", "expire.log", "vopal.in"},
        {"slave of a set", 0, 3, "", "vopal.log_3", "vopal.in_3"},
        {"slave sharing one set of files", 0, 3, "LOG_ONEFILE true\n", "vopal.log", "vopal.in"},
    };
    for (const Case &c : kCases) {
        // The names are settled at the first line, so each row needs a site of its own, and
        // emsg_set_process has to come before the first message.
        Site site;
        site.settings(c.extra);
        emsg_set_process(c.expire, c.number);
        debug_lvl_set(D_INFO);
        emsg("a: b\n");
        inmsg("a: b\n");
        emsg_close();
        EXPECT_FALSE(site.read(c.main_name).empty()) << c.why;
        EXPECT_FALSE(site.read(c.in_name).empty()) << c.why;
    }
}

// Said once, not at every line: out of descriptors each line fails to open
// the file again, and standard output would take what the log could not.
TEST(EmsgFiles, UnopenableLogSaysSoOnStandardOutputOnce) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOGDIR " + site.dir.file("missing") + "\n");
    testing::internal::CaptureStdout();
    // Every one of the calls tries to open the file again, since none has succeeded before it.
    for (int i = 0; i < 1000; i++) emsg("db: lost\n");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string said = "Unable to open log file {" + site.dir.file("missing") + "/vopal.log} \n";
    size_t at = out.find(said);
    EXPECT_NE(at, std::string::npos) << out;
    // The second search starts one character after the first find, so only another copy of the
    // message can match.
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;
    // Guards against other output per line: 1000 calls printing even one character each would pass
    // this limit.
    EXPECT_LT(out.size(), 400u) << out;
}

TEST(EmsgFiles, CopiesToAgainAndPostLogs) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_AGAIN true\n");
    debug_lvl_set(D_INFO);
    emsg("db: twice\n");
    inmsg("post: before\n");
    // Only lines logged while the switch is on are copied to the post log, so a caller must switch
    // it off again when its work for the poster ends.
    inmsg_setpost(1);
    inmsg("post: local\n");
    inmsg_setpost(0);
    inmsg("post: after\n");
    emsg_close();
    // LOG_AGAIN sends the line to again.log as well.
    EXPECT_NE(site.read("again.log").find("db: twice"), std::string::npos);
    auto post = unstamped_lines(site.read("vopal_post.log"));
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0], " 0:in: post: local\n");
}

TEST(EmsgRotate, SplitsNamesIntoGenerations) {
    struct Case {
        const char *live, *second;
    };
    // The generation number goes before the extension, and a one-digit slave number stays at the
    // end. With a two-digit slave number the shape differs: "vopal.log_12" becomes
    // "vopal.log2.12". Code that looks for old logs must know both shapes.
    const Case kCases[] = {
        {"vopal.log", "vopal2.log"},       {"vopal.in", "vopal2.in"},
        {"vopal.out", "vopal2.out"},       {"expire.log", "expire2.log"},
        {"vopal.in_3", "vopal2.in_3"},     {"vopal.log_3", "vopal2.log_3"},
        {"vopal.log_12", "vopal.log2.12"}, {"vopal.out_12", "vopal.out2.12"},
    };
    Site site;
    site.settings();
    for (const Case &c : kCases) {
        testutil::write_file(site.log(c.live), "gen1\n");
        emsg_rotate_file(site.log(c.live).c_str());
        // The file is moved, not copied, so its live name is free until the next message makes it
        // anew.
        EXPECT_FALSE(site.exists(c.live)) << c.live;
        EXPECT_EQ(site.read(c.second), "gen1\n") << c.live;
    }
}

TEST(EmsgRotate, KeepsLogCountGenerations) {
    Site site;
    // The count includes the live file: 3 means the live one and generations 2 and 3. Each
    // rotation shifts the older ones up first, so after five rounds gen5 is in vopal2.log, gen4 in
    // vopal3.log, and gen1 to gen3 are gone.
    site.settings("LOG_COUNT 3\n");
    for (int gen = 1; gen <= 5; gen++) {
        testutil::write_file(site.log("vopal.log"), "gen" + std::to_string(gen) + "\n");
        emsg_rotate_file(site.log("vopal.log").c_str());
    }
    EXPECT_FALSE(site.exists("vopal.log"));
    EXPECT_EQ(site.read("vopal2.log"), "gen5\n");
    EXPECT_EQ(site.read("vopal3.log"), "gen4\n");
    EXPECT_FALSE(site.exists("vopal4.log"));
}

TEST(EmsgRotate, AfterTheConfiguredLineCount) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nDEBUG_ROTATE 3\n");
    debug_lvl_set(D_INFO);
    for (int i = 1; i <= 3; i++) imsg("n: %d\n", i);
    emsg_close();
    EXPECT_FALSE(site.exists("vopal2.log")) << "three lines fit the limit";
    // The line count survives emsg_close. The fourth line finds the limit of 3 reached, so the
    // file is moved first and the line starts the new one.
    imsg("n: 4\n");
    emsg_close();
    EXPECT_EQ(unstamped_lines(site.read("vopal2.log")).size(), 3u);
    EXPECT_EQ(unstamped_lines(site.read("vopal.log")).at(0), " 0:info: n: 4\n");
    // Each later generation holds four lines: the count restarts at 0 after
    // the line that caused the rotation.
    for (int i = 5; i <= 24; i++) imsg("n: %d\n", i);
    emsg_close();
    EXPECT_FALSE(site.exists("vopal5.log")) << "LOG_COUNT defaults to 4 generations";
    auto oldest = unstamped_lines(site.read("vopal4.log"));
    ASSERT_EQ(oldest.size(), 4u);
    EXPECT_EQ(oldest[0], " 0:info: n: 12\n");
    EXPECT_EQ(unstamped_lines(site.read("vopal.log")).at(0), " 0:info: n: 24\n");
}

// Sender and write-behind threads log without the main mutex: lines from
// several threads, with rotations among them, must all arrive whole.
TEST(EmsgRotate, LinesFromManyThreadsArriveWholeAcrossRotations) {
    Site site;
    // 6 threads of 1500 lines make 9000, which at about 500 lines a file fill some 18 files. That
    // is well below LOG_COUNT 40, so no generation is dropped and the total can be checked
    // exactly.
    site.settings("LOG_ROTATE_NOSTART true\nDEBUG_ROTATE 500\nLOG_COUNT 40\n");
    debug_lvl_set(D_INFO);
    constexpr int kThreads = 6, kLines = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) imsg("t: thread %d line %d\n", t, i);
        });
    // All threads must be done before the log is closed, or a late line would open it again while
    // the files are being counted.
    for (std::thread &th : threads) th.join();
    emsg_close();
    size_t total = 0;
    for (const char *name : {"vopal.log"}) total += unstamped_lines(site.read(name)).size();
    for (int gen = 2; gen <= 40; gen++) {
        std::string name = "vopal" + std::to_string(gen) + ".log";
        for (const std::string &line : unstamped_lines(site.read(name))) {
            // rfind with position 0 looks only at the start of the line, so it tests the prefix. A
            // line torn or mixed with another would begin differently.
            ASSERT_EQ(line.rfind(" 0:info: t: thread ", 0), 0u) << line;
            total++;
        }
    }
    // A lost line, or two run together, would make the total smaller, and a split one would make
    // it larger.
    EXPECT_EQ(total, size_t(kThreads * kLines));
}

TEST(EmsgRotate, TrafficLogsHaveTheirOwnCounts) {
    Site site;
    // The third traffic line finds 2 lines counted and rotates vopal.in alone. The main log keeps
    // its own count and, with -1, never rotates.
    site.settings("LOG_ROTATE_NOSTART true\nDEBUG_ROTATE_IN 2\nDEBUG_ROTATE -1\n");
    debug_lvl_set(D_INFO);
    for (int i = 0; i < 3; i++) inmsg("ihave: %d\n", i);
    for (int i = 0; i < 3; i++) imsg("n: %d\n", i);
    emsg_close();
    EXPECT_EQ(unstamped_lines(site.read("vopal2.in")).size(), 2u);
    EXPECT_FALSE(site.exists("vopal2.log")) << "a negative count switches rotation off";
}

TEST(EmsgRotate, AtStartUnlessNoStart) {
    for (bool nostart : {false, true}) {
        Site site;
        site.settings(nostart ? "LOG_ROTATE_NOSTART true\n" : "");
        // The files must exist before the first message, because that message is what sets off the
        // rotation at start.
        testutil::write_file(site.log("vopal.log"), "last run\n");
        testutil::write_file(site.log("vopal.in"), "last run in\n");
        emsg("init: starting\n");
        emsg_close();
        std::string live = site.read("vopal.log");
        if (nostart) {
            // "last run" and its line feed are 9 characters: the old text is still at the front
            // and the new line was added after it.
            EXPECT_EQ(live.substr(0, 9), "last run\n");
            EXPECT_FALSE(site.exists("vopal2.log"));
        } else {
            EXPECT_EQ(site.read("vopal2.log"), "last run\n");
            // A message to the main log alone is enough to rotate the traffic log as well.
            EXPECT_EQ(site.read("vopal2.in"), "last run in\n");
            EXPECT_EQ(unstamped_lines(live).size(), 1u);
        }
    }
}

TEST(EmsgRotate, OnDemandRotatesAllThreeAndLogsIt) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    inmsg("in: one\n");
    outmsg("out: one\n");
    emsg_rotate();
    imsg("n: after\n");
    emsg_close();
    // The note about the call is written before the files are moved, so it ends the old generation
    // and does not begin the new one.
    EXPECT_NE(site.read("vopal2.log").find("emsg_rotate called"), std::string::npos);
    EXPECT_FALSE(site.read("vopal2.in").empty());
    EXPECT_FALSE(site.read("vopal2.out").empty());
    EXPECT_EQ(unstamped_lines(site.read("vopal.log")).at(0), " 0:info: n: after\n");
}

TEST(EmsgRotate, OneGenerationStartsTheLiveFileAfresh) {
    Site site;
    // With a single generation there is no name to move the old file to, so rotating removes it.
    site.settings("LOG_COUNT 1\n");
    testutil::write_file(site.log("vopal.log"), "old\n");
    emsg_rotate_file(site.log("vopal.log").c_str());
    EXPECT_FALSE(site.exists("vopal.log"));
    EXPECT_FALSE(site.exists("vopal2.log"));
}

TEST(EmsgOther, SuckLogIsRemovedPastItsLimit) {
    Site site;
    site.settings("SUCK_MAXLOG 100\n");
    sucklog("suck: first %d\n", 1);
    // This line alone, even when cut to 199 characters, takes the log past 100, and the file is
    // removed within the same call. The next call starts a new one.
    sucklog("%s\n", std::string(300, 'c').c_str());
    EXPECT_FALSE(site.exists("suck.log")) << "past SUCK_MAXLOG the file is dropped";
    sucklog("suck: fresh\n");
    emsg_close();
    EXPECT_TRUE(site.exists("suck.log"));
}

TEST(EmsgOther, SuckLogLinesAreStampedAndCut) {
    Site site;
    site.settings();
    sucklog("suck: group %s\n", "comp.lang.c");
    sucklog("%s\n", std::string(300, 'c').c_str());
    sucklog("suck: flushes when the second changes\n");
    // Lines stay buffered until a call finds that the second has changed. The sleep makes sure of
    // that, so the three lines above are in the file though nothing closed it.
    sleep(1);
    sucklog("suck: next second\n");
    auto lines = logtest::lines_of(site.read("suck.log"));
    // The fourth line may still be buffered, so only three are sure to be there.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(unstamped(lines[0]), " suck: group comp.lang.c\n");
    // The text is cut at the main log's length, but there is no channel or level name before it,
    // only the blank after the stamp.
    EXPECT_EQ(unstamped(lines[1]), " " + std::string(199, 'c') + "\n");
}

TEST(EmsgOther, SpawnLogLinesAndFailure) {
    Site site;
    site.settings();
    // The answer is 1 when the line was logged and 0 when the file could not be opened.
    EXPECT_EQ(log_spawn("About to vfork now %s\n", "/bin/true -x"), 1);
    std::string line = site.read("spawn.log");
    ASSERT_GT(line.size(), 19u);
    // This log carries the longer stamp of emsg_time, 19 characters with weekday and month, so it
    // is cut off here by length and not with unstamped.
    EXPECT_EQ(line.substr(0, 19), emsg_time());
    EXPECT_EQ(line.substr(19), " About to vfork now /bin/true -x\n");
    // The new directory counts from the next call on, without emsg_close in between.
    site.settings("LOGDIR " + site.dir.file("missing") + "\n");
    EXPECT_EQ(log_spawn("x\n"), 0);
}

TEST(EmsgOther, TimeTextIsCtimeCutTo19) {
    std::string t = emsg_time();
    ASSERT_EQ(t.size(), 19u);
    time_t now = time(nullptr);
    char ct[32];
    ctime_r(&now, ct);
    // The first 10 characters are weekday, month and day. The time after them may have moved on
    // between the two readings.
    EXPECT_EQ(t.substr(0, 10), std::string(ct, 10));
    // The clock counts from a day before its first use, in whole seconds.
    int ms = lib_msec();
    EXPECT_GE(ms, 86400000);
    EXPECT_LE(ms, 86402000);
    EXPECT_EQ(ms % 1000, 0);
}

TEST(EmsgOther, RecentRefusalsKeepTheLastThreeDistinct) {
    EXPECT_STREQ(get_recent(), "");
    status_recent("Refused connection %s", "a");
    status_recent("Refused connection %s", "a");
    EXPECT_STREQ(get_recent(), "Recent Connections Rejected\n  Refused connection a\n");
    status_recent("b");
    status_recent("c");
    status_recent("d");
    EXPECT_STREQ(get_recent(), "Recent Connections Rejected\n  b\n  c\n  d\n");
    // The list is b, c, d and the newest is d, so b is not taken for a repeat. It is added at the
    // end and pushes out the oldest entry, the earlier b, which leaves c, d, b.
    status_recent("b");
    EXPECT_STREQ(get_recent(), "Recent Connections Rejected\n  c\n  d\n  b\n")
        << "only a repeat of the newest is dropped";
}

// A program with a log of its own gets each call unformatted, before the
// level test, and the library writes no file for it.
namespace {
struct OwnLog {
    int kind, saved_errno;
    std::string text;
};
// The hook is a plain function pointer and can carry no state, so the lines are gathered here;
// each test step clears them first.
std::vector<OwnLog> own_lines;
// The text is formatted at once, since ap is good only until this function returns. The answer 42
// is one the library would hardly give by itself, so it shows whose result the caller gets.
int own_log(int kind, int saved_errno, const char *fmt, va_list ap) {
    char text[200];
    vsnprintf(text, sizeof text, fmt, ap);
    own_lines.push_back({kind, saved_errno, text});
    return 42;
}
}  // namespace

TEST(EmsgOwnLog, EveryCallReachesTheProgramsLogAndNoFile) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    own_lines.clear();
    // The braces set every other hook to null, so only log is taken over.
    LibHooks h{};
    h.log = own_log;
    lib_hooks_set(h);
    debug_lvl_set(D_ERROR);  // below every level but errors: the program decides, not the level
    struct Case {
        const char *why;
        void (*call)();
        int kind;
        const char *text;
    };
    const Case kCases[] = {
        {"error", [] { emsg("db: %s\n", "broken"); }, LK_EMSG, "db: broken\n"},
        {"warning", [] { wmsg("feed: slow\n"); }, LK_WMSG, "feed: slow\n"},
        {"flushed warning", [] { wmsgf("feed: %d\n", 3); }, LK_WMSGF, "feed: 3\n"},
        {"information below the level", [] { imsg("nntp: up\n"); }, LK_IMSG, "nntp: up\n"},
        {"debug without its topic", [] { dmsg("zzz: quiet\n"); }, LK_DMSG, "zzz: quiet\n"},
        {"traffic in", [] { inmsg("in: x\n"); }, LK_INMSG, "in: x\n"},
        {"traffic out", [] { outmsg("out: y\n"); }, LK_OUTMSG, "out: y\n"},
        {"information fimsg", [] { fimsg("file: %s\n", "gone"); }, LK_FIMSG, "file: gone\n"},
        {"a line of emsg_do as its level's kind", [] { emsg_do(D_WARN, "100% done\n"); }, LK_WMSG,
         "100% done\n"},
    };
    // The text given to emsg_do is not a format: the "% d" in "100% done" must arrive unchanged
    // even though own_log formats what it receives. The level passed along picks the kind, here
    // LK_WMSG for D_WARN.
    for (const Case &c : kCases) {
        own_lines.clear();
        c.call();
        ASSERT_EQ(own_lines.size(), 1u) << c.why;
        EXPECT_EQ(own_lines[0].kind, c.kind) << c.why;
        EXPECT_EQ(own_lines[0].text, c.text) << c.why;
    }
    own_lines.clear();
    errno = ENOENT;
    filemsg("file: %s\n", "missing");
    // The program gets one call and the errno value, where the library's own log would write two
    // lines.
    ASSERT_EQ(own_lines.size(), 1u);
    EXPECT_EQ(own_lines[0].kind, LK_FILEMSG);
    EXPECT_EQ(own_lines[0].saved_errno, ENOENT);  // the caller's errno, for the program's text
    EXPECT_EQ(imsgf("x\n"), 42);                  // imsgf answers what the program's log does
    sucklog("fetch: one\n");
    status_recent("refused %s", "1.2.3.4");
    // Closing writes out whatever was buffered, so a file missing after this was never written to.
    emsg_close();
    EXPECT_FALSE(site.exists("vopal.log"));
    EXPECT_FALSE(site.exists("suck.log"));
    // The call still reports success although no file is made, so a caller does not take the
    // program's own log for a failure.
    EXPECT_EQ(log_spawn("x\n"), 1);
    EXPECT_FALSE(site.exists("spawn.log"));
    EXPECT_STREQ(get_recent(), "");
    EXPECT_EQ(hook_sendlog_count, 0);  // nor does a line reach the log's watchers
}
