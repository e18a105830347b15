// chan.h: the feeder daemons' network channels: one FCHAN per socket, kept
// on one list (newest first) that the select loop walks.
// A channel is created closed (sk -1), opened and closed by its owner as
// often as it likes, and freed by chan_idle only once it is closed and
// released. A failed read or write closes the socket; the owner sees
// chan_isopen 0. Only a channel whose sending flag is set is waited on for
// writing; the owners set and clear that flag, the library never clears it.
#pragma once

#include <cstdint>

namespace vfeed {

struct FCHAN;
typedef void (*ChanFn)(FCHAN *c, void *p1);

enum { C_BAD = 0, C_HTTP, C_NNTP, C_TOMASTER, C_TOCHILD, C_USER, C_LISTEN };

struct FCHAN {
    int16_t sk;  // socket, -1 while closed
    char *out;   // not used by the feeders
    char *in;    // vudp: input buffer, allocated on first read
    int inat;    // bytes held in in
    int insz;    // vudp: size of in, not counting its NUL
    int serverpush, pushgid;
    int inget;  // read position of chan_ingetc
    int outat, outlen;
    int type;     // C_..., the feeders leave it 0
    int code;     // free for the owner
    int sending;  // output waiting: wait for writability
    int gothead, keepalive;
    int canclose;                        // released: freed by chan_idle once closed
    void *p1;                            // handed to every callback
    ChanFn fn_read, fn_write, fn_close;  // fn_close is stored only
    FCHAN *next;
    void *head;
    int hostid, isslave;
    void *uinfo;
    int iscompress;  // vfeed: cleared on every open
    double rawbytes, compressedbytes;
};

// ---- The list ----------------------------------------------------------------------
int chan_init();
FCHAN *chan_new();  // zeroed, closed, pushed on the list
void chan_add(FCHAN *c);
FCHAN *chan_getlist();
int chan_run();    // one pass of the select loop over the whole list
void chan_idle();  // frees every channel that is closed and released
void chan_loop();  // chan_idle, then the program's idle routine
void chan_exit();  // closes every channel (vudp: and releases it), then chan_idle
void chan_release(FCHAN *c);

// ---- Opening and closing ---------------------------------------------------------------
// to is "host" or "host:port" (port 119 by default); bind a local address or "".
int chan_open(FCHAN *c, const char *to, const char *bind);
int chan_open_udp(FCHAN *c, const char *to, const char *bind);
int chan_close(FCHAN *c);
int chan_isopen(FCHAN *c);
int chan_isreallyopen(FCHAN *c);
int chan_setdelay(FCHAN *c, int t);

// ---- Callbacks and fields ---------------------------------------------------------------
void chan_setread(FCHAN *c, ChanFn fn, void *p1);
void chan_setwrite(FCHAN *c, ChanFn fn, void *p1);
void chan_setclose(FCHAN *c, ChanFn fn, void *p1);
void chan_setcode(FCHAN *c, int r);
int chan_getcode(FCHAN *c);
void chan_setsending(FCHAN *c, int t);
void chan_sethost(FCHAN *c, int h);
FCHAN *chan_findhost(int h);
int chan_setinitem(int t);  // a flag nothing reads; 1
void chan_listen_read();

// ---- Reads and writes -------------------------------------------------------------------
// -1 when closed; else tcp_write's result. A failure closes the socket.
int chan_write(FCHAN *c, const char *data, int len);
int chan_write_s(FCHAN *c, const char *text);
// The n pieces (each data, len) in one write: the count of bytes written
// across them, -1 when closed or on failure (which closes the socket).
struct ChanPiece {
    const char *data;
    int len;
};
int chan_writev(FCHAN *c, const ChanPiece *pieces, int n);
// -1 when closed; else tcp_read's result (buf holds len+1). A failure closes.
int chan_read(FCHAN *c, char *buf, int len);
void chan_instart(FCHAN *c);
int chan_ingetc(FCHAN *c);  // the next byte of in, 0 at its end

// ---- vudp input buffer --------------------------------------------------------------------
// Reads what is waiting into in (growing it when full); 0 when the channel
// had to be closed.
int chan_readin(FCHAN *c);
int chan_growin(FCHAN *c);  // 2 x insz + 1000; 0 once insz passed 10000000
// Hands each complete line of in (without CR LF) to fn until fn returns 0;
// keeps the unfinished rest at the front of in.
void chan_lines(FCHAN *c, int (*fn)(FCHAN *c, char *line));

// As at start (tests): every channel's socket closed and the channel freed.
void chan_reset();

}  // namespace vfeed
