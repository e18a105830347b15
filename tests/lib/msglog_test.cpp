// Tests of the accept and reject log.
#include "lib/msglog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/lib/hooks.h"
#include "tests/lib/logtest.h"

using logtest::Site;
using logtest::unstamped_lines;

namespace {

// The source has to be set first: a new source clears id, group and length, so calling msg_from
// after the other three would lose them.
void announce() {
    msg_from("peer.example");
    msg_id("<1@x.example>");
    msg_group("comp.lang.c");
    msg_setlen(1234);
}

std::string last_in_line(const Site &site) {
    emsg_close();
    auto lines = unstamped_lines(site.read("vopal.in"));
    return lines.empty() ? "<none>" : lines.back();
}

}  // namespace

TEST(MsgLog, VerdictLinesCarryTheAnnouncedFields) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    // This is where the leading "5:" of the expected lines comes from; tests that leave it out
    // expect "0:".
    echan_set(5);
    announce();
    msg_ok("Item stored on local system");
    EXPECT_EQ(last_in_line(site),
              " 5:in: ok: Item stored on local system: peer.example: comp.lang.c: <1@x.example> "
              "1234\n");
    // CR and LF each turn into one blank, hence two blanks before "foo". The line also ends at the
    // id, without the 1234 that closed the accept line.
    msg_reject("Control item rejected {%.100s}", "newgroup\r\nfoo");
    EXPECT_EQ(last_in_line(site),
              " 5:in: reject: Control item rejected {newgroup  foo}: peer.example: comp.lang.c: "
              "<1@x.example>\n")
        << "a line break in the reason becomes blanks";
    EXPECT_STREQ(hook_seterr_last, "Control item rejected {newgroup  foo}");
    EXPECT_FALSE(site.exists("vopal.rej")) << "without LOG_REJ only vopal.in has rejections";
    EXPECT_EQ(site.read("vopal.log"), "") << "in-lines reach the main log only with LOG_INLINE";
}

TEST(MsgLog, OutsideFieldsAreNeverFormats) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_REJ true\n");
    debug_lvl_set(D_INFO);
    // Each field holds conversions that would read or write through absent arguments if the field
    // were used as a format, so the expected lines must repeat them unchanged.
    msg_from("%s%n.peer");
    msg_id("<%d%x@y>");
    msg_group("alt.%s");
    msg_reject("Faulty message ID format");
    EXPECT_EQ(last_in_line(site),
              " 0:in: reject: Faulty message ID format: %s%n.peer: alt.%s: <%d%x@y>\n");
    // Pushes the reject log to disk before it is read. Its line ends in 0 because no length was
    // announced.
    rej_flush();
    EXPECT_NE(site.read("vopal.rej").find("reject: Faulty message ID format: %s%n.peer: alt.%s: "
                                          "<%d%x@y> 0\n"),
              std::string::npos);
}

TEST(MsgLog, NewSourceClearsIdGroupAndLength) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_REJ true\n");
    debug_lvl_set(D_INFO);
    announce();
    // Changes the source alone. The cleared group and id keep their separators, so the line ends
    // in ": : ", and the reject log adds a length of 0.
    msg_from("other.example");
    msg_reject("No message id in headers");
    EXPECT_EQ(last_in_line(site), " 0:in: reject: No message id in headers: other.example: : \n");
    rej_flush();
    EXPECT_NE(site.read("vopal.rej").find(" reject: No message id in headers: other.example: :  0\n"),
              std::string::npos)
        << "the last article's length must not follow a new source into vopal.rej";
}

TEST(MsgLog, FieldsAndReasonsAreBounded) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_REJ true\n");
    debug_lvl_set(D_INFO);
    // The source is cut from 150 to 100 characters, the shown reason from 700 to 599 and the
    // rejection from 2000 to 599. The cut rejection also leaves an error in the main log.
    msg_from(std::string(150, 'p').c_str());
    msg_id("<x>");
    msg_show(std::string(700, 'r').c_str());
    EXPECT_EQ(strlen(msg_reason()), 599u);
    msg_reject("%s", std::string(2000, 'z').c_str());
    rej_flush();
    std::string rej = site.read("vopal.rej");
    EXPECT_NE(rej.find(" reject: " + std::string(599, 'z') + ": " + std::string(100, 'p') +
                       ": : <x> 0\n"),
              std::string::npos);
    emsg_close();
    EXPECT_NE(site.read("vopal.log").find(":error: fatal: msg_reject message too long\n"),
              std::string::npos);
}

TEST(MsgLog, RejectLogLines) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_REJ true\n");
    debug_lvl_set(D_ERROR);  // the reject log does not depend on the level
    announce();
    msg_reject("Article in history file");
    rej_flush();
    std::string rej = site.read("vopal.rej");
    // Checked first because substr(19) throws on a shorter string. The 19 characters skipped stand
    // before " reject:".
    ASSERT_GT(rej.size(), 19u);
    EXPECT_EQ(rej.substr(19),
              " reject: Article in history file: peer.example: comp.lang.c: <1@x.example> 1234\n");
    EXPECT_EQ(site.read("vopal.in"), "") << "at level error the in-line is not written";
}

TEST(MsgLog, RotationKeepsFourGenerations) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_REJ true\n");
    // Each file starts out holding its own name, so its text tells after a rotation where it came
    // from.
    for (const char *name : {"vopal.rej", "vopal2.rej", "vopal3.rej", "vopal4.rej"})
        testutil::write_file(site.log(name), std::string(name) + "\n");
    // Everything moves up one place: the text of vopal3.rej ends up in vopal4.rej and replaces
    // what was there.
    rej_rotate();
    EXPECT_FALSE(site.exists("vopal.rej"));
    EXPECT_EQ(site.read("vopal2.rej"), "vopal.rej\n");
    EXPECT_EQ(site.read("vopal3.rej"), "vopal2.rej\n");
    EXPECT_EQ(site.read("vopal4.rej"), "vopal3.rej\n");
    announce();
    msg_reject("Message is too old");
    rej_rotate();  // closes the open file before moving it
    EXPECT_NE(site.read("vopal2.rej").find("Message is too old"), std::string::npos);
}

TEST(MsgLog, UnopenableRejectLogIsReportedEachTime) {
    Site site;
    site.settings("LOG_ROTATE_NOSTART true\nLOG_REJ true\n");
    debug_lvl_set(D_INFO);
    // A directory of that name makes opening the log for append fail, even for root, whom
    // permission bits would not stop.
    mkdir(site.log("vopal.rej").c_str(), 0700);
    announce();
    msg_reject("Transfer permission denied");
    msg_reject("Transfer permission denied");
    emsg_close();
    std::string log = site.read("vopal.log");
    size_t first = log.find("Could not append to " + site.log("vopal.rej"));
    ASSERT_NE(first, std::string::npos) << log;
    // Searching on from first + 1 demands a second report, so a repeated failure must not be
    // silenced.
    EXPECT_NE(log.find("Could not append to", first + 1), std::string::npos);
    EXPECT_EQ(unstamped_lines(site.read("vopal.in")).size(), 2u) << "the in-log still gets them";
}
