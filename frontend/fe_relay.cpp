// fe_relay.cpp: the pair table, the relay loops and the acceptance of clients.
// Before touching this file:
// - A direction with data waiting in its overflow buffer is never read from
//   until the buffer is empty, and a side is read only when nothing waits
//   towards the other side, so a pair holds at most one 64001-byte buffer
//   per direction.
// - The client is not read until the "xvrealip2" line has gone to the server:
//   bytes the server took before that line would run under the front end's
//   own address and rights.
// - The server's first greeting (200..298) is swallowed; the client sees the
//   greeting that the server sends in answer to "xvrealip2".
// - Sockets close with linger off, so no close ever blocks the loop.
// - Each loop waits with an epoll instance of its own, level-triggered, with
//   each socket of its pairs registered for what the pair's state asks
//   (interest()); every change of that state is followed by interest() on
//   the pair. A hang-up is reported whatever was asked, so a side that hangs
//   up while its data still waits for the other side is left out of the
//   wait until that data has gone.
// - Loops and threads: loop 0 is the main thread's (nntp_pass): the
//   listening sockets, accepting, routing, the limits and the idle work of
//   fe_procs.h. With relay threads started (nntp_start_relays), each has a
//   loop of its own, and every accepted pair is handed to the one with the
//   fewest pairs: the main thread puts it on the loop's hand-over list
//   (guarded by the loop's mutex), then registers its sockets in the loop's
//   epoll instance; the thread takes the list before it touches a pair it
//   does not own yet, and from then on only it touches the pair's sockets,
//   buffers and events. Without relay threads loop 0 relays every pair.
// - Descriptors are few (the table holds 2048, two per pair): one epoll
//   instance per thread, and three eventfds shared by all: ctl wakes every
//   thread for a stop or park request, resume lets parked threads go on,
//   park_ack counts the parked ones. The requests themselves are atomics,
//   so that what the main thread changed while they were parked is theirs
//   to see once they go on.
// - tab_mx guards the slots: taking one (nntp_getchan), the open sockets
//   (chan, chan_out, which the counts and the per-address limit read) and
//   giving one back. A pair closed while its loop works through a batch of
//   events keeps its slot until the batch is done, so that no event of the
//   batch left for its old sockets reaches a new pair in the same slot.
// - Out of descriptors: an accepted client never takes one of the last
//   kFdReserve, which stay for its link to a server process and the front
//   end's own files (its log, the control password read for each pair, the
//   master link, a process start's pipe). When the next descriptor would be
//   one of them, or an accept fails for want of descriptors, accepting rests
//   for kRestMs with the listeners out of loop 0's wait (a queue that cannot
//   be taken from would wake every wait at once), the clients wait in the
//   listen queue, and the condition is logged once a minute at most.
// - A relay thread blocks the asynchronous signals: they reach the main
//   thread, whose wait they cut short. The fork at the connection limit
//   parks every relay thread between batches (nntp_fork_prepare), so that
//   each pair's bytes are in its sockets or its buffers and no lock is held.
#include "frontend/fe_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/fe_conf.h"
#include "frontend/fe_procs.h"
#include "frontend/fe_route.h"
#include "lib/clock.h"
#include "lib/scarce.h"

