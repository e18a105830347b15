// io.cpp: vudp's gathering of article parts and their offer to the server.
// Owns the message list (newest first), the current message (the one whose
// text is being written) with its count of parts written, the server link
// state and its last activity, the pending output, and the counters.
//
// Before touching this file:
// - A part's number must lie between 1 and its count, and fit the count of
//   the message it joins; with parts_got equal to the count every part of
//   the article is then held, so a complete message is never sent short.
// - The pending output holds at most 30000 bytes. Parts are converted only
//   while nothing is pending (at most twice their size, 16000 bytes), and
//   CHECK lines stop at the buffer's end, the rest waiting for a later pass.
// - A lost server link takes its pending output and partial input with it;
//   messages that awaited an answer on it are not offered again and leave
//   by ageing.
// - The current message is never freed; messages are freed by answers,
//   ageing, trimming and the exit.

#include "vudp/io.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vfeed/chan.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vudp/vudp.h"

using namespace vfeed;  // the feeder daemons' support library

namespace {

constexpr int kPendingMax = 30000;  // bytes of output waiting for the server
constexpr int kLineMax = 2000;      // a formatted command line
constexpr int kRounds = 100;        // write rounds per write event
constexpr int kSeqWrap = 1000000;   // message sequence numbers start again here
constexpr int kMaxAge = 120;        // seconds a message may wait; also the server's silence
constexpr int kDupLogMax = 100;     // duplicate parts logged at most
constexpr int kWordMax = 255;       // characters of a message-id in an answer

Msg *list;
// Set when TAKETHIS is queued and null again once the text has been queued or the link is closed.
Msg *current;
// Also the position in the article: parts count from 1, so the next one to write is cur_written +
// 1.
int cur_written;            // parts of the current message written
// Kept between calls because a part may end in the middle of a line; a dot that opens the next
// part is then not at a line start.
bool at_line_start = true;  // the converted text is at the start of a line
// The last byte of the article before conversion; end_current uses it to see whether the final
// line was finished.
char last_byte;
int seq;
// Goes from C_CLOSED to C_OPEN on connecting, to C_IDLE on an accepted greeting, then to C_SENDING
// and back to C_IDLE for each article. news_close returns it to C_CLOSED from anywhere.
int link_state = C_CLOSED;
time_t last_heard;
char pending[kPendingMax];
int npending;
IoCounts counts;
// Whole-article packets carry no digest, so this running number is written into the digest field,
// which keeps two of them from being joined as parts of one message.
long long small_key;  // the key of the next whole-article packet
// Start of the current reporting period for each direction; 0 until it has begun.
time_t period_in, period_out;

bool same_digest(const unsigned char *a, const unsigned char *b) {
    return memcmp(a, b, UDP_DIGEST_LEN) == 0;
}

Msg *find_digest(const unsigned char *digest) {
    for (Msg *m = list; m; m = m->next)
        if (same_digest(m->digest, digest)) return m;
    return nullptr;
}

// Trusts len to fit the data array, so stated_length must have passed it first. The count added to
// totparts here is taken off again in part_free.
UPART *make_part(const unsigned char *data, int len, int part, int npart) {
    UPART *p = static_cast<UPART *>(calloc(1, sizeof(UPART)));
    if (!p) {
        emsg("Malloc failed in part_new\n");
        return nullptr;
    }
    p->part = part;
    p->npart = npart;
    p->len = len;
    memcpy(p->data, data, (size_t)len);
    counts.totparts++;
    return p;
}

// Stated length and checks common to both packet types; -1 when refused.
int stated_length(const unsigned char *packet, int size, int head, const char *too_long,
                  const char *partial) {
    // A packet shorter than its header gets length 0 without the field being read, and the size
    // test below then refuses it. A stated length of 100 with 80 bytes after the header is refused
    // too, while bytes beyond the stated length are ignored.
    int len = size >= head ? udp_len_get(packet) : 0;
    if (len > UDP_DATA_MAX) {
        emsg(too_long, len);
        return -1;
    }
    if (size - head < 0 || len > size - head) {
        emsg(partial, len, size);
        return -1;
    }
    return len;
}

int append_pending(const char *data, int len) {
    // All or nothing: a command or text is never queued in part.
    if (len > kPendingMax - npending) return 0;
    memcpy(pending + npending, data, (size_t)len);
    npending += len;
    return 1;
}

// The server's answer code and the message-id it names ("NONE" for none).
std::string answer_mid(const char *line) {
    // Skips the first word and takes the second: "238 <a@b> ok" gives "<a@b>", and a bare "200"
    // gives "NONE".
    const char *seps = " \t\r\n";
    const char *p = line + strspn(line, seps);
    p += strcspn(p, seps);
    p += strspn(p, seps);
    size_t len = strcspn(p, seps);
    if (!len) return "NONE";
    return std::string(p, len < (size_t)kWordMax ? len : (size_t)kWordMax);
}

void set_sending(int t) {
    if (FCHAN *c = vudp_server()) chan_setsending(c, t);
}

bool any_in_state(int state) {
    for (Msg *m = list; m; m = m->next)
        if (m->state == state) return true;
    return false;
}

// The article's text is all written: end it and wait for the answer.
void end_current() {
    // Reached when msg_getpart has no further part, which also happens if not even the first was
    // found.
    if (!cur_written) emsg("Failed to get any parts for that message!!!\n");
    link_state = C_IDLE;
    // The closing dot must stand on a line of its own. Text that ends without LF therefore gets a
    // CRLF first, since the dot would otherwise join the last line and the server would go on
    // waiting for the end.
    if (cur_written && last_byte != '\n') {
        io_nntp_write_bf("\r\n.\r\n", 5);
        imsg("Correcting bad end of item %d %s\n", (unsigned char)last_byte, current->mid);
    } else {
        io_nntp_write_bf(".\r\n", 3);
    }
    // From here the message may be freed by its answer. It stays in M_SENDING, so it is neither
    // offered again nor trimmed while it waits.
    current = nullptr;
    io_write_now();
}

// Writes the current message's next part; false once there is none.
bool write_next_part() {
    // Asking for the part after the last one gives null, which is how the end of the article is
    // noticed.
    int len = 0;
    const char *data = msg_getpart(current, cur_written + 1, &len);
    if (!data) return false;
    dmsg("msg_getpart %d %p (len=%d) %.10s\n", cur_written + 1, static_cast<const void *>(data),
         len, data);
    // An empty part leaves the byte of the part before it in force.
    if (len > 0) last_byte = data[len - 1];
    if (!io_nntp_write_bf_stuff(data, len) || !io_write_now()) {
        emsg("write_bf failed\n");
        // Closing also moves link_state off C_SENDING; that is how io_nntp_write tells this false
        // from the one at the article's end.
        news_close();
        return false;
    }
    // Counts the article's own bytes, without the CRs and dots added in conversion.
    counts.bytesout += len;
    cur_written++;
    return true;
}

// The idle link: TAKETHIS for a wanted message, else CHECK for every
// complete one (as many as the output holds).
void offer_next() {
    // One TAKETHIS at a time, because its text must follow the command directly. The list runs
    // newest first, so the newest wanted message goes out first.
    for (Msg *m = list; m; m = m->next) {
        if (m->state != M_TAKETHIS) continue;
        counts.takethisout++;
        counts.nout++;
        news_printf("TAKETHIS %s\r\n", m->mid);
        m->state = M_SENDING;
        link_state = C_SENDING;
        current = m;
        // Position and line state start afresh for each article; leftovers from the last one would
        // skip parts or miss a dot at the very start.
        cur_written = 0;
        at_line_start = true;
        return;
    }
    bool wrote = false, full = false;
    for (Msg *m = list; m; m = m->next) {
        if (m->state != M_CHECK) continue;
        // "CHECK " and CRLF take 8 bytes, and one is spare: with 29950 pending and an id of 42
        // characters the sum is 30001, so the loop stops. Without the test the line would be
        // dropped while its message moved on to wait for an answer.
        if (npending + (int)strlen(m->mid) + 9 > kPendingMax) {
            full = true;
            break;
        }
        news_printf("CHECK %s\r\n", m->mid);
        counts.checkout++;
        // Keeps the message from being asked about again on the next pass.
        m->state = M_CHECK_WAIT;
        wrote = true;
    }
    // With nothing to offer, write events are switched off. After a write, or when the buffer was
    // full, they stay on so that the queued lines and the remaining messages get their turn.
    if (!wrote && !full) set_sending(0);
}

double per_second(long long n, time_t secs) { return (double)n / (double)secs; }

time_t seconds_since(time_t *start) {
    time_t now = time(nullptr);
    // A period not yet begun counts as one second, and a result below 1, also from a clock set
    // back, is raised to 1, so callers can divide by it.
    time_t secs = *start ? now - *start : 1;
    *start = now;
    return secs < 1 ? 1 : secs;
}

// What each answer for a message held does; other codes do nothing.
struct Answer {
    // io_nntp_code applies a row in the order counter, act, free, so act may still use the
    // message. A null act is skipped.
    int code;
    long long IoCounts::*counter;
    void (*act)(Msg *m);
    bool frees;
};
// Only 238 keeps the message, now marked for TAKETHIS. 431 asks for a later retry, but here the
// message is dropped and counted as failed.
const Answer kAnswers[] = {
    {238, &IoCounts::nwant,
     [](Msg *m) {
         m->state = M_TAKETHIS;
         set_sending(1);
     },
     false},
    {239, &IoCounts::nok, nullptr, true},
    {431, &IoCounts::nfail, [](Msg *m) { imsg("Dropping complete message %s\n", m->mid); }, true},
    {438, &IoCounts::ndup, nullptr, true},
    {439, &IoCounts::nrej, nullptr, true},
};

}  // namespace

