// vrobot_test.cpp: the mail-to-news robot's options, its header rewrite, its
// reading of the mail and the numbering of its files.
#include "tools/vrobot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

// Checks the robot from its options to its stored files, mostly by calling its steps one at a
// time. parse turns a word list into RobotOpts, munge passes a mail and those options through
// article_munge, and has_line looks for one whole line in the result. The reading tests feed
// article_read from memory, and the storing tests let article_send and article_save number files
// in a temporary folder. The last tests run vrobot_main as a whole, at the end in many processes
// at once that share one folder, counter and log.
RobotOpts parse(std::vector<std::string> words) {
    words.insert(words.begin(), "vrobot");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    RobotOpts o;
    vrobot_args(static_cast<int>(argv.size()), argv.data(), &o);
    return o;
}

// Returns the rewritten article; ok and orig are optional, so a test passes only what it checks.
// save_original starts at 0, so orig reads 0 unless article_munge sets it.
std::string munge(const RobotOpts &o, const std::string &mail, int *ok = nullptr, int *orig = nullptr) {
    std::string out;
    int save_original = 0;
    int r = article_munge(o, mail, &out, &save_original);
    if (ok) *ok = r;
    if (orig) *orig = save_original;
    return out;
}

// The CR LF put in front lets the first line match like any other. Since the line must also end in
// CR LF, a longer line with the same beginning does not count.
bool has_line(const std::string &text, const std::string &line) {
    return ("\r\n" + text).find("\r\n" + line + "\r\n") != std::string::npos;
}

// These options share their first letters. If -dotstuff were taken for -dir, it would swallow the
// next word as its value, and the folder would become "-dir".
TEST(VrobotArgs, OptionsAreTakenByTheirOwnPrefixes) {
    RobotOpts o = parse({"-dotstuff", "-dir", "/d", "-admin", "adm@x", "-any", "-ap", "appr", "-g", "a.b",
                         "-mungeid", "-subject", "none"});
    EXPECT_EQ(o.dotstuff, 1) << "-dotstuff is not -dir";
    EXPECT_EQ(o.dir, "/d");
    EXPECT_EQ(o.admin, "adm@x") << "-admin is not -ap";
    EXPECT_EQ(o.any, 1) << "-any is not -ap";
    EXPECT_EQ(o.approved, "appr");
    EXPECT_EQ(o.mungeid, 1);
    EXPECT_EQ(o.subject, "none");
}

// The group ends at the "@", so neither the host nor the Bcc text after the line end gets into it.
TEST(VrobotArgs, AnyTakesTheGroupFromTheLocalPartOfTo) {
    setenv("TO", "local.list@lists.example\r\nBcc: x", 1);
    RobotOpts o = parse({"-dir", "/d", "-any"});
    EXPECT_EQ(o.group, "local.list");
}

// Without the cut, the text after the line end would become a header line of its own in the
// article. With FROM unset, a fixed text takes its place.
TEST(VrobotArgs, FromDefaultsToTheEnvironmentCutAtALineEnd) {
    setenv("FROM", "gate@example\nX-Evil: 1", 1);
    EXPECT_EQ(parse({"-dir", "/d"}).from, "gate@example");
    unsetenv("FROM");
    EXPECT_EQ(parse({"-dir", "/d"}).from, "add_from_switch_to_vrobot");
}

// The envelope line, Received with its continuation, To and the mail's own Newsgroups are dropped,
// and so is the second subject, although its case differs. Subject and Message-ID keep their
// places, From and the new lines follow them, and the body line that starts with a dot gets a
// second one.
TEST(VrobotMunge, RewritesHeadersForNews) {
    RobotOpts o = parse({"-dir", "/d", "-g", "local.list", "-admin", "adm@example", "-from", "gw@example"});
    std::string out = munge(o,
                            "From someone Mon Jan 1\n"
                            "Received: by mx\n"
                            "\tcontinued received\n"
                            "From: Some One <one@example>\n"
                            "To: list@example\n"
                            "Newsgroups: other.group\n"
                            "Subject: Hello\n"
                            "subject: again\n"
                            "Message-ID: <m1@example>\n"
                            "\n"
                            ".dotted line\n"
                            "body\n");
    const char *want =
        "Subject: Hello\r\n"
        "Message-ID: <m1@example>\r\n"
        "From: Some One <one@example>\r\n"
        "Newsgroups: local.list\r\n"
        "X-Gateway-Administrator: adm@example\r\n"
        "X-Gateway-From: gw@example\r\n"
        "\r\n"
        "..dotted line\r\n"
        "body\r\n";
    EXPECT_EQ(out, want);
}

