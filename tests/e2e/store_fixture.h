// store_fixture.h: a server under test with what it was told and what it
// answered, for the end-to-end tests of kills, repair and the store's long
// jobs: every article answered as stored with the numbers it got, every one
// removed, and a check of both directions after each restart.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace e2e {

inline std::string article(const std::string &mid, const std::string &groups, const std::string &extra = "",
                    int pad = 0) {
    return "Path: feeder.example!poster\r\nFrom: p@feeder.example\r\nNewsgroups: " + groups +
           "\r\nSubject: repair " + mid + "\r\nMessage-ID: " + mid + "\r\nDate: " + testutil::now_date() +
           "\r\n" + extra + "\r\nThe body of " + mid + ".\r\n" + std::string(pad, 'y') + (pad ? "\r\n" : "");
}

// One article the server answered as stored: where it went.
struct Art {
    std::string mid, group;
    int num;
};

// A server with what it was told and what it answered.
struct Store {
    std::unique_ptr<Server> s;
    std::unique_ptr<Client> c;
    std::vector<Art> kept, gone;
    std::map<std::string, int> top;  // the highest number each group handed out

    Store(const std::string &settings, const std::string &active) {
        s = std::make_unique<Server>("CACHED_HIDE true\nPOST_CANCEL true\nPOST_SUPERSEDES true\n" + settings,
                                     "127.0.0.1:rpi:::*\n");
        testutil::write_file(s->dir.file("work/active.dat"), active);
    }
    bool connect() {
        c = std::make_unique<Client>();
        return c->open(s->port) && c->line().substr(0, 4) == "200 ";
    }
    bool up() { return s->up() && connect(); }

    // The numbers the article got: from its Xref header when it has one,
    // else from STAT in its only group.
    void answered(const std::string &mid, const std::string &group) {
        std::string r = c->ask("head " + mid);
        ASSERT_EQ(r.substr(0, 4), "221 ") << mid << ": " << r;
        std::string head = c->block();
        size_t x = head.find("\r\nXref: ");
        std::vector<std::pair<std::string, int>> places;
        if (x != std::string::npos) {
            std::string line = head.substr(x + 8, head.find("\r\n", x + 2) - x - 8);
            for (size_t p = line.find(' '); p != std::string::npos; p = line.find(' ', p + 1)) {
                std::string ent = line.substr(p + 1, line.find(' ', p + 1) - p - 1);
                size_t colon = ent.rfind(':');
                if (colon != std::string::npos) places.emplace_back(ent.substr(0, colon), atoi(ent.c_str() + colon + 1));
            }
        }
        if (places.empty()) places.emplace_back(group, atoi(r.c_str() + 4));
        for (auto &[g, num] : places) {
            kept.push_back({mid, g, num});
            top[g] = std::max(top[g], num);
        }
    }
    // Every copy of the article is gone, or its copy in the group.
    void removed(const std::string &mid, const std::string &group = "") {
        auto it = std::stable_partition(kept.begin(), kept.end(),
                                        [&](const Art &a) { return a.mid != mid || (!group.empty() && a.group != group); });
        ASSERT_NE(it, kept.end()) << mid;
        gone.insert(gone.end(), it, kept.end());
        kept.erase(it, kept.end());
    }
    std::string ihave(const std::string &mid, const std::string &group, const std::string &extra = "",
                      int pad = 0) {
        std::string r = c->ask("ihave " + mid);
        if (r.substr(0, 3) != "335") return r;
        c->send(article(mid, group, extra, pad) + ".\r\n");
        r = c->line();
        if (r.substr(0, 4) == "235 ") answered(mid, group.substr(0, group.find(',')));
        return r;
    }
    // A control message is not recorded: it lives in a control group.
    std::string post(const std::string &mid, const std::string &group, const std::string &extra = "") {
        std::string r = c->ask("post");
        if (r.substr(0, 3) != "340") return r;
        c->send(article(mid, group, extra) + ".\r\n");
        r = c->line();
        if (r.substr(0, 4) == "240 " && extra.find("Control:") == std::string::npos) answered(mid, group);
        return r;
    }
    // Streams the articles (TAKETHIS, 50 at a time); the number answered 239.
    int stream(const std::vector<std::pair<std::string, std::string>> &arts, int pad) {
        if (c->ask("mode stream").substr(0, 3) != "203") return 0;
        int ok = 0;
        for (size_t i = 0; i < arts.size(); i += 50) {
            std::string batch;
            size_t end = std::min(arts.size(), i + 50);
            for (size_t j = i; j < end; j++)
                batch += "takethis " + arts[j].first + "\r\n" + article(arts[j].first, arts[j].second, "", pad) +
                         ".\r\n";
            c->send(batch);
            std::vector<size_t> taken;
            for (size_t j = i; j < end; j++)
                if (c->line().substr(0, 4) == "239 ") taken.push_back(j);
            for (size_t j : taken) answered(arts[j].first, arts[j].second);
            ok += static_cast<int>(taken.size());
        }
        return ok;
    }
    // An article in each group, then a clean stop and start: the index on
    // disk holds records, as on a server that has run a while, so that a
    // kill loses only what came after.
    void settle(const std::vector<std::string> &groups) {
        for (const std::string &g : groups)
            ASSERT_EQ(ihave("<first@" + g + ".example>", g).substr(0, 4), "235 ");
        restart();
    }
    // A clean stop and start.
    void restart() {
        c.reset();
        s->stop();
        ASSERT_TRUE(up()) << s->log();
    }
    // kill -9, the server left down.
    void kill() {
        c.reset();
        s->signal(SIGKILL);
        s->wait_exit();
        s->pid = -1;
    }
    // A clean stop, the index removed, and a start that makes it again
    // from the buckets.
    void rebuild_index() {
        c.reset();
        s->stop();
        ASSERT_EQ(unlink(s->dir.file("work/dbi.idx").c_str()), 0);
        ASSERT_TRUE(up()) << s->log();
        ASSERT_TRUE(s->log_has("rebuilding it from the buckets")) << s->log();
    }
    void kill_and_restart() {
        kill();
        ASSERT_TRUE(up()) << s->log();
    }

