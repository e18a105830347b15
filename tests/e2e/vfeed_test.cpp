// End-to-end tests of the feeder daemons: the built vfeed sends queued
// articles from a bucket file to a peer played by the test (streaming and
// IHAVE), and as UDP packets to the built vudp, which offers them to a
// server played by the test. Everything runs on 127.0.0.1.

#include <gtest/gtest.h>

#if defined(VOPAL_VFEED_BIN) && defined(VOPAL_VUDP_BIN)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/net_util.h"
#include "tests/testutil.h"
#if defined(VOPAL_BIN)
#include "tests/e2e/vopal_fixture.h"
#endif

namespace {

const std::string kData = std::string(VOPAL_TEST_DATA) + "/vfeed/";

const char kFirst[] =
    "Path: a!not-for-mail\r\nFrom: one@example.test\r\nNewsgroups: test.one\r\nSubject: first\r\n"
    "Message-ID: <first@example.test>\r\n\r\nline one\r\nline two\r\n";
const char kDots[] =
    "Path: a!not-for-mail\r\nFrom: two@example.test\r\nNewsgroups: test.one\r\nSubject: dots\r\n"
    "Message-ID: <dots@example.test>\r\n\r\n..leading dot\r\nmiddle\r\n...two dots\r\n";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The settings and directories both daemons read, with the fixture bucket.
struct Tree {
    testutil::TempDir dir;
    std::string work = dir.file("work"), config = dir.file("config"), log = dir.file("log"),
                spool = dir.file("spool"), conf = dir.file("vopal.conf");
    Tree() {
        for (const std::string &d : {work, config, log, spool}) mkdir(d.c_str(), 0755);
        testutil::write_file(conf, "workarea " + work + "\nconfig " + config + "\nlogdir " + log +
                                       "\nspool " + spool +
                                       "\nvfeed_debug true\nvupd_debug true\n");
        testutil::write_file(spool + "/db_5.itm", testutil::read_file(kData + "db_5.itm"));
    }
    void site(const std::string &entry, const std::string &name) const {
        testutil::write_file(config + "/newsfeeds.conf", "site me\ngroups *\n\n" + entry);
        testutil::write_file(work + "/" + name + ".send", testutil::read_file(kData + "peer.send"));
    }
    // Waits until the file holds the text; true when it does.
    bool file_has(const std::string &path, const std::string &text, int seconds = 10) const {
        for (int i = 0; i < seconds * 20; i++) {
            if (testutil::read_file(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// A daemon started by the test, killed at the end unless it ended itself.
// Its settings file is the tree's unless conf names another; it runs in
// cwd when one is given.
struct Proc {
    pid_t pid = -1;
    Proc(const char *bin, const Tree &t, std::vector<std::string> args, const std::string &conf = "",
         const std::string &cwd = "") {
        pid = fork();
        if (pid != 0) return;
        int out = open(t.dir.file(std::string(basename(bin)) + ".out").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        setenv("VOPAL_CONFIG", conf.empty() ? t.conf.c_str() : conf.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(bin)};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin, argv.data());
        _exit(127);
    }
    ~Proc() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Its exit status once it ended within the seconds, else -1.
    int wait_exit(int seconds) {
        for (int i = 0; i < seconds * 100; i++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

// The peer's side of one NNTP connection.
struct Peer {
    int fd = -1;
    std::string pending;
    bool dead = false;  // the connection ended or went silent
    explicit Peer(int listener) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1) fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    void say(const std::string &line) const { netutil::send_all(fd, line + "\r\n"); }
    // Reads more into pending; false on time-out or close.
    bool fill() {
        pollfd p{fd, POLLIN, 0};
        char buf[8192];
        ssize_t got = poll(&p, 1, 10000) == 1 ? read(fd, buf, sizeof buf) : 0;
        if (got <= 0) {
            dead = true;
            return false;
        }
        pending.append(buf, (size_t)got);
        return true;
    }
    // Exactly n bytes (fewer on time-out or close).
    std::string bytes(size_t n) {
        while (pending.size() < n && fill()) {
        }
        std::string out = pending.substr(0, n);
        pending.erase(0, out.size());
        return out;
    }
    std::string line() {
        size_t nl;
        while ((nl = pending.find("\r\n")) == std::string::npos)
            if (!fill()) return "";
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        return l;
    }
};

}  // namespace

TEST(VfeedE2e, StreamsQueuedArticlesFromTheSpool) {
    Tree t;
    int port;
    int ls = netutil::listen_loopback(&port);
    t.site("site peer.example\ntype vfeed\nto 127.0.0.1:" + std::to_string(port) + "\n",
           "peer_example");
    Proc vfeed(VOPAL_VFEED_BIN, t, {});
    Peer peer(ls);
    ASSERT_GE(peer.fd, 0) << "vfeed connects to the peer";
    peer.say("200 test peer ready");
    EXPECT_EQ(peer.line(), "MODE STREAM");
    peer.say("203 streaming ok");
    EXPECT_EQ(peer.line(), "CHECK <first@example.test>");
    EXPECT_EQ(peer.line(), "CHECK <dots@example.test>");
    EXPECT_EQ(peer.line(), "CHECK <third@example.test>");
    peer.say("238 <first@example.test>");
    peer.say("438 <third@example.test>");
    std::string want = std::string("TAKETHIS <first@example.test>\r\n") + kFirst + ".\r\n";
    EXPECT_EQ(peer.bytes(want.size()), want);
    peer.say("239 <first@example.test>");
    peer.say("238 <dots@example.test>");
    want = std::string("TAKETHIS <dots@example.test>\r\n") + kDots + ".\r\n";
    EXPECT_EQ(peer.bytes(want.size()), want) << "dot-stuffed lines go out as stored";
    peer.say("239 <dots@example.test>");
    EXPECT_TRUE(t.file_has(t.log + "/vfeed.status",
                           "       2        1        0        0    0/0k   peer.example\n"))
        << testutil::read_file(t.log + "/vfeed.status");
    EXPECT_TRUE(t.file_has(t.work + "/peer_example.dup", "<dots@example.test>\n"))
        << "the second acceptance is the restart point";
    EXPECT_FALSE(exists(t.work + "/peer_example.send"));
    close(ls);
}

TEST(VfeedE2e, OffersByIhaveWhenThePeerCannotStream) {
    Tree t;
    int port;
    int ls = netutil::listen_loopback(&port);
    t.site("site ihave.peer\ntype vfeed\nto 127.0.0.1:" + std::to_string(port) + "\n",
           "ihave_peer");
    Proc vfeed(VOPAL_VFEED_BIN, t, {});
    Peer peer(ls);
    ASSERT_GE(peer.fd, 0);
    peer.say("200 test peer ready");
    EXPECT_EQ(peer.line(), "MODE STREAM");
    peer.say("500 what is that");
    EXPECT_EQ(peer.line(), "IHAVE <first@example.test>");
    peer.say("335 send it");
    std::string want = std::string(kFirst) + ".\r\n";
    EXPECT_EQ(peer.bytes(want.size()), want);
    peer.say("235 thanks");
    EXPECT_EQ(peer.line(), "IHAVE <dots@example.test>");
    peer.say("435 have it");
    EXPECT_EQ(peer.line(), "IHAVE <third@example.test>");
    peer.say("437 no thanks");
    EXPECT_TRUE(t.file_has(t.log + "/vfeed.status", "       1        1        1        0"))
        << testutil::read_file(t.log + "/vfeed.status");
    EXPECT_FALSE(exists(t.work + "/ihave_peer.dup")) << "no restart point in IHAVE mode";
    close(ls);
}

TEST(VfeedE2e, ArticlesTravelByUdpThroughVudp) {
    Tree t;
    int port;
    int ls = netutil::listen_loopback(&port);
    int udp = netutil::unused_port(SOCK_DGRAM);
    Proc vudp(VOPAL_VUDP_BIN, t,
              {"-p", std::to_string(udp), "-l", "127.0.0.1", "-t", "127.0.0.1", "-u",
               std::to_string(port), "-b", "-q"});
    Peer server(ls);
    ASSERT_GE(server.fd, 0) << "vudp connects to its news server";
    server.say("200 news server ready");
    ASSERT_TRUE(t.file_has(t.work + "/vudp.pid", "\n"));

    // udp_packet 140 sends each article in two parts, its Message-ID in the first.
    t.site("site udp.group\ntype vfeed\nbind 127.0.0.1\nto 127.0.0.1:" + std::to_string(udp) +
               "\nudp_speed 10000000\nudp_packet 140\n",
           "udp_group");
    Proc vfeed(VOPAL_VFEED_BIN, t, {});
    // The server wants every offer, and checks each text it is sent.
    int accepted = 0;
    while (accepted < 3) {
        std::string l = server.line();
        if (l.rfind("CHECK ", 0) == 0) {
            server.say("238 " + l.substr(6));
            continue;
        }
        ASSERT_EQ(l.rfind("TAKETHIS <", 0), 0u) << l << testutil::read_file(t.log + "/vfeed.log")
                                                << testutil::read_file(t.log + "/vudp.log");
        std::string mid = l.substr(9), text;
        for (std::string l2; (l2 = server.line()) != "." && !server.dead;) text += l2 + "\r\n";
        ASSERT_FALSE(server.dead) << "the article was cut off";
        const char *want = mid == "<first@example.test>"  ? kFirst
                           : mid == "<dots@example.test>" ? kDots
                                                          : text.c_str();
        EXPECT_EQ(text, std::string(want)) << "the stored form again, dots doubled";
        server.say("239 " + mid);
        accepted++;
    }
    EXPECT_TRUE(t.file_has(t.log + "/vudp.status", "nok=3, nbad=0, pdup=0"))
        << testutil::read_file(t.log + "/vudp.status");
    EXPECT_TRUE(t.file_has(t.log + "/vfeed.status", "UDP        3        0        0        0"));
    testutil::write_file(t.work + "/vudp.exit", "");
    EXPECT_EQ(vudp.wait_exit(5), 0) << "vudp.exit ends the receiver";
    close(ls);
}

// A feeder that cannot read its settings says which file and ends, and
// writes nothing: without them every path it would build starts at "/".
TEST(VfeedE2e, FeedersWithoutTheirSettingsSaySoAndWriteNothing) {
    struct Case {
        const char *why, *bin, *settings;  // settings: null for no file at all
        const char *says;
    };
    const Case kCases[] = {
        {"vfeed, no settings file", VOPAL_VFEED_BIN, nullptr, "cannot read the settings file"},
        {"vfeed, no work area", VOPAL_VFEED_BIN, "logdir /nowhere/log\nconfig /nowhere/etc\n", "workarea"},
        {"vfeed, no log directory", VOPAL_VFEED_BIN, "workarea /nowhere/work\nconfig /nowhere/etc\n", "logdir"},
        {"vudp, no settings file", VOPAL_VUDP_BIN, nullptr, "cannot read the settings file"},
    };
    for (const Case &c : kCases) {
        Tree t;
        std::string conf = t.dir.file("feeder.conf"), run = t.dir.file("run");
        if (c.settings) testutil::write_file(conf, c.settings);
        mkdir(run.c_str(), 0755);
        std::vector<std::string> args;
        if (c.bin == std::string(VOPAL_VUDP_BIN)) args = {"-p", "0", "-l", "127.0.0.1", "-b", "-q"};
        Proc p(c.bin, t, args, conf, run);
        EXPECT_EQ(p.wait_exit(10), 1) << c.why;
        std::string said = testutil::read_file(t.dir.file(std::string(basename(c.bin)) + ".out"));
        EXPECT_NE(said.find(c.says), std::string::npos) << c.why << ": " << said;
        EXPECT_NE(said.find(conf), std::string::npos) << c.why << ": the file is named: " << said;
        EXPECT_TRUE(std::filesystem::is_empty(run)) << c.why << ": nothing written where it ran";
    }
}

#if defined(VOPAL_BIN)
// The server started with "-config FILE" and no other settings: the vfeed it
// starts reads that file, so it logs into the server's log directory, feeds
// the site of the server's newsfeeds.conf and ends when the server does.
TEST(VfeedE2e, ServerStartsVfeedWithItsOwnSettings) {
    unsetenv("VOPAL_CONFIG");
    int port;
    int ls = netutil::listen_loopback(&port);
    e2e::Server s;
    s.put("newsfeeds.conf", "site me\n\tgroups *\n\nsite peer.example\n\ttype vfeed\n\tto 127.0.0.1:" +
                                std::to_string(port) + "\n\tgroups *\n");
    ASSERT_EQ(symlink(VOPAL_VFEED_BIN, s.dir.file("etc/vfeed").c_str()), 0);
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(s.log_has("Starting vfeed process, pid=", 10)) << s.log();
    std::string log = s.log();
    size_t at = log.find("Starting vfeed process, pid=");
    pid_t vfeed = atoi(log.c_str() + at + 28);
    {
        Peer peer(ls);
        EXPECT_GE(peer.fd, 0) << "vfeed connects to the site of the server's newsfeeds.conf";
        if (peer.fd >= 0) {
            peer.say("200 test peer ready");
            EXPECT_EQ(peer.line(), "MODE STREAM");
        }
    }
    std::string vlog = s.dir.file("log/vfeed.log");
    EXPECT_NE(testutil::read_file(vlog).find("VFEED"), std::string::npos) << "its log is in the server's log directory";
    s.stop();
    // The server's vfeed.exit in the work area ends it at its next ten-second run.
    bool ended = false;
    for (int i = 0; i < 150 && !ended; i++) {
        // Gone, or ended and not yet reaped by its new parent.
        std::string stat = testutil::read_file("/proc/" + std::to_string(vfeed) + "/stat");
        size_t close_paren = stat.rfind(')');
        ended = vfeed > 0 && (stat.empty() || (close_paren != std::string::npos && stat.compare(close_paren, 4, ") Z ") == 0));
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << "vfeed outlived the server";
    EXPECT_NE(testutil::read_file(vlog).find("vfeed exit called"), std::string::npos) << testutil::read_file(vlog);
    if (!ended && vfeed > 0) kill(vfeed, SIGKILL);  // the test's own grandchild
    close(ls);
}
#endif

#endif
