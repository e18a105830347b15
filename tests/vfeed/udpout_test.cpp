// Tests of vfeed's UDP sender: the wire text, the packets as a receiver on
// 127.0.0.1 gets them, and the pacing figures.

#include "vfeed/udpout.h"

#include <gtest/gtest.h>
#include <md5.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/vfeed/link_env.h"
#include "vfeed/udppkt.h"

using namespace vfeed;

using feedtest::FeedEnv;

namespace {

// A UDP site aimed at a receiving socket of the test.
struct UdpEnv : FeedEnv {
    int rx = -1;
    FSITE *site = nullptr;
    Flink *link = nullptr;
    // The receiving socket comes first: bound to port 0 it gets a free port from the kernel, and
    // getsockname reads that port back for the site's "to" line. The configuration must be on disk
    // before feeds_load reads it, and link is set only after feeds_idle_open. feed_extra is
    // appended as whole lines, so it has to end in a line end of its own.
    explicit UdpEnv(const std::string &feed_extra = "", const std::string &speed = "100000000") {
        rx = tcp_create_udp("127.0.0.1", 0, "", 0);
        int size = 4 << 20;
        // Asks for 4 MB so that a burst, such as the 255 packets of 1000 bytes below, can wait in
        // the socket while the reader thread falls behind. UDP drops what does not fit.
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len);
        testutil::write_file(config + "/newsfeeds.conf",
                             "site udp.peer\ntype vfeed\nbind 127.0.0.1\nto 127.0.0.1:" +
                                 std::to_string(ntohs(a.sin_port)) + "\nudp_speed " + speed + "\n" +
                                 feed_extra);
        feeds_load();
        site = feeds_site(0);
        vfeed_settick(time(nullptr));
        feeds_idle_open();
        link = site->links;
        copy_data("db_5.itm", spool + "/db_5.itm");
    }
    ~UdpEnv() {
        close(rx);
        feeds_exit();
    }
    // Sends text (stored form) and collects up to want datagrams.
    std::vector<std::string> send(const std::string &text, size_t want) {
        std::vector<std::string> got;
        // The reader runs beside udp_send and stops at want datagrams or after two seconds of
        // silence. A test that expects nothing therefore passes want 1 and waits those two
        // seconds.
        std::thread reader([&] {
            // The 100 spare bytes let a packet above the maximum show its excess length, where
            // recv would otherwise cut it to the buffer.
            char buf[UDP_PACKET_MAX + 100];
            pollfd p{rx, POLLIN, 0};
            while (got.size() < want && poll(&p, 1, 2000) == 1) {
                ssize_t n = recv(rx, buf, sizeof buf, 0);
                if (n > 0) got.emplace_back(buf, (size_t)n);
            }
        });
        udp_send(link, text.data(), (int)text.size());
        // got is filled by the thread without a lock, so it may be read only after the join.
        reader.join();
        return got;
    }
};

std::string md5_of(const std::string &text) {
    unsigned char d[UDP_DIGEST_LEN];
    fill_in_hash(d, text.data(), (int)text.size());
    return std::string(reinterpret_cast<char *>(d), UDP_DIGEST_LEN);
}

// The same digest taken straight from the MD5 library, as a check independent of fill_in_hash.
std::string md5_libmd(const std::string &text) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5Final(d, &c);
    return std::string(reinterpret_cast<char *>(d), MD5_DIGEST_LENGTH);
}

// A stored text of lines of 9 characters whose wire form is exactly n bytes.
std::string stored_of(int n) {
    // Whole lines are added while more than 10 bytes are still wanted, and the last line takes the
    // rest. For n = 8000 the loop stops at 7990 and adds nine z and a line end; for 8001 it stops
    // at 8000 and adds a bare line end. No line starts with a dot, so the wire form differs from
    // the stored one only in its line ends.
    std::string s;
    while ((int)s.size() + 10 < n) s += "abcdefghi\n";
    s += std::string((size_t)(n - (int)s.size() - 1), 'z') + "\n";
    std::string stored;
    for (char c : s) stored += c == '\n' ? "\r\n" : std::string(1, c);
    return stored;
}

int length_of(const std::string &pkt) {
    return udp_len_get(reinterpret_cast<const unsigned char *>(pkt.data()));
}

}  // namespace

TEST(VfUdp, WireTextUndoesTransmissionForm) {
    FeedEnv env;
    struct Case {
        const char *why, *stored, *wire;
    };
    const Case kCases[] = {
        {"line ends", "a\r\nb\r\n", "a\nb\n"},
        {"doubled dot", "x\r\n..dot\r\n", "x\n.dot\n"},
        {"only one dot goes", "x\r\n...\r\n", "x\n..\n"},
        {"a lone CR stays", "a\rb\r\n", "a\rb\n"},
        {"a dot not at a line start stays", "a..b\r\n", "a..b\n"},
    };
    for (const Case &c : kCases) {
        int len = (int)strlen(c.stored);
        const char *wire = undot_stuff(c.stored, &len);
        ASSERT_NE(wire, nullptr) << c.why;
        EXPECT_EQ(std::string(wire, (size_t)len), c.wire) << c.why;
    }
    // The text holds no line end and no dot, so nothing in it can shrink on the way to the wire
    // form.
    std::string huge(1009998, 'h');
    int len = (int)huge.size();
    EXPECT_EQ(undot_stuff(huge.data(), &len), nullptr)
        << "a text that fills the buffer is not sent";
}

