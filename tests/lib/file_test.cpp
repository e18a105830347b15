// Tests of the open and close wrappers, file queries, directories, path
// names and the file-append and open-file test routines.
#include "lib/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/sary.h"
#include "tests/lib/hooks.h"
#include "tests/lib/logtest.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;

// A temporary directory with a work area and a spool, and a settings file
// naming them.
struct FileSite {
    // Declared first because members are initialized in declaration order and the initializers of
    // work and spool call dir.file.
    testutil::TempDir dir;
    std::string work = dir.file("work");
    std::string spool = dir.file("spool");
    // Both directories exist before settings() loads a configuration that names them.
    explicit FileSite(const std::string &extra = "") {
        mkdir(work.c_str(), 0700);
        mkdir(spool.c_str(), 0700);
        settings(extra);
    }
    // Replaces the whole file, so extra lines from an earlier call are gone from it, and then
    // loads it. Tests call this again midway to switch an option on.
    void settings(const std::string &extra) {
        std::string conf = dir.file("vopal.conf");
        testutil::write_file(conf, "WORKAREA " + work + "\nSPOOL " + spool + "\n" + extra);
        config_set_path(conf.c_str());
        config_load();
    }
    // The hook variables are globals that outlive the fixture, so the values a test put in them
    // are cleared for the next one.
    ~FileSite() {
        hook_group_name = "";
        hook_group_id = 0;
        hook_diskuse = 0;
        hook_total_space = 0;
    }
};

// Needs an open descriptor: a failed fcntl gives -1, whose set bits would read as true. The tests
// therefore assert that the open worked before they call this.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(File, EveryOpenIsCloseOnExec) {
    FileSite site;
    std::string path = site.dir.file("f.txt");
    testutil::write_file(path, "x");
    for (const char *mode : {"r", "a", "w+", "rb"}) {
        FILE *f = myfopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_TRUE(cloexec(fileno(f))) << "myfopen " << mode;
        // The close takes the address of the pointer so that it can null the caller's copy.
        EXPECT_EQ(myfclosep(&f), 0);
        EXPECT_EQ(f, nullptr) << "the place is cleared";
    }
    FILE *x = xfopen(path.c_str(), "r");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(cloexec(fileno(x)));
    EXPECT_EQ(xfclose(x), 0);
    FILE *l = fopen_log(path.c_str(), "a");
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(cloexec(fileno(l)));
    EXPECT_EQ(xfclose(l), 0);
    // xopen and open_log have the same signature, so one loop covers both. Without O_CREAT the
    // mode argument of 0 has no effect.
    for (int (*opener)(const char *, int, int) : {xopen, open_log}) {
        int fd = opener(path.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(cloexec(fd));
        EXPECT_EQ(xclose(fd), 0);
    }
}

TEST(File, OpenFailuresAndBadCloses) {
    FileSite site;
    std::string missing = site.dir.file("missing");
    EXPECT_EQ(myfopen(missing.c_str(), "r"), nullptr);
    EXPECT_EQ(xfopen(missing.c_str(), "r"), nullptr);
    EXPECT_EQ(xopen(missing.c_str(), O_RDONLY, 0), -1);
    int fd = xopen(site.dir.file("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xclose(fd), 0);
    // Nothing is opened between the two closes, so the number still refers to no open file and the
    // second close must report -1.
    EXPECT_EQ(xclose(fd), -1) << "a second close fails and says so";
}

// EXPECT_DEATH runs the statement in a child process and matches its stderr against the text, so
// the abort does not end the test run. The DeathTest suffix makes the framework run this suite
// ahead of the ordinary ones.
TEST(FileDeathTest, ClosingANullStreamAborts) {
    FILE *none = nullptr;
    EXPECT_DEATH(myfclosep(&none), "Attempted to close null file handle");
}

TEST(File, QueriesOnPresentAndMissingFiles) {
    FileSite site;
    std::string path = site.dir.file("sized");
    testutil::write_file(path, std::string(1234, 'z'));
    // Access and modification time both get a fixed second. utimes cannot set the inode change
    // time, which becomes the present, so the lib_cdate check below also shows that it does not
    // report that one.
    struct timeval when[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), when), 0);
    std::string missing = site.dir.file("missing");

    EXPECT_EQ(lib_exists(path.c_str()), 1);
    EXPECT_EQ(lib_filesize(path.c_str()), 1234);
    EXPECT_EQ(lib_length_file(path.c_str()), 1234);
    EXPECT_EQ(lib_cdate(path.c_str()), 1000000000);
    EXPECT_EQ(lib_file_mod(path.c_str()), 1000000000);

    // The failure values differ: lib_filesize and lib_cdate give -1, while lib_length_file and
    // lib_file_mod give 0. A caller of lib_length_file thus cannot tell a missing file from an
    // empty one.
    EXPECT_EQ(lib_exists(missing.c_str()), 0);
    EXPECT_EQ(lib_filesize(missing.c_str()), -1);
    EXPECT_EQ(lib_length_file(missing.c_str()), 0);
    EXPECT_EQ(lib_cdate(missing.c_str()), -1);
    EXPECT_EQ(lib_file_mod(missing.c_str()), 0);

    int fd = xopen(path.c_str(), O_RDONLY, 0);
    EXPECT_EQ(file_length(fd), 1234);
    xclose(fd);
    EXPECT_EQ(file_length(fd), 0) << "a closed descriptor has no length";
}

