// Tests of the acceptance pipeline (server/intake/pipe.cpp) on the real group table,
// history, store, feed routing and overview files.
#include <memory>
#include <string>
#include <vector>

#include "lib/msglog.h"
#include "server/ctl/ctl.h"
#include "server/intake/intake_int.h"
#include "tests/server/pipe_fixture.h"

namespace {
class Pipe : public PipeTest {
protected:
    std::unique_ptr<FeedPeer> feed;
    void SetUp() override {
        PipeTest::SetUp();
        // Made after the base SetUp and dropped before the base TearDown, so the peer lives only
        // while the base environment stands.
        feed = std::make_unique<FeedPeer>("10.0.0.3");
        item_setchan(feed->ch);
    }
    void TearDown() override {
        // The source channel is unset before the peer goes, so the pipeline is not left pointing
        // at a channel whose peer no longer exists.
        item_setchan(-1);
        feed.reset();
        PipeTest::TearDown();
    }
    static std::string newest_head(const std::string &group) { return head_of(newest(group)); }
    // Finds the first place the name occurs, even inside another line, and returns the text from
    // there up to the line end, without the CRLF. A name that is missing gives "", which the tests
    // use to say that a header is absent.
    static std::string line_of(const std::string &head, const std::string &name) {
        size_t p = head.find(name);
        if (p == std::string::npos) return "";
        return head.substr(p, head.find("\r\n", p) - p);
    }
};

// Each refusal with the log reason and the short text a transit reply carries.
TEST_F(Pipe, RefusalsGiveTheirReasons) {
    add_group("mod.test", 'm');
    // With 60 days back and 10 days ahead both are refused as "too old", so the age test also
    // covers dates in the future. A date that cannot be read falls under the same reason.
    std::string old = date_days(-60), ahead = date_days(10), longname(98, 'g');
    struct Case {
        const char *why;
        std::string article;
        const char *log, *shown;
    };
    // The log text must follow "reject: " somewhere in the log, while the shown text must stand at
    // the front of the reply. The two differ in three cases: the empty article, the missing
    // message-id and the unknown groups, where the log adds "Feedrule: ".
    const Case cases[] = {
        {"empty", "", "Item is completely empty, not even a header", "NULL Item"},
        {"no message-id", article({"Newsgroups: misc.test", "Subject: x"}), "No message id in headers",
         "No msgid in headers"},
        {"faulty message-id", simple("<a b@x>", "misc.test"), "Faulty message ID format",
         "Faulty message ID format"},
        {"no empty line", "Message-ID: <nb@x>\r\nNewsgroups: misc.test\r\n", "Item body is empty",
         "Item body is empty"},
        {"bare CR", simple("<cr@x>", "misc.test") + "bad\rline\r\n",
         "Item contains naked 'cr' or 'lf' characters", "Item contains naked 'cr' or 'lf' characters"},
        {"reply to the placeholder, refused before the age test",
         article({"Message-ID: <re@x>", "Newsgroups: misc.test", "Date: " + old,
                  std::string("References: ") + kPlaceholderMid}),
         "Sorry replies not permitted to this message", "Sorry replies not permitted to this message"},
        {"too old", article({"Message-ID: <old@x>", "Newsgroups: misc.test", "Date: " + old}),
         "Message is too old", "Message is too old"},
        {"too far ahead", article({"Message-ID: <ahead@x>", "Newsgroups: misc.test", "Date: " + ahead}),
         "Message is too old", "Message is too old"},
        {"bad Date", article({"Message-ID: <bad@x>", "Newsgroups: misc.test", "Date: yesterday"}),
         "Message is too old", "Message is too old"},
        {"long group name", simple("<long@x>", "misc.test," + longname), "Group name too long",
         "Group name too long"},
        {"unknown groups", simple("<unk@x>", "no.such,nor.this"), "Feedrule: No newsgroups matched {no.such}",
         "No newsgroups matched {no.such}"},
        {"moderated without Approved", simple("<mod@x>", "misc.test,mod.test"), "Not approved by moderator",
         "Not approved by moderator"},
        {"Path too long to keep whole",
         article({"Path: " + std::string(10000, 'p'), "Message-ID: <path@x>", "Newsgroups: misc.test",
                  "Date: " + now_date()}),
         "Path header too long", "Path header too long"},
    };
    int was_mod = 0;
    for (const Case &c : cases) {
        // Plants a text that no case expects. Several neighbouring cases share one reason, so a
        // refusal that forgot to set its own would otherwise pass on the text left by the case
        // before.
        msg_show("stale");
        EXPECT_EQ(suck(c.article), 0) << c.why;
        was_mod += item_was_mod();
        EXPECT_TRUE(logged(std::string("reject: ") + c.log)) << c.why;
        // rfind with a start of 0 can match only at the front, so this is a prefix test, and the
        // reason may carry more text behind it.
        EXPECT_EQ(std::string(msg_reason()).rfind(c.shown, 0), 0u) << c.why << ": " << msg_reason();
        // These refusals are final: the peer must not be told to offer the article again, as it is
        // after a failed store.
        EXPECT_EQ(item_tryagain(), 0) << c.why;
    }
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(was_mod, 1) << "only the moderated group's refusal is one for moderation";
    EXPECT_TRUE(logged("Rejecting faulty message id (<a b@x>)"));
    EXPECT_FALSE(known("<old@x>")) << "an article refused for its age may come again with a good Date";
    EXPECT_TRUE(known("<unk@x>")) << "an article no group takes is remembered";
}

// A group made or removed by any road (here as the upstream's group list
// does it, without a write of its own) is in active.dat before the next
// article is stored, so that a crash cannot forget the group it was stored in.
TEST_F(Pipe, GroupChangesReachActiveDatBeforeAnArticleIsStored) {
    // Searching for a newline, the name and a blank matches whole names only, so "local.fresh" is
    // not found inside a longer name. The at + 1 steps over that newline, and a group without a
    // line gives "".
    auto line_in_file = [&](const std::string &group) {
        std::string text = testutil::read_file(dir + "/work/active.dat");
        size_t at = text.find("\n" + group + " ");
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    // Calls the group table directly, so nothing but the article stored below can bring the new
    // group into active.dat.
    int g = group_new("local.fresh", "matchgroups", "y", "");
    ASSERT_GE(g, 0);
    ASSERT_EQ(line_in_file("local.fresh"), "") << "not written by the creation itself";
    ASSERT_EQ(suck(simple("<fresh@x>", "local.fresh")), 1) << msg_reason();
    EXPECT_NE(line_in_file("local.fresh"), "");
    // The removal is checked through an article for another group: storing anything must first
    // write out the pending change, whichever group it concerns. The line stays in the file,
    // marked " d ", and does not vanish.
    group_delete(g);
    ASSERT_EQ(suck(simple("<other@x>", "misc.test")), 1) << msg_reason();
    std::string line = line_in_file("local.fresh");
    EXPECT_NE(line.find(" d "), std::string::npos) << "written as deleted: " << line;
}

// A group the local feed does not want gives the same reply as an unknown group. The refusal is
// final, so the id goes into the history although no copy is stored.
TEST_F(Pipe, LocalFeedRefusal) {
    EXPECT_EQ(suck(simple("<me@x>", "refused.test")), 0);
    EXPECT_TRUE(logged("reject: Feedrule: No newsgroups matched {refused.test}"));
    EXPECT_STREQ(msg_reason(), "No newsgroups matched {refused.test}");
    EXPECT_TRUE(known("<me@x>")) << "remembered so that it is not offered again";
    EXPECT_EQ(copies(), 0);
}

TEST_F(Pipe, AcceptedArticleGetsPathXrefAndHistory) {
    settings({"XREF_ALWAYS false"});
    ASSERT_EQ(suck(simple("<one@x>", "misc.test")), 1) << msg_reason();
    EXPECT_EQ(copies(), 1);
    // The first article of a group gets number 2 in these tests, which is why 2 is the number
    // looked up in the store and the history.
    std::string head = head_of(stored("misc.test", 2));
    EXPECT_EQ(line_of(head, "Path:"), "Path: news.local!upstream.example!poster");
    EXPECT_EQ(line_of(head, "Xref:"), "") << "one group, XREF_ALWAYS off: no Xref";
    EXPECT_EQ(hist_groups("<one@x>"), "misc.test/2");
    ASSERT_EQ(fed().size(), 1u);
    // Only the front of the entry is compared, because what follows "2:0:0:" is not fixed by this
    // test.
    EXPECT_EQ(fed()[0].rfind("queue 1 <one@x> misc.test:2:0:0:", 0), 0u)
        << "position text with the store's place: " << fed()[0];
    EXPECT_EQ(std::string(feed_getipname()), feed->host());
    EXPECT_TRUE(logged("ok: Item stored on local system"));

    // misc.test already holds number 2, so this article becomes 3 there and 2 in the other groups.
    // Three more copies bring the total from 1 to 4. With more than one group the Xref is written
    // even though XREF_ALWAYS is off, in the order the Newsgroups line names them.
    ASSERT_EQ(suck(simple("<two@x>", "comp.test,misc.test,alt.test")), 1);
    head = newest_head("comp.test");
    EXPECT_EQ(line_of(head, "Xref:"), "Xref: news.local comp.test:2 misc.test:3 alt.test:2");
    // The first and the last match are the same place, so the sender's Path was folded into the
    // new one and not left beside it.
    EXPECT_EQ(head.find("Path:"), head.rfind("Path:")) << "one Path line";
    EXPECT_LT(head.find("Subject:"), head.find("Path:")) << "Path and Xref come last";
    EXPECT_EQ(hist_groups("<two@x>"), "comp.test/2 misc.test/3 alt.test/2");
    EXPECT_EQ(copies(), 4);
    EXPECT_EQ(stored("misc.test", 3), stored("comp.test", 2)) << "the links read the same text";
    EXPECT_NE(stored("misc.test", 3).find("Body line."), std::string::npos);
}

TEST_F(Pipe, DuplicateIsRefusedAsKnown) {
    ASSERT_EQ(suck(simple("<dup@x>", "misc.test")), 1);
    // This flag is how a caller tells a duplicate from other refusals: 0 after the first offer, 1
    // after the second. The log and the reply word the reason differently, so both are checked.
    EXPECT_EQ(item_iscrosspost(), 0);
    EXPECT_EQ(suck(simple("<dup@x>", "misc.test")), 0);
    EXPECT_EQ(item_iscrosspost(), 1);
    EXPECT_STREQ(msg_reason(), "Already in history file");
    EXPECT_TRUE(logged("reject: Already got message entire item"));
    EXPECT_EQ(copies(), 1);
}

TEST_F(Pipe, GroupNamedTwiceIsStoredOnce) {
    // Neither upper case nor a blank after the comma makes a different group. The history shows
    // the name as the table spells it, with one number used up and not three.
    ASSERT_EQ(suck(simple("<twice@x>", "misc.test,MISC.test, misc.test")), 1) << msg_reason();
    EXPECT_EQ(copies(), 1);
    EXPECT_EQ(hist_groups("<twice@x>"), "misc.test/2");
}

TEST_F(Pipe, PathForms) {
    struct Case {
        const char *why;
        std::vector<std::string> conf;
        std::string path, want;
    };
    // STRIP_ALLPATHS drops the sender's path and leaves nothing behind the server's name, while an
    // article that never had a path still gets "not-for-mail". An empty path in the table means
    // that the article is sent without a Path line.
    const Case cases[] = {
        {"old path kept", {}, "Path: a!b", "Path: news.local!a!b"},
        {"no old path", {}, "", "Path: news.local!not-for-mail"},
        {"STRIP_ALLPATHS with a path", {"STRIP_ALLPATHS true"}, "Path: a!b", "Path: news.local!"},
        {"STRIP_ALLPATHS without one", {"STRIP_ALLPATHS true"}, "", "Path: news.local!not-for-mail"},
        {"PATH_STAMP names the server", {"PATH_STAMP stamp.example"}, "Path: a", "Path: stamp.example!a"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The last case expects its old path "a" to survive, so the STRIP_ALLPATHS of the case
        // before it must not carry over into these settings.
        settings(c.conf);
        // Each case needs an id of its own, since a repeated one would be refused as a duplicate
        // before its Path could be looked at.
        std::string mid = "<path" + std::to_string(n++) + "@x>";
        std::vector<std::string> head = {"Message-ID: " + mid, "Newsgroups: misc.test", "Date: " + now_date()};
        if (!c.path.empty()) head.push_back(c.path);
        ASSERT_EQ(suck(article(head)), 1) << c.why;
        EXPECT_EQ(line_of(newest_head("misc.test"), "Path:"), c.want) << c.why;
    }
}

// An article the store would refuse for its size at every offer is refused
// for good, not "try again later".
TEST_F(Pipe, TooBigForTheStoreIsRefusedForGood) {
    settings({"ITEM_MAX 3000"});
    // 2950 is below the limit of 3000 and is still refused, because the rewrite adds header lines
    // and needs room for them. 2500 leaves enough.
    EXPECT_EQ(suck(sized("<big@x>", "misc.test", 2950)), 0);
    EXPECT_EQ(item_tryagain(), 0);
    EXPECT_STREQ(msg_reason(), "Item too big");
    EXPECT_TRUE(logged("reject: Article exceeded ITEM_MAX size"));
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(suck(sized("<small@x>", "misc.test", 2500)), 1) << "the limit less the rewrite's room";
}

TEST_F(Pipe, UnknownGroupsPastTheLocalFeed) {
    settings({"FEED_NOMASK true"});  // the local feed's patterns take any name
    EXPECT_EQ(suck(simple("<unk2@x>", "no.such,nor.this")), 0);
    // The words "in active.dat" set this refusal apart from the local feed's own: here the feed
    // let the names through and the group table knew none of them.
    EXPECT_STREQ(msg_reason(), "No newsgroups in active.dat matched {no.such}");
    EXPECT_TRUE(known("<unk2@x>")) << "remembered so that it is not offered again";
}

TEST_F(Pipe, TooManyGroups) {
    std::string groups;
    // Names many.g0 to many.g499, joined by commas with none in front of the first, so the number
    // in a name is also its place in the Newsgroups line, counted from 0.
    for (int i = 0; i < 500; i++) {
        std::string name = "many.g" + std::to_string(i);
        ASSERT_GE(add_group(name), 0);
        groups += (i ? "," : "") + name;
    }
    // The feed's own crosspost limit is set above the 500 groups, so the limits seen below are the
    // pipeline's.
    feeds("site me\n\tgroups *\n\tmaxcross 1000\n");
    ASSERT_EQ(suck(simple("<many@x>", groups)), 1);
    EXPECT_EQ(copies(), 480) << "stored in the first 480 of the 492 considered";
    EXPECT_NE(newest("many.g479"), "");
    EXPECT_EQ(newest("many.g480"), "");
    std::string log = logs();
    int errors = 0;
    // Moves on one character after each hit, so every log entry is counted once. Of 500 names, 492
    // are considered and 480 stored, which leaves 12 with an error and the last 8 without even
    // that.
    for (size_t p = 0; (p = log.find("Item cross posted to too many groups", p)) != std::string::npos; p++)
        errors++;
    EXPECT_EQ(errors, 12);
    // Counted from 0, many.g491 is the 492nd name and the last one considered, and many.g492 is
    // the first one ignored. An end of 2 means a number was taken, 1 that the group was not
    // touched.
    EXPECT_EQ(group_getend(group_find("many.g491")), 2) << "the dropped groups took their numbers";
    EXPECT_EQ(group_getend(group_find("many.g492")), 1) << "words past 492 are not considered";
}

TEST_F(Pipe, NewgroupAutoCreatesOnlyASingleUnknownGroup) {
    settings({"NEWGROUP_AUTO true"});
    ASSERT_EQ(suck(simple("<auto1@x>", "brand.new")), 1) << msg_reason();
    EXPECT_GE(group_find("brand.new"), 0);
    EXPECT_TRUE(logged("Auto creating news group (brand.new)"));
    // With two unknown names nothing is created, and the article is refused as it would be without
    // NEWGROUP_AUTO.
    EXPECT_EQ(suck(simple("<auto2@x>", "other.new,also.new")), 0);
    EXPECT_LT(group_find("other.new"), 0);
}

TEST_F(Pipe, NewsAnswersBecomesTheHome) {
    ASSERT_EQ(suck(simple("<faq@x>", "misc.test,news.answers,alt.test")), 1);
    // The home is the first entry in the history. news.answers moves to the front from the middle,
    // and the other groups keep their order behind it.
    EXPECT_EQ(hist_groups("<faq@x>"), "news.answers/2 misc.test/2 alt.test/2");
}

// The article counts of the groups, in table order.
std::vector<int> counts() {
    std::vector<int> n;
    // Two such lists are equal only if the table also holds the same number of groups, so a group
    // added or lost between two calls shows up too.
    for (int g = 0; g < group_n(); g++) n.push_back(group_rawrange(g));
    return n;
}

// A store that fails leaves nothing: no history, no overview, no feed entry,
// no article counted, and the peer is told to try again.
TEST_F(Pipe, FailedStoreLeavesNothing) {
    // The same text is used for the failed offer and for the retry, so the retry also proves that
    // the id was not remembered.
    std::string a = simple("<fail@x>", "misc.test,alt.test,comp.test");
    std::vector<int> before = counts();
    {
        // The block limits how long the disk counts as full: the shortage must be over before the
        // retry below.
        FullDisk full(dir);
        EXPECT_EQ(suck(a), 0);
    }
    EXPECT_EQ(counts(), before) << "the counts roll back with the store";
    EXPECT_EQ(item_tryagain(), 1);
    EXPECT_STREQ(msg_reason(), "Save failed");
    EXPECT_TRUE(logged("reject: Item save failed, possible disk problem"));
    EXPECT_EQ(copies(), 0);
    for (const char *g : {"misc.test", "alt.test", "comp.test"}) EXPECT_EQ(overview(g, 2), "") << g;
    EXPECT_TRUE(fed().empty());
    EXPECT_FALSE(known("<fail@x>")) << "offered again later, it must be taken";
    EXPECT_EQ(suck(a), 1) << "the retry is taken";
    EXPECT_EQ(copies(), 3);
    // The retry gets number 3: the failed attempt rolled back the article counts but used up
    // number 2, which is not handed out again.
    EXPECT_EQ(overview("alt.test", 3).rfind("3\ttest\t", 0), 0u) << overview("alt.test", 3);
}

TEST_F(Pipe, PassOnArticleIsFedButNotStored) {
    // With ME_CONTINUE an article the local feed refuses is still accepted for the other sites, so
    // suck gives 1 although no copy is kept. SPAM_STOP matters only for the second half of the
    // test.
    settings({"ME_CONTINUE true", "SPAM_STOP true"});
    ASSERT_EQ(suck(simple("<pass@x>", "refused.test")), 1);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(overview("refused.test", 2), "") << "no overview line for an article that is not here";
    // The entry ends after the number, while a stored article's entry goes on with its place in
    // the store. Comparing the whole list also proves that there is just one entry.
    EXPECT_EQ(fed(), std::vector<std::string>{"queue 1 <pass@x> refused.test:2"});
    EXPECT_EQ(hist_groups("<pass@x>"), "");

    // Removes the entry of the first article, so that the empty list below speaks for the spam
    // article alone.
    fed_clear();
    feeds(kSpamEverywhere);
    EXPECT_EQ(suck(simple("<spam@x>", "misc.test")), 0) << "a spam refusal is not passed on";
    EXPECT_TRUE(fed().empty());
}

TEST_F(Pipe, ControlArticlesGoToTheirControlGroup) {
    // With the spam filter finding spam everywhere, only the cancels (whose
    // spam stage is skipped) pass the local feed's test.
    settings({"SPAM_STOP true"});
    feeds(kSpamEverywhere);
    // A cancel of an unknown article is only remembered, not stored.
    ASSERT_EQ(hist_add("<gone@x>", now_date().c_str(), "", "misc.test/1"), 1);
    struct Case {
        const char *why;
        std::string extra;
        const char *group;  // null: refused as spam
    };
    // An empty extra means the article has no Control line and is known as a cancel only by its
    // "cmsg" subject. The newgroup is a control article too, but its spam stage is not skipped, so
    // the filter refuses it.
    const Case cases[] = {
        {"cancel", "Control: cancel <gone@x>", "control.cancel"},
        {"cmsg subject", "", "control.cancel"},
        {"newgroup without its own group", "Control: newgroup x.y", nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        fed_clear();
        std::string mid = "<ctl" + std::to_string(n++) + "@x>";
        std::string a = c.extra.empty()
                            ? article({"Message-ID: " + mid, "Newsgroups: misc.test", "Subject: cmsg cancel <gone@x>",
                                       "Date: " + now_date()})
                            : simple(mid, "misc.test", c.extra);
        // The case without a group expects 0 and has nothing further to look up, hence the early
        // continue after this check.
        ASSERT_EQ(suck(a), c.group ? 1 : 0) << c.why << ": " << msg_reason();
        if (!c.group) continue;
        EXPECT_NE(newest(c.group).find(mid), std::string::npos) << c.why;
        ASSERT_EQ(fed().size(), 1u) << c.why;
        // The article was posted to misc.test, but the other sites must be given the place where
        // it is really stored.
        EXPECT_NE(fed()[0].find(" " + mid + " " + c.group + ":"), std::string::npos)
            << "fed with its position in the control group: " << fed()[0];
    }
    // The filter still finds spam everywhere and the Control line is the one refused in the loop
    // above, so only CONTROL_ME can explain why this article is taken.
    settings({"SPAM_STOP true", "CONTROL_ME false"});
    EXPECT_EQ(suck(simple("<ctl9@x>", "misc.test", "Control: newgroup x.y")), 1)
        << "without CONTROL_ME a control article skips the local feed's test";
    EXPECT_NE(newest("control").find("<ctl9@x>"), std::string::npos);
}

TEST_F(Pipe, SilentMarkIsClearedAtEachArticle) {
    // Sets the mark by hand, as an earlier refusal would leave it. Were it not cleared, it would
    // be taken to belong to this accepted article.
    set_rej_silent(1);
    ASSERT_EQ(suck(simple("<quiet@x>", "misc.test")), 1);
    EXPECT_EQ(is_silent(), 0);
}

TEST_F(Pipe, AccessPatternsOfTheChannel) {
    settings({"IHAVE_ACCESS true"});
    EXPECT_EQ(suck(simple("<acc0@x>", "alt.test")), 1);
    // alt.test alone was taken just above, so one group the patterns do not allow is enough to
    // refuse the whole crosspost.
    EXPECT_EQ(suck(simple("<acc@x>", "alt.test,misc.test")), 0);
    EXPECT_STREQ(msg_reason(), "access.conf rejected group misc.test");
    item_setchan(-1);
    // This is the id refused just before, so a refusal by the access patterns does not enter it in
    // the history.
    EXPECT_EQ(suck(simple("<acc@x>", "alt.test,misc.test")), 1) << "a local source is not asked";
    EXPECT_STREQ(feed_getipname(), "local");
}

TEST_F(Pipe, SpeedTestAcceptsWithoutWork) {
    item_speed_test(1);
    // An empty article is normally refused at once, so a result of 1 shows that the speed test
    // answers ahead of all checks. The counter below still records it as one post.
    EXPECT_EQ(suck(""), 1);
    EXPECT_EQ(copies(), 0);
    item_speed_test(0);
    EXPECT_EQ(std::string(item_speed()).rfind("Posts 1, Cross 0, Time ", 0), 0u) << item_speed();
}

// File-only mode answers every article accepted and keeps it only in the
// debug store, so each must get a file of its own: the store's counter never
// wraps there, whatever DEBUG_STORE says.
TEST_F(Pipe, FileOnlyKeepsEveryArticleInAFileOfItsOwn) {
    // Five articles are sent against a DEBUG_STORE of 3. A counter that wrapped would write over
    // an earlier file, and the comparison of each file with its text would show it.
    for (const char *setting : {"", "DEBUG_STORE 3"}) {
        SCOPED_TRACE(*setting ? setting : "DEBUG_STORE unset");
        settings({setting});
        artdel_reset();
        item_fileonly();
        std::vector<std::string> sent;
        for (int i = 1; i <= 5; i++) {
            std::string mid = "<filed" + std::to_string(i) + "@x>";
            // The texts are kept because a filed article must equal what was sent, byte for byte,
            // with no Path or Xref put in.
            sent.push_back(article({"Message-ID: " + mid, "Newsgroups: misc.test"},
                                   "Body of article " + std::to_string(i) + ".\r\n"));
            EXPECT_EQ(suck(sent.back()), 1);
        }
        item_fileonly();
        for (int i = 1; i <= 5; i++) {
            EXPECT_EQ(testutil::read_file(file_store(i)), sent[i - 1]) << "store_" << i << ".itm";
            // Both rounds use the numbers 1 to 5, so the files must go, or the second round could
            // pass by reading those of the first.
            std::filesystem::remove(file_store(i));
        }
        EXPECT_EQ(copies(), 0) << "filed only, never stored";
    }
}

// An article file-only mode could not file is not answered as accepted: the
// peer is told to try again.
TEST_F(Pipe, FileOnlyRefusesWhatItCannotFile) {
    std::filesystem::create_directory(file_store(1));  // a name no file can take
    item_fileonly();
    EXPECT_EQ(suck(simple("<unfiled@x>", "misc.test")), 0);
    EXPECT_EQ(item_tryagain(), 1);
    EXPECT_STREQ(msg_reason(), "Save failed");
    EXPECT_TRUE(logged("store: Unable to write debug article file "));
    // The failed attempt used up number 1, so one name that cannot be written does not block the
    // articles after it.
    EXPECT_EQ(suck(simple("<filed@x>", "misc.test")), 1) << "the next file takes the next one";
    EXPECT_NE(testutil::read_file(file_store(2)).find("<filed@x>"), std::string::npos);
}
}  // namespace

namespace {
// Articles that reached the store but not the history, as a stop between the
// two writes leaves them, get their history lines back at start-up.
TEST_F(Pipe, HistoryRecoveredForStoredArticles) {
    // Goes the normal way and takes number 2 in misc.test, so the articles put in by hand start at
    // 3. It must come through the recovery unchanged.
    ASSERT_EQ(suck(simple("<known@x>", "misc.test")), 1);
    // Writes straight to the store and leaves the history out, which is the state a stop between
    // the two writes would leave. The result is that of db_add, 1 for success.
    auto put = [&](const std::string &text, const char *group, int num) {
        String s = str_new();
        str_copys(s, text.data(), static_cast<int>(text.size()));
        int ok = db_add(group_find(group), num, s);
        str_free(s);
        return ok;
    };
    ASSERT_EQ(put(simple("<lone@x>", "misc.test"), "misc.test", 3), 1);
    // The Xref line names both places, and the recovered history line must list both. The article
    // before it has no Xref and gets back just the group it was found in.
    ASSERT_EQ(put(simple("<cross@x>", "misc.test,alt.test", "Xref: news.local misc.test:4 alt.test:2"), "misc.test", 4),
              1);
    // The call names no article: the link belongs to the one added last, so it has to follow its
    // put directly.
    ASSERT_EQ(db_add_link(group_find("alt.test"), 2), 1);
    ASSERT_EQ(put(simple("<undone@x>", "misc.test,alt.test"), "misc.test", 5), 1);
    // Group -1 does not exist. The refusal removes <undone@x> from misc.test, so the recovery
    // below finds two articles to add and not three.
    ASSERT_EQ(db_add_link(-1, 1), 0) << "a refused link takes the article back";
    EXPECT_EQ(item_hist_recover(), 2);
    EXPECT_EQ(hist_groups("<lone@x>"), "misc.test/3");
    EXPECT_EQ(hist_groups("<cross@x>"), "misc.test/4 alt.test/2");
    EXPECT_FALSE(known("<undone@x>"));
    EXPECT_EQ(hist_groups("<known@x>"), "misc.test/2");
    EXPECT_EQ(item_hist_recover(), 0) << "a second pass finds nothing to add";
}
}  // namespace

namespace {
TEST_F(Pipe, ExternalFilter) {
    settings({"FILTER_CMD " + filter_script(dir)});
    filter_answer(dir, 235);
    filter_init();
    struct Case {
        int code;
        int want, silent, remembered;
    };
    // The columns are the filter's code, suck's result, the silent mark and whether the id is
    // remembered. 235 accepts. 435 refuses and remembers the id, while 503 refuses but leaves the
    // id free for a later offer.
    const Case cases[] = {{235, 1, 0, 1}, {435, 0, 1, 1}, {503, 0, 1, 0}};
    int n = 0;
    for (const Case &c : cases) {
        filter_answer(dir, c.code);
        std::string mid = "<filt" + std::to_string(n++) + "@x>";
        EXPECT_EQ(suck(simple(mid, "misc.test")), c.want) << c.code;
        EXPECT_EQ(is_silent(), c.silent) << c.code;
        EXPECT_EQ(known(mid), c.remembered != 0) << c.code << ": 435 asks to remember the id";
        if (!c.want) {
            EXPECT_STREQ(msg_reason(), "External filter rejected message") << c.code;
        }
    }
    EXPECT_TRUE(logged("filter: code (435) rejected message <filt1@x>"));
    // With REJECT_ADDHIST off the same 435 still refuses the article but no longer enters its id
    // in the history.
    settings({"FILTER_CMD " + filter_script(dir), "REJECT_ADDHIST false"});
    filter_answer(dir, 435);
    EXPECT_EQ(suck(simple("<filt9@x>", "misc.test")), 0);
    EXPECT_FALSE(known("<filt9@x>"));
}
}  // namespace

namespace {
// A history line that cannot be written takes the stored copies back: the
// article is in no group, and offered again it is taken.
// While an expire process switches the history files, an article is refused
// for now before it does anything: a cancel leaves its target, and nothing
// is stored; once the files are back the same article is taken.
TEST_F(Pipe, HeldHistoryRefusesArticlesBeforeTheyAct) {
    ASSERT_EQ(suck(simple("<target@x>", "misc.test")), 1);
    // Drops the target's own feed entry, so that the later check for an empty list concerns the
    // cancel only.
    fed_clear();
    int before = copies();
    std::string cancel = simple("<cancel@x>", "misc.test", "Control: cancel <target@x>");
    // From here until the matching call with 0 no history line can be added, so the pipeline has
    // to notice this before the cancel removes anything.
    hist_hold_adds(1);
    EXPECT_EQ(suck(cancel), 0);
    EXPECT_EQ(item_tryagain(), 1) << "offered again later";
    EXPECT_EQ(copies(), before) << "the target stays, nothing is stored";
    EXPECT_TRUE(known("<target@x>"));
    EXPECT_FALSE(known("<cancel@x>"));
    EXPECT_TRUE(fed().empty());
    hist_hold_adds(0);
    EXPECT_EQ(suck(cancel), 1);
    // The target was the first article in misc.test and so has number 2. Its head is gone now,
    // though it was still known after the refused attempt.
    EXPECT_EQ(db_get_head(group_find("misc.test"), 2), nullptr) << "the cancel acts once taken";
}

TEST_F(Pipe, FailedHistoryTakesTheCopiesBack) {
    // 500 entries make the history file large, which leaves room for a size limit that the small
    // store file stays under and the history exceeds.
    for (int i = 0; i < 500; i++) hist_add(("<pad" + std::to_string(i) + "@x>").c_str(), now_date().c_str(), "", "");
    std::string a = simple("<h1@x>", "misc.test,alt.test");
    std::vector<int> before = counts();
    {
        // The history file is now far larger than the empty write bucket: a
        // limit just above its size lets the article in and stops the line.
        signal(SIGXFSZ, SIG_IGN);
        struct stat st {};
        ASSERT_EQ(stat((dir + "/hist/history.dat").c_str(), &st), 0);
        rlimit old{}, lim{};
        getrlimit(RLIMIT_FSIZE, &old);
        lim = old;
        // Ten bytes are less than a history line needs with its id, date and groups. The limit
        // holds for every file the process writes, and with SIGXFSZ ignored a write beyond it
        // fails with an error and does not end the process.
        lim.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
        setrlimit(RLIMIT_FSIZE, &lim);
        EXPECT_EQ(suck(a), 0);
        // Only the soft limit was lowered, so it can be raised again. This must happen before the
        // retry, which writes the same history file.
        setrlimit(RLIMIT_FSIZE, &old);
    }
    EXPECT_EQ(item_tryagain(), 1);
    EXPECT_EQ(counts(), before) << "the counts roll back with the copies";
    struct stat bucket {};
    // A bucket that has grown proves the failure came after the store step. Otherwise this test
    // would only repeat the case of the full disk.
    stat((dir + "/spool/db_0.itm").c_str(), &bucket);
    EXPECT_GT(bucket.st_size, 0) << "the store took the article; the history refused it";
    EXPECT_EQ(copies(), 0) << "no copy left in either group";
    EXPECT_TRUE(fed().empty());
    EXPECT_FALSE(known("<h1@x>"));
    lib_recheck_space();
    EXPECT_EQ(suck(a), 1);
    EXPECT_EQ(copies(), 2);
}
}  // namespace