// opts are added to the options common to all cases, whose group is local.list; mid_line is the
// complete header line put into the mail.
struct MidCase {
    const char *why;
    std::vector<std::string> opts;
    const char *mid_line;
    const char *want;  // the Message-ID line of the result
};
const MidCase kMidCases[] = {
    {"a word without @ gets @vposter", {}, "Message-ID: abc123", "Message-ID: <abc123@vposter>"},
    {"an id without brackets is bracketed", {}, "Message-ID: abc@host", "Message-ID: <abc@host>"},
    {"a proper id stays", {}, "Message-ID: <abc@host>", "Message-ID: <abc@host>"},
    {"-mungeid gives a new form", {"-mungeid"}, "Message-ID: <abc@host>", "Message-ID: <abc@host.vrobot>"},
    {"-mungeid leaves vposter ids", {"-mungeid"}, "Message-ID: <abc@vposter>", "Message-ID: <abc@vposter>"},
    {"-fixcross adds the group", {"-fixcross"}, "Message-ID: <abc@host>", "Message-ID: <abc@host.local.list>"},
    {"-fixcross leaves an id with the group", {"-fixcross"}, "Message-ID: <abc@local.list>",
     "Message-ID: <abc@local.list>"},
};

TEST(VrobotMunge, MessageIdForms) {
    for (const MidCase &c : kMidCases) {
        std::vector<std::string> words = {"-dir", "/d", "-g", "local.list"};
        words.insert(words.end(), c.opts.begin(), c.opts.end());
        std::string out = munge(parse(words), std::string("Subject: s\n") + c.mid_line + "\n\nbody\n");
        EXPECT_TRUE(has_line(out, c.want)) << c.why << "\n" << out;
        // The first and the last match are the same only if there is just one. Both searches would
        // also agree if there were none, which the check above rules out.
        EXPECT_EQ(out.find("Message-ID:"), out.rfind("Message-ID:")) << c.why << ": one Message-ID line";
    }
}

// In-Reply-To alone becomes References. Next to an existing References its id is appended, after
// the folded line has been joined with single spaces, unless the id is already in the list.
TEST(VrobotMunge, InReplyToBecomesReferences) {
    RobotOpts o = parse({"-dir", "/d", "-g", "g"});
    EXPECT_TRUE(has_line(munge(o, "In-Reply-To: <p@x>\n\nb\n"), "References: <p@x>"));
    std::string both = munge(o, "References: <a@x>\n <b@x>\nIn-Reply-To: <p@x>\n\nb\n");
    EXPECT_TRUE(has_line(both, "References: <a@x> <b@x> <p@x>")) << both;
    std::string contained = munge(o, "References: <a@x> <p@x>\nIn-Reply-To: <p@x>\n\nb\n");
    EXPECT_TRUE(has_line(contained, "References: <a@x> <p@x>")) << contained;
    RobotOpts ignore = parse({"-dir", "/d", "-g", "g", "-ignore_inreplyto"});
    EXPECT_EQ(munge(ignore, "In-Reply-To: <p@x>\n\nb\n").find("References:"), std::string::npos);
}

// A result of 0 means the mail is not to be posted, and orig tells whether it should be saved as
// it was read. With -name, only a gateway line that contains that name is a loop, so other@else
// passes.
TEST(VrobotMunge, RefusesControlMessagesAndLoops) {
    int ok = -1, orig = -1;
    munge(parse({"-dir", "/d", "-g", "g"}), "Control: cancel <x@y>\n\nb\n", &ok, &orig);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(orig, 1) << "a control message is saved as it was read";
    munge(parse({"-dir", "/d", "-g", "g"}), "X-Gateway-From: any@x\n\nb\n", &ok, &orig);
    EXPECT_EQ(ok, 0) << "without -name every gateway line is a loop";
    EXPECT_EQ(orig, 0);
    munge(parse({"-dir", "/d", "-g", "g", "-name", "MyGate"}), "X-Gateway-From: list@mygate.example\n\nb\n", &ok);
    EXPECT_EQ(ok, 0) << "the gateway name matches whatever its case";
    munge(parse({"-dir", "/d", "-g", "g", "-name", "mygate"}), "X-Gateway-From: other@else\n\nb\n", &ok);
    EXPECT_EQ(ok, 1);
}