    // The numbers LISTGROUP gives (the group selected).
    std::vector<int> listed(const std::string &group) {
        std::vector<int> nums;
        if (c->ask("listgroup " + group).substr(0, 4) != "211 ") return nums;
        for (std::string l; !(l = c->line()).empty() && l != ".\r\n";) nums.push_back(atoi(l.c_str()));
        return nums;
    }
    // What the server removed on its own account (a pile trimmed): the
    // copies of the group it no longer lists; how many.
    int removed_unlisted(const std::string &group) {
        std::vector<int> nums = listed(group);
        auto it = std::stable_partition(kept.begin(), kept.end(), [&](const Art &a) {
            return a.group != group || std::find(nums.begin(), nums.end(), a.num) != nums.end();
        });
        int n = static_cast<int>(kept.end() - it);
        gone.insert(gone.end(), it, kept.end());
        kept.erase(it, kept.end());
        return n;
    }
    // Both directions, GROUP against LISTGROUP for every group used, and
    // every listed number readable.
    void check(const std::string &when) {
        SCOPED_TRACE(when);
        std::map<std::string, std::vector<const Art *>> by_group;
        for (const Art &a : kept) by_group[a.group].push_back(&a);
        for (const Art &a : gone) by_group[a.group];
        for (auto &[group, arts] : by_group) {
            std::string g = c->ask("group " + group);
            ASSERT_EQ(g.substr(0, 4), "211 ") << g;
            int count = atoi(g.c_str() + 4);
            int high = atoi(g.c_str() + g.find(' ', g.find(' ', 4) + 1) + 1);
            EXPECT_GE(high, top[group]) << group << ": the high mark fell below a number handed out: " << g;
            std::vector<int> nums = listed(group);
            int listed = static_cast<int>(nums.size());
            EXPECT_EQ(count, listed) << group << ": " << g;
            int unreadable = 0;
            for (int n : nums) {
                std::string r = c->ask("stat " + std::to_string(n));
                if (r.substr(0, 4) != "223 " && ++unreadable <= 5) ADD_FAILURE() << group << " lists " << n << ": " << r;
            }
            EXPECT_EQ(unreadable, 0) << group << ": listed numbers not readable";
            int missing = 0;
            for (const Art *a : arts) {
                std::string r = c->ask("stat " + std::to_string(a->num));
                bool ok = r.substr(0, 4) == "223 " && r.find(a->mid) != std::string::npos &&
                          c->ask("stat " + a->mid).substr(0, 4) == "223 ";
                if (!ok && ++missing <= 5) ADD_FAILURE() << a->mid << " (" << group << " " << a->num << ") lost: " << r;
            }
            EXPECT_EQ(missing, 0) << group << ": answered articles lost";
        }
        int back = 0;
        for (const Art &a : gone) {
            c->ask("group " + a.group);
            std::string byno = c->ask("stat " + std::to_string(a.num));
            // A copy removed from one group of a cross-post leaves the id
            // readable through the others.
            bool elsewhere = std::any_of(kept.begin(), kept.end(), [&](const Art &k) { return k.mid == a.mid; });
            std::string byid = elsewhere ? "" : c->ask("stat " + a.mid);
            if ((byno.substr(0, 4) == "223 " || byid.substr(0, 4) == "223 ") && ++back <= 5)
                ADD_FAILURE() << a.mid << " (" << a.group << " " << a.num << ") came back: " << byno << byid;
        }
        EXPECT_EQ(back, 0) << "removed articles back";
    }
};

inline const char kOneGroup[] = "VOPAL V4.0\nmisc.test 0 1 y c 0 0 0 0 0 0 1 0 0\n";
inline const char kTwoGroups[] =
    "VOPAL V4.0\nmisc.test 0 1 y c 0 0 0 0 0 0 1 0 0\nalt.test 0 1 y c 0 0 0 0 0 0 2 0 0\n";

inline std::string cancel_of(const std::string &target) {
    return "Control: cancel " + target + "\r\n";
}

