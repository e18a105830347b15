// nntp_chan.cpp: the channel table: handing out and closing channels, their
// flags, local addresses and the socket options the layer sets.
// Invariants: a channel is open exactly while net[ch].sock >= 0; nchan is one
// more than the highest channel that may be open, and every scan runs below it.
// Closing never waits for the peer: the server's sockets are closed with
// lingering off (the kernel still sends what was written); only the blocking
// sockets of the tools keep their 20 s linger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/memdebug.h"
#include "lib/nntp.h"
#include "lib/nntp_int.h"
#include "lib/vopal.h"

time_t xtime_now;

namespace netint {
NetChan net[kMaxChan];
Speed speed_in[kMaxChan];
Speed speed_out[kMaxChan];
int nchan;

int conf_int(int key) {
    const char *v = config_get(key);
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

void queue_clear(int ch) {
    if (net[ch].out) str_setlen(net[ch].out, 0);
    net[ch].head = 0;
}

void dotted(const sockaddr_in *a, char *buf, int size) {
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, size)) snprintf(buf, size, "0.0.0.0");
}
}  // namespace netint

using namespace netint;

namespace {
constexpr int kLingerSeconds = 20;     // blocking sockets: how long close may wait
constexpr int kOpenFilesCap = 4096;    // soft limit raised to: 3000 sockets plus files
constexpr int kReserve = 8000;         // queue room reserved for a new channel

int dtable;          // computed descriptor table size, 0 until first asked
int dtable_set;      // SET_DTABLE
int no_block_ever;   // nntp_alwaysblock
int saved_errno;
int nodup;           // DONT_DUP (recorded only)
// Slots whose close is telling the connection layer: not handed out until
// it is done, so a connection opened from a close callback gets a number of
// its own and is not closed with the one that closes.
bool in_close[kMaxChan];

void set_linger(int sock, int on, int seconds) {
    linger l{on, seconds};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Lowers nchan past closed, free channels at the top of the table.
void shrink_nchan(int ch) {
    if (ch == nchan - 1 && lib_hooks.chan_isfree(ch)) nchan--;
}

int compute_dtable() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return kMaxChan;
    rlim_t want = rl.rlim_max < (rlim_t)kOpenFilesCap ? rl.rlim_max : (rlim_t)kOpenFilesCap;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) filemsg("Set rlimit failed\n");
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    int lim = rl.rlim_cur > (rlim_t)kOpenFilesCap ? kOpenFilesCap : (int)rl.rlim_cur;
    imsg("nntp: FD_SETSIZE %d, rlim %d\n", kMaxChan, lim);
    return lim < kMaxChan ? lim : kMaxChan;
}

void drop_channel_state(int ch) {
    NetChan &c = net[ch];
    c.sock = -1;
    c.close_req = 0;
    c.busy = 0;
    c.held = 0;  // a channel closed in its turn is never released
    c.overflow = 0;
    c.gen++;
    queue_clear(ch);
    if (c.lclip) mystrfree(c.lclip, SD_NNTP);
    c.lclip = nullptr;
    c.lport = c.rport = 0;
    lib_hooks.ihavein_clear(ch);
}

int sockbuf(int sock, int opt) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(sock, SOL_SOCKET, opt, &v, &len);
    return v;
}

void raise_buf(int sock, int opt, int size, const char *was, const char *now) {
    int cur = sockbuf(sock, opt);
    if (cur >= size) return;
    imsg(was, cur);
    setsockopt(sock, SOL_SOCKET, opt, &size, sizeof size);
    imsg(now, sockbuf(sock, opt));
}
}  // namespace

namespace netint {
bool always_block() { return no_block_ever; }

// A test may have closed a socket itself and its number been reused by a
// file since: only a socket is closed.
void close_socket(int sock) {
    struct stat st;
    if (sock >= 0 && fstat(sock, &st) == 0 && S_ISSOCK(st.st_mode)) close(sock);
}
}  // namespace netint

// ---- Handing out and closing -------------------------------------------------

void nntp_startup() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        NetChan &c = net[ch];
        String out = c.out ? c.out : str_new();
        unsigned gen = c.gen + 1;
        if (c.lclip) mystrfree(c.lclip, SD_NNTP);
        c = NetChan{};
        c.out = out;
        c.gen = gen;
        queue_clear(ch);
    }
    nchan = 0;
    xtime_now = time(nullptr);
}

void nntp_reset() {
    for (int ch = 0; ch < kMaxChan; ch++) {
        close_socket(net[ch].sock);
        net[ch].sock = -1;
        speed_in[ch] = Speed{};
        speed_out[ch] = Speed{};
    }
    nntp_startup();
    dtable = dtable_set = no_block_ever = saved_errno = nodup = 0;
    reset_io();
    reset_loop();
    reset_sock();
    reset_dns();
    reset_accept();
}