// ---- Receiving ----------------------------------------------------------------------

void io_udp_read(FCHAN *chan, void *) {
    unsigned char packet[UDP_PACKET_MAX + 1];
    // Clears the header area, so that fields a short packet does not reach read as 0 and not as
    // leftover stack bytes.
    memset(packet, 0, UDP_LARGE_HEAD);
    ssize_t n = recv(chan->sk, packet, UDP_PACKET_MAX, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 0) {
        emsg("UDP socket closed, that is very odd (%s)\n", strerror(errno));
        chan_close(chan);
        // Nothing else runs until a new socket is up. The return after it matters, since chan has
        // been closed.
        while (!vudp_init_socket()) {
            emsg("Tried to re-init udp socket, but failed, trying again\n");
            lib_sleep(1000);
        }
        return;
    }
    if (n == 0) imsg("UDP: Thats odd, read zero bytes %s\n", strerror(errno));
    int type = packet[0];
    if (type == UDP_SMALL || type == UDP_LARGE)
        part_add(packet, (int)n);
    else
        emsg("Unknown packet type %d\n", type);
    // A packet adds at most one part and a message holds at least one, so trimming one message per
    // packet is enough to keep pace with what arrives.
    if (counts.totparts > vudp_opts().maxparts) msg_trimone();
}