namespace vmulti {

namespace {
constexpr int kBigDefault = 64000;   // relay block size when OUT_SIZE gives none
constexpr int kPanicAt = 4092;       // slots past which the table is nearly full
constexpr int kMaxListen = 100;      // extra listening sockets
// The listen backlog: the kernel cuts it to the system's largest
// (somaxconn), so that a burst of clients waits in the queue; past a short
// one their handshakes complete against a full queue and they are never seen.
constexpr int kBacklog = 65535;
constexpr int kDtableMax = 2048;     // descriptors the loop serves
constexpr int kFeedRcv = 32000;      // receive buffer of feed clients
constexpr int kSockBuf = 65535;      // send and receive buffers of relayed sockets
constexpr int kServerReads = 10;     // reads from a server per pair and pass
constexpr int kDnsEntries = 400;
constexpr int kDnsGood = 604799;     // seconds a resolved name stays cached
// Descriptors accepted clients leave free: a pair's server link, the password
// file, the log's rotation, the master link, a start's pipe (tuning).
constexpr int kFdReserve = 16;
// Accepting rests this long when short of them: a check costs a few system
// calls, so ten a second cost nothing and serve new clients soon after
// descriptors come free (tuning).
constexpr int kRestMs = 100;
constexpr int kShortReportEvery = 60;  // seconds between reports of the shortage

struct Pair {
    int chan = -1, chan_out = -1;
    sockaddr_in sin{};
    char ipnum[40] = "";
    int sent_ip = 0;
    std::vector<char> data1, data2;  // waiting towards the server, towards the client
    // The events each socket is registered for (-1: not registered), and
    // whether a side hung up while the other side still had its data to
    // take: such a side is left out of the wait (a hang-up is reported
    // whatever was asked for) until that data has gone.
    int cev = -1, sev = -1;
    bool cpark = false, spark = false;
    bool used = false;  // the slot is taken (tab_mx): from nntp_getchan until it is given back
    int loop = 0;       // the loop that relays it (tab_mx when it changes)
    std::atomic<int> waiting[2] = {0, 0};  // sizes of data2 and data1, for pair_waiting
};
Pair pairs[kMaxPairs];
int nchan;
std::mutex tab_mx;

int x_listen = -1;
int l_chan[kMaxListen], l_port[kMaxListen];
int nlisten;

int bigsz = kBigDefault;
int dtable;
AcceptRest rest;
bool listeners_out;  // left out of loop 0's wait while accepting rests
time_t last_idle_sec;

struct DnsEntry {
    std::string name;
    sockaddr_in sin{};
    int ok = 0;
    time_t when = 0;
};
DnsEntry dns[kDnsEntries];
int ndns, dns_next;

constexpr uint32_t kListenTag = 0xffffffffu;  // event data of a listening socket
constexpr uint32_t kCtlTag = 0xfffffffeu;     // event data of the stop and park wake-up
constexpr int kMaxEvents = 256;

// One relay loop. Loop 0 is the main thread's; 1 .. nloops are relay threads.
struct Loop {
    int epfd = -1;
    pthread_t th{};
    bool running = false;
    std::mutex mx;     // guards handed
    std::vector<int> handed;
    std::vector<char> owned;   // relay threads: the pairs taken from handed and not closed since
    std::atomic<int> load{0};  // pairs it relays
    std::vector<int> closed;   // pairs closed in the batch under way, given back after it
    bool in_batch = false;
    char buf[kBigDefault + 1];  // one block read from a socket
};
Loop loops[kMaxRelays + 1];
int nloops;                       // relay threads running
std::atomic<bool> stop_req{false}, park_req{false};
int ctl = -1;       // eventfd: readable while a stop or park request waits
int resume = -1;    // eventfd (semaphore, blocking): one count lets one parked thread go on
int park_ack = -1;  // eventfd (semaphore, blocking): one count per parked thread
thread_local Loop *cur = &loops[0];  // the loop of the calling thread

int would_block() { return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINPROGRESS; }

Loop &loop_of(const Pair &p) { return loops[p.loop]; }

// data1 or data2 changed size: what pair_waiting reports from any thread.
void note_waiting(Pair &p) {
    p.waiting[0].store(static_cast<int>(p.data2.size()), std::memory_order_relaxed);
    p.waiting[1].store(static_cast<int>(p.data1.size()), std::memory_order_relaxed);
}

// The pair's relay state cleared; its sockets and slot are the caller's.
void clear_pair(Pair &p) {
    p.sent_ip = 0;
    p.cev = p.sev = -1;
    p.cpark = p.spark = false;
    p.data1.clear();
    p.data1.shrink_to_fit();
    p.data2.clear();
    p.data2.shrink_to_fit();
    note_waiting(p);
}

// The slot free again (tab_mx held), and the table's end lowered past free slots.
void give_back(int pair) {
    pairs[pair].used = false;
    while (nchan > 0 && !pairs[nchan - 1].used) nchan--;
}
void give_back_locked(int pair) {
    std::lock_guard<std::mutex> held(tab_mx);
    give_back(pair);
}

uint64_t tag_of(int fd, int pair, int side) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32) |
           (pair < 0 ? kListenTag : static_cast<uint32_t>(pair) << 1 | static_cast<uint32_t>(side));
}