int nntp_getchan() {
    int ch = 0;
    while (ch < nchan && !(net[ch].sock < 0 && !in_close[ch] && lib_hooks.chan_isfree(ch))) ch++;
    if (ch == nchan) {
        if (nchan > kChanLastNew) {
            emsg("Channels exhausted, panic %d \n", nchan);
            return -1;
        }
        nchan++;
    }
    lib_hooks.chan_init(ch);
    return ch;
}

int nntp_nchan() { return nchan; }

void nntp_chan_init(int ch) {
    if (!valid(ch)) return;
    NetChan &c = net[ch];
    c.cmd_busy = 0;
    c.wake = 0;
    c.pend = 0;
    c.close_req = 0;
    c.overflow = 0;
    c.held = 0;
    c.busy = 0;  // the queue is emptied below
    if (c.sock >= 0) {
        nntp_setblock(ch, no_block_ever ? 1 : 0);
        close_on_exec(c.sock);
    }
    if (!c.out) c.out = str_new();
    queue_clear(ch);
    str_expand(c.out, kReserve);
}

void nntp_close(int ch) {
    if (!isopen(ch)) return;
    dmsg("chan: que close  %d %d \n", ch, net[ch].sock);
    if (!net[ch].close_req) net[ch].closetime = xtime_now;
    net[ch].close_req = 1;
}

void nntp_close_later(int ch) {
    if (!isopen(ch)) return;
    nntp_close(ch);
    net[ch].busy = 0;
}

int nntp_isclosing(int ch) { return valid(ch) && net[ch].close_req; }

void nntp_doclose(int ch) {
    if (!valid(ch)) {
        emsg("nntp: doclose of bad channel %d\n", ch);
        return;
    }
    NetChan &c = net[ch];
    if (c.held && c.sock >= 0) {
        // What its handler wrote before closing goes first, as it would
        // have without the loop gathering it.
        c.held = 0;
        if (queued(ch) > 0) nntp_write_now(ch);
        if (c.sock < 0) return;  // the write failed and closed it
    }
    c.total = 0;
    nntp_setbusy(ch, 0);
    dmsg("chan: real close  %d %d \n", ch, c.sock);
    if (c.sock < 0) {
        imsg("nntp: Channel is not open, %d %d \n", ch, c.sock);
    } else {
        // A linger would make close() wait for the peer to take the data.
        if (!no_block_ever) nntp_setnolinger(c.sock);
        if (hard_socket_close(c.sock) != 0) {
            filemsg("nntp: Channel close failed\n");
            emsg("nntp: socket_close failed on channel %d\n", ch);
        }
        c.sock = -1;
        in_close[ch] = true;
        lib_hooks.chan_closing(ch);
        in_close[ch] = false;
    }
    drop_channel_state(ch);
    shrink_nchan(ch);
}

void nntp_closeit(int ch) {
    if (!valid(ch)) return;
    if (net[ch].cmd_busy) imsg("nntp_closeit cmd_setbusy[%d] = %d\n", ch, net[ch].cmd_busy);
    net[ch].cmd_busy = 0;
    net[ch].wake = 0;
    drop_channel_state(ch);
    shrink_nchan(ch);
}

void nntp_except(int ch) { nntp_doclose(ch); }

int hard_socket_close(int sock) {
    // On Linux the descriptor is released even when close() reports an error
    // (EINTR, EIO), so it is never closed a second time: that could close a
    // descriptor another thread has just been given.
    int r = close(sock);
    if (r != 0) filemsg("SocketClose failed on socket %d, descriptor released\n", sock);
    return r;
}

// ---- Flags -------------------------------------------------------------------

int nntp_getpending(int ch) { return valid(ch) ? net[ch].pend : 0; }
void nntp_setpending(int ch, int flag) {
    if (valid(ch)) net[ch].pend = flag;
}
int nntp_isthread(int ch) { return valid(ch) ? net[ch].thread : 0; }
void nntp_setthread(int ch, int flag) {
    if (valid(ch)) net[ch].thread = flag;
}
int nntp_getbusy(int ch) {
    if (!valid(ch)) return 0;
    return net[ch].thread ? 1 : net[ch].cmd_busy;
}
void nntp_setbusy(int ch, int flag) {
    if (!valid(ch)) return;
    net[ch].cmd_busy = flag;
    if (!flag) net[ch].wake = 0;
}
void nntp_setwake(int ch, time_t at) {
    if (valid(ch)) net[ch].wake = at;
}
int nntp_isbusy(int ch) { return valid(ch) ? net[ch].busy : 0; }
void nntp_setmulti(int ch, int flag) {
    if (valid(ch)) net[ch].ismulti = flag;
}
int nntp_ismulti(int ch) { return valid(ch) ? net[ch].ismulti : 0; }
int nntp_chan(int ch) { return valid(ch) ? net[ch].sock : -1; }
int nntp_isopen(int ch) { return isopen(ch); }
long long nntp_gettotal(int ch) { return valid(ch) ? net[ch].total : 0; }

// ---- Descriptor table --------------------------------------------------------

int xgetdtablesize() {
    if (dtable_set > 0) return dtable_set;
    if (dtable == 0) dtable = compute_dtable();
    return dtable;
}