TEST(File, MkfileCreatesButKeeps) {
    FileSite site;
    std::string path = site.dir.file("marker");
    lib_mkfile(path.c_str());
    EXPECT_EQ(lib_filesize(path.c_str()), 0);
    testutil::write_file(path, "kept");
    // On a file that already has content the call must neither truncate nor rewrite it.
    lib_mkfile(path.c_str());
    EXPECT_EQ(testutil::read_file(path), "kept");
}

TEST(File, FreeSpaceInThousandsOfBytes) {
    FileSite site;
    struct statvfs sv;
    ASSERT_EQ(statvfs(site.dir.path.c_str(), &sv), 0);
    // Blocks open to ordinary users times the fragment size gives bytes: 1000000 blocks of 4096
    // come to 4096000 thousands. The cast comes first so that the product is computed in long
    // long.
    long long want = static_cast<long long>(sv.f_bavail) * sv.f_frsize / 1000;
    long long got = lib_freespace(site.dir.path.c_str());
    // Others write to the same disk meanwhile: allow 50 MB of drift.
    EXPECT_LE(std::llabs(got - want), 50000) << got << " vs " << want;
    EXPECT_EQ(lib_freespace(site.dir.file("no/such/dir").c_str()), -1)
        << "a failed query is a failure, not free space";
    // With this option the same failing path yields a fixed 4000000 instead of -1, so a caller
    // sees plenty of space.
    site.settings("NOSPACECHECK true\n");
    EXPECT_EQ(lib_freespace(site.dir.file("no/such/dir").c_str()), 4000000);
}

TEST(File, SpoolUseInPercent) {
    FileSite site;
    hook_diskuse = 5000;  // 50 MB in units of 10000 bytes
    hook_total_space = 100;
    // 5000 units of 10000 bytes are 50 MB, which is 50 percent of 100 MB.
    EXPECT_EQ(lib_pused(), 50);
    hook_total_space = 0;  // not known yet: taken as 30 MB
    // 50 * 100 / 30 is 166.67, cut to 166. The result is not capped at 100, so callers must expect
    // larger values.
    EXPECT_EQ(lib_pused(), 166);
}

TEST(File, CreatedirMakesTheDirectoriesOfAPath) {
    FileSite site;
    std::string base = site.dir.path;
    // What follows the last separator counts as a file name and is not created. In the next call
    // the path ends in a slash, so y is a directory too.
    lib_createdir((base + "/news/big/big_1_0.tmp").c_str());
    EXPECT_TRUE(fs::is_directory(base + "/news/big"));
    EXPECT_FALSE(fs::exists(base + "/news/big/big_1_0.tmp"));
    lib_createdir((base + "/x/y/").c_str());
    EXPECT_TRUE(fs::is_directory(base + "/x/y"));
    lib_createdir((base + "\\w\\v\\file").c_str());  // backslashes separate too
    EXPECT_TRUE(fs::is_directory(base + "/w/v"));
    struct stat st;
    ASSERT_EQ(stat((base + "/x/y").c_str(), &st), 0);
    // 0777 & ~0770 leaves 0007, the bits for others. Group rights are not checked, since they may
    // depend on the umask.
    EXPECT_EQ(st.st_mode & 0777 & ~0770, 0u) << "no rights for others";

    // Relative paths: a separator among the first two characters is no split.
    std::string cwd = fs::current_path();
    ASSERT_EQ(chdir(base.c_str()), 0);
    // Here the first slash is at index 1, so q is not made. In qq/r/file it is at index 2, and
    // both qq and r are made.
    lib_createdir("q/r/file");
    EXPECT_FALSE(fs::exists(base + "/q"));
    lib_createdir("qq/r/file");
    EXPECT_TRUE(fs::is_directory(base + "/qq/r"));
    // The current directory belongs to the whole process, so it is put back before the site goes
    // away.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(File, RmdirRemovesFilesAndEmptyDirectories) {
    FileSite site;
    std::string file = site.dir.file("f"), empty = site.dir.file("e"), full = site.dir.file("full");
    testutil::write_file(file, "x");
    mkdir(empty.c_str(), 0700);
    mkdir(full.c_str(), 0700);
    testutil::write_file(full + "/inside", "x");
    EXPECT_EQ(lib_rmdir(file.c_str()), 1);
    EXPECT_EQ(lib_rmdir(empty.c_str()), 1);
    // A directory with content is refused, not emptied. The same 0 comes back for a name that is
    // already gone, as the next line shows.
    EXPECT_EQ(lib_rmdir(full.c_str()), 0);
    EXPECT_EQ(lib_rmdir(file.c_str()), 0);
    EXPECT_TRUE(fs::exists(full + "/inside"));
}

