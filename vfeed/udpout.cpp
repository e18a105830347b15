// udpout.cpp: vfeed's UDP sender.
// Owns the packet buffer, the work buffer of the wire text, the delay
// between packets (set by the site being served) and the time of the last
// packet, which all UDP sites share.
//
// Before touching this file:
// - The packet layout is udppkt.h; the digest covers the wire text, not
//   the stored text.
// - Sending blocks the loop: every packet waits for its pacing slot (at
//   most 2 seconds) and the socket is blocking while it is written.
// - A udp_packet of 21 or less leaves no room for part data: an article
//   longer than udp_packet is then not sent at all.

#include "vfeed/udpout.h"

#include <md5.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vfeed/chan.h"
#include "vfeed/feeds.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/que.h"
#include "vfeed/tcplib.h"
#include "vfeed/udppkt.h"

namespace vfeed {

namespace {

constexpr int kPaceMaxMs = 2000;  // the longest a single packet waits for its slot
constexpr int kUdpNap = 5;        // ms the UDP link callbacks sleep
constexpr int kDrainMax = 100;    // datagrams or errors drained per read callback

unsigned char packet[UDP_PACKET_MAX];
char *work;
int worksize;
int delay_ms = 1;
long long last_packet;
bool paced;

void write_blocking(Flink *l) {
    if (chan_isopen(l->chan)) tcp_setblockraw(l->chan->sk, 1);
}

int send_packet(Flink *l, int size) {
    return chan_write(l->chan, reinterpret_cast<const char *>(packet), size);
}

}  // namespace

void udp_idle() {
    for (int i = 0; i < feeds_count(); i++) {
        FSITE *s = feeds_site(i);
        if (!s->isudp) continue;
        feeds_context(s, 0);
        udp_idle_one(s);
        feeds_context(nullptr, 0);
    }
}

int udp_delay(FSITE *s) {
    if (s->udp_speed <= 0) return 1;
    long long d = (long long)feeds_udp_packet() * 1000 / s->udp_speed;
    return d < 1 ? 1 : (int)d;
}

void udp_idle_one(FSITE *s) {
    Flink *l = s->links;
    if (!l || !s->isudp || !l->chan || !chan_isopen(l->chan)) return;
    int d = udp_delay(s);
    for (;;) {
        QUE *q = link_next(l);
        if (!q) return;
        int got = 0, total = 0;
        const char *text = que_get(q, 0, &got, &total);
        if (!text) {
            que_free(q);
            continue;
        }
        // Half the delay, but never 0, which would mean the loop's full 3 s.
        tcp_nextwait(d / 2 > 1 ? d / 2 : 1);
        delay_ms = d;
        udp_send(l, text, got);
        que_free(q);
        return;
    }
}

char *undot_stuff(const char *text, int *len) {
    if (!work) {
        worksize = que_bufsize();
        work = static_cast<char *>(malloc((size_t)worksize));
        if (!work) return nullptr;
    }
    int n = *len, o = 0;
    for (int i = 0; i < n; i++) {
        char c = text[i];
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') continue;
        work[o++] = c;
        if (o >= worksize - 2) return nullptr;
        if (c == '\n' && i + 1 < n && text[i + 1] == '.') i++;
    }
    work[o] = 0;
    *len = o;
    return work;
}

void udp_send(Flink *l, const char *text, int len) {
    FSITE *s = l->feed;
    int n = len;
    char *wire = undot_stuff(text, &n);
    if (!wire) {
        emsg("udp: Message too big after dot stuffing\n");
        return;
    }
    if (n > feeds_udp_packet())
        udp_send_large(l, wire, n);
    else
        udp_send_small(l, wire, n);
    s->nok++;
    ncpy(s->reason, "Sent Message Ok", REASON_MAX - 1);
    s->nbytes += n;
}

void udp_send_small(Flink *l, const char *text, int len) {
    packet[0] = UDP_SMALL;
    udp_len_set(packet, len);
    memcpy(packet + UDP_SMALL_HEAD, text, (size_t)len);
    write_blocking(l);
    send_limit(delay_ms);
    if (send_packet(l, len + UDP_SMALL_HEAD) <= 0)
        emsg("udp_send_small failed (%d bytes)\n", len + UDP_SMALL_HEAD);
}

void udp_send_large(Flink *l, const char *text, int len) {
    int per = feeds_udp_packet() - UDP_LARGE_HEAD;
    int rem = 0, further = 0;
    if (per > 0) mydiv(len - 1, per, &rem, &further);
    if (per <= 0 || further + 1 > UDP_PARTS_MAX) {
        emsg("Could not send article %d bytes via udp\n", len);
        return;
    }
    packet[0] = UDP_LARGE;
    fill_in_hash(packet + UDP_DIGEST_AT, text, len);
    packet[UDP_NPART_AT] = (unsigned char)(further + 1);
    int at = 0;
    for (int part = 1; at < len; part++) {
        int dl = len - at < per ? len - at : per;
        udp_len_set(packet, dl);
        memcpy(packet + UDP_LARGE_HEAD, text + at, (size_t)dl);
        packet[UDP_PART_AT] = (unsigned char)part;
        send_limit(delay_ms);
        write_blocking(l);
        if (send_packet(l, UDP_LARGE_HEAD + dl) <= 0) {
            emsg("udp_send_large failed %d bytes\n", UDP_LARGE_HEAD + dl);
            return;
        }
        at += dl;
    }
}

void fill_in_hash(unsigned char *digest, const char *text, int len) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t *>(text), (size_t)len);
    MD5Final(digest, &ctx);
}

void mydiv(int n, int block, int *rem, int *quot) {
    *rem = n % block;
    *quot = n / block;
}

void send_limit(int ms) {
    long long now = lib_msec();
    if (!paced) {
        paced = true;
        last_packet = now;
    }
    long long since = now - last_packet;
    last_packet = now;
    if (since >= ms) return;
    long long wait = ms - since;
    lib_msleep((int)(wait < kPaceMaxMs ? wait : kPaceMaxMs));
}

void feeds_read_udp(FCHAN *chan, void *) {
    imsg("feeds_read_udp\n");
    // A receiver that is not listening answers with an ICMP error, which
    // keeps the socket readable until it is taken: take it (and any stray
    // datagram), so the loop can time out and the sender runs again.
    char scratch[UDP_PACKET_MAX];
    for (int i = 0; i < kDrainMax && chan->sk != -1; i++)
        if (recv(chan->sk, scratch, sizeof scratch, MSG_DONTWAIT) < 0 && errno == EAGAIN) break;
    lib_msleep(kUdpNap);
}

void feeds_write_udp(FCHAN *, void *) {
    imsg("feeds_write_udp\n");
    lib_msleep(kUdpNap);
}

}  // namespace vfeed
