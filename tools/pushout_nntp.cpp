// pushout_nntp.cpp: pushout's dialogue engine (pushout.h): the link to the
// local server that hands over the queue and delivers the articles, and the
// link to the remote site that takes them by streaming (CHECK, TAKETHIS) or
// by IHAVE. Each received line goes to the handler of its link's state
// (kHandlers). Articles travel through a small pipeline: up to kAheadMax
// queue lines are requested ahead, each fetched article waits in a send
// slot, and waiting slots are offered in batches of up to three CHECKs.
// Streaming answers may come in any order: they are matched to their slot
// by message-id, and the slot's state tells a CHECK answer from a TAKETHIS
// answer.
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstring>

#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "lib/words.h"
#include "tools/pushout.h"

namespace {

// Must stay above kLineCut. A link whose buffer fills without a line end has its contents thrown
// away, so a read always has room.
constexpr int kBuf = 30000;      // fixed: bytes buffered per link
constexpr int kReadMax = 2000;   // fixed: bytes read at once
constexpr int kLineCut = 29900;  // fixed: longest line handed on

// Bytes received on one link and not yet handed on. Between reads it holds at most the start of
// one unfinished line.
struct LinkBuf {
    char data[kBuf + 1];
    int len;
};
LinkBuf bufs[2];  // the local link, the destination

// The test for a negative number keeps an invalid channel from matching a link whose own number is
// negative at that moment.
LinkBuf *buf_of(int ch) {
    if (ch >= 0 && ch == pr.local) return &bufs[0];
    if (ch >= 0 && ch == pr.dest) return &bufs[1];
    return nullptr;
}

// Reads at most three characters, and strnlen stops at the end of a shorter line. "238 <a@b>"
// gives 238; a line that starts with a letter gives 0, which the handlers treat like any other
// code.
int code_of(const char *line) {
    int code = 0;
    std::from_chars(line, line + strnlen(line, 3), code);
    return code;
}

// The line for a log text that adds its own line end, and one that does not.
const char *bare(const char *line) {
    // One static buffer: the next call overwrites the result, so a caller that needs it longer
    // copies it first, as t_streaming does with the message-id.
    static char buf[kQueueLine];
    ncpy(buf, line, sizeof buf - 1);
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}
// Has a buffer of its own, one byte larger than that of bare(), so the line end fits after the
// longest text.
const char *nocr(const char *line) {
    static char buf[kQueueLine + 1];
    ncpy(buf, bare(line), sizeof buf - 2);
    strcat(buf, "\n");
    return buf;
}

// ---- Local link -------------------------------------------------------------------------

void do_flush(int ch) {
    // Closed before flushsite goes out, so all requeued lines are in the file when the server acts
    // on the command. send_fopen opens it again after the 280 answer.
    if (pr.reque) fclose(pr.reque);  // the server merges it into base.send
    pr.reque = nullptr;
    c_print(ch, "flushsite %s\r\n", po.base);
    pr.lstate = H_FLUSH_STATUS;
}

// Login is optional: without a user name the dialogue goes straight to the flush. With one it runs
// through h_user and h_pass first, and both ways meet in do_flush.
void h_hello(int ch, char *line, int) {
    int code = code_of(line);
    if (code >= 300) {
        emsg("Bad welcome message %d, {%s} \n", code, bare(line));
        end_run(0);
        return;
    }
    if (po.user[0]) {
        imsg("Sending authinfo user %s\n", po.user);
        c_print(ch, "AUTHINFO USER %s\r\n", po.user);
        pr.lstate = H_USER_STATUS;
        return;
    }
    imsg("here_hello recieved, flushsite (%s)\n", po.base);
    do_flush(ch);
}

// Only codes above 400 stop the login; any other answer, such as 381, is followed by the password.
void h_user(int ch, char *line, int) {
    if (code_of(line) > 400) {
        emsg("authinfo user failed? {%s} \n", bare(line));
        end_run(0);
        return;
    }
    imsg("Sending authinfo pass ****\n");
    c_print(ch, "AUTHINFO PASS %s\r\n", po.pass);
    pr.lstate = H_PASS_STATUS;
}

void h_pass(int ch, char *line, int) {
    if (code_of(line) > 300) {
        emsg("authinfo pass failed? {%s} \n", bare(line));
        end_run(0);
        return;
    }
    imsg("Logged in ok, now trying to flush feed %s\n", po.base);
    do_flush(ch);
}

// Nothing is read from the queue file before the server has confirmed the flush with 280.
void h_flush(int, char *line, int) {
    if (code_of(line) != 280) {
        emsg("Flush failed? {%s} \n", bare(line));
        end_run(0);
        return;
    }
    imsg("Flush successful %s ", po.base);
    if (!send_fopen()) {
        end_run(0);
        return;
    }
    // Set before getque_fill sends its requests, because their answers are status lines for
    // h_item_status.
    pr.lstate = H_ITEM_STATUS;
    getque_fill();
    send_ifready();
}

// Takes the oldest request off the fetch slots; its line into line.
long take_fetch(char *line) {
    // Requests are answered in the order they were sent, so slot 0 always belongs to the current
    // answer. The caller must make sure nget is above 0, and must pass the returned index to
    // line_done or store it in a send slot.
    long idx = pr.fetch_idx[0];
    ncpy(line, pr.fetch[0], kQueueLine - 1);
    for (int i = 1; i < pr.nget; i++) {
        memcpy(pr.fetch[i - 1], pr.fetch[i], kQueueLine);
        pr.fetch_idx[i - 1] = pr.fetch_idx[i];
    }
    pr.nget--;
    return idx;
}

// A 220 leaves the request in the fetch slots until article_done takes it, so it still counts
// against the read-ahead limit while the article comes in. Any other code drops the line at once.
void h_item_status(int, char *line, int) {
    if (pr.nget == 0) {
        emsg("ERROR: Can't read local message item status {%s} \n", bare(line));
        return;
    }
    if (code_of(line) == 220) {
        pr.lstate = H_ITEM;
        str_clear(pr.item);
        pr.item_cut = 0;
        return;
    }
    emsg("ERROR: Can't read local message item status {%s} \n", bare(line));
    char q[kQueueLine];
    line_done(take_fetch(q));  // neither sent nor requeued: the server lacks it
    getque_fill();
    // Dropping a request may have brought nget to 0, and then a batch of one or two waiting
    // articles may go out.
    send_ifready();
}

SendSlot *free_slot() {
    for (SendSlot &s : pr.slots)
        if (s.state == S_EMPTY) return &s;
    return nullptr;
}

// Sends the finished article one of four ways: dropped because of a cut line, to the index, to the
// uucp batch, or into a send slot. Each way reports the queue line done at once except the slot,
// which keeps idx until sendque_doneone.
void article_done() {
    pr.lstate = H_ITEM_STATUS;
    char line[kQueueLine];
    long idx = take_fetch(line);
    SendSlot *s = nullptr;
    if (pr.item_cut) {
        // A cut line would reach the peer as a damaged article.
        emsg("pushout: article %s has a line over %d bytes, not sent\n", queue_msgid(line), kLineCut);
        pr.nrejected++;
        line_done(idx);
    } else if (po.fts) {
        if (!fts_article(line, pr.item)) reque_line(line, -1);  // not indexed: offered again
        line_done(idx);
        write_upto_safe();
    } else if (po.uucp[0]) {
        if (uucp_send(pr.item)) pr.nsent++;
        line_done(idx);
    } else if ((s = free_slot())) {
        s->state = S_READY;
        str_copy(s->text, pr.item);
        ncpy(s->line, line, sizeof s->line - 1);
        s->idx = idx;
        // take_fetch lowered nget by one and this raises nsendque by one, so their sum stays the
        // same. getque_fill therefore asks for no further article on this path until a slot is
        // released.
        pr.nsendque++;
    } else {
        reque_line(line, -1);  // cannot happen while kAheadMax < kSendSlots; never lose it
        line_done(idx);
    }
    getque_fill();
    send_ifready();
}

void h_item(int, char *line, int len) {
    // Only a lone dot ends the article. A line that begins with a doubled dot is stored as
    // received, and sendque_body sends the text unchanged, so the doubling is still right for the
    // remote site.
    if (len == 3 && memcmp(line, ".\r\n", 3) == 0) {
        article_done();
        return;
    }
    str_adds(pr.item, line, len);
}

// ---- Destination, NNTP ----------------------------------------------------------------------

void t_hello(int ch, char *line, int) {
    int code = code_of(line);
    if (code != 200 && code != 201) {
        emsg("Bad welcome message %d, %s \n", code, bare(line));
        end_run(0);
        return;
    }
    c_print(ch, "MODE STREAM\r\n");
    pr.dstate = T_STREAM_STATUS;
}

void t_stream(int, char *line, int) {
    // Articles may have been fetched and put in slots before this point; send_ifready holds them
    // back until ready is set.
    pr.ready = 1;
    if (code_of(line) == 203 && !po.nostream) {
        pr.streaming = 1;
        pr.dstate = T_CHECK_STATUS;
    } else {
        if (po.nostream)
            imsg("Using non streaming xfer protocl\n");
        else
            wmsg("Oh dear, he doesn't know how to stream\n");
        pr.streaming = 0;
        pr.dstate = T_IHAVE_STATUS;
    }
    send_ifready();
}

// The slot offered or sent with the message-id of a streaming answer.
SendSlot *slot_of(const char *mid) {
    for (SendSlot &s : pr.slots) {
        // The state test matters because a released slot keeps its old line: without it, an answer
        // could match a finished article or one not yet offered.
        if (s.state != S_CHECK && s.state != S_SENDING && s.state != S_WANTED) continue;
        if (strcmp(queue_msgid(s.line), mid) == 0) return &s;
    }
    return nullptr;
}

// Every CHECK answer lowers nchecks by one. 238 sends the article and moves the count to nsending,
// 431 puts the line back for a later try, and any other code gives the article up. nrejected
// counts the retries too.
void check_reply(SendSlot &s, int code, const char *line) {
    pr.nchecks--;
    if (code == 238) {
        s.state = S_WANTED;
        c_print(pr.dest, "TAKETHIS %s\r\n", queue_msgid(s.line));
        sendque_body(s);
        pr.nsending++;
    } else if (code == 431) {
        imsg("check retry: %s", nocr(line));
        // Requeued before sendque_doneone, so the line is written to the requeue file before it is
        // reported done.
        sendque_reque(s);
        pr.nrejected++;
        sendque_doneone(s);
    } else {
        imsg("Rejected check status %s", nocr(line));
        pr.nrejected++;
        sendque_doneone(s);
    }
    if (pr.nchecks == 0) pr.dstate = T_TAKETHIS_STATUS;
}

// Ends the slot's use whatever the code: 239 counts as sent, 431 is requeued, all others are
// dropped with a log line.
void takethis_reply(SendSlot &s, int code, const char *line) {
    pr.nsending--;
    if (code == 239) {
        pr.nsent++;
    } else {
        if (code == 431)
            sendque_reque(s);
        else if (code == 439)
            imsg("Rejected item status %s", nocr(line));
        else
            imsg("Unexpected Rejection %s\n", bare(line));
        pr.nrejected++;
    }
    sendque_doneone(s);
}

void t_streaming(int, char *line, int) {
    int code = code_of(line);
    if (code == 400) {
        emsg("pushout: the remote site ends the feed: %s\n", bare(line));
        end_run(0);
        return;
    }
    char mid[kQueueLine];
    // Word numbers start at 0, so "238 <a@b>" gives "<a@b>". It is copied because the log calls
    // below reuse the buffer of bare().
    ncpy(mid, get_word(bare(line), 1), sizeof mid - 1);
    // Cuts off anything joined to the id after its closing bracket, so the comparison in slot_of
    // is exact.
    if (char *gt = strchr(mid, '>')) gt[1] = '\0';
    SendSlot *s = slot_of(mid);
    if (!s) {
        if (!mid[0])
            emsg("DUD message id returned %s\n", bare(line));
        else
            emsg("DUD message id returned {%s}\n", mid);
        emsg("Got message id that I couldn't find?? %s\n", bare(line));
        // An answer that fits no slot leaves the two counters without a match, so the run ends
        // here.
        end_run(0);
        return;
    }
    if (s->state == S_CHECK)
        check_reply(*s, code, line);
    else
        takethis_reply(*s, code, line);
    // The next batch waits for the whole current one. Three CHECKs answered 238, 438, 238 take
    // nchecks from 3 to 0 and nsending to 2; two 239 answers then bring nsending to 0 and the next
    // batch goes out.
    if (pr.nchecks == 0 && pr.nsending == 0) send_ifready();
}

SendSlot *slot_in(int state) {
    for (SendSlot &s : pr.slots)
        if (s.state == state) return &s;
    return nullptr;
}

// IHAVE has one article under way at a time, so the first slot in S_IHAVE is the one answered.
// nsending is left alone on this path; the slot's state alone tracks progress.
void t_ihave(int, char *line, int) {
    SendSlot *s = slot_in(S_IHAVE);
    if (!s) return;
    int code = code_of(line);
    if (code == 335) {
        s->state = S_WANTED;
        sendque_body(*s);
        pr.dstate = T_ITEM_STATUS;
        return;
    }
    if (code == 436 || code == 480) {
        imsg("IHAVE retry: %s", nocr(line));
        if (code == 480) emsg("Transfer permission denied on your upstream site\n");
        sendque_reque(*s);
    } else {
        imsg("Rejected ihave status %s\n", bare(line));
    }
    pr.nrejected++;
    // The slot must be released before send_ifready, which offers nothing while a slot is in
    // S_IHAVE.
    sendque_doneone(*s);
    send_ifready();
}

void t_item(int, char *line, int) {
    SendSlot *s = slot_in(S_SENDING);
    if (!s) return;
    int code = code_of(line);
    if (code == 235) {
        pr.nsent++;
    } else {
        if (code == 436) {
            imsg("item retry: %s", nocr(line));
            sendque_reque(*s);
        } else {
            imsg("Rejected item status %s\n", bare(line));
        }
        pr.nrejected++;
    }
    // The final answer to the article, good or bad, takes the link back to offering; only then may
    // the next IHAVE go out.
    pr.dstate = T_IHAVE_STATUS;
    sendque_doneone(*s);
    send_ifready();
}

typedef void (*Handler)(int ch, char *line, int len);
struct HandlerRow {
    int state;
    Handler fn;
};
// Both links look up their state in this one table and the first matching row wins, so a state
// value must not appear twice.
const HandlerRow kHandlers[] = {
    {H_HELLO, h_hello},           {H_USER_STATUS, h_user},         {H_PASS_STATUS, h_pass},
    {H_FLUSH_STATUS, h_flush},    {H_ITEM_STATUS, h_item_status},  {H_ITEM, h_item},
    {T_HELLO, t_hello},           {T_STREAM_STATUS, t_stream},     {T_CHECK_STATUS, t_streaming},
    {T_TAKETHIS_STATUS, t_streaming}, {T_IHAVE_STATUS, t_ihave},   {T_ITEM_STATUS, t_item},
    {M_HELLO, mail_reply},        {M_HELO_STATUS, mail_reply},     {M_FROM_STATUS, mail_reply},
    {M_RCPT_STATUS, mail_reply},  {M_DATA_STATUS, mail_reply},     {M_BODY_STATUS, mail_reply},
};

Handler handler_of(int state) {
    for (const HandlerRow &r : kHandlers)
        if (r.state == state) return r.fn;
    return nullptr;
}

// One line of a link's buffer at off (length len, LF included) handed on
// with CR LF; too long a line is cut.
void hand_line(int ch, LinkBuf &b, int off, int len) {
    static char line[kLineCut + 3];
    int n = len - 1;  // without the LF
    if (n > 0 && b.data[off + n - 1] == '\r') n--;
    if (n > kLineCut - 2) {
        emsg("Record too big %d \n", n);
        // Only marks the article; its remaining lines are still taken in, and article_done drops
        // it at the final dot.
        if (ch == pr.local && pr.lstate == H_ITEM) pr.item_cut = 1;
        n = kLineCut - 2;
    }
    memcpy(line, b.data + off, static_cast<size_t>(n));
    // Three bytes, so the terminating zero is copied along with CR LF.
    memcpy(line + n, "\r\n", 3);
    chan_read(ch, line, n + 2);
}

}  // namespace

