// End-to-end tests of the store's long jobs and of stores that fail part
// way, seen from outside the built server: every article stays readable
// by number and by message-id while the newest part of the index is sorted
// and after it, also after a kill -9; an expiry over a history kept in
// pages walks every page, so that what stays is known and what went is
// remembered; a store refused for a full spool counts nothing in its groups,
// and a work area that takes no more writes stops the intake as a full spool
// does, with every article answered as taken still there;
// an article read back in chunks is served as it was stored, wherever the
// last chunk ends.
#if defined(VOPAL_BIN)
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::fcmd;
using e2e::Server;

const char kActive[] =
    "VOPAL V4.0\nmisc.one 0 1 y c 0 0 0 0 0 0 1 0 0\nmisc.two 0 1 y c 0 0 0 0 0 0 2 0 0\n"
    "misc.three 0 1 y c 0 0 0 0 0 0 3 0 0\n";

std::string article(const std::string &mid, const std::string &group, const std::string &body) {
    return "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: " + group +
           "\r\nSubject: store " + mid + "\r\nMessage-ID: " + mid +
           "\r\nDate: " + testutil::now_date() + "\r\n\r\n" + body;
}

std::string ihave(Client &c, const std::string &mid, const std::string &group,
                  const std::string &body = "A line.\r\n") {
    std::string r = c.ask("ihave " + mid);
    if (r.substr(0, 3) != "335") return r;
    c.send(article(mid, group, body) + ".\r\n");
    return c.line();
}

bool greeted(Client &c, const Server &s) {
    return c.open(s.port) && c.line().substr(0, 4) == "200 ";
}

// Starts the server with the three groups and greets a client.
void start(Server &s, Client &c) {
    testutil::write_file(s.dir.file("work/active.dat"), kActive);
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(greeted(c, s));
}

void kill9(Server &s) {
    s.signal(SIGKILL);
    s.wait_exit();
    s.pid = -1;
}

// What a group must serve: its message-ids in number order.
struct Fed {
    std::string group;
    std::vector<std::string> mids;
};

// Every article of the group answers by number (with its own id), by
// message-id, and in LISTGROUP; GROUP counts them all.
void expect_readable(Client &c, const Fed &f, const std::string &when) {
    SCOPED_TRACE(when + " " + f.group);
    std::string g = c.ask("group " + f.group);
    ASSERT_EQ(g.substr(0, 4), "211 ") << g;
    EXPECT_EQ(atoi(g.c_str() + 4), static_cast<int>(f.mids.size())) << g;
    std::string lg = c.ask("listgroup " + f.group);
    ASSERT_EQ(lg.substr(0, 4), "211 ") << lg;
    std::string numbers = c.block();
    std::vector<int> listed;
    for (size_t at = 0; at < numbers.size();) {
        size_t nl = numbers.find('\n', at);
        std::string l = numbers.substr(at, nl - at);
        at = nl + 1;
        if (l != ".\r") listed.push_back(atoi(l.c_str()));
    }
    EXPECT_EQ(listed.size(), f.mids.size());
    for (size_t i = 0; i < f.mids.size() && i < listed.size(); i++) {
        std::string byno = c.ask("stat " + std::to_string(listed[i]));
        EXPECT_NE(byno.find(f.mids[i]), std::string::npos) << listed[i] << ": " << byno;
    }
    int bad = 0;
    for (const std::string &mid : f.mids)
        if (c.ask("stat " + mid).substr(0, 4) != "223 ") bad++;
    EXPECT_EQ(bad, 0) << "unreadable by message-id";
}

// Kills the server with -9 (the clients' connections closed first), starts
// it again and expects every article fed readable; c is connected anew.
void expect_kept_by_a_kill(Server &s, Client &c, Client &admin, const std::vector<Fed> &fed) {
    c.shut();
    admin.shut();
    kill9(s);
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(greeted(c, s));
    for (const Fed &f : fed) expect_readable(c, f, "after a kill -9");
}

// Interleaved arrivals in three groups, so that sorting moves every record.
std::vector<Fed> feed_groups(Client &c, int per_group, const std::string &tag) {
    std::vector<Fed> fed{{"misc.one", {}}, {"misc.two", {}}, {"misc.three", {}}};
    for (int i = 0; i < per_group; i++)
        for (Fed &f : fed) {
            std::string mid = "<" + tag + std::to_string(i) + "." + f.group + "@sort.example>";
            std::string r = ihave(c, mid, f.group);
            EXPECT_EQ(r, "235 article transferred ok\r\n") << mid;
            f.mids.push_back(mid);
        }
    return fed;
}