// Registers, changes or drops (want -1) a socket's events in an epoll
// instance; *now is what is registered now.
void ep_set(int epfd, int fd, int *now, int want, uint64_t tag) {
    if (want == *now || epfd < 0 || fd < 0) return;
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(want < 0 ? 0 : want);
    ev.data.u64 = tag;
    int op = want < 0 ? EPOLL_CTL_DEL : (*now < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    if (epoll_ctl(epfd, op, fd, &ev) < 0 && op != EPOLL_CTL_DEL) fe_perror("epoll_ctl");
    *now = want;
}

// The events a pair's sockets are to wait for (-1: left out of the wait),
// from its state: a side is read only while nothing waits towards the other
// side (the client only once the server knows who it is), and written while
// data waits towards it.
void wants(Pair &p, int *ce, int *se) {
    if (p.cpark && p.data1.empty()) p.cpark = false;  // its last data is through: see it out
    if (p.spark && p.data2.empty()) p.spark = false;
    constexpr int in = EPOLLIN, out = EPOLLOUT;
    *ce = p.cpark ? -1 : ((p.data1.empty() && p.sent_ip ? in : 0) | (p.data2.empty() ? 0 : out));
    *se = p.spark ? -1 : ((p.data2.empty() ? in : 0) | (p.data1.empty() ? 0 : out));
}

// The pair's sockets registered for what its state asks.
void interest(int pair) {
    if (pair < 0 || pair >= kMaxPairs) return;
    Pair &p = pairs[pair];
    if (p.chan < 0 || p.chan_out < 0) return;
    int ce, se;
    wants(p, &ce, &se);
    int e = loop_of(p).epfd;
    ep_set(e, p.chan, &p.cev, ce, tag_of(p.chan, pair, 0));
    ep_set(e, p.chan_out, &p.sev, se, tag_of(p.chan_out, pair, 1));
}

// Both sockets of a pair out of the wait, before they close: a forked copy
// may still hold them, and then closing alone would leave them registered.
void unwatch(Pair &p) {
    int e = loop_of(p).epfd;
    ep_set(e, p.chan, &p.cev, -1, 0);
    ep_set(e, p.chan_out, &p.sev, -1, 0);
}

void watch_listener(int s) {
    int now = -1;
    ep_set(loops[0].epfd, s, &now, EPOLLIN, tag_of(s, -1, 0));
}

void forget_listener(int s) {
    int now = EPOLLIN;
    ep_set(loops[0].epfd, s, &now, -1, 0);
}

// Every listening socket in or out of loop 0's wait.
void watch_listeners(bool in) {
    if (listeners_out != in) return;
    listeners_out = !in;
    for (int i = -1; i < nlisten; i++) {
        int s = i < 0 ? x_listen : l_chan[i];
        if (s < 0) continue;
        if (in) watch_listener(s);
        else forget_listener(s);
    }
}

// Accepting rests a moment, the listeners out of the wait; the shortage is
// said once a minute at most, with the system error of a failed accept (err,
// 0 none).
void rest_accepting(const char *why, int err) {
    watch_listeners(false);
    int missed = accept_rest(&rest, kRestMs, kShortReportEvery);
    if (missed < 0) return;
    if (err) {
        errno = err;
        fe_perror("Socket newchan accept() call failed");
    }
    emsg("nntp: %s: new clients wait, accepting rests %d ms at a time "
         "(%d more times since the last report)\n",
         why, kRestMs, missed);
}

// The wait of a pass shortened to the rest's end; once it has ended the
// listeners are back in the wait.
int rest_wait(int wait_ms) {
    int left = accept_rest_left(&rest);
    if (!left) watch_listeners(true);
    return left && left < wait_ms ? left : wait_ms;
}

// A loop's epoll instance, made anew (a forked copy shares its parent's
// until then); a relay thread's also waits on ctl. 0 when the system
// refused one.
int open_loop(Loop &l, bool thread) {
    if (l.epfd >= 0) close(l.epfd);
    l.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (l.epfd < 0) {
        fe_perror("epoll_create1");
        return 0;
    }
    if (!thread) return 1;
    int now = -1;
    ep_set(l.epfd, ctl, &now, EPOLLIN, static_cast<uint64_t>(ctl) << 32 | kCtlTag);
    return 1;
}

// Loop 0's instance, made at the first use.
void need_loop0() {
    if (loops[0].epfd < 0) open_loop(loops[0], false);
}

void poke(int fd, uint64_t n = 1) {
    ssize_t w = write(fd, &n, sizeof n);
    (void)w;
}

void take(int fd) {
    uint64_t n;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {}
}

// The shared eventfds, made anew (after a fork they are the parent's too).
int open_ctl() {
    for (int *fd : {&ctl, &resume, &park_ack})
        if (*fd >= 0) close(*fd);
    ctl = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    resume = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
    park_ack = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
    if (ctl >= 0 && resume >= 0 && park_ack >= 0) return 1;
    fe_perror("eventfd");
    return 0;
}

void fail_listen(const char *what) {
    fe_perror(what);
    vmulti_exit("nntp_init failed");
}

int nntp_getaddr(const char *name, sockaddr_in *out);

// The address the public ports are bound to: BIND_IN when it is set, so that
// a server kept to one address is not opened on every other one by its front
// end; every local address when it is not. 0 when BIND_IN names nothing.
int listen_address(in_addr *out) {
    const char *text = config_get(K_BIND_IN);
    out->s_addr = htonl(INADDR_ANY);
    if (!*text) return 1;
    sockaddr_in a{};
    if (!nntp_getaddr(text, &a)) return 0;
    *out = a.sin_addr;
    return 1;
}

int open_listen(int port, bool extra) {
    in_addr addr{};
    if (!listen_address(&addr)) {
        emsg("nntp: BIND_IN (%s) not found, not listening\n", config_get(K_BIND_IN));
        if (!extra) vmulti_exit("nntp_init failed");
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (extra) fe_perror("nntp: Can't listen on extra port");
        else fail_listen("nntp: Can't open socket");
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        char what[80];
        snprintf(what, sizeof what, extra ? "nntp: port: Can't setsockopt  %d \n" : "nntp: Can't setsockopt  %d \n", s);
        fe_perror(what);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(s);
        if (extra) fe_perror("nntp: Can't bind \n");
        else fail_listen("nntp: Can't bind \n");
        return -1;
    }
    if (listen(s, kBacklog) < 0) {
        close(s);
        char what[80];
        snprintf(what, sizeof what, "nntp: Can't set listen for port %d\n", port);
        if (extra) fe_perror(what);
        else fail_listen("nntp: Can't set listen \n");
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof text);
    imsg("nntp: listening on %s port %d\n", text, port);
    return s;
}

int main_port() {
    if (fe_testing()) return 3119;
    int port = 119;
    servent *se = getservbyname("nntp", "tcp");
    if (se) port = ntohs(static_cast<uint16_t>(se->s_port));
    else imsg("nntp: Can't getservbyname \n");
    const char *text = config_get(K_PORT);
    if (*text) {
        imsg("nntp: port selected %s \n", text);
        port = atoi(text);
        if (port <= 0) port = 119;
    }
    return port;
}

// ---- Name cache ----------------------------------------------------------------------------
int dns_fresh(const DnsEntry &e) {
    time_t age = lib_time() - e.when;
    if (e.ok) return age <= kDnsGood;
    int minutes = config_int(K_OPEN_RETRY);
    if (!*config_get(K_OPEN_RETRY)) minutes = 60;
    if (minutes < 1) minutes = 1;
    return age <= minutes * 60;
}

DnsEntry &dns_slot(const std::string &name) {
    for (int i = 0; i < ndns; i++)
        if (dns[i].name == name) return dns[i];
    if (ndns < kDnsEntries) return dns[ndns++];
    DnsEntry &e = dns[dns_next];
    dns_next = (dns_next + 1) % kDnsEntries;
    return e;
}

int nntp_getaddr(const char *name, sockaddr_in *out) {
    if (!name) {
        emsg("nntp_getaddr: Can't lookup NULL string\n");
        return 0;
    }
    if (!*name) {
        emsg("nntp_getaddr: Can't lookup empty string\n");
        return 0;
    }
    for (int i = 0; i < ndns; i++) {
        if (dns[i].name == name && dns_fresh(dns[i])) {
            *out = dns[i].sin;
            return dns[i].ok;
        }
    }
    DnsEntry &e = dns_slot(name);
    e.name = name;
    e.when = lib_time();
    e.sin = sockaddr_in{};
    e.sin.sin_family = AF_INET;
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        e.ok = inet_pton(AF_INET, name, &e.sin.sin_addr) == 1;
        if (!e.ok) e.sin.sin_addr.s_addr = inet_addr(name);
        e.ok = 1;
    } else {
        imsg("nntp: Doing forward DNS lookup\n");
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        e.ok = getaddrinfo(name, nullptr, &hints, &res) == 0 && res;
        if (e.ok) e.sin.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        if (res) freeaddrinfo(res);
        imsg("nntp: forward DNS completed\n");
        if (!e.ok) emsg("nntp_getaddr() failed for name {%s} \n", name);
    }
    *out = e.sin;
    return e.ok;
}