TEST(File, WildListsMatchingNames) {
    FileSite site;
    // The name .feed is included because the star may match nothing and a leading dot gets no
    // special treatment, unlike in a shell.
    for (const char *name : {"a.feed", "b.feed", "c.txt", ".feed"})
        testutil::write_file(site.work + "/" + name, "");
    // Matching goes by name alone, so a directory is listed as well.
    mkdir((site.work + "/d.feed").c_str(), 0700);
    Sary a = s_alloc();
    // This entry must vanish: s_wild replaces the content of the list and does not add to it.
    s_add(a, "left over");
    s_wild(a, site.work.c_str(), "*.feed");
    std::vector<std::string> names;
    for (int i = 0; i < s_len(a); i++) names.emplace_back(s_line(a, i));
    // A directory is read in no fixed order, so the names are sorted before comparing. The dot
    // sorts ahead of the letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".feed", "a.feed", "b.feed", "d.feed"}));
    EXPECT_EQ(lib_wild_total(), 4);
    s_wild(a, site.dir.file("missing").c_str(), "*");
    EXPECT_EQ(s_len(a), 0) << "an unreadable directory leaves the list empty";
    EXPECT_EQ(lib_wild_total(), 0);
    s_free(a);
}

TEST(File, DirSplit) {
    struct Case {
        const char *why, *path, *dir, *name;
    };
    // The split is at the last separator. A slash, backslash or colon is dropped, while a closing
    // bracket stays with the directory. With no separator the directory buffer is left untouched
    // and the name becomes empty.
    const Case cases[] = {
        {"unix path", "/var/spool/news/file.txt", "/var/spool/news", "file.txt"},
        {"bracketed directory", "[news.spool]file.txt", "[news.spool]", "file.txt"},
        {"device colon", "disk:file.txt", "disk", "file.txt"},
        {"backslash", "c:\\news\\file.txt", "c:\\news", "file.txt"},
        {"trailing slash", "/var/", "/var", ""},
        {"no separator", "file.txt", "unchanged", ""},
    };
    for (const Case &c : cases) {
        // Both buffers are filled beforehand so that an output left alone can be told from one
        // that was written. They hold 100 characters and the terminator, the limit checked below
        // with parts of 300.
        char dir[101] = "unchanged", name[101] = "junk";
        lib_dir_split(c.path, dir, name);
        EXPECT_STREQ(dir, c.dir) << c.why;
        EXPECT_STREQ(name, c.name) << c.why;
    }
    std::string longp = "/" + std::string(300, 'd') + "/" + std::string(300, 'n');
    char dir[101], name[101];
    lib_dir_split(longp.c_str(), dir, name);
    EXPECT_EQ(strlen(dir), 100u);
    EXPECT_EQ(strlen(name), 100u);
}

TEST(File, SamePathAndFeedNames) {
    FileSite site;
    EXPECT_STREQ(lib_samepath("/etc/vopal/vopal.conf", "access.conf"), "/etc/vopal/access.conf");
    EXPECT_STREQ(lib_samepath("c:\\vopal\\x.ini", "y.ini"), "c:\\vopal\\y.ini");
    // Without a separator in the first path there is no directory to keep, so the second name
    // comes back alone.
    EXPECT_STREQ(lib_samepath("plain", "other"), "other");
    std::string longp = std::string(500, 'p') + "/x";
    EXPECT_LE(strlen(lib_samepath(longp.c_str(), "name")), 200u);

    // Dots and colons in the site name become underscores, but the dot of the extension stays.
    EXPECT_EQ(std::string(feed_fname("news.peer:119", ".feed")), site.work + "/news_peer_119.feed");
    std::string site_name(300, 's');
    std::string got = feed_fname(site_name.c_str(), ".feed_extension_too_long");
    // The site is cut to 200 characters and the extension to 20, each on its own, so a long site
    // name does not push the extension out.
    EXPECT_EQ(got, site.work + "/" + std::string(200, 's') + ".feed_extension_too_");
}