// Gathers bytes until at least one whole line is there, hands on each whole line, then moves the
// unfinished rest to the front of the buffer.
void pushout_channel_read(int ch) {
    LinkBuf *b = buf_of(ch);
    if (!b) {
        // Bytes on a channel that is neither link are read and thrown away.
        char scratch[kReadMax + 1];
        nntp_read(ch, scratch, kReadMax);
        return;
    }
    // The smaller of the free room and kReadMax: with 29000 bytes held, 1000 are asked for.
    int want = kBuf - b->len < kReadMax ? kBuf - b->len : kReadMax;
    int n = nntp_read(ch, b->data + b->len, want);
    if (n < 0) return;  // closed: the tick sees it
    if (n == 0) {
        wmsg("fatal: Read zero bytes, asked for %d bytes \n", want);
        return;
    }
    b->len += n;
    int off = 0;
    // Tested again for each line, because a handler may end the run or change the links while more
    // lines are waiting.
    while (!pr.ended && (ch == pr.local || ch == pr.dest)) {
        char *nl = static_cast<char *>(memchr(b->data + off, '\n', static_cast<size_t>(b->len - off)));
        if (!nl) break;
        int len = static_cast<int>(nl - (b->data + off)) + 1;
        hand_line(ch, *b, off, len);
        off += len;
    }
    if (pr.ended) {
        b->len = 0;
        return;
    }
    memmove(b->data, b->data + off, static_cast<size_t>(b->len - off));
    b->len -= off;
    // A full buffer without a line end could take no more bytes, so it is emptied; an article
    // being received is marked as cut.
    if (b->len >= kBuf) {
        emsg("chan: Record too big in item, throwing it away, tough\n");
        if (ch == pr.local && pr.lstate == H_ITEM) pr.item_cut = 1;
        b->len = 0;
    }
}

