// A process set end to end: vmulti on a high port of 127.0.0.1 starts the
// built vopal as the master (process 0) and one slave, and relays clients
// to them. A reader's post on the slave reaches the master's store, an
// article the slave does not know is found through its look-up to the
// master, a feed goes to the master, and a killed slave is started again.
#if defined(VOPAL_BIN) && defined(VOPAL_VMULTI_BIN) && defined(VOPALCTL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/expiry_readers.h"
#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using netutil::port_free;

// The set's directory and settings; vmulti runs "<CONFIG>/vopal", a link to
// the built server.
struct ProcSet {
    e2e::Server s{"", "127.0.0.2:rpi:::*\n127.0.0.1:rp:::*\n"};
    int nproc;
    int base;
    pid_t fe = -1;
    rlim_t nofile = 0;  // open-files limit (soft and hard) of the front end and its processes; 0 none
    int pass_fd = -1;   // a listening socket the front end gets as descriptor 5 ("-p5")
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

    // nproc processes: the master and nproc - 1 slaves; extra: more settings.
    explicit ProcSet(int n = 2, const std::string &extra = "SLAVE_BYFILE false\n")
        : nproc(n), base(netutil::unused_ports(n)) {
        s.write_conf("SLAVE_N " + std::to_string(nproc) + "\nSLAVE_PORTS " + std::to_string(base) +
                     "\nMASTER_ADDRESS 127.0.0.1\nSLAVE_RESTART never\n" + extra);
        testutil::write_file(s.dir.file("work/active.dat"), "misc.test 1 2 y\n");
        std::filesystem::create_symlink(VOPAL_BIN, s.dir.file("etc/vopal"));
    }
    ~ProcSet() { stop(); }

