// tcplib.cpp: the feeder daemons' sockets and their select loop.
// Owns the kept error number, the one-shot time-out of the next wait, the
// host-name buffer, vfeed's count of passes that moved nothing and the
// count of reads and writes that moved bytes, which tells those passes.
//
// Before touching this file:
// - The loop waits with poll(). A descriptor that poll reports invalid is
//   treated as the failed select of old: the channels are probed, each bad
//   one logged, and the program ends through its exit routine.
// - A channel closed, or closed and reopened, by an earlier callback of the
//   same pass gets no further callback in that pass: its socket no longer
//   matches the one that was waited on.
// - Names are resolved with getaddrinfo, IPv4 only.

#include "vfeed/tcplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "vfeed/chan.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/stats.h"

namespace vfeed {

namespace {

constexpr int kTableSize = 256;  // the width the operator is warned about
constexpr int kWaitMs = 3000;    // the loop's time-out without tcp_nextwait
constexpr int kPauseEvery = 6;   // vfeed sleeps 2 ms before every sixth pass that moved nothing
constexpr int kBacklog = 25;
constexpr int kHandleMax = 300;
constexpr int kLingerSeconds = 60;
constexpr int kSendBuf = 128000;  // the send buffer of a connection that opens at once
constexpr int kHostMax = 190;
constexpr int kNameMax = 200;

int werrno;
constexpr int kPeerClosed = -1;  // werrno after a read met the end of the stream
int nextwait;
char hostbuf[kHostMax + 10];
unsigned passes;      // vfeed: passes that moved no byte
long long moved;      // reads and writes that moved bytes, ever
long long moved_was;  // ... as the last wait began

// vfeed counts only digits and dots as numeric, vudp a leading digit.
bool looks_numeric(const char *name) {
    if (lib_isvudp()) return name[0] >= '0' && name[0] <= '9';
    return tcp_isip(name);
}

bool lookup(const char *name, in_addr *out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
    *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// The address of one end of tcp_create_ip: vfeed takes numeric addresses
// only, vudp resolves names (and says so when it cannot).
bool create_addr(const char *name, int port, sockaddr_in *sin) {
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons((uint16_t)port);
    if (!name || !*name) {
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (lib_isvudp()) {
        if (tcp_getaddr(name, sin)) {
            sin->sin_port = htons((uint16_t)port);
            return true;
        }
        emsg("getaddr failed for (%s)\n", name);
        return false;
    }
    if (tcp_isip(name) && inet_aton(name, &sin->sin_addr)) return true;
    errno = EINVAL;
    return false;
}

int parse_port(const char *text, int dflt) {
    int port = 0;
    auto r = std::from_chars(text, text + strlen(text), port);
    return r.ec == std::errc() && port > 0 && port < 65536 ? port : dflt;
}

bool readable(short ev) { return ev & (POLLIN | POLLPRI | POLLERR | POLLHUP); }

void probe_channels(FCHAN *list) {
    for (FCHAN *c = list; c; c = c->next) {
        if (c->sk == -1) continue;
        pollfd p{c->sk, (short)(POLLIN | (c->sending ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 0) < 0 || (p.revents & POLLNVAL)) emsg("Bad socket found %d\n", c->sk);
    }
}

// A write's result as the callers take it: the count, 0 would block, -1 error.
int write_result(ssize_t n) {
    if (n > 0) {
        moved++;
        return (int)n;
    }
    if (n == 0) return 0;
    tcp_lasterror();
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// After a time-out, or when no channel was open.
int idle_pass() {
    chan_idle();
    chan_loop();
    return 0;
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------

void tcp_startup() {}
void tcp_lasterror() { werrno = errno; }
const char *tcperror() { return werrno == kPeerClosed ? "by the peer" : strerror(werrno); }
int tcp_wouldblock() { return werrno == EWOULDBLOCK || werrno == EAGAIN || werrno == EINPROGRESS; }

// ---- Addresses -----------------------------------------------------------------------

int tcp_isip(const char *name) {
    if (!*name) return 0;
    for (const char *p = name; *p; p++)
        if ((*p < '0' || *p > '9') && *p != '.') return 0;
    return 1;
}

int tcp_getaddr(const char *name, sockaddr_in *sin) {
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    if (looks_numeric(name)) return inet_aton(name, &sin->sin_addr) ? 1 : 0;
    return lookup(name, &sin->sin_addr) ? 1 : 0;
}

int tcp_bind_out(sockaddr_in *sin, const char *name) {
    if (!name || !*name) return 0;
    if (!tcp_getaddr(name, sin)) {
        emsg("Host lookup failed for BIND (%s) use a number\n", name);
        return 0;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted);
    imsg("bind_out to address (%s)\n", dotted);
    return 1;
}

in_addr_t tcp_get_addr(const char *name) {
    if (!name || !*name) return htonl(INADDR_ANY);
    in_addr a{};
    if (name[0] >= '0' && name[0] <= '9') {
        if (inet_aton(name, &a)) return a.s_addr;
    } else if (lookup(name, &a)) {
        return a.s_addr;
    }
    emsg("Lookup failed for (%s)\n", name);
    return 0;
}

const char *tcp_hostname() {
    if (gethostname(hostbuf, kHostMax) != 0) {
        tcp_lasterror();
        emsg("tcp: Can't get host name %s\n", tcperror());
        hostbuf[0] = 0;
    }
    hostbuf[kHostMax] = 0;
    return hostbuf;
}

// ---- Sockets ---------------------------------------------------------------------------

int tcp_openx(const char *name, int port, const char *bind) {
    char host[kNameMax + 1];
    strlwr(ncpy(host, name, kNameMax));
    if (char *colon = strchr(host, ':')) {
        *colon = 0;
        port = parse_port(colon + 1, port);
    }
    sockaddr_in to;
    if (!tcp_getaddr(host, &to)) {
        werrno = EHOSTUNREACH;
        return -1;
    }
    to.sin_port = htons((uint16_t)port);
    int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sk < 0) {
        tcp_lasterror();
        return -1;
    }
    sockaddr_in from;
    if (bind && *bind && tcp_bind_out(&from, bind) &&
        ::bind(sk, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        tcp_lasterror();
        emsg("Bind to (%s) failed\n", bind);
        close(sk);
        return -1;
    }
    tcp_setblockraw(sk, 0);
    if (connect(sk, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        if (lib_isvudp()) tcp_setsndbf_raw(sk, kSendBuf);
        return sk;
    }
    tcp_lasterror();
    if (tcp_wouldblock()) return sk;
    close(sk);
    return -1;
}

int tcp_listen(int port) {
    int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sk < 0) {
        tcp_lasterror();
        return -1;
    }
    imsg("Socket listen on %d \n", sk);
    int on = 1;
    setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    if (bind(sk, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(sk, kBacklog) != 0) {
        tcp_lasterror();
        close(sk);
        return -1;
    }
    return sk;
}

int tcp_accept(int listen) {
    int sk = accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (sk < 0) tcp_lasterror();
    return sk;
}

int tcp_create_udp(const char *lname, int lport, const char *rname, int rport) {
    return tcp_create_ip(AF_INET, SOCK_DGRAM, lname, lport, rname, rport);
}

int tcp_create_ip(int family, int type, const char *lname, int lport, const char *rname,
                  int rport) {
    int sk = socket(family, type | SOCK_CLOEXEC, 0);
    if (sk < 0) {
        tcp_lasterror();
        emsg("create: socket() failed %s\n", tcperror());
        return -1;
    }
    sockaddr_in local, remote;
    if (!create_addr(lname, lport, &local)) {
        tcp_lasterror();
        if (!lib_isvudp()) emsg("create: bind() failed %s\n", tcperror());
        close(sk);
        return -1;
    }
    if (bind(sk, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        tcp_lasterror();
        if (!(lib_isvudp() && lib_prog().quiet_bind))
            emsg("create: bind() failed %s\n", tcperror());
        close(sk);
        return -1;
    }
    if (!rname || !*rname) return sk;
    if (!create_addr(rname, rport, &remote)) {
        tcp_lasterror();
        if (!lib_isvudp()) emsg("create: connect() failed %s\n", tcperror());
        close(sk);
        return -1;
    }
    if (connect(sk, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        tcp_lasterror();
        emsg("create: connect() failed %s\n", tcperror());
        close(sk);
        return -1;
    }
    return sk;
}

void tcp_setblockraw(int sk, int t) {
    int on = t ? 0 : 1;
    ioctl(sk, FIONBIO, &on);
}

int tcp_setdelay(int sk, int t) {
    int on = t ? 1 : 0;
    if (setsockopt(sk, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return 1;
    tcp_lasterror();
    return 0;
}

void tcp_setsndbf_raw(int sk, int size) {
    int cur = 0;
    socklen_t len = sizeof cur;
    if (getsockopt(sk, SOL_SOCKET, SO_SNDBUF, &cur, &len) != 0 || cur >= size) return;
    setsockopt(sk, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int now = 0;
    len = sizeof now;
    getsockopt(sk, SOL_SOCKET, SO_SNDBUF, &now, &len);
    if (!lib_isvudp()) {
        dmsg("sndbf buffer was %d\n", cur);
        dmsg("sndbf buffer is now  %d\n", now);
    }
}

int tcp_setlinger(int sk) {
    linger l{1, kLingerSeconds};
    if (setsockopt(sk, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        tcp_lasterror();
        emsg("linger failed %s\n", tcperror());
    }
    return 1;
}

int tcp_multicast_ttl(int sk, int ttl) {
    if (setsockopt(sk, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        tcp_lasterror();
        emsg("multicast_ttl failed %s\n", tcperror());
        return 0;
    }
    return 1;
}

int tcp_multicast_add(int sk, const char *interface, const char *group) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = tcp_get_addr(group);
    m.imr_interface.s_addr = interface && *interface ? tcp_get_addr(interface) : htonl(INADDR_ANY);
    if (setsockopt(sk, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        tcp_lasterror();
        emsg("multicast: Failed to joing group (%s) %s\n", group, tcperror());
        return 0;
    }
    return 1;
}

void close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        tcp_lasterror();
        emsg("Error doing close on exec fcntl %d %s\n", fd, tcperror());
    }
}

int handle_count() {
    std::vector<int> open;
    while ((int)open.size() < kHandleMax) {
        int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sk < 0) break;
        open.push_back(sk);
    }
    for (int sk : open) close(sk);
    return (int)open.size();
}

int mytablesize() { return kTableSize; }

// ---- Reads and writes ---------------------------------------------------------------

int tcp_read(int sk, char *buf, int max) {
    ssize_t n = max > 0 ? read(sk, buf, (size_t)max) : 0;
    if (n > 0) {
        buf[n] = 0;
        moved++;
        return (int)n;
    }
    if (max >= 0) buf[0] = 0;
    if (n == 0 && max > 0) {
        // No system error here: what was kept (a connect's "in progress")
        // would be shown as the reason.
        werrno = kPeerClosed;
        return -1;
    }
    if (n == 0) return 0;
    tcp_lasterror();
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int tcp_write(int sk, const char *buf, int len) {
    if (len <= 0) return 0;
    ssize_t n = send(sk, buf, (size_t)len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(sk, buf, (size_t)len);
    return write_result(n);
}

int tcp_writev(int sk, const struct iovec *iov, int n) {
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(iov);
    m.msg_iovlen = (size_t)n;
    ssize_t w = sendmsg(sk, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = writev(sk, iov, n);
    return write_result(w);
}

int tcp_readln(int sk, char *buf, int max) {
    int n = 0;
    for (;;) {
        char c;
        ssize_t r = read(sk, &c, 1);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            tcp_waitfor(sk, 1000);
            continue;
        }
        if (r <= 0) {
            if (r < 0) tcp_lasterror();
            if (max > 0) buf[n] = 0;
            return 0;
        }
        if (c == '\n') break;
        if (n < max - 1) buf[n++] = c;
    }
    if (n > 0 && buf[n - 1] == '\r') n--;
    if (max > 0) buf[n] = 0;
    return 1;
}

int tcp_waitfor(int sk, int ms) {
    pollfd p{sk, POLLIN, 0};
    return poll(&p, 1, ms) > 0 && readable(p.revents) ? 1 : 0;
}

int tcp_waitlist(const int *list, int n, int *ready, int ms) {
    std::vector<pollfd> fds;
    std::vector<int> at;
    for (int i = 0; i < n; i++) {
        ready[i] = 0;
        if (list[i] == -1) continue;
        fds.push_back(pollfd{list[i], POLLIN, 0});
        at.push_back(i);
    }
    int r = poll(fds.data(), fds.size(), ms);
    if (r < 0) {
        tcp_lasterror();
        emsg("select call failed fatal error\n");
        lib_sleep(1);
        return 0;
    }
    int any = 0;
    for (size_t k = 0; k < fds.size(); k++) {
        if (!readable(fds[k].revents)) continue;
        ready[at[k]] = 1;
        any = 1;
    }
    return any;
}

int socket_read_timed(int sk, char *buf, int len, int ms) {
    tcp_setblockraw(sk, 0);
    tcp_waitfor(sk, ms);
    ssize_t n = read(sk, buf, (size_t)(len > 0 ? len : 0));
    if (n < 0) tcp_lasterror();
    tcp_setblockraw(sk, 1);
    return (int)n;
}

// ---- The loop -------------------------------------------------------------------------

void tcp_nextwait(int ms) { nextwait = ms; }

int tcp_waitchans(FCHAN *list) {
    bool vudp = lib_isvudp();
    int wait_ms = kWaitMs;
    if (nextwait > 0) wait_ms = (!vudp && nextwait == 1) ? 0 : nextwait;
    nextwait = 0;

    static std::vector<pollfd> fds;
    static std::vector<FCHAN *> chans;
    fds.clear();
    chans.clear();
    for (FCHAN *c = list; c; c = c->next) {
        if (c->sk == -1) continue;
        short ev = POLLIN | POLLPRI;
        if (c->sending) ev |= POLLOUT;
        fds.push_back(pollfd{c->sk, ev, 0});
        chans.push_back(c);
    }
    if (!vudp) {
        if (fds.size() >= (size_t)kTableSize)
            emsg("FATAL ERROR, Too many channels used, set nchan lower for each feed\n");
        // The pause keeps a loop that spins without work (a channel that
        // says it is writable with nothing to write) from saturating the
        // host; a pass that moved data goes straight on to the next.
        if (moved == moved_was && ++passes % kPauseEvery == 3) lib_msleep(2);
        moved_was = moved;
    }

    int r = 0;
    stats_start(T_IDLE);
    if (fds.empty())
        lib_sleep(1);
    else
        r = poll(fds.data(), fds.size(), wait_ms);
    stats_end(T_IDLE);
    if (r < 0 && errno == EINTR) r = 0;
    bool bad = r < 0;
    for (size_t i = 0; r > 0 && i < fds.size(); i++)
        if (fds[i].revents & POLLNVAL) bad = true;
    if (bad) {
        emsg("Select call failed, should check for bad socket\n");
        probe_channels(list);
        if (lib_prog().exit) lib_prog().exit();
        return 0;
    }
    if (r == 0) return idle_pass();

    for (size_t i = 0; i < fds.size(); i++) {
        FCHAN *c = chans[i];
        short ev = fds[i].revents;
        if (c->sk != fds[i].fd) continue;
        if (readable(ev) && c->fn_read) c->fn_read(c, c->p1);
        if (c->sk == fds[i].fd && (ev & POLLOUT) && c->fn_write) c->fn_write(c, c->p1);
    }
    if (vudp) {
        chan_loop();
        return 0;
    }
    return 1;
}

}  // namespace vfeed
