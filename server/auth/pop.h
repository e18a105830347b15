// pop.h: two small network clients run inside the main loop for reader
// channels: the POP3 password check of AUTHINFO logins against the mail
// servers of AUTH_POPHOST (one check at a time from a queue, with a cache of
// pairs that passed), and the ident query (RFC 1413, port 113) that asks a
// reader's host which user owns the connection.
// Neither waits: each opens an outgoing channel whose lines come back in the
// input states C_POP_READ and C_ID_READ, and the background tick moves them
// on. Only id_check, before a post is stored, waits (at most 500 ms).
// Main thread under M_MAIN.
//
// AUTH_POPHOST is a list of entries separated by commas (or a file, named
// by a text holding '/' or '\', of one entry per line): a server, or
// domain=server for users named user@domain. A server may carry ":port";
// the default is 110.
#pragma once

// ---- POP3 checks ---------------------------------------------------------------------------
void pop_init();   // before the first command: the cache (AUTH_POPCACHE entries, 1000)
// Checks the pair for the reader on ch: answered at once from the cache, or
// queued (the channel's input waits until the answer). 1 queued or
// answered; 0 when the queue is full (the reader is refused).
int pop_quelookup(int ch, const char *user, const char *pass);
void pop_backgnd();                          // per second: time-outs, next conversation
int pop_read(int ch, const char *line, int len);  // a line from the POP3 server; 1
void pop_free(int ch);                       // the reader channel is being cleared
void pop_cache_freeall();
int pop_cache_freeone(const char *user);     // 1 when an entry was dropped

// ---- Ident -----------------------------------------------------------------------------------
void id_ask(int ch);                         // starts a query for the reader on ch
int id_read(int ch, const char *line, int len);   // the answer on ident channel ch; 1
void id_background();                        // every tick: queries past their deadline end
int id_check(int ch);                        // before a post: 1 when an answer was read
int id_close(int ch);                        // ends the reader's query (or the ident slot's); 1
// The port ident queries go to: 113, the service's fixed port. Tests point
// it at a peer of their own.
void id_setport(int port);
// As at start (tests): no check queued or cached, no ident query, port 113.
void pop_reset();
