// Tests of the users.dat writer: adding, deleting and finding users byte for
// byte, the stored password, creating the file and the server's swap of a
// replacement.
#include "lib/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "lib/words.h"
#include "tests/testutil.h"

namespace {

// Gives a test its own directory with a spool inside and points the users.dat writer at both
// through users_place. A new Users per table row therefore starts with no users.dat and nothing
// left over from the row before.
struct Users {
    testutil::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::string dat = dir.file("users.dat");

    // A nonzero strict makes user_del compare the groups it is given with those on the user's
    // line.
    explicit Users(int strict = 0) {
        mkdir(dir.file("spool").c_str(), 0700);
        users_place(dir.path.c_str(), dir.file("spool").c_str(), strict);
    }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(dir.file(name), text);
    }
    std::string get(const std::string &name = "users.dat") const {
        return testutil::read_file(dir.file(name));
    }
    bool exists(const std::string &name) const { return access(dir.file(name).c_str(), F_OK) == 0; }
    // Gives the permission bits alone, or -1 when the file cannot be examined, so a missing file
    // never passes a check for 0600.
    int mode(const std::string &name = "users.dat") const {
        struct stat st;
        return stat(dir.file(name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
};

const std::string kH = kUsersHeader;
// The fields of a line are name, password, access, managed groups, full name and usergroups. The
// order differs from the arguments of user_add, which takes full name and usergroups before access
// and groups.
const std::string kAnn = "ann:x:none:*:Ann:g\n";
const std::string kLongKim = "kim:pw:none:*:" + std::string(700, 'k') + ":staff\n";
const std::string kLongBob = "bob:pw:none:*:" + std::string(700, 'b') + ":staff\n";
// A marker is needed because an empty string would mean a users.dat that exists and is empty. It
// is compared by content, as before is a std::string.
constexpr const char *kNoFile = "\x01";  // the row starts without users.dat

TEST(UsersWriter, AddAndDeleteByteForByte) {
    struct Row {
        const char *why;
        std::string before;
        char op;  // 'a' user_add (empty password), 'd' user_del
        const char *user, *full, *ugroups, *access, *groups;
        // What the call returns. In this table 1 means the file was written, even when a strict
        // delete left the user's line in place, and 0 means it was left as it was.
        int strict, want;
        std::string after;
        const char *message;
    };
    // Changing an existing user takes out his old lines and appends one new line, so he moves to
    // the end. With joe stored twice, as $17.42 and then as second, the new line carries second:
    // the last stored password wins over the empty one passed in. Such a rewrite puts the header
    // first, while a plain append adds none. A refused call must leave the file byte for byte as
    // it was.
    const std::vector<Row> rows = {
        {"add new: appended, no header, empty groups become *", kAnn, 'a', "joe", "J", "g", "none",
         "", 0, 1, kAnn + "joe::none:*:J:g\n", "User joe successfully added to users.dat file\n"},
        {"add new without a file: the file is made", kNoFile, 'a', "joe", "J", "g", "none", "*", 0,
         1, "joe::none:*:J:g\n", "User joe successfully added to users.dat file\n"},
        {"add existing: its lines go, its password stays, the header leads",
         "joe:$17.42:full:comp.*:Old:x\n" + kAnn + "joe:second:none:*::\n", 'a', "joe", "J", "g",
         "none", "alt.*", 0, 1, kH + kAnn + "joe:second:none:alt.*:J:g\n",
         "User joe successfully added to users.dat file\n"},
        {"add with fewer than four fields on the old line: not the user's", "joe:x:full\n", 'a',
         "joe", "J", "g", "none", "*", 0, 1, "joe:x:full\njoe::none:*:J:g\n",
         "User joe successfully added to users.dat file\n"},
        {"add after a last line without its end: the line is not joined", "ann:x:none:*:Ann:g", 'a',
         "joe", "J", "g", "none", "*", 0, 1, kAnn + "joe::none:*:J:g\n",
         "User joe successfully added to users.dat file\n"},
        {"add existing before a last line without its end", "joe:p:none:*:J:g\nann:x:none:*:Ann:g",
         'a', "joe", "J", "g", "none", "*", 0, 1, kH + kAnn + "joe:p:none:*:J:g\n",
         "User joe successfully added to users.dat file\n"},
        {"add with a ':' in the user", kAnn, 'a', "eve:full", "E", "g", "none", "*", 0, 0, kAnn,
         "Refused: a field holding ':' or control characters for user eve:full\n"},
        {"add with a line end in the full name", kAnn, 'a', "eve", "a\nroot::full:*::", "g", "none",
         "*", 0, 0, kAnn, "Refused: a field holding ':' or control characters for user eve\n"},
        {"add with a ':' in the usergroups", kAnn, 'a', "eve", "E", "a:b", "none", "*", 0, 0, kAnn,
         "Refused: a field holding ':' or control characters for user eve\n"},
        {"add with a ':' in the access", kAnn, 'a', "eve", "E", "g", "full:x", "*", 0, 0, kAnn,
         "Refused: a field holding ':' or control characters for user eve\n"},
        {"add with a ':' in the managed groups", kAnn, 'a', "eve", "E", "g", "none", "a:b", 0, 0,
         kAnn, "Refused: a field holding ':' or control characters for user eve\n"},
        {"add without a user name", kAnn, 'a', "", "E", "g", "none", "*", 0, 0, kAnn,
         "No user name given\n"},
        {"delete lax: the groups given do not matter", "dan:x:none:comp.*:Dan:\n" + kAnn, 'd',
         "dan", "", "", "", "alt.*", 0, 1, kH + kAnn, "User dan deleted\n"},
        {"delete strict, other groups: the line stays, the file is rewritten",
         "dan:x:none:comp.*:Dan:\n" + kAnn, 'd', "dan", "", "", "", "alt.*", 1, 1,
         kH + "dan:x:none:comp.*:Dan:\n" + kAnn, "Cannot delete (alt.*) does not match (comp.*)\n"},
        {"delete strict, the same groups", "dan:x:none:comp.*:Dan:\n" + kAnn, 'd', "dan", "", "",
         "", "comp.*", 1, 1, kH + kAnn, "User dan deleted\n"},
        {"delete strict, no groups given", "dan:x:none:comp.*:Dan:\n" + kAnn, 'd', "dan", "", "",
         "", "", 1, 1, kH + kAnn, "User dan deleted\n"},
        {"delete a user not there: the file is not touched", kAnn, 'd', "zed", "", "", "", "", 0, 0,
         kAnn, "User zed does not exist\n"},
        {"a 700-character line of another user survives a rewrite", kLongKim + kLongBob + kAnn, 'd',
         "bob", "", "", "", "", 0, 1, kH + kLongKim + kAnn, "User bob deleted\n"},
        {"a 700-character line of the user leaves nothing behind", kLongBob + kAnn, 'd', "bob", "",
         "", "", "", 0, 1, kH + kAnn, "User bob deleted\n"},
        {"old header lines go wherever they stand; one header leads",
         kAnn + kH + "joe:p:none:*:J:g\n" + "x" + kH, 'd', "joe", "", "", "", "", 0, 1, kH + kAnn,
         "User joe deleted\n"},
    };
    for (const Row &r : rows) {
        Users u(r.strict);
        if (r.before != kNoFile) u.put("users.dat", r.before);
        // Both start empty so that a call which writes no message fails the comparison instead of
        // reading stale bytes.
        char message[kMgrMessage] = "", old[kMgrMessage] = "";
        int got = r.op == 'a' ? user_add(r.user, "", r.full, r.ugroups, r.access, r.groups, message)
                              : user_del(r.user, old, r.groups, message);
        EXPECT_EQ(got, r.want) << r.why;
        EXPECT_EQ(u.get(), r.after) << r.why;
        EXPECT_STREQ(message, r.message) << r.why;
        // No users.new may stay behind, whether the call wrote the file, refused or found no such
        // user.
        EXPECT_FALSE(u.exists("users.new")) << r.why;
        // The mode is checked just where the writer must have produced the file. In the other rows
        // users.dat may still be the one put made, with whatever mode that gave it.
        if (r.before == kNoFile || r.after != r.before) {
            EXPECT_EQ(u.mode(), 0600) << r.why;
        }
    }
}

TEST(UsersWriter, DeleteHandsBackTheOldPasswordField) {
    Users u;
    u.put("users.dat", "dan:$112.345:none:comp.*:Dan:\n");
    char old[kMgrMessage] = "", message[kMgrMessage];
    // The groups are empty and strict is off, so the line's comp.* does not hinder the delete. The
    // password field comes back as stored, without decoding.
    ASSERT_EQ(user_del("dan", old, "", message), 1);
    EXPECT_STREQ(old, "$112.345");
}

// The stored form of the lower-cased password: "$1<salt>.<hash>" as the
// server checks it. A ':' in the password is harmless once hashed.
TEST(UsersWriter, PasswordIsStoredHashedInLowerCase) {
    for (const char *typed : {"SeCret", "se:cret"}) {
        Users u;
        char message[kMgrMessage];
        ASSERT_EQ(user_add("ann", typed, "Ann", "g", "none", "*", message), 1) << typed;
        std::string line = u.get();
        ASSERT_EQ(line.rfind("ann:$1", 0), 0u) << line;
        // The search for the closing ':' starts at the dot, since the first ':' of the line is the
        // one after the name.
        size_t dot = line.find('.'), end = line.find(':', dot);
        // from_chars leaves its target alone when it finds no digits, so -1 shows a number that
        // was not read. The salt starts at offset 6, just after the six characters of "ann:$1".
        int salt = -1, hash = -1;
        std::from_chars(line.data() + 6, line.data() + dot, salt);
        std::from_chars(line.data() + dot + 1, line.data() + end, hash);
        std::string lower = typed;
        // strlwr works in place, so it gets a copy. Hashing that copy with the stored salt must
        // give the stored number, which proves the password was lowered before it was hashed.
        EXPECT_EQ(pass_hash(salt, strlwr(lower.data())), hash) << typed;
        // Comparing the whole rest of the line shows that the ':' in "se:cret" did not add a
        // field.
        EXPECT_EQ(line.substr(end), ":none:*:Ann:g\n") << typed;
    }
}

TEST(UsersWriter, FindByExactNameThenByPartOfNameOrFullName) {
    Users u;
    // The first line has just three fields and is no user, so the pattern fr finds no exact name
    // and goes on to match part of frank. EXAMPLE matches erin by her full name, whatever the
    // case.
    u.put("users.dat", kH + "fr:short:line\n" + "erin:x:status:*:Erin Example:readers\n" +
                           "frank:y:full:alt.*:Frank Other:staff\n" +
                           "bo:z:none:*:" + std::string(700, 'n') + ":g\n");
    struct Row {
        const char *pattern;
        int want;
        const char *user, *access, *groups, *usergroups;
    } rows[] = {
        {"frank", 1, "frank", "full", "alt.*", "staff"},
        {"EXAMPLE", 1, "erin", "status", "*", "readers"},
        {"fr", 1, "frank", "full", "alt.*", "staff"},  // the short line is no user's
        {"bo", 1, "bo", "none", "*", "g"},
        {"zed", 0, "", "", "", ""},
    };
    for (const Row &r : rows) {
        // Cleared for each row, because the row without a match expects the outputs to be empty.
        char user[kMgrField] = "", full[kMgrField] = "", ug[kMgrField] = "", acc[kMgrField] = "",
             grp[kMgrField] = "", message[kMgrMessage] = "";
        EXPECT_EQ(user_find(r.pattern, user, full, ug, acc, grp, message), r.want) << r.pattern;
        EXPECT_STREQ(user, r.user) << r.pattern;
        EXPECT_STREQ(acc, r.access) << r.pattern;
        EXPECT_STREQ(grp, r.groups) << r.pattern;
        EXPECT_STREQ(ug, r.usergroups) << r.pattern;
        // The text can be fixed because zed is the one pattern here that finds nobody.
        if (!r.want) {
            EXPECT_STREQ(message, "User zed does not exist\n");
        }
        if (std::string(r.pattern) == "bo") {
            EXPECT_EQ(std::string(full), std::string(499, 'n')) << "cut to its output";
        }
    }
}

TEST(UsersWriter, CreateMakesAnOwnerOnlyFileOnlyWhenThereIsNone) {
    {
        // The inner block gives the first Users a life of its own; the second one below then
        // starts in a directory without users.dat, which users_create needs to succeed.
        Users u;
        EXPECT_EQ(users_create(0), 1);
        EXPECT_EQ(u.get(), "");
        EXPECT_EQ(u.mode(), 0600);
        // Asking for the first user changes nothing here: the file that exists stays empty.
        EXPECT_EQ(users_create(1), 0) << "an existing file is never replaced";
        EXPECT_EQ(u.get(), "");
    }
    Users u;
    ASSERT_EQ(users_create(1), 1);
    std::string text = u.get();
    EXPECT_EQ(text.rfind("vopal:$1", 0), 0u) << text;
    // The name and its colon take six characters, so the search from 6 finds the end of the
    // password field. What follows is full access and four empty fields.
    EXPECT_EQ(text.substr(text.find(':', 6)), ":full::::\n");
    EXPECT_EQ(u.mode(), 0600);
}

TEST(UsersWriter, FixOwnerNarrowsOnlyUsersDat) {
    Users u;
    u.put("users.dat", kAnn);
    u.put("other.conf", "x\n");
    // Both files are opened up to 0644 explicitly, so the result does not depend on the umask or
    // on how put creates a file.
    chmod(u.dat.c_str(), 0644);
    chmod(u.dir.file("other.conf").c_str(), 0644);
    fix_owner(u.dat.c_str());
    fix_owner(u.dir.file("other.conf").c_str());
    EXPECT_EQ(u.mode(), 0600);
    EXPECT_EQ(u.mode("other.conf"), 0644);
}

// users.replace goes in through users.temp; users.dat is never missing and
// the file it replaced stays as users.old.
// The manager's whole-file edits go through the same writer: a rewrite is
// owner-only whatever the old file's mode, and an append of stored lines does
// not join a last line a hand edit left without its end.
TEST(UsersWriter, WholeTextAndStoredLinesFromTheManager) {
    Users u;
    u.put("users.dat", "ann:x:none:*:Ann:g");
    chmod(u.dat.c_str(), 0644);
    // The line goes in as given: a password that is already in stored form must not be hashed
    // again.
    ASSERT_EQ(users_append("bob:$1$s$h::::\n"), 1);
    EXPECT_EQ(u.get(), "ann:x:none:*:Ann:g\nbob:$1$s$h::::\n");
    ASSERT_EQ(users_write("cy:y:full:*::\n"), 1);
    // The text replaces the whole file and gets no header, unlike a rewrite by user_add or
    // user_del.
    EXPECT_EQ(u.get(), "cy:y:full:*::\n");
    EXPECT_EQ(u.mode(), 0600);
    EXPECT_FALSE(u.exists("users.new"));
}

TEST(UsersWriter, InstallSwapsInTheReplacement) {
    struct Row {
        const char *why, *dat, *replace, *temp;  // null: no such file
        int want;
        const char *dat_after, *old_after, *temp_after;
    } rows[] = {
        {"nothing to install", "a\n", nullptr, nullptr, 0, "a\n", nullptr, nullptr},
        {"a replacement", "a\n", "b\n", nullptr, 1, "b\n", "a\n", nullptr},
        {"a replacement and no users.dat yet", nullptr, "b\n", nullptr, 1, "b\n", nullptr, nullptr},
        {"an earlier users.temp is used first", "a\n", "b\n", "c\n", 1, "c\n", "a\n", nullptr},
        {"an empty users.temp is removed", "a\n", nullptr, "", 0, "a\n", nullptr, nullptr},
    };
    for (const Row &r : rows) {
        Users u;
        if (r.dat) u.put("users.dat", r.dat);
        if (r.replace) u.put("users.replace", r.replace);
        if (r.temp) u.put("users.temp", r.temp);
        // An older backup is always there beforehand. A swap has to overwrite it with the replaced
        // file or, when there was no users.dat, remove it, so that users.old never shows a file
        // from an earlier swap.
        u.put("users.old", "older\n");
        EXPECT_EQ(users_install("users.replace"), r.want) << r.why;
        EXPECT_EQ(u.get(), r.dat_after ? r.dat_after : "") << r.why;
        EXPECT_EQ(u.exists("users.temp"), r.temp_after != nullptr) << r.why;
        // After a call that installed nothing, neither the mode nor users.old is checked.
        if (r.want) {
            EXPECT_EQ(u.mode(), 0600) << r.why;
            EXPECT_EQ(u.exists("users.old"), r.old_after != nullptr) << r.why;
            if (r.old_after) {
                EXPECT_EQ(u.get("users.old"), r.old_after) << r.why;
            }
        }
    }
}

}  // namespace
