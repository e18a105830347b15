// nntp.h: the network channel layer: the table of channels (one per TCP
// connection, 0..kMaxChan-1), their sockets, output queues and speed limits,
// the main loop nntp_wait, listening and outgoing sockets, the host name cache,
// and accepting clients with the NNTP greeting.
// Owns only the socket side of a channel. Lines, rights and commands belong to
// the program's connection layer, reached through the hook table of
// lib/hooks.h (chan_init, channel_read, chan_cantalk, cmd_finish ...).
// Everything here runs on the main thread, or on another thread holding M_MAIN,
// except nntp_socket_read / nntp_socket_write / nntp_read_timed, which a
// thread uses on the one channel it owns.
#pragma once

#include <netinet/in.h>

#include <ctime>

#include "lib/maxchan.h"
#include "lib/str.h"

// The server's current time in seconds, refreshed by the main loop before and
// after each wait; other modules read it as "now".
extern time_t xtime_now;

// ---- Channel table -----------------------------------------------------------
void nntp_startup();                 // marks every channel closed; before any socket opens
// As at start (tests): every socket of the table and the listeners closed,
// the host cache, greeting, limits and loop counters forgotten; reads no setting.
void nntp_reset();
int nntp_getchan();                  // a free channel (chan_init done on it), -1 when exhausted
int nntp_nchan();                    // one more than the highest channel in use
void nntp_chan_init(int ch);         // prepares a channel whose socket is set (non-blocking, cloexec)
void nntp_close(int ch);             // close once the queued output drained (at most ~20 s)
void nntp_close_later(int ch);       // close in the next pass, dropping what is queued
int nntp_isclosing(int ch);          // a close was requested
void nntp_doclose(int ch);           // closes now; never waits for the peer
void nntp_closeit(int ch);           // releases a channel whose socket never opened
void nntp_except(int ch);            // the loop's answer to an error on the socket: nntp_doclose
int hard_socket_close(int sock);     // close(); returns its result (0 ok, -1 failed)

// Flags (no other effect).
int nntp_getpending(int ch);         // input held back: the loop does not read the channel
void nntp_setpending(int ch, int flag);
int nntp_isthread(int ch);           // an input thread owns the channel's input
void nntp_setthread(int ch, int flag);
int nntp_getbusy(int ch);            // 1 when owned by a thread, else the long-answer flag
void nntp_setbusy(int ch, int flag); // sets the long-answer flag (0 also ends a wait)
// The long answer waits for the clock until the time (seconds, as xtime_now):
// till then the loop takes no step for it, reads none of its input and does
// not shorten its wait for it, but closes it when the peer hangs up.
void nntp_setwake(int ch, time_t at);
int nntp_isbusy(int ch);             // output queued or connect pending; 0 for ch < 0
void nntp_setmulti(int ch, int flag);  // relayed by the front end (ignored outside the table)
int nntp_ismulti(int ch);
int nntp_chan(int ch);               // the socket, -1 when closed
int nntp_isopen(int ch);
long long nntp_gettotal(int ch);     // kilobytes written (each write adds its length / 1000)

// Descriptor table size: the ceiling on simultaneous users.
int xgetdtablesize();                // SET_DTABLE when set, else from the open-files limit
void nntp_set_dtable(int n);         // SET_DTABLE (values above kMaxChan count as kMaxChan)
void nntp_setnodup(int flag);        // DONT_DUP: recorded; nothing in this layer depends on it

// Local address and ports.
void nntp_setlocalip(int ch, const char *text);  // owned copy of the address the client reached
const char *nntp_localip(int ch);    // that text, else getsockname's; "none" on failure; static
void nntp_setports(int ch, int local, int remote);  // ports handed over by the front end
int nntp_getports(int ch, int *local, int *remote); // stored ports once, else the socket's; 1/0

