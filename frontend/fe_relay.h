// fe_relay.h: the front end's relay: the table of connection pairs (a client
// and the front end's connection to a server process for it), the epoll loop,
// the acceptance of clients with its limits and refusals, both relay
// directions with their overflow buffers, and the "xvrealip2" line that
// tells the server process each client's real address. Which process serves
// a client is fe_route.h's; the processes themselves are fe_procs.h's.
// The main thread listens, accepts, routes and runs the idle work; relay
// threads, when started, relay the pairs handed to them at accept, each
// with a wait of its own, so that the relay's work spreads over cores.
// Every socket is non-blocking except the master control link's connect.
#pragma once

namespace vmulti {

constexpr int kMaxPairs = 4096;    // fixed: slots of the pair table
constexpr int kPairLimit = 1951;   // slots from this one on are refused
constexpr int kMaxRelays = 32;     // relay threads at most

// ---- Listening ----------------------------------------------------------------------------
// Adopts the descriptor (>= 0, the "-p" argument) as the listening socket,
// or opens one at PORT ("nntp" service, else 119; 3119 under "-testing") on
// BIND_IN, or on every local address when BIND_IN is not set; listens with
// the system's largest backlog. Ends the front end on failure (a BIND_IN
// that names no address included).
void nntp_init(int adopted);
void nntp_listen_ports();          // LISTEN_PORTS: extra listening sockets, on the same address
void nntp_close_listen();          // a forked copy gives up every listening socket

// ---- Pairs ----------------------------------------------------------------------------------
// As at start: relay threads stopped, every pair's sockets closed, every
// slot free, the main loop's wait closed (made anew at its next use).
void nntp_reset();
int nntp_getchan();                // the lowest free slot (reset), else a new one
// Closes both sockets and frees both buffers; called by the thread that
// relays the pair (or any thread while the relay threads are parked).
void nntp_doclose(int pair);
// Closes this process's copies of every pair (after a fork, the relay
// threads parked).
void nntp_close_all_pairs();
int nntp_nused();                  // open sockets in all pairs
int nntp_npairs();                 // one past the highest slot in use
// Sets up a pair for a client socket accepted elsewhere (tests, the accept
// path): the peer address text, the listening socket's local side known
// from the socket. The pair number, or -1 when the client was refused.
int nntp_newpair(int client_sock, const char *addr);
// Accepts one client and sets up its pair: 1 when one was taken (kept or
// refused), 0 when the queue was empty, the accept failed, or accepting
// rests because only the reserve of descriptors is left.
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
// One pass of the main thread: waits at most wait_ms (less when a rest of
// accepting ends sooner) for sockets to be ready, accepts, relays the pairs
// that no relay thread has, and runs the idle work of fe_procs.h when the
// wait was idle or the second changed.
void nntp_pass(int wait_ms);
[[noreturn]] void nntp_wait();         // passes for ever

// ---- Relay threads ------------------------------------------------------------------------------
// Starts n relay threads (at most kMaxRelays; fewer when the system refuses
// one): each new pair goes to the one with the fewest pairs, and so do the
// pairs open now. Called by the main thread.
void nntp_start_relays(int n);
void nntp_stop_relays();               // joins them; their pairs go on in nntp_pass
int nntp_relays();                     // relay threads running
// Around a fork of the front end: prepare parks every relay thread between
// batches; the parent then lets them go on; the child, whose threads stayed
// behind, makes its own waits and threads for the pairs it holds.
void nntp_fork_prepare();
void nntp_fork_parent();
void nntp_fork_child();

// ---- Inspection (status, tests) ------------------------------------------------------------------
int pair_client(int pair);             // client socket, -1 when free
int pair_server(int pair);             // server socket, -1 when none
int pair_waiting(int pair, int toward_server);  // bytes waiting in that overflow buffer
int pair_loop(int pair);               // the loop relaying it: 0 the main thread, 1.. a relay thread

}  // namespace vmulti