TEST(StoreJobsE2E, ContinuousSortKeepsEveryArticleReadable) {
    // A block of the newest 50 records: every group has records before it
    // and in it.
    Server s("CACHED_HIDE true\nSORT_SIZE 50\n", "127.0.0.1:rpi:::*\n");
    Client c;
    ASSERT_NO_FATAL_FAILURE(start(s, c));
    std::vector<Fed> fed = feed_groups(c, 40, "a");
    for (const Fed &f : fed) expect_readable(c, f, "before the sort");
    Client admin;
    ASSERT_TRUE(greeted(admin, s));
    fcmd(admin, s, "test_lastmb");
    for (const Fed &f : fed) expect_readable(c, f, "while the sort repoints");
    // The repointing is complete when its marker is gone.
    for (int i = 0; i < 500 && access(s.dir.file("work/resort.dat").c_str(), F_OK) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(access(s.dir.file("work/resort.dat").c_str(), F_OK), 0) << "the sort never ended";
    for (const Fed &f : fed) expect_readable(c, f, "after the sort");
    std::vector<Fed> more = feed_groups(c, 5, "b");
    for (size_t i = 0; i < fed.size(); i++)
        fed[i].mids.insert(fed[i].mids.end(), more[i].mids.begin(), more[i].mids.end());
    for (const Fed &f : fed) expect_readable(c, f, "after new articles");
    ASSERT_NO_FATAL_FAILURE(expect_kept_by_a_kill(s, c, admin, fed));
    c.ask("quit");
    c.shut();
    s.stop();
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(greeted(c, s));
    for (const Fed &f : fed) expect_readable(c, f, "after a clean restart");
}

// misc.one keeps its ten newest articles; everything else stays.
const char kRules[] =
    "remember 7\n"
    "upto 100 groups * default 9999\n"
    "upto 100 groups misc.one maxitems 10\n";

struct ExpiryRoad {
    const char *why;
    bool in_server;  // the server's own pass, else "vopal -expire" with the server stopped
};
const ExpiryRoad kExpiryRoads[] = {
    {"the server's own pass", true},
    {"the expire process", false},
};

TEST(StoreJobsE2E, PagedHistoryExpiryWalksEveryPage) {
    for (const ExpiryRoad &r : kExpiryRoads) {
        SCOPED_TRACE(r.why);
        // Pages of 1000 bytes: some ten history lines each.
        Server s("CACHED_HIDE true\nHISTORY_PAGE_SIZE 1000\nEXPIRE_QUANTA 1\n",
                 "127.0.0.1:rpi:::*\n");
        s.put("expire.conf", kRules);
        std::vector<std::string> kept, gone;
        {
            Client c;
            ASSERT_NO_FATAL_FAILURE(start(s, c));
            std::vector<Fed> fed = feed_groups(c, 30, "p");
            for (const Fed &f : fed)
                for (size_t i = 0; i < f.mids.size(); i++)
                    (f.group == "misc.one" && i + 10 < f.mids.size() ? gone : kept)
                        .push_back(f.mids[i]);
            if (r.in_server) {
                Client admin;
                ASSERT_TRUE(greeted(admin, s));
                fcmd(admin, s, "expire");
                ASSERT_TRUE(s.log_has("Expire history completed", 60)) << s.log();
            }
        }
        s.stop();
        if (!r.in_server) {
            e2e::Proc p;
            ASSERT_TRUE(p.start({VOPAL_BIN, "-expire", "-config", s.conf},
                                e2e::env_with({}), s.dir.path));
            EXPECT_GE(p.finish(60000), 0);
            EXPECT_NE(
                testutil::read_file(s.dir.file("log/expire.log")).find("Expire history completed"),
                std::string::npos);
        }
        ASSERT_TRUE(s.up()) << s.log();
        Client c;
        ASSERT_TRUE(greeted(c, s));
        ASSERT_EQ(c.ask("mode stream").substr(0, 4), "203 ");
        int unknown = 0, back = 0, forgotten = 0;
        for (const std::string &mid : kept) {
            if (c.ask("stat " + mid).substr(0, 4) != "223 ") unknown++;
            if (c.ask("check " + mid).substr(0, 4) != "438 ") forgotten++;
        }
        for (const std::string &mid : gone) {
            if (c.ask("stat " + mid).substr(0, 4) != "430 ") back++;
            if (c.ask("check " + mid).substr(0, 4) != "438 ") forgotten++;
        }
        EXPECT_EQ(unknown, 0) << "of " << kept.size() << " kept articles unreadable";
        EXPECT_EQ(back, 0) << "of " << gone.size() << " expired articles readable";
        EXPECT_EQ(forgotten, 0) << "ids history no longer knows";
        c.ask("quit");
    }
}

// The size of the largest bucket file of the spool.
long long largest_bucket(const Server &s) {
    long long big = 0;
    DIR *d = opendir(s.dir.file("spool").c_str());
    for (dirent *e; d && (e = readdir(d)) != nullptr;) {
        struct stat st;
        std::string name = e->d_name;
        if (name.rfind("db_", 0) == 0 && stat(s.dir.file("spool/" + name).c_str(), &st) == 0)
            big = std::max<long long>(big, st.st_size);
    }
    if (d) closedir(d);
    return big;
}

// A spool that takes no more bytes: the server's file-size limit just above
// its bucket (the server ignores SIGXFSZ, as it inherits from the test).
struct FullSpool {
    pid_t pid;
    rlimit old{};
    FullSpool(const Server &s) : pid(s.pid) {
        prlimit(pid, RLIMIT_FSIZE, nullptr, &old);
        rlimit lim = old;
        lim.rlim_cur = static_cast<rlim_t>(largest_bucket(s)) + 10;
        prlimit(pid, RLIMIT_FSIZE, &lim, nullptr);
    }
    ~FullSpool() { prlimit(pid, RLIMIT_FSIZE, &old, nullptr); }
};

struct IgnoreXfsz {
    struct sigaction was {};
    IgnoreXfsz() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ign, &was);
    }
    ~IgnoreXfsz() { sigaction(SIGXFSZ, &was, nullptr); }
};