TEST(VrobotMunge, MissingSubjectAndDotstuffedInput) {
    RobotOpts o = parse({"-dir", "/d", "-g", "g", "-dotstuff", "-subject", "Digest"});
    std::string out = munge(o, "From: a@b\n\n..kept as sent\n");
    EXPECT_TRUE(has_line(out, "Subject: Digest"));
    EXPECT_TRUE(has_line(out, "..kept as sent")) << "transfer-form input is not stuffed twice";
    // This mail ends without a blank line after its header, and the added headers must still
    // appear.
    std::string headers_only = munge(parse({"-dir", "/d", "-g", "g"}), "Subject: s\n");
    EXPECT_TRUE(has_line(headers_only, "Newsgroups: g")) << headers_only;
}

// CR LF, a lone CR and a lone LF each end a line and come out as LF, and the last line gets the
// end it lacks. The trace file keeps the bytes as they came.
TEST(VrobotRead, LineEndsAndTheDotEnd) {
    testutil::TempDir d;
    std::string raw = "a\r\nb\rc\nd";
    FILE *f = fmemopen(raw.data(), raw.size(), "r");
    RobotOpts o;
    o.trace = d.file("trace");
    std::string text;
    ASSERT_EQ(article_read(f, o, 0, &text), 1);
    fclose(f);
    EXPECT_EQ(text, "a\nb\nc\nd\n");
    EXPECT_EQ(testutil::read_file(d.file("trace")), raw);
    std::string dotted = "a\n.\nafter\n";
    f = fmemopen(dotted.data(), dotted.size(), "r");
    // Emptied so that nothing from the first read can satisfy the check on the second.
    text.clear();
    o.trace.clear();
    // With 1 as the third argument a line holding only a dot ends the mail, so "after" is not
    // read.
    article_read(f, o, 1, &text);
    fclose(f);
    EXPECT_EQ(text, "a\n");
}

// The counter says 4, so 5 is tried first; news_5.itm exists and is left alone, and the article
// becomes news_6.itm with the counter at 6. Failure files draw on the same counter, hence
// fail_7.dud.
TEST(VrobotStore, NumbersSkipFilesAlreadyThere) {
    testutil::TempDir d;
    RobotOpts o = parse({"-dir", d.path, "-g", "local.list"});
    vrobot_log_open(o);
    testutil::write_file(d.file("upto.cnt"), "4\n");
    testutil::write_file(d.file("news_5.itm"), "older\r\n");
    ASSERT_EQ(article_send(o, "new\r\n"), 1);
    EXPECT_EQ(testutil::read_file(d.file("news_6.itm")), "new\r\n");
    EXPECT_EQ(testutil::read_file(d.file("news_5.itm")), "older\r\n");
    EXPECT_EQ(testutil::read_file(d.file("upto.cnt")), "6\n");
    ASSERT_EQ(article_save(o, "bad\n"), 1);
    EXPECT_EQ(testutil::read_file(d.file("fail_7.dud")), "bad\n");
    EXPECT_NE(testutil::read_file(d.file("local_list.log")).find("Saving article to file {"), std::string::npos);
}

TEST(VrobotStore, AnArticleThatCannotBeWrittenBecomesNoFile) {
    testutil::TempDir d;
    // The folder does not exist, so the article cannot be written, and neither can the failure
    // file that would otherwise hold it.
    RobotOpts o = parse({"-dir", d.file("missing"), "-g", "g"});
    EXPECT_EQ(article_send(o, "x\r\n"), -1) << "neither an article nor a failure file";
    // The mail system must keep a mail that is in no file, not take it as delivered.
    testutil::write_file(d.file("mail"), "Subject: s\n\nbody\n");
    std::vector<std::string> words = {"vrobot", "-dir", d.file("missing"), "-g", "g", "-file", d.file("mail")};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    // 75 is EX_TEMPFAIL of sysexits.h, which tells a mail system to keep the mail and try again
    // later.
    EXPECT_EQ(vrobot_main(static_cast<int>(argv.size()), argv.data()), 75);
}

