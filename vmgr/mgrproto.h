// mgrproto.h: the remote-manager line protocol of vmgrsvc and the service's
// channel table. A client that opens its connection with "xvopal" gets a
// token, proves it knows the control password by sending lib_hash of the
// password and the token (the password never crosses the wire), and may
// then get and put the server's configuration files, start the server and
// receive the graph statistics once a second.
//
// Channel table: 100 slots; slot 0 holds the listening socket, slots 1..99
// manager channels, a free slot -1. Lines end with CR LF both ways.
// Single-threaded: a line is read and answered in one pass of the loop.
#pragma once

#include <ctime>

namespace vmgr {

constexpr int kMgrSlots = 100;  // fixed: the channel table's size

void mgr_set_listener(int sk);  // slot 0
int mgr_slots(int *socks);      // copies the slots' sockets; returns how many are in use
// A new manager channel on an accepted socket (peer's dotted address ip):
// answers "token <n>". 0 when no slot is free (the socket is closed).
int mgr_new(int sk, const char *ip);
void mgr_read(int slot);  // reads and answers one line of that channel
void mgr_second();        // pushes new statistics to every logged-in channel
// 1 when the address occurs in the list of clients reported in the last 10
// minutes, whose new manager channels are closed at once.
int mgr_refused(const char *ip);
void mgr_reset();                    // tests: every channel closed, every count forgotten
void mgr_setclock(time_t (*now)());  // tests: the clock of the block (null: the real one)
// The file a client may name, "" for any other name (callee's buffer).
const char *mgr_realname(const char *name);

}  // namespace vmgr