// Socket options (a channel, or a raw socket where the name says so).
void nntp_setblock(int ch, int flag);     // 0 non-blocking (linger off), else blocking (20 s linger)
void nntp_setblockraw(int sock, int flag);
int nntp_ifnoblock();                     // sockets are to be non-blocking (not NNTP_BLOCK, not tools)
void nntp_alwaysblock();                  // tools: every socket opened afterwards stays blocking
void nntp_setnolinger(int sock);          // SO_LINGER off
void nntp_linger_hard(int sock);          // SO_LINGER on, 0 s: an abortive close
void nntp_setsndbf(int ch, int size);     // raises SO_SNDBUF to size when smaller
void nntp_setsndbf_raw(int sock, int size);
void nntp_setrcvbf_chan(int ch, int size);  // raises SO_RCVBUF to size when smaller
void nntp_setrcvbf_raw(int sock, int size);
void close_on_exec(int fd);

// Checks and errors.
int check_sock(int ch, const char *caller);  // 1 when ch is a channel with an open socket
void nntp_lasterror();                   // saves errno for nntp_errbusy
int nntp_errbusy();                      // the saved error was EWOULDBLOCK or EINPROGRESS
void nntp_perror(const char *text);      // logs "nntp_perror: %s" with the system error text
int nntp_nsockets();                     // sockets the process could still open + open channels

// ---- Output queue, reads and speeds ----------------------------------------
// Writers return 1 when the channel is still usable, 0 when it was closed (hard
// error, or a client whose queue passed max_strbf: it cannot keep up, so it is
// closed with a log line rather than sent a torn answer).
int nntp_write(int ch, String s);                   // writes at once or queues
int nntp_write_s(int ch, const char *text, int len);  // NUL-terminated text; len is not used
int nntp_write_fast(int ch, const char *bytes, int len);  // bulk: the length, 1 when queued, 0
int nntp_write_direct(int ch, const char *bytes, int len);  // bytes sent, 0 would block, -1 closed
int nntp_write_now(int ch);              // one chunk of the queue; bytes written (0: none/closed)
int nntp_write_flush(int ch);            // one chunk; 1 when nothing remains queued
int nntp_outsz(int ch);                  // bytes queued
int nntp_held(int ch);                   // 1 while the loop gathers ch's answers into one write
int nntp_bigsz();                        // OUT_SIZE clamped to 4000..100000, 64000 unset
int max_strbf();                         // the largest queue a channel may hold, in bytes

// Reads. buf must hold size + 1 bytes: a NUL is stored after the data.
int nntp_read(int ch, char *buf, int size);  // bytes, 0 would block, -1 closed (channel closed)
int nntp_socket_read(int ch, char *buf, int len);          // plain read, no counting or closing
int nntp_socket_write(int ch, const char *buf, int len);   // plain send, no counting or closing
// Bytes read, 0 peer closed, -3 time-out, -1 bad channel, other negative: hard
// error. reason (at least 200 bytes) says what happened.
int nntp_read_timed(int ch, char *buf, int len, int msec, char *reason);
int tcp_waitfor_reason(int sock, int msec, char *reason);  // 1 readable, 0 not (reason: 200 bytes)
int tcp_waitfor(int sock, int msec);
int chan_waitfor(int ch, int msec);      // 0 for a bad or closed channel

// Speeds: per-second counts folded into moving averages (bytes per second).
void nntp_speedin(int ch, long long bytes);
void nntp_speedout(int ch, long long bytes);  // kChanTotal is the server's total
int nntp_toofast(int ch);                // input of this second over chan_inspeed
int nntp_fastout(int ch);                // output of this second over chan_outspeed
int nntp_fastout_total();                // total output of this second over MAX_OUT_TOTAL
int nntp_curspeed(int ch);               // input average
int nntp_curspeedout(int ch);            // output average

