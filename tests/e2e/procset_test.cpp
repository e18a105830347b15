// A process set end to end: vmulti on a high port of 127.0.0.1 starts the
// built vopal as the master (process 0) and one slave, and relays clients
// to them. A reader's post on the slave reaches the master's store, an
// article the slave does not know is found through its look-up to the
// master, a feed goes to the master, and a killed slave is started again.
#if defined(VOPAL_BIN) && defined(VOPAL_VMULTI_BIN)
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;

// A base port whose next port is free as well: the master and slave 1.
int free_pair() {
    for (int i = 0; i < 50; i++) {
        int base = e2e::free_port();
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(base + 1));
        bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (ok && base < 65000) return base;
    }
    return 0;
}

// The set's directory and settings; vmulti runs "<CONFIG>/vopal", a link to
// the built server.
struct ProcSet {
    e2e::Server s{"", "127.0.0.2:rpi:::*\n127.0.0.1:rp:::*\n"};
    int base = free_pair();
    pid_t fe = -1;
    std::string felog() const { return testutil::read_file(s.dir.file("log/vmulti.log")); }
    std::string alllogs() const {
        std::string out = felog();
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(s.dir.file("log"), ec))
            if (e.path().filename().string().rfind("vopal.log", 0) == 0)
                out += "\n== " + e.path().filename().string() + "\n" + testutil::read_file(e.path());
        return out + testutil::read_file(s.errfile);
    }
    // Waits until the text shows in a log that begins with the name.
    bool log_has(const std::string &name, const std::string &text, int seconds = 10) const {
        for (int i = 0; i < seconds * 20; i++) {
            std::error_code ec;
            for (auto &e : std::filesystem::directory_iterator(s.dir.file("log"), ec))
                if (e.path().filename().string().rfind(name, 0) == 0 &&
                    testutil::read_file(e.path()).find(text) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The process id of process n from the front end's log ("Created sub
    // process" lines, in start order); 0 when not found.
    pid_t pid_of(int nth) const {
        std::string log = felog();
        size_t at = 0;
        pid_t pid = 0;
        for (int i = 0; i <= nth; i++) {
            at = log.find("Created sub process, pid ", at);
            if (at == std::string::npos) return 0;
            at += 25;
            pid = atoi(log.c_str() + at);
        }
        return pid;
    }

    ProcSet() {
        s.write_conf("SLAVE_N 2\nSLAVE_PORTS " + std::to_string(base) +
                     "\nMASTER_ADDRESS 127.0.0.1\nSLAVE_RESTART never\nSLAVE_BYFILE false\n");
        testutil::write_file(s.dir.file("work/active.dat"), "misc.test 1 2 y\n");
        std::filesystem::create_symlink(VOPAL_BIN, s.dir.file("etc/vopal"));
    }
    ~ProcSet() { stop(); }

    bool up() {
        if (!base) return false;
        fe = fork();
        if (fe == 0) {
            int out = ::open(s.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(s.errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            chdir(s.dir.path.c_str());
            setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=1", 1);
            execl(VOPAL_VMULTI_BIN, VOPAL_VMULTI_BIN, "-conf", s.conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Up once a reader gets through the front end to a slave.
        for (int i = 0; i < 300; i++) {
            if (serves()) return true;
            if (waitpid(fe, nullptr, WNOHANG) == fe) {
                fe = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // A reader through the front end gets an answer to DATE.
    bool serves() const {
        Client c;
        return connect(c) && c.ask("DATE").rfind("111 ", 0) == 0;
    }
    void stop() {
        pid_t master = pid_of(0);
        if (fe > 0) {
            kill(fe, SIGTERM);  // its exit routine kills the slaves, never the master
            for (int i = 0; i < 500 && waitpid(fe, nullptr, WNOHANG) != fe; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(fe, SIGKILL);
            waitpid(fe, nullptr, WNOHANG);
            fe = -1;
        }
        if (master > 0) {
            kill(master, SIGTERM);
            for (int i = 0; i < 500 && kill(master, 0) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(master, SIGKILL);
        }
    }
    // A client of the front end, past the greeting.
    bool connect(Client &c, const char *from = "127.0.0.1") const {
        return c.open(s.port, from) && c.line().rfind("200", 0) == 0;
    }
};

std::string post(Client &c, const std::string &article) {
    std::string r = c.ask("POST");
    if (r.rfind("340 ", 0) != 0) return r;
    c.send(article + ".\r\n");
    return c.line();
}

TEST(ProcSetE2E, PostsLookUpsFeedsAndRestarts) {
    ProcSet set;
    ASSERT_TRUE(set.up()) << set.alllogs();

    // A reader goes to the slave; its post is forwarded to the master.
    {
        Client r;
        ASSERT_TRUE(set.connect(r)) << set.alllogs();
        EXPECT_EQ(post(r, "Newsgroups: misc.test\r\nFrom: a@b.example\r\nSubject: one\r\n"
                          "Message-ID: <p1@procset.example>\r\n\r\nbody one\r\n"),
                  "240 article posted ok\r\n")
            << set.alllogs();
    }

    // A second reader, again on the slave: the article by message-id comes
    // through the slave's look-up to the master.
    {
        Client r;
        ASSERT_TRUE(set.connect(r));
        std::string head = r.ask("ARTICLE <p1@procset.example>");
        EXPECT_EQ(head.substr(0, 4), "220 ") << head << set.alllogs();
        std::string art = r.block();
        EXPECT_NE(art.find("body one\r\n"), std::string::npos) << art;
        EXPECT_EQ(r.ask("ARTICLE <none@procset.example>"), "430 no such article found\r\n");
    }

    // A feed peer (an "i" line of access.conf) goes to the master.
    {
        Client f;
        ASSERT_TRUE(set.connect(f, "127.0.0.2")) << set.alllogs();
        EXPECT_EQ(f.ask("IHAVE <f1@procset.example>").substr(0, 4), "335 ") << set.alllogs();
    }

    // A killed slave is started again and serves readers once more.
    pid_t slave = set.pid_of(1);
    ASSERT_GT(slave, 0);
    kill(slave, SIGKILL);
    bool back = false;
    for (int i = 0; i < 150 && !back; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = set.serves();
    }
    EXPECT_TRUE(back) << set.alllogs();

    // The logs, complete once the set has ended.
    std::string base = std::to_string(set.base);
    set.stop();
    std::string fe = set.felog();
    EXPECT_NE(fe.find("VMULTI, Version 5.7b1 Starting"), std::string::npos) << fe;
    EXPECT_NE(fe.find("Open connection to (127.0.0.1:" + base + ")"), std::string::npos)
        << "the feed went to process 0" << fe;
    EXPECT_NE(fe.find("Process 1 has exited"), std::string::npos) << fe;
    EXPECT_NE(fe.find("Restarting missing slave process"), std::string::npos) << fe;
    std::string master = testutil::read_file(set.s.dir.file("log/vopal.log"));
    EXPECT_NE(master.find("xvtakethis from user (127.0.0.1)"), std::string::npos) << master;
    EXPECT_NE(master.find("xhlookup"), std::string::npos) << "the slave asked the master" << master;
    EXPECT_NE(master.find("Multi link from (127.0.0.2)"), std::string::npos) << master;
    std::string pw = testutil::read_file(set.s.dir.file("work/vopalctl.pass"));
    pw = pw.substr(0, pw.find_first_of(" \t\r\n"));
    ASSERT_FALSE(pw.empty());
    EXPECT_EQ(set.alllogs().find(pw), std::string::npos) << "the control password is in no log line";
}

}  // namespace
#endif
