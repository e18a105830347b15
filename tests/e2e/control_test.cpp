// End-to-end tests of control messages: the built server on 127.0.0.1 with a
// control.conf, fed newgroup, rmgroup, checkgroups and cancel messages by
// IHAVE; each is carried out or refused as control.conf and the settings
// say, and the result is seen through GROUP, LIST ACTIVE, the logs and the
// answers to later offers.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/vopal_fixture.h"

namespace {
using e2e::Client;
using e2e::Server;

// The last line that applies wins, so the catch-all comes first.
const char kControlConf[] =
    "# verb:sender:groups:action\n"
    "all:*:*:log\n"
    "newgroup:*:comp.*|misc.*:doit\n"
    "newgroup:*@evil.example:*:drop\n"
    "rmgroup:*@admin.example:*:doit\n"
    "checkgroups:*@admin.example:comp.*:doit\n"
    "sendsys:*:*:drop\n";

using testutil::now_date;

// Fixture for one test: a server directory prepared with its settings, group list and control
// rules, plus one client connection. Build it, call up() once, then use the helpers; they all talk
// over the same connection, so each answer must be read in full before the next command is sent.
struct Ctl {
    Server s{"", "127.0.0.1:rpi:::*\n"};
    Client c;
    int n = 0;

    // Writes the files but does not start the server, which leaves a test free to change them
    // before up().
    explicit Ctl(const std::string &settings = "") {
        s.write_conf(settings);
        // Four groups to start from: three under comp, which the rules can touch, and one under
        // alt, for which there is only the catch-all line.
        testutil::write_file(s.dir.file("work/active.dat"),
                             "VOPAL V4.0\n"
                             "comp.lang.c 0 1 y c 0 30 0 0 0 0 1 0 0\n"
                             "comp.os.linux 0 1 y c 0 30 0 0 0 0 2 0 0\n"
                             "comp.old 0 1 y c 0 30 0 0 0 0 3 0 0\n"
                             "alt.test 0 1 y c 0 30 0 0 0 0 4 0 0\n");
        s.put("control.conf", kControlConf);
    }
    // The order matters: the port is used once the server runs, and the greeting is read here so
    // that it is not mistaken for the answer to the first command.
    bool up() { return s.up() && c.open(s.port) && c.line().substr(0, 3) == "200"; }

