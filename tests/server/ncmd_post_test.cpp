// Tests of the POST command and the collection of the posted lines through
// the connection layer (a socket pair as the reader): the replies before and
// after the article, the silent limits, the size limit, cut lines, the
// posting delay's busy mark and the prefix of a post a slave forwarded.
// The articles used are refused by the header rewrite, so that no store is
// needed.
#include <gtest/gtest.h>

#include <string>

#include "lib/nntp.h"
#include "lib/vopal.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/post/post.h"
#include "server/pset/slave.h"
#include "tests/server/peer_fixture.h"

namespace {

// An article the header rewrite refuses: it has no Subject.
const char kNoSubject[] = "From: a@b.example\r\nNewsgroups: local.test\r\n\r\nbody\r\n.\r\n";
const char kRefused[] = "441 Required header missing {Subject:}\r\n";
const char kSettings[] = "POST_NONGROUPS true\nMYNAME news.example\n";

std::string post(Peer &p, const std::string &article) {
    std::string r = p.ask("POST");
    if (r.rfind("340 Ok, recommended ID <", 0) != 0) return "POST: " + r;
    p.send(article);
    return p.replies();
}

TEST(NcmdPost, RepliesAroundTheArticle) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", kSettings);
    EXPECT_EQ(post(p, kNoSubject), kRefused);
    EXPECT_EQ(post(p, ".\r\n"), "441 Article is empty?\r\n");
    EXPECT_EQ(chan_getstate(p.ch), C_CMD);
    EXPECT_EQ(p.ask("DATE").rfind("111 ", 0), 0u);  // back in command state
}

TEST(NcmdPost, WithoutPostingRightTheChannelStaysInCommandState) {
    Peer p("10.0.0.1:r:::*\n", "10.0.0.1", kSettings);
    EXPECT_EQ(p.ask("POST"), "440 posting not allowed\r\n");
    EXPECT_EQ(chan_getstate(p.ch), C_CMD);
}

TEST(NcmdPost, OversizedArticleIsRefusedAfterItsDot) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", std::string(kSettings) + "ITEM_MAX 1000\n");
    std::string body;
    for (int i = 0; i < 40; i++) body += "0123456789012345678901234567890123456789\r\n";
    EXPECT_EQ(post(p, std::string("Subject: s\r\n\r\n") + body + ".\r\n"),
              "441 Articles may not be larger than 1000 bytes\r\n");
    EXPECT_EQ(post(p, kNoSubject), kRefused);  // the next post is collected afresh
}

TEST(NcmdPost, LineCutByTheSplitterRefusesTheArticle) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", kSettings);
    std::string huge(40000, 'x');
    EXPECT_EQ(post(p, "From: a@b\r\nNewsgroups: x\r\nSubject: s\r\n\r\n" + huge + "\r\n.\r\n"),
              "441 Temporary store failed or item too large\r\n");
}

TEST(NcmdPost, OnlyDotCrLfEndsTheArticle) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", kSettings);
    p.ask("POST");
    p.send("From: a@b.example\r\nNewsgroups: local.test\r\n\r\n..\r\n. \r\n");
    EXPECT_EQ(p.replies(), "");  // still collecting
    p.send(".\r\n");
    EXPECT_EQ(p.replies(), kRefused);
}

TEST(NcmdPost, SilentLimitsAnswerPostedAndDropThePost) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1",
           std::string(kSettings) + "SPAM_NPOST_MAX 2\nSPAM_NPOST 1000\n");
    pf_clear();
    EXPECT_EQ(post(p, kNoSubject), kRefused);
    EXPECT_EQ(post(p, kNoSubject), kRefused);
    EXPECT_EQ(post(p, kNoSubject), "240 article posted ok\r\n");  // the third: dropped unseen
}

TEST(NcmdPost, UserLimitCountsEveryPostThatReachedItsDot) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", std::string(kSettings) + "SPAM_USER_NPOST_MAX 2\n");
    pf_clear();
    chan_setuser(p.ch, "bob");
    EXPECT_EQ(post(p, kNoSubject), kRefused);  // refused later, still counted
    EXPECT_EQ(post(p, kNoSubject), kRefused);
    EXPECT_EQ(post(p, kNoSubject), "240 article posted ok\r\n");
    EXPECT_EQ(pf_addone("bob", 0), 3);
}

TEST(NcmdPost, DelayedPosterIsHeldBusy) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", std::string(kSettings) + "SPAM_NPOST 1\n");
    pf_clear();
    EXPECT_EQ(post(p, kNoSubject), kRefused);
    EXPECT_EQ(p.ask("POST").rfind("340 ", 0), 0u);
    EXPECT_TRUE(nntp_getbusy(p.ch));  // 2 posts, 1 over: one second
    delay_finish(p.ch);
    EXPECT_TRUE(nntp_getbusy(p.ch));  // not yet over
}

TEST(NcmdPost, ForwardedPostRepliesCarryTheSlavesChannel) {
    Peer p("10.0.0.1:rp:::*\n", "10.0.0.1", std::string(kSettings) + "SPAM_NPOST_MAX 1\n");
    pf_clear();
    pf_addone("10.0.0.1", 50);  // the limits are not applied to a forwarded post
    p.ask("POST");
    chan_setpostchan(p.ch, 17);
    p.send(kNoSubject);
    EXPECT_EQ(p.replies(), std::string("xvpost 17 ") + kRefused);
    EXPECT_EQ(chan_getpostchan(p.ch), -1);
}

}  // namespace
