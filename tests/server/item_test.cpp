// item_test.cpp: header fields, the read checks, the header cache and the
// placeholder article of groups still being fetched.
#include <string>

#include "server/fetch/suck.h"
#include "server/overview/xover.h"
#include "tests/server/reading_fixture.h"

using Item = ReadingTest;

// ---- Header fields ---------------------------------------------------------------------

struct HeadCase {
    // The text in line begins at the field's name and may run on into the next field, which must
    // not become part of want.
    const char *why, *line, *want;
};
// A folded line is joined in two ways: for Subject the blanks at the fold vanish, while References
// keeps one blank so that two message-ids do not run together. A line without a colon gives an
// error text, not an empty value, so callers can tell it from a field that is empty.
const HeadCase kHeadCases[] = {
    {"plain value", "Subject: Hello\r\nFrom: x\r\n", "Hello"},
    {"blanks and tabs after the colon", "Subject: \t  spaced\r\n", "spaced"},
    {"folded subject joins without a blank", "Subject: folded\r\n second\r\nX: y\r\n",
     "foldedsecond"},
    {"folded references keep a blank before the id", "References: <a@b>\r\n\t <c@d>\r\n",
     "<a@b> <c@d>"},
    {"tab inside becomes a blank", "Subject: a\tb\r\n", "a b"},
    {"no colon", "Subject Hello\r\n", "FSRV-ERROR"},
    {"nothing after the colon", "Subject:", ""},
    {"last line without CR LF", "Subject: end", "end"},
};

TEST_F(Item, GetHeadValues) {
    for (const HeadCase &c : kHeadCases) EXPECT_STREQ(get_head(c.line), c.want) << c.why;
    std::string longer = "Subject: " + std::string(12000, 'x') + "\r\n";
    EXPECT_EQ(strlen(get_head(longer.c_str())), 10000u) << "values are cut at 10000";
}

TEST_F(Item, GetAheadFindsHeadFieldsOnly) {
    // The head ends at the empty line, and X-Body stands after it to prove that the search stops
    // there. Path is there for the lookup of "Pat:" below.
    String a = S("Path: p\r\nsubject: Lower Case\r\nMessage-ID: junk <id@x> more\r\n"
                 "Empty:\r\n\r\nX-Body: not a header\r\n");
    EXPECT_STREQ(get_ahead(a, "Subject:"), "Lower Case") << "names compare without case";
    EXPECT_STREQ(get_ahead(a, "Subject"), "Lower Case") << "a name without colon gets one";
    EXPECT_STREQ(get_ahead(a, "Message-ID:"), "<id@x>") << "message-ids are trimmed";
    EXPECT_STREQ(get_ahead(a, "X-Body:"), "") << "a line of the body is no header";
    EXPECT_STREQ(get_ahead(a, "Pat:"), "") << "a prefix of another name is not that name";
    EXPECT_STREQ(get_ahead(a, "Empty:"), "");
    str_free(a);
}

TEST_F(Item, GetAheadrawSkipsTheRecordPrefix) {
    // The first field shares its line with the tilde and three colon-ended parts of the record
    // prefix, so Subject can be found only if the prefix is skipped up to its third colon.
    String rec = S("~00000040:0000000012:000011:Subject: raw\r\nFrom: f\r\n\r\nbody\r\n^");
    EXPECT_STREQ(get_aheadraw(rec, "From:"), "f");
    EXPECT_STREQ(get_aheadraw(rec, "Subject:"), "raw");
    // A text that starts with the tilde but lacks the colons gives an empty value and a log line.
    // A text without the tilde, as in plain below, is read as an ordinary head.
    String bad = S("~00000040 no colons\r\n");
    EXPECT_STREQ(get_aheadraw(bad, "Subject:"), "");
    EXPECT_TRUE(logged("item: getaheadraw failed to find colons"));
    String plain = S("Subject: no prefix\r\n\r\n");
    EXPECT_STREQ(get_aheadraw(plain, "Subject:"), "no prefix");
    str_free(rec);
    str_free(bad);
    str_free(plain);
}

// ---- Read checks -------------------------------------------------------------------------

struct CheckCase {
    // A null log means that no message is looked for in that case.
    const char *why, *text;
    int head_ok, body_ok;
    const char *log;
};
// The last row is the one where the two checks differ: a first line without a colon is wrong for a
// head but quite normal for a body.
const CheckCase kChecks[] = {
    {"a good head and body", "From: x\r\nSubject: y\r\n", 1, 1, nullptr},
    {"one byte", "x", 0, 0, "nothing in"},
    {"no CR LF at the end", "From: x\r\nSubject", 0, 0, "throwing it away"},
    {"first line without a colon", "Garbage here\r\nFrom: x\r\n", 0, 1,
     "Retrieved head did not contain any colon"},
};