void io_udp_write(FCHAN *, void *) { imsg("We don't want to write to it sorry\n"); }

// Anything that is not UDP_LARGE is read as small, so the caller must have checked the type, as
// io_udp_read does.
UPART *part_new(const unsigned char *packet, int size) {
    return packet[0] == UDP_LARGE ? part_new_large(packet, size) : part_new_small(packet, size);
}

UPART *part_new_small(const unsigned char *packet, int size) {
    int len = stated_length(packet, size, UDP_SMALL_HEAD, "Invalid small packet lenth %d\n",
                            "Invalid partial packet recieved %d/%d\n");
    if (len < 0) return nullptr;
    UPART *p = make_part(packet + UDP_SMALL_HEAD, len, 1, 1);
    // The rest of the field is zero from calloc, so comparing its full length works for these text
    // keys too. The number moves on only when a part was made.
    if (p) snprintf(reinterpret_cast<char *>(p->digest), UDP_DIGEST_LEN, "%lld", small_key++);
    return p;
}

UPART *part_new_large(const unsigned char *packet, int size) {
    int len = stated_length(packet, size, UDP_LARGE_HEAD, "Invalid large packet lenth %d\n",
                            "Invalid large partial packet recieved %d/%d\n");
    if (len < 0) return nullptr;
    // Each is one byte, so an article has at most 255 parts.
    int part = packet[UDP_PART_AT], npart = packet[UDP_NPART_AT];
    // Also refuses a count of 0, since a part of at least 1 is then above it.
    if (part < 1 || part > npart) {
        emsg("Invalid part number %d/%d\n", part, npart);
        return nullptr;
    }
    UPART *p = make_part(packet + UDP_LARGE_HEAD, len, part, npart);
    if (p) memcpy(p->digest, packet + UDP_DIGEST_AT, UDP_DIGEST_LEN);
    return p;
}