void chan_read(int ch, char *line, int len) {
    bool local = ch == pr.local;
    if (!local && ch != pr.dest) return;
    // A bare CR LF has length 2. In an article it is content, such as the line between header and
    // body, and must pass; elsewhere it is no answer and is skipped.
    if (len < 3 && !(local && pr.lstate == H_ITEM)) return;
    if (Handler h = handler_of(local ? pr.lstate : pr.dstate)) h(ch, line, len);
}

// A command is cut to kQueueLine - 1 characters, and a negative channel is ignored without a log
// line.
void c_print(int ch, const char *fmt, ...) {
    char buf[kQueueLine];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (ch < 0) return;
    nntp_write_s(ch, buf, static_cast<int>(strlen(buf)));
    // The password is replaced in the command log, and the mail echo below leaves out both
    // AUTHINFO commands.
    bool auth = strncmpnc(buf, "AUTHINFO", 8) == 0;
    bool pass = strncmpnc(buf, "AUTHINFO PASS", 13) == 0;
    logit("nntpcmd [%d] %s ", ch, pass ? "AUTHINFO PASS XXXXX\r\n" : buf);
    if (po.mail[0] && !auth) imsg("write [%d] %.200s", ch, buf);
}

// Returns 0 only if the queue file itself cannot be opened. A requeue file that fails to open is
// logged, and reque_line tries again when it needs it.
int send_fopen() {
    if (pr.reque) {
        emsg("reque_open is already open \n");
    } else {
        pr.reque = fopen(pr.reque_name, "ae");
        if (!pr.reque) emsg("Unable to open %s \n", pr.reque_name);
    }
    pr.send = fopen(pr.send_name, "re");
    if (!pr.send) {
        emsg("Unable to open %s \n", pr.send_name);
        return 0;
    }
    pr.send_eof = 0;
    FILE *u = fopen(pr.upto_name, "re");
    if (!u) return 1;
    char first[kQueueLine] = "";
    if (!fgets(first, sizeof first, u)) first[0] = '\0';
    fclose(u);
    char word[kQueueLine];
    ncpy(word, get_wordnolf(first, 0), sizeof word - 1);
    if (!word[0]) {
        imsg("Nothing in upto file\n");
        return 1;
    }
    // queue_msgid gives this word for a line without an id, so it cannot mark a place in the
    // queue.
    if (strcmp(word, "NOMSGID") == 0) {
        imsg("Nothing in upto file (nomsgid) \n");
        return 1;
    }
    imsg("Restarting at %s \n", word);
    char line[kQueueLine];
    while (fgets(line, sizeof line, pr.send)) {
        // The matching line has been read by now, so work resumes with the one after it: a restart
        // point in the second line makes the third the next request.
        if (strstr(line, word)) {
            imsg("Found restart point\n");
            return 1;
        }
    }
    emsg("Could not find restart point %s, reprocessing entire file \n", word);
    unlink(pr.upto_name);
    // The search has run to the end of the file, so reading must start again from the top.
    rewind(pr.send);
    return 1;
}

