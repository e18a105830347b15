// End-to-end tests of the installer, driven through its standard input and
// installing into a staging root (VOPAL_SETUP_ROOT) from a copy of the kit
// in tests/data/utils/kit: the files it writes, checked byte for byte, a
// second install, and upgrades.
#ifdef VOPAL_SETUP_BIN

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/prog_run.h"
#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::read_file;
using testutil::write_file;

// Runs the real installer on a throwaway copy of the kit and compares what it leaves under a
// staging root with the exact texts held here. Each test makes a Staging, which lays out the kit
// and the host files, may add an earlier installation, and then calls run() with the whole
// dialogue as one string. The answers are matched to the questions by order alone, so a question
// added to or dropped from the installer shifts all the answers after it. Most checks need the
// account news and are skipped without it.
const char kInetd[] =
    "telnet stream tcp nowait root /usr/sbin/in.telnetd\n"
    "NNTP stream tcp nowait news /usr/lib/news/nntpd\n";
const char kRcLocal[] = "#!/bin/sh\n# local start-up\n";

// A copy of the kit with every program the installer copies, and a staging
// root holding the host files it edits.
struct Staging {
    // Must stay the first member: root and kit are initialised from it, in order of declaration.
    testutil::TempDir dir;
    std::string root = dir.file("root");
    std::string kit = dir.file("kit");

    Staging() {
        fs::copy(std::string(VOPAL_TEST_DATA) + "/utils/kit", kit, fs::copy_options::recursive);
        // Small scripts stand in for the programs. Each names itself in its text, so the copies
        // differ from one another.
        for (const char *prog : {"vopal", "vopal_start", "pushout", "vfeed", "vudp", "vopalsrt",
                                 "vuse", "vopalctl", "vrobot", "vposter", "vopalweb",
                                 "grpeditcgi", "vmulti"})
            write_file(kit + "/" + prog, std::string("#!/bin/sh\n# ") + prog + "\n");
        // The installer runs this script, so it must be executable whatever mode the test data was
        // checked out with.
        chmod((kit + "/fixinet.sh").c_str(), 0755);
        // Creating /etc/rc.d also creates the root and its /etc, which the two files written next
        // need.
        for (const char *d : {"/etc/rc.d", "/usr/man/man1"}) fs::create_directories(root + d);
        write_file(root + "/etc/inetd.conf", kInetd);
        write_file(root + "/etc/rc.d/rc.local", kRcLocal);
    }
    // Plain joining of strings is intended: path begins with a slash, and the / operator of
    // std::filesystem would drop the root and give the path on the real host.
    std::string at(const std::string &path) const { return root + path; }
    // Runs the installer in the kit; a user other than root first confirms
    // the warning that asks for root.
    e2e::Proc run(const std::string &answers, const std::string &cwd = "") const {
        std::string input = (geteuid() != 0 ? "yes\n" : "") + answers;
        return e2e::run_prog({VOPAL_SETUP_BIN},
                             e2e::env_with({"VOPAL_SETUP_ROOT=" + root, "VOPAL_CONFIG"}),
                             cwd.empty() ? kit : cwd, input);
    }
};

// A missing file gives 0, which equals none of the modes expected below, so the check fails
// without a separate test for existence. The mask keeps the set-id and sticky bits, so an
// unexpected one shows too.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Install answers: host (a refused "yes" first), no upstream, the peer and
// the return server, the default spool, space and groups, two reader
// patterns, the rc.local line, and no start.
const char kInstall[] =
    "\n"
    "yes\n"
    "news.test.example\n"
    "n\n"
    "*.peers.example\n"
    "back.peers.example\n"
    "\n"
    "\n"
    "\n"
    "*.readers.example\n"
    "10.0.*\n"
    "y\n"
    "n\n";

// Of the values here only myname was typed; the disk space and the spool come from blank answers,
// with work, hist and xover placed beside the spool. The kit's own template follows from its
// comment line on.
const char kSettings[] =
    "# The name of this computer\n"
    "myname news.test.example\n"
    "# The amount of diskpace VOPAL can use\n"
    "diskspace 2222\n"
    "# The main spool area for the vopal database\n"
    "spool /var/spool/vopal/spool\n"
    "# Various work files, active file...\n"
    "workarea /var/spool/vopal/work\n"
    "# History database allow 5% of spool area \n"
    "history /var/spool/vopal/hist\n"
    "# Xover database, allow 10% of spool area \n"
    "xover_dir /var/spool/vopal/xover\n"
    "# Stops downloading messages appearing\n"
    "cachedall true\n"
    "# Settings template of the kit\n"
    "port 119\n"
    "logdir /var/spool/vopal/log\n"
    "loglvl info\n";

// kRcLocal with one start entry added. The second install is compared with the same text, so an
// entry added twice would show.
const char kRcAppended[] =
    "#!/bin/sh\n# local start-up\n#\tStartup VOPAL NNTP news server\n"
    "/usr/local/vopal/vopal_start.sh\n";

