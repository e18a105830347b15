// Tests of the supporting checks of local posting: distrib.conf, the
// spammer and signature-block lists, quoted lines, the post filter, and the
// posting delay and its in-memory table.
#include <sys/stat.h>

#include <string>

#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/post/post.h"
#include "tests/server/post_fixture.h"

namespace {

// Checks the lookups and limits around local posting: distribution by group, lists of blocked
// names, quoted lines, an external filter, and the delay for addresses that post a lot. The list
// tests write a small file, load a setting where one is needed, and compare the answers. The delay
// and poster-table tests depend on counts kept in memory between calls, so the order and number of
// their calls decide the expected values.
TEST_F(PostTest, DistributionByPriority) {
    int prio = 0;
    char dist[kPostText];
    EXPECT_EQ(distrib_find("comp.lang.c", dist, &prio), 0);  // no file
    EXPECT_EQ(prio, -1);
    // Rows are priority, group pattern and distribution. If the commented row were read, its 99
    // would win for every group; the row with two fields is no rule.
    put_etc("distrib.conf",
            "# 99:*:never\n10:comp.*:world\n10:comp.lang.*:eu\n5:comp.lang.c:local\n"
            "short:line\n20:alt.*:alt\n");
    struct Case {
        const char *group, *dist;
        int prio;
    } cases[] = {
        {"comp.lang.c", "eu", 10},  // equal priorities: the later line wins; a lower one never
        {"comp.os", "world", 10},
        {"alt.x", "alt", 20},
        {"rec.x", "", -1},
    };
    for (const Case &c : cases) {
        // The buffers are reused between cases, so rec.x, coming after alt.x, shows that a failed
        // search resets both the text and the priority.
        int got = distrib_find(c.group, dist, &prio);
        EXPECT_EQ(got, c.prio >= 0) << c.group;
        EXPECT_STREQ(dist, c.dist) << c.group;
        EXPECT_EQ(prio, c.prio) << c.group;
    }
}

TEST_F(PostTest, SpammerAndSignatureBlockLists) {
    EXPECT_EQ(user_isspammer("bob"), 0);  // no file: nobody
    // Only the first word of a line is the name, after any leading blanks, and case does not
    // matter. It has to match as a whole, so "bo" does not find "Bob".
    put_etc("spammers.dat", "Bob # the usual\n  carol extra words\n#dave\n");
    EXPECT_EQ(user_isspammer("BOB"), 1);
    EXPECT_EQ(user_isspammer("carol"), 1);
    EXPECT_EQ(user_isspammer("dave"), 0);
    EXPECT_EQ(user_isspammer("bo"), 0);
    std::string block = tmp.file("noadd.txt");
    testutil::write_file(block, "alice rest\r\nbob\n");
    settings("POST_ADD_BLOCK " + block + "\n");
    EXPECT_EQ(post_add_block("alice"), 1);
    EXPECT_EQ(post_add_block("bob"), 1);
    EXPECT_EQ(post_add_block("Alice"), 0);  // an exact match
    // A list that is configured but missing blocks nobody.
    settings("POST_ADD_BLOCK " + tmp.file("missing") + "\n");
    EXPECT_EQ(post_add_block("alice"), 0);
}

TEST_F(PostTest, QuotedLines) {
    struct Case {
        const char *why, *art;
        int want;
    } cases[] = {
        {"both quote marks", "A: b\r\n\r\n> x\r\n| y\r\nz\r\n", 2},
        {"a header line never counts", "> A: b\r\n\r\nz\r\n", 0},
        {"no body", "A: b\r\n", 0},
        {"last line without its end", "A: b\r\n\r\nz\r\n>q", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(quoted_lines(article(c.art)), c.want) << c.why;
}

TEST_F(PostTest, PostFilterReplacesTheArticle) {
    std::string filter = tmp.file("filter.sh");
    // The filter is given the path of the article as its first argument and the path for its
    // output as the second.
    testutil::write_file(filter, "#!/bin/sh\ntr a-z A-Z < \"$1\" > \"$2\"\n");
    chmod(filter.c_str(), 0700);
    EXPECT_EQ(post_spawn_filter(article("Subject: x\r\n\r\nhello\r\n")), 0);  // none set
    settings("POST_SPAWN " + filter + "\n");
    EXPECT_EQ(post_spawn_filter(art), 1);
    EXPECT_EQ(text(art), "SUBJECT: X\r\n\r\nHELLO\r\n");
    std::string silent = tmp.file("silent.sh");
    testutil::write_file(silent, "#!/bin/sh\nexit 0\n");
    chmod(silent.c_str(), 0700);
    settings("POST_SPAWN " + silent + "\n");
    // The call returns 1 here as well, so that value alone does not mean success; the emptied
    // article is what marks the refusal.
    EXPECT_EQ(post_spawn_filter(art), 1);
    EXPECT_EQ(str_len(art), 0);  // no output file: refused
    EXPECT_NE(logs().find("post_spawn did not create an output file"), std::string::npos);
}

TEST_F(PostTest, PostingDelayGrowsWithTheSquareOfTheExcess) {
    pf_clear();
    // Up to 300 posts there is no delay, and beyond that it is the square of the excess: 304 posts
    // give 4 * 4 = 16.
    struct Step {
        int posts, delay;
    } steps[] = {{299, 0}, {300, 0}, {301, 1}, {304, 16}, {305, 25}};
    int done = 0;
    for (const Step &s : steps) {
        int delay = 0;
        // The count runs on from step to step, and only the delay of the last post is compared.
        while (done < s.posts) {
            delay = spam_postdelay("10.1.1.1");
            done++;
        }
        EXPECT_EQ(delay, s.delay) << s.posts;
    }
    settings("SPAM_NPOST 2\n");
    EXPECT_EQ(spam_postn(), 2);
    EXPECT_EQ(spam_postdelay("10.2.2.2"), 0);
    EXPECT_EQ(spam_postdelay("10.2.2.2"), 0);
    EXPECT_EQ(spam_postdelay("10.2.2.2"), 1);
    // 2 / 3 is 0 in whole numbers, so the minimum of 1 applies and the count falls from 3 to 2.
    // pf_addone with 0 then reads the count without raising it.
    spam_postage();  // ages by SPAM_NPOST / 3, at least 1
    EXPECT_EQ(pf_addone("10.2.2.2", 0), 2);
    spam_postage();  // not again within 600 seconds
    EXPECT_EQ(pf_addone("10.2.2.2", 0), 2);
}

TEST_F(PostTest, AllowedHostsByAddressOrName) {
    EXPECT_EQ(spam_hostok(1), 0);
    settings("SPAM_ALLOWHOSTS 10.*,*.trusted.example\n");
    // Either the address or the name is enough: here 10.* matches although the name does not, and
    // further down it is the other way round.
    chan_setipnum(1, "10.0.0.9");
    chan_setipname_raw(1, "x.other.example");
    EXPECT_EQ(spam_hostok(1), 1);
    chan_setipnum(1, "192.168.0.1");
    EXPECT_EQ(spam_hostok(1), 0);
    chan_setipname_raw(1, "gw.trusted.example");
    EXPECT_EQ(spam_hostok(1), 1);
}

TEST_F(PostTest, InMemoryPosterTable) {
    EXPECT_STREQ(spam_postshow(), "");
    EXPECT_EQ(spam_postfind("1.2.3.4"), -1);
    EXPECT_EQ(spam_postadd("1.2.3.4"), 1);
    // The return value is the running count for that address, so a repeat gives 2 and a new
    // address starts at 1.
    EXPECT_EQ(spam_postadd("1.2.3.4"), 2);
    EXPECT_EQ(spam_postadd("5.6.7.8"), 1);
    EXPECT_EQ(spam_postfind("1.2.3.4"), 1);  // the rotating index starts past entry 0
    EXPECT_STREQ(spam_postshow(),
                 "1.2.3.4 2 posts, last post 0 seconds ago\r\n5.6.7.8 1 posts, last post 0 seconds ago\r\n");
    spam_postclear();
    EXPECT_EQ(spam_postadd("1.2.3.4"), 1);
    // Enough new addresses to bring the index all the way round, which also tests the
    // 2000-character limit of the listing on a full table.
    for (int i = 0; i < 1000; i++) spam_postadd(("9.9." + std::to_string(i)).c_str());
    EXPECT_LE(strlen(spam_postshow()), 2000u);
    EXPECT_EQ(spam_postfind("1.2.3.4"), -1);  // overwritten as the index came round
}

}  // namespace
