// tcplib.h: the feeder daemons' socket layer and their one select loop.
// Every socket is opened close-on-exec. TCP connections are non-blocking
// from the connect on; the outcome of a connect shows at the first read or
// write. The last failed call's error number is kept (tcp_lasterror) and
// its text shown by tcperror. The loop waits with poll(), so descriptors of
// any number can be waited on; the 256 of mytablesize are kept only as the
// figure the operator is warned about.
#pragma once

#include <netinet/in.h>

namespace vfeed {

struct FCHAN;

// ---- Errors ------------------------------------------------------------------------
void tcp_startup();      // nothing to do on this platform
void tcp_lasterror();    // keeps errno
const char *tcperror();  // text of the kept error; "by the peer" after a read met the end
int tcp_wouldblock();    // 1 when the kept error is EWOULDBLOCK or EINPROGRESS

// ---- Addresses -----------------------------------------------------------------------
int tcp_isip(const char *name);                        // 1 for a dotted numeric address
int tcp_getaddr(const char *name, sockaddr_in *sin);   // 1, or 0 when it cannot be resolved
int tcp_bind_out(sockaddr_in *sin, const char *name);  // 0 for an empty or unknown name
in_addr_t tcp_get_addr(const char *name);              // vudp: "" is any; 0 when unknown
const char *tcp_hostname();                            // this host's name, static

// ---- Sockets ---------------------------------------------------------------------------
// A TCP connection to name (a ":port" in it wins over port), from the bind
// address when one is named; returns the socket at once, or -1.
int tcp_openx(const char *name, int port, const char *bind);
int tcp_listen(int port);  // every local address; -1 on failure
int tcp_accept(int listen);
// A datagram socket bound to lname:lport (any address when lname is empty)
// and, when rname is not empty, connected to rname:rport; -1 on failure.
int tcp_create_udp(const char *lname, int lport, const char *rname, int rport);
int tcp_create_ip(int family, int type, const char *lname, int lport, const char *rname, int rport);
void tcp_setblockraw(int sk, int t);      // t 1 blocking, 0 non-blocking
// t 1: TCP_NODELAY, every write goes out at once; 0: small writes wait for
// the peer's acknowledgement (Nagle). 1, or 0 when the socket refused it.
int tcp_setdelay(int sk, int t);
void tcp_setsndbf_raw(int sk, int size);  // raises the send buffer to size
int tcp_setlinger(int sk);                // 60 seconds; always 1
int tcp_multicast_ttl(int sk, int ttl);   // vfeed; 0 on failure
int tcp_multicast_add(int sk, const char *interface, const char *group);  // vudp; 0 on failure
void close_on_exec(int fd);
int handle_count();  // descriptors that can still be opened, at most 300
int mytablesize();   // 256

// ---- Reads and writes ---------------------------------------------------------------
// One read of at most max bytes into buf, which holds max+1 (the bytes are
// always followed by a NUL). The count, 0 when the read would block, -1 at
// end of stream (kept as the error "by the peer") or on error.
int tcp_read(int sk, char *buf, int max);
int tcp_write(int sk, const char *buf, int len);  // the count, 0 would block, -1 error
// The n pieces in one write, in order: the count written, 0 would block, -1 error.
int tcp_writev(int sk, const struct iovec *iov, int n);
// One line (without CR LF) of a blocking socket into buf (at most max-1
// bytes kept, the rest of the line dropped). 1, or 0 at end or on error.
int tcp_readln(int sk, char *buf, int max);
int tcp_waitfor(int sk, int ms);  // 1 when sk is readable within ms
// Readiness of up to n sockets (-1 entries skipped) within ms: ready[i] is 1
// for each readable one. 1 when any is, else 0.
int tcp_waitlist(const int *list, int n, int *ready, int ms);
int socket_read_timed(int sk, char *buf, int len, int ms);

// ---- The loop -------------------------------------------------------------------------
void tcp_nextwait(int ms);  // time-out of the next tcp_waitchans only (vfeed: 1 = poll)
// One pass: waits on every open channel of the list (3 s unless tcp_nextwait)
// and calls their callbacks; after a time-out runs chan_idle (and in vfeed
// chan_loop). vfeed: 1 after activity, 0 after a time-out; vudp: always 0,
// after running chan_loop.
int tcp_waitchans(FCHAN *list);

}  // namespace vfeed
