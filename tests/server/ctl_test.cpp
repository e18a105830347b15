// Tests of control messages: which control.conf line decides, the signature
// words and the pgp run (a stand-in checker script records how it was
// started), the rebuilt signed text, cancels and their settings, Supersedes,
// the checkgroups walk and address reduction.
#include <sys/stat.h>

#include <string>

#include "lib/words.h"
#include "server/ctl/ctl.h"
#include "server/ctl/ctl_int.h"
#include "tests/server/pipe_fixture.h"
#include "tests/server/db_helpers.h"


namespace {

// Fixture for control messages. The message builders write into the one art, so a new message
// replaces the one before it, and tests that call make then pass art on.
class Ctl : public PipeTest {
protected:
    // The file is written whole, so the rules of an earlier call are gone. No reload call is
    // needed: the next ctl_process goes by the new rules.
    void conf(const std::string &text) { testutil::write_file(dir + "/control.conf", text); }
    String make(const std::string &text) {
        str_copys(art, text.data(), static_cast<int>(text.size()));
        return art;
    }
    // A control message from sender, with more head lines and a body.
    String message(const std::string &control, const std::string &from, const std::string &extra = "",
                   const std::string &body = "body\r\n") {
        // The four names in Path make the message look as if it came from afar; the cancel tests
        // show that a path of two names is treated as local.
        std::vector<std::string> head = {"Path: a!b!c!d", "From: " + from, "Newsgroups: misc.test",
                                         "Subject: cmsg " + control, "Message-ID: <c@x>",
                                         "Control: " + control};
        // One extra string may carry several header lines joined by CR LF, and folded ones too, as
        // the signature tests do with Approved and X-PGP-Sig.
        if (!extra.empty()) head.push_back(extra);
        return make(article(head, body));
    }
    // A checker that records its arguments and standard input and answers
    // with the given line on its standard error.
    void checker(const std::string &answer, const std::string &extra_settings = "") {
        // The script keeps its arguments, input and two environment variables in separate files,
        // each overwritten by the next run. The answer goes between single quotes, so it may hold
        // double quotes but not a single one.
        std::string script = dir + "/fakepgp";
        testutil::write_file(script, "#!/bin/sh\necho \"$@\" > " + dir + "/pgp.args\ncat > " + dir +
                                         "/pgp.stdin\necho \"TZ=$TZ LANGUAGE=$LANGUAGE\" > " + dir +
                                         "/pgp.env\necho '" + answer + "' >&2\n");
        // The file must be executable, since PGP names the script itself as the program to start.
        chmod(script.c_str(), 0755);
        std::vector<std::string> s = {"PGP " + script, "PGP_OPTIONS -f --batch"};
        if (!extra_settings.empty()) s.push_back(extra_settings);
        settings(s);
    }
    std::string work(const std::string &name) const { return testutil::read_file(dir + "/work/" + name); }
};

TEST_F(Ctl, LastApplicableLineDecides) {
    struct Case {
        const char *why, *conf, *control, *from, *rule;
    };
    const Case cases[] = {
        {"later drop line wins", "newgroup:*:comp.*:doit\nnewgroup:*@bad.example:*:drop\n",
         "newgroup comp.foo", "x@bad.example", "(newgroup) (x@bad.example) (comp.foo) (drop) 1"},
        {"earlier doit line for another sender", "newgroup:*:comp.*:doit\nnewgroup:*@bad.example:*:drop\n",
         "newgroup comp.foo", "Name <x@good.example>", "(newgroup) (x@good.example) (comp.foo) (doit) 5"},
        {"group pattern does not take it", "newgroup:*:comp.*:doit\n", "newgroup alt.foo", "x@y.example",
         "(newgroup) (x@y.example) (alt.foo) (mail) 3"},
        {"bar separates patterns", "newgroup:*:comp.*|alt.*:log\n", "newgroup alt.foo", "x@y.example",
         "(newgroup) (x@y.example) (alt.foo) (log) 2"},
        {"all applies without a group test", "all:*:comp.*:log\n", "rmgroup alt.foo", "x@y.example",
         "(rmgroup) (x@y.example) (alt.foo) (log) 2"},
        {"empty sender field: three fields, ignored", "rmgroup::*:doit\n", "rmgroup alt.foo", "x@y.example",
         "(rmgroup) (x@y.example) (alt.foo) (mail) 3"},
        {"comment line", "#rmgroup:*:*:doit\n", "rmgroup alt.foo", "x@y.example",
         "(rmgroup) (x@y.example) (alt.foo) (mail) 3"},
        {"mail and doit", "version:*:*:mail,doit\n", "version", "x@y.example", "(version) (x@y.example) () (doit) 4"},
        {"not a combination", "version:*:*:doit,log\n", "version", "x@y.example",
         "(version) (x@y.example) () (doit,log) 0"},
        {"lines are lower-cased", "VERSION:*@Y.EXAMPLE:*:LOG\n", "Version", "X@Y.example",
         "(version) (x@y.example) () (log) 2"},
        {"verb must match", "sendsys:*:*:log\n", "version", "x@y.example", "(version) (x@y.example) () (mail) 3"},
    };
    for (const Case &c : cases) {
        conf(c.conf);
        // The result is 1 for each of these, even for drop and for an invalid action: the rule
        // decides what is done about the message, not what ctl_process returns. None of them is
        // approved, so the doit rows create no group.
        EXPECT_EQ(ctl_process(c.control, message(c.control, c.from)), 1) << c.why;
        EXPECT_TRUE(logged(std::string("Applying rule ") + c.rule)) << c.why;
    }
    EXPECT_TRUE(logged("Invalid control.conf action (doit,log)"));
}

// Without a rule the action is mail: the request is written out for the manager along with the
// command that would carry it out. The message is approved, so the group staying in place is due
// to the missing rule alone.
TEST_F(Ctl, NoControlConfMailsWithTheCommandToRun) {
    settings({"MANAGER news@local.example"});
    EXPECT_EQ(ctl_process("rmgroup alt.test", message("rmgroup alt.test", "x@y.example", "Approved: x@y.example")), 1);
    std::string mail = work("control.email");
    EXPECT_NE(mail.find("If you choose to action this message use this command:\r\nvopalctl rmgroup alt.test\r\n"),
              std::string::npos)
        << mail;
    EXPECT_FALSE(group_isdeleted(group_find("alt.test")));
    // A second record goes to a file named after the verb, with the sender behind a # mark after
    // the command.
    EXPECT_NE(testutil::read_file(dir + "/log/control_rmgroup.mail").find("vopalctl rmgroup alt.test # x@y.example"),
              std::string::npos);
}

// One group goes through its whole life here, each step relying on the state the last one left:
// refused, created moderated, made unmoderated, deleted and brought back.
TEST_F(Ctl, NewgroupAndRmgroupAreCarriedOut) {
    conf("all:*:*:doit\n");
    // Not approved: nothing happens.
    EXPECT_EQ(ctl_process("newgroup comp.new", message("newgroup comp.new", "x@y.example")), 1);
    // A negative index from group_find means that the group is not known.
    EXPECT_LT(group_find("comp.new"), 0);
    // The second word sets the moderated flag, and the title comes from the body line that follows
    // "For your newsgroups file:" and begins with the group's name.
    EXPECT_EQ(ctl_process("newgroup comp.new moderated",
                          message("newgroup comp.new moderated", "x@y.example", "Approved: x@y.example",
                                  "For your newsgroups file:\r\ncomp.new\tA new group.\r\n")),
              1);
    int g = group_find("comp.new");
    ASSERT_GE(g, 0);
    EXPECT_TRUE(group_ismod(g));
    EXPECT_STREQ(group_gettitle(g), "A new group.");
    // y for a moderated group changes it back; y again is ignored.
    EXPECT_EQ(ctl_process("newgroup comp.new", message("newgroup comp.new", "x@y.example", "Approved: x@y.example")), 1);
    EXPECT_FALSE(group_ismod(g));
    EXPECT_EQ(ctl_process("newgroup comp.new", message("newgroup comp.new", "x@y.example", "Approved: x@y.example")), 1);
    EXPECT_TRUE(logged("control: ignoring newgroup comp.new y, as it already exists"));

    EXPECT_EQ(ctl_process("rmgroup comp.new", message("rmgroup comp.new", "x@y.example", "Approved: x@y.example")), 1);
    // Deleting marks the group and keeps its entry, so the index g found above stays good until
    // the group comes back.
    EXPECT_TRUE(group_isdeleted(g));
    EXPECT_EQ(ctl_process("rmgroup comp.new", message("rmgroup comp.new", "x@y.example", "Approved: x@y.example")), 1);
    EXPECT_TRUE(logged("control: dropping rmgroup for deleted group (comp.new)"));
    // A deleted group comes back through newgroup.
    EXPECT_EQ(ctl_process("newgroup comp.new", message("newgroup comp.new", "x@y.example", "Approved: x@y.example")), 1);
    EXPECT_FALSE(group_isdeleted(g));
    EXPECT_NE(testutil::read_file(dir + "/work/active.dat").find("comp.new "), std::string::npos) << "the group list was written";
}

// Here the result is 0, unlike for refused or unapproved requests, although the all line would
// accept any verb. The verb appears in the name of a log file, as control_rmgroup.mail shows, so
// slashes and ".." in it must not get that far.
TEST_F(Ctl, DudVerbsAreDropped) {
    conf("all:*:*:log\n");
    for (const char *v : {"new<group x", "../../etc/x", "a/b", "x..y"}) {
        EXPECT_EQ(ctl_process(v, message(v, "x@y.example")), 0) << v;
        EXPECT_TRUE(logged(std::string("control: Dropping dud control message ") + v)) << v;
    }
}

TEST_F(Ctl, SignatureWordsAndTheChecker) {
    struct Case {
        const char *why, *action, *answer;
        bool carried_out;
    };
    const Case cases[] = {
        {"good signature", "doit,pgp", "gpg: Good signature from \"news@key.example\"", true},
        {"pgp before the action", "pgp,doit", "Good signature from x", true},
        {"bad signature", "doit,pgp", "BAD signature from x", false},
        {"no verdict", "doit,pgp", "something else", false},
        {"verify word alone: by that key", "verify-news@key.example", "Good signature from <news@key.example>", true},
        {"verify word, signed by another key", "verify-news@key.example", "Good signature from <other@x>", false},
        {"verify word then the action", "verify-news@key.example,doit", "good signature news@key.example", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        checker(c.answer);
        conf(std::string("newgroup:*:*:") + c.action + "\n");
        // Each case asks for a new group, comp.sig0, comp.sig1 and so on, so that the group's
        // existence tells the outcome of this case and not of an earlier one.
        std::string name = "comp.sig" + std::to_string(n++);
        std::string value = "newgroup " + name;
        // The signature header holds the version, the list of signed headers and then the
        // signature itself on folded lines, which begin with a tab.
        String m = message(value, "x@y.example",
                           "Approved: x@y.example\r\nX-PGP-Sig: 2.6.3i Subject,Control\r\n\tiQCVAwUB\r\n\tABCD=");
        // A failed signature still gives 1; the difference shows in whether the group exists.
        EXPECT_EQ(ctl_process(value.c_str(), m), 1) << c.why;
        EXPECT_EQ(group_find(name.c_str()) >= 0, c.carried_out) << c.why;
    }
    // The checker ran without a shell: its words, the signed text on its
    // input, and its own time zone.
    EXPECT_EQ(testutil::read_file(dir + "/pgp.args"), "-f --batch\n");
    EXPECT_EQ(testutil::read_file(dir + "/pgp.stdin"), work("pgp.in"));
    EXPECT_EQ(testutil::read_file(dir + "/pgp.env"), "TZ=gmt LANGUAGE=en\n");
    // An unsigned message is not checked and not carried out.
    conf("newgroup:*:*:doit,pgp\n");
    EXPECT_EQ(ctl_process("newgroup comp.unsigned",
                          message("newgroup comp.unsigned", "x@y.example", "Approved: x@y.example")),
              1);
    EXPECT_LT(group_find("comp.unsigned"), 0);
    EXPECT_TRUE(logged("pgp: No PGP signature present in control message, rejecting"));
}

// A checker that cannot be started must count as no verdict, so the approved newgroup is not
// carried out. No PGP_OPTIONS is set here, and the logged command shows "-f" used in its place.
TEST_F(Ctl, CheckerThatCannotStart) {
    settings({"PGP " + dir + "/no-such-program"});
    conf("newgroup:*:*:doit,pgp\n");
    String m = message("newgroup comp.x", "x@y.example", "Approved: x@y.example\r\nX-PGP-Sig: 2.6 Subject\r\n\tAB");
    EXPECT_EQ(ctl_process("newgroup comp.x", m), 1);
    EXPECT_LT(group_find("comp.x"), 0);
    EXPECT_TRUE(logged("lib: popen failed for cmd {" + dir + "/no-such-program -f <"));
}

// The checker needs the text exactly as it was signed. The headers follow the order of the list in
// X-PGP-Sig, so Message-ID is found although it stands after that header, and From and Path are
// left out because they are not listed. CR LF becomes LF, a body line beginning with a dash gets
// "- " in front, the version moves to its own line and the folded signature lines lose their tab.
TEST_F(Ctl, SignedTextIsRebuiltFromTheSignatureHeader) {
    make("Path: a!b\r\n"
         "From: Admin <admin@key.example>\r\n"
         "Subject: cmsg newgroup comp.x\r\n"
         "Control: newgroup comp.x\r\n"
         "X-PGP-Sig: 2.6.3i Subject,Control,Message-ID\r\n"
         "\tiQCVAwUBMm5\r\n"
         "\t=gh7q\r\n"
         "Message-ID: <s@x>\r\n"
         "\r\n"
         "For your newsgroups file:\r\n"
         "-- signed\r\n");
    ASSERT_EQ(pgp_write(art), 1);
    EXPECT_EQ(work("pgp.in"),
              "-----BEGIN PGP SIGNED MESSAGE-----\n\n"
              "X-Signed-Headers: Subject,Control,Message-ID\n"
              "Subject: cmsg newgroup comp.x\n"
              "Control: newgroup comp.x\n"
              "Message-ID: <s@x>\n"
              "\n"
              "For your newsgroups file:\n"
              "- -- signed\n"
              "\n-----BEGIN PGP SIGNATURE-----\n"
              "Version: 2.6.3i\n\n"
              "iQCVAwUBMm5\n"
              "=gh7q\n"
              "-----END PGP SIGNATURE-----\n");
    // hd_find takes no article, so it is asked after pgp_write has gone through this one. From can
    // be looked up even though it is not among the signed headers.
    EXPECT_STREQ(hd_find("From"), "Admin <admin@key.example>");
    EXPECT_STREQ(hd_find("from"), "") << "names are matched exactly";
    // This header has a version but no list of signed headers, so there is nothing to rebuild and
    // the result is 0.
    make("Subject: x\r\nX-PGP-Sig: 2.6.3i\r\n\r\nbody\r\n");
    EXPECT_EQ(pgp_write(art), 0);
    EXPECT_TRUE(logged("pgp: No PGP Headers present in control message, rejecting"));
}

// An angle address is preferred, text in round brackets is passed over even if it holds an at
// sign, and a text without any address comes back unchanged.
TEST_F(Ctl, AddressReduction) {
    struct Case {
        const char *why, *in, *out;
    };
    const Case cases[] = {
        {"name and angle address", "Joe User <joe@x.example>", "joe@x.example"},
        {"address and comment", "joe@x.example (Joe User)", "joe@x.example"},
        {"comment with an at sign first", "(joe@x) joe@y.example", "joe@y.example"},
        {"no address", "Joe User", "Joe User"},
        {"bare address", "joe@x.example", "joe@x.example"},
    };
    for (const Case &c : cases) {
        char buf[200];
        // The reduction gets a copy in a writable buffer, as string literals must not be changed;
        // 199 characters leave room for the closing null.
        ncpy(buf, c.in, 199);
        EXPECT_STREQ(fix_address(buf), c.out) << c.why;
    }
}

// A history entry for an article filed in misc.test 5 and alt.test 7.
void stored_original(const char *mid, const std::string &date) {
    // The third place names a group that does not exist, and the walk over the entry must pass
    // over it. The function returns void because ASSERT_EQ needs that; a failure leaves just this
    // helper.
    ASSERT_EQ(hist_add(mid, date.c_str(), "", "misc.test/5 alt.test/7 no.such/9"), 1);
}

// Each cancel is recorded as group index, article number, canceller and a flag, which is 0 for the
// first place and 1 for the second. The canceller is the reduced Sender address, which goes before
// From when both are there.
TEST_F(Ctl, CancelWalksTheHistoryEntry) {
    stored_original("<orig@x>", now_date());
    // The mark makes deps_cancels give just what comes after it, so the cancel and the Supersedes
    // below are checked apart.
    deps_cancels_mark();
    make(article({"Path: a!b!c!d", "From: poster@x.example", "Sender: Mod <mod@x.example>",
                  "Message-ID: <can@x>", "Control: cancel <orig@x>"}));
    EXPECT_EQ(ctl_process("cancel <orig@x>", art), 1);
    int m = group_find("misc.test"), a = group_find("alt.test");
    EXPECT_EQ(deps_cancels(), std::to_string(m) + ":5:mod@x.example:0 " + std::to_string(a) + ":7:mod@x.example:1 ");
    EXPECT_TRUE(logged("Cancel: misc.test:5 <orig@x>"));
    // Supersedes uses the canceller of the last cancel.
    deps_cancels_mark();
    EXPECT_EQ(item_super("<orig@x>"), 1);
    EXPECT_EQ(deps_cancels(), std::to_string(m) + ":5:mod@x.example:0 " + std::to_string(a) + ":7:mod@x.example:1 ");
}

// want is the result for the cancel message itself, and applied tells whether the original was
// cancelled; the two are independent. With CANCEL_DISABLE the message is kept but has no effect,
// and with CANCEL_REJECT_AFTER it takes effect and is then refused, unless its path is short:
// "a!b" gives 1 and "a!b!c" gives 0.
TEST_F(Ctl, CancelOutcomes) {
    struct Case {
        const char *why;
        std::vector<std::string> settings;
        const char *control, *path;
        int want;
        bool applied;
    };
    const Case cases[] = {
        {"unknown id: remembered, not stored", {}, "cancel <unknown@x>", "a!b!c!d", 0, false},
        {"id without angle brackets", {}, "cancel orig@x", "a!b!c!d", 0, false},
        {"id too short", {}, "cancel <>", "a!b!c!d", 0, false},
        {"refused", {"CANCEL_REJECT true"}, "cancel <orig@x>", "a!b!c!d", 0, false},
        {"stored, not applied", {"CANCEL_DISABLE true"}, "cancel <orig@x>", "a!b!c!d", 1, false},
        {"reject after, long path", {"CANCEL_REJECT_AFTER true"}, "cancel <orig@x>", "a!b!c", 0, true},
        {"reject after, short path", {"CANCEL_REJECT_AFTER true"}, "cancel <orig@x>", "a!b", 1, true},
        {"local cancel", {}, "cancel <orig@x>", "a!b", 1, true},
        {"canceller not allowed", {"CANCEL_USERS *@admin.example"}, "cancel <orig@x>", "a!b!c!d", 0, false},
        {"author allowed", {"CANCEL_USERS poster@*"}, "cancel <orig@x>", "a!b!c!d", 1, true},
    };
    // One history entry serves all the rows, as a cancel leaves it in place to be found again.
    stored_original("<orig@x>", now_date());
    for (const Case &c : cases) {
        // Each row relies on the settings of the row before being gone: CANCEL_REJECT left on
        // would turn the result of the CANCEL_DISABLE row into 0.
        settings(c.settings);
        deps_cancels_mark();
        // There is no Sender header, so the canceller is the From address; it fits "poster@*" but
        // not "*@admin.example".
        make(article({std::string("Path: ") + c.path, "From: poster@x.example", "Message-ID: <can@x>",
                      std::string("Control: ") + c.control}));
        EXPECT_EQ(ctl_process(c.control, art), c.want) << c.why;
        EXPECT_EQ(!deps_cancels().empty(), c.applied) << c.why;
    }
    // Remembering the id matters when a cancel arrives before its article, which history then
    // already knows.
    EXPECT_NE(hist_exists("<unknown@x>"), nullptr) << "the unknown id entered history";
    EXPECT_TRUE(logged("Probably a local cancel, so telling slaves"));
}

// The original must really be stored first, because its posting host is read from the stored
// article and compared with that of the cancel.
TEST_F(Ctl, LocalCancelMustComeFromThePostingHost) {
    std::string orig = simple("<own@x>", "misc.test", "NNTP-Posting-Host: 10.1.1.1");
    ASSERT_EQ(suck(orig), 1);
    char reason[600];
    make(article({"From: a@b.example", "NNTP-Posting-Host: 10.9.9.9"}));
    EXPECT_EQ(cancel_original_matches("<own@x>", art, reason), 0);
    // The first address is the cancel's and the second the original's. The text is compared to the
    // last character, with its blank and CR LF.
    EXPECT_STREQ(reason, "Posting host doesn't match {10.9.9.9} {10.1.1.1] \r\n");
    make(article({"From: a@b.example", "NNTP-Posting-Host: 10.1.1.1"}));
    EXPECT_EQ(cancel_original_matches("<own@x>", art, reason), 1);
    EXPECT_EQ(cancel_original_matches("<none@x>", art, reason), 0);
    EXPECT_STREQ(reason, "Original item not found {<none@x>} \r\n");
}

// The hierarchy grows as lines are read: the first line brings in comp.* and alt.other adds alt.*,
// while nodot has no full stop and is refused. At the end, groups of the hierarchy that were not
// listed are deleted. That gives three deleted, comp.gone, comp.test and alt.test, and three
// added, comp.bare, comp.gone2 and alt.other; a group brought back counts as added.
TEST_F(Ctl, CheckgroupsWalk) {
    for (const char *g : {"comp.lang.c", "comp.os.linux", "comp.gone", "comp.gone2"}) add_group(g);
    // The index is taken while the group is live; deletion keeps the entry, so it still serves
    // after the walk.
    int gone = group_find("comp.gone");
    group_delete(group_find("comp.gone2"));
    check_groups_any();
    make(article({"From: a@b.example", "Control: checkgroups"},
                 "comp.lang.c\tThe C language.\r\n"
                 "comp.os.linux The Linux system\r\n"
                 "comp.bare\r\n"
                 " indented line\r\n"
                 "comp.gone2\tBack again (Moderated)\r\n"
                 "alt.other\tAnother tree\r\n"
                 "nodot\tNo full stop\r\n"
                 "comp.last\tnot ended"));
    EXPECT_EQ(check_groups(art), 1);
    EXPECT_STREQ(group_gettitle(group_find("comp.os.linux")), nullptr) << "existing groups keep their title";
    ASSERT_GE(group_find("comp.bare"), 0);
    // A line with the name alone is noted in check.log, but the group is created all the same,
    // with this text as its title.
    EXPECT_STREQ(group_gettitle(group_find("comp.bare")), "No Description");
    EXPECT_FALSE(group_isdeleted(group_find("comp.gone2"))) << "a deleted group listed again is back";
    // The flag comes from "(Moderated)" at the end of the description.
    EXPECT_TRUE(group_ismod(group_find("comp.gone2")));
    EXPECT_GE(group_find("alt.other"), 0) << "another tree joins the hierarchy";
    EXPECT_TRUE(group_isdeleted(gone));
    EXPECT_TRUE(group_isdeleted(group_find("comp.test")));
    EXPECT_TRUE(group_isdeleted(group_find("alt.test"))) << "alt.* became part of the hierarchy";
    EXPECT_FALSE(group_isdeleted(group_find("misc.test"))) << "outside the hierarchy";
    EXPECT_LT(group_find("comp.last"), 0) << "a last line without CR LF ends the walk";
    std::string log = testutil::read_file(dir + "/log/check.log");
    EXPECT_NE(log.find("Line with no tab or space after group name (comp.bare)"), std::string::npos) << log;
    EXPECT_NE(log.find("Not part of tree (comp.*,alt.*) (nodot)"), std::string::npos) << log;
    EXPECT_NE(log.find("rmgroup comp.gone\n"), std::string::npos) << log;
    EXPECT_NE(log.find("checkgroups completed, 3 groups deleted, 3 groups added \n"), std::string::npos) << log;
}

TEST_F(Ctl, CheckgroupsStopsAfterThirtyDudLines) {
    std::string body;
    for (int i = 0; i < 31; i++) body += "x\tdud " + std::to_string(i) + "\r\n";
    body += "comp.after\tafter the duds\r\n";
    check_groups_any();
    make(article({"From: a@b.example"}, body));
    EXPECT_EQ(check_groups(art), 1);
    EXPECT_LT(group_find("comp.after"), 0);
    EXPECT_TRUE(logged("Found more than 31 dud lines in checkgroups, assuming we are at the end of the message, line 32"));
}
}  // namespace
