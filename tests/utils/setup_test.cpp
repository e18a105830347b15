// Tests of the installer's pieces: the data directories it derives, the
// settings file it generates, the start-script rewrite, the rc.local line and
// the stop of the manager service.
#include "utils/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/testutil.h"

namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// The base is the spool path up to its second "/spool", or the whole path when there is no second
// one. xover, work and hist are then fixed names directly under that base.
TEST(SetupDirs, BaseIsTheSpoolPathCutBeforeItsSecondSpool) {
    struct Case {
        const char *spool, *base;
    };
    // The match is on the text "/spool", not on a whole path component. In the last row "/spool2"
    // counts as the first occurrence and the closing "/spool" as the second, which leaves
    // "/data/spool2". In the row before it the cut is at the second of three, not at the last.
    const Case cases[] = {
        {"/var/spool/vopal/spool", "/var/spool/vopal"},
        {"/news/spool", "/news/spool"},  // one "/spool": xover lies inside the spool
        {"/data/news", "/data/news"},
        {"/spool/a/spool/b/spool", "/spool/a"},
        {"/data/spool2/spool", "/data/spool2"},
    };
    for (const Case &c : cases) {
        Install in;
        in.spool = c.spool;
        derive_dirs(&in);
        EXPECT_EQ(in.base, c.base) << c.spool;
        EXPECT_EQ(in.xover, std::string(c.base) + "/xover") << c.spool;
        EXPECT_EQ(in.work, std::string(c.base) + "/work") << c.spool;
        EXPECT_EQ(in.hist, std::string(c.base) + "/hist") << c.spool;
    }
}

// A filled-in Install for the settings tests. derive_dirs must run after spool is set, since it
// works the other directories out from it: here the base becomes /srv/spool/vopal, so the expected
// file names /srv/spool/vopal/work, hist and xover_dir under that base.
Install fetching_install() {
    Install in;
    in.host = "news.example.org";
    in.fetch = true;
    in.upstream = "feed.example.net";
    in.spool = "/srv/spool/vopal/spool";
    in.megabytes = 2000;
    derive_dirs(&in);
    return in;
}

// The template holds one line for each way a setting can be matched: plain, indented with a
// capital letter ("  Spool"), and followed by a tab ("diskspace"). All of these are dropped, and
// so is CachedAll, which gets no generated line in return. "spool2" stays, because a keyword must
// match as a whole word and not as a prefix.
TEST(SetupSettings, GeneratedLinesThenTheTemplateLessWhatTheyReplace) {
    TempDir dir;
    std::string tmpl = dir.file("template.conf");
    std::string out = dir.file("vopal.conf");
    write_file(tmpl,
               "# template\n"
               "nntp_feeder old.example\n"
               "  Spool /old\n"
               "CachedAll false\n"
               "diskspace\t10\n"
               "spool2 /second/spool\n"
               "port 119\n");
    ASSERT_EQ(make_vopal_conf(fetching_install(), tmpl.c_str(), out.c_str()), 1);
    EXPECT_EQ(read_file(out),
              "# The name of this computer\n"
              "myname news.example.org\n"
              "# The place we will suck news from\n"
              "nntp_feeder feed.example.net\n"
              "# The amount of diskpace VOPAL can use\n"
              "diskspace 2222\n"
              "# The main spool area for the vopal database\n"
              "spool /srv/spool/vopal/spool\n"
              "# Various work files, active file...\n"
              "workarea /srv/spool/vopal/work\n"
              "# History database allow 5% of spool area \n"
              "history /srv/spool/vopal/hist\n"
              "# Xover database, allow 10% of spool area \n"
              "xover_dir /srv/spool/vopal/xover\n"
              "# template\n"
              "spool2 /second/spool\n"
              "port 119\n");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the upstream passwords";
}

// The result is megabytes * 10 / 9 rounded down: 2000 gives 2222 and 9 gives exactly 10. The
// largest row, 3000000, must come out as 3333333.
TEST(SetupSettings, DiskspaceIsTenNinthsOfTheMegabytes) {
    TempDir dir;
    std::string tmpl = dir.file("t.conf");
    write_file(tmpl, "");
    const int cases[][2] = {{2000, 2222}, {9, 10}, {0, 0}, {3000000, 3333333}};
    for (const auto &c : cases) {
        Install in = fetching_install();
        in.megabytes = c[0];
        std::string out = dir.file("vopal.conf");
        ASSERT_EQ(make_vopal_conf(in, tmpl.c_str(), out.c_str()), 1);
        // The line breaks on both sides make this match a whole line, so a longer number that
        // merely contains the digits does not pass.
        EXPECT_NE(read_file(out).find("\ndiskspace " + std::to_string(c[1]) + "\n"),
                  std::string::npos)
            << c[0];
    }
}

// A failed run returns 0 and must leave the settings file already in place as it was. The count of
// one directory entry is that file alone.
TEST(SetupSettings, UnreadableTemplateWritesNothing) {
    TempDir dir;
    std::string out = dir.file("vopal.conf");
    write_file(out, "myname kept.example\n");
    EXPECT_EQ(make_vopal_conf(fetching_install(), dir.file("missing").c_str(), out.c_str()), 0);
    EXPECT_EQ(read_file(out), "myname kept.example\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator{}),
              1)
        << "no temporary left behind";
}

struct ScriptCase {
    const char *why;
    const char *before;
    const char *after;  // null: left as it was
};