// ---- Relay directions -------------------------------------------------------------------------
// Writes what it can; the rest goes to the buffer. 1 the pair lives on, 0 it was closed.
int write_or_buffer(int pair, int sock, const char *b, int n, std::vector<char> &buf,
                    const char *busy_fmt, const char *fail) {
    ssize_t w = send(sock, b, n, MSG_NOSIGNAL);
    if (w == n) return 1;
    if (w < 0 && !would_block()) {
        fe_perror(fail);
        nntp_doclose(pair);
        return 0;
    }
    if (w < 0) w = 0;
    if (!buf.empty()) emsg("Channel already busy, REPORT THIS BUG [%d]\n", pair);
    buf.assign(b + w, b + n);
    note_waiting(pairs[pair]);
    imsg(busy_fmt, pair, n - static_cast<int>(w));
    return 1;
}

void nntp_readwrite1(int pair) {
    Pair &p = pairs[pair];
    dbug("read reader [%d]\n", pair);
    char *buf = cur->buf;
    ssize_t got = read(p.chan, buf, bigsz - 200);
    if (got <= 0) {
        imsg("Socket read from reader[%d] %d bytes e=%d\n", pair, static_cast<int>(got), errno);
        if (got < 0 && would_block()) return;
        if (got == 0) imsg("Socket closed normally [%d] \n", pair);
        else fe_perror("Socket closed on read from reader");
        nntp_doclose(pair);
        return;
    }
    dbug("from reader [%d] %d bytes (%.10s) \n", pair, static_cast<int>(got), buf);
    dbug("Write to news [%d]\n", pair);
    write_or_buffer(pair, p.chan_out, buf, static_cast<int>(got), p.data1,
                    "Vopal [%d] busy bufferring %d bytes\n", "Socket write to vopal failed - closing");
    dbug("Write done to news[%d]\n", pair);
}

// The line that tells the server process who the client is; 0 when the pair
// had to be closed.
int tell_ip(int pair) {
    Pair &p = pairs[pair];
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(p.chan, reinterpret_cast<sockaddr *>(&local), &len);
    char laddr[INET_ADDRSTRLEN] = "127.0.0.1";
    inet_ntop(AF_INET, &local.sin_addr, laddr, sizeof laddr);
    int lport = ntohs(local.sin_port), rport = ntohs(p.sin.sin_port);
    const char *pw = conf_getpass();
    if (!pw) {
        nntp_doclose(pair);
        return 0;
    }
    char line[300];
    int n = snprintf(line, sizeof line, "xvrealip2 %s %s %s %d %d\r\n", p.ipnum, laddr, pw, lport,
                     rport);
    imsg("tellip %s %s %d %d\n", p.ipnum, laddr, lport, rport);
    if (send(p.chan_out, line, n, MSG_NOSIGNAL) != n) {
        fe_perror("Unable to send xvrealip");
        nntp_doclose(pair);
        return 0;
    }
    p.sent_ip = 1;
    return 1;
}

int is_first_greeting(const char *b, ssize_t n) {
    if (n < 3 || !isdigit(static_cast<unsigned char>(b[0])) || !isdigit(static_cast<unsigned char>(b[1])) ||
        !isdigit(static_cast<unsigned char>(b[2])))
        return 0;
    int code = atoi(std::string(b, 3).c_str());
    return code >= 200 && code <= 298;
}

void nntp_readwrite2(int pair) {
    char *buf = cur->buf;
    for (int loop = 0; loop < kServerReads; loop++) {
        Pair &p = pairs[pair];
        if (p.chan < 0 || p.chan_out < 0 || !p.data2.empty()) return;
        dbug("read news [%d]\n", pair);
        ssize_t got = read(p.chan_out, buf, bigsz);
        // A line per block would be most of the relay's own work and would
        // turn the log over many times a second: a debug line.
        dbug("nloop %d read %d bytes\n", loop, static_cast<int>(got));
        if (got <= 0) {
            imsg("Socket read from news[%d] %d bytes e=%d\n", pair, static_cast<int>(got), errno);
            if (got < 0 && would_block()) return;
            if (got == 0) imsg("Socket closed normally [%d] \n", pair);
            else fe_perror("Socket closed on read from vopal");
            nntp_doclose(pair);
            return;
        }
        dbug("from news [%d] %d bytes (%.10s) \n", pair, static_cast<int>(got), buf);
        if (!p.sent_ip) {
            if (!tell_ip(pair)) return;
            if (is_first_greeting(buf, got)) {
                buf[got] = 0;
                imsg("Swallowed initial welcome %.180s\n", buf);
                return;
            }
        }
        dbug("write reader [%d]\n", pair);
        if (!write_or_buffer(pair, p.chan, buf, static_cast<int>(got), p.data2,
                             "To Reader [%d] bufferring %d bytes\n",
                             "Socket write to reader failed - closing"))
            return;
        dbug("write reader done [%d]\n", pair);
        if (!p.data2.empty()) return;
        if (got < bigsz) return;  // the socket is most likely empty: the wait says when it is not
    }
}

