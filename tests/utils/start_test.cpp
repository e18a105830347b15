// Tests of the starter's own settings reader and its ownership repair.
#include "utils/start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

// Runs getconfig and fix_prot on real files in temporary directories and checks what comes back.
// The settings cases rewrite one file per table row and compare the returned word. The repair
// tests build a ProtTree, pass its settings file to fix_prot, then read modes and owners back with
// lstat, so a symbolic link is judged by itself and not by its target. The ownership test needs
// root and skips itself otherwise.
struct ConfCase {
    const char *why;
    std::string text;
    const char *key;
    const char *want;
};

TEST(StarterConfig, TakesTheFirstWordAfterTheFirstMatchingKey) {
    // In the last row the '#' and 98 x's make exactly 99 characters, so "spool /c" starts a new
    // piece. That piece no longer begins with '#', and its first word is taken as a key.
    const ConfCase cases[] = {
        {"first of two spool lines counts", "spool /a\nspool /b\n", "spool", "/a"},
        {"key compared in lower case", "SPOOL /a\n", "spool", "/a"},
        {"value cut at a blank", "spool /a b\n", "spool", "/a"},
        {"leading blanks and a tab", "  spool\t/a\n", "spool", "/a"},
        {"a longer word is another key", "spoolx /a\nspool /b\n", "spool", "/b"},
        {"key without value", "spool\n", "spool", ""},
        {"commented line", "# spool /a\n", "spool", ""},
        {"absent key", "port 119\n", "spool", ""},
        {"carriage return ends the value", "port 7119\r\n", "port", "7119"},
        {"a line past 99 characters goes on as a piece of its own",
         "#" + std::string(98, 'x') + "spool /c\n", "spool", "/c"},
    };
    TempDir dir;
    std::string conf = dir.file("vopal.conf");
    for (const ConfCase &c : cases) {
        // The path stays the same for each row, so getconfig must read the file afresh on each
        // call; a result remembered by path would fail from the second row on.
        write_file(conf, c.text);
        EXPECT_STREQ(getconfig(conf.c_str(), c.key), c.want) << c.why;
    }
}

TEST(StarterConfig, UnreadableFileGivesDmy) {
    // A missing key gives "", so "dmy" lets a caller tell an unreadable file from an unset key.
    EXPECT_STREQ(getconfig("/nonexistent/vopal.conf", "spool"), "dmy");
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // fails the comparison too. A missing file gives 0, which matches none of the modes expected
    // here.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t owner_of(const std::string &path) {
    struct stat st;
    // Zero would look like root on failure; -2 equals neither of the owners tested, 0 and 12345.
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-2);
}

// A configuration directory, a work area and a spool, each holding what the
// repair touches, and a file outside that links in them point at.
struct ProtTree {
    TempDir dir;
    // These initializers call dir.file, so dir has to stay declared above them: members are
    // initialized in declaration order.
    std::string cfg = dir.file("cfg"), work = dir.file("work"), spool = dir.file("spool");
    std::string victim = dir.file("victim");
    std::string conf = dir.file("vopal.conf");
    ProtTree() {
        for (const std::string &d : {cfg, work, spool}) std::filesystem::create_directory(d);
        write_file(victim, "not the news system's\n");
        // Modes are set explicitly because those given at creation depend on the umask.
        chmod(victim.c_str(), 0644);
        for (const char *f : {"users.dat", "vopal_start"}) write_file(cfg + "/" + f, "x\n");
        chmod((cfg + "/users.dat").c_str(), 0644);
        // Starts wider than the 0700 expected later, so a repair that skips the file is noticed.
        chmod((cfg + "/vopal_start").c_str(), 0755);
        write_file(work + "/vopalctl.pass", "secret-for-test\n");
        chmod((work + "/vopalctl.pass").c_str(), 0644);
        write_file(spool + "/db_1.itm", "");
        // Links the news user could have planted where root repairs.
        symlink(victim.c_str(), (spool + "/evil").c_str());
        symlink(victim.c_str(), (cfg + "/vmgrsvc").c_str());
        write_file(conf, "config " + cfg + "\nworkarea " + work + "\nspool " + spool + "\n");
    }
};

TEST(StarterRepair, PasswordFilesBecomeOwnerOnly) {
    ProtTree t;
    // Handing the files to their present owner needs no privilege, so this test also runs for an
    // ordinary user.
    fix_prot(t.conf.c_str(), getuid(), getgid());
    EXPECT_EQ(mode_of(t.cfg + "/users.dat"), 0600u);
    EXPECT_EQ(mode_of(t.work + "/vopalctl.pass"), 0600u);
    EXPECT_EQ(mode_of(t.victim), 0644u) << "a link is never followed";
}

TEST(StarterRepair, AsRootGivesEntriesAwayAndRootProgramsBack) {
    if (geteuid() != 0) GTEST_SKIP() << "ownership changes to other users need root";
    ProtTree t;
    // chown takes a bare number, so no such account has to exist. Files made by root start with
    // owner 0, which makes a change to 12345 visible.
    const uid_t news = 12345;
    fix_prot(t.conf.c_str(), news, news);
    EXPECT_EQ(owner_of(t.spool + "/db_1.itm"), news);
    EXPECT_EQ(owner_of(t.spool + "/evil"), news) << "the link itself changes";
    EXPECT_EQ(owner_of(t.victim), 0u) << "never what it points at";
    EXPECT_EQ(mode_of(t.victim), 0644u);
    EXPECT_EQ(owner_of(t.cfg + "/vopal_start"), 0u);
    EXPECT_EQ(mode_of(t.cfg + "/vopal_start"), 0700u);
    EXPECT_EQ(owner_of(t.cfg + "/users.dat"), news);
    EXPECT_EQ(owner_of(t.work + "/vopalctl.pass"), news);
    EXPECT_EQ(owner_of(t.work), 0u) << "the directories themselves are left alone";
}

}  // namespace