namespace {
// The next queue line without its line end; a longer one is cut.
bool read_queue_line(char *line) {
    // The rest of an overlong line is skipped below, so the next read starts at a true line start.
    // A last line without a line end is still returned.
    if (!fgets(line, kQueueLine - 1, pr.send)) return false;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') {
        line[n - 1] = '\0';
    } else {
        int c;
        while ((c = fgetc(pr.send)) != EOF && c != '\n') {
        }
    }
    return true;
}
}  // namespace

// Keeps requests and waiting articles together below kAheadMax. Each line gets an index from
// line_read that must later reach line_done; lines under three characters are done at once,
// without a request.
void getque_fill() {
    while (pr.send && !pr.send_eof && !pr.ended && pr.nget + pr.nsendque < kAheadMax &&
           pr.nget < kFetchSlots) {
        char line[kQueueLine];
        if (!read_queue_line(line)) {
            pr.send_eof = 1;
            break;
        }
        pr.nread++;
        if (pr.nread % 50 == 0) send_report();
        long idx = line_read(line);
        if (strlen(line) < 3) {
            line_done(idx);
            continue;
        }
        char group[kQueueLine];
        ncpy(group, queue_group(line), sizeof group - 1);
        const char *num = queue_number(line);
        if (po.fts)
            c_print(pr.local, "XVARTICLE %s:%s 0-10000\r\n", group, num);
        else
            c_print(pr.local, "ARTICLE %s:%s\r\n", group, num);
        // Stored in the order of the requests, which take_fetch relies on.
        ncpy(pr.fetch[pr.nget], line, kQueueLine - 1);
        pr.fetch_idx[pr.nget] = idx;
        pr.nget++;
    }
}