void writerest(int pair, int toward_server) {
    Pair &p = pairs[pair];
    std::vector<char> &buf = toward_server ? p.data1 : p.data2;
    int sock = toward_server ? p.chan_out : p.chan;
    if (!toward_server) imsg("writerest2 %d bytes\n", static_cast<int>(buf.size()));
    ssize_t w = send(sock, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (w < 0 && !would_block()) {
        emsg(toward_server ? "writerest to vopal [%d] failed\n" : "writerest to reader [%d] failed\n", pair);
        fe_perror(toward_server ? "Socket writerest to vopal failed - closing"
                                : "Socket writerest to reader failed - closing");
        nntp_doclose(pair);
        return;
    }
    if (w < 0) w = 0;
    buf.erase(buf.begin(), buf.begin() + w);
    if (buf.empty()) buf.shrink_to_fit();
    note_waiting(p);
}

// ---- One pass -------------------------------------------------------------------------------------
void idle_if_new_second(bool idle) {
    time_t t = lib_time();
    if (idle || t != last_idle_sec) {
        last_idle_sec = t;
        m_idle();
    }
}
// After a failed wait: each pair of the calling thread's loop is probed
// alone, and one whose sockets the system no longer knows is closed, so
// that the next wait can succeed.
void nntp_closebad() {
    imsg("Select returned error, scanning for bad channels\n");
    std::vector<int> mine;
    {
        std::lock_guard<std::mutex> held(tab_mx);
        for (int i = 0; i < nchan; i++)
            if (pairs[i].used && &loop_of(pairs[i]) == cur) mine.push_back(i);
    }
    for (int i : mine) {
        Pair &p = pairs[i];
        if (p.chan < 0 || p.chan_out < 0) continue;
        pollfd two[2] = {{p.chan, POLLIN | POLLOUT, 0}, {p.chan_out, POLLIN | POLLOUT, 0}};
        int r = poll(two, 2, 0);
        bool bad = r < 0 && errno != EINTR;
        for (const pollfd &f : two) bad = bad || (f.revents & POLLNVAL);
        if (!bad) continue;
        imsg("Found bad channel [%d] \n", i);
        nntp_doclose(i);
    }
}

void take_handed(Loop &l);

// One socket of a pair is ready (or hung up, or failed).
void relay_event(int pair, int side, int fd, uint32_t re) {
    if (cur != &loops[0]) {
        // A pair handed over since the thread last looked; an event left
        // from a pair closed in this batch finds it in no list and ends here.
        if (!cur->owned[pair]) take_handed(*cur);
        if (!cur->owned[pair]) return;
    }
    Pair &p = pairs[pair];
    int sock = side ? p.chan_out : p.chan;
    if (sock != fd || p.chan < 0 || p.chan_out < 0) return;  // closed meanwhile
    if (re & EPOLLERR) {
        imsg("nntp: Channel closed or didn't open [%d] %d\n", pair, sock);
        nntp_doclose(pair);
        return;
    }
    if (side == 0 && !p.sent_ip && (re & EPOLLHUP)) {
        imsg("Socket closed normally [%d] \n", pair);  // gone before it was served
        nntp_doclose(pair);
        return;
    }
    if (re & EPOLLOUT) writerest(pair, side);
    if (p.chan < 0 || p.chan_out < 0) return;
    bool held = side ? !p.data2.empty() : !p.data1.empty();  // its data still waits for the other side
    if ((re & EPOLLHUP) && held) {
        // Reported however little was asked: leave the side out of the wait
        // until the other side has taken what it sent.
        (side ? p.spark : p.cpark) = true;
    } else if (re & (EPOLLIN | EPOLLHUP)) {
        if (side == 0 && p.data1.empty() && p.sent_ip) nntp_readwrite1(pair);
        else if (side == 1 && p.data2.empty()) nntp_readwrite2(pair);
    }
    interest(pair);
}

// Gives back the slots of the pairs closed during the batch just done.
void end_batch(Loop &l) {
    l.in_batch = false;
    if (l.closed.empty()) return;
    std::lock_guard<std::mutex> held(tab_mx);
    for (int pair : l.closed) give_back(pair);
    l.closed.clear();
}

// The pairs handed to this relay thread since it last looked become its own.
void take_handed(Loop &l) {
    std::lock_guard<std::mutex> held(l.mx);
    for (int pair : l.handed) l.owned[pair] = 1;
    l.handed.clear();
}

// One batch of events of a loop; the wait's result.
int run_batch(Loop &l, int wait_ms) {
    epoll_event evs[kMaxEvents];
    int n = l.epfd < 0 ? -1 : epoll_wait(l.epfd, evs, kMaxEvents, wait_ms);
    if (n <= 0) return n;
    l.in_batch = true;
    for (int k = 0; k < n; k++) {
        uint64_t tag = evs[k].data.u64;
        int fd = static_cast<int>(tag >> 32);
        uint32_t low = static_cast<uint32_t>(tag);
        if (low == kCtlTag) continue;  // the requests are looked at after the batch
        if (low == kListenTag) {
            while (nntp_newchan_sk(fd)) {}  // until the queue is empty
        } else {
            relay_event(static_cast<int>(low >> 1), static_cast<int>(low & 1), fd, evs[k].events);
        }
    }
    end_batch(l);
    return n;
}

// A parked thread waits here until the main thread lets it go on.
void park() {
    poke(park_ack);
    do take(resume);
    while (park_req.load(std::memory_order_acquire));
}

void *relay_thread(void *arg) {
    Loop &l = *static_cast<Loop *>(arg);
    cur = &l;
    while (!stop_req.load(std::memory_order_acquire)) {
        if (run_batch(l, -1) < 0 && errno != EINTR) {
            fe_perror("poll");
            nntp_closebad();
        }
        if (park_req.load(std::memory_order_acquire)) park();
    }
    return nullptr;
}

// The loop with the fewest pairs: 0 without relay threads.
int lightest() {
    int best = 0;
    for (int i = 1; i <= nloops; i++)
        if (best == 0 || loops[i].load.load() < loops[best].load.load()) best = i;
    return best;
}

// The pair from now on relayed by a loop. A relay thread may see the
// pair's events as soon as its sockets are registered, so everything of it
// that the thread reads, what is registered included, is set before the
// pair goes on the list, and nothing of it is touched after.
void hand(int pair, int to) {
    Pair &p = pairs[pair];
    {
        std::lock_guard<std::mutex> held(tab_mx);
        p.loop = to;
    }
    p.cev = p.sev = -1;
    loops[to].load++;
    if (to == 0) {
        interest(pair);
        return;
    }
    Loop &l = loops[to];
    int ce, se;
    wants(p, &ce, &se);
    int c = p.chan, sv = p.chan_out;
    p.cev = ce;
    p.sev = se;
    {
        std::lock_guard<std::mutex> held(l.mx);
        l.handed.push_back(pair);
    }
    int none = -1, none2 = -1;
    ep_set(l.epfd, c, &none, ce, tag_of(c, pair, 0));
    ep_set(l.epfd, sv, &none2, se, tag_of(sv, pair, 1));
}

// The open pairs, in slot order.
std::vector<int> open_pairs() {
    std::vector<int> out;
    std::lock_guard<std::mutex> held(tab_mx);
    for (int i = 0; i < nchan; i++)
        if (pairs[i].used && pairs[i].chan >= 0) out.push_back(i);
    return out;
}

// Starts relay thread i on its loop (made anew); 0 on failure.
int start_thread(int i) {
    Loop &l = loops[i];
    if (!open_loop(l, true)) return 0;
    l.handed.clear();
    l.owned.assign(kMaxPairs, 0);
    l.closed.clear();
    l.load = 0;
    // The asynchronous signals stay with the main thread, whose wait they cut short.
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL, SIGABRT}) sigdelset(&all, sig);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = pthread_create(&l.th, nullptr, relay_thread, &l);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
        errno = r;
        fe_perror("relay thread");
        return 0;
    }
    l.running = true;
    return 1;
}
}  // namespace

