// tcplib.h: the manager programs' small TCP layer: connecting, listening,
// accepting, line reads one byte at a time, whole formatted writes and the
// waits of the service's loop. Every socket is opened close-on-exec. The
// last failed call's error is kept for tcperror.
//
// tcp_printf logs each piece it sends as "-> %s"; a piece that carries the
// secret set by tcp_secret (the control password) is logged with the
// secret masked. Single-threaded.
#pragma once

#include "lib/emsg.h"

namespace vmgr {

constexpr long long kNoDeadline = -1;  // a deadline argument that sets none

// ---- Connections -----------------------------------------------------------------------
// Lower-cases host in place; a dotted address or a name; -1 on failure.
int tcp_openx(char *host, int port);
// Listens on port at the address bind (every local address when empty),
// backlog 25; -1 on failure.
int tcp_listen(int port, const char *bind);
int tcp_accept(int listener);  // -1 on failure; the peer's address for tcp_lastip
const char *tcp_lastip();      // dotted address of the last accepted peer
const char *tcp_hostname();    // this host's name
void close_on_exec(int fd);
int tcp_setlinger(int sk);             // on, 60 seconds; 1
void tcp_setblockraw(int sk, int on);  // 1 blocking, 0 non-blocking
const char *tcperror();                // text of the last kept error
void tcp_lasterror();                  // keeps errno

// ---- Reads -------------------------------------------------------------------------------
// One line without its LF (and a CR before it) into buf (max bytes); a line
// of max bytes without LF is cut to max-2 characters and the rest read as
// the next line. 0 at the end of the connection, on an error, or when a
// blocking socket's receive time-out runs out (non-blocking sockets are
// waited on).
int tcp_readln(int sk, char *buf, int max);
// The same on a non-blocking socket with a deadline (tcp_now_ms time): 0,
// with the error ETIMEDOUT, once the deadline passes before the line ends.
int tcp_readln_by(int sk, char *buf, int max, long long until);
int tcp_waitfor(int sk, int ms);  // 1 when sk is readable within ms
// Readiness of n sockets (-1 entries skipped) within ms; 0 on time-out or error.
int tcp_waitlist(const int *socks, int n, int *ready, int ms);
// One read of at most len bytes within ms: the count, 0 at the end, -1 on
// an error, -3 on time-out.
int socket_read_timed(int sk, char *buf, int len, int ms);
// One read of at most len bytes before the deadline: as socket_read_timed.
int socket_read_by(int sk, char *buf, int len, long long until);
long long tcp_now_ms();  // a monotonic clock in milliseconds, for the deadlines

// ---- Writes -----------------------------------------------------------------------------
int tcp_printf(int sk, const char *fmt, ...) VOPAL_PRINTF(2, 3);         // 1 when all written
int tcp_printf_silent(int sk, const char *fmt, ...) VOPAL_PRINTF(2, 3);  // the same, no log
int xsocket_write(int sk, const char *buf, int len);  // whole write; 1 when all written
// The same, given up (ETIMEDOUT) when the deadline passes before the last byte is out.
int xsocket_write_by(int sk, const char *buf, int len, long long until);
void tcp_secret(const char *secret);                  // masked in tcp_printf's log

}  // namespace vmgr