TEST_F(Item, ReadChecks) {
    for (const CheckCase &c : kChecks) {
        String s = S(c.text);
        EXPECT_EQ(check_head(s, g, 1), c.head_ok) << c.why;
        EXPECT_EQ(check_body(s), c.body_ok) << c.why;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.why;
        }
        str_free(s);
    }
    // The colon stands after 85 characters, outside the part that is looked at. Such a long name
    // passes, while the short line "Garbage here" above fails because its end is reached without a
    // colon.
    String long_name = S(std::string(85, 'x') + ": v\r\n");
    EXPECT_EQ(check_head(long_name, g, 1), 1) << "only the first 80 characters are looked at";
    str_free(long_name);
}

// ---- Header cache --------------------------------------------------------------------------

TEST_F(Item, HeadsUpToTheLimitAreCached) {
    item_init();
    std::string base = "Message-ID: <a@b>\r\nSubject: ";
    // The 2 taken off is for the closing CR LF, so the heads come out at exactly 3000 and 3001
    // bytes, one on each side of the limit.
    std::string h3000 = base + std::string(3000 - base.size() - 2, 'x') + "\r\n";
    std::string h3001 = base + std::string(3001 - base.size() - 2, 'x') + "\r\n";
    ASSERT_EQ(h3000.size(), 3000u);
    String a = S(h3000), b = S(h3001), out = str_new();
    // The 4000 is the length of the whole article, not of the head. The cache has to keep it
    // because a later hit does not read the article that it would be taken from.
    item_addcache(a, g, 5, 4000);
    item_addcache(b, g, 6, 4000);
    EXPECT_EQ(text(item_getcache(out, g, 5)), h3000);
    EXPECT_EQ(item_last_len(), 4000) << "a hit reports the cached article length";
    EXPECT_EQ(item_getcache(out, g, 6), nullptr) << "3001 bytes is over the limit";
    item_freecache(g, 5);
    EXPECT_EQ(item_getcache(out, g, 5), nullptr) << "a freed slot misses";
    str_free(a);
    str_free(b);
    str_free(out);
}

TEST_F(Item, HeadCacheSizeIsCappedBelowTheTable) {
    settings({"HEAD_CACHE 20000"});
    item_init();
    String a = S("Message-ID: <1@x>\r\n"), b = S("Message-ID: <2@x>\r\n"), out = str_new();
    // With 10998 slots, numbers 10998 apart share a slot.
    item_addcache(a, g, 1, 10);
    // Number 10999 falls into the slot of number 1 and replaces it. A lookup must therefore
    // compare the number kept in the slot, or the head of one article would be returned for the
    // other.
    item_addcache(b, g, 1 + 10998, 10);
    EXPECT_EQ(item_getcache(out, g, 1), nullptr);
    EXPECT_NE(item_getcache(out, g, 1 + 10998), nullptr);
    item_addcache(a, g, 2, 10);
    EXPECT_NE(item_getcache(out, g, 2), nullptr);
    EXPECT_NE(item_getcache(out, g, 1 + 10998), nullptr) << "neighbours do not collide";
    EXPECT_EQ(item_getcache(out, 0, 0), nullptr) << "number 0 never hits";
    str_free(a);
    str_free(b);
    str_free(out);
}

TEST_F(Item, HeadComesFromTheStoreThenFromTheCache) {
    item_init();
    std::string art = article(5);
    store(g, 5, art);
    String h = item_head(g, 5);
    ASSERT_NE(h, nullptr);
    // The head runs up to and including the CR LF of its last field. The empty line after it is
    // not part of it, hence the 2 and not 4.
    EXPECT_EQ(text(h), art.substr(0, art.find("\r\n\r\n") + 2));
    EXPECT_EQ(item_last_len(), static_cast<int>(art.size())) << "the article's own length";
    // From here on reads from the store fail, so the same head can come only from the cache.
    break_buckets();
    EXPECT_EQ(text(item_head(g, 5)), art.substr(0, art.find("\r\n\r\n") + 2)) << "cache hit";
    EXPECT_STREQ(item_getahead(g, 5, "Subject:"), "article 5");
    EXPECT_EQ(item_head(g, 6), nullptr);
    EXPECT_EQ(item_head(-1, 5), nullptr);
    EXPECT_EQ(item_head(99, 5), nullptr);
    EXPECT_TRUE(logged("item: Bad group number for head 99 5"));
}

TEST_F(Item, BodyInChunksReassemblesExactly) {
    item_init();
    std::string body;
    for (int i = 0; i < 3000; i++) body += "line " + std::to_string(i) + "\r\n";
    std::string art = article(7, "", body);
    // The size below halves the record's length less 2, which is exact only for an even length.
    // The extra line has 3 bytes and so turns an odd length into an even one; body gets the same
    // line because the result is compared with it.
    if ((art.size() + kRecFrame) % 2 == 1) art = article(7, "", body + "x\r\n"), body += "x\r\n";
    store(g, 7, art);
    // Chunks count the stored record; this size leaves a last chunk that is
    // only the LF of the final CR LF.
    int size = static_cast<int>(art.size() + kRecFrame - 2) / 2;
    for (int chunk : {size, 20000, 25000}) {
        std::string got;
        int off = 0, next = 0, calls = 0;
        // A negative offset from the last call ends the loop. The cap of 1000 calls keeps a next
        // offset that does not advance from hanging the test.
        while (off >= 0 && calls++ < 1000) {
            String b = item_body_size(g, 7, off, chunk, &next);
            ASSERT_NE(b, nullptr) << "chunk at " << off << " of size " << chunk;
            got += text(b);
            off = next;
        }
        EXPECT_EQ(got, body) << "chunks of " << chunk;
    }
    EXPECT_EQ(text(item_body(g, 7)), body);
}

