// nntp_sock.cpp: the main listening socket (opened here or adopted from the
// starter), extra listening sockets, outgoing connections and the local
// addresses sockets are bound to (BIND_IN, BIND_OUT, the per-open override).
// Every socket is created close-on-exec. The main socket failing to open, bind
// or listen ends the process: a server that cannot listen has nothing to do.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/nntp.h"
#include "lib/nntp_int.h"
#include "lib/vopal.h"

using namespace netint;

namespace {
constexpr int kNntpPort = 119;
constexpr int kDestMax = 599;       // longest destination or bind text taken
constexpr int kBindMax = 200;       // longest bind override
constexpr int kExitFailure = 1;

int x_listen = -1;
int l_chan[kMaxListen];
int l_port[kMaxListen];
int nlisten;
char bindout[kBindMax + 1];
int input_window;

// A port text: its number, 0 when it is not one (or out of range).
int port_number(const char *text) {
    int n = 0;
    auto r = std::from_chars(text, text + strlen(text), n);
    if (r.ec != std::errc() || n < 0 || n > 65535) return 0;
    return n;
}

int reuse_addr(int s) {
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int resolve_bind(const char *text, sockaddr_in *out, const char *logfmt) {
    char host[kDestMax + 1];
    snprintf(host, sizeof host, "%s", text);
    if (!nntp_getaddr(host, out)) {
        emsg("Host lookup failed for (%s) use a number\n", host);
        return 0;
    }
    out->sin_port = 0;
    char buf[32];
    dotted(out, buf, sizeof buf);
    imsg(logfmt, buf);
    return 1;
}

int main_port() {
    servent *se = getservbyname("nntp", "tcp");
    int port = kNntpPort;
    if (se)
        port = ntohs((uint16_t)se->s_port);
    else
        imsg("nntp: Can't getservbyname \n");
    const char *text = lib_hooks.slave_port();
    if (!*text) text = config_get(C_PORT);
    if (*text) {
        imsg("nntp: listening on port %s\n", text);
        port = port_number(text);
    }
    if (port == 0) {
        port = kNntpPort;
        imsg("nntp: listening on port 119\n");
    }
    imsg("nntp: listening on port %d\n", port);
    return port;
}

// The listen backlog: the system's largest, so that a burst of clients waits
// in the queue; with a short one the kernel drops the last step of their
// handshakes (or answers with SYN cookies) and those clients wait for ever.
int listen_backlog() {
    int n = SOMAXCONN;
    if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "re")) {
        int v = 0;
        if (fscanf(f, "%d", &v) == 1 && v > n) n = v;
        fclose(f);
    }
    return n;
}

[[noreturn]] void fail_listen(const char *what, const char *why) {
    filemsg("%s", what);
    nntp_perror(why);
    exit(kExitFailure);
}

int open_main_socket() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        nntp_perror("nntp: Can't open socket");
        exit(kExitFailure);
    }
    int port = main_port();
    int r = reuse_addr(s);
    if (r != 0) {
        filemsg("nntp: Can't setsockopt  %d sock=%d\n", r, s);
        nntp_perror("tcpnntpserver: setsockopt");
        exit(kExitFailure);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A BIND_IN that does not resolve must not widen the server to every address.
    if (*config_get(C_BIND_IN) && !nntp_bind_in(&a)) {
        emsg("nntp: BIND_IN (%s) not found, not listening\n", config_get(C_BIND_IN));
        exit(kExitFailure);
    }
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) fail_listen("nntp: Can't bind \n", "tcpnntpserver: bind");
    return s;
}

// Splits "host[:port]" (at most kDestMax characters) into host and port.
void split_dest(const char *dest, char *host, int size, int *port) {
    snprintf(host, size, "%.599s", dest);
    *port = 0;
    char *colon = strchr(host, ':');
    if (colon) {
        *colon = 0;
        *port = port_number(colon + 1);
    }
}

void lower(char *s) {
    for (; *s; s++) *s = (char)tolower((unsigned char)*s);
}

// Times the forward lookup of an outgoing open and reports slow ones.
int timed_lookup(const char *host, sockaddr_in *addr) {
    time_t t0 = time(nullptr);
    int ok = nntp_getaddr(host, addr);
    int took = (int)(time(nullptr) - t0);
    if (took > 4) emsg("nntp_open: Lookup took %d seconds \n", took);
    if (took > 20) {
        wmsg("nntp_open: Lookup took %d seconds, use numbers if possible \n", took);
        set_status("Host lookup took %d seconds, use numbers if possible\r\n", took);
    }
    return ok;
}
}  // namespace

namespace netint {
int listen_extra(int i) { return i < nlisten ? l_chan[i] : -1; }
}  // namespace netint

void nntp_init(int adopted) {
    imsg("nntp: DTableSize = %d \n", xgetdtablesize());
    nntp_startup();
    x_listen = adopted >= 0 ? adopted : open_main_socket();
    // Non-blocking whatever NNTP_BLOCK says: each wake accepts until the
    // queue is empty, and an accept must never wait for a client.
    nntp_setblockraw(x_listen, 0);
    nntp_setnolinger(x_listen);
    close_on_exec(x_listen);
    if (listen(x_listen, listen_backlog()) != 0)
        fail_listen("nntp: Can't set listen \n", "tcpnntpserver: listen");
    dmsg("nntp: init done\n");
}