// ---- Listening ----------------------------------------------------------------------------

void nntp_init(int adopted) {
    imsg("nntp: DTableSize = %d \n", xgetdtablesize());
    need_loop0();
    if (adopted >= 0) {
        x_listen = adopted;
        close_on_exec(adopted);
        fcntl(adopted, F_SETFL, fcntl(adopted, F_GETFL) | O_NONBLOCK);
        if (listen(adopted, kBacklog) < 0) fail_listen("nntp: Can't set listen \n");
        watch_listener(x_listen);
        return;
    }
    x_listen = open_listen(main_port(), false);
    watch_listener(x_listen);
}

void nntp_listen_ports() {
    std::string list = config_get(K_LISTEN_PORTS);
    size_t i = 0;
    while (i < list.size() && nlisten < kMaxListen) {
        size_t j = list.find_first_of(", \t", i);
        if (j == std::string::npos) j = list.size();
        int port = atoi(list.substr(i, j - i).c_str());
        i = j + 1;
        if (port <= 0) continue;
        imsg("Attempting to listen on extra port %d\n", port);
        int s = open_listen(port, true);
        if (s < 0) continue;
        l_chan[nlisten] = s;
        l_port[nlisten++] = port;
        need_loop0();
        watch_listener(s);
    }
}

void nntp_close_listen() {
    if (x_listen >= 0) {
        forget_listener(x_listen);
        close(x_listen);
    }
    x_listen = -1;
    for (int i = 0; i < nlisten; i++) {
        forget_listener(l_chan[i]);
        close(l_chan[i]);
    }
    nlisten = 0;
}

// ---- Pairs ----------------------------------------------------------------------------------

void nntp_reset() {
    nntp_stop_relays();
    for (int pair : open_pairs()) nntp_doclose(pair);
    for (int i = 0; i < kMaxPairs; i++) {
        Pair &p = pairs[i];
        p.chan = p.chan_out = -1;
        p.used = false;
        p.loop = 0;
        clear_pair(p);
    }
    nchan = 0;
    for (Loop &l : loops) {
        l.closed.clear();
        l.in_batch = false;
        l.load = 0;
    }
    if (loops[0].epfd >= 0) close(loops[0].epfd);
    loops[0].epfd = -1;
    rest = AcceptRest{};
    listeners_out = false;
}

int nntp_getchan() {
    std::lock_guard<std::mutex> held(tab_mx);
    int i = 0;
    while (i < nchan && pairs[i].used) i++;
    if (i == nchan) {
        if (nchan >= kMaxPairs) return -1;
        nchan++;
        if (nchan > kPanicAt) emsg("Channels exhausted, panic %d \n", nchan);
    }
    Pair &p = pairs[i];
    p.used = true;
    p.chan = p.chan_out = -1;
    p.loop = 0;
    clear_pair(p);
    return i;
}

void nntp_doclose(int pair) {
    if (pair < 0 || pair >= kMaxPairs) return;
    Pair &p = pairs[pair];
    if (!p.used) return;
    unwatch(p);
    int c = p.chan, s = p.chan_out;
    {
        // The counts drop before the sockets close: whoever sees the close
        // sees the pair gone.
        std::lock_guard<std::mutex> held(tab_mx);
        p.chan = p.chan_out = -1;
    }
    if (c >= 0) close(c);
    if (s >= 0) close(s);
    clear_pair(p);
    Loop &l = loop_of(p);
    if (&l != &loops[0]) l.owned[pair] = 0;
    if (l.load > 0) l.load--;
    if (cur == &l && l.in_batch) {
        l.closed.push_back(pair);
        return;
    }
    give_back_locked(pair);
}

