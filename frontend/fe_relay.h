// fe_relay.h: the front end's relay: the table of connection pairs (a client
// and the front end's connection to a server process for it), the epoll loop,
// the acceptance of clients with its limits and refusals, both relay
// directions with their overflow buffers, and the "xvrealip2" line that
// tells the server process each client's real address. Which process serves
// a client is fe_route.h's; the processes themselves are fe_procs.h's.
// One thread; every socket is non-blocking except the master control
// link's connect.
#pragma once

constexpr int kMaxPairs = 4096;    // fixed: slots of the pair table
constexpr int kPairLimit = 1951;   // slots from this one on are refused

// ---- Listening ----------------------------------------------------------------------------
// Adopts the descriptor (>= 0, the "-p" argument) as the listening socket,
// or opens one on every local address at PORT ("nntp" service, else 119;
// 3119 under "-testing"); listens with the system's largest backlog. Ends
// the front end on failure.
void nntp_init(int adopted);
void nntp_listen_ports();          // LISTEN_PORTS: extra listening sockets
void nntp_close_listen();          // a forked copy gives up every listening socket

// ---- Pairs ----------------------------------------------------------------------------------
void nntp_reset();                 // every slot free
int nntp_getchan();                // the lowest free slot (reset), else a new one
void nntp_doclose(int pair);       // closes both sockets, frees both buffers
void nntp_close_all_pairs();       // closes this process's copies of every pair (after a fork)
int nntp_nused();                  // open sockets in all pairs
int nntp_npairs();                 // one past the highest slot in use
// Sets up a pair for a client socket accepted elsewhere (tests, the accept
// path): the peer address text, the listening socket's local side known
// from the socket. The pair number, or -1 when the client was refused.
int nntp_newpair(int client_sock, const char *addr);
// Accepts one client and sets up its pair: 1 when one was taken (kept or
// refused), 0 when the queue was empty or the accept failed.
int nntp_newchan_sk(int listen_sock);
int xgetdtablesize();              // descriptor table size (at most 2048), computed once
void nntp_set_bigsz(int out_size); // OUT_SIZE: 9 or less gives 64000, more than 64000 is cut
int nntp_bigsz();

// ---- Outgoing -------------------------------------------------------------------------------
// Opens a TCP connection to "host[:port]" (port 0 or none: 119), non-blocking
// unless blocking is set; the socket, or -1 after a log line.
int open_target(const char *target, int blocking);
// The server side of a pair: the pair number, or -1 (the pair is closed).
int nntp_open(const char *target, int pair, int blocking);

// ---- Socket preparation ---------------------------------------------------------------------
void nntp_setblock(int sock);          // non-blocking, linger off
void nntp_setsndbf(int sock, int size);  // raises the send buffer to size when smaller
void nntp_setrcvbf(int sock, int size);  // raises the receive buffer to size when smaller

// ---- Loop ------------------------------------------------------------------------------------
// One pass: waits at most wait_ms for sockets to be ready, relays, accepts,
// and runs the idle work of fe_procs.h when the wait was idle or the second
// changed.
void nntp_pass(int wait_ms);
[[noreturn]] void nntp_wait();         // passes for ever

// ---- Inspection (status, tests) ------------------------------------------------------------------
int pair_client(int pair);             // client socket, -1 when free
int pair_server(int pair);             // server socket, -1 when none
int pair_waiting(int pair, int toward_server);  // bytes waiting in that overflow buffer