TEST(File, OldSpoolPaths) {
    FileSite site;
    char text[] = "alt.b&w.it's";
    // Dots become slashes, and both the ampersand and the apostrophe become a number sign.
    EXPECT_STREQ(lib_tounix(text), "alt/b#w/it#s");
    hook_group_name = "comp.lang.c";
    hook_group_id = 77;
    EXPECT_EQ(std::string(sys_gdir(3)), site.spool + "/comp/lang/c");
    // The file name is the article number divided by 100, followed by two zeros: 1234 gives 12 and
    // so 1200. Articles 1200 to 1299 share one file.
    EXPECT_EQ(std::string(sys_gname(3, 1234)), site.spool + "/comp/lang/c/1200.itm");
    EXPECT_EQ(std::string(sys_iname(3, 1234)), site.spool + "/comp/lang/c/1200.idx");
    hook_group_name = "rec.other";
    EXPECT_EQ(std::string(sys_gname(3, 1234)), site.spool + "/comp/lang/c/1200.itm")
        << "the same call again gives the path built last time";
    // A different article number forces a new path, which picks up the changed group name. 99 /
    // 100 is 0, and the two zeros make it 000.
    EXPECT_EQ(std::string(sys_gname(3, 99)), site.spool + "/rec/other/000.itm");
    site.settings("DIRFAST true\n");
    // With DIRFAST the files lie directly in the spool, and the group id 77 from the hook takes
    // the place of the group's directories.
    EXPECT_EQ(std::string(sys_gname(4, 4321)), site.spool + "/77_4300.itm");
    EXPECT_EQ(std::string(sys_iname(4, 4321)), site.spool + "/77_4300.idx");
}

TEST(File, AppendCopiesWholeFiles) {
    FileSite site;
    std::string from = site.dir.file("from"), to = site.dir.file("to");
    std::string body;
    // 3000 bytes are five pieces of 589 and a rest of 55, so a short last piece is covered. The
    // pattern repeats every 251 bytes, out of step with the pieces, so a lost or swapped piece
    // would show.
    for (int i = 0; i < 3000; i++) body += static_cast<char>(i % 251);  // NULs and pieces of 589
    testutil::write_file(from, body);
    testutil::write_file(to, "head:");
    EXPECT_EQ(lib_append(from.c_str(), to.c_str()), 1);
    EXPECT_EQ(testutil::read_file(to), "head:" + body);
    EXPECT_EQ(lib_append(site.dir.file("missing").c_str(), to.c_str()), 0);
    EXPECT_EQ(lib_append(from.c_str(), site.dir.path.c_str()), 0) << "a directory is no output";
    // Opening /dev/full works and writing to it fails for lack of space, so this gets past the
    // open check and reaches the write check.
    EXPECT_EQ(lib_append(from.c_str(), "/dev/full"), 0) << "a failed write is no success";
}

TEST(File, TestFilesOpensAThousandAndCleansUp) {
    FileSite site;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // The soft limit may be raised up to the hard one without privileges. 1100 leaves room beside
    // the thousand files for descriptors already in use; if the hard limit is lower, the count is
    // not checked.
    if (rl.rlim_cur < 1100 && rl.rlim_max >= 1100) {
        rl.rlim_cur = 1100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur >= 1100) {
        EXPECT_EQ(lib_test_files(), 1000);
    }
    EXPECT_TRUE(fs::is_empty(site.work));

    // With few descriptors to spare it stops at the first failure and still
    // removes what it made.
    pid_t pid = fork();
    if (pid == 0) {
        // The limit is lowered in a child so that the parent keeps its own. A few descriptors are
        // already taken, so the count must end between 1 and 39.
        struct rlimit low = {40, 40};
        setrlimit(RLIMIT_NOFILE, &low);
        int n = lib_test_files();
        // The exit status carries the verdict to the parent. _exit skips destructors, so the
        // child's copy of the site does not remove the directory the parent still uses.
        _exit(n > 0 && n < 40 && fs::is_empty(site.work) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Operators grep for these texts: they stay byte for byte.
TEST(File, LogTexts) {
    logtest::Site site;
    site.settings("LOG_ROTATE_NOSTART true\n");
    debug_lvl_set(D_INFO);
    echan_set(-1);
    std::string missing = site.dir.file("missing");
    // The calls run in the order of the expected lines. lib_freespace and lib_append each log
    // their own text and then the system's error text, while lib_dir_split logs a single line.
    lib_freespace(missing.c_str());
    char dir[101], name[101];
    lib_dir_split("file.txt", dir, name);
    std::string from = site.dir.file("from");
    testutil::write_file(from, "x");
    lib_append(from.c_str(), site.dir.path.c_str());
    emsg_close();
    // The lines are compared without their stamps, which differ from run to run.
    EXPECT_EQ(logtest::unstamped_lines(site.read("vopal.log")),
              (std::vector<std::string>{
                  "  :error: statfs failed for " + missing + "\n",
                  "  :error: file: No such file or directory \n",
                  "  :error: Split directory failed {file.txt} \n",
                  "  :error: Can't open output file (" + site.dir.path + ")\n",
                  "  :error: file: Is a directory \n",
              }));
}

}  // namespace