TEST_F(Item, LostFirstArticleMovesTheStartButAFailedReadDoesNot) {
    item_init();
    // The group's range is 5 to 9, but only 6 and 7 are stored, so its first number has no article
    // behind it.
    int h = group_add("misc.lost 9 5 y c 0 0 3 0 0 0 13 0 0");
    store(h, 6, article(6));
    store(h, 7, article(7));
    EXPECT_EQ(group_getstart(h), 5);
    EXPECT_EQ(item_head(h, 5), nullptr);
    EXPECT_EQ(group_getstart(h), 6) << "nothing indexed under the first number";
    EXPECT_TRUE(logged("Correcting group start {misc.lost} 6"));
    break_buckets();
    // Article 6 has not been read before, so the cache cannot answer and the read really fails. If
    // such a failure moved the start, a passing disk error would hide good articles from readers.
    EXPECT_EQ(item_head(h, 6), nullptr);
    EXPECT_EQ(group_getstart(h), 6) << "an indexed article that failed to read stays visible";
}

TEST_F(Item, PlaceholderOfAGroupNotFetchedYet) {
    settings({"NNTP_FEEDER news.upstream.example"});
    item_init();
    int f = group_add("alt.fetch 9 5 y n 0 0 5 0 0 0 12 0 0");
    // The group's first number is 5, yet its start is reported as 4: the placeholder takes the
    // number just below the real articles and so does not cover any of them.
    ASSERT_EQ(group_getstart(f), 4);
    String h = item_head(f, 4);
    ASSERT_NE(h, nullptr);
    std::string t = text(h);
    EXPECT_NE(t.find("Subject: Group download in progress...\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Newsgroups: alt.fetch\r\n"), std::string::npos);
    EXPECT_NE(t.find("Message-ID: " + std::string(kPlaceholderMid) + "\r\n"), std::string::npos);
    // There is no stored article to measure, so the placeholder reports a fixed length.
    EXPECT_EQ(item_last_len(), 10000);
    ASSERT_EQ(suck_quelen(), 1) << "the group waits in the update queue";
    EXPECT_STREQ(suck_showque(0), "  Group alt.fetch    pending \r\n");
    EXPECT_EQ(group_inupdate(f), 1);
    ASSERT_NE(item_head(f, 4), nullptr) << "still the placeholder while downloading";
    EXPECT_EQ(suck_quelen(), 1) << "queued once";

    // The file has LF line ends and two lines with a leading dot. Both must come out with CR LF
    // and the dot doubled, as a body is sent to a client.
    testutil::write_file(dir + "/nocached.body", "Please wait.\n.\n.dot\n");
    // The starting value 7 shows that the call itself sets next to -1, its sign that no chunk
    // follows.
    int next = 7;
    EXPECT_EQ(text(item_body_size(f, 4, 0, 100, &next)), "Please wait.\r\n..\r\n..dot\r\n")
        << "a line \".\" must not end the answer";
    EXPECT_EQ(next, -1);
    EXPECT_EQ(item_head(f, 5), nullptr) << "the real first article is not the placeholder";
}

TEST_F(Item, NoPlaceholderWithCachedHide) {
    settings({"CACHED_HIDE true", "NNTP_FEEDER news.upstream.example"});
    item_init();
    // The same group line as in the test before, so the setting alone makes the start 5 instead of
    // 4. Asking for a head then neither invents an article nor queues the group for download.
    int f = group_add("alt.fetch 9 5 y n 0 0 5 0 0 0 12 0 0");
    EXPECT_EQ(group_getstart(f), 5);
    EXPECT_EQ(item_head(f, 4), nullptr);
    EXPECT_EQ(item_head(f, 5), nullptr);
    EXPECT_EQ(suck_quelen(), 0);
}

TEST_F(Item, PositionHintIsUsedAndClearedAfterTheRead) {
    item_init();
    store(g, 8, article(8));
    // The position text is copied right after the store and before any read, while it still
    // belongs to article 8.
    std::string pos = "misc.test:8" + std::string(db_cheat_get());  // as a feed queue line has it
    EXPECT_EQ(text(item_body_cheat(g, 8, pos.c_str())), "body line\r\n");
    // The hint has to be gone after each read that used it, or the position of article 8 could be
    // applied to a later read of another article.
    EXPECT_EQ(db_cheat_rec(), nullptr);
    EXPECT_NE(item_head_cheat(g, 8, pos.c_str()), nullptr);
    EXPECT_EQ(db_cheat_rec(), nullptr);
}