// Offers articles if the remote link is free, and otherwise does nothing, so it can be called
// after every change. Mail and IHAVE handle one article at a time; streaming waits until no CHECK
// or TAKETHIS answer is open.
void send_ifready() {
    if (pr.ended || no_end() || !pr.ready) return;
    bool offered = slot_in(S_IHAVE) || slot_in(S_WANTED) || slot_in(S_SENDING);
    if (po.mail[0]) {
        if (!offered) send_mail();
        return;
    }
    if (pr.nsending || pr.nchecks) return;
    int nready = 0;
    for (SendSlot &s : pr.slots) nready += s.state == S_READY;
    if (!pr.streaming) {
        SendSlot *s = offered ? nullptr : slot_ready();
        if (!s) return;
        c_print(pr.dest, "IHAVE %s\r\n", queue_msgid(s->line));
        s->state = S_IHAVE;
        pr.dstate = T_IHAVE_STATUS;
        return;
    }
    // Waits for three ready articles while fetches are still open: two ready with one fetch open
    // wait, two ready with none open go out. With five ready, three are offered and two stay for
    // the next batch.
    if (nready <= 2 && !(nready >= 1 && pr.nget == 0)) return;
    int k = 0;
    for (SendSlot &s : pr.slots) {
        if (s.state != S_READY || k == 3) continue;
        c_print(pr.dest, "CHECK %s\r\n", queue_msgid(s.line));
        s.state = S_CHECK;
        pr.nchecks++;
        k++;
    }
    pr.dstate = T_CHECK_STATUS;
}