void nntp_set_dtable(int n) { dtable_set = n > kMaxChan ? kMaxChan : n; }
void nntp_setnodup(int flag) { nodup = flag; }

// ---- Local address and ports -------------------------------------------------

void nntp_setlocalip(int ch, const char *text) {
    if (!valid(ch)) return;
    if (net[ch].lclip) mystrfree(net[ch].lclip, SD_NNTP);
    net[ch].lclip = text ? mystrdup(text, SD_NNTP) : nullptr;
}

const char *nntp_localip(int ch) {
    static char buf[64];
    if (!valid(ch)) return "none";
    if (net[ch].lclip) return net[ch].lclip;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(net[ch].sock, (sockaddr *)&a, &len) != 0) {
        emsg("getsockname() failed for channel %d h=%d\n", ch, net[ch].sock);
        return "none";
    }
    dotted(&a, buf, sizeof buf);
    return buf;
}

void nntp_setports(int ch, int local, int remote) {
    if (!valid(ch)) return;
    net[ch].lport = local;
    net[ch].rport = remote;
}

int nntp_getports(int ch, int *local, int *remote) {
    if (!valid(ch)) return 0;
    NetChan &c = net[ch];
    if (c.lport || c.rport) {
        *local = c.lport;
        *remote = c.rport;
        c.lport = c.rport = 0;
        return 1;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(c.sock, (sockaddr *)&a, &len) != 0) {
        filemsg("getpeername failed for [%d] h=%d\n", ch, c.sock);
        return 0;
    }
    *remote = ntohs(a.sin_port);
    len = sizeof a;
    if (getsockname(c.sock, (sockaddr *)&a, &len) != 0) {
        filemsg("getports getsockname() failed for [%d] h=%d\n", ch, c.sock);
        return 0;
    }
    *local = ntohs(a.sin_port);
    return 1;
}

// ---- Socket options ----------------------------------------------------------

void nntp_setblock(int ch, int flag) {
    if (!isopen(ch)) return;
    net[ch].block = flag;
    nntp_setblockraw(net[ch].sock, flag);
}

void nntp_setblockraw(int sock, int flag) {
    int nonblocking = flag ? 0 : 1;
    if (ioctl(sock, FIONBIO, &nonblocking) != 0) filemsg("setblock failed %d\n", sock);
    // Only a blocking socket may make close() wait; the loop's sockets never do.
    if (flag)
        set_linger(sock, 1, kLingerSeconds);
    else
        nntp_setnolinger(sock);
}

int nntp_ifnoblock() { return !no_block_ever && !config_true(C_NNTP_BLOCK); }
void nntp_alwaysblock() { no_block_ever = 1; }
void nntp_setnolinger(int sock) { set_linger(sock, 0, 0); }
void nntp_linger_hard(int sock) { set_linger(sock, 1, 0); }

void nntp_setsndbf(int ch, int size) {
    if (isopen(ch)) nntp_setsndbf_raw(net[ch].sock, size);
}
void nntp_setsndbf_raw(int sock, int size) {
    raise_buf(sock, SO_SNDBUF, size, "sndbf buffer was %d\n", "sndbf buffer is now  %d\n");
}
void nntp_setrcvbf_chan(int ch, int size) {
    if (isopen(ch)) nntp_setrcvbf_raw(net[ch].sock, size);
}
void nntp_setrcvbf_raw(int sock, int size) {
    raise_buf(sock, SO_RCVBUF, size, "tcp receive buffer was %d\n", "receive buffer is now %d\n");
}

void close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        emsg("Error doing close on exec fcntl %d %s\n", fd, strerror(errno));
}

// ---- Checks and errors -------------------------------------------------------

int check_sock(int ch, const char *caller) {
    if (!valid(ch)) {
        emsg("%s: Invalid socket number %d\n", caller, ch);
        return 0;
    }
    if (net[ch].sock < 0) {
        dmsg("nntp: (%s) Invalid Socket [%d] probably it closed while we were writing to it\n",
             caller, ch);
        return 0;
    }
    return 1;
}

void nntp_lasterror() { saved_errno = errno; }

int nntp_errbusy() {
    if (saved_errno == EWOULDBLOCK || saved_errno == EAGAIN) {
        dmsg("socket: EWOULDBLOCK, The socket is marked as non-blocking and the requested "
             "operation would block.\n");
        return 1;
    }
    if (saved_errno == EINPROGRESS) {
        dmsg("socket: EINPROGRESS The open is pending \n");
        return 1;
    }
    return 0;
}

void nntp_perror(const char *text) { fimsg("nntp_perror: %s\n", text); }

int nntp_nsockets() {
    static int probe[kMaxChan];
    int n = 0;
    while (n < kMaxChan) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        probe[n++] = s;
    }
    for (int i = 0; i < n; i++) close(probe[i]);
    int open = 0;
    for (int ch = 0; ch < nchan; ch++) open += net[ch].sock >= 0;
    return n + open;
}