void nntp_close_all_pairs() {
    for (int i = 1; i <= nloops; i++) {
        std::lock_guard<std::mutex> held(loops[i].mx);
        loops[i].handed.clear();
    }
    for (int pair : open_pairs()) nntp_doclose(pair);
}

int nntp_nused() {
    std::lock_guard<std::mutex> held(tab_mx);
    int n = 0;
    for (int i = 0; i < nchan; i++) {
        if (pairs[i].chan >= 0) n++;
        if (pairs[i].chan_out >= 0) n++;
    }
    return n;
}

int nntp_npairs() {
    std::lock_guard<std::mutex> held(tab_mx);
    return nchan;
}

int nntp_newpair(int sock, const char *addr) {
    int pair = nntp_getchan();
    if (pair < 0) {
        emsg("Too many connections - disconnecting\n");
        close(sock);
        return -1;
    }
    Pair &p = pairs[pair];
    {
        std::lock_guard<std::mutex> held(tab_mx);
        p.chan = sock;
    }
    socklen_t len = sizeof p.sin;
    getpeername(sock, reinterpret_cast<sockaddr *>(&p.sin), &len);
    if (sock >= xgetdtablesize()) {
        emsg("FATAL, channel is > than dtablesize %d %d disconnecting\n", sock, xgetdtablesize());
        nntp_doclose(pair);
        return -1;
    }
    close_on_exec(sock);
    p.sent_ip = 0;
    snprintf(p.ipnum, sizeof p.ipnum, "%s", addr);
    int process = 0, feed = 0;
    std::string target = choose_server(p.ipnum, &process, &feed);
    if (pair >= kPairLimit) {
        emsg("Too many connections - disconnecting\n");
        nntp_doclose(pair);
        return -1;
    }
    if (feed) nntp_setrcvbf(sock, kFeedRcv);
    int limit = config_int(K_CONCURRENT_LIMIT);
    if (!feed && limit >= 1) {
        int same = 0;
        {
            std::lock_guard<std::mutex> held(tab_mx);
            for (int i = 0; i < nchan; i++)
                if (pairs[i].chan >= 0 && strcmp(pairs[i].ipnum, p.ipnum) == 0) same++;
        }
        if (same > limit) {
            char msg[200];
            int n = snprintf(msg, sizeof msg,
                             "502 Sorry you have exceeded the limit of %d connections, Goodbye\r\n", limit);
            ssize_t w = send(sock, msg, n, MSG_NOSIGNAL);
            (void)w;
            imsg("Rejecting user (%s) as he has %d connections, limit=%d\n", p.ipnum, same, limit);
            nntp_doclose(pair);
            return -1;
        }
    }
    imsg("Open connection to (%s)\n", target.c_str());
    if (nntp_open(target.c_str(), pair, 0) < 0) return -1;
    imsg("Connection from %s %d h=%d h2=%d\n", p.ipnum, pair, p.chan, p.chan_out);
    nntp_setblock(sock);
    for (int s : {p.chan, p.chan_out}) {
        nntp_setsndbf(s, kSockBuf);
        nntp_setrcvbf(s, kSockBuf);
        // A reply often comes in two reads (its first line, then the rest):
        // without this the second waits for the peer's delayed
        // acknowledgement of the first.
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    need_loop0();
    hand(pair, lightest());
    return pair;
}

int nntp_newchan_sk(int listen_sock) {
    if (accept_rest_left(&rest)) return 0;
    if (fd_reserve_reached(listen_sock, kFdReserve)) {
        rest_accepting("out of descriptors (the last ones are kept for the links to the server "
                       "processes and the front end's files)",
                       0);
        return 0;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int sock = accept4(listen_sock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (sock < 0) {
        if (would_block()) return 0;
        if (fd_short_error(errno)) {
            rest_accepting("out of descriptors", errno);
            return 0;
        }
        fe_perror("Socket newchan accept() call failed");
        emsg("Socket newchan accept() call failed\n");
        return 0;
    }
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    nntp_newpair(sock, addr);
    return 1;
}

int xgetdtablesize() {
    if (dtable > 0) return dtable;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = rl.rlim_max;
    if (want > kDtableMax || want == RLIM_INFINITY) want = kDtableMax;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) < 0) emsg("Set rlimit failed\n");
    getrlimit(RLIMIT_NOFILE, &rl);
    int limit = rl.rlim_cur > kDtableMax ? kDtableMax : static_cast<int>(rl.rlim_cur);
    imsg("nntp: FD_SETSIZE %d, rlim %d\n", kDtableMax, limit);
    dtable = limit;
    return dtable;
}

void nntp_set_bigsz(int out_size) {
    bigsz = out_size <= 9 ? kBigDefault : (out_size > kBigDefault ? kBigDefault : out_size);
}
int nntp_bigsz() { return bigsz; }

// ---- Outgoing -------------------------------------------------------------------------------

int open_target(const char *target, int blocking) {
    std::string t(target ? target : "");
    for (char &c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t colon = t.find(':');
    int port = colon == std::string::npos ? 0 : atoi(t.c_str() + colon + 1);
    if (port <= 0) port = 119;
    std::string host = t.substr(0, colon);
    imsg("Open link to %s port %d\n", host.c_str(), port);
    sockaddr_in a{};
    if (!nntp_getaddr(host.c_str(), &a)) {
        emsg("Host Lookup failed {%s} \n", host.c_str());
        return -1;
    }
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fe_perror("socket");
        emsg("Can't connect to {%s} \n", target);
        return -1;
    }
    if (!blocking) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        fe_perror("connect");
        emsg("Connect failed to %s %d\n", host.c_str(), port);
        close(s);
        return -1;
    }
    return s;
}

int nntp_open(const char *target, int pair, int blocking) {
    int s = open_target(target, blocking);
    if (s < 0) {
        nntp_doclose(pair);
        return -1;
    }
    std::lock_guard<std::mutex> held(tab_mx);
    pairs[pair].chan_out = s;
    return pair;
}