// Frees only the part itself; the caller must have taken it off its message's list first.
void part_free(UPART *p) {
    if (!p) return;
    counts.totparts--;
    free(p);
}

void part_add(const unsigned char *packet, int size) {
    // Counts headers and refused packets as well, as it comes before the checks.
    counts.bytesin += size;
    UPART *p = part_new(packet, size);
    if (!p) {
        emsg("Part_new returned null\n");
        return;
    }
    if (Msg *m = find_digest(p->digest)) {
        // On 0 msg_insert has already freed p, so it must not be touched again.
        if (msg_insert(m, p)) msg_check(m, p);
        return;
    }
    // On success the message owns p; on failure it still belongs to this function and is freed
    // here.
    Msg *m = msg_new(p);
    if (!m) {
        emsg("Cannot create message malloc failed\n");
        part_free(p);
        return;
    }
    counts.nin++;
    if (!period_in) period_in = time(nullptr);
    msg_check(m, p);
}

// ---- Messages -------------------------------------------------------------------------

Msg *msg_new(UPART *p) {
    // The zeroed mid counts as invalid, which holds a message back until its part 1 has brought an
    // id.
    Msg *m = static_cast<Msg *>(calloc(1, sizeof(Msg)));
    if (!m) return nullptr;
    // Ids run from 0 to 999999 and then start again; msg_trimone takes the lowest as the oldest.
    m->id = seq;
    seq = (seq + 1) % kSeqWrap;
    // The arrival of the first part. Later parts do not renew it, so an article has kMaxAge
    // seconds in all, not per part.
    m->age = time(nullptr);
    m->npart = p->npart;
    m->parts_got = 1;
    memcpy(m->digest, p->digest, UDP_DIGEST_LEN);
    m->plist = p;
    p->next = nullptr;
    m->next = list;
    list = m;
    return m;
}

int msg_insert(Msg *m, UPART *p) {
    // Takes ownership of p whatever the outcome: it is linked into the message, or freed with a
    // return of 0.
    if (p->part > m->npart || p->npart != m->npart) {
        emsg("Part %d/%d does not fit a message of %d parts, dropping it\n", p->part, p->npart,
             m->npart);
        part_free(p);
        return 0;
    }
    // Parts are kept highest number first, so those arriving in order go straight to the head.
    // With 5, 3, 1 held, part 4 stops at the 3 and is linked in before it.
    UPART **at = &m->plist;
    while (*at && (*at)->part > p->part) at = &(*at)->next;
    if (*at && (*at)->part == p->part) {
        // The duplicate must not raise parts_got, or a message with a gap would pass as complete.
        // Only the first 99 are logged.
        counts.npdup++;
        if (counts.npdup < kDupLogMax)
            imsg("Duplicate part %d/%d dropping it\n", p->part, p->npart);
        part_free(p);
        return 0;
    }
    m->parts_got++;
    p->next = *at;
    *at = p;
    return 1;
}

void msg_check(Msg *m, UPART *p) {
    // Part 1 may arrive at any point, even last, so the id is looked for when it comes and
    // completeness is tested after every part.
    if (p->part == 1) {
        msg_get_mid(m, p);
        if (invalid_mid(m->mid)) {
            counts.nbad++;
            imsg("Bad MID (%s)\n", m->mid);
            // The message stays on the list but can no longer become ready; ageing or trimming
            // removes it.
            return;
        }
        dmsg("UDP: Recieved (%s)\n", m->mid);
    }
    dmsg("UDP: %d parts of %d\n", m->parts_got, m->npart);
    // Testing for M_NOTREADY makes the step to M_CHECK happen once, so ngood counts each article
    // once and a message already offered is not set back.
    if (m->parts_got == m->npart && m->state == M_NOTREADY && !invalid_mid(m->mid)) {
        m->state = M_CHECK;
        dmsg("UDP: Got entire message (%s)\n", m->mid);
        counts.ngood++;
        set_sending(1);
    }
    if (m->parts_got > m->npart)
        emsg(
            "CONFIG ERROR getting duplicate parts, possibly you have duplicate groups in command "
            "line\n");
}

