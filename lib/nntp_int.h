// nntp_int.h: state shared by the network layer's own modules (lib/nntp_*.cpp)
// and nothing else: the channel records, the speed counters and the helpers the
// modules call on each other. Other code goes through lib/nntp.h.
#pragma once

#include <netinet/in.h>

#include <ctime>

#include "lib/maxchan.h"
#include "lib/str.h"

namespace netint {

// One record per channel. The queue is `out` from byte `head` on: written bytes
// stay in front until a compaction, so sending a chunk never moves the rest.
struct NetChan {
    int sock = -1;            // -1 closed
    sockaddr_in sin{};        // peer address
    String out = nullptr;     // queued output (created by nntp_startup)
    int head = 0;             // first unsent byte of out
    int busy = 0;             // output queued or connect pending: watch for writability
    int cmd_busy = 0;         // a long answer is in progress
    time_t wake = 0;          // ... that waits for this second (nntp_setwake); 0 none
    int thread = 0;           // an input thread owns the input
    int pend = 0;             // input held back
    int close_req = 0;        // close once drained
    time_t closetime = 0;
    int block = 0;            // the socket is in blocking mode
    long long total = 0;      // kilobytes written
    int ismulti = 0;
    char *lclip = nullptr;    // local address text (owned, SD_NNTP)
    int lport = 0, rport = 0; // ports handed over by the front end
    int overflow = 0;         // queue passed max_strbf: closing, further output dropped
    unsigned gen = 0;         // changes at every close, so a pass never applies an old
                              // socket's readiness to a channel reused in that pass
    int held = 0;             // the loop is serving the channel: output is gathered (hold_output)
    int held_direct = 0;      // nothing was queued when the hold began
};

// Bytes counted in the second `time` and the moving average before it.
struct Speed {
    long long count = 0;
    double avg = 0;
    time_t time = 0;
};

extern NetChan net[kMaxChan];
extern Speed speed_in[kMaxChan];
extern Speed speed_out[kMaxChan];  // [kChanTotal] is the server's total
extern int nchan;

inline bool valid(int ch) { return ch >= 0 && ch < kMaxChan; }
inline bool isopen(int ch) { return valid(ch) && net[ch].sock >= 0; }
inline int queued(int ch) { return str_len(net[ch].out) - net[ch].head; }

int conf_int(int key);                 // a numeric setting, 0 when empty or not a number
bool always_block();                   // nntp_alwaysblock was called
void queue_clear(int ch);              // empties ch's queue (keeps its buffer)
void dotted(const sockaddr_in *a, char *buf, int size);  // "a.b.c.d"
int listen_extra(int i);               // extra listening socket i (< nlisten), -1 past the end
// Accepts every client waiting on a listening socket until its queue is
// empty (or the channel table is all but full); nothing while accepting rests.
void accept_all(int listen_sock);
// Milliseconds accepting still rests (out of descriptors or channels), 0 when
// it does not: the loop then leaves the listening sockets out of its wait.
int accept_rest_ms();
long long mono_ms();                   // a monotonic clock in milliseconds
void loop_counts(int *nskip, int *nall);   // the loop's skipped / visited counters
void set_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // slow lookups
char *dns_check_msg();                 // result of the last forward check of a reverse name
void close_socket(int sock);           // closes sock when it is still a socket (nntp_reset)
// nntp_reset's share in each module: its state as at start.
void reset_io();
void reset_loop();
void reset_sock();
void reset_dns();
void reset_accept();
// While the loop serves a channel its answers are gathered in the queue and
// go out together when it is done (release_output), as one write where
// nntp_write would have written each at once: a reply's first line and its
// body then reach the reader in one segment, with one wake-up.
void hold_output(int ch);
void release_output(int ch);

}  // namespace netint