// The mail system runs one robot per mail, many at once: each mail must
// end up in exactly one whole article file, and a run that says it is done
// must have put it there.
TEST(VrobotStore, ParallelRunsKeepEveryMailInExactlyOneFile) {
    // Three rounds of 30 processes deliver 90 mails, each with its own number in the subject, so a
    // lost, doubled or mixed mail can be told by name.
    testutil::TempDir d;
    constexpr int kRuns = 30, kRounds = 3;
    // A long body keeps the writes of runs that overlap in the air together.
    const std::string body(200000, 'x');
    for (int i = 0; i < kRuns * kRounds; i++)
        testutil::write_file(d.file("mail" + std::to_string(i)),
                             "From: a@example.test\nSubject: mail " + std::to_string(i) + "\n\n" + body + "\n");
    // The output has a folder of its own, so the scan below does not meet the input mails.
    mkdir(d.file("out").c_str(), 0755);
    for (int round = 0; round < kRounds; round++) {
        std::vector<pid_t> pids;
        for (int r = 0; r < kRuns; r++) {
            // Numbers run on through the rounds: run 5 of round 2 takes mail 2 * 30 + 5 = 65.
            std::string mail = d.file("mail" + std::to_string(round * kRuns + r));
            pid_t pid = fork();
            if (pid == 0) {
                std::vector<std::string> words = {"vrobot", "-dir", d.file("out"), "-g", "local.list", "-file", mail};
                std::vector<char *> argv;
                for (std::string &w : words) argv.push_back(w.data());
                argv.push_back(nullptr);
                // argc is taken from words and so leaves out the closing null pointer. _exit ends
                // the child without running the exit handlers or flushing the output buffers it
                // inherited from the test program.
                _exit(vrobot_main(static_cast<int>(words.size()), argv.data()));
            }
            pids.push_back(pid);
        }
        // Waiting for the whole round means the next one starts with the counter and files this
        // one left behind.
        for (pid_t pid : pids) {
            int st = -1;
            waitpid(pid, &st, 0);
            // A child killed by a signal fails here too, and so does a waitpid that leaves st at
            // -1.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
    }
    std::map<std::string, int> seen;
    std::vector<std::string> strays;
    DIR *dir = opendir(d.file("out").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        // The counter and the log belong in the folder; any other name that is not news_*.itm is a
        // stray, such as a failure file or a leftover working file.
        if (name == "." || name == ".." || name == "upto.cnt" || name == "local_list.log") continue;
        if (name.rfind("news_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".itm") {
            strays.push_back(name);
            continue;
        }
        std::string text = testutil::read_file(d.file("out/" + name));
        size_t at = text.find("Subject: mail ");
        ASSERT_NE(at, std::string::npos) << name;
        // The key is the whole subject line, so "mail 1" is not confused with "mail 10".
        std::string subject = text.substr(at, text.find("\r\n", at) - at);
        seen[subject]++;
        // The blank line before the body and the CR LF after it make a cut or interleaved body
        // fail.
        EXPECT_NE(text.find("\r\n\r\n" + body + "\r\n"), std::string::npos) << name << " is whole";
    }
    closedir(dir);
    EXPECT_TRUE(strays.empty()) << strays.size() << " other files, the first " << (strays.empty() ? "" : strays[0]);
    // Looking up a subject that was never stored creates a count of 0, so a lost mail fails here
    // just as one stored twice does.
    for (int i = 0; i < kRuns * kRounds; i++)
        EXPECT_EQ(seen["Subject: mail " + std::to_string(i)], 1) << "mail " << i;
    std::string log = testutil::read_file(d.file("out/local_list.log"));
    int done = 0;
    // at++ steps past the start of the match just counted; without it find would return the same
    // place for ever.
    for (size_t at = 0; (at = log.find("Message processed successfully", at)) != std::string::npos; at++) done++;
    // One success line per mail: a run that reported success twice, or stored its mail without
    // saying so, would change the total of 90.
    EXPECT_EQ(done, kRuns * kRounds);
    EXPECT_EQ(log.find("Couldn't create"), std::string::npos);
}

}  // namespace
