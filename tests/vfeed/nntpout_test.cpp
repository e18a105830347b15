// Tests of vfeed's NNTP dialogue on a link, against a peer played by the
// test over a socketpair.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/vfeed/link_env.h"

using namespace vfeed;

using feedtest::FeedEnv;
using feedtest::LinkEnv;

namespace {

const char kFirstText[] =
    "Path: a!not-for-mail\r\nFrom: one@example.test\r\nNewsgroups: test.one\r\nSubject: first\r\n"
    "Message-ID: <first@example.test>\r\n\r\nline one\r\nline two\r\n";

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(VfDialogue, RefusedGreetingClosesWithoutModeStream) {
    LinkEnv env;
    // The refusal comes in place of a greeting, so the link closes before it has sent anything,
    // and the peer's line is kept in the site's reason.
    env.say("502 no feeding for you");
    EXPECT_FALSE(chan_isopen(env.link->chan));
    EXPECT_EQ(env.heard(), "");
    EXPECT_NE(std::string(env.site->reason).find("502 no feeding for you"), std::string::npos);
    EXPECT_LE(env.site->time_retry, time(nullptr) + 10) << "tried again 10 seconds later";
    // The two bounds leave one second of play, since the clock may tick between the close and the
    // check.
    EXPECT_GE(env.site->time_retry, time(nullptr) + 9);
}

TEST(VfDialogue, ModeAnswerChoosesStreamingOrIhave) {
    struct Case {
        const char *answer;
        int stream;
        const char *offer;
    };
    // Only the 203 answer turns streaming on; an unknown 2xx code falls back to IHAVE just as a
    // 500 does. The fixture queues three articles, hence three CHECK offers in one batch against a
    // single IHAVE.
    const Case kCases[] = {
        {"203 streaming ok", 1, "CHECK <first@example.test>\r\n"},
        {"500 what", 0, "IHAVE <first@example.test>\r\n"},
        {"207 something else", 0, "IHAVE <first@example.test>\r\n"},
    };
    for (const Case &c : kCases) {
        LinkEnv env;
        FeedEnv::copy_data("peer.send", env.workfile());
        feeds_scan(env.site);
        env.say("200 hello");
        EXPECT_EQ(env.heard(), "MODE STREAM\r\n");
        env.say(c.answer);
        EXPECT_EQ(env.link->stream, c.stream) << c.answer;
        std::string heard = env.flush();
        EXPECT_EQ(heard.find(c.offer), 0u) << c.answer << ": " << heard;
        EXPECT_EQ(count(heard, "IHAVE"), c.stream ? 0u : 1u) << "one IHAVE offer at a time";
        EXPECT_EQ(count(heard, "CHECK"), c.stream ? 3u : 0u) << "offers are batched";
    }
}

TEST(VfDialogue, StreamsWantedArticlesAndCountsAnswers) {
    LinkEnv env;
    FeedEnv::copy_data("peer.send", env.workfile());
    feeds_scan(env.site);
    env.open_link();
    // The wanted article goes out as its TAKETHIS line, the stored text and the end line. The text
    // already ends in CR LF, so a bare ".\r\n" completes it.
    env.say("238 <first@example.test>");
    EXPECT_EQ(env.flush(), std::string("TAKETHIS <first@example.test>\r\n") + kFirstText + ".\r\n");
    // Each of the three answers settles one entry and raises one counter, which empties the link's
    // queue. Only the 431 puts its entry back in the file, with the retry count raised from 0 to
    // 1.
    env.say("239 <first@example.test>");
    env.say("438 <dots@example.test>");
    env.say("431 <third@example.test>");
    EXPECT_EQ(env.site->nok, 1);
    EXPECT_EQ(env.site->ndup, 1);
    EXPECT_EQ(env.site->nlater, 1);
    EXPECT_EQ(env.link->nque, 0);
    EXPECT_EQ(testutil::read_file(env.sendfile()),
              "<third@example.test> none:1:5:352:160:0:0 f:1\n")
        << "a try-later goes back to the queue file";
    EXPECT_STREQ(env.site->reason, "431 <third@example.test>");
}

TEST(VfDialogue, WantIsExactWhileAnswersIgnoreCase) {
    LinkEnv env;
    FeedEnv::copy_data("peer.send", env.workfile());
    feeds_scan(env.site);
    env.open_link();
    // A 238 must match the message-id exactly, so nothing is sent and the entry stays in
    // L_CHECKED. The final answers 439 and 239 below find their entries in any case.
    env.say("238 <FIRST@example.test>");
    EXPECT_EQ(env.flush(), "") << "a 238 in another case wants nothing";
    EXPECT_EQ(link_que_find(env.link, "<first@example.test>")->state, L_CHECKED);
    env.say("439 <FIRST@EXAMPLE.TEST>");
    env.say("239 <Dots@Example.Test>");
    EXPECT_EQ(env.site->nrej, 1);
    EXPECT_EQ(env.site->nok, 1);
    // An answer for an id that was not offered changes no entry; it leaves a log line and the link
    // stays open.
    env.say("239 <never@offered>");
    EXPECT_NE(env.log().find("FATAL ERROR, could not find that entry in the que (<never@offered>)"),
              std::string::npos);
    EXPECT_TRUE(chan_isopen(env.link->chan)) << "an unknown answer is only logged";
}

TEST(VfDialogue, TooManyTryLatersCloseForFiveMinutes) {
    struct Case {
        const char *why;
        bool accept_between;
        bool closed;
    };
    const Case kCases[] = {
        {"101 in a row", false, true},
        {"one acceptance between", true, false},
    };
    for (const Case &c : kCases) {
        LinkEnv env;
        // 120 entries are more than the 101 answers given, so the queue cannot run dry before the
        // limit is reached.
        env.queue(LinkEnv::entries(120));
        env.open_link();
        for (int i = 0; i < 101 && chan_isopen(env.link->chan); i++) {
            // The acceptance splits the try-laters into two runs of 50, entries 0 to 49 and 51 to
            // 100. It is a run without an acceptance that closes the link, not the total.
            if (c.accept_between && i == 50) {
                env.say("239 <n" + std::to_string(i) + "@t>");
                continue;
            }
            env.say("431 <n" + std::to_string(i) + "@t>");
            env.flush();
        }
        EXPECT_EQ(!chan_isopen(env.link->chan), c.closed) << c.why;
        if (!c.closed) continue;
        EXPECT_NE(std::string(env.site->problem).find("Told to try laster"), std::string::npos);
        // Five minutes less one second, for a clock tick between the close and this check.
        EXPECT_GE(env.site->time_retry, time(nullptr) + 299) << c.why;
        EXPECT_EQ(env.link->nretry, 0);
    }
}

TEST(VfDialogue, OneArticlePerWriteEventUnlessBudgeted) {
    struct Case {
        const char *settings;
        size_t first_event;
    };
    // Without a budget one article goes out per write event. With 100000 bytes allowed, both small
    // articles (records of 169 and 183 bytes) fit in the first.
    const Case kCases[] = {
        {"", 1},
        {"vfeed_trysend 100000\n", 2},
    };
    for (const Case &c : kCases) {
        LinkEnv env(c.settings);
        FeedEnv::copy_data("peer.send", env.workfile());
        feeds_scan(env.site);
        env.open_link();
        // Both answers in one read: its write event is the first.
        std::string both = "238 <first@example.test>\r\n238 <dots@example.test>\r\n";
        ::send(env.peer, both.data(), both.size(), MSG_NOSIGNAL);
        // say() would read after each line; sending both lines first lets a single read find the
        // two answers together. That read also does the first write, so articles are already there
        // before write_event().
        feeds_read(env.link->chan, env.link);
        EXPECT_EQ(count(env.heard(), "TAKETHIS"), c.first_event) << c.settings;
        env.write_event();
        if (c.first_event == 1) {
            EXPECT_EQ(count(env.heard(), "TAKETHIS"), 1u) << "the second event";
        }
    }
}

// The offers, TAKETHIS line, text and end line go out in one write; a peer
// that takes only part of it gets the rest, in order, at later write events.
TEST(VfDialogue, ArticleCutShortByAFullSocketResumes) {
    LinkEnv env;
    std::string text = "Path: x\r\nMessage-ID: <big@t>\r\n\r\n";
    while (text.size() < 300000) text += "a line of the body that is long enough to count\r\n";
    char head[40];
    // The record header takes 28 bytes: the tilde, three numbers of 8, 10 and 6 digits, and three
    // colons. With the closing hat that makes the 29 added to the text size in the queue line.
    snprintf(head, sizeof head, "~%08zu:%010d:%06d:", text.size(), 1, 1);
    testutil::write_file(env.spool + "/db_6.itm", head + text + "^");
    env.queue("<big@t> g:1:6:0:" + std::to_string(text.size() + 29) + ":0:0\n");
    env.open_link();
    env.say("238 <big@t>");
    std::string heard;
    // Each pass also drains the peer's side, which makes room in the socket for the next event.
    // The cap of 1000 keeps a link that stopped sending from hanging the test.
    for (int i = 0; i < 1000 && heard.size() < text.size() + 20; i++) {
        env.write_event();
        heard += env.heard();
    }
    EXPECT_EQ(heard, "TAKETHIS <big@t>\r\n" + text + ".\r\n");
    // Only article text is counted, not the TAKETHIS line or the end line, and the partial writes
    // must add up to it exactly once.
    EXPECT_EQ(env.site->nbytes, (double)text.size());
    env.say("239 <big@t>");
    EXPECT_EQ(env.site->nok, 1);
}

// A peer that closes the link is named as the reason, never an error
// number left from an earlier call (the connect's "in progress").
TEST(VfDialogue, PeerCloseIsReportedAsSuch) {
    LinkEnv env;
    env.queue(LinkEnv::entries(1));
    env.open_link();
    // A read that meets the end of the stream sets no errno, so this old value would still be
    // there for a report that looked at it.
    errno = EINPROGRESS;
    tcp_lasterror();
    close(env.peer);
    // Marks the descriptor as closed, so that the LinkEnv destructor does not close it a second
    // time.
    env.peer = -1;
    feeds_read(env.link->chan, env.link);
    EXPECT_FALSE(chan_isopen(env.link->chan));
    EXPECT_NE(std::string(env.site->problem).find(" Channel closed by the peer"), std::string::npos)
        << env.site->problem;
    EXPECT_NE(env.log().find("Channel closed by the peer\n"), std::string::npos) << env.log();
    EXPECT_EQ(env.log().find("in progress"), std::string::npos);
}

TEST(VfDialogue, ArticleWithNulIsLost) {
    LinkEnv env;
    std::string text = "Path: x\r\nMessage-ID: <nul@t>\r\n\r\nbad";
    // Added as a single char, because a string literal would be cut at the NUL. The headers and
    // blank line take 32 bytes and "bad" three more, so the NUL is at 35 of 42, as the report
    // below says.
    text += '\0';
    text += "byte\r\n";
    char head[40];
    snprintf(head, sizeof head, "~%08zu:%010d:%06d:", text.size(), 1, 1);
    testutil::write_file(env.spool + "/db_6.itm", head + text + "^");
    env.queue("<nul@t> g:1:6:0:" + std::to_string(text.size() + 29) + ":0:0\n" +
              "<first@example.test> test.one:101:5:0:169:0:0\n");
    env.open_link();
    env.say("238 <nul@t>");
    env.say("238 <first@example.test>");
    std::string heard = env.flush();
    EXPECT_EQ(heard.find("TAKETHIS <nul@t>"), std::string::npos);
    EXPECT_NE(heard.find("TAKETHIS <first@example.test>"), std::string::npos);
    // The article is dropped and counted as deleted, while the link goes on to send the next
    // wanted one.
    EXPECT_EQ(env.site->ndel, 1);
    EXPECT_EQ(vfeed_nnull(), 1);
    EXPECT_NE(
        std::string(vfeed_null_report()).find("Null at 35, sendat=0, got=42 total=42, <nul@t>"),
        std::string::npos)
        << vfeed_null_report();
}

TEST(VfDialogue, RestartPointAtTheSecondAcceptanceNeverInIhave) {
    struct Case {
        const char *mode;
        const char *offer, *want, *accept;
        bool written;
    };
    // An empty offer means the test accepts straight after CHECK; in IHAVE mode each article first
    // needs its 335 before the 235 makes sense.
    const Case kCases[] = {
        {"203 streaming", "", "", "239 ", true},
        {"500 no streaming", "335 send it", "", "235 ", false},
    };
    for (const Case &c : kCases) {
        LinkEnv env;
        env.queue(LinkEnv::entries(3));
        env.open_link(c.mode);
        for (int i = 0; i < 3; i++) {
            std::string mid = "<n" + std::to_string(i) + "@t>";
            if (*c.offer) {
                env.say(c.offer);
                env.flush();
            }
            env.say(c.accept + mid);
            env.flush();
            if (i == 1) {
                // Looked at right after the second acceptance. In streaming mode the .dup file
                // then holds the id just accepted, <n1@t>; in IHAVE mode no such file exists.
                bool has = FeedEnv::exists(env.work + "/peer_example.dup");
                EXPECT_EQ(has, c.written) << c.mode;
                if (has) {
                    EXPECT_EQ(testutil::read_file(env.work + "/peer_example.dup"), mid + "\n");
                }
            }
        }
        EXPECT_EQ(env.site->nok, 3) << c.mode;
    }
}

TEST(VfDialogue, IhaveSendsTheArticleAfterAcceptance) {
    LinkEnv env;
    FeedEnv::copy_data("peer.send", env.workfile());
    feeds_scan(env.site);
    EXPECT_EQ(env.open_link("500 unknown"), "MODE STREAM\r\nIHAVE <first@example.test>\r\n");
    env.say("335 send it");
    EXPECT_EQ(env.flush(), std::string(kFirstText) + ".\r\n") << "no TAKETHIS in IHAVE mode";
    env.say("235 thanks");
    EXPECT_EQ(env.site->nok, 1);
    // The next offer waits for the final answer to the one before, whether that is an acceptance
    // or, as below, a refused duplicate.
    EXPECT_EQ(env.flush(), "IHAVE <dots@example.test>\r\n");
    env.say("435 have it");
    EXPECT_EQ(env.site->ndup, 1);
    EXPECT_EQ(env.flush(), "IHAVE <third@example.test>\r\n");
}

TEST(VfDialogue, UnreadableIhaveArticleWaitsForItsEmptyTransfersAnswer) {
    LinkEnv env;
    // There is no bucket 77 in the spool, so this entry can be offered, but its text cannot be
    // read once the peer asks for it.
    env.queue("<gone@t> g:1:77:0:169:0:0\n<first@example.test> test.one:101:5:0:169:0:0\n");
    EXPECT_EQ(env.open_link("500 unknown"), "MODE STREAM\r\nIHAVE <gone@t>\r\n");
    env.say("335 send it");
    // After a 335 the peer reads until a line with a lone dot. An empty text and that line end the
    // transfer and keep both sides in step.
    EXPECT_EQ(env.flush(), "\r\n.\r\n") << "the transfer the peer waits for is ended";
    EXPECT_EQ(env.site->ndel, 1);
    // This answer belongs to the entry already counted in ndel. It must be used up without
    // touching the next entry, which is offered only afterwards.
    env.say("437 empty article");
    EXPECT_EQ(env.site->nrej, 0) << "the empty transfer's refusal is not the next article's";
    EXPECT_EQ(env.flush(), "IHAVE <first@example.test>\r\n");
    env.say("335 send it");
    EXPECT_EQ(env.flush(), std::string(kFirstText) + ".\r\n");
    env.say("235 ok");
    EXPECT_EQ(env.site->nok, 1);
}

TEST(VfDialogue, ClosedLinkWritesItsEntriesBack) {
    struct Case {
        const char *why;
        const char *line;
        int retry;
    };
    // A null line picks one of the two special dialogues below by its retry time: 60 for the 436
    // answer in IHAVE mode, 10 for 301 bytes that never end a line.
    const Case kCases[] = {
        {"bad answer", "500 confused", 60},
        {"try later in IHAVE mode", nullptr, 60},
        {"line without end", nullptr, 10},
    };
    for (const Case &c : kCases) {
        LinkEnv env;
        env.queue(LinkEnv::entries(2));
        if (c.line) {
            env.open_link();
            env.say(c.line);
        } else if (c.retry == 60) {
            env.open_link("500 no streaming");
            env.say("436 try again later");
        } else {
            env.open_link();
            std::string noise(301, 'x');
            ::send(env.peer, noise.data(), noise.size(), 0);
            feeds_read(env.link->chan, env.link);
        }
        EXPECT_FALSE(chan_isopen(env.link->chan)) << c.why;
        EXPECT_EQ(env.link->state, F_OPEN) << c.why;
        EXPECT_EQ(env.link->nque, 0) << c.why;
        std::string back = testutil::read_file(env.sendfile());
        // Closing costs an entry far more than a try-later does: it comes back with f:101, where a
        // 431 gives f:1.
        EXPECT_NE(back.find("<n1@t> none:1:5:0:169:0:0 f:101\n"), std::string::npos)
            << c.why << back;
        EXPECT_GE(env.site->time_retry, time(nullptr) + c.retry - 1) << c.why;
    }
}

TEST(VfDialogue, FailedWriteClosesTheLink) {
    LinkEnv env;
    env.queue(LinkEnv::entries(2));
    env.open_link();
    // The answer is still read after the peer went; the write it makes fails.
    ::send(env.peer, "238 <n0@t>\r\n", 12, MSG_NOSIGNAL);
    // The answer is already in the socket's buffer, so closing the peer's end does not lose it.
    // The link reads the 238 as usual and fails only when it tries to send the article.
    close(env.peer);
    env.peer = -1;
    feeds_read(env.link->chan, env.link);
    env.write_event();
    EXPECT_FALSE(chan_isopen(env.link->chan));
    EXPECT_EQ(env.link->state, F_OPEN) << "a dead link starts again from its greeting";
    // The article being sent is let go with the link. Its entry must still be in the file below,
    // or the article would be lost to this site.
    EXPECT_EQ(env.link->cur, nullptr);
    std::string back = testutil::read_file(env.sendfile());
    EXPECT_NE(back.find("<n0@t> none:1:5:0:169:0:0 f:101\n"), std::string::npos) << back;
}

TEST(VfDialogue, AnswersOutOfOrderLeaveTheirReport) {
    LinkEnv env;
    FeedEnv::copy_data("peer.send", env.workfile());
    feeds_scan(env.site);
    std::string sitelog = env.work + "/peer_example.log";
    // The report takes the site's log with it, so one has to be open. Afterwards vfeed.copylog
    // exists and flog is null.
    env.site->flog = fopen(sitelog.c_str(), "a");
    env.open_link();
    env.say("238 <first@example.test>");
    env.flush();
    env.say("238 <dots@example.test>");
    env.flush();
    // The second article is answered while the first is still waiting, which sets off the report.
    // It lists the queue from its head up to the entry answered, so the third does not appear.
    env.say("239 <dots@example.test>");
    std::string ord = testutil::read_file(env.work + "/vfeed.ord");
    EXPECT_EQ(ord.find("Entry in Queue <first@example.test>\r\n" + std::string(kFirstText) +
                       "}End of entry\r\n\r\nEntry in Queue <dots@example.test>\r\n"),
              0u)
        << ord;
    EXPECT_EQ(ord.find("<third@example.test>"), std::string::npos) << "up to the one answered";
    EXPECT_TRUE(FeedEnv::exists(env.work + "/vfeed.copylog"));
    EXPECT_EQ(env.site->flog, nullptr);
    EXPECT_EQ(env.site->nok, 1) << "the answer is then handled as usual";
    // The skipped entry has stayed in the queue, so its late answer still finds it and counts.
    env.say("239 <first@example.test>");
    EXPECT_EQ(env.site->nok, 2);
}
