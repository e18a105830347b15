// Tests of the user look-up chain: stored password forms, users.dat and its
// reload and replacement, the user cache, the authentication program, the
// group file, RADIUS as a method and the system accounts.
#include "server/auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "server/auth/auth_int.h"
#include "tests/server/auth_fixture.h"
#include "tests/server/peer_fixture.h"
#include "tests/server/radius_peer.h"

namespace {

struct Found {
    int ok = 0;
    std::vector<std::string> groups;
    // Stays at -1 when the look-up gives no limit, which keeps that case apart from a limit of 0.
    int mb = -1;
};

// Skips the cache by default, so a stored login cannot answer in place of the method under test.
Found look(const char *user, const char *pass, int skipcache = 1) {
    char *groups[400];
    int n = 0;
    Found f;
    f.ok = user_lookup(user, pass, groups, &n, 400, "10.0.0.1", skipcache, &f.mb);
    // The names are copied into strings, so the result does not depend on the local pointer array
    // after the return.
    for (int i = 0; i < n; i++) f.groups.emplace_back(groups[i]);
    return f;
}

using Groups = std::vector<std::string>;

// ---- Stored passwords ---------------------------------------------------------------------------

TEST(User, PassHashKeepsItsFixedValues) {
    // Stored passwords made by the other programs of the system depend on
    // these numbers: a change here locks every such user out.
    EXPECT_EQ(pass_hash(0, ""), 0);
    EXPECT_EQ(pass_hash(1234, "secret"), 161214);
    EXPECT_EQ(pass_hash(987654, "Hunter2"), 121806);
    // Covers a negative salt and bytes above 127, which are negative where char is signed. Reading
    // them as unsigned, or the reverse, could change the number.
    EXPECT_EQ(pass_hash(-5, "\xff\xfe\x80 bytes above 127"), 963149);
}

TEST(User, PassHashStaysInSixDigitsForAnyInput) {
    std::string text;
    for (int i = 0; i < 2000; i++) {
        text += static_cast<char>((i * 37) & 0xff);
        int h = pass_hash(i * 7919 - 1000000, text.c_str());
        ASSERT_GE(h, 0);
        ASSERT_LE(h, 999999);
    }
    // 'a' (97) + salt -110 + the offset makes a zero modulus at the first byte.
    EXPECT_GE(pass_hash(-110, "a"), 0);
    // The lowest salt an int can hold must not push the result below zero.
    EXPECT_GE(pass_hash(INT32_MIN, "overflowing"), 0);
}

TEST(User, PassTest) {
    // A hashed password is stored as "$1", the salt, a dot and the hash: here "$11234.161214",
    // with salt 1234.
    std::string hashed = "$11234." + std::to_string(pass_hash(1234, "secret"));
    // One more than the right hash, 161215, so a comparison that is merely close must fail.
    std::string off_by_one = "$11234." + std::to_string(pass_hash(1234, "secret") + 1);
    // Letter case folds for plain passwords unless AUTH_CASE is set, but a hash tells "Secret"
    // from "secret" without that setting. Blank and star entries count as no password, not as text
    // to compare.
    struct {
        const char *why, *typed;
        std::string stored;
        const char *settings;
        int want;
    } cases[] = {
        {"plain", "pw", "pw", "", 1},
        {"plain, other", "px", "pw", "", 0},
        {"letter case folds", "PW", "pw", "", 1},
        {"letter case counts with AUTH_CASE", "PW", "pw", "AUTH_CASE true\n", 0},
        {"blank stored password", "x", "", "", 0},
        {"blank stored password with USER_BLANK_OK", "x", "", "USER_BLANK_OK true\n", 1},
        {"a star is never typed right", "*", "*", "", 0},
        {"hashed", "secret", hashed, "", 1},
        {"hashed, wrong password", "Secret", hashed, "", 0},
        {"hashed, other hash", "secret", off_by_one, "", 0},
        {"hash without its dot", "secret", "$11234", "", 0},
        {"hash that is no number", "secret", "$1x.y", "", 0},
    };
    for (auto &c : cases) {
        // The settings decide how passwords compare, so each case needs its own environment in
        // force before pass_test runs.
        AuthEnv env(c.settings);
        EXPECT_EQ(pass_test(c.typed, c.stored.c_str()), c.want) << c.why;
    }
}

// ---- users.dat -------------------------------------------------------------------------------

const char *const kUsers =
    "#user:password:manager access(none,full):managed groups:full name:usergroups\n"
    "joe:pw:none:::staff,news\n"
    "ann:*:none:::readers sales\n"
    "bob::none:::blank\n"
    "short:secret:x\n"
    "Cat:Mixed:none:::g\n"
    "dup:*:none:::one\n"
    "dup:*:none:::two\n"
    "extra:pw:none:::e:more:fields\n";

TEST(User, UsersFileLookups) {
    // Groups are expected in some cases that fail: a star or blank password still yields the
    // line's groups, because another method may accept the user later. A wrong plain password
    // yields none.
    struct {
        const char *why, *user, *pass, *settings;
        int ok;
        Groups groups;
    } cases[] = {
        {"plain password", "joe", "pw", "", 1, {"staff", "news"}},
        {"wrong password", "joe", "nope", "", 0, {}},
        {"star: groups from the file, password tested elsewhere", "ann", "x", "", 0,
         {"readers", "sales"}},
        {"typing a star is no way in", "ann", "*", "", 0, {"readers", "sales"}},
        {"blank password", "bob", "x", "", 0, {"blank"}},
        {"blank password with USER_BLANK_OK", "bob", "x", "USER_BLANK_OK true\n", 1, {"blank"}},
        {"user names fold", "CAT", "mixed", "", 1, {"g"}},
        {"AUTH_CASE keeps the name's case", "cat", "Mixed", "AUTH_CASE true\n", 0, {}},
        {"AUTH_CASE, exact", "Cat", "Mixed", "AUTH_CASE true\n", 1, {"g"}},
        {"the later line is tried first", "dup", "x", "", 0, {"two"}},
        {"USER_SLOW: the earlier line", "dup", "x", "USER_SLOW true\n", 0, {"one"}},
        {"USER_SLOW finds users too", "joe", "pw", "USER_SLOW true\n", 1, {"staff", "news"}},
        {"a line without six fields is ignored", "short", "secret", "", 0, {}},
        {"fields after the sixth are ignored", "extra", "pw", "", 1, {"e"}},
        {"unknown user", "nobody", "pw", "", 0, {}},
    };
    for (auto &c : cases) {
        AuthEnv env(c.settings);
        env.put("users.dat", kUsers);
        // Loads the file just written; without it the table could still hold what an earlier case
        // left.
        users_idle2();
        Found f = look(c.user, c.pass);
        EXPECT_EQ(f.ok, c.ok) << c.why;
        EXPECT_EQ(f.groups, c.groups) << c.why;
    }
}

TEST(User, ShortLinesAreLoggedWithoutTheirPassword) {
    AuthEnv env;
    env.put("users.dat", kUsers);
    look("joe", "pw");
    EXPECT_TRUE(env.logged("Ignoring line 5 not enough colons short\n")) << env.log();
    EXPECT_FALSE(env.logged("secret"));
}

TEST(User, BypassAcceptsAnyPassword) {
    AuthEnv env;
    env.put("users.dat", kUsers);
    // The bypass is a global switch, so both look-ups are made first and it is turned off before
    // any result is checked.
    auth_setok(1);
    Found known = look("joe", "wrong"), unknown = look("nobody", "x");
    auth_setok(0);
    EXPECT_EQ(known.ok, 1);
    // The password is not tested, but the groups still come from the user's line.
    EXPECT_EQ(known.groups, (Groups{"staff", "news"}));
    EXPECT_EQ(unknown.ok, 1) << "a vouched-for user needs no line";
    EXPECT_EQ(look("joe", "wrong").ok, 0) << "and the bypass ends";
}

TEST(User, TableFollowsTheFile) {
    AuthEnv env;
    env.put("users.dat", "joe:pw:none:::a\n");
    users_idle2();
    EXPECT_EQ(look("joe", "pw").ok, 1);
    env.put("users.dat", "joe:new:none:::a\nann:pw2:none:::b\n");
    EXPECT_EQ(look("ann", "pw2").ok, 0) << "the table is read again by the idle job";
    // Only after this job do both changes show: ann can log in, and joe's old password stops
    // working.
    users_idle2();
    EXPECT_TRUE(env.logged("Users.dat has changed, reloading into memory"));
    EXPECT_EQ(look("ann", "pw2").ok, 1);
    EXPECT_EQ(look("joe", "pw").ok, 0);
    unlink(env.file("users.dat").c_str());
    users_idle2();
    EXPECT_EQ(look("ann", "pw2").ok, 1) << "a vanished file leaves the table as it was";
}

TEST(User, UsersTouchCreatesAPrivateFile) {
    AuthEnv env;
    users_touch();
    struct stat st;
    ASSERT_EQ(stat(env.file("users.dat").c_str(), &st), 0);
    // Owner access alone, because the file is going to hold passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    env.put("users.dat", "joe:pw:none:::a\n");
    // Run again on a file with content, it must leave that content as it is.
    users_touch();
    EXPECT_EQ(testutil::read_file(env.file("users.dat")), "joe:pw:none:::a\n");
}

TEST(User, ReplacementFileIsSwappedIn) {
    AuthEnv env;
    env.put("users.dat", "joe:old:none:::a\n");
    env.put("users.replace", "joe:new:none:::b\n");
    // Makes sure the old password is in the table, so that the later success of the new one proves
    // a reload.
    EXPECT_EQ(look("joe", "old").ok, 1);
    // One call does the whole swap: the current file is kept as users.old, the replacement takes
    // its place, and neither users.replace nor users.temp is left behind. The table is reloaded
    // too, as the look-up with the new password shows.
    users_idle();
    EXPECT_EQ(testutil::read_file(env.file("users.dat")), "joe:new:none:::b\n");
    EXPECT_EQ(testutil::read_file(env.file("users.old")), "joe:old:none:::a\n");
    EXPECT_FALSE(std::filesystem::exists(env.file("users.replace")));
    EXPECT_FALSE(std::filesystem::exists(env.file("users.temp")));
    struct stat st;
    stat(env.file("users.dat").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds passwords";
    EXPECT_TRUE(env.logged("users: users.dat successfully updated"));
    EXPECT_EQ(look("joe", "new").ok, 1);

    // An empty file swapped in would lock out every user of users.dat, so it is removed instead.
    env.put("users.temp", "");
    users_idle();
    EXPECT_TRUE(env.logged("Removing zero size "));
    EXPECT_FALSE(std::filesystem::exists(env.file("users.temp")));
    EXPECT_EQ(look("joe", "new").ok, 1) << "an empty file replaces nothing";

    env.put("users.temp", "joe:again:none:::c\n");  // left by an earlier failed swap
    // No users.replace exists now; the leftover users.temp alone is enough for the swap to be
    // finished.
    users_idle();
    EXPECT_TRUE(env.logged("trying to use it again"));
    EXPECT_EQ(look("joe", "again").ok, 1);
}

// ---- User cache -----------------------------------------------------------------------------

TEST(User, CacheAnswersRepeatLogins) {
    AuthEnv env;
    // With no users in the file, a login can succeed here only through the cache.
    env.put("users.dat", "");
    char a[] = "first", b[] = "second", c[] = "other";
    char *groups[] = {a, b};
    user_cache_add("joe", "pw", groups, 2, 7);
    // Stored as joe and found as JOE: user names fold in the cache as well.
    Found hit = look("JOE", "pw", 0);
    EXPECT_EQ(hit.ok, 1);
    EXPECT_EQ(hit.groups, (Groups{"second", "first"})) << "groups come back in reverse order";
    EXPECT_EQ(hit.mb, 7);
    EXPECT_TRUE(env.logged("Lookup user JOE via Cache worked"));
    char *other[] = {c};
    // The look-up just before was a hit, so this store is taken as the echo of that login and
    // skipped.
    user_cache_add("joe", "pw", other, 1, 0);
    EXPECT_EQ(look("joe", "pw", 0).groups, (Groups{"second", "first"}))
        << "the store after a hit does not rewrite the entry";
    EXPECT_EQ(look("joe", "other", 0).ok, 0) << "another password misses";
    EXPECT_EQ(look("joe", "pw", 1).ok, 0) << "skipcache";
    // Each write replaces the settings as a whole, so the options are tried one at a time: the
    // PIPE_USE case no longer has AUTH_SKIP_CACHE in force.
    env.write("AUTH_SKIP_CACHE true\n");
    EXPECT_EQ(look("joe", "pw", 0).ok, 0) << "AUTH_SKIP_CACHE";
    env.write("PIPE_USE /bin/true\n");
    EXPECT_EQ(look("joe", "pw", 0).ok, 0) << "a usage pipe checks afresh";
    env.write("");
    // The entry outlived the settings that bypassed it. Removing it folds the name's case and
    // returns 1, and a second removal finds nothing and returns 0.
    EXPECT_EQ(user_cache_free_single("Joe"), 1);
    EXPECT_EQ(user_cache_free_single("joe"), 0);
    EXPECT_EQ(look("joe", "pw", 0).ok, 0);
}

TEST(User, CacheReusesItsEntriesInTurn) {
    AuthEnv env("USER_CACHE 2\n");
    env.put("users.dat", "");
    // With two entries, u1 and u2 fill the cache and u3 takes the place of u1. A null group list
    // is fine when the count is 0.
    for (const char *u : {"u1", "u2", "u3"}) user_cache_add(u, "pw", nullptr, 0, 0);
    EXPECT_EQ(look("u1", "pw", 0).ok, 0) << "the oldest made room";
    EXPECT_EQ(look("u2", "pw", 0).ok, 1);
    EXPECT_EQ(look("u3", "pw", 0).ok, 1);
    // The last look-up was a hit, after which the next store would be skipped; a failed one clears
    // that.
    look("nobody", "pw", 0);  // a miss: the next store is a real one
    // The next entry in turn is the one of u2. Storing u3 there would drop u2 and leave u3 twice,
    // so the user's own entry must be found first.
    user_cache_add("u3", "changed", nullptr, 0, 0);  // the same user keeps its entry
    EXPECT_EQ(look("u2", "pw", 0).ok, 1);
    EXPECT_EQ(look("u3", "changed", 0).ok, 1);
    user_cache_free();
    EXPECT_EQ(look("u2", "pw", 0).ok, 0);
}

// ---- The authentication program ----------------------------------------------------------

struct ProgramEnv : AuthEnv {
    // Prepares a look-up whose outcome rests on a helper program that gives a chosen answer.
    explicit ProgramEnv(const std::string &answer, const std::string &settings = "")
        : AuthEnv(settings) {
        put("users.dat", "");
        // The answer lies in a file, so a test can change it later without touching the program.
        put("answer.txt", answer + "\n");
        // The program's path is known only once the base has set up its directory, so the settings
        // are written again with the path in front of them.
        write("AUTH_SPAWN " + program() + "\n" + settings);
    }
    // Runs before the base class destructor, so the child process is stopped while its environment
    // still exists.
    ~ProgramEnv() { spawn_exit(); }
    std::string requests() const { return testutil::read_file(file("requests.txt")); }
};

TEST(User, ProgramAnswers) {
    struct {
        const char *why, *answer;
        int ok;
        Groups groups;
    } cases[] = {
        {"yes with groups, in capitals", "+OK GROUPS=\"Staff,News\" MB=7", 1, {"staff", "news"}},
        {"yes alone", "+", 1, {}},
        {"no", "-no such user", 0, {}},
        {"anything but + is no", "ok", 0, {}},
        {"a group list without its closing quote", "+ groups=\"a,b", 0, {}},
    };
    for (auto &c : cases) {
        // A fresh environment for each case also starts a fresh request file, which is why one
        // exact line can be expected below.
        ProgramEnv env(c.answer);
        Found f = look("joe", "hunter2");
        EXPECT_EQ(f.ok, c.ok) << c.why;
        // Group names come back in lower case. An answer that starts with + but has a broken group
        // list is refused as a whole, not accepted without groups.
        EXPECT_EQ(f.groups, c.groups) << c.why;
        EXPECT_EQ(env.requests(), "check joe hunter2 10.0.0.1\n") << c.why;
    }
}

TEST(User, ProgramRequestIsLoggedWithoutThePassword) {
    ProgramEnv env("+", "AUTH_SPAWN_LIMITS true\n");
    EXPECT_EQ(look("joe", "hunter2").ok, 1);
    // AUTH_SPAWN_LIMITS adds two fields after the address; without it the request ends there.
    EXPECT_EQ(env.requests(), "check joe hunter2 10.0.0.1 ksent=0 con=0\n");
    EXPECT_TRUE(env.logged("spawn: Sent ->check joe *** 10.0.0.1 ksent=0 con=0\n")) << env.log();
    EXPECT_FALSE(env.logged("hunter2"));
    EXPECT_EQ(look("ann", "x2").ok, 1);
    // Skips the first request, which is still in the file, and compares what follows it.
    EXPECT_EQ(env.requests().substr(env.requests().find('\n') + 1),
              "check ann x2 10.0.0.1 ksent=0 con=0\n")
        << "the program stays running between look-ups";
}

// Blanks separate the fields of a request, so the user "jo e" would be read as jo with the
// password e. Such input is refused before anything is sent, in the name and in the password
// alike.
TEST(User, ProgramNeverSeesBlanksOrControlBytes) {
    for (const char *user : {"jo e", "jo\te", "jo\x01", ""}) {
        ProgramEnv env("+");
        EXPECT_EQ(look(user, "pw").ok, 0) << user;
        EXPECT_EQ(look("joe", "p w").ok, 0);
        EXPECT_EQ(look("joe", "").ok, 0) << "an empty password would shift the fields";
        EXPECT_EQ(env.requests(), "") << "nothing reached the program";
    }
}

TEST(User, ProgramThatSaysDeadIsStoppedAndStartedAgain) {
    ProgramEnv env("-dead");
    // The answer starts with a minus, so the login fails, and the word dead also makes the server
    // end the program.
    EXPECT_EQ(look("joe", "pw").ok, 0);
    EXPECT_TRUE(env.logged("spawn: closing auth module -dead"));
    EXPECT_TRUE(env.logged("killing process "));
    env.put("answer.txt", "+\n");
    // The next look-up starts a new process by itself and gets the new answer.
    EXPECT_EQ(look("joe", "pw").ok, 1);
    std::string log = env.log();
    size_t first = log.find("spawn: Created process ");
    // Searches again just past the first match, since one start alone would not prove a restart.
    // With no match at all, npos + 1 wraps to 0 and the search fails as it should.
    EXPECT_NE(log.find("spawn: Created process ", first + 1), std::string::npos) << log;
}

TEST(User, ProgramThatDoesNotAnswerIsStopped) {
    AuthEnv env;
    env.put("users.dat", "");
    std::string path = env.file("slow.sh");
    // The script reads each request but writes nothing back, and it sleeps far longer than the
    // limit set below.
    testutil::write_file(path, "#!/bin/sh\nwhile read line; do /bin/sleep 10; done\n");
    // The server runs the file as a program, so the owner needs the execute bit.
    chmod(path.c_str(), 0700);
    env.write("AUTH_SPAWN " + path + "\nAUTH_TIMEOUT 1\n");
    time_t start = time(nullptr);
    EXPECT_EQ(look("joe", "pw").ok, 0);
    // Five seconds leave slack above the limit of 1, yet stay below the script's sleep of 10, so
    // waiting for the script to finish would be noticed.
    EXPECT_LE(time(nullptr) - start, 5) << "the time limit holds";
    EXPECT_TRUE(env.logged("spawn: No response for 1 seconds, resetting spawn process"));
    EXPECT_TRUE(env.logged("spawn: Error with auth module, closing it"));
}

TEST(User, ProgramThatCannotRunFailsTheMethod) {
    AuthEnv env("AUTH_SPAWN /nonexistent/checker\n");
    env.put("users.dat", "");
    // A program that cannot start counts as a refusal; it must not let the user in.
    EXPECT_EQ(look("joe", "pw").ok, 0);
    EXPECT_TRUE(env.logged("Spawn failed "));
}

TEST(User, ProgramLimitsReachTheLoginRules) {
    // The fields after the + may come in another order than in the earlier test, where the groups
    // came first.
    ProgramEnv prog("+ mb=7 con=3 groups=\"g\"");
    // The peer brings its own configuration, so its settings have to name the script that the
    // first environment made.
    std::string settings = "AUTH_NOSYSTEM true\nAUTH_SPAWN " + prog.file("auth.sh") + "\n";
    // The password part of the access line, $lookup$, hands the login to the look-up chain instead
    // of comparing a fixed password.
    Peer p("10.0.0.1:rp:$lookup$::*\n", "10.0.0.1", settings);
    prog.put("users.dat", "");
    p.conf.put("users.dat", "");
    chan_setuser(p.ch, "joe");
    // The limits below belong to an accepted login, so the test stops here if it failed.
    ASSERT_EQ(chan_check(p.ch, "pw"), 1);
    AccessLimits l = access_limits();
    EXPECT_EQ(l.max_mb, 7);
    EXPECT_EQ(l.max_con, 3);
    EXPECT_STREQ(chan_getusergroups(p.ch), "g");
}

// ---- Other methods ------------------------------------------------------------------------------

TEST(User, GroupFileAddsGroupsButNoLogin) {
    AuthEnv env;
    env.put("users.dat", "");
    // joe is a member of staff and news but not of other, and the groups are expected in file
    // order.
    env.put("group", "staff:x:10:ann,joe\nother:x:11:bob\nnews:x:12:joe\nempty:x:13:\n");
    env.write("AUTH_GROUPFILE " + env.file("group") + "\n");
    Found f = look("joe", "pw");
    // Being listed in a group file says nothing about the password, so no login comes from it.
    EXPECT_EQ(f.ok, 0);
    EXPECT_EQ(f.groups, (Groups{"staff", "news"}));
    env.write("AUTH_GROUPFILE " + env.file("missing") + "\n");
    look("joe", "pw");
    EXPECT_TRUE(env.logged("Could not read " + env.file("missing")));
}

TEST(User, RadiusAsAMethod) {
    AuthEnv env;
    // The star leaves the password to another method, here RADIUS, while the group on this line
    // still counts.
    env.put("users.dat", "ann:*:none:::fromfile\n");
    RadiusPeer server("sekrit");
    server.answer = [](const RadiusRequest &r, RadiusPeer &p) {
        // RADIUS code 3 is a reject and code 2 an accept; the right password alone gets the accept
        // with its attribute.
        if (p.password(r) != "pw") return std::vector<std::string>{p.reply(r, 3, "")};
        // The attribute text is split at commas and at line breaks, which gives staff, mb=5 and
        // news. The item mb=5 sets the limit and stays among the groups as well.
        return std::vector<std::string>{p.reply(r, 2, rad_attr(11, "staff,mb=5\nnews"))};
    };
    // The first try leaves out the shared secret on purpose: the method must then fail and say why
    // in the log.
    env.write("AUTH_RADIUS_HOST " + server.where() + "\nAUTH_RADIUS_ATTRIBUTE 11\n");
    Found f = look("ann", "pw");
    EXPECT_EQ(f.ok, 0) << "no secret, no RADIUS";
    EXPECT_TRUE(env.logged("you must define auth_radius_secret"));
    env.write("AUTH_RADIUS_HOST " + server.where() +
              "\nAUTH_RADIUS_ATTRIBUTE 11\nAUTH_RADIUS_SECRET sekrit\n");
    f = look("ann", "pw");
    EXPECT_EQ(f.ok, 1);
    EXPECT_EQ(f.groups, (Groups{"fromfile", "staff", "mb=5", "news"}))
        << "a star user keeps its users.dat groups";
    EXPECT_EQ(f.mb, 5);
    f = look("ann", "bad");
    EXPECT_EQ(f.ok, 0);
    EXPECT_EQ(f.mb, -1) << "no limit from a refusal";
    EXPECT_TRUE(env.logged("radius: Lookup failed for ann"));
    EXPECT_FALSE(env.logged("sekrit"));
}

TEST(User, SystemAccounts) {
    // Turns on the look-up of the machine's own accounts, which the last part of the test turns
    // off again.
    AuthEnv env("AUTH_NOSYSTEM false\n");
    env.put("users.dat", "");
    EXPECT_EQ(look("no-such-account-here", "pw").ok, 0);
    EXPECT_TRUE(env.logged("Account doesn't exist (no-such-account-here)"));
    // An existing account with a wrong password (the shadow file is out of
    // reach without root, which fails any password just the same).
    EXPECT_EQ(look("root", "certainly-not-roots-password").ok, 0);
    EXPECT_FALSE(env.logged("certainly-not"));
    env.write("AUTH_NOSYSTEM true\n");
    look("no-such-account-either", "pw");
    // The closing bracket belongs to the "Account doesn't exist" message, so its absence shows
    // that the system accounts were not asked at all.
    EXPECT_FALSE(env.logged("no-such-account-either)"));
}

}  // namespace
