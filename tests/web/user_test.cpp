// Tests of login tags, profiles and subscriptions (web/user.cpp).
#include "web/user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "tests/web/web_fixture.h"
#include "web/cgi.h"

// Checks how a login tag of the form "user domain:key" is parsed, turned into a profile file name
// and accepted or refused as a login. The tag, the profile values and the subscriptions are state
// shared by the calls: get_utag or set_utag picks the current tag, user_set and group_add change
// what is in memory, user_write stores it and user_read loads it. Where a value must be shown to
// come from disk, user_reset stands between the write and the read. Tests that touch profile files
// first point I_WORKAREA at a temporary directory.
TEST(Tags, ParsedFromLinks) {
    // The plus sign is the link's form of the space between user and domain; utage() gives the tag
    // back in that form.
    get_utag("joe+news.example");
    EXPECT_STREQ(guser(), "joe");
    EXPECT_STREQ(udom(), "news.example");
    EXPECT_STREQ(utage(), "joe+news.example");
    get_utag("ann pop.example:12345");
    EXPECT_STREQ(guser(), "ann");
    EXPECT_STREQ(ukey(), "12345");
    webtest::set(I_NEWSHOST, "news.example:1119");
    get_utag("ann ");
    EXPECT_STREQ(udom(), "news.example") << "the news host's name, without its port";
    // The colons inside the brackets belong to the address, so only what follows the closing
    // bracket is cut off as the port.
    webtest::set(I_NEWSHOST, "[::1]:1119");
    get_utag("ann ");
    EXPECT_STREQ(udom(), "[::1]");
    // A set I_POST_DOMAIN wins over the domain in the tag as well as over the news host: x is
    // dropped here.
    webtest::set(I_POST_DOMAIN, "forced.example");
    get_utag("ann x");
    EXPECT_STREQ(udom(), "forced.example");
}

TEST(Tags, LinkFormCannotLeaveTheAttribute) {
    // The quote and angle brackets become %22, %3c and %3e and the space a plus, so the value
    // cannot end an HTML attribute; the slash stays as it is.
    get_utag("joe\"><script>x</script> d");
    EXPECT_STREQ(utage(), "joe%22%3e%3cscript%3ex%3c/script%3e+d");
}

TEST(Profiles, NameAndPlace) {
    webtest::set(I_WORKAREA, "/w");
    // The argument is already in file-name form and is used as it stands; its first two
    // characters, jo, name the subdirectory.
    EXPECT_EQ(user_file("joe_news_example"), "/w/jo/joe_news_example.dat");
}

// Two tags that differ name two profiles: no character of a user name or a
// domain stands for another, and the user and the domain cannot trade
// characters. A user of lower-case letters and digits without a domain
// keeps the file its profile always had.
TEST(Profiles, DistinctTagsNeverShareAFile) {
    webtest::set(I_LOGIN_UTAG, "true");  // every tag counts as logged in: its profile's values show
    struct Case {
        const char *why, *a, *b;
    };
    const Case cases[] = {
        {"a domain of an underscore, a user with a dot", "bob x_", "bob.x "},
        {"letters that differ in case", "Joe ", "joe "},
        {"user and domain cut elsewhere", "a b.c", "a.b c"},
        {"an underscore and a dot", "a_b ", "a.b "},
        {"a user that spells an escape", "a_2e ", "a. "},
        {"no domain and an empty one", "ann", "ann_ "},
        {"a key is no part of the name", "cy x:1", "cy x_3a1"},
    };
    for (const Case &c : cases) {
        // A new directory for each pair leaves the profile of c.a as the only one that c.b could
        // wrongly find.
        testutil::TempDir dir;
        webtest::set(I_WORKAREA, dir.path.c_str());
        user_reset();
        get_utag(c.a);
        user_set("name", "first");
        ASSERT_EQ(user_write(utag()), 1) << c.why;
        // Clears memory, so that a name seen for c.b could have come only from the file of c.a.
        user_reset();
        get_utag(c.b);
        EXPECT_EQ(user_read(utag()), 0) << c.why << ": " << c.b << " reads the profile of " << c.a;
        EXPECT_STREQ(user_get("name"), "") << c.why;
    }
    testutil::TempDir dir;
    webtest::set(I_WORKAREA, dir.path.c_str());
    // The profile is laid down here without user_write, so its subdirectory must be made first.
    mkdir(dir.file("jo").c_str(), 0700);
    testutil::write_file(dir.file("jo/joe7_.dat"), "name Joe\n");
    user_reset();
    get_utag("joe7+");
    ASSERT_EQ(user_read(utag()), 1) << "a plain name keeps its profile";
    EXPECT_STREQ(user_get("name"), "Joe");
}