// The slot must be in S_WANTED, and the caller sends any command line first. The stored text lacks
// the final dot, which is added here.
void sendque_body(SendSlot &s) {
    if (s.state != S_WANTED) {
        emsg("fatal, state wrong %d \n", s.state);
        return;
    }
    nntp_write(pr.dest, s.text);
    nntp_write_s(pr.dest, ".\r\n", 3);
    if (po.logdata) {
        String data = str_new();
        str_addsn(data, "-------------Body sent follows------------------\n");
        str_add(data, s.text);
        str_addsn(data, ".\n-------------End of message sent ------------------\n");
        str_append(data, feed_fname(po.base, ".data"));
        str_free(data);
    }
    s.state = S_SENDING;
}

void sendque_doneone(SendSlot &s) {
    // Reports the wrong state but still releases the slot.
    if (s.state != S_SENDING && s.state != S_CHECK && s.state != S_WANTED && s.state != S_IHAVE)
        emsg("fatal, DONE state wrong %d \n", s.state);
    line_done(s.idx);
    write_upto_safe();
    // The slot and its count are given back before getque_fill, so the freed place can be filled
    // by a new request at once.
    s.state = S_EMPTY;
    pr.nsendque--;
    getque_fill();
}

// The slot's position in pr.slots is only for the log; callers without a slot pass -1 to
// reque_line.
void sendque_reque(SendSlot &s) { reque_line(s.line, static_cast<int>(&s - pr.slots)); }

