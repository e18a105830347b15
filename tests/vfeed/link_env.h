// link_env.h: one vfeed site with one link whose channel is one end of a
// socketpair; the test plays the peer on the other end and drives the
// link's read and write callbacks itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/vfeed/feed_env.h"
#include "vfeed/chan.h"
#include "vfeed/feeds.h"
#include "vfeed/nntpout.h"
#include "vfeed/que.h"
#include "vfeed/tcplib.h"
#include "vfeed/vfeed.h"

namespace feedtest {

using namespace vfeed;

struct LinkEnv : FeedEnv {
    FSITE *site = nullptr;
    Flink *link = nullptr;
    int peer = -1;

    explicit LinkEnv(const std::string &extra = "") : FeedEnv(extra) {
        vfeed_settick(time(nullptr));
        testutil::write_file(config + "/newsfeeds.conf",
                             "site peer.example\ntype vfeed\nto 127.0.0.1:9\n");
        feeds_load();
        site = feeds_site(0);
        copy_data("db_5.itm", spool + "/db_5.itm");
        link = link_new(site, 0);
        connect();
    }
    ~LinkEnv() {
        if (peer >= 0) close(peer);
        feeds_exit();
    }

    // A fresh connection on the link, as feeds_idle_open makes one.
    void connect() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        tcp_setblockraw(sv[0], 0);
        tcp_setblockraw(sv[1], 0);
        if (!link->chan) link->chan = chan_new();
        link->chan->sk = (int16_t)sv[0];
        chan_setread(link->chan, feeds_read, link);
        chan_setwrite(link->chan, feeds_write, link);
        if (peer >= 0) close(peer);
        peer = sv[1];
        link->state = F_OPEN;
        link->stream = 0;
    }

    std::string sendfile() const { return work + "/peer_example.send"; }
    std::string workfile() const { return work + "/peer_example.vfeed"; }

    // The work file: lines of queue entries; opened as the ten-second run does.
    void queue(const std::string &lines) {
        testutil::write_file(workfile(), lines);
        feeds_scan(site);
    }
    // n entries of the fixture's first article, message-ids <n0@t> ...
    static std::string entries(int n, int from = 0) {
        std::string s;
        for (int i = from; i < from + n; i++)
            s += "<n" + std::to_string(i) + "@t> test.one:1:5:0:169:0:0\n";
        return s;
    }

    // The peer says a line; the link reads it.
    void say(const std::string &line) {
        std::string l = line + "\r\n";
        ::send(peer, l.data(), l.size(), MSG_NOSIGNAL);
        feeds_read(link->chan, link);
    }
    // One write event of the link, when it is waiting to write.
    void write_event() {
        if (chan_isopen(link->chan) && link->chan->sending) feeds_write(link->chan, link);
    }
    // What the peer has received so far.
    std::string heard() {
        std::string got;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
        return got;
    }
    // Write events until the link has nothing more to write; what the peer heard.
    std::string flush() {
        for (int i = 0; i < 50 && chan_isopen(link->chan) && link->chan->sending; i++)
            write_event();
        return heard();
    }
    // Greeting and MODE STREAM answer: the link then offers what is queued.
    std::string open_link(const char *mode_answer = "203 streaming ok") {
        say("200 peer ready");
        say(mode_answer);
        return flush();
    }
};

}  // namespace feedtest