// misc.test keeps its two newest articles, everything else stays.
inline const char kRules[] = "remember 7\nupto 100 groups * default 9999\nupto 100 groups misc.test maxitems 2\n";

// Feeds misc.test and alt.test for an expiry by kRules: the ids of misc.test
// but its two newest go, and so does the misc.test link of a cross-post
// whose text alt.test keeps; an old article whose Expires lies ahead stays,
// so that history still knows a low number of misc.test.
inline void feed_for_expiry(Store &st, int n) {
    std::string later = "Expires: " + testutil::gmt_date(time(nullptr) + 30 * 86400) + "\r\n";
    ASSERT_EQ(st.ihave("<keep@exp.example>", "misc.test", later).substr(0, 4), "235 ");
    ASSERT_EQ(st.ihave("<x@exp.example>", "alt.test,misc.test").substr(0, 4), "235 ");
    for (int i = 0; i < n; i++)
        ASSERT_EQ(st.ihave("<m" + std::to_string(i) + "@exp.example>", "misc.test", "", 500).substr(0, 4), "235 ");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(st.ihave("<a" + std::to_string(i) + "@exp.example>", "alt.test").substr(0, 4), "235 ");
    st.removed("<x@exp.example>", "misc.test");
    st.removed("<first@misc.test.example>");
    for (int i = 0; i < n - 2; i++) st.removed("<m" + std::to_string(i) + "@exp.example>");
}

// The process id of the n-th expire process the server spawned (from 1), -1.
inline int spawned_pid(const Store &st, int n) {
    const std::string key = "external expire process successfully spawned (pid=";
    std::string log = st.s->log();
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        at = log.find(key, at);
        if (at == std::string::npos) return -1;
        at += key.size();
    }
    return atoi(log.c_str() + at);
}

inline int wait_spawned(const Store &st, int n) {
    for (int i = 0; i < 1500; i++) {
        int pid = spawned_pid(st, n);
        if (pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A child process of pid, -1 when it has none.
inline int child_of(int pid) {
    std::error_code ec;
    for (auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string kids = testutil::read_file(t.path().string() + "/children");
        if (!kids.empty()) return atoi(kids.c_str());
    }
    return -1;
}

// Kills the process with -9 and waits until it has ended (a zombie has): a
// process the kernel has not yet scheduled still runs for its parent.
inline bool kill_and_wait(int pid, int seconds) {
    kill(pid, SIGKILL);
    for (int i = 0; i < seconds * 100; i++) {
        std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// After an expire request with SPAWN_EXPIRE: kills the expire process with
// -9 at the command cmd that it hands the writer. The writer is held
// (SIGSTOP) from the moment the process is spawned, so that each command
// waits in tellmast.dat, and let go for each command before; at cmd the
// expire process dies before the writer takes the command up or, with
// taken, just after. The writer runs again on return; false on time-out.
inline bool kill_expire_at(const Store &st, const std::string &cmd, bool taken, int seconds) {
    std::string path = st.s->dir.file("work/tellmast.dat");
    int pid = -1;
    for (int i = 0; i < seconds * 1000 && pid < 0; i++) {
        pid = child_of(st.s->pid);
        if (pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pid < 0) return false;
    kill(st.s->pid, SIGSTOP);
    auto wait_file = [&](bool there) {
        for (int i = 0; i < seconds * 1000; i++) {
            if ((access(path.c_str(), F_OK) == 0) == there) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    bool found = false;
    while (!found && wait_file(true)) {
        found = testutil::read_file(path).rfind(cmd, 0) == 0;
        if (found && !taken) kill(pid, SIGKILL);
        kill(st.s->pid, SIGCONT);
        if (!wait_file(false)) break;
        if (found)
            kill(pid, SIGKILL);
        else
            kill(st.s->pid, SIGSTOP);
    }
    kill(st.s->pid, SIGCONT);
    return found;
}

// Holds the writer (SIGSTOP) from the moment it has an expire process and
// lets it carry out that process's commands one at a time, until the one it
// has been given begins with cmd: true with the writer stopped and that
// command not yet carried out.
inline bool hold_writer_before(const Store &st, const char *cmd) {
    std::string tell = st.s->dir.file("work/tellmast.dat");
    for (int i = 0; i < 60000 && child_of(st.s->pid) < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto wait_gone = [&] {
        for (int i = 0; i < 60000 && access(tell.c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    kill(st.s->pid, SIGSTOP);
    for (int i = 0; i < 60000; i++) {
        if (access(tell.c_str(), F_OK) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (testutil::read_file(tell).rfind(cmd, 0) == 0) return true;
        kill(st.s->pid, SIGCONT);
        wait_gone();
        kill(st.s->pid, SIGSTOP);
    }
    kill(st.s->pid, SIGCONT);
    return false;
}

inline bool expire_log_has(const Store &st, const std::string &text, int seconds) {
    for (int i = 0; i < seconds * 500; i++) {
        if (testutil::read_file(st.s->dir.file("log/expire.log")).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace e2e