// remove_nohup returns 1 when it rewrote the script and 0 when there was nothing to do. The "&" of
// a rewritten line turns into a blank instead of being cut out, hence the two or three blanks in
// the expected text. The "&" behind ./vmgrsvc stays, and a manager line is added only if none
// stands before the server's line.
TEST(SetupScripts, ServerRunsInTheForegroundAfterTheManager) {
    const ScriptCase cases[] = {
        {"nohup and & go, the manager comes first",
         "#!/bin/sh\ncd /usr/local/vopal\nnohup ./vopal_start -conf /etc/vopal.conf &\n",
         "#!/bin/sh\ncd /usr/local/vopal\n./vmgrsvc\n./vopal_start -conf /etc/vopal.conf  \n"},
        {"manager already started earlier", "./vmgrsvc &\nnohup ./vopal_start &\n",
         "./vmgrsvc &\n./vopal_start  \n"},
        {"manager named after the server still gets its line first",
         "./vopal_start\n./vmgrsvc\n", "./vmgrsvc\n./vopal_start\n./vmgrsvc\n"},
        {"front-end script loses nohup only", "nohup ./vmulti -s 4 & # bg\n",
         "./vmulti -s 4   # bg\n"},
        {"nothing to change", "#!/bin/sh\n./vmgrsvc\n./vopal_start\n", nullptr},
    };
    for (const ScriptCase &c : cases) {
        TempDir dir;
        std::string script = dir.file("vopal_start.sh");
        write_file(script, c.before);
        EXPECT_EQ(remove_nohup(script.c_str()), c.after ? 1 : 0) << c.why;
        EXPECT_EQ(read_file(script), c.after ? c.after : c.before) << c.why;
        // The "_new" file is only a working name, and must be gone whether or not the script
        // changed.
        EXPECT_FALSE(std::filesystem::exists(script + "_new")) << c.why;
        if (!c.after) {
            EXPECT_FALSE(std::filesystem::exists(script + "_old")) << c.why;
            continue;
        }
        // A changed script keeps its former text under "_old", and the new one must be executable
        // for owner and group.
        EXPECT_EQ(read_file(script + "_old"), c.before) << c.why;
        struct stat st;
        ASSERT_EQ(stat(script.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0770u) << c.why;
    }
}

// With no script to read the result is 0, as for an unchanged one, and neither "_new" nor "_old"
// is created.
TEST(SetupScripts, MissingScriptIsLeftAlone) {
    TempDir dir;
    EXPECT_EQ(remove_nohup(dir.file("vmulti_start.sh").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// do_startup returns 1 when it appended the line, 0 when the file already holds it, and -1 when
// the file cannot be opened, here because its directory "no" does not exist.
TEST(SetupScripts, StartLineIsAppendedOnce) {
    TempDir dir;
    std::string rc = dir.file("rc.local");
    write_file(rc, "#!/bin/sh\n");
    const char *line = "/usr/local/vopal/vopal_start.sh";
    EXPECT_EQ(do_startup(rc.c_str(), line), 1);
    EXPECT_EQ(do_startup(rc.c_str(), line), 0);
    EXPECT_EQ(read_file(rc),
              "#!/bin/sh\n#\tStartup VOPAL NNTP news server\n/usr/local/vopal/vopal_start.sh\n");
    EXPECT_EQ(do_startup(dir.file("no/rc.local").c_str(), line), -1);
}

// A child sleeping under the given program name; the test reaps it.
pid_t sleeper(const std::string &dir, const char *name) {
    std::string prog = dir + "/" + name;
    // The kernel takes a process's comm name from the file it executes, so a copy of sleep under
    // another name passes for that program.
    std::filesystem::copy_file("/bin/sleep", prog);
    pid_t pid = fork();
    if (pid == 0) {
        execl(prog.c_str(), name, "30", static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit ends the child without running the exit handlers and
        // buffered output it inherited from the test program.
        _exit(127);
    }
    // The new name shows once the exec is done.
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    // Until the exec the child still bears the test program's name. The wait is bounded at 200
    // rounds of 5 ms, about a second, after which the pid is returned regardless.
    for (int i = 0; i < 200 && read_file(comm) != std::string(name) + "\n"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
}

// Returns the signal that ended the child, or -1 if it exited by itself. A child already killed
// stays a zombie until waitpid, so its pid cannot be reused, the SIGTERM has no effect on it, and
// the status still tells SIGKILL.
int end_of(pid_t pid) {
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
}

TEST(SetupManager, OnlyTheManagerServiceNamedInThePidFileIsKilled) {
    TempDir dir;
    std::string pidfile = dir.file("vmgrsvc.pid");
    pid_t manager = sleeper(dir.path, "vmgrsvc");
    write_file(pidfile, std::to_string(manager) + "\n");
    EXPECT_EQ(kill_vmgr(dir.path.c_str()), 1);
    EXPECT_EQ(end_of(manager), SIGKILL);

    // A live process under another name stands for a stale pid file whose number has passed to
    // some other program.
    pid_t other = sleeper(dir.path, "innocent");
    write_file(pidfile, std::to_string(other) + "\n");
    EXPECT_EQ(kill_vmgr(dir.path.c_str()), 0);
    EXPECT_EQ(end_of(other), SIGTERM) << "still alive for the test's own signal";

    // Zero and negative numbers matter most here: kill() takes 0 as the caller's own process group
    // and a value below -1 as another group, so passing them on could end the test run itself.
    for (const char *junk : {"0\n", "-5\n", "x\n", ""}) {
        write_file(pidfile, junk);
        EXPECT_EQ(kill_vmgr(dir.path.c_str()), 0) << junk;
    }
}

}  // namespace