void msg_get_mid(Msg *m, UPART *p) {
    static const char kField[] = "Message-ID: ";
    constexpr int kFieldLen = sizeof kField - 1;
    m->mid[0] = 0;
    // Walks the part line by line within p->len and takes the first line that begins with the
    // field name in any case. Without one, mid stays empty and is refused by invalid_mid.
    for (int at = 0; at < p->len;) {
        const char *line = p->data + at;
        const char *nl = static_cast<const char *>(memchr(line, '\n', (size_t)(p->len - at)));
        // A last line without LF runs to the end of the part; the step past it then ends the loop.
        int len = nl ? (int)(nl - line) : p->len - at;
        at += len + 1;
        if (len < kFieldLen || strncasecmp(line, kField, kFieldLen) != 0) continue;
        int i = kFieldLen;
        while (i < len && (line[i] == ' ' || line[i] == '\t')) i++;
        int n = 0;
        // Copies up to one character more than MID_MAX, so that an overlong id is seen as too long
        // by invalid_mid and not cut to one that might pass. mid therefore needs room for MID_MAX
        // + 2 bytes.
        while (i < len && n < MID_MAX + 1 && line[i] != '\r') {
            m->mid[n++] = line[i];
            // Stops after the closing bracket, so text behind it on the line is left out.
            if (line[i++] == '>') break;
        }
        m->mid[n] = 0;
        return;
    }
}

int invalid_mid(const char *mid) {
    // The id is sent inside command lines and found again as one word of the answer, so blanks,
    // control characters and DEL are refused: a space would split the word and a line end the
    // command. Bytes above 0x7f pass.
    size_t len = strlen(mid);
    if (len == 0 || len > (size_t)MID_MAX || mid[0] != '<' || mid[len - 1] != '>') return 1;
    for (const char *p = mid; *p; p++)
        if ((unsigned char)*p <= ' ' || *p == 0x7f) return 1;
    return 0;
}

// Of two messages with the same id the newer is found, being nearer the head.
Msg *msg_find(const char *mid) {
    for (Msg *m = list; m; m = m->next)
        if (strcmp(m->mid, mid) == 0) return m;
    return nullptr;
}

void msg_free(Msg *m) {
    if (m == current) {
        emsg("Fatal logic error, canot free current message\n");
        return;
    }
    // at points at the link that leads to m, be it list itself or a neighbour's next, so the head
    // needs no case of its own.
    for (Msg **at = &list; *at; at = &(*at)->next) {
        if (*at != m) continue;
        *at = m->next;
        break;
    }
    while (UPART *p = m->plist) {
        m->plist = p->next;
        part_free(p);
    }
    free(m);
}

const char *msg_getpart(Msg *m, int n, int *len) {
    for (UPART *p = m->plist; p; p = p->next) {
        if (p->part != n) continue;
        *len = p->len;
        return p->data;
    }
    // A number above npart is the normal end of the article and passes silently; one within range
    // means a part is missing and is counted as bad. len is left unset in both cases.
    if (n <= m->npart) {
        emsg("Couldn't find that part, seems to be missing\n");
        counts.nbad++;
    }
    return nullptr;
}

void msg_trimone() {
    Msg *oldest = nullptr;
    int eligible = 0;
    for (Msg *m = list; m; m = m->next) {
        // A message whose text is being written or whose answer is awaited is left alone.
        if (m == current || m->state == M_SENDING) continue;
        eligible++;
        if (!oldest || m->id < oldest->id) oldest = m;
    }
    // A lone candidate is kept, as it may be the article now being gathered.
    if (eligible < 2) return;
    counts.ntrim++;
    msg_free(oldest);
}

Msg *msg_list() { return list; }
Msg *msg_current() { return current; }

// ---- The server link ------------------------------------------------------------------

void news_open() {
    FCHAN *c = vudp_server();
    VudpOpts &o = vudp_opts();
    // The standard NNTP port, written back into the options so that later openings use it too.
    if (!o.server_port) o.server_port = 119;
    // Clears what an earlier link left behind; a failed chan_open then simply leaves the state at
    // C_CLOSED.
    news_close();
    char to[kLineMax];
    snprintf(to, sizeof to, "%s:%d", o.server.c_str(), o.server_port);
    if (!chan_open(c, to, "")) return;
    chan_setread(c, io_nntp_read, nullptr);
    chan_setwrite(c, io_nntp_write, nullptr);
    news_setopened();
}

void news_setopened() {
    link_state = C_OPEN;
    // Starts the silence count afresh; with the old link's time io_age could close the new one at
    // once.
    last_heard = time(nullptr);
}

