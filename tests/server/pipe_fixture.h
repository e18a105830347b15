// pipe_fixture.h: a temporary configuration, work, log, history and spool
// area for the tests of the acceptance pipeline, the head rewrite and the
// transit commands, with a small group table, the real history, the log
// captured, and helpers that build articles.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/str.h"
#include "server/auth/auth.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/intake/pipe.h"
#include "server/proc/proc.h"
#include "server/overview/item.h"
#include "tests/server/feedout_fixture.h"
#include "tests/server/peer_fixture.h"
#include "server/rules/rules.h"
#include "tests/server/filter_prog.h"
#include "server/fetch/suck.h"
#include "tests/testutil.h"

class PipeTest : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::string dir = tmp.path;
    int saved_err = -1;
    String art = nullptr;

    void SetUp() override {
        for (const char *d : {"/work", "/log", "/hist", "/spool"}) mkdir((dir + d).c_str(), 0755);
        settings({});
        fflush(stderr);
        saved_err = dup(2);
        FILE *cap = fopen((dir + "/stderr.txt").c_str(), "w");
        dup2(fileno(cap), 2);
        fclose(cap);
        debug_lvl_set(D_DEBUG);
        debug_str_set("item");
        xtime_now = time(nullptr);
        db_malloc_groups();
        group_read();
        for (const char *g : {"misc.test", "alt.test", "comp.test", "news.answers", "control",
                              "control.cancel"})
            add_group(g);
        add_group("refused.test");
        hist_init();
        db_init();
        init_xover();
        wcache_init();
        group_save_changes();  // as a started server has it: the table in active.dat
        testutil::write_file(dir + "/access.conf",
                             "10.0.0.1:rpi:::*\n10.0.0.2:rp:::*\n10.0.0.3:rpi:::alt.*\n");
        access_read();
        feeds(kFeeds);
        art = str_new();
    }
    void TearDown() override {
        filter_close();
        str_free(art);
        db_exit();
        hist_close();
        fflush(stderr);
        if (saved_err >= 0) dup2(saved_err, 2);
    }

    // The local site takes everything but refused.*; one peer is fed it all.
    static constexpr const char *kFeeds = "site me\n\tgroups *,!refused.*\n\nsite peer.example\n\tgroups *\n";
    // The same with a spam-filter reject word that every article holds.
    static constexpr const char *kSpamEverywhere =
        "site me\n\tgroups *,!refused.*\n\treject hash message-id\n\nsite peer.example\n\tgroups *\n";
    void feeds(const std::string &text) {
        testutil::write_file(dir + "/newsfeeds.conf", text);
        feed_clear();
        feed_load();
    }
    // What the fan-out queued for the peer since the last fed_clear, one
    // "queue 1 <msgid> <groupnum>" per queue line.
    size_t fed_from = 0;
    std::vector<std::string> fed() const {
        std::vector<std::string> lines = queue_lines("peer.example"), out;
        for (size_t i = fed_from; i < lines.size(); i++) out.push_back("queue 1 " + lines[i]);
        return out;
    }
    void fed_clear() { fed_from = queue_lines("peer.example").size(); }

    // Rewrites the settings file with the directories and the extra lines.
    void settings(const std::vector<std::string> &extra) {
        std::ofstream f(dir + "/vopal.conf");
        f << "CONFIG " << dir << "\nWORKAREA " << dir << "/work\nLOGDIR " << dir
          << "/log\nHISTORY " << dir << "/hist\nSPOOL " << dir
          << "/spool\nDISKSPACE 100\nMAX_GROUPS 2000\nMYNAME news.local\nNODNS true\nLOGLVL debug\nDEBUG item\n";
        for (auto &l : extra) f << l << "\n";
        f.close();
        config_set_path((dir + "/vopal.conf").c_str());
        config_load();
        emsg_set_process(0, 0);  // the log files of this test's LOGDIR
    }
    // A group whose first article gets number 2 (numbers start there).
    // It keeps an overview file, as a group readers use does.
    static int add_group(const std::string &name, char flag = 'y') {
        int g = group_add((name + " 1 2 " + flag).c_str());
        if (g >= 0) group_setxover(g, 0);
        return g;
    }

    std::string logs() const {
        emsg_flush();
        fflush(stderr);
        return testutil::read_file(dir + "/stderr.txt") + testutil::read_file(dir + "/log/vopal.log") +
               testutil::read_file(dir + "/log/vopal.in");
    }
    bool logged(const std::string &text) const { return logs().find(text) != std::string::npos; }

    // An article: head lines (CR LF added to each), an empty line and a body.
    static std::string article(const std::vector<std::string> &head, const std::string &body = "Body line.\r\n") {
        std::string a;
        for (auto &h : head) a += h + "\r\n";
        return a + "\r\n" + body;
    }
    // A plain article for the groups, dated now.
    static std::string simple(const std::string &mid, const std::string &groups,
                              const std::string &extra = "") {
        std::vector<std::string> head = {"Path: upstream.example!poster", "From: a@b.example",
                                         "Newsgroups: " + groups, "Subject: test",
                                         "Message-ID: " + mid, "Date: " + now_date()};
        if (!extra.empty()) head.push_back(extra);
        return article(head);
    }
    // An article of exactly size bytes (the body padded with x).
    static std::string sized(const std::string &mid, const std::string &groups, size_t size) {
        std::string a = simple(mid, groups);
        if (a.size() + 2 < size) a += std::string(size - a.size() - 2, 'x') + "\r\n";
        return a;
    }
    static std::string now_date() { return testutil::now_date(); }
    static std::string date_days(double days) {
        return testutil::gmt_date(time(nullptr) + static_cast<time_t>(days * 86400));
    }

    String str(const std::string &text) {
        str_copys(art, text.data(), static_cast<int>(text.size()));
        return art;
    }
    std::string text() const { return std::string(str_s(art), str_len(art)); }
    int suck(const std::string &text) { return item_suck(str(text)); }
    static bool known(const std::string &mid) { return hist_exists(mid.c_str()) != nullptr; }
    static std::string hist_groups(const std::string &mid) {
        const char *line = hist_exists(mid.c_str());
        if (!line) return "<none>";
        std::string l = line;
        size_t t2 = l.find('\t', l.find('\t') + 1);
        std::string g = t2 == std::string::npos ? "" : l.substr(t2 + 1);
        while (!g.empty() && (g.back() == '\n' || g.back() == '\r')) g.pop_back();
        return g;
    }
    // The article stored under (group, number), "" when there is none.
    static std::string stored(const std::string &group, int num) {
        int g = group_find(group.c_str());
        String h = g < 0 ? nullptr : db_get_head(g, num);
        if (!h) return "";
        std::string out(str_s(h), str_len(h));
        out += "\r\n";
        for (int off = 0, next = 0; off >= 0; off = next) {
            String b = db_get_body(g, num, off, 20000, &next);
            if (!b) break;
            out.append(str_s(b), str_len(b));
        }
        return out;
    }
    // The article stored last in the group (at its high mark).
    static std::string newest(const std::string &group) {
        return stored(group, group_getend(group_find(group.c_str())));
    }
    // The overview line of (group, number) in the group's overview file.
    static std::string overview(const std::string &group, int num) {
        wcache_write_all();
        String l = item_xover_read(group_find(group.c_str()), num, 0);
        return l ? std::string(str_s(l), str_len(l)) : "";
    }
    // A disk that takes no more bytes (the file-size limit at the current
    // write bucket's size) until the end of the scope; the guard then
    // measures again, since the store's failed write paused the intake.
    struct FullDisk {
        rlimit old{};
        explicit FullDisk(const std::string &dir) {
            signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &old);
            struct stat st {};
            stat((dir + "/spool/db_0.itm").c_str(), &st);
            rlimit lim = old;
            lim.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        ~FullDisk() {
            setrlimit(RLIMIT_FSIZE, &old);
            lib_recheck_space();
        }
    };
    // Copies in the store over every group of the table.
    static int copies() {
        int n = 0;
        for (int g = 0; g < group_n(); g++)
            for (int num = 2; num <= group_getend(g); num++)
                if (db_get_head(g, num)) n++;
        return n;
    }
    static std::string head_of(const std::string &a) { return a.substr(0, a.find("\r\n\r\n") + 2); }
    // Text with its CR LF line ends as LF.
    static std::string lf_ends(std::string text) {
        for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at++)
            text.replace(at, 2, "\n");
        return text;
    }
    // LF lines as a peer sends them: CR LF ends, a leading dot doubled.
    static std::string wire_form(const std::string &lf) {
        std::string out;
        for (size_t at = 0; at < lf.size();) {
            size_t nl = lf.find('\n', at);
            if (nl == std::string::npos) nl = lf.size();
            if (lf[at] == '.') out += '.';
            out += lf.substr(at, nl - at) + "\r\n";
            at = nl + 1;
        }
        return out;
    }
    // An empty history: articles offered again are stored again instead of
    // being refused as duplicates.
    void forget_history() {
        hist_close();
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir + "/hist", ec))
            std::filesystem::remove_all(e.path(), ec);
        ASSERT_EQ(hist_init(), 1);
    }
    // Reads the rnews batches of SUCK_UUCP in (they must hold the articles
    // kept, of the group, in order) and expects each stored again byte for
    // byte, but for what this server writes into every article it takes:
    // its name in front of the Path and its own numbers in the Xref.
    void expect_import_gives(const std::vector<std::string> &kept, const std::string &group) {
        forget_history();
        int end = group_getend(group_find(group.c_str()));
        uucp_import_init();
        uucp_suckx();
        EXPECT_FALSE(logged("uucp.bug")) << logs();
        for (size_t i = 0; i < kept.size(); i++) {
            int num = end + 1 + static_cast<int>(i);
            std::string want = kept[i];
            size_t path = want.find("\r\nPath: ");
            if (path != std::string::npos) want.insert(path + strlen("\r\nPath: "), "news.local!");
            size_t xref = want.find("\r\nXref: ");
            if (xref != std::string::npos) {
                size_t from = xref + strlen("\r\nXref: ");
                want.replace(from, want.find("\r\n", from) - from,
                             "news.local " + group + ":" + std::to_string(num));
            }
            EXPECT_EQ(stored(group, num), want) << i;
        }
    }
};

// A feeding peer on the fixture's settings; access.conf of the fixture:
// 10.0.0.1 may feed, 10.0.0.2 may only read and post, 10.0.0.3 may feed and
// post to alt.* only.
struct FeedPeer : PeerLink {
    explicit FeedPeer(const char *from = "10.0.0.1") : PeerLink(from) {}
    ~FeedPeer() {
        if (ch >= 0 && chan_isopen(ch)) nntp_doclose(ch);
    }
    // Sends in pieces, as a socket would deliver a long transfer.
    void send_all(const std::string &bytes) {
        for (size_t off = 0; off < bytes.size(); off += 16384) {
            send(bytes.substr(off, 16384));
            for (int i = 0; i < 1000 && chan_isopen(ch); i++) {
                pollfd p{fd[0], POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) break;
                channel_read(ch);
            }
        }
    }
    // An article's lines and the final "." line.
    std::string send_article(const std::string &a) {
        send_all(a + ".\r\n");
        return replies();
    }
    std::string host() const { return chan_getipname(ch); }
};
