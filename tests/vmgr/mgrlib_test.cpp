// Tests of the manager library core: the settings written back in place,
// users.dat (login check, add, delete, find), stored passwords, glob lists
// and the paths of the server's logs.
#include "vmgr/mgrlib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "tests/vmgr/vmgr_fixture.h"

using namespace vmgr;

namespace {

using vmgrtest::MgrDir;

TEST(MgrSettings, WriteBackKeepsPlacesCommentsAndCollapsesDuplicates) {
    // The key port stands twice with another key between. On writing, the first line keeps its
    // place and takes the last value, 120, and the second line goes.
    MgrDir m("# the port\nport 119\nmyname a.example\nport 120\nlonely\nwelcome hi\n");
    EXPECT_STREQ(sym_find("port"), "120");  // the last value read wins
    sym_set("welcome", "");                 // emptied: the line goes
    sym_set("newkey", "new value");         // new: appended
    ASSERT_EQ(m_write_vopal(), 1);
    std::string text = testutil::read_file(m.conf);
    EXPECT_NE(text.find("# the port\nport 120\nmyname a.example\n"), std::string::npos) << text;
    // The second search begins one character after the first hit, so it finds nothing unless the
    // line is there twice.
    EXPECT_EQ(text.find("port 120", text.find("port 120") + 1), std::string::npos) << text;
    EXPECT_NE(text.find("\nlonely\n"), std::string::npos)
        << "a key without a value stays: the server reads it as present and empty";
    EXPECT_EQ(text.find("welcome"), std::string::npos);
    // The number 17 is the length of the expected last line: 6 for the key, 1 for the blank, 9 for
    // the value and 1 for the line end.
    EXPECT_EQ(text.substr(text.size() - 17), "newkey new value\n") << "new keys come last";
    EXPECT_TRUE(testutil::read_file(m.dir.file("vopal.old")).find("welcome hi") !=
                std::string::npos)
        << "the old file is kept as vopal.old";
}

// The server's own settings file spells its keys in capitals; the pages
// name them in small letters. A key is one key however it is spelt, and
// its line keeps the file's spelling.
TEST(MgrSettings, KeysCompareWithoutCaseAsTheServerReadsThem) {
    MgrDir m("PORT 119\nTCP_NODELAY\nWelcome hi\nLOG_NNTP\n# PORT 1\nport 120\n");
    EXPECT_STREQ(sym_find("port"), "120") << "PORT and port are one key; the last line wins";
    EXPECT_STREQ(sym_find("welcome"), "hi");
    sym_set("port", "121");
    sym_set("welcome", "");
    sym_set("tcp_nodelay", "true");
    sym_set("myname", "news.example");
    ASSERT_EQ(m_write_vopal(), 1);
    std::string text = testutil::read_file(m.conf);
    // The comparison starts at the first PORT, so anything written ahead of it is left out. PORT
    // keeps the file's spelling with the new value, TCP_NODELAY gains a value, the comment stays,
    // and the new key is spelt as it was set.
    EXPECT_EQ(text.substr(text.find("PORT")),
              "PORT 121\nTCP_NODELAY true\nLOG_NNTP\n# PORT 1\nmyname news.example\n");
}

TEST(MgrSettings, UnloadedTableIsNeverWrittenAndUnchangedIsNotRewritten) {
    // The second argument leaves the settings unread. The table then holds just the key set below,
    // and writing it would lose the rest of the file, so the write must return 0.
    MgrDir m("port 119\n", false);
    sym_set("port", "1");
    EXPECT_EQ(m_write_vopal(), 0);
    // Clearing drops the key set before loading. The table read next then equals the file, and the
    // write returns 1 without making vopal.old.
    sym_clear();
    ASSERT_EQ(m_read_vopal(), 1);
    EXPECT_EQ(m_write_vopal(), 1);
    EXPECT_FALSE(testutil::read_file(m.dir.file("vopal.old")).size()) << "nothing changed";
}

TEST(MgrSettings, ValueReadingTrimsAndSkipsComments) {
    // Blanks and tabs around a value are cut, but the one inside stays. A single tab separates a
    // key from its value as well as a blank does.
    MgrDir m("a   spaced value  \t\n#b commented\nc\td\n");
    EXPECT_STREQ(sym_find("a"), "spaced value");
    // An index of -1 means the key is absent, so a commented line does not count as a setting even
    // when its name is searched with the sign.
    EXPECT_EQ(sym_findi("#b"), -1);
    EXPECT_STREQ(sym_find("c"), "d");
    EXPECT_STREQ(sym_findd("nothing"), "(default)");
    sym_set("e", "");
    EXPECT_STREQ(sym_findd("e"), "") << "a present empty setting is not the default";
}

TEST(MgrPaths, LogNamesAndDirectories) {
    MgrDir m;
    std::string log = m.dir.file("log") + "/";
    EXPECT_EQ(file_logn("log", 0, 0), log + "vopal.log");
    // A number of zero leaves its part out of the name: 2 and 3 give vopal2.in_3, while two zeros
    // give plain vopal.log.
    EXPECT_EQ(file_logn("in", 2, 3), log + "vopal2.in_3");
    EXPECT_EQ(file_elogn("log", 1, 0), log + "expire1.log");
    // Configuration files lie in the etc folder, while file_vopal names files in the main folder,
    // beside the settings.
    EXPECT_EQ(file_config("users.dat"), m.etc("users.dat"));
    EXPECT_EQ(file_vopal("vopal.new"), m.dir.file("vopal.new"));
}

TEST(MgrUsers, MissingFileIsCreatedWithAnUnknownPasswordOwnerOnly) {
    MgrDir m;
    char access[kMgrField], groups[kMgrField];
    // The first login attempt creates the file, and even an empty password is refused against the
    // hash put there. The same attempt is repeated below against the existing file.
    EXPECT_EQ(user_isok("vopal", "", access, groups), 0);
    std::string text = m.get("users.dat");
    EXPECT_EQ(text.rfind("vopal:$1", 0), 0u) << text;
    EXPECT_NE(text.find(":full::::\n"), std::string::npos);
    EXPECT_EQ(vmgrtest::mode_of(m.etc("users.dat")), 0600);
    EXPECT_EQ(user_isok("vopal", "", access, groups), 0);
    // A refused login sets the access to none, although the stored line of this user says full.
    EXPECT_STREQ(access, "none");
}

TEST(MgrUsers, AddStoresTheLowerCasedHashAndLoginChecksIt) {
    MgrDir m;
    char msg[kMgrMessage], access[kMgrField], groups[kMgrField];
    // The arguments are name, password, full name, user group, access and groups. The stored line
    // has another order: name, password, access, groups, full name and user group.
    ASSERT_EQ(user_add("ann", "SeCret", "Ann A", "staff", "status+config", "comp.*", msg), 1)
        << msg;
    std::string text = m.get("users.dat");
    EXPECT_EQ(text.find("SeCret"), std::string::npos) << "never stored in the clear";
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(vmgrtest::mode_of(m.etc("users.dat")), 0600);
    // As the server takes it: the password as chosen, or in lower case.
    EXPECT_EQ(user_isok("ann", "SeCret", access, groups), 1) << "the password as chosen";
    ASSERT_EQ(user_isok("ann", "secret", access, groups), 1);
    EXPECT_STREQ(access, "status+config");
    EXPECT_STREQ(groups, "comp.*");
    EXPECT_EQ(user_isok("ann", "SeCreT2", access, groups), 0);
    // The stored hash is that of secret in small letters. With this setting the typed password is
    // no longer tried in lower case, so SeCret stops matching.
    sym_set("auth_case", "true");
    EXPECT_EQ(user_isok("ann", "SeCret", access, groups), 0) << "with auth_case, case counts";
}

TEST(MgrUsers, EditingWithAnEmptyPasswordKeepsTheOldOne) {
    MgrDir m;
    char msg[kMgrMessage], access[kMgrField], groups[kMgrField];
    ASSERT_EQ(user_add("bob", "pw", "Bob", "", "full", "", msg), 1);
    // For a user who exists, an empty password means no change of password, while the other fields
    // are replaced: the access goes from full to status.
    ASSERT_EQ(user_add("bob", "", "Bob B", "", "status", "*", msg), 1);
    EXPECT_EQ(user_isok("bob", "pw", access, groups), 1);
    EXPECT_STREQ(access, "status");
    std::string text = m.get("users.dat");
    // The first and the last hit are the same position only when the name begins a single line, so
    // the edit replaced the old line and did not append another.
    EXPECT_EQ(text.find("bob:"), text.rfind("bob:")) << "one line per user: " << text;
    EXPECT_EQ(text.rfind(kUsersHeader, 0), 0u) << "the header leads a rewritten file";
}

TEST(MgrUsers, FieldsThatWouldAddFieldsOrLinesAreRefused) {
    MgrDir m;
    char msg[kMgrMessage];
    // A colon separates the fields, so this name would turn full into the second field and shift
    // the rest.
    EXPECT_EQ(user_add("eve:full", "x", "", "", "none", "", msg), 0);
    // The line end in the full name would start a line of its own, for a user root with full
    // access and an empty password.
    EXPECT_EQ(user_add("eve", "x", "a\nroot::full:*::", "", "none", "", msg), 0);
    EXPECT_EQ(m.get("users.dat"), "");
}

TEST(MgrUsers, PasswordForms) {
    MgrDir m;
    const char *stored = pass_encrypt("abc");
    ASSERT_NE(stored, nullptr);
    // The copy holds the text for the table below, whose stored pointers come from this string and
    // stay valid while it is unchanged.
    std::string s = stored;
    // The last two cases have typed and stored text that are equal and still fail, because an
    // empty field and a lone asterisk are not passwords. The text $1123 begins like a hash but
    // lacks its dot, and it matches nothing.
    struct Case {
        const char *why, *typed, *stored;
        int want;
    } cases[] = {
        {"plain equal", "abc", "abc", 1},
        {"plain differs", "abd", "abc", 0},
        {"stored form", "abc", s.c_str(), 1},
        {"stored form, wrong", "abd", s.c_str(), 0},
        {"stored form without dot", "abc", "$1123", 0},
        {"empty stored refuses", "", "", 0},
        {"a locked user", "*", "*", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(pass_test(c.typed, c.stored), c.want) << c.why;
    // This comes after the table because it reverses the result for an empty stored password,
    // whatever is typed.
    sym_set("user_blank_ok", "true");
    EXPECT_EQ(pass_test("anything", ""), 1) << "user_blank_ok opens empty passwords";
}

TEST(MgrUsers, LaterLineOfTheSameUserMayMatch) {
    MgrDir m;
    // The first line has too few fields and must not stop the search. The first line of cy has
    // another password, so the access and groups come from the second, the one that matched.
    m.put("users.dat", "short:line\ncy:one:none:*::\ncy:two:full:alt.*::\n");
    char access[kMgrField], groups[kMgrField];
    ASSERT_EQ(user_isok("cy", "two", access, groups), 1);
    EXPECT_STREQ(access, "full");
    EXPECT_STREQ(groups, "alt.*");
}

TEST(MgrUsers, DeleteInStrictModeOnlyTheUsersOfTheGivenGroups) {
    MgrDir m("vmgrcgi_access_strict true\n");
    m.put("users.dat", "dan:x:none:comp.*:Dan:\n");
    char old[kMgrMessage], msg[kMgrMessage];
    // The result 1 says that the user was found, not that the line is gone: the refusal is told in
    // the message, and the file is checked for the line. An unknown user gives 0.
    EXPECT_EQ(user_del("dan", old, "alt.*", msg), 1);
    EXPECT_NE(std::string(msg).find("Cannot delete (alt.*) does not match (comp.*)"),
              std::string::npos);
    EXPECT_NE(m.get("users.dat").find("dan:x"), std::string::npos);
    EXPECT_EQ(user_del("dan", old, "comp.*", msg), 1);
    // The caller gets the stored password field of the deleted user back.
    EXPECT_STREQ(old, "x");
    EXPECT_EQ(m.get("users.dat").find("dan:"), std::string::npos);
    EXPECT_EQ(user_del("dan", old, "", msg), 0);
    EXPECT_STREQ(msg, "User dan does not exist\n");
}

TEST(MgrUsers, FindByNameThenByPartOfNameOrFullName) {
    MgrDir m;
    m.put("users.dat", "erin:x:status:*:Erin Example:readers\nfrank:y:full:*:Frank Other:staff\n");
    char u[kMgrField], f[kMgrField], ug[kMgrField], a[kMgrField], g[kMgrField], msg[kMgrMessage];
    ASSERT_EQ(user_find("frank", u, f, ug, a, g, msg), 1);
    EXPECT_STREQ(ug, "staff");
    // No user is named EXAMPLE, so the search goes on to parts of names and full names, without
    // regard to case, and finds Erin Example.
    ASSERT_EQ(user_find("EXAMPLE", u, f, ug, a, g, msg), 1);
    EXPECT_STREQ(u, "erin");
    EXPECT_STREQ(a, "status");
    EXPECT_EQ(user_find("zed", u, f, ug, a, g, msg), 0);
}

TEST(MgrMatch, GroupListsLastMatchDecides) {
    struct Case {
        const char *list, *subject;
        // The order of the items matters: alt.test fails on *,!alt.* but passes on !alt.*,*
        // because the asterisk comes last there. A subject that matches no item is refused, and so
        // is any subject on an empty list.
        int want;
    } cases[] = {
        {"*,!alt.*", "alt.test", 0},   {"*,!alt.*", "comp.test", 1}, {"!alt.*,*", "alt.test", 1},
        {"comp.*", "COMP.Lang", 1},    {"comp.*", "rec.arts", 0},    {"", "any", 0},
        {"127.0.0.*", "127.0.0.1", 1}, {"*,!10.*", "10.1.1.1", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(group_match(c.list, c.subject), c.want) << c.list << " " << c.subject;
}

TEST(MgrHash, LoginProofDependsOnPasswordAndToken) {
    int a = lib_hash("secret", 1234);
    EXPECT_GE(a, 0);
    // The upper bound is 2 to the power of 24 less 1, so the proof is a non-negative number of at
    // most 24 bits.
    EXPECT_LE(a, 16777215);
    // Both ends of a login compute the proof on their own, so equal input must give an equal
    // number. One step in the token or one letter in the password must change it.
    EXPECT_EQ(a, lib_hash("secret", 1234));
    EXPECT_NE(a, lib_hash("secret", 1235));
    EXPECT_NE(a, lib_hash("secreu", 1234));
}

}  // namespace

namespace {

TEST(MgrStart, ScriptRunsWithoutWaitingForWhatItStarted) {
    MgrDir m;
    // The sleep inherits the output of the script, so a reader waiting for the end of that output
    // would need about 20 seconds. The limit of 10 below tells the two behaviours apart.
    m.put("vopal_start.sh", "#!/bin/sh\necho started\nsleep 20 &\nexit 0\n");
    chmod(m.etc("vopal_start.sh").c_str(), 0755);
    char reason[kMgrMessage];
    time_t t0 = time(nullptr);
    EXPECT_EQ(m_start_vopal(reason), 1) << reason;
    EXPECT_LT(time(nullptr) - t0, 10) << "the background child keeps the pipe open";
    EXPECT_STREQ(reason, "started\n");
}

TEST(MgrStart, FailuresGiveTheReason) {
    // With slave_n set to 2 the start script is vmulti_start.sh instead of vopal_start.sh. It does
    // not exist at the first call, which gives the first reason.
    MgrDir m("slave_n 2\n");
    char reason[kMgrMessage];
    EXPECT_EQ(m_start_vopal(reason), 0);
    EXPECT_NE(std::string(reason).find("popen failed (" + m.etc("vmulti_start.sh")),
              std::string::npos)
        << reason;
    // Now the script runs but ends with status 3. A status other than 0 counts as a failed start
    // and gives a different reason.
    m.put("vmulti_start.sh", "#!/bin/sh\nexit 3\n");
    chmod(m.etc("vmulti_start.sh").c_str(), 0755);
    EXPECT_EQ(m_start_vopal(reason), 0);
    EXPECT_NE(std::string(reason).find("maybe vopal is already running?"), std::string::npos);
}

}  // namespace

namespace {

TEST(MgrSettings, RewriteKeepsANarrowedMode) {
    MgrDir m("nntp_feeder up.example * user secret\n");
    // The mode is narrowed before the write, and a changed port makes the write a real one, since
    // an unchanged table is not rewritten. A new file made with the default mode would lose the
    // 0600.
    chmod(m.conf.c_str(), 0600);
    sym_set("port", "120");
    ASSERT_EQ(m_write_vopal(), 1);
    EXPECT_EQ(vmgrtest::mode_of(m.conf), 0600) << "the settings may hold passwords";
}

}  // namespace