TEST(StoreJobsE2E, StoreRefusedForAFullSpoolCountsNothing) {
    IgnoreXfsz ignore;
    Server s("CACHED_HIDE true\n", "127.0.0.1:rpi:::*\n");
    Client c;
    ASSERT_NO_FATAL_FAILURE(start(s, c));
    std::vector<Fed> fed = feed_groups(c, 3, "s");
    const std::string mid = "<cross@full.example>";
    {
        FullSpool full(s);
        EXPECT_EQ(ihave(c, mid, "misc.one,misc.two").substr(0, 4), "436 ") << "refused for now";
    }
    for (const Fed &f : fed) expect_readable(c, f, "after the refusal");
    Client admin;
    ASSERT_TRUE(greeted(admin, s));
    fcmd(admin, s, "reload");  // measures the disks again at once
    EXPECT_EQ(ihave(c, mid, "misc.one,misc.two"), "235 article transferred ok\r\n")
        << "taken once there is room";
    fed[0].mids.push_back(mid);
    fed[1].mids.push_back(mid);
    for (const Fed &f : fed) expect_readable(c, f, "after the retry");
}

// The answer's text lines up to its end line, the dots of the transfer undone.
std::string unstuffed(const std::string &block) {
    std::string text;
    for (size_t at = 0; at < block.size();) {
        size_t nl = block.find('\n', at);
        std::string l = block.substr(at, nl - at + 1);
        at = nl + 1;
        if (l == ".\r\n") break;
        text += l[0] == '.' ? l.substr(1) : l;
    }
    return text;
}

// Chunks of the stored record's length less one: the end mark alone is left
// for a last chunk, which holds no text.
TEST(StoreJobsE2E, ChunkedArticleEndsWhereItsTextEnds) {
    Server s("CACHED_HIDE true\n", "127.0.0.1:rpi:::*\n");
    Client c;
    ASSERT_NO_FATAL_FAILURE(start(s, c));
    std::string body;
    for (int i = 0; i < 60; i++)
        body += "line " + std::to_string(i) + " of a body read in chunks\r\n";
    ASSERT_EQ(ihave(c, "<chunked@x>", "misc.one", body), "235 article transferred ok\r\n");
    ASSERT_EQ(c.ask("article <chunked@x>").substr(0, 4), "220 ");
    const std::string whole = unstuffed(c.block());
    ASSERT_NE(whole.find("\r\n\r\n" + body), std::string::npos);
    // Record: 28 bytes of its own head, the text, the end mark.
    s.write_conf("CACHED_HIDE true\nBODY_CHUNK " + std::to_string(28 + whole.size()) + "\n");
    Client admin;
    ASSERT_TRUE(greeted(admin, s));
    fcmd(admin, s, "reload");
    for (const char *cmd : {"article", "body"}) {
        SCOPED_TRACE(cmd);
        ASSERT_EQ(c.ask(std::string(cmd) + " <chunked@x>").substr(0, 1), "2");
        std::string got = unstuffed(c.block());
        EXPECT_EQ(got, std::string(cmd) == "article" ? whole : body);
    }
}