void reque_line(const char *line, int slot) {
    // do_flush closes this file, so it is opened on demand, and appending keeps the lines already
    // there.
    if (!pr.reque) pr.reque = fopen(pr.reque_name, "ae");
    if (!pr.reque) {
        emsg("Unable to open %s \n", pr.reque_name);
        return;
    }
    fprintf(pr.reque, "%s\n", line);
    // Flushed line by line, so a requeued line does not wait in the stdio buffer.
    fflush(pr.reque);
    imsg("Reque %d {%s} \n", slot, line);
}

// Returns both links to their greeting states and sets the counts to zero. Old text stays in the
// slots, but their state and the counts make it unused.
void slots_reset() {
    for (SendSlot &s : pr.slots) s.state = S_EMPTY;
    pr.nget = pr.nsendque = pr.nchecks = pr.nsending = 0;
    pr.ready = pr.streaming = 0;
    pr.lstate = H_HELLO;
    pr.dstate = po.mail[0] ? M_HELLO : T_HELLO;
}

SendSlot *slot_ready() { return slot_in(S_READY); }

// Drops an unfinished line, so that it is not joined to the first bytes of a new connection.
void link_buffers_reset() { bufs[0].len = bufs[1].len = 0; }

// The first word of a queue line: "<a@b> misc.test:12" gives "<a@b>". The result lives in a static
// buffer until the next call.
const char *queue_msgid(const char *line) {
    static char buf[kQueueLine];
    size_t n = strcspn(line, " \t");
    if (n == 0) {
        if (*line) emsg("No message id ? \n");
        return "NOMSGID";
    }
    ncpy(buf, line, n < sizeof buf - 1 ? static_cast<int>(n) : static_cast<int>(sizeof buf - 1));
    return buf;
}

// The second word up to its first colon: "<a@b> misc.test:12" gives "misc.test". Without a word or
// colon the result is a fixed word, never null.
const char *queue_group(const char *line) {
    static char buf[kQueueLine];
    ncpy(buf, get_word(line, 1), sizeof buf - 1);
    char *colon = strchr(buf, ':');
    if (!buf[0] || !colon) {
        emsg("No group ? \n");
        return "NOMSGID";
    }
    *colon = '\0';
    return buf;
}

const char *queue_number(const char *line) {
    static char buf[kQueueLine];
    ncpy(buf, get_word(line, 1), sizeof buf - 1);
    char *colon = strchr(buf, ':');
    if (!colon || !colon[1]) {
        emsg("No number id ? \n");
        return "NOMSGID";
    }
    // Points into the static buffer and ends at a further colon, so "misc.test:12:x" gives "12".
    char *num = colon + 1;
    num[strcspn(num, ":")] = '\0';
    return num;
}