    // Starts the front end; args: more arguments for vmulti.
    bool launch(const std::vector<std::string> &args = {}) {
        if (!base) return false;
        fe = fork();
        if (fe == 0) {
            int out = ::open(s.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(s.errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (pass_fd == 5) fcntl(5, F_SETFD, 0);
            else if (pass_fd >= 0) dup2(pass_fd, 5);
            chdir(s.dir.path.c_str());
            if (nofile) {
                rlimit rl{nofile, nofile};
                setrlimit(RLIMIT_NOFILE, &rl);
            }
            setenv("ASAN_OPTIONS", "quarantine_size_mb=1", 1);
            std::vector<const char *> argv = {VOPAL_VMULTI_BIN, "-conf", s.conf.c_str()};
            for (const std::string &a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(VOPAL_VMULTI_BIN, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        return fe > 0;
    }
    // Starts the front end and waits until readers get through it to every process.
    bool up(const std::vector<std::string> &args = {}) {
        if (!launch(args)) return false;
        for (int i = 0; i < 300; i++) {
            if (serves_all()) return true;
            if (waitpid(fe, nullptr, WNOHANG) == fe) {
                fe = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // A copy of the front end it forked and that still runs, 0 when none.
    pid_t forked_copy() const {
        std::string path = "/proc/" + std::to_string(fe) + "/task/" + std::to_string(fe) + "/children";
        std::istringstream kids(testutil::read_file(path));
        for (pid_t k; kids >> k;) {
            std::string dir = "/proc/" + std::to_string(k);
            std::string stat = testutil::read_file(dir + "/stat");
            size_t paren = stat.rfind(')');
            bool alive = paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
            if (alive && testutil::read_file(dir + "/comm") == "vmulti\n") return k;
        }
        return 0;
    }
    // A reader through the front end gets an answer to DATE.
    bool serves() const {
        Client c;
        return connect(c) && c.ask("DATE").rfind("111 ", 0) == 0;
    }
    // As many readers at once as there are slaves (the front end hands
    // them out in turn) all get an answer, and so does a feed, which goes
    // to the master.
    bool serves_all() const {
        std::vector<Client> cs(nproc > 1 ? nproc - 1 : 1);
        for (Client &c : cs)
            if (!connect(c)) return false;
        for (Client &c : cs)
            if (c.ask("DATE").rfind("111 ", 0) != 0) return false;
        Client feed;
        return connect(feed, "127.0.0.2") && feed.ask("DATE").rfind("111 ", 0) == 0;
    }
    // The processes the front end runs now (the master, the slaves, a
    // forked copy of itself), from every one of its threads.
    std::vector<pid_t> children() const { return e2e::children_of(fe); }
    // A process of this set that has not ended: it runs with the set's settings.
    bool of_set(pid_t pid) const {
        return e2e::running(pid) &&
               testutil::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(s.conf) != std::string::npos;
    }
    // Ends the front end and then what it leaves running: the master, which
    // outlives it on purpose, whether it is the first one or one started
    // again, and found even when the log holds no "Created sub process" line.
    void stop() {
        std::vector<pid_t> left;
        if (fe > 0) left = children();
        if (pid_t master = pid_of(0); master > 0) left.push_back(master);
        if (fe > 0) {
            kill(fe, SIGTERM);  // its exit routine kills the slaves, never the master
            for (int i = 0; i < 500 && waitpid(fe, nullptr, WNOHANG) != fe; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(fe, SIGKILL);
            waitpid(fe, nullptr, WNOHANG);
            fe = -1;
        }
        std::erase_if(left, [&](pid_t p) { return !of_set(p); });
        for (pid_t p : left) kill(p, SIGTERM);
        for (int i = 0; i < 500 && std::any_of(left.begin(), left.end(), [&](pid_t p) { return of_set(p); }); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (pid_t p : left)
            if (of_set(p)) kill(p, SIGKILL);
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

    // A killed slave is started again and serves readers once more, and it
    // knows a group made just before.
    e2e::Proc ctl = e2e::run_prog({VOPALCTL_BIN, "newgroup", "local.late", "y", "admin", "Late"},
                                  e2e::env_with({"VOPAL_CONFIG=" + set.s.conf}));
    ASSERT_NE(ctl.text.find("New group {local.late}"), std::string::npos) << ctl.text;
    pid_t slave = set.pid_of(1);
    ASSERT_GT(slave, 0);
    kill(slave, SIGKILL);
    bool back = false;
    for (int i = 0; i < 150 && !back; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        back = set.serves();
    }
    EXPECT_TRUE(back) << set.alllogs();
    {
        Client r;
        ASSERT_TRUE(set.connect(r));
        std::string selected;
        for (int i = 0; i < 50 && (selected = r.ask("GROUP local.late")).rfind("211 ", 0) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(selected.rfind("211 ", 0), 0u) << selected << set.alllogs();
    }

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

// An article stored by the master, as one reader finds it by message-id and
// by number after GROUP, the one asked first as given. True once both give
// the article before the deadline; *last holds the answers seen last.
bool reads_within(Client &r, bool mid_first, const std::string &group, const std::string &mid,
                  const std::string &num, std::chrono::steady_clock::time_point deadline,
                  std::string *last) {
    const std::string want = "223 " + num + " " + mid + " ";
    auto by_mid = [&] { return r.ask("STAT " + mid); };
    auto by_num = [&] {
        std::string selected = r.ask("GROUP " + group);
        return selected + r.ask("STAT " + num);
    };
    for (;;) {
        std::string first = mid_first ? by_mid() : by_num();
        *last = first;
        if (first.find(want) != std::string::npos) break;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string second = mid_first ? by_num() : by_mid();
    *last += second;
    return second.find(want) != std::string::npos;
}

// The number the master gave an article, "" when it does not have it.
std::string master_number(Client &feed, const std::string &mid) {
    std::string r = feed.ask("STAT " + mid);
    if (r.rfind("223 ", 0) != 0) return "";
    return r.substr(4, r.find(' ', 4) - 4);
}

// A peer's article offered with IHAVE; extra: more header lines.
std::string offer(Client &feed, const std::string &mid, const std::string &group,
                  const std::string &extra = "") {
    std::string r = feed.ask("IHAVE " + mid);
    if (r.rfind("335 ", 0) != 0) return r;
    feed.send("Path: peer.example!poster\r\nFrom: p@peer.example\r\nNewsgroups: " + group +
              "\r\nSubject: for the slaves\r\nMessage-ID: " + mid + "\r\nDate: " + testutil::now_date() +
              "\r\n" + extra + "\r\nbody\r\n.\r\n");
    return feed.line();
}

// A master and two slaves; readers on both slaves have looked into the groups
// when a peer feeds the master: a group the administrator made on the running
// set, a group of active.dat still empty, and then that group again once it
// holds an article. Each article is readable on both slaves within seconds.
TEST(ProcSetE2E, SlavesReadWhatTheMasterTookInWithinSeconds) {
    ProcSet set(3, "CACHEDALL true\nDEBUG_ROTATE -1\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    e2e::Proc ctl = e2e::run_prog({VOPALCTL_BIN, "newgroup", "local.new", "y", "admin", "A new group"},
                                  e2e::env_with({"VOPAL_CONFIG=" + set.s.conf}));
    ASSERT_NE(ctl.text.find("New group {local.new}"), std::string::npos) << ctl.text;
    Client readers[2];
    for (Client &r : readers) {
        ASSERT_TRUE(set.connect(r)) << set.alllogs();
        timeval tv{40, 0};
        setsockopt(r.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    Client feed;
    ASSERT_TRUE(set.connect(feed, "127.0.0.2"));
    // The readers are on different slaves; the new group reaches both (the
    // master's broadcast goes out on its next tick).
    for (Client &r : readers)
        for (const char *g : {"local.new", "misc.test"}) {
            std::string selected;
            testutil::wait_until([&] { return (selected = r.ask(std::string("GROUP ") + g)).rfind("211 ", 0) == 0; });
            ASSERT_EQ(selected.rfind("211 ", 0), 0u) << g << ": " << selected << set.alllogs();
            ASSERT_EQ(r.ask("XOVER 1-"), "224 data follows\r\n");
            ASSERT_EQ(r.block(), ".\r\n");
            ASSERT_EQ(r.ask("STAT <nothing@peer.example>").substr(0, 4), "430 ");
        }

    struct Case {
        const char *what, *group, *mid;
    } cases[] = {
        {"a group made on the running set", "local.new", "<new1@peer.example>"},
        {"an empty group of active.dat", "misc.test", "<old1@peer.example>"},
        {"the same group with an article", "misc.test", "<old2@peer.example>"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(offer(feed, c.mid, c.group), "235 article transferred ok\r\n") << c.what;
        std::string num = master_number(feed, c.mid);
        ASSERT_FALSE(num.empty()) << c.what;
        // The master pushes out and the slaves take up what it stored every
        // second; the deadline is generous for a busy machine and still well
        // short of the minute-long jobs that would otherwise bring it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // One slave is asked by number first, the other by message-id first.
        for (int i = 0; i < 2; i++) {
            std::string last;
            EXPECT_TRUE(reads_within(readers[i], i == 1, c.group, c.mid, num, deadline, &last))
                << c.what << ", reader " << i << ":\n" << last;
        }
    }
    set.stop();
    std::string logs = set.alllogs();
    EXPECT_EQ(logs.find("Correcting group start"), std::string::npos) << logs;
}

// A slave whose link to the master is down sends a reader's look-up once the
// link is up again, instead of leaving the reader to the 30 s time-out: here
// the master is killed and started again by the front end.
TEST(ProcSetE2E, ALookUpGoesThroughOnceTheMasterLinkIsBack) {
    ProcSet set(2, "SLAVE_BYFILE false\nMASTER_RESTART true\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    Client feed;
    ASSERT_TRUE(set.connect(feed, "127.0.0.2"));
    ASSERT_EQ(offer(feed, "<kept@peer.example>", "misc.test"), "235 article transferred ok\r\n");
    feed.shut();
    pid_t master = set.pid_of(0);
    ASSERT_GT(master, 0);
    kill(master, SIGKILL);
    ASSERT_TRUE(set.log_has("vmulti.log", "Process 0 has exited")) << set.alllogs();
    Client r;
    ASSERT_TRUE(set.connect(r)) << set.alllogs();
    timeval tv{60, 0};
    setsockopt(r.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto asked = std::chrono::steady_clock::now();
    std::string got = r.ask("STAT <kept@peer.example>");
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(got.substr(0, 4), "223 ") << set.alllogs();
    EXPECT_LT(waited.count(), 20) << "the reader waited for the time-out";
}

// A burst of clients all at once through the front end: each is accepted,
// relayed and greeted by the slave; past a short accept queue the rest
// would finish their handshake and never be seen.
TEST(ProcSetE2E, ABurstOfAThousandClientsIsAllGreeted) {
    const int kClients = 1000;
    if (!netutil::allow_files(kClients + 200)) GTEST_SKIP() << "open-files limit below " << kClients + 200;
    ProcSet set(2, "SLAVE_BYFILE false\nLOGLVL error\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    double seconds = 0;
    int greeted = netutil::greet_burst(set.s.port, kClients, "200 ", 30000, &seconds);
    EXPECT_EQ(greeted, kClients) << "greeted in " << seconds << " s";
    EXPECT_TRUE(set.serves()) << "the set still serves after the burst";
}

// Past the fork limit the front end forks: the copy relays the clients it
// holds, every byte as before, while the front end itself takes the new
// ones; the copy ends once its last client has gone.
TEST(ProcSetE2E, AForkedCopyRelaysTheClientsItHolds) {
    ProcSet set;
    ASSERT_TRUE(set.up({"-forkat", "5"})) << set.alllogs();
    Client held[3];
    for (Client &c : held) ASSERT_TRUE(set.connect(c)) << set.alllogs();
    // Flushed before the fork; the lines after it may wait in the buffer.
    ASSERT_TRUE(set.log_has("vmulti.log", "Reached channel limit so forking")) << set.alllogs();
    pid_t copy = 0;
    for (int i = 0; i < 100 && !(copy = set.forked_copy()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(copy, 0) << set.alllogs();
    for (int round = 0; round < 3; round++)
        for (Client &c : held) EXPECT_EQ(c.ask("DATE").rfind("111 ", 0), 0u) << set.alllogs();
    Client later;
    ASSERT_TRUE(set.connect(later)) << "the front end still takes new clients\n" << set.alllogs();
    EXPECT_EQ(later.ask("DATE").rfind("111 ", 0), 0u);
    for (Client &c : held) c.shut();
    // The copy's lines reach the log when it ends.
    EXPECT_TRUE(set.log_has("vmulti.log", "Child shutting down as nused is now zero")) << set.alllogs();
    for (int i = 0; i < 100 && set.forked_copy(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(set.forked_copy(), 0) << "the copy has ended";
    EXPECT_TRUE(set.log_has("vmulti.log", "This is the child vmulti running")) << set.alllogs();
}

// The lines of a log that begin with the text and hold the other.
size_t lines_with(const std::string &log, const std::string &begin, const std::string &holding) {
    size_t n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        size_t b = line.find(begin);
        if (b != std::string::npos && line.find(holding, b) != std::string::npos) n++;
        at = end + 1;
    }
    return n;
}

// Processes this test started that no front end will end any more.
struct Leftovers {
    const ProcSet &set;
    std::vector<pid_t> pids;
    ~Leftovers() {
        for (pid_t p : pids)
            if (set.of_set(p)) kill(p, SIGTERM);
        for (int i = 0; i < 500; i++) {
            bool any = false;
            for (pid_t p : pids) any = any || set.of_set(p);
            if (!any) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (pid_t p : pids)
            if (set.of_set(p)) kill(p, SIGKILL);
    }
};

// The front end killed with -9 leaves its set running: the master outlives
// it on purpose, and the slaves are not told. A front end started again
// over the same work area finds those processes by the locks they hold
// there, ends them in order (each through its own ordered shutdown) and
// serves with a set of its own within seconds; its log says so.
TEST(ProcSetE2E, AFrontEndStartedOverTheSetOfAKilledOneEndsItAndServes) {
    ProcSet set(3);
    ASSERT_TRUE(set.up()) << set.alllogs();
    Leftovers old{set, set.children()};
    ASSERT_EQ(old.pids.size(), 3u) << set.alllogs();
    kill(set.fe, SIGKILL);
    waitpid(set.fe, nullptr, 0);
    set.fe = -1;
    for (pid_t p : old.pids) ASSERT_TRUE(set.of_set(p)) << "the old set runs on";
    ASSERT_TRUE(set.up()) << set.alllogs();
    for (pid_t p : old.pids) EXPECT_FALSE(set.of_set(p)) << "process " << p << " of the old set";
    std::string fe = set.felog();
    EXPECT_NE(fe.find("Found 3 processes of this set that an earlier vmulti left running"), std::string::npos)
        << fe;
    EXPECT_NE(fe.find("The earlier set has ended"), std::string::npos) << fe;
    EXPECT_EQ(fe.find("not started"), std::string::npos) << fe;
    EXPECT_EQ(fe.find("killing it"), std::string::npos) << "each ended through its shutdown\n" << fe;
    // The slaves were ended before the master.
    size_t master = fe.find("Ending process 0 of the earlier set");
    ASSERT_NE(master, std::string::npos) << fe;
    for (const char *slave : {"Ending process 1 of", "Ending process 2 of"})
        EXPECT_LT(fe.find(slave), master) << fe;
    EXPECT_TRUE(set.log_has("vopal", "System shutdown causing vopal to exit, signal 15")) << set.alllogs();
    std::vector<pid_t> now = set.children();
    EXPECT_EQ(now.size(), 3u);
    for (pid_t p : now) EXPECT_EQ(std::count(old.pids.begin(), old.pids.end(), p), 0);
}

// A port of the set held by some other program (here one that even holds
// the lock file a process of the set would hold) is never touched: the
// process is tried again as each line says, then given up with a line that
// says why. Given up, the master ends the set (MASTER_RESTART is off).
TEST(ProcSetE2E, APortHeldByAnotherProgramIsLeftAloneAndTriedAsTheLogSays) {
    for (int n : {2, 0}) {
        SCOPED_TRACE("the port of process " + std::to_string(n));
        ProcSet set(3);
        int port = set.base + n;
        pid_t other = fork();
        if (other == 0) {
            int fd = ::open(set.s.dir.file("work/pset" + std::to_string(port) + ".lck").c_str(),
                            O_RDWR | O_CREAT, 0600);
            struct flock l{};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0 || netutil::listen_loopback_on(port) < 0) _exit(1);
            for (;;) pause();
        }
        ASSERT_GT(other, 0);
        bool ready = false;
        for (int i = 0; i < 200 && !(ready = !port_free(port)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(ready) << "the other program holds the port";
        ASSERT_TRUE(set.launch());
        std::string proc = "Process " + std::to_string(n) + " not started: port " + std::to_string(port);
        EXPECT_TRUE(set.log_has("vmulti.log", proc + " stays in use by a program that is no process of this set", 30))
            << set.felog();
        if (n == 0) {
            int st = 0;
            pid_t r = 0;
            for (int i = 0; i < 500 && (r = waitpid(set.fe, &st, WNOHANG)) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(r, set.fe) << "the set ends without its master\n" << set.felog();
            if (r == set.fe) set.fe = -1;
            EXPECT_TRUE(set.log_has("vmulti.log", "Exit requested (Master cannot start, its port is in use by "
                                                  "another program)"))
                << set.felog();
        } else {
            // Readers go to the slaves in turn: one of two reaches process 1.
            bool served = false;
            for (int i = 0; i < 4 && !served; i++) served = set.serves();
            EXPECT_TRUE(served) << set.alllogs();
        }
        std::string fe = set.felog();
        EXPECT_EQ(lines_with(fe, proc, "next try in"), 3u) << "each promised try came\n" << fe;
        EXPECT_EQ(lines_with(fe, proc, ""), 4u) << fe;
        EXPECT_EQ(fe.find("Found "), std::string::npos) << fe;
        EXPECT_TRUE(e2e::running(other)) << "the other program was signalled";
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
}

// The master's port taken at the first try, free at the next, and then a
// master that ends at once (its access.conf unreadable): the set ends
// (MASTER_RESTART is off), and no line promises a start that will not come.
TEST(ProcSetE2E, AMasterThatEndsAtOnceEndsTheSetWithoutPromisingARestart) {
    ProcSet set(2);
    std::string access = set.s.dir.file("etc/access.conf");
    unlink(access.c_str());
    mkdir(access.c_str(), 0700);
    pid_t other = fork();
    if (other == 0) {
        if (netutil::listen_loopback_on(set.base) < 0) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(other, 0);
    for (int i = 0; i < 200 && port_free(set.base); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(set.launch());
    EXPECT_TRUE(set.log_has("vmulti.log", "Process 0 not started: port " + std::to_string(set.base)));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    int st = 0;
    pid_t r = 0;
    for (int i = 0; i < 1000 && (r = waitpid(set.fe, &st, WNOHANG)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(r, set.fe) << set.felog();
    set.fe = -1;
    std::string fe = set.felog();
    EXPECT_NE(fe.find("Exit requested (Master crashed so shutting down"), std::string::npos) << fe;
    EXPECT_EQ(lines_with(fe, "Process 0 ended", "next start in"), 0u) << fe;
}

// A second front end over a set whose own front end runs leaves that set
// and the running front end's log alone, and ends, saying why on its
// standard error: one given a listening socket of its own, as a starter
// would, finds the set's front end alive; one without finds the port taken.
TEST(ProcSetE2E, ASecondFrontEndLeavesARunningSetAndItsLogAlone) {
    ProcSet set;
    ASSERT_TRUE(set.up()) << set.alllogs();
    std::vector<pid_t> running = set.children();
    ASSERT_EQ(running.size(), 2u);
    pid_t first = set.fe;
    std::string log = set.s.dir.file("log/vmulti.log"), old = set.s.dir.file("log/vmulti2.log");
    struct Case {
        const char *what;
        bool own_socket;
        std::string says;
    } cases[] = {
        {"a socket of its own", true,
         "Exit requested (another vmulti, pid " + std::to_string(first) + ", runs this set)"},
        {"the taken port", false, "Can't bind"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = testutil::read_file(log), old_before = testutil::read_file(old);
        ASSERT_NE(before.find("VMULTI, Version"), std::string::npos);
        int ls = -1;
        if (c.own_socket) {
            ls = netutil::listen_loopback_on(e2e::free_port());
            ASSERT_GE(ls, 0);
        }
        set.pass_fd = ls;
        ASSERT_TRUE(set.launch(c.own_socket ? std::vector<std::string>{"-p5"}
                                            : std::vector<std::string>{}));
        if (ls >= 0) close(ls);
        set.pass_fd = -1;
        int st = 0;
        pid_t r = 0;
        for (int i = 0; i < 500 && (r = waitpid(set.fe, &st, WNOHANG)) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(r, set.fe) << set.felog();
        set.fe = first;
        std::string said = testutil::read_file(set.s.errfile);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        std::string after = testutil::read_file(log);
        EXPECT_EQ(after.substr(0, before.size()), before) << "the running front end's log went on";
        EXPECT_EQ(testutil::read_file(old), old_before) << "its earlier log stayed";
        EXPECT_EQ(after.find(c.says), std::string::npos) << after;
        for (pid_t p : running)
            EXPECT_TRUE(set.of_set(p)) << "process " << p << " of the running set";
        EXPECT_TRUE(set.serves_all()) << set.alllogs();
    }
}

// The addresses of the sockets listening on the port on this host, as
// /proc/net/tcp gives them ("0100007F" is 127.0.0.1, "00000000" every address).
std::vector<std::string> listening_on(int port) {
    std::vector<std::string> out;
    std::istringstream lines(testutil::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);
    char want[8];
    snprintf(want, sizeof want, "%04X", port);
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, st;
        w >> sl >> local >> remote >> st;
        size_t colon = local.find(':');
        if (st == "0A" && colon != std::string::npos && local.substr(colon + 1) == want)
            out.push_back(local.substr(0, colon));
    }
    return out;
}

// With BIND_IN set (127.0.0.1 here, as for the server processes) the front
// end listens there only, on its port and on the extra ports alike.
TEST(ProcSetE2E, WithBindInTheFrontEndListensThereOnly) {
    int extra = e2e::free_port();
    ProcSet set(2, "SLAVE_BYFILE false\nLISTEN_PORTS " + std::to_string(extra) + "\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    ASSERT_TRUE(set.log_has("vmulti.log", "Attempting to listen on extra port " + std::to_string(extra)));
    for (int port : {set.s.port, extra}) {
        std::vector<std::string> addrs = listening_on(port);
        EXPECT_EQ(addrs, std::vector<std::string>{"0100007F"}) << "port " << port << "\n" << set.felog();
    }
    Client c;
    ASSERT_TRUE(c.open(extra)) << set.felog();
    EXPECT_EQ(c.line().rfind("200", 0), 0u) << set.alllogs();
}

// The numbers LISTGROUP gives, in order, and whether its answer was whole.
std::vector<int> listgroup(Client &c, const std::string &group, std::string *status) {
    *status = c.ask("LISTGROUP " + group);
    std::vector<int> nums;
    if (status->rfind("211 ", 0) != 0) return nums;
    std::istringstream lines(c.block());
    for (std::string l; std::getline(lines, l);)
        if (l != ".\r") nums.push_back(atoi(l.c_str()));
    return nums;
}

// After a kill -9 of the master (which ends the set) and a new start of the
// set, a reading process loads the group table that was on disk, older than
// the index the master repaired; it must count and list a group from the
// index alike. Here with CACHED_HIDE, as the quick start's settings have
// it: a group no reader of the new process has selected is listed with
// each number once, and GROUP counts what LISTGROUP lists, whichever comes
// first (the front end hands the two readers to different slaves).
TEST(ProcSetE2E, AReadingProcessStartedAfterAMasterKillCountsWhatItLists) {
    ProcSet set(3, "CACHED_HIDE true\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    {
        Client feed;
        ASSERT_TRUE(set.connect(feed, "127.0.0.2"));
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(offer(feed, "<k" + std::to_string(i) + "@peer.example>", "misc.test"),
                      "235 article transferred ok\r\n");
    }
    kill(set.pid_of(0), SIGKILL);
    int st = 0;
    for (int i = 0; i < 1000 && waitpid(set.fe, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(set.log_has("vmulti.log", "Master crashed so shutting down")) << set.felog();
    set.fe = -1;
    ASSERT_TRUE(set.up()) << set.alllogs();
    const std::vector<int> want = {2, 3, 4};
    for (bool list_first : {true, false}) {
        SCOPED_TRACE(list_first ? "LISTGROUP first" : "GROUP first");
        Client r;
        ASSERT_TRUE(set.connect(r));
        std::string status, selected;
        std::vector<int> nums;
        if (list_first) nums = listgroup(r, "misc.test", &status);
        selected = r.ask("GROUP misc.test");
        if (!list_first) nums = listgroup(r, "misc.test", &status);
        EXPECT_EQ(nums, want) << status << set.alllogs();
        EXPECT_EQ(selected, "211 3 2 4 misc.test selected\r\n") << set.alllogs();
    }
}

// Bytes waiting unread in the receive queues of the process's sockets
// connected to the port (a stopped process reads nothing, but its kernel
// takes what the peer sends).
long waiting_from(pid_t pid, int port) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string to = std::filesystem::read_symlink(e.path(), ec).string();
        if (to.rfind("socket:[", 0) == 0) inodes.insert(to.substr(8, to.size() - 9));
    }
    char rem[16];
    snprintf(rem, sizeof rem, ":%04X", port);
    long total = 0;
    std::istringstream rows(testutil::read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string row;
    std::getline(rows, row);
    while (std::getline(rows, row)) {
        std::istringstream f(row);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (remote.size() < 5 || remote.compare(remote.size() - 5, 5, rem) != 0 ||
            !inodes.count(inode))
            continue;
        total += strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
    }
    return total;
}

// Between the questions of a reader that waits for an answer to change.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Stops the process while its main thread waits in poll(), where a server's
// loop waits for its channels: once it goes on, it serves what reached its
// channels meanwhile before its once-a-second work. True when stopped there.
bool stop_in_poll(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        if (kill(pid, SIGSTOP) != 0) return false;
        // The state shows T once the stop has taken; then the system call
        // the thread was in (7 is poll on x86-64, 271 ppoll).
        testutil::wait_until(
            [&] {
                std::string st = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
                size_t paren = st.rfind(')');
                return paren != std::string::npos && st.size() > paren + 2 && st[paren + 2] == 'T';
            },
            5);
        std::string call = testutil::read_file("/proc/" + std::to_string(pid) + "/syscall");
        if (call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0) return true;
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    return false;
}

// Whether the log of slave n holds the text at least the times given, once
// the slave has written out what it logged: a client on the slave's own port
// asks for the tail of the log, which writes it out first.
bool slave_logged(const ProcSet &set, int n, const std::string &begin, const std::string &holding,
                  size_t times) {
    return testutil::wait_until([&] {
        Client a;
        if (a.open(set.base + n) && a.line().rfind("200", 0) == 0) e2e::fcmd(a, set.s, "log 1");
        std::string log = testutil::read_file(set.s.dir.file("log/vopal.log_" + std::to_string(n)));
        return lines_with(log, begin, holding) >= times || (pause(), false);
    });
}

// Asks GROUP until the answer is the one wanted or the deadline has passed;
// the answer seen last.
std::string group_until(Client &r, const std::string &group, const std::string &want) {
    std::string selected;
    testutil::wait_until(
        [&] { return (selected = r.ask("GROUP " + group)) == want || (pause(), false); });
    return selected;
}

// A slave with the master's group lines on its link (SLAVE_BYFILE false)
// counts what it lists: when the master takes the store's first articles
// after the slave has looked at the empty group; when a line of the
// master's about the group (here the administrator's "cached", which every
// slave is told of) reaches the slave before it has taken up the index
// record of an article the master took meanwhile; and when a listing reads
// a group's directory before that take-up. The slave is held stopped so
// that each waits for it, as on a busy slave. GROUP is asked before
// LISTGROUP where the count is checked: a listing reads the group's
// directory, which corrects the count.
TEST(ProcSetE2E, ASlaveCountsWhatItListsAcrossTheMastersGroupLines) {
    ProcSet set(2, "SLAVE_BYFILE false\n");
    testutil::write_file(set.s.dir.file("work/active.dat"), "misc.test 1 2 y\nmisc.other 1 2 y\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    Client r, feed;
    ASSERT_TRUE(set.connect(r));
    ASSERT_TRUE(set.connect(feed, "127.0.0.2"));
    for (const char *g : {"misc.test", "misc.other"})
        ASSERT_EQ(r.ask(std::string("GROUP ") + g), std::string("211 0 2 1 ") + g + " selected\r\n")
            << set.alllogs();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(offer(feed, "<f" + std::to_string(i) + "@peer.example>", "misc.test"),
                  "235 article transferred ok\r\n");
    const std::string three = "211 3 2 4 misc.test selected\r\n";
    EXPECT_EQ(group_until(r, "misc.test", three), three) << set.alllogs();
    std::string status;
    EXPECT_EQ(listgroup(r, "misc.test", &status), std::vector<int>({2, 3, 4})) << status;

    pid_t slave = set.pid_of(1);
    ASSERT_GT(slave, 0);
    ASSERT_TRUE(stop_in_poll(slave));
    ASSERT_EQ(offer(feed, "<f3@peer.example>", "misc.test"), "235 article transferred ok\r\n");
    e2e::Proc ctl = e2e::run_prog({VOPALCTL_BIN, "cached", "misc.test", "100"},
                                  e2e::env_with({"VOPAL_CONFIG=" + set.s.conf}));
    bool told = testutil::wait_until([&] { return waiting_from(slave, set.base) > 0; });
    kill(slave, SIGCONT);
    ASSERT_TRUE(told) << ctl.text << set.alllogs();
    // The slave's take-up of the new record ("changes: ... New=1").
    EXPECT_TRUE(slave_logged(set, 1, "changes:", " New=1 ", 1)) << set.alllogs();
    EXPECT_EQ(r.ask("GROUP misc.test"), "211 4 2 5 misc.test selected\r\n") << set.alllogs();
    EXPECT_EQ(listgroup(r, "misc.test", &status), std::vector<int>({2, 3, 4, 5})) << status;

    // A listing that reads a group's directory after the master stored an
    // article there and before the slave's take-up of its record: the
    // take-up does not count it again.
    ASSERT_TRUE(stop_in_poll(slave));
    ASSERT_EQ(offer(feed, "<o1@peer.example>", "misc.other"), "235 article transferred ok\r\n");
    std::string index = set.s.dir.file("work/dbi.idx");
    bool stored = testutil::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(index, ec) >= 5 * 20 && !ec;
    });
    r.send("LISTGROUP misc.other\r\n");
    kill(slave, SIGCONT);
    ASSERT_TRUE(stored) << set.alllogs();
    ASSERT_EQ(r.line(), "211 Article list follows\r\n");
    EXPECT_EQ(r.block(), "2\r\n.\r\n");
    EXPECT_TRUE(slave_logged(set, 1, "changes:", " New=1 ", 2)) << set.alllogs();
    EXPECT_EQ(r.ask("GROUP misc.other"), "211 1 2 2 misc.other selected\r\n") << set.alllogs();
}

// Waits until the reader neither finds the article by number or message-id
// nor lists it, LISTGROUP giving the numbers listed; what it saw last.
std::string gone_within(Client &r, const std::string &group, int num, const std::string &mid,
                        const std::vector<int> &listed, bool *gone) {
    std::string seen;
    *gone = testutil::wait_until([&] {
        std::string status;
        seen = r.ask("STAT " + std::to_string(num)) + r.ask("STAT " + mid);
        std::vector<int> nums = listgroup(r, group, &status);
        for (int n : nums) seen += std::to_string(n) + " ";
        return (nums == listed && seen.find("223 ") == std::string::npos) || (pause(), false);
    });
    if (*gone) seen = r.ask("ARTICLE " + std::to_string(num));
    return seen;
}

// The peer's cancel of <mid> (from its poster, as the article's From says).
std::string peer_cancel(Client &feed, const std::string &group, const std::string &mid) {
    return offer(feed, "<c" + mid.substr(1), group, "Control: cancel " + mid + "\r\n");
}

// Articles the master removes in place (their index records zeroed) are gone
// from a slave within seconds: by number, from the list and by message-id,
// also where a reader of the slave has the group's directory and the heads
// in memory. An administrator's deletes, and a peer's cancel. The set's
// settings are the defaults (SLAVE_BYFILE on), with CACHED_HIDE.
TEST(ProcSetE2E, ASlaveSeesTheMastersRemovalsWithinSeconds) {
    ProcSet set(2, "CACHED_HIDE true\n");
    ASSERT_TRUE(set.up()) << set.alllogs();
    Client r, feed;
    ASSERT_TRUE(set.connect(r));
    ASSERT_TRUE(set.connect(feed, "127.0.0.2"));
    for (int i = 2; i <= 5; i++)
        ASSERT_EQ(offer(feed, "<g" + std::to_string(i) + "@peer.example>", "misc.test"),
                  "235 article transferred ok\r\n");
    std::vector<int> listed = {2, 3, 4, 5};
    std::string status;
    ASSERT_TRUE(testutil::wait_until([&] {
        return listgroup(r, "misc.test", &status) == listed || (pause(), false);
    })) << status
        << set.alllogs();
    for (int n : listed) {
        ASSERT_EQ(r.ask("HEAD " + std::to_string(n)).substr(0, 4), "221 ");
        r.block();
    }
    auto ctl = [&](const char *verb, int num) {
        return e2e::run_prog({VOPALCTL_BIN, verb, "misc.test", std::to_string(num)},
                             e2e::env_with({"VOPAL_CONFIG=" + set.s.conf}))
            .text;
    };
    struct Case {
        const char *what;
        int num;
        std::function<std::string(const std::string &mid)> remove;
    } cases[] = {
        {"an administrator's delete", 3, [&](const std::string &) { return ctl("killitem", 3); }},
        {"an administrator's delete of one copy", 4,
         [&](const std::string &) { return ctl("killone", 4); }},
        {"a peer's cancel", 5,
         [&](const std::string &mid) { return peer_cancel(feed, "misc.test", mid); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string mid = "<g" + std::to_string(c.num) + "@peer.example>";
        std::string said = c.remove(mid);
        listed.erase(std::find(listed.begin(), listed.end(), c.num));
        // Gone on the master first.
        ASSERT_TRUE(testutil::wait_until([&] {
            return listgroup(feed, "misc.test", &status) == listed || (pause(), false);
        })) << said
            << status << set.alllogs();
        bool gone = false;
        std::string seen = gone_within(r, "misc.test", c.num, mid, listed, &gone);
        EXPECT_TRUE(gone) << seen << set.alllogs();
        EXPECT_EQ(seen.substr(0, 4), "423 ");
    }
}

// A read-only server (READONLY_ID) on the writer's store, with logs of its
// own; it is started by the test once the writer runs. Both take new index
// records up within seconds (INDEX_CHANGES, on by default only in a set).
struct ReadOnly {
    e2e::Server w{"", "127.0.0.2:rpi:::*\n127.0.0.1:rp:::*\n"};
    e2e::Server r;
    explicit ReadOnly(const std::string &extra = "INDEX_CHANGES true\n") {
        w.write_conf(extra);
        testutil::write_file(r.conf, "PORT " + std::to_string(r.port) +
                                         "\nBIND_IN 127.0.0.1\nMYNAME test.example\nCONFIG " +
                                         w.dir.file("etc") + "\nWORKAREA " + w.dir.file("work") +
                                         "\nLOGDIR " + r.dir.file("log") + "\nHISTORY " +
                                         w.dir.file("history") + "\nSPOOL " + w.dir.file("spool") +
                                         "\nNODNS true\nLOGLVL info\nREADONLY_ID 1\n" + extra);
    }
    std::string logs() const { return "== writer\n" + w.log() + "\n== reader\n" + r.log(); }
};

// A read-only server started while the writer runs loads the group table as
// the writer last saved it, older than the index: it counts and lists a
// group from the index alike, whichever of GROUP and LISTGROUP comes first,
// and its catch-up with the saved table, at its first tick, keeps them so.
// With CACHED_HIDE, as the quick start's settings have it, no placeholder
// leads the list of a group not fetched.
TEST(ReadOnlyE2E, AReaderStartedAfterTheWriterTookArticlesCountsWhatItLists) {
    ReadOnly ro("INDEX_CHANGES true\nCACHED_HIDE true\n");
    testutil::write_file(ro.w.dir.file("work/active.dat"), "misc.test 1 2 y\nmisc.other 1 2 y\n");
    ASSERT_TRUE(ro.w.up()) << ro.logs();
    {
        Client feed;
        ASSERT_TRUE(feed.open(ro.w.port, "127.0.0.2"));
        ASSERT_EQ(feed.line().substr(0, 4), "200 ");
        for (const char *g : {"misc.test", "misc.other"})
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(offer(feed, "<ro" + std::to_string(i) + "." + g + "@peer.example>", g),
                          "235 article transferred ok\r\n");
    }
    // The writer pushes its index out within a second; the reader starts
    // once it holds all six records (20 bytes each).
    std::string index = ro.w.dir.file("work/dbi.idx");
    ASSERT_TRUE(testutil::wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(index, ec) >= 6 * 20 && !ec;
    })) << ro.logs();
    ASSERT_TRUE(ro.r.up()) << ro.logs();
    ASSERT_TRUE(ro.r.log_has("Read Only Master process running")) << ro.logs();
    // One group each way: a group's first listing corrects its count.
    for (bool list_first : {false, true}) {
        std::string group = list_first ? "misc.other" : "misc.test";
        SCOPED_TRACE(list_first ? "LISTGROUP first" : "GROUP first");
        Client c;
        ASSERT_TRUE(c.open(ro.r.port));
        ASSERT_EQ(c.line().substr(0, 3), "200");
        std::string status, selected;
        std::vector<int> nums;
        if (list_first) nums = listgroup(c, group, &status);
        selected = c.ask("GROUP " + group);
        if (!list_first) nums = listgroup(c, group, &status);
        EXPECT_EQ(nums, std::vector<int>({2, 3, 4})) << status << ro.logs();
        EXPECT_EQ(selected, "211 3 2 4 " + group + " selected\r\n") << ro.logs();
    }
}

// A read-only server sees the writer's removals within seconds too, with
// the group's directory and heads in memory: an administrator's delete and
// a peer's cancel.
TEST(ReadOnlyE2E, AReaderSeesTheWritersRemovalsWithinSeconds) {
    ReadOnly ro("INDEX_CHANGES true\nCACHED_HIDE true\n");
    testutil::write_file(ro.w.dir.file("work/active.dat"), "misc.test 1 2 y\n");
    ASSERT_TRUE(ro.w.up()) << ro.logs();
    ASSERT_TRUE(ro.r.up()) << ro.logs();
    Client feed, c;
    ASSERT_TRUE(feed.open(ro.w.port, "127.0.0.2"));
    ASSERT_EQ(feed.line().substr(0, 4), "200 ");
    ASSERT_TRUE(c.open(ro.r.port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    for (int i = 2; i <= 3; i++)
        ASSERT_EQ(offer(feed, "<r" + std::to_string(i) + "@peer.example>", "misc.test"),
                  "235 article transferred ok\r\n");
    std::vector<int> listed = {2, 3};
    std::string status;
    ASSERT_TRUE(testutil::wait_until([&] {
        return listgroup(c, "misc.test", &status) == listed || (pause(), false);
    })) << status
        << ro.logs();
    for (int n : listed) {
        ASSERT_EQ(c.ask("HEAD " + std::to_string(n)).substr(0, 4), "221 ");
        c.block();
    }
    for (int num : {2, 3}) {
        std::string mid = "<r" + std::to_string(num) + "@peer.example>";
        std::string said = num == 2 ? e2e::run_prog({VOPALCTL_BIN, "killone", "misc.test", "2"},
                                                    e2e::env_with({"VOPAL_CONFIG=" + ro.w.conf}))
                                          .text
                                    : peer_cancel(feed, "misc.test", mid);
        SCOPED_TRACE(said);
        listed.erase(listed.begin());
        bool gone = false;
        std::string seen = gone_within(c, "misc.test", num, mid, listed, &gone);
        EXPECT_TRUE(gone) << seen << ro.logs();
        EXPECT_EQ(seen.substr(0, 4), "423 ");
    }
}

#ifdef VOPAL_SEED
// The seeded store of the expiries below: 12,000 articles in big.group, of
// which the rule keeps the newest 6,000, in buckets small enough that the
// expiry squeezes some (settings: kExpirySettings).
const char kExpirySpec[] =
    "group big.group\ngroup small.group\nsynth big.group 1 12000 300\nsynth small.group 1 100 300\n";
const char kExpiryRules[] = "remember 7\nupto 100 groups * default 9999 maxitems 6000\n";
const char kExpirySettings[] = "DISKSPACE 60000\nBUCKET_SIZE 1000000\nLOG_NNTP true\nDEBUG_ROTATE -1\n";

// Has the writer (admin port) expire beside a busy reader on each port, to
// the end of the overview pass that ends the run (done_in tells).
void expire_beside_readers(int admin_port, const e2e::Server &s, const std::vector<int> &ports,
                           const std::function<bool()> &done_in) {
    std::atomic<bool> stop{false};
    std::vector<int> answered(ports.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < ports.size(); i++)
        readers.emplace_back([&, i] { e2e::busy_reader(ports[i], &stop, &answered[i]); });
    Client admin;
    ASSERT_TRUE(admin.open(admin_port));
    admin.line();
    EXPECT_NE(e2e::fcmd(admin, s, "expire").find("281"), std::string::npos);
    bool finished = done_in();
    stop = true;
    for (std::thread &t : readers) t.join();
    ASSERT_TRUE(finished);
    for (int a : answered) EXPECT_GT(a, 0);
}

// Each pause the log shows from its first line to the next of its last
// ones: the reader commands logged in between show that the process served
// while the pause went on. At least one pause must be there.
void expect_served_in_each(const std::string &log, const char *why, const char *first,
                           const std::vector<const char *> &lasts) {
    int pauses = 0;
    for (size_t a = log.find(first); a != std::string::npos; a = log.find(first, a + 1)) {
        size_t b = std::string::npos;
        for (const char *l : lasts) b = std::min(b, log.find(l, a));
        if (b == std::string::npos) break;
        pauses++;
        int served = 0;
        for (size_t at = log.find("cmd: Do cmdx", a); at < b; at = log.find("cmd: Do cmdx", at + 1)) served++;
        EXPECT_GT(served, 0) << why << ": no reader command was served in the pause:\n"
                             << log.substr(a, std::min<size_t>(b - a, 3000));
    }
    EXPECT_GT(pauses, 0) << why << ": no pause in the log (" << first << ")";
}

// An expiry in a process set: the master pauses the slave for the removal
// of the squeezed buckets and for the index switch. Both sides pass through
// the pause serving: the slave reads on in the index it holds open until the
// pause ends, where it used to wait in its tick for the whole pause, and the
// master goes on through the time the slave is given to take the pause,
// where it used to sleep. Afterwards the slave reads the new files.
TEST(ProcSetE2E, ReadersOfBothProcessesAreAnsweredThroughThePausesOfAnExpiry) {
    ProcSet set(2, std::string("SLAVE_BYFILE false\n") + kExpirySettings);
    set.s.put("expire.conf", kExpiryRules);
    std::string out;
    ASSERT_TRUE(e2e::seed_store(set.s.conf, set.s.dir, kExpirySpec, &out)) << out;
    ASSERT_TRUE(set.up()) << set.alllogs();
    ASSERT_NO_FATAL_FAILURE(expire_beside_readers(set.base, set.s, {set.base, set.base + 1}, [&] {
        return set.log_has("vopal.log", "xover: Xover data now takes", 120);
    })) << set.alllogs();
    std::string master = testutil::read_file(set.s.dir.file("log/vopal.log"));
    std::string slave = testutil::read_file(set.s.dir.file("log/vopal.log_1"));
    expect_served_in_each(slave, "the slave", "slave: master process asked us to close database files, waiting...",
                          {"slave: Starting again 2"});
    expect_served_in_each(master, "the master", "Asking slaves to pause",
                          {"Removing squeezed bucket", "Switching to new index file"});
    Client c;
    ASSERT_TRUE(c.open(set.base + 1));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    EXPECT_EQ(c.ask("group big.group").substr(0, 4), "211 ");
    EXPECT_EQ(c.ask("stat 11000").substr(0, 4), "223 ") << set.alllogs();
    EXPECT_EQ(c.ask("stat 10").substr(0, 4), "423 ");
    EXPECT_EQ(c.ask("stat <big.group.12000@seed.example>").substr(0, 4), "223 ");
}

// The same with a read-only server (READONLY_ID 1 beside READONLY_N 1): the
// writer pauses it for the history switch and the index switch, and both
// serve on. The reader reads on in the history files it has open until its
// pause file goes, then reloads them, where it used to wait in its tick; the
// writer goes on through the 5 seconds the reader gets, where it slept.
TEST(ReadOnlyE2E, ReadersOfTheWriterAndTheReaderAreAnsweredThroughThePausesOfAnExpiry) {
    ReadOnly ro(std::string("INDEX_CHANGES true\n") + kExpirySettings);
    ro.w.write_conf(std::string("INDEX_CHANGES true\nREADONLY_N 1\n") + kExpirySettings);
    ro.w.put("expire.conf", kExpiryRules);
    std::string out;
    ASSERT_TRUE(e2e::seed_store(ro.w.conf, ro.w.dir, kExpirySpec, &out)) << out;
    ASSERT_TRUE(ro.w.up()) << ro.logs();
    ASSERT_TRUE(ro.r.up()) << ro.logs();
    ASSERT_TRUE(ro.r.log_has("Read Only Master process running")) << ro.logs();
    ASSERT_NO_FATAL_FAILURE(expire_beside_readers(ro.w.port, ro.w, {ro.w.port, ro.r.port}, [&] {
        return ro.w.log_has("xover: Xover data now takes", 120);
    })) << ro.logs();
    std::string writer = ro.w.log(), reader = ro.r.log();
    expect_served_in_each(reader, "the reader's history pause",
                          "Master VOPAL asked readers to pause for index switching",
                          {"Master VOPAL said we can start again, yippee"});
    expect_served_in_each(reader, "the reader's store pause",
                          "slave: master process asked us to close database files, waiting...",
                          {"slave: Starting again 2"});
    expect_served_in_each(writer, "the writer", "Waiting 5 seconds for readonly servers to pause",
                          {"hist: Renames completed"});
    // The reader's history is the new one: the removed articles are unknown
    // to it, the kept ones found by message-id.
    Client c;
    ASSERT_TRUE(c.open(ro.r.port));
    ASSERT_EQ(c.line().substr(0, 3), "200");
    EXPECT_EQ(c.ask("stat <big.group.12000@seed.example>").substr(0, 4), "223 ") << ro.logs();
    EXPECT_EQ(c.ask("stat <big.group.10@seed.example>").substr(0, 4), "430 ");
}
#endif  // VOPAL_SEED

// A process that ends soon after each start (here every process finds
// access.conf unreadable) is started again at once the first time, then
// after 1, 2, 4 ... seconds: not several times a second.
TEST(ProcSetE2E, RestartsOfAProcessThatCannotStartBackOff) {
    ProcSet set(2, "SLAVE_BYFILE false\nMASTER_RESTART true\n");
    std::string access = set.s.dir.file("etc/access.conf");
    unlink(access.c_str());
    mkdir(access.c_str(), 0700);
    ASSERT_TRUE(set.launch());
    for (int n = 0; n < 2; n++) {
        bool waits = false;
        for (int i = 0; i < 300 && !waits; i++) {
            waits = lines_with(set.felog(), "Process " + std::to_string(n) + " ended ", "next start in 4 seconds") > 0;
            if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(waits) << set.felog();
    }
    std::string fe = set.felog();
    // Four starts each by then: the first, at once, after 1 s, after 2 s.
    EXPECT_LE(lines_with(fe, "Created sub process", ""), 2u * 4 + 2) << fe;
}

// Bytes the front end has logged: its logs (both generations) and the
// standard output and error it shares with its processes.
long long felog_bytes(const ProcSet &set) {
    long long n = 0;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(set.s.dir.file("log"), ec))
        if (e.path().filename().string().rfind("vmulti", 0) == 0)
            n += static_cast<long long>(e.file_size(ec));
    for (const std::string &f : {set.s.outfile, set.s.errfile})
        n += static_cast<long long>(std::filesystem::file_size(f, ec));
    return n;
}

// Under a limit of 64 open files, 150 clients connect to the front end and
// stay. It takes what it can and lets the rest wait without turning its loop
// or writing its log over and over; each client it took still gets its link
// to a server process and the control password read for it; a reader it
// already took goes on; once the crowd has gone new clients are served.
TEST(ProcSetE2E, OutOfDescriptorsTheFrontEndWaitsAndServesAgain) {
    ProcSet set;
    set.nofile = 64;
    ASSERT_TRUE(set.up()) << set.alllogs();
    Client early;
    ASSERT_TRUE(set.connect(early)) << set.alllogs();

    std::vector<int> crowd;
    for (int i = 0; i < 150; i++) crowd.push_back(netutil::connect_to(set.s.port));
    // The front end has met the limit: it says so (once, or at every accept
    // or link that fails).
    ASSERT_TRUE(testutil::shows_any([&] { return set.felog(); },
                                    {"out of descriptors", "Too many open files"}))
        << set.felog();

    testutil::Spent spent = testutil::spent_over(set.fe, 3, [&] { return felog_bytes(set); });
    EXPECT_LT(spent.cpu, 1.0) << "CPU seconds in 3 s while clients wait";
    EXPECT_LT(spent.bytes, 20000) << "log bytes in 3 s while clients wait";
    EXPECT_EQ(early.ask("DATE").rfind("111 ", 0), 0u) << set.felog();
    // The crowd waits: none of it was taken only to be closed.
    int dropped = 0;
    for (int fd : crowd) {
        char c;
        ssize_t n = fd < 0 ? 0 : recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) dropped++;
    }
    EXPECT_EQ(dropped, 0) << "clients closed without a word";

    for (int fd : crowd)
        if (fd >= 0) close(fd);
    bool served = false;
    for (int i = 0; i < 300 && !served; i++) {
        served = set.serves();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << set.felog();
    std::string fe = set.felog();
    EXPECT_EQ(fe.find("Cannot read vopalctl.pass"), std::string::npos)
        << "no descriptor was left for the password";
    EXPECT_EQ(fe.find("Can't connect to"), std::string::npos)
        << "no descriptor was left for a server link";
    EXPECT_LE(lines_with(fe, "", "new clients wait"), 2u) << fe;
}

// Ctrl-C ends the front end as SIGTERM does: through its exit routine,
// which says why and ends the slaves (the master stays, as always).
TEST(ProcSetE2E, CtrlCEndsTheFrontEndThroughItsExitRoutine) {
    ProcSet set;
    ASSERT_TRUE(set.up()) << set.alllogs();
    pid_t slave = set.pid_of(1);
    ASSERT_GT(slave, 0) << set.felog();
    Leftovers left{set, {slave}};
    kill(set.fe, SIGINT);
    int st = 0;
    pid_t r = 0;
    for (int i = 0; i < 500 && (r = waitpid(set.fe, &st, WNOHANG)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(r, set.fe) << "the front end did not end\n" << set.felog();
    set.fe = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st;
    std::string fe = set.felog();
    EXPECT_NE(fe.find("vopal: Signal 2 causing exit \n"), std::string::npos) << fe;
    EXPECT_NE(fe.find("Exit requested (Signal)\n"), std::string::npos) << fe;
    bool gone = false;
    for (int i = 0; i < 500 && !(gone = !set.of_set(slave)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the slave outlived its front end";
}

}  // namespace
#endif