// A work area on a small file system of its own, which a filler file fills
// so that the server meets "No space left on device" there and nowhere else:
// a tmpfs in a mount namespace that a child of the test holds (made with a
// user namespace when the test may not make one alone). Servers join it as
// they start, so it outlives a kill -9; the test reaches its files through
// the holder's root.
struct TinyWorkArea {
    pid_t holder = -1;
    std::string dir;
    bool ok = false;

    TinyWorkArea(const std::string &work, const char *size) : dir(work) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        holder = fork();
        if (holder == 0) {
            char r = mount_private(size) ? '1' : '0';
            if (write(ready[1], &r, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char r = 0;
        ok = holder > 0 && read(ready[0], &r, 1) == 1 && r == '1';
        close(ready[0]);
    }
    ~TinyWorkArea() {
        if (holder <= 0) return;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    bool mount_private(const char *size) const {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
            testutil::write_file("/proc/self/setgroups", "deny");
            testutil::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            testutil::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    // In a server's child: into the holder's namespaces (its user namespace
    // is the test's own when it needed none, which setns refuses harmlessly).
    void join() const {
        for (const char *ns : {"user", "mnt"}) {
            int fd = open(("/proc/" + std::to_string(holder) + "/ns/" + ns).c_str(),
                          O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && setns(fd, 0) != 0 && std::string(ns) == "mnt") _exit(126);
            if (fd >= 0) close(fd);
        }
    }
    std::string path(const std::string &name) const {
        return "/proc/" + std::to_string(holder) + "/root" + dir + "/" + name;
    }
    // Writes a filler file until the file system takes no more.
    void fill() const {
        int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string block(65536, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        for (size_t n = 4096; fd >= 0 && n > 0; n /= 2)
            while (write(fd, block.data(), n) > 0) {
            }
        if (fd >= 0) close(fd);
    }
    void empty() const { unlink(path("filler").c_str()); }
};

// The password of the server's control channel, in its work area.
std::string password_in(const TinyWorkArea &area) {
    std::string pw = testutil::read_file(area.path("vopalctl.pass"));
    return pw.substr(0, pw.find_first_of(" \t\r\n"));
}

struct FullRoad {
    const char *why, *settings;
    bool measure;  // the operator's reload measures the disks at once
};
const FullRoad kFullRoads[] = {
    {"an index write the disk refuses", "INDEX_CHANGES true\n", false},
    {"the next measurement of the free space", "", true},
};

TEST(StoreJobsE2E, FullWorkAreaStopsTheIntake) {
    for (const FullRoad &road : kFullRoads) {
        SCOPED_TRACE(road.why);
        Server s(std::string("CACHED_HIDE true\n") + road.settings, "127.0.0.1:rpi:::*\n");
        TinyWorkArea area(s.dir.file("work"), "4m");
        if (!area.ok) GTEST_SKIP() << "no private mount namespace for a small work area";
        s.in_child = [&area] { area.join(); };
        testutil::write_file(area.path("active.dat"), kActive);
        ASSERT_TRUE(s.up()) << s.log();
        Client c, admin;
        ASSERT_TRUE(greeted(c, s));
        ASSERT_TRUE(greeted(admin, s));
        std::vector<Fed> fed = feed_groups(c, 5, "w");
        area.fill();
        if (road.measure) e2e::admin_answer(admin, "fcmd " + password_in(area) + " reload");
        // Offered one by one until the server refuses for now; what it
        // takes meanwhile must stay.
        bool refused = false;
        for (int i = 0; i < 400 && !refused; i++) {
            std::string mid = "<full" + std::to_string(i) + "@work.example>";
            std::string r = ihave(c, mid, "misc.one");
            if (r == "235 article transferred ok\r\n")
                fed[0].mids.push_back(mid);
            else
                refused = r.substr(0, 4) == "436 ";
            if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(refused) << "answered 235 on a full work area";
        ASSERT_EQ(c.ask("mode stream").substr(0, 4), "203 ");
        EXPECT_EQ(c.ask("check <next@work.example>").substr(0, 4), "431 ");
        for (const Fed &f : fed) expect_readable(c, f, "with the work area full");
        area.empty();
        e2e::admin_answer(admin, "fcmd " + password_in(area) + " reload");
        EXPECT_EQ(ihave(c, "<after@work.example>", "misc.one"), "235 article transferred ok\r\n");
        fed[0].mids.push_back("<after@work.example>");
        ASSERT_NO_FATAL_FAILURE(expect_kept_by_a_kill(s, c, admin, fed));
    }
}

}  // namespace
#endif
