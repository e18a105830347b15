// io.h: vudp's gathering of UDP article packets and the offering of the
// complete articles to a news server with CHECK and TAKETHIS.
// Parts are gathered by their MD5 key into messages (newest first); a
// message with every part and a valid Message-ID is offered, written on a
// 238 and freed on the server's answer, when it ages (120 seconds from its
// first part) or when memory is trimmed. The server link expects the
// server's greeting as the first line of every new connection.
#pragma once

#include <ctime>

#include "vfeed/udppkt.h"

namespace vfeed {
struct FCHAN;  // the feeder library's channel (vfeed/chan.h)
}

enum { M_NOTREADY = 0, M_CHECK, M_CHECK_WAIT, M_TAKETHIS, M_SENDING };
enum { C_CLOSED = 0, C_OPEN, C_IDLE, C_SENDING };  // server link states

struct UPART {
    int part;                              // part number from 1
    int npart;                             // number of parts of its article
    int len;                               // data length, at most UDP_DATA_MAX
    unsigned char digest[UDP_DIGEST_LEN];  // the gathering key
    char data[UDP_DATA_MAX];
    UPART *next;
};

constexpr int MID_MAX = 250;  // longest message-id taken from an article

struct MSG {
    int parts_got;  // distinct parts held
    int npart;      // from the first part received
    int state;      // M_...
    int id;         // sequence number, 0 .. 999999
    time_t age;     // when its first part arrived
    unsigned char digest[UDP_DIGEST_LEN];
    char mid[MID_MAX + 2];
    UPART *plist;  // highest part number first
    MSG *next;
};
typedef MSG Msg;

struct IoCounts {
    long long nok, nbad, npdup, ncrc, ntrim, nfail, ndup, nrej, totparts;  // since start
    long long ngood, nin, bytesin;                                         // this minute
    long long nout, takethisout, bytesout, checkout, nwant;
};

// ---- Receiving ----------------------------------------------------------------------
void io_udp_read(vfeed::FCHAN *chan, void *p1);   // the UDP channel's read callback
void io_udp_write(vfeed::FCHAN *chan, void *p1);  // never expected
void part_add(const unsigned char *packet, int size);
UPART *part_new(const unsigned char *packet, int size);  // null for a refused packet
UPART *part_new_small(const unsigned char *packet, int size);
UPART *part_new_large(const unsigned char *packet, int size);
void part_free(UPART *p);

// ---- Messages -------------------------------------------------------------------------
Msg *msg_new(UPART *p);
int msg_insert(Msg *m, UPART *p);  // 0 when the part was dropped (and freed)
void msg_check(Msg *m, UPART *p);
void msg_get_mid(Msg *m, UPART *p);  // from part 1's Message-ID line
int invalid_mid(const char *mid);
Msg *msg_find(const char *mid);  // exact message-id
void msg_free(Msg *m);           // never the current message
const char *msg_getpart(Msg *m, int n, int *len);
void msg_trimone();
Msg *msg_list();
Msg *msg_current();

// ---- The server link ------------------------------------------------------------------
void news_open();  // connects to the server when the link is closed
void news_setopened();
void news_close();  // drops the link and what was pending on it
int news_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void io_nntp_write(vfeed::FCHAN *chan, void *p1);       // the server channel's write callback
void io_nntp_read(vfeed::FCHAN *chan, void *p1);        // the server channel's read callback
int io_nntp_write_bf_stuff(const char *data, int len);  // LF to CR LF, leading dots doubled
int io_nntp_write_bf(const char *data, int len);
int io_write_now();
int io_nntp_line(vfeed::FCHAN *chan, char *line);
void io_nntp_code(const char *line);
int io_link_state();

// ---- Time and figures -------------------------------------------------------------------
void io_age();             // once a second
const char *io_status();   // "nok=... s=%d\n" (static)
const char *io_status2();  // this minute's input; resets it
const char *io_status3();  // this minute's output; resets it
const IoCounts &io_counts();
void io_exit();  // frees every message
// As at start (tests): no message gathered, the link closed, every count at 0.
void io_reset();
