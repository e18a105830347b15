// End-to-end tests of the starter: it binds a high port on 127.0.0.1 and
// executes a stand-in for the server with "-p<fd>"; the stand-in reports what
// it was given and greets one client on the inherited socket. Giving up root
// is tested only when the tests run as root.
#ifdef VOPAL_START_BIN

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/net_util.h"
#include "tests/testutil.h"

namespace {

using testutil::read_file;
using testutil::write_file;

// A configuration directory holding stand-ins for vopal and vmulti, a spool
// directory, and a settings file naming them with a free port.
struct StartTree {
    testutil::TempDir dir;
    std::string cfg = dir.file("cfg");
    std::string spool = dir.file("spool");
    std::string conf = dir.file("vopal.conf");
    int port = e2e::free_port();

    StartTree() {
        // The server may run as another user: it must reach its program.
        chmod(dir.path.c_str(), 0755);
        std::filesystem::create_directory(cfg);
        std::filesystem::create_directory(spool);
        for (const char *prog : {"vopal", "vmulti"})
            std::filesystem::copy_file(VOPAL_STANDIN_BIN, cfg + "/" + prog);
        settings("");
    }
    std::string more;  // settings after the common ones
    void settings(const std::string &extra) {
        more = extra;
        write_file(conf, "config " + cfg + "\nspool " + spool + "\nport " +
                             std::to_string(port) + "\nbind_in 127.0.0.1\n" + more);
    }
    std::string report_path() const { return spool + "/standin.report"; }
    // Starts the starter and waits until the stand-in has reported. A start
    // that found its port taken by another program of the suite, between
    // the choice and the bind, is made again on a new port.
    bool start(e2e::Proc &p, const std::vector<std::string> &argv, const std::vector<std::string> &env) {
        for (int attempt = 0; attempt < 3; attempt++) {
            if (!p.start(argv, env)) return false;
            testutil::wait_until([&] {
                return std::filesystem::exists(report_path()) || testutil::process_ended(p.pid);
            });
            if (std::filesystem::exists(report_path())) return true;
            p.finish();
            if (p.text.find("bind failed \nAddress already in use") == std::string::npos) return false;
            p.text.clear();
            p.status = -1;
            port = e2e::free_port();
            settings(more);
        }
        return false;
    }
    // Waits for the stand-in's report, then takes its greeting.
    std::string report_and_greet() {
        EXPECT_TRUE(testutil::wait_until([&] { return std::filesystem::exists(report_path()); }));
        e2e::Client c;
        EXPECT_TRUE(c.open(port));
        EXPECT_EQ(c.line(), "200 stand-in\r\n");
        return read_file(report_path());
    }
};

// The digits of the report's "arg -p<fd>" line, or "" when there is none;
// always above 2, where the socket cannot be pointed at /dev/null.
std::string socket_fd(const std::string &report) {
    size_t at = report.find("\narg -p");
    if (at == std::string::npos) return "";
    std::string fd = report.substr(at + 7, report.find('\n', at + 1) - at - 7);
    if (fd.empty() || fd.find_first_not_of("0123456789") != std::string::npos || atoi(fd.c_str()) < 3)
        return "";
    return fd;
}

const std::vector<std::string> kEnv = {"PATH=/usr/local/bin:/usr/bin", "TZ=UTC",
                                       "PGPPATH=/pgp/keys", "HOME=/root-home", "EXTRA=dropped"};

TEST(StarterE2E, ForegroundRunBecomesTheServerWithTheBoundSocket) {
    StartTree t;
    e2e::Proc p;
    ASSERT_TRUE(t.start(p, {VOPAL_START_BIN, "-forground", "-conf", t.conf, "-threads", "4"}, kEnv)) << p.text;
    std::string report = t.report_and_greet();
    EXPECT_EQ(p.finish(), 0) << p.text;
    // "-p" is joined to whichever descriptor the socket got; the stand-in's
    // socket line shows it is the bound one.
    const std::string want =
        "arg " + t.cfg + "/vopal\n"
        "arg -p" + socket_fd(report) + "\n"
        "arg -forground\n"
        "arg -conf\n"
        "arg " + t.conf + "\n"
        "arg -threads\n"
        "arg 4\n"
        "env PATH=/bin:/usr/bin:/usr/ucb:/usr/local/bin:/usr/bin\n"
        "env TMPDIR=/tmp\n"
        "env SHELL=/bin/sh\n"
        "env LOGNAME=news\n"
        "env USER=news\n"
        "env HOME=" + t.spool + "\n"
        "env TZ=UTC\n"
        "env PGPPATH=/pgp/keys\n";
    EXPECT_EQ(report.substr(0, want.size()), want);
    EXPECT_NE(report.find("\nsession inherited\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nsocket 127.0.0.1:" + std::to_string(t.port) + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(p.text.find("Exec {" + t.cfg + "/vopal} \n"), std::string::npos) << p.text;
}

TEST(StarterE2E, DetachedRunOfTheFrontEnd) {
    StartTree t;
    // "-config" begins with "-conf": it names the settings file for both.
    e2e::Proc p = e2e::run_prog({VOPAL_START_BIN, "-vmulti", "-config", t.conf},
                                e2e::env_with({"TZ", "PGPPATH"}));
    EXPECT_EQ(p.status, 0) << p.text;
    EXPECT_NE(p.text.find("Detaching vopal process...\n"), std::string::npos) << p.text;
    std::string report = t.report_and_greet();
    EXPECT_EQ(report.substr(0, report.find("env ")),
              "arg " + t.cfg + "/vmulti\narg -p" + socket_fd(report) + "\narg -vmulti\narg -config\narg " + t.conf + "\n");
    EXPECT_EQ(report.find("env TZ="), std::string::npos) << "TZ passes only when set";
    EXPECT_NE(report.find("\nsession leader\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nstdout null\n"), std::string::npos) << report;
}

TEST(StarterE2E, RepairCanBeSwitchedOffByAnyValue) {
    StartTree t;
    std::string users = t.cfg + "/users.dat";
    write_file(users, "x\n");
    chmod(users.c_str(), 0644);
    t.settings("fix_protection_disable false\n");
    e2e::Proc p;
    ASSERT_TRUE(t.start(p, {VOPAL_START_BIN, "-forground", "-conf", t.conf}, kEnv)) << p.text;
    t.report_and_greet();
    p.finish();
    EXPECT_EQ(p.text.find("Setting file ownerships"), std::string::npos) << p.text;
    struct stat st;
    ASSERT_EQ(stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

struct FailCase {
    const char *why;
    void (*prepare)(StartTree &);
    std::string (*said)(const StartTree &);
};

TEST(StarterE2E, StartThatCannotSucceedEndsWithStatusOne) {
    const FailCase cases[] = {
        {"spool directory missing",
         [](StartTree &t) { std::filesystem::remove(t.spool); },
         [](const StartTree &t) {
             return "Couldn't get stat info on (" + t.spool + "), does it exist\n";
         }},
        {"spool is a file",
         [](StartTree &t) {
             std::filesystem::remove(t.spool);
             write_file(t.spool, "");
         },
         [](const StartTree &t) {
             return "Couldn't get stat info on (" + t.spool + "), does it exist\n";
         }},
        {"settings file unreadable",
         [](StartTree &t) { std::filesystem::remove(t.conf); },
         [](const StartTree &) { return std::string("ddir = dmy \n"); }},
        {"bad dotted bind address",
         [](StartTree &t) {
             write_file(t.conf, "config " + t.cfg + "\nspool " + t.spool + "\nport " +
                                    std::to_string(t.port) + "\nbind_in 999.1.2.3\n");
         },
         [](const StartTree &) {
             return std::string("Could not find ip address of that name, aborting\n");
         }},
        {"program missing",
         [](StartTree &t) { std::filesystem::remove(t.cfg + "/vopal"); },
         [](const StartTree &) { return std::string("Exec failed \n"); }},
    };
    for (const FailCase &c : cases) {
        // A run that found the port taken by another program of the suite
        // is made again in a new tree, on a new port.
        std::unique_ptr<StartTree> tree;
        e2e::Proc p;
        for (int attempt = 0; attempt < 3 && (!tree || p.text.find("bind failed \n") != std::string::npos);
             attempt++) {
            tree = std::make_unique<StartTree>();
            c.prepare(*tree);
            p = e2e::run_prog({VOPAL_START_BIN, "-forground", "-conf", tree->conf}, kEnv);
        }
        const StartTree &t = *tree;
        EXPECT_EQ(p.status, 1) << c.why << "\n" << p.text;
        EXPECT_NE(p.text.find(c.said(t)), std::string::npos) << c.why << "\n" << p.text;
    }
}

TEST(StarterE2E, PortInUseEndsWithStatusOne) {
    StartTree t;
    int held_port = 0;
    int held = netutil::listen_loopback(&held_port);
    t.port = held_port;
    t.settings("");
    e2e::Proc p = e2e::run_prog({VOPAL_START_BIN, "-forground", "-conf", t.conf}, kEnv);
    close(held);
    EXPECT_EQ(p.status, 1) << p.text;
    EXPECT_NE(p.text.find("bind failed \n"), std::string::npos) << p.text;
}

TEST(StarterE2E, AsRootTheServerRunsAsTheSpoolOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    passwd *news = getpwnam("news");
    if (!news) GTEST_SKIP() << "no account news";
    StartTree t;
    ASSERT_EQ(chown(t.spool.c_str(), news->pw_uid, news->pw_gid), 0);
    e2e::Proc p;
    ASSERT_TRUE(t.start(p, {VOPAL_START_BIN, "-forground", "-conf", t.conf}, kEnv)) << p.text;
    std::string report = t.report_and_greet();
    EXPECT_EQ(p.finish(), 0) << p.text;
    std::string u = std::to_string(news->pw_uid), g = std::to_string(news->pw_gid);
    // Root's own supplementary groups are gone too.
    EXPECT_NE(report.find("\nids " + u + " " + u + " " + g + " " + g + " groups " + g + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nenv HOME=" + t.spool + "\n"), std::string::npos) << report;
    EXPECT_NE(p.text.find("Set uid=" + u + " gid=" + g + " based on " + t.spool + " \n"),
              std::string::npos)
        << p.text;
}

}  // namespace

#endif  // VOPAL_START_BIN