void nntp_listen_hostport(const char *text) {
    if (!text || !*text) return;
    char host[kDestMax + 1];
    int port = 0;
    split_dest(text, host, sizeof host, &port);
    if (!strchr(text, ':') || port == 0) port = kNntpPort;
    imsg("Attempting to listen on extra port %s %d\n", host, port);
    int s = nntp_listen(host, port);
    if (s < 0) return;
    if (nlisten >= kMaxListen) {
        emsg("nntp: too many extra listening sockets, %s %d not used\n", host, port);
        close(s);
        return;
    }
    l_chan[nlisten] = s;
    l_port[nlisten] = port;
    nlisten++;
}

int nntp_listen(const char *host, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        nntp_perror("nntp: Can't listen on extra port");
        return -1;
    }
    int r = reuse_addr(s);
    if (r != 0) {
        emsg("nntp: port: Can't setsockopt  %d \n", r);
        nntp_perror("tcpnntpserver: setsockopt");
        close(s);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (host && *host && !resolve_bind(host, &a, "bind_in to address (%s)\n")) {
        close(s);
        return -1;
    }
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) {
        filemsg("nntp: Can't bind \n");
        nntp_perror("tcpnntpserver: bind");
        close(s);
        return -1;
    }
    nntp_setblockraw(s, 0);
    if (listen(s, listen_backlog()) != 0) {
        emsg("nntp: Can't set listen for port %d\n", port);
        nntp_perror("tcpnntpserver: listen");
        close(s);
        return -1;
    }
    return s;
}

int nntp_listen_sock() { return x_listen; }

int nntp_open(const char *dest) {
    int ch = nntp_getchan();
    if (ch < 0) return -1;
    char host[kDestMax + 1];
    int port = 0;
    split_dest(dest, host, sizeof host, &port);
    if (port == 0) port = kNntpPort;
    lower(host);
    sockaddr_in addr{};
    if (!timed_lookup(host, &addr)) {
        emsg("Host Lookup failed {%s} \n", host);
        nntp_closeit(ch);
        return -1;
    }
    addr.sin_port = htons((uint16_t)port);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        filemsg("Socket\n");
        emsg("Can't connect to {%s} \n", dest);
        nntp_closeit(ch);
        return -1;
    }
    sockaddr_in local{};
    if (nntp_bind_out(&local)) {
        local.sin_family = AF_INET;
        if (bind(s, (sockaddr *)&local, sizeof local) != 0) {
            filemsg("bind\n");
            emsg("Can't bind socket to local address BIND_OUT\n");
        }
    }
    if (!config_true(C_OPEN_BLOCK) && !always_block()) {
        dmsg("nntp: Set non blocking\n");
        nntp_setblockraw(s, 0);
    }
    if (input_window > 0) nntp_setrcvbf_raw(s, input_window);
    // As on accepted sockets: a feed's many short lines (offers, article
    // ends) would otherwise each wait for the acknowledgement of the last.
    if (config_true(C_TCP_NODELAY)) {
        int one = 1;
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) filemsg("nntp_open: TCP_NODELAY\n");
    }
    net[ch].busy = 0;
    if (connect(s, (sockaddr *)&addr, sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
            filemsg("nntp_open: connect to {%s} failed\n", dest);
            nntp_setnolinger(s);
            close(s);
            nntp_closeit(ch);
            return -1;
        }
        net[ch].busy = 1;  // completes when the socket turns writable
    }
    net[ch].sock = s;
    net[ch].sin = addr;
    char num[32];
    dotted(&addr, num, sizeof num);
    lib_hooks.chan_setipnum(ch, num);
    lib_hooks.chan_setipname(ch, host);
    dmsg("nntp: open feeder channel %d %d %s \n", ch, s, host);
    int pending = net[ch].busy;
    nntp_chan_init(ch);
    net[ch].busy = pending;
    return ch;
}

int nntp_bind_in(sockaddr_in *out) {
    const char *text = config_get(C_BIND_IN);
    if (!*text) return 0;
    return resolve_bind(text, out, "bind_in to address (%s)\n");
}

int nntp_bind_out(sockaddr_in *out) {
    const char *text = *bindout ? bindout : config_get(C_BIND_OUT);
    if (!*text) return 0;
    return resolve_bind(text, out, "bind_out to address (%s)\n");
}

void nntp_set_bind(const char *text) { snprintf(bindout, sizeof bindout, "%s", text ? text : ""); }

void nntp_input_window(int size) { input_window = size; }

void netint::reset_sock() {
    close_socket(x_listen);
    x_listen = -1;
    for (int i = 0; i < nlisten; i++) close_socket(l_chan[i]);
    nlisten = 0;
    bindout[0] = '\0';
    input_window = 0;
}