// ---- Socket preparation ---------------------------------------------------------------------

void nntp_setblock(int sock) {
    if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) < 0) imsg("setblock failed\n");
    linger l{0, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void nntp_setsndbf(int sock, int size) {
    int cur = 0;
    socklen_t len = sizeof cur;
    getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &cur, &len);
    if (cur >= size) return;
    dbug("send buffer was %d\n", cur);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    dbug("send buffer is now %d\n", size);
}

void nntp_setrcvbf(int sock, int size) {
    int cur = 0;
    socklen_t len = sizeof cur;
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &cur, &len);
    if (cur >= size) return;
    dbug("receive buffer was %d\n", cur);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    dbug("receive buffer is now  %d\n", size);
}

// ---- Loop ------------------------------------------------------------------------------------

void nntp_pass(int wait_ms) {
    need_loop0();
    dbug("Select...\n");
    int wait = rest_wait(wait_ms);
    int n = run_batch(loops[0], wait);
    int e = errno;
    sig_check();
    if (n < 0) {
        // A signal only cuts the wait short; it closes no pair.
        if (e != EINTR) {
            errno = e;
            fe_perror("poll");
            nntp_closebad();
        }
        return;
    }
    // A wait cut short by the rest's end is no idle wait: the idle work
    // keeps its pace (its master link attempts among them).
    idle_if_new_second(n == 0 && wait == wait_ms);
}

void nntp_wait() {
    for (;;) nntp_pass(500);
}

// ---- Relay threads ------------------------------------------------------------------------------

void nntp_start_relays(int n) {
    nntp_stop_relays();
    if (n > kMaxRelays) n = kMaxRelays;
    if (n < 1 || (ctl < 0 && !open_ctl())) return;
    need_loop0();
    while (nloops < n && start_thread(nloops + 1)) nloops++;
    // The pairs loop 0 relayed so far go over to the threads as well.
    for (int pair : open_pairs()) {
        if (pairs[pair].loop != 0 || nloops == 0) continue;
        unwatch(pairs[pair]);
        if (loops[0].load > 0) loops[0].load--;
        hand(pair, lightest());
    }
}

void nntp_stop_relays() {
    if (nloops == 0) return;
    stop_req.store(true, std::memory_order_release);
    poke(ctl);
    for (int i = 1; i <= nloops; i++) {
        Loop &l = loops[i];
        if (l.running && cur != &l) pthread_join(l.th, nullptr);
        l.running = false;
    }
    uint64_t n;
    while (read(ctl, &n, sizeof n) > 0) {}
    stop_req = false;
    int had = nloops;
    nloops = 0;
    // Their pairs come back to loop 0, and so do those still being handed over.
    for (int i = 1; i <= had; i++) {
        Loop &l = loops[i];
        for (int pair : l.closed) give_back_locked(pair);
        l.closed.clear();
        l.handed.clear();
    }
    for (int pair : open_pairs()) {
        if (pairs[pair].loop == 0) continue;
        unwatch(pairs[pair]);
        hand(pair, 0);
    }
    for (int i = 1; i <= had; i++) {
        Loop &l = loops[i];
        if (l.epfd >= 0) close(l.epfd);
        l.epfd = -1;
        l.load = 0;
    }
    for (int *fd : {&ctl, &resume, &park_ack}) {
        close(*fd);
        *fd = -1;
    }
}

int nntp_relays() { return nloops; }

void nntp_fork_prepare() {
    if (nloops == 0) return;
    park_req.store(true, std::memory_order_release);
    poke(ctl);
    for (int i = 0; i < nloops; i++) take(park_ack);
    uint64_t n;
    while (read(ctl, &n, sizeof n) > 0) {}
}

void nntp_fork_parent() {
    if (nloops == 0) return;
    park_req.store(false, std::memory_order_release);
    poke(resume, static_cast<uint64_t>(nloops));
}

void nntp_fork_child() {
    // The threads stayed behind in the parent, and every epoll instance and
    // eventfd is still shared with it: new ones, new threads, and the pairs
    // handed to them afresh.
    int had = nloops;
    nloops = 0;
    park_req = false;
    for (int i = 1; i <= had; i++) {
        Loop &l = loops[i];
        l.running = false;
        l.handed.clear();
        if (l.epfd >= 0) close(l.epfd);
        l.epfd = -1;
        l.load = 0;
    }
    open_ctl();
    loops[0].load = 0;
    open_loop(loops[0], false);
    // The new instance holds no listener yet; while accepting rests they
    // join it at the rest's end.
    listeners_out = true;
    if (!accept_rest_left(&rest)) watch_listeners(true);
    for (int pair : open_pairs()) hand(pair, 0);
    if (had > 0) nntp_start_relays(had);
}

// ---- Inspection --------------------------------------------------------------------------------

int pair_client(int pair) {
    if (pair < 0 || pair >= kMaxPairs) return -1;
    std::lock_guard<std::mutex> held(tab_mx);
    return pairs[pair].chan;
}
int pair_server(int pair) {
    if (pair < 0 || pair >= kMaxPairs) return -1;
    std::lock_guard<std::mutex> held(tab_mx);
    return pairs[pair].chan_out;
}
int pair_waiting(int pair, int toward_server) {
    if (pair < 0 || pair >= kMaxPairs) return 0;
    return pairs[pair].waiting[toward_server ? 1 : 0].load(std::memory_order_relaxed);
}
int pair_loop(int pair) {
    if (pair < 0 || pair >= kMaxPairs) return -1;
    std::lock_guard<std::mutex> held(tab_mx);
    return pairs[pair].loop;
}

}  // namespace vmulti