    // Offers one article; the final answer.
    std::string ihave(const std::string &mid, const std::string &text) {
        std::string r = c.ask("ihave " + mid);
        // Anything but 335 means the server does not want the article. Sending the text anyway
        // would have its lines read as commands.
        if (r.substr(0, 3) != "335") return r;
        // The text has to end in a line break so that the dot stands alone on its line. Dots at
        // the start of a line are not doubled, so no body passed in may contain such a line.
        c.send(text + ".\r\n");
        return c.line();
    }
    // A control message from sender, with the extra header lines and body.
    std::string control(const std::string &value, const std::string &from, const std::string &groups,
                        const std::string &extra = "", const std::string &body = "body\r\n",
                        const std::string &path = "peer.example!a!b!c") {
        std::string mid = "<ctl" + std::to_string(n++) + "@peer.example>";
        // extra must consist of whole header lines, each with its own line break, because the
        // blank line that ends the headers follows directly. With an empty extra the blank line
        // comes right after Control.
        std::string a = "Path: " + path + "\r\nFrom: " + from + "\r\nNewsgroups: " + groups +
                        "\r\nSubject: cmsg " + value + "\r\nMessage-ID: " + mid + "\r\nDate: " + now_date() +
                        "\r\nControl: " + value + "\r\n" + extra + "\r\n" + body;
        return ihave(mid, a);
    }
    std::string plain(const std::string &mid, const std::string &groups) {
        return ihave(mid, "Path: peer.example!x\r\nFrom: a@peer.example\r\nNewsgroups: " + groups +
                              "\r\nSubject: plain\r\nMessage-ID: " + mid + "\r\nDate: " + now_date() +
                              "\r\n\r\ntext\r\n");
    }
    std::string group(const std::string &name) { return c.ask("GROUP " + name); }
    // The answer has several lines, so it is read with block() rather than ask(). The group's
    // status flag ends its line, which is why callers search for " m" followed by the line break.
    std::string active(const std::string &name) {
        c.send("LIST ACTIVE " + name + "\r\n");
        return c.block();
    }
    bool logfile(const std::string &name) const { return access(s.dir.file("log/" + name).c_str(), F_OK) == 0; }
};

// Says only that the article was taken. Control messages that are logged, dropped or unapproved
// get it too, so each test must look elsewhere to see whether the action happened.
const std::string kOk = "235 article transferred ok\r\n";

TEST(ControlE2E, NewgroupFollowsTheLastMatchingLine) {
    Ctl t;
    ASSERT_TRUE(t.up()) << t.s.log();
    struct Case {
        const char *why, *value, *from, *extra;
        bool created;
    };
    // Traced through the rules: comp.new matches the catch-all and then the doit line, so it is
    // made. comp.evil matches those two and then the drop line for its sender, so it is not.
    // alt.new matches the catch-all alone.
    const Case cases[] = {
        {"allowed hierarchy, approved", "newgroup comp.new", "Admin <boss@admin.example>",
         "Approved: boss@admin.example\r\n", true},
        {"a later drop line wins", "newgroup comp.evil", "bad@evil.example", "Approved: bad@evil.example\r\n",
         false},
        {"the bar separates group patterns", "newgroup misc.new", "x@ok.example", "Approved: x@ok.example\r\n",
         true},
        {"no line for the hierarchy: only logged", "newgroup alt.new", "x@ok.example",
         "Approved: x@ok.example\r\n", false},
        {"not approved", "newgroup comp.unapproved", "x@ok.example", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(t.control(c.value, c.from, "comp.lang.c", c.extra), kOk) << c.why;
        // Skips the nine characters of "newgroup " to leave the group name. A flag after the name
        // in the table would end up in the GROUP command.
        std::string name = std::string(c.value).substr(9);
        EXPECT_EQ(t.group(name).substr(0, 3), c.created ? "211" : "411") << c.why;
    }
    EXPECT_TRUE(t.logfile("control_newgroup.doit"));
    EXPECT_TRUE(t.logfile("control_newgroup.log")) << "the all:...:log line applied to alt.new";
    EXPECT_NE(testutil::read_file(t.s.dir.file("log/control_newgroup.doit")).find("vopalctl newgroup comp.new y boss@admin.example"),
              std::string::npos);

    // Moderation changes through a newgroup for an existing group; the same flag again is ignored.
    EXPECT_EQ(t.control("newgroup comp.lang.c moderated", "x@ok.example", "comp.lang.c", "Approved: x@ok.example\r\n"), kOk);
    EXPECT_NE(t.active("comp.lang.c").find(" m\r\n"), std::string::npos) << t.active("comp.lang.c");
    EXPECT_EQ(t.control("newgroup comp.lang.c moderated", "x@ok.example", "comp.lang.c", "Approved: x@ok.example\r\n"), kOk);

    // The group made survives a restart: it went into active.dat.
    t.s.stop();
    EXPECT_NE(t.s.log().find("control: ignoring newgroup comp.lang.c m, as it already exists"), std::string::npos);
    // The old connection ended with the first server process. up() is called on the server alone,
    // since building another Ctl would write the starting group list afresh and lose comp.new.
    Client c2;
    ASSERT_TRUE(t.s.up());
    ASSERT_TRUE(c2.open(t.s.port));
    // Takes the greeting off the connection, or the GROUP check below would compare against it.
    c2.line();
    EXPECT_EQ(c2.ask("GROUP comp.new").substr(0, 3), "211");
}

TEST(ControlE2E, RmgroupOnlyFromTheAllowedSender) {
    Ctl t;
    ASSERT_TRUE(t.up()) << t.s.log();
    EXPECT_EQ(t.control("rmgroup comp.old", "x@ok.example", "comp.old", "Approved: x@ok.example\r\n"), kOk);
    EXPECT_EQ(t.group("comp.old").substr(0, 3), "211") << "the catch-all line only logs";
    EXPECT_EQ(t.control("rmgroup comp.old", "boss@admin.example", "comp.old", ""), kOk);
    EXPECT_EQ(t.group("comp.old").substr(0, 3), "211") << "an unapproved rmgroup is not carried out";
    EXPECT_EQ(t.control("rmgroup comp.old", "boss@admin.example", "comp.old", "Approved: boss@admin.example\r\n"),
              kOk);
    // The full text is compared because 411 alone would also fit a group that was never there.
    EXPECT_EQ(t.group("comp.old"), "411 group did exist but has been deleted\r\n");
    EXPECT_EQ(t.control("rmgroup comp.nosuch", "boss@admin.example", "comp.lang.c",
                        "Approved: boss@admin.example\r\n"),
              kOk);
    t.s.stop();
    EXPECT_NE(t.s.log().find("control: dropping rmgroup for non existent group (comp.nosuch)"), std::string::npos);
}

TEST(ControlE2E, CheckgroupsCreatesListedAndDeletesTheRestOfItsHierarchy) {
    Ctl t;
    ASSERT_TRUE(t.up()) << t.s.log();
    // Of the four starting groups only comp.lang.c is listed. The two new names are added, and
    // comp.os.linux and comp.old go, which gives the two and two in the log line checked below.
    std::string body =
        "comp.lang.c\tThe C language.\r\n"
        "comp.new.one\tA new group (Moderated)\r\n"
        "comp.new.two\tAnother new group.\r\n";
    // No Approved header is passed, yet the list is carried out, unlike newgroup and rmgroup.
    EXPECT_EQ(t.control("checkgroups", "boss@admin.example", "comp.lang.c", "", body), kOk);
    EXPECT_EQ(t.group("comp.lang.c").substr(0, 3), "211");
    EXPECT_EQ(t.group("comp.new.two").substr(0, 3), "211");
    EXPECT_NE(t.active("comp.new.one").find(" m\r\n"), std::string::npos) << "Moderated in the description";
    EXPECT_EQ(t.group("comp.os.linux"), "411 group did exist but has been deleted\r\n");
    EXPECT_EQ(t.group("comp.old"), "411 group did exist but has been deleted\r\n");
    EXPECT_EQ(t.group("alt.test").substr(0, 3), "211") << "another hierarchy is left alone";
    std::string log = testutil::read_file(t.s.dir.file("log/check.log"));
    EXPECT_NE(log.find("checkgroups completed, 2 groups deleted, 2 groups added"), std::string::npos) << log;

    // From a sender no line allows, checkgroups is only logged.
    EXPECT_EQ(t.control("checkgroups", "x@ok.example", "comp.lang.c", "", "comp.lang.c\tC\r\n"), kOk);
    // Had the one-line list been applied, comp.new.two would be gone, as it is missing from it.
    EXPECT_EQ(t.group("comp.new.two").substr(0, 3), "211");
}

TEST(ControlE2E, CancelsAreAppliedAndUnknownOnesRemembered) {
    Ctl t;
    ASSERT_TRUE(t.up()) << t.s.log();
    ASSERT_EQ(t.plain("<target@peer.example>", "alt.test"), kOk);
    EXPECT_EQ(t.control("cancel <target@peer.example>", "a@peer.example", "alt.test"), kOk);
    EXPECT_EQ(t.c.ask("STAT <ctl0@peer.example>").substr(0, 3), "223") << "the cancel is kept in control.cancel";
    // A cancel that arrives before its article: answered as taken, not
    // stored, and the article is refused when it comes.
    EXPECT_EQ(t.control("cancel <later@peer.example>", "a@peer.example", "alt.test"), kOk);
    // The 435 answers the offer itself, so ihave() returns before any article text is sent.
    EXPECT_EQ(t.plain("<later@peer.example>", "alt.test").substr(0, 3), "435");
    EXPECT_EQ(t.c.ask("ihave <ctl1@peer.example>").substr(0, 3), "435") << "the control article itself is known";
    // A verb that would name a file outside the log directory is a dud.
    EXPECT_EQ(t.control("../../x newgroup", "a@peer.example", "alt.test"), kOk);
    t.s.stop();
    EXPECT_NE(t.s.log().find("control: Dropping dud control message ../../x newgroup"), std::string::npos);
    std::string in = testutil::read_file(t.s.dir.file("log/vopal.in"));
    size_t at = in.find("Cancel: alt.test:");
    ASSERT_NE(at, std::string::npos) << in;
    // The search starts at at + 9, past the space after "Cancel:", and so finds the one before the
    // message ID. The 23 characters are that space, the 21 of the ID and the line break, which
    // shows that nothing follows the ID.
    EXPECT_EQ(in.substr(in.find(' ', at + 9), 23), " <target@peer.example>\n") << in;
}

TEST(ControlE2E, CancelSettings) {
    struct Case {
        const char *why, *settings, *stat;
    };
    // A peer is told either way that the cancel was taken.
    const Case cases[] = {
        {"refused", "CANCEL_REJECT true\n", "430"},
        {"stored but not applied", "CANCEL_DISABLE true\n", "223"},
    };
    for (const Case &c : cases) {
        // A new server for each case keeps the settings apart and restarts the numbering, so the
        // cancel is ctl0 both times.
        Ctl t(c.settings);
        ASSERT_TRUE(t.up()) << t.s.log();
        EXPECT_EQ(t.control("cancel <unknown@peer.example>", "a@peer.example", "alt.test"), kOk) << c.why;
        EXPECT_EQ(t.c.ask("STAT <ctl0@peer.example>").substr(0, 3), c.stat) << c.why;
        // With default settings the same order of events gets 435, as the test above shows.
        EXPECT_EQ(t.plain("<unknown@peer.example>", "alt.test"), kOk) << c.why << ": not remembered";
    }
}
}  // namespace