bool have_news() { return getpwnam("news") != nullptr; }

TEST(SetupE2E, InstallWritesTheConfigurationAndHooksTheStart) {
    if (!have_news()) GTEST_SKIP() << "no account news";
    Staging s;
    e2e::Proc p = s.run(kInstall);
    ASSERT_EQ(p.status, 0) << p.text;
    // The second answer in kInstall is "yes", which is refused as a name; the question is then put
    // again and takes news.test.example. A count of 1 would mean that the "yes" was accepted.
    EXPECT_EQ(count(p.text, "What is the TCPIP name of this computer ["), 2u)
        << "a yes is no host name";
    EXPECT_EQ(read_file(s.at("/etc/vopal.conf")), kSettings);
    // The peer pattern may only offer articles and the two reader patterns may read and post; the
    // line for everybody else comes first.
    EXPECT_EQ(read_file(s.at("/usr/local/vopal/access.conf")),
              "# access.conf: who may use this server\n"
              "*:logoff:::*\n"
              "*.peers.example:ihave:::*\n"
              "*.readers.example:read,post:::*\n"
              "10.0.*:read,post:::*\n");
    EXPECT_EQ(read_file(s.at("/usr/local/vopal/newsfeeds.conf")),
              "# newsfeeds.conf: sites we feed\n"
              "site me\n\tgroups *,!*binaries*\n\n"
              "site back.peers.example\n\tgroups *\n\tbuiltin\n\n");
    // Only the NNTP entry is commented out, which leaves the port to the new server; the telnet
    // line must stay as it was.
    EXPECT_EQ(read_file(s.at("/etc/inetd.conf")),
              "telnet stream tcp nowait root /usr/sbin/in.telnetd\n"
              "#NNTP stream tcp nowait news /usr/lib/news/nntpd\n");
    EXPECT_EQ(read_file(s.at("/etc/inetd.conf_old")), kInetd);
    EXPECT_EQ(read_file(s.at("/fixinet.ran")), "ran\n") << "the kit's inetd script was run";
    EXPECT_EQ(read_file(s.at("/etc/rc.d/rc.local")), kRcAppended);

    for (const char *d : {"spool", "xover", "work", "hist"})
        EXPECT_TRUE(fs::is_directory(s.at("/var/spool/vopal/") + d)) << d;
    for (const char *f : {"vopal", "vopalsrt", "vmgrsvc", "expire.conf", "nocached.body",
                          "readme.txt", "vopalweb.ini", "vopal_start.sh", "web/index.tpl",
                          "web/main.htm", "vmgr/admin.html", "vmgr/vmgrcgi.cgi"})
        EXPECT_TRUE(fs::exists(s.at("/usr/local/vopal/") + f)) << f;
    EXPECT_FALSE(fs::exists(s.at("/usr/local/vopal/vopal.conf"))) << "the template copy goes";
    EXPECT_TRUE(fs::exists(s.at("/usr/bin/vopalctl")));
    EXPECT_TRUE(fs::exists(s.at("/usr/local/bin/vopalctl")));
    EXPECT_EQ(read_file(s.at("/usr/man/man1/vrobot.1")), read_file(s.kit + "/vrobot.1"));

    EXPECT_EQ(mode_of(s.at("/etc/vopal.conf")), 0600u);
    EXPECT_EQ(mode_of(s.at("/usr/local/vopal/vopal")), 0770u);
    EXPECT_EQ(mode_of(s.at("/usr/local/vopal/access.conf")), 0660u);
    EXPECT_EQ(mode_of(s.at("/usr/man/man1/vrobot.1")), 0644u);
    // Only root can give files to another user, so the owners are checked only when the installer
    // ran as root.
    if (geteuid() == 0) {
        struct stat st;
        for (const char *prog : {"vopal_start", "vmgrsvc", "vopal_start.sh"}) {
            std::string path = s.at("/usr/local/vopal/") + prog;
            // An assertion and not an expectation, as the checks after it would otherwise read
            // what an earlier stat left in st.
            ASSERT_EQ(stat(path.c_str(), &st), 0) << prog;
            EXPECT_EQ(st.st_uid, 0u) << prog << " runs as root: never the news user's";
            EXPECT_EQ(st.st_mode & 0777, 0700u) << prog;
        }
        ASSERT_EQ(stat(s.at("/usr/local/vopal/vopal").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, getpwnam("news")->pw_uid);
    }
}

TEST(SetupE2E, SecondInstallAppendsNoSecondStartLine) {
    if (!have_news()) GTEST_SKIP() << "no account news";
    Staging s;
    ASSERT_EQ(s.run(kInstall).status, 0);
    // Installed now: the menu offers the upgrade, and the install asks first.
    e2e::Proc p = s.run(std::string("1\ny\n") + (kInstall + 1));
    ASSERT_EQ(p.status, 0) << p.text;
    EXPECT_NE(p.text.find("Enter option (1,2,3)  [2] ? "), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("Startup line already appended\n"), std::string::npos) << p.text;
    EXPECT_EQ(read_file(s.at("/etc/rc.d/rc.local")), kRcAppended);
    EXPECT_EQ(read_file(s.at("/etc/vopal.conf")), kSettings);
}

TEST(SetupE2E, UpgradeAdjustsTheStartScriptsAndStartsTheSet) {
    if (!have_news()) GTEST_SKIP() << "no account news";
    Staging s;
    std::string cfg = s.at("/opt/vopal");
    fs::create_directories(cfg);
    // An installation outside the default place, with slave_n set: the installer must find the
    // directory through this file and offer to start VMULTI. The keyword has a capital here and
    // none in the last test, and both must be understood.
    write_file(s.at("/etc/vopal.conf"), "Config /opt/vopal\nslave_n 2\n");
    write_file(cfg + "/vopal_start.sh", "#!/bin/sh\ncd /opt/vopal\nnohup ./vopal_start &\n");
    // Leaves a trace in the staging root, whose path it gets from the environment handed to the
    // installer, so the test can tell that the script was really run.
    write_file(cfg + "/vmulti_start.sh",
               "#!/bin/sh\necho started > \"$VOPAL_SETUP_ROOT/vmulti.ran\"\n");
    chmod((cfg + "/vmulti_start.sh").c_str(), 0755);
    // Upgrade (the default), no vopalctl to stop it with: stopped by hand; start.
    e2e::Proc p = s.run("\ny\ny\n");
    ASSERT_EQ(p.status, 0) << p.text;
    EXPECT_NE(p.text.find("Cannot find /usr/local/bin/vopalctl\n"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find("Shall I start VMULTI now [yes] ?"), std::string::npos) << p.text;
    // The nohup and the & are gone and vmgrsvc is started first. The two blanks after vopal_start
    // are part of the expected text.
    EXPECT_EQ(read_file(cfg + "/vopal_start.sh"),
              "#!/bin/sh\ncd /opt/vopal\n./vmgrsvc\n./vopal_start  \n");
    EXPECT_EQ(read_file(cfg + "/vopal_start.sh_old"),
              "#!/bin/sh\ncd /opt/vopal\nnohup ./vopal_start &\n");
    EXPECT_EQ(read_file(s.at("/vmulti.ran")), "started\n") << "the set's start script ran";
    EXPECT_NE(p.text.find("\nCheck /opt/vopal/vopal.log wait 60 seconds"), std::string::npos);
    for (const char *f : {"vopal", "vmulti", "web/index.tpl", "vmgr/admin.html", "readme.txt"})
        EXPECT_TRUE(fs::exists(cfg + "/" + f)) << f;
    EXPECT_EQ(mode_of(cfg + "/web/index.tpl"), 0775u);
    EXPECT_FALSE(fs::exists(s.at("/usr/local/vopal"))) << "the installed place is used";
    // An upgrade leaves the settings file as it was, unlike an install, which writes it anew.
    EXPECT_EQ(read_file(s.at("/etc/vopal.conf")), "Config /opt/vopal\nslave_n 2\n");
}

TEST(SetupE2E, EndsEarlyWhenItCannotGoOnSafely) {
    // installed puts a settings file in place beforehand, which brings up the menu with the
    // upgrade; kit tells whether the installer is run inside the kit or in an empty directory.
    struct Case {
        const char *why;
        bool installed;
        bool kit;
        const char *answers;
        const char *said;
    };
    const Case cases[] = {
        {"not in the kit", false, false, "", "Could not find vopal.init\ncd to vtemp before"},
        {"server not stopped", true, true, "2\nn\n",
         "You must stop vopal before running vopal_setup"},
        {"input ends mid-dialogue", false, true, "1\nnews.test.example\n", "End of input"},
    };
    for (const Case &c : cases) {
        // Outside the kit the installer stops before it needs the account, so that case runs on
        // every host.
        if (c.kit && !have_news()) continue;
        Staging s;
        if (c.installed) write_file(s.at("/etc/vopal.conf"), "config /usr/local/vopal\n");
        std::string elsewhere = s.dir.file("elsewhere");
        fs::create_directory(elsewhere);
        e2e::Proc p = s.run(c.answers, c.kit ? "" : elsewhere);
        EXPECT_EQ(p.status, 1) << c.why << "\n" << p.text;
        EXPECT_NE(p.text.find(c.said), std::string::npos) << c.why << "\n" << p.text;
        // Wherever the dialogue breaks off, the host's own files must not have been touched yet.
        EXPECT_EQ(read_file(s.at("/etc/inetd.conf")), kInetd) << c.why;
    }
}

}  // namespace

#endif  // VOPAL_SETUP_BIN
