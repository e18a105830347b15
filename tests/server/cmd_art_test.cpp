// Tests of the administrator verbs for articles: finding and reporting,
// refusing and forgetting message-ids, the private cancel, the listings and
// the copies between groups, over the real pipeline, store and history.
#include <gtest/gtest.h>

#include <string>

#include "server/cmd/cmd.h"
#include "server/cmd/cmd_int.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "tests/server/cmd_fixture.h"
#include "tests/server/db_helpers.h"  // deps_deleted: the cancels the store recorded


namespace {

String S(const std::string &t) {
    String s = str_new();
    str_copys(s, t.data(), static_cast<int>(t.size()));
    return s;
}
std::string as_text(String s) { return s ? std::string(str_s(s), str_len(s)) : "<null>"; }

// Offers an article to the pipeline; 1 when stored.
int offer(const std::string &article) {
    String s = S(article);
    int ok = item_suck(s);
    str_free(s);
    return ok;
}

TEST_F(CmdTest, ItemReportByMessageIdAndByNumber) {
    int n = stored("<one@x.example>");
    ASSERT_GT(n, 0);
    std::string by_mid = body("iteminfo <one@x.example>");
    char index_line[600];
    show_mrec_s(index_line, group_find("misc.test"), n);
    std::string head = "Found item misc.test " + std::to_string(n) + " \r\n" + index_line +
                       "Retrieved header successfully\r\nRetrieved body successfully\r\n";
    EXPECT_EQ(by_mid.substr(0, head.size()), head);
    EXPECT_EQ(by_mid.substr(head.size()), hist_exists("<one@x.example>"))
        << "then the history record";
    EXPECT_EQ(body("showinfo MISC.TEST " + std::to_string(n)), head) << "no history record";
    EXPECT_EQ(body("iteminfo <none@x.example>"),
              "Item not found, group or mid=(<none@x.example>) num=() \r\n");
    EXPECT_EQ(body("iteminfo no.such 3"), "Item not found, group or mid=(no.such) num=(3) \r\n");
}

TEST_F(CmdTest, RejectAndForgetSteerTheDuplicateCheck) {
    EXPECT_EQ(body("reject <later@x.example>"),
              "Item will be refused in future {<later@x.example>}\r\n");
    EXPECT_EQ(offer(simple("<later@x.example>", "misc.test")), 0) << "refused as a duplicate";
    EXPECT_EQ(body("reject <later@x.example>"),
              "Item already in history file {<later@x.example>}\r\n");
    EXPECT_EQ(body("reject <a>b"), "Item could not be added to the history file {<a>b}\r\n")
        << "an id history refuses is not reported as refused in future";

    ASSERT_GT(stored("<again@x.example>"), 0);
    EXPECT_EQ(offer(simple("<again@x.example>", "misc.test")), 0);
    EXPECT_EQ(body("histforget <again@x.example>"),
              "Item temporarily removed from history (so it will be accepted next time it is "
              "offered)\r\n");
    EXPECT_EQ(hist_exists("<again@x.example>"), nullptr);
    // History answers the id it was last asked about from memory; another
    // id asked in between lets it look again.
    ASSERT_GT(stored("<between@x.example>"), 0);
    EXPECT_EQ(offer(simple("<again@x.example>", "misc.test")), 1) << "stored again";
    EXPECT_EQ(body("histforget <never@x.example>"), "Item NOT FOUND\r\n");
}

TEST_F(CmdTest, DeletingVerbsNameWhatTheyDelete) {
    int n = stored("<del@x.example>");
    ASSERT_GT(n, 0);
    int before = deps_deleted();
    EXPECT_EQ(body("killone misc.test " + std::to_string(n)),
              "Deleting item " + std::to_string(n) + " from group misc.test\r\n");
    EXPECT_EQ(deps_deleted(), before + 1) << "handed to the store's cancel list";
    EXPECT_EQ(body("killitem <gone@x.example>"), "Item not found {<gone@x.example>}\r\n");
    EXPECT_EQ(body("delete_items no.such 1 9"),
              "Item not found {no.such}\r\nUsage: vopalctl delete_items group.name from to\r\n");
    EXPECT_EQ(body("cancelitem <gone@x.example>"), "Item not found {<gone@x.example>}\r\n");
    EXPECT_EQ(body("cancel <gone@x.example>"), "\tItem not found {<gone@x.example>}\r\n");
}

TEST(CmdCancel, HeaderKeepsAllButPathAndMessageId) {
    String head =
        S("Path: a!b\r\n\tc!d\r\nFrom: p@x.example\r\nMessage-ID: <m1@x.example>\r\n"
          "Subject: s\r\n\tmore\r\nNewsgroups: misc.test\r\n");
    std::string c = as_text(copy_cancel(head, "<m1@x.example>"));
    EXPECT_EQ(c.find("Path:"), std::string::npos);
    EXPECT_EQ(c.find("c!d"), std::string::npos) << "continuation lines go with their header";
    EXPECT_NE(c.find("From: p@x.example\r\nSubject: s\r\n\tmore\r\nNewsgroups: misc.test\r\n"),
              std::string::npos);
    size_t mid = c.find("Message-ID: <");
    ASSERT_NE(mid, std::string::npos);
    EXPECT_EQ(c.find("Message-ID:", mid + 1), std::string::npos) << "exactly one";
    EXPECT_NE(c.find("_m1@x.example>\r\nControl: cancel <m1@x.example>\r\n"), std::string::npos)
        << c;
    str_free(head);

    head = S("From: p@x.example\r\nSubject: none\r\n");
    c = as_text(copy_cancel(head, ""));
    EXPECT_NE(c.find("_nomidfound>\r\nControl: cancel \r\n"), std::string::npos) << c;
    str_free(head);
}

TEST_F(CmdTest, CancelitemOffersTheCancelAsALocalPost) {
    int n = stored("<c1@x.example>");
    ASSERT_GT(n, 0);
    int before = deps_deleted();
    EXPECT_EQ(body("cancelitem <c1@x.example>"),
              "Generating cancel for item " + std::to_string(n) + " from group misc.test\r\n");
    EXPECT_NE(logs().find("Cancel successfully created"), std::string::npos) << logs();
    EXPECT_EQ(deps_deleted(), before + 1) << "the article handed to the store's cancel list";
}

TEST_F(CmdTest, CopyHeaderGetsNewIdsFromTheTargetGroup) {
    int alt = group_find("alt.test");
    std::string refs;  // 30 ids and a word that is none; only 400 characters are taken
    for (int i = 10; i < 40; i++)
        refs += "<id" + std::to_string(i) + "@x.example> " + (i == 12 ? "junk " : "");
    String art =
        S("Path: a!b\r\nNewsgroups: misc.test,\r\n\tcomp.test\r\nFrom: p@x.example\r\n"
          "Message-ID: <old@x.example>\r\nReferences: " +
          refs + "\r\nSubject: s\r\n\r\nbody\r\n");
    std::string h = as_text(copy_replace(art, alt));
    std::string gid = std::to_string(group_getgroupid(alt));
    EXPECT_EQ(h.substr(0, 24), "Newsgroups: alt.test\r\nPa");
    EXPECT_EQ(h.find("comp.test"), std::string::npos) << "the old Newsgroups and its continuation";
    EXPECT_EQ(h.find("<old@"), std::string::npos);
    EXPECT_NE(h.find("Message-ID: <" + gid + "_old@x.example>\r\n"), std::string::npos) << h;
    size_t r = h.find("References: <" + gid + "_id10@x.example> <" + gid + "_id11@x.example> <" +
                      gid + "_id12@x.example> <" + gid + "_id13@x.example>");
    ASSERT_NE(r, std::string::npos) << "words that are no ids are left out\n" << h;
    std::string line = h.substr(r, h.find("\r\n", r) - r);
    EXPECT_GT(line.size(), 400u);
    EXPECT_LT(line.size(), 430u) << "it stops once past 400 characters";
    EXPECT_EQ(h.find("body"), std::string::npos);
    str_free(art);
    art = S("From: p@x.example\r\nSubject: no end of head");
    EXPECT_EQ(copy_replace(art, alt), nullptr);
    str_free(art);
}

TEST_F(CmdTest, CopyAndMoveBetweenGroups) {
    int misc = group_find("misc.test"), alt = group_find("alt.test");
    int n = stored("<cp@x.example>", "misc.test", "References: <parent@x.example>");
    ASSERT_GT(n, 0);
    std::string gid = std::to_string(group_getgroupid(alt));
    EXPECT_EQ(
        body("copy_item misc.test " + std::to_string(n) + " alt.test"),
        "Copied item misc.test:" + std::to_string(n) + " <" + gid + "_cp@x.example> test\r\n");
    int g = -1, num = 0;
    ASSERT_EQ(hist_find(("<" + gid + "_cp@x.example>").c_str(), &g, &num), 1);
    EXPECT_EQ(g, alt);
    EXPECT_NE(item_head(misc, n), nullptr) << "a copy keeps the original";

    EXPECT_EQ(body("copy_group misc.test Misc.Test"), "   cannot copy a group to itself\r\n");
    EXPECT_EQ(body("copy_item misc.test 1 no.such"),
              "Cannot find group (no.such), create it with vopalctl newgroup command\r\n");

    // The thread's text is the rest of the line less its last character.
    int before = deps_deleted();
    std::string moved = body("move_thread misc.test comp.test parent@x.example ");
    const std::string first =
        "Move from (misc.test) to (comp.test) subject=\"\" mid=\"parent@x.example\" \n"
        "Processing item " +
        std::to_string(n) + ", test\r\nCopied item misc.test:";
    EXPECT_EQ(moved.substr(0, first.size()), first) << moved;
    EXPECT_EQ(deps_deleted(), before + 1) << "moved: deleted from the source";
}

TEST_F(CmdTest, FailedCopyDeletesNothing) {
    int n = stored("<keep@x.example>");
    ASSERT_GT(n, 0);
    // The local feed takes no refused.* group: the copy cannot be stored.
    int before = deps_deleted();
    std::string out = body("move_subject misc.test refused.test TEST ");
    EXPECT_NE(out.find("FAILED TO copy <"), std::string::npos) << out;
    EXPECT_EQ(deps_deleted(), before) << "a failed copy keeps the original";
    out = body("delete_subject misc.test =tes ");
    EXPECT_EQ(out.find("Processing"), std::string::npos) << "\"=\" asks for the whole subject";
    out = body("delete_subject misc.test =test ");
    EXPECT_NE(out.find("Processing item " + std::to_string(n) + ", test\r\n"), std::string::npos);
    EXPECT_EQ(deps_deleted(), before + 1);
}

TEST_F(CmdTest, GroupListings) {
    int a = stored("<l1@x.example>"), b = stored("<l2@x.example>");
    ASSERT_GT(b, a);
    std::string all = body("showgroup misc.test");
    std::string line_a = std::to_string(a) + " test a@b.example <l1@x.example>\r\n";
    EXPECT_EQ(all.substr(0, line_a.size()), line_a);
    EXPECT_NE(all.find("Read 2 items "), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 53),
              " Usage: showgroup group.name [yyyy/mm/dd yyyy/mm/dd]\n");
    std::string none = body("showgroup misc.test 2001/01/01 2001/01/02");
    EXPECT_EQ(none.substr(0, 13), "Read 0 items ") << "an empty date window: the summary alone";
    EXPECT_EQ(body("showgroup no.such"),
              "412 no such newsgroup\r\n Usage: showgroup group.name [yyyy/mm/dd yyyy/mm/dd]\n");

    body("histforget <l2@x.example>");
    std::string hist = body("showgroup_hist misc.test");
    EXPECT_EQ(hist.substr(0, hist.find("Read")),
              "MISSING " + std::to_string(b) + " test a@b.example <l2@x.example>\r\n");
    EXPECT_NE(hist.find("lost 1\r\n"), std::string::npos) << hist;
    EXPECT_NE(body("test_read misc.test").find("Read 2 items"), std::string::npos);
}

TEST(CmdTime, DateArguments) {
    struct Case {
        const char *text;
        time_t want;
    };
    const Case cases[] = {{"2026/01/02", 1767312000},
                          {"2026-1-2", 1767312000},
                          {"2026\\01,02", 1767312000},
                          {"2026/01", -1},
                          {"", -1},
                          {"year/1/2", -1}};
    for (const Case &c : cases) EXPECT_EQ(cmd_time(c.text), c.want) << c.text;
}

}  // namespace