// ---- Main loop ---------------------------------------------------------------
[[noreturn]] void nntp_wait();           // the loop; holds M_MAIN except while waiting
void nntp_wait_pass();                   // one pass of it; the caller holds M_MAIN
void nntp_setsleep(int seconds);         // wait time-out: below 2 as given, else 1
int nntp_getsleep();                     // the time-out nntp_setsleep left (0 or 1)
void nntp_usleep(int usec);              // sleeps unless DONT_SLEEP
long long nntp_short_sleeps();           // the loop's short sleeps after idle passes, so far
void nntp_setmaster(int ch);             // the master link: always watched for input
void nntp_set_isslave();                 // slave process: every idle pass sleeps 5 ms
void nntp_set_small_fast(int bytes);     // SMALL_FAST (kept in kilobytes)
void nntp_set_small_speed(int bytes);    // SMALL_SPEED, bytes per second
int nntp_isslowdown(int ch);             // a large, fast transfer the loop may skip
void nntp_idle();                        // in seconds ending in 2: frees empty queues' buffers
int nntp_iswaiting();                    // network work is waiting (never waits itself)
int nntp_chanwait(int ch, int seconds);  // 1 input waits on ch, 0 time-out or closed channel
void nntp_measure_idle(int flag);        // 1 restarts the idle measurement, 0 stops it
void nntp_addidle(long long msec);
long long nntp_getidle(long long *elapsed);   // idle ms since the last call; elapsed ms too
long long nntp_getidle2(long long *elapsed);  // the same on the second accumulator

// ---- Listening and outgoing sockets -----------------------------------------
void nntp_init(int adopted);             // main listening socket (adopted, or -1); exits on failure
void nntp_listen_hostport(const char *text);  // LISTEN_EXTRA: "host:port", "host", ":port"
int nntp_listen(const char *host, int port);  // a listening socket, -1 on failure
int nntp_listen_sock();                  // the main listening socket, -1 when none
int nntp_open(const char *dest);         // "host[:port]": a channel connected or connecting, -1
int nntp_bind_in(sockaddr_in *out);      // BIND_IN resolved; 1, or 0 when unset or unknown
int nntp_bind_out(sockaddr_in *out);     // the override, else BIND_OUT; 1/0
void nntp_set_bind(const char *text);    // bind address of the next opens (at most 200 chars)
void nntp_input_window(int size);        // receive buffer of outgoing connections (0: default)

// ---- Host name cache ---------------------------------------------------------
// Forward (name to address) and reverse (address to name) answers are kept
// apart: a reverse name never answers a forward look-up, nor the reverse.
int nntp_getaddr(const char *name, sockaddr_in *out);  // 1 resolved, 0 not
int nntp_getname(char *name, const sockaddr_in *addr); // name: 100 bytes; 1 found, 0 ("" set)
int nntp_lookup(const char *name, char **results, int max);  // all addresses (20-byte texts)
int dns_add(const char *name, const sockaddr_in *addr, int ok, int reverse);  // entry index
int dns_find_name(const char *name);     // forward entry with that name, -1
int dns_find_addr(const sockaddr_in *addr);  // reverse entry with that address, -1
int dns_ageok(int entry);                // the entry is still valid
void dns_clear();                        // nothing matches afterwards
String nntp_show_dns();                  // report for the administrator; reused by the next call
const char *nntp_hostname();             // this host's name; static buffer
int nntp_isnumber(const char *text);     // a dotted IPv4 number (up to the first blank)
const char *nntp_hostip();               // this host's address text, worked out once
const char *nntp_getstatus();            // the last slow-lookup warning, "" when none

// ---- Accepting clients and the greeting --------------------------------------
void nntp_newchan_all();                 // accepts what waits on the main socket, until none
void nntp_newchan();                     // one client from the main socket
int nntp_newchan_waiting();              // another client waits on the main socket
void nntp_accept(int sock, const char *addr, const char *local);  // a socket accepted elsewhere
// One client: the handed-over socket (or -1 to accept on listen_sock), its peer
// and local address texts (or null).
void nntp_newchanx(int handed, const char *addr, const char *local, int listen_sock);
void nntp_setip(int ch, const char *addr);   // the real address of a relayed client
const char *nntp_getwelcome(int ch);     // greeting line of a relayed client; static buffer
void nntp_set_welcome(const char *text); // WELCOME override (at most 500 characters)
void nntp_set_hide_ver(int flag);        // HIDE_VERSION
void nntp_set_poison(const char *addr);  // remembers a reader of the poison group
int nntp_ispoison(const char *addr);
