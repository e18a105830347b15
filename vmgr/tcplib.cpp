// tcplib.cpp: the manager programs' TCP layer (see tcplib.h). Waits use
// poll(), so no descriptor number is limited by a select set. Writes loop
// until every byte is out or the socket fails; SIGPIPE is ignored by the
// programs, so a closed peer shows as a write error.
#include "vmgr/tcplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"

namespace vmgr {

namespace {
constexpr int kBacklog = 25;   // fixed: the listening socket's backlog
constexpr int kLinger = 60;    // fixed: seconds of lingering on close
constexpr int kPiece = 20000;  // a tuning choice: one formatted piece
// Copy of errno taken by tcp_lasterror, so the text tcperror gives survives later calls that
// change errno, such as the close that follows a failed connect.
int last_error;
// Overwritten by each successful tcp_accept and left alone by a failed one; an empty string before
// the first.
char last_ip[64];
std::string secret;

// Milliseconds left until the deadline (kNoDeadline: none, a minute per
// wait); 0 once it has passed.
int left_ms(long long until) {
    // The cap keeps the result within poll's int and makes long waits come in slices: with 90
    // seconds left it gives 60000, and the caller's loop asks again for the rest.
    if (until == kNoDeadline) return 60000;
    long long left = until - tcp_now_ms();
    return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

// send may take only a part, so off moves on by what was taken and the loop sends the remainder. A
// len of 0 succeeds without touching the socket.
int write_all(int sk, const char *buf, int len, long long until) {
    int off = 0;
    while (off < len) {
        ssize_t n = send(sk, buf + off, static_cast<size_t>(len - off), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // With a deadline the wait goes on until it passes; without
            // one, a minute without room fails.
            pollfd p{sk, POLLOUT, 0};
            int ms = left_ms(until);
            // Under a deadline even a poll that ran out leads back to send; if there is still no
            // room, left_ms then gives 0 and the write fails. Without one, a single poll of 60000
            // ms that finds no room is the end.
            if (ms > 0 && (poll(&p, 1, ms) > 0 || until != kNoDeadline)) continue;
            errno = ETIMEDOUT;
        }
        if (n <= 0) {
            tcp_lasterror();
            return 0;
        }
        off += static_cast<int>(n);
    }
    return 1;
}

// Formats into one buffer of kPiece bytes, logs the text if asked, then writes it without a
// deadline. The log line comes before the write, so it appears even when the write fails.
int vprint(int sk, bool log, const char *fmt, va_list ap) {
    std::vector<char> buf(kPiece);
    int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had: for 25000 characters only the
    // first 19999 are in the buffer, and only those may be sent.
    if (n >= kPiece) n = kPiece - 1;
    if (log) {
        std::string shown(buf.data(), static_cast<size_t>(n));
        // An empty string is found at position 0 of any text, so without this test the replacing
        // loop would never end.
        if (!secret.empty())
            for (size_t p; (p = shown.find(secret)) != std::string::npos;)
                shown.replace(p, secret.size(), "XXXXX");
        imsg("-> %s", shown.c_str());
    }
    return write_all(sk, buf.data(), n, kNoDeadline);
}
}  // namespace

// ---- Connections -----------------------------------------------------------------------

int tcp_openx(char *host, int port) {
    // Changes the caller's string, so host must be writable; only ASCII letters are touched.
    for (char *p = host; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // A leading digit marks a dotted address, which is then parsed without asking the resolver;
    // any other text is looked up as a name.
    if (host[0] >= '0' && host[0] <= '9') hints.ai_flags = AI_NUMERICHOST;
    std::string ps = std::to_string(port);
    if (getaddrinfo(host, ps.c_str(), &hints, &res) != 0 || !res) {
        // getaddrinfo reports failure by its return value, so an errno is chosen here for tcperror
        // to have a text.
        errno = EHOSTUNREACH;
        tcp_lasterror();
        return -1;
    }
    int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sk < 0 || connect(sk, res->ai_addr, res->ai_addrlen) != 0) {
        // Kept before close and freeaddrinfo, which may change errno. Only the first address of
        // the result is tried.
        tcp_lasterror();
        if (sk >= 0) close(sk);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    return sk;
}

int tcp_listen(int port, const char *bind_to) {
    int sk = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sk < 0) {
        tcp_lasterror();
        return -1;
    }
    int on = 1;
    // Lets a restarted program bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A null or empty bind_to leaves INADDR_ANY in place. inet_pton sets no errno for text it
    // cannot parse, hence EINVAL by hand.
    if (bind_to && *bind_to && inet_pton(AF_INET, bind_to, &a.sin_addr) != 1) {
        errno = EINVAL;
        tcp_lasterror();
        close(sk);
        return -1;
    }
    if (bind(sk, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(sk, kBacklog) != 0) {
        tcp_lasterror();
        close(sk);
        return -1;
    }
    return sk;
}

int tcp_accept(int listener) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int sk = accept4(listener, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
    if (sk < 0) {
        tcp_lasterror();
        return -1;
    }
    inet_ntop(AF_INET, &a.sin_addr, last_ip, sizeof last_ip);
    return sk;
}

const char *tcp_lastip() { return last_ip; }

const char *tcp_hostname() {
    // Asked for once and then kept. The size less one leaves the last, zeroed byte as a terminator
    // should the name be cut.
    static char name[256];
    if (!name[0] && gethostname(name, sizeof name - 1) != 0)
        snprintf(name, sizeof name, "localhost");
    return name;
}

void close_on_exec(int fd) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        imsg("Error doing close on exec fcntl %d %.400s\n", fd, strerror(errno));
}

int tcp_setlinger(int sk) {
    linger l{1, kLinger};
    setsockopt(sk, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return 1;
}

void tcp_setblockraw(int sk, int on) {
    int fl = fcntl(sk, F_GETFL);
    if (fl < 0) return;
    // The other status flags are read first and written back, so only O_NONBLOCK changes.
    fcntl(sk, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

const char *tcperror() { return strerror(last_error); }
void tcp_lasterror() { last_error = errno; }

// ---- Reads -------------------------------------------------------------------------------

int tcp_readln(int sk, char *buf, int max) { return tcp_readln_by(sk, buf, max, kNoDeadline); }

// Reading byte by byte leaves everything after the LF in the socket for whoever reads next. max
// must be at least 1, and on failure buf still holds the terminated start of the line.
int tcp_readln_by(int sk, char *buf, int max, long long until) {
    int n = 0;
    for (;;) {
        char c;
        ssize_t r = recv(sk, &c, 1, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // On a blocking socket a "would block" is its receive time-out
            // running out: the peer has stalled, and the read fails.
            bool stalled = errno != EINTR && !(fcntl(sk, F_GETFL) & O_NONBLOCK);
            if (!stalled && errno != EINTR) {
                int ms = left_ms(until);
                stalled = ms == 0;
                if (!stalled) tcp_waitfor(sk, until == kNoDeadline ? 1000 : ms);
            }
            if (stalled) {
                errno = ETIMEDOUT;
                tcp_lasterror();
                buf[n < max ? n : max - 1] = 0;
                return 0;
            }
            continue;
        }
        if (r <= 0) {
            tcp_lasterror();
            buf[n < max ? n : max - 1] = 0;
            return 0;
        }
        if (c == '\n') break;
        // With max 10, nine characters and an LF make a whole line of nine; if the tenth byte is
        // no LF, eight characters are kept.
        if (n >= max - 1) {
            // The line reached max bytes without its end: the last two
            // bytes read are lost and the rest comes as the next line.
            n = max - 2 > 0 ? max - 2 : 0;
            break;
        }
        buf[n++] = c;
    }
    if (n > 0 && buf[n - 1] == '\r') n--;
    buf[n] = 0;
    return 1;
}

// A hang-up or socket error also counts as readable, so the caller's next recv finds it. A poll
// error looks the same as a time-out.
int tcp_waitfor(int sk, int ms) {
    pollfd p{sk, POLLIN, 0};
    return poll(&p, 1, ms) > 0 ? 1 : 0;
}

int tcp_waitlist(const int *socks, int n, int *ready, int ms) {
    std::vector<pollfd> fds;
    // Maps a poll entry back to the caller's index, since skipped sockets leave gaps: for 5, -1, 7
    // the second entry belongs to ready[2].
    std::vector<int> at;
    for (int i = 0; i < n; i++) {
        ready[i] = 0;
        if (socks[i] < 0) continue;
        fds.push_back({socks[i], POLLIN, 0});
        at.push_back(i);
    }
    int r = poll(fds.data(), fds.size(), ms);
    if (r <= 0) return 0;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready[at[i]] = 1;
    return 1;
}

// Tries recv before looking at the clock, so data already there is returned even after the
// deadline. The socket must be non-blocking, or recv itself could wait past it.
int socket_read_by(int sk, char *buf, int len, long long until) {
    for (;;) {
        ssize_t n = recv(sk, buf, static_cast<size_t>(len), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            tcp_lasterror();
            return -1;
        }
        int ms = left_ms(until);
        if (ms == 0) return -3;
        tcp_waitfor(sk, ms);
    }
}

long long tcp_now_ms() { return lib_mono_ms(); }

// Waits once and reads once; a recv that fails after the wait gives -1, with the error kept.
int socket_read_timed(int sk, char *buf, int len, int ms) {
    if (!tcp_waitfor(sk, ms)) return -3;
    ssize_t n = recv(sk, buf, static_cast<size_t>(len), 0);
    if (n < 0) tcp_lasterror();
    return static_cast<int>(n);
}

// ---- Writes -----------------------------------------------------------------------------

int tcp_printf(int sk, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vprint(sk, true, fmt, ap);
    va_end(ap);
    return r;
}

int tcp_printf_silent(int sk, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vprint(sk, false, fmt, ap);
    va_end(ap);
    return r;
}

int xsocket_write(int sk, const char *buf, int len) {
    return write_all(sk, buf, len, kNoDeadline);
}

int xsocket_write_by(int sk, const char *buf, int len, long long until) {
    return write_all(sk, buf, len, until);
}

// Null or an empty string turns the masking off.
void tcp_secret(const char *s) { secret = s ? s : ""; }

}  // namespace vmgr