void news_close() {
    FCHAN *c = vudp_server();
    if (c) {
        chan_close(c);
        chan_setsending(c, 0);
        // Drops a half-received line, which would otherwise be joined to the new connection's
        // greeting.
        c->inat = 0;
        if (c->in) c->in[0] = 0;
    }
    link_state = C_CLOSED;
    // Output meant for the old connection, perhaps the middle of an article, would make no sense
    // at the start of a new one.
    npending = 0;
    // Lets the interrupted message be freed again; while it was current msg_free refused it.
    current = nullptr;
}

int news_printf(const char *fmt, ...) {
    char line[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    dmsg("vopal-> %s", line);
    return io_nntp_write_bf(line, n);
}

void io_nntp_write(FCHAN *, void *) {
    // Each round first flushes what is pending, then writes a part or makes an offer. As long as
    // the socket takes everything, part follows part; a remainder is tried once and left for the
    // next event. The bound keeps a fast server from holding the program for long.
    for (int round = 0; round < kRounds; round++) {
        if (npending > 0) {
            io_write_now();
            return;
        }
        if (link_state == C_SENDING) {
            if (!write_next_part()) {
                // Still C_SENDING means the parts ran out and the article must be ended; after a
                // failed write the link is closed and current is gone.
                if (link_state == C_SENDING) end_current();
                return;
            }
            continue;
        }
        if (link_state == C_IDLE) {
            offer_next();
            if (link_state != C_SENDING) return;
            // The TAKETHIS line is only queued so far, so the next round flushes it and returns;
            // the text starts with a later write event.
            continue;
        }
        set_sending(0);  // no greeting yet: nothing may be written, and nothing spins
        return;
    }
}

int io_nntp_write_bf_stuff(const char *data, int len) {
    // Tests for the worst case, every byte doubled, before converting anything, so a refusal
    // leaves the buffer and the line state unchanged.
    if (2 * len > kPendingMax - npending) return 0;
    for (int i = 0; i < len; i++) {
        char c = data[i];
        // At a line start ".a" and LF become "..a" and CRLF; the receiver takes the extra dot off.
        // A dot alone on a line, sent as it is, would end the article early.
        if (c == '\n') {
            pending[npending++] = '\r';
        } else if (c == '.' && at_line_start) {
            pending[npending++] = '.';
        }
        pending[npending++] = c;
        at_line_start = c == '\n';
    }
    return 1;
}

int io_nntp_write_bf(const char *data, int len) {
    if (append_pending(data, len)) return 1;
    emsg("Output to the news server full, %d bytes dropped\n", len);
    return 0;
}

int io_write_now() {
    if (npending == 0) return 1;
    FCHAN *c = vudp_server();
    int n = chan_write(c, pending, npending);
    if (n < 0) {
        emsg("Chan write to nntp failed\n");
        news_close();
        // A 0 means the link is already closed, with output and current message dropped; callers
        // must not go on using them.
        return 0;
    }
    // The channel may take only some of the bytes; the rest moves to the front to keep its order.
    memmove(pending, pending + n, (size_t)(npending - n));
    npending -= n;
    return 1;
}

void io_nntp_read(FCHAN *chan, void *) {
    if (!chan_readin(chan)) {
        news_close();
        return;
    }
    chan_lines(chan, io_nntp_line);
}

int io_nntp_line(FCHAN *chan, char *line) {
    // Any line counts as a sign of life, whatever it says.
    last_heard = time(nullptr);
    dmsg("vopal-< %s\n", line);
    if (link_state == C_OPEN) {
        int code = 0;
        std::from_chars(line, line + strlen(line), code);
        if (code > 300) {
            emsg("News server not happy (%s)\n", line);
            news_close();
            return 0;
        }
        imsg("%s\n", line);
        imsg("Connected to news server ok\n");
        link_state = C_IDLE;
        // Messages that became complete while the link was down are still waiting; this starts
        // their offer.
        if (any_in_state(M_CHECK) || any_in_state(M_TAKETHIS)) set_sending(1);
        return 1;
    }
    if (link_state == C_IDLE || link_state == C_SENDING) io_nntp_code(line);
    return chan_isopen(chan) ? 1 : 0;
}

void io_nntp_code(const char *line) {
    int code = 0;
    // from_chars skips no blanks and leaves code at 0 when the line does not begin with a number.
    std::from_chars(line, line + strlen(line), code);
    // Answers are matched by message-id and not by order, so several CHECKs can be open at once
    // and be answered while an article is being sent.
    std::string mid = answer_mid(line);
    Msg *m = msg_find(mid.c_str());
    if (!m) {
        imsg("Couldn't find mid (%s) %s\n", mid.c_str(), line);
        // An answer for a message that has since aged out or been trimmed is only logged; a code
        // of 500 and up, or below 100, closes the link.
        if (code < 100 || code >= 500) news_close();
        return;
    }
    dmsg("NNTP-< %s\n", line);
    for (const Answer &a : kAnswers) {
        if (a.code != code) continue;
        if (a.counter) (counts.*a.counter)++;
        if (a.act) a.act(m);
        // If the answer comes before the text is all queued, msg_free refuses, as the message is
        // still current.
        if (a.frees) msg_free(m);
        return;
    }
}

int io_link_state() { return link_state; }

// ---- Time and figures -------------------------------------------------------------------

void io_age() {
    time_t now = time(nullptr);
    // Silence counts even when nothing was asked. The comparison is strict, so the link is closed
    // from the 121st second on.
    if (link_state != C_CLOSED && chan_isopen(vudp_server()) && now - last_heard > kMaxAge) {
        imsg("VOPAL hasn't responded for %d seconds so re-opening link\n", (int)(now - last_heard));
        news_close();
    }
    for (Msg *m = list; m; m = m->next) {
        if (m == current || now - m->age <= kMaxAge) continue;
        imsg("Removing old message %s, we have %d/%d s=%d\n", m->mid, m->parts_got, m->npart,
             m->state);
        counts.nbad++;
        msg_free(m);
        // Only one message leaves per call: m is freed, so the loop could not read its next.
        return;
    }
}

const char *io_status() {
    static char buf[400];
    snprintf(buf, sizeof buf,
             "nok=%lld, nbad=%lld, pdup=%lld, ncrc=%lld, ntrim=%lld, nfail=%lld, ndup=%lld, "
             "nrej=%lld, totparts=%lld s=%d\n",
             counts.nok, counts.nbad, counts.npdup, counts.ncrc, counts.ntrim, counts.nfail,
             counts.ndup, counts.nrej, counts.totparts, link_state);
    return buf;
}

const char *io_status2() {
    static char buf[400];
    // Each call also starts a new period and zeroes the counters it reports, so a second caller
    // would see only what came in between. io_status leaves its totals running.
    time_t secs = seconds_since(&period_in);
    // The byte figures use whole-number division: 45999 bytes in 10 seconds show as 45k and 4k/s.
    snprintf(buf, sizeof buf, "Last minute: ngood=%lld nin=%lld %3.2f/s, bytesin=%lldk %lldk/s\n",
             counts.ngood, counts.nin, per_second(counts.nin, secs), counts.bytesin / 1000,
             counts.bytesin / 1000 / secs);
    counts.ngood = counts.nin = counts.bytesin = 0;
    return buf;
}

const char *io_status3() {
    static char buf[400];
    // Nothing else sets period_out, so the first report counts its period as one second.
    time_t secs = seconds_since(&period_out);
    snprintf(buf, sizeof buf,
             "Last out   : nout=%lld %3.2f/s, bytesout=%lldk %lldk  checked=%lld want=%lld "
             "sent=%lld \n",
             counts.nout, per_second(counts.nout, secs), counts.bytesout / 1000,
             counts.bytesout / 1000 / secs, counts.checkout, counts.nwant, counts.takethisout);
    counts.nout = counts.takethisout = counts.bytesout = counts.checkout = counts.nwant = 0;
    return buf;
}

const IoCounts &io_counts() { return counts; }

void io_exit() {
    // Must come first: msg_free refuses the current message, and the loop below would then never
    // empty the list.
    current = nullptr;
    while (list) msg_free(list);
}

void io_reset() {
    // Comes before the counters are cleared, because freeing parts lowers totparts, which would
    // otherwise end below zero.
    io_exit();
    cur_written = 0;
    at_line_start = true;
    last_byte = 0;
    seq = 0;
    link_state = C_CLOSED;
    last_heard = 0;
    npending = 0;
    counts = IoCounts{};
    small_key = 0;
    period_in = period_out = 0;
}