TEST(Profiles, WrittenOwnerOnlyAndReadBack) {
    webtest::set(I_LOGIN_UTAG, "true");
    testutil::TempDir dir;
    webtest::set(I_WORKAREA, dir.path.c_str());
    get_utag("joe news.example");
    // Profile lines are "key value", so a line break kept in the value would make Bloggs a line of
    // its own on reading.
    user_set("name", "Joe\r\nBloggs");
    for (int i = 0; i < 95; i++) user_set(("k" + std::to_string(i)).c_str(), "v");
    group_add("comp.lang.c");
    group_add("comp.lang.c");
    ASSERT_EQ(user_write(utag()), 1);
    // The dot after joe separates user and domain; the dot inside the domain is written as _2e,
    // its hexadecimal code, so the two cannot be confused.
    std::string path = dir.file("jo/joe.news_2eexample.dat");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = testutil::read_file(path);
    EXPECT_EQ(text.rfind("name Joe\n", 0), 0u) << "a value is cut at its line end";
    EXPECT_EQ(text.find("k95"), std::string::npos);
    user_reset();
    get_utag("joe news.example");
    ASSERT_EQ(user_read(utag()), 1);
    EXPECT_STREQ(user_get("name"), "Joe");
    ASSERT_EQ(groups().size(), 1u) << "subscribing twice keeps one record";
    EXPECT_EQ(groups()[0].name, "comp.lang.c");
}

TEST(Profiles, AnotherUsersProfileIsReadAfresh) {
    webtest::set(I_LOGIN_UTAG, "true");
    testutil::TempDir dir;
    webtest::set(I_WORKAREA, dir.path.c_str());
    get_utag("ann x");
    user_read(utag());
    user_set("name", "Ann");
    group_add("local.ann");
    user_write(utag());
    // No user_reset comes between the users: reading for bob, who has no profile, must itself drop
    // Ann's name and group.
    get_utag("bob y");
    user_read(utag());
    EXPECT_STREQ(user_get("name"), "");
    EXPECT_TRUE(groups().empty());
}

TEST(Subscriptions, LimitAndCatchUpMarker) {
    for (int i = 0; i < 901; i++) group_add(("g" + std::to_string(i)).c_str());
    EXPECT_EQ(groups().size(), 900u);
    testutil::TempDir dir;
    webtest::set(I_WORKAREA, dir.path.c_str());
    get_utag("x y");
    groups()[0].upto = 50;
    groups()[0].lastupto = 10;
    groups()[0].lasttime = 2;
    // Writing the profile moves the catch-up marker in memory too: lastupto goes from 10 to the 50
    // of upto, and lasttime from 2 to a later time.
    user_write(utag());
    EXPECT_EQ(groups()[0].lastupto, 50);
    EXPECT_GT(groups()[0].lasttime, 2);
}

// A login holds for a tag that carries its key, from its address (unless
// ignore_address) and within its time-out; a user's name alone, from the
// same address, is no login.
TEST(Logins, KeyAddressAndTimeOut) {
    struct Case {
        const char *why, *tag, *addr;
        int minutes_ago;
        bool ignore_address;
        int want;
    };
    const Case cases[] = {
        {"the login's own tag", "joe x:k3y", "10.0.0.1", 29, false, 1},
        {"the name without the key", "joe x", "10.0.0.1", 29, false, 0},
        {"the name with an empty key", "joe x:", "10.0.0.1", 29, false, 0},
        {"another key", "joe x:k3z", "10.0.0.1", 29, false, 0},
        {"a key of another length", "joe x:k3", "10.0.0.1", 29, false, 0},
        {"another address", "joe x:k3y", "10.0.0.2", 29, false, 0},
        {"another address, not bound to it", "joe x:k3y", "10.0.0.2", 29, true, 1},
        {"the name alone, not bound to the address", "joe x", "10.0.0.2", 29, true, 0},
        {"timed out", "joe x:k3y", "10.0.0.1", 31, false, 0},
    };
    // One directory serves all cases, since each writes the same profile again: the key in the tag
    // does not change the file name.
    testutil::TempDir dir;
    for (const Case &c : cases) {
        user_reset();
        webtest::set(I_WORKAREA, dir.path.c_str());
        webtest::set(I_LOGIN_TIMEOUT, "30");
        webtest::set(I_IGNORE_ADDRESS, c.ignore_address ? "true" : "");
        get_utag("joe x:k3y");
        user_set("ukey", "k3y");
        user_set("name", "Joe");
        user_set("remote_addr", "10.0.0.1");
        // 29 and 31 minutes lie one minute to either side of the 30 minute limit, so the time the
        // test itself takes cannot tip a case over.
        user_set("login_time", std::to_string(time(nullptr) - c.minutes_ago * 60).c_str());
        ASSERT_EQ(user_write(utag()), 1);
        user_reset();
        setenv("REMOTE_ADDR", c.addr, 1);
        get_utag(c.tag);
        // No user_read comes first: the profile is loaded on the way to the answer, and a refused
        // login leaves its values unseen.
        EXPECT_EQ(islogin(), c.want) << c.why;
        EXPECT_STREQ(user_get("name"), c.want ? "Joe" : "") << c.why << ": the login's facts are its own";
    }
}

// Each login draws a key of its own: 32 hexadecimal digits from getrandom.
TEST(Logins, EachTagGetsAFreshKey) {
    set_utag("joe", "");
    std::string first = ukey();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    // The domain is empty, so the colon follows the space at once; utag_user() is the same tag
    // without the colon and the key.
    EXPECT_EQ(std::string(utag()), "joe :" + first);
    EXPECT_STREQ(utag_user(), "joe ");
    set_utag("joe", "");
    EXPECT_NE(std::string(ukey()), first);
}