TEST(VfUdp, WholeArticleFitsOnePacket) {
    UdpEnv env;
    ASSERT_TRUE(env.link && chan_isopen(env.link->chan));
    std::string stored = stored_of(8000);
    auto got = env.send(stored, 1);
    ASSERT_EQ(got.size(), 1u);
    // A small packet has 3 bytes ahead of the text and no digest: 3 + 8000 = 8003.
    EXPECT_EQ(got[0].size(), 8003u);
    EXPECT_EQ(got[0][0], UDP_SMALL);
    EXPECT_EQ(length_of(got[0]), 8000);
    EXPECT_EQ(env.site->nok, 1);
    EXPECT_EQ(env.site->nbytes, 8000);
    EXPECT_STREQ(env.site->reason, "Sent Message Ok");
}

TEST(VfUdp, LongerArticleGoesInDigestedParts) {
    UdpEnv env;
    std::string stored = stored_of(8001);
    int len = (int)stored.size();
    std::string wire = undot_stuff(stored.data(), &len);
    auto got = env.send(stored, 2);
    ASSERT_EQ(got.size(), 2u);
    // One byte more than fits whole changes the form. Each part has 21 bytes ahead of its data,
    // and the first is filled to 8000 bytes in all, so it carries 7979 and leaves 8001 - 7979 = 22
    // for the second.
    EXPECT_EQ(got[0].size(), 21u + 7979u);
    EXPECT_EQ(got[1].size(), 21u + 22u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got[i][0], UDP_LARGE);
        EXPECT_EQ(got[i].substr(UDP_DIGEST_AT, UDP_DIGEST_LEN), md5_libmd(wire))
            << "the wire text's MD5";
        EXPECT_EQ(got[i][UDP_PART_AT], i + 1);
        EXPECT_EQ(got[i][UDP_NPART_AT], 2);
    }
    EXPECT_EQ(got[0].substr(21) + got[1].substr(21), wire);
    EXPECT_EQ(md5_of(wire), md5_libmd(wire));
}

TEST(VfUdp, AtMost255Parts) {
    UdpEnv env("udp_packet 1000\n");
    // A packet of 1000 bytes less the 21 ahead of the data carries 979, so 255 parts hold 255 *
    // 979 = 249645 bytes. The part number is one byte, hence the unsigned cast below: 255 in a
    // signed char would compare as -1.
    auto got = env.send(stored_of(255 * 979), 255);
    ASSERT_EQ(got.size(), 255u);
    EXPECT_EQ(got[254].size(), 1000u) << "each part carries 979 bytes";
    EXPECT_EQ((unsigned char)got[254][UDP_PART_AT], 255);
    // One byte more would need part 256. The article is then given up before its first packet, not
    // cut short.
    got = env.send(stored_of(255 * 979 + 1), 1);
    EXPECT_TRUE(got.empty());
    EXPECT_NE(env.log().find("Could not send article 249646 bytes via udp"), std::string::npos);
}

TEST(VfUdp, PacketsLeaveNoRoomForData) {
    UdpEnv env("udp_packet 21\n");
    auto got = env.send(stored_of(30), 1);
    EXPECT_TRUE(got.empty()) << "a udp_packet of 21 leaves no room for part data";
    EXPECT_NE(env.log().find("Could not send article 30 bytes via udp"), std::string::npos);
}

TEST(VfUdp, DelayFollowsSpeedAndPacketSize) {
    struct Case {
        int speed;
        const char *packet;
        int want;
    };
    // The wanted figure is 1000 times the packet size over the speed, with 8000 as the size when
    // none is set: 8000 * 1000 / 16000 = 500. At speed 8000001 the quotient lies just below 1 and
    // the delay is still 1.
    const Case kCases[] = {
        {8000, "", 1000},
        {16000, "", 500},
        {8000001, "", 1},
        {1000, "udp_packet 1400\n", 1400},
    };
    for (const Case &c : kCases) {
        UdpEnv env(c.packet, std::to_string(c.speed));
        EXPECT_EQ(udp_delay(env.site), c.want) << c.speed;
    }
}

TEST(VfUdp, SendsQueuedArticlesOneAtATime) {
    UdpEnv env;
    testutil::write_file(env.work + "/udp_peer.vfeed",
                         "<gone@t> g:1:77:0:169:0:0\n"
                         "<first@example.test> test.one:101:5:0:169:0:0\n"
                         "<dots@example.test> test.one:102:5:169:183:0:0\n");
    feeds_scan(env.site);
    std::vector<std::string> got;
    std::thread reader([&] {
        char buf[UDP_PACKET_MAX];
        pollfd p{env.rx, POLLIN, 0};
        while (got.size() < 1 && poll(&p, 1, 2000) == 1)
            got.emplace_back(buf, (size_t)recv(env.rx, buf, sizeof buf, 0));
    });
    udp_idle_one(env.site);
    reader.join();
    ASSERT_EQ(got.size(), 1u) << "the unreadable entry is skipped, the next one sent";
    // The blank line after the header is a bare "\n\n", so the queued article also goes out in
    // wire form.
    EXPECT_NE(got[0].find("Message-ID: <first@example.test>\n\nline one\n"), std::string::npos);
    EXPECT_EQ(env.site->nok, 1);
    EXPECT_EQ(env.site->ndel, 0) << "skipped silently";
    EXPECT_EQ(env.link->nque, 0) << "a UDP link never queues";
}
