// n2m_queue.cpp: the news-to-mail queue and its SMTP delivery (see mail.h).
// Queue line (tomail.add, delivered as tomail.send), nine tab-separated
// fields and a line feed, written with
//   "%d\t%d\t%d\t%s\t%s\t%s\t%s\tNewly Qued\t%s\n"
// time queued, time (the same), tries (0), recipient, from or "NULL", sender
// or "NULL", location ("group:number" and the store suffix), status, addhead
// or "NULL". tomail.upto holds "%d\n", the offset in tomail.send of the line
// being delivered; it is written before each line (new file, renamed over
// the old one), so a restart resumes with the line in progress: delivery is
// at least once.
// One SMTP link per process; the relay is the site of the first smtp feed
// (a site written host:port names its port), else 127.0.0.1, port 25.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/overview/item.h"
#include "server/mail/n2m.h"
#include "server/mail/n2m_int.h"
#include "server/proc/proc.h"

using namespace tomail;

namespace {
constexpr int kLinkIdle = 300;    // seconds without a reply before the link is dropped
// Counted from the last attempt, successful or not, so a relay that cannot be reached is not tried
// again on every tick.
constexpr int kStartGap = 20;     // seconds between two delivery starts
constexpr int kWaitingGap = 10;   // seconds between two looks for waiting mail
constexpr int kDupMax = 1000000;  // duplicates in a row taken as a loop
// Text of a queue line without its line feed; the read buffer adds one byte for the line feed and
// one for the terminator.
constexpr int kQueueLineMax = 598;

// All delivery state is in these variables: tomail_idle starts a pass, the replies arriving in
// tomail_data_chan drive it on, and tomail_qread puts the next entry into mlink. A non-null fsend
// means that a pass has tomail.send open, possibly one whose link has since been lost.
Maillink mlink;
FILE *fadd, *fsend;
long long lastopen, lastwait, lastday;
// Header and body of the article fetched last, with its group index and number in lastg and lastn.
// Mails of one article to many recipients usually follow each other in the queue, so they share
// one fetch.
String lasthead, lastbody;
int lastg = -1, lastn;
std::string last, lastcheat;
int id;
bool in_callback, closed_in_callback;


// The word keeps every field of the queue line filled, and the readers compare with it to find
// that a text is absent.
std::string or_null(const std::string &s) { return s.empty() ? "NULL" : s; }

void tomail_que_add(const Torule &r, const char *location) {
    const char *path = file_work("tomail.add");
    if (!fadd) fadd = fopen(path, "ae");
    if (!fadd) {
        filemsg("Cannot write %s\n", path);
        return;
    }
    imsg("tomail: Queued entry to user %s %s\n", location, r.toemail.c_str());
    int t = static_cast<int>(lib_gmtime());
    fprintf(fadd, "%d\t%d\t%d\t%s\t%s\t%s\t%s\tNewly Qued\t%s\n", t, t, 0, r.toemail.c_str(),
            or_null(r.from).c_str(), or_null(r.sender).c_str(), location,
            or_null(r.addhead).c_str());
    // Flushed line by line, so an entry does not wait in the stdio buffer, where the end of the
    // process could lose it.
    fflush(fadd);
}

void link_close() {
    if (mlink.chan >= 0) {
        imsg("tomail: Closing link\n");
        int ch = mlink.chan;
        // Forgotten before chan_close, so that a close report for this number no longer matches
        // mlink.chan and cannot change the state. The entry is not lost: tomail.upto still holds
        // the offset of its line.
        mlink.chan = -1;
        if (in_callback) closed_in_callback = true;
        if (chan_isopen(ch)) chan_close(ch);
    }
    mlink.state = P_CLOSED;
}

// Writes the offset of the line about to be read; a new file renamed over the old.
void write_upto(long offset) {
    std::string path = file_work("tomail.upto"), tmp = path + ".new";
    // Removes a leftover from an interrupted write, on which O_EXCL would otherwise fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        filemsg("tomail: cannot write %s\n", tmp.c_str());
        return;
    }
    char line[32];
    int n = snprintf(line, sizeof line, "%ld\n", offset);
    bool ok = write(fd, line, static_cast<size_t>(n)) == n;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write; its own error counts as a failure too.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("tomail: cannot write %s\n", path.c_str());
        unlink(tmp.c_str());
    }
}

bool tomail_openseek() {
    fsend = fopen(file_work("tomail.send"), "re");
    if (!fsend) return false;
    // Without tomail.upto the file is delivered from its first line.
    long offset = 0;
    FILE *u = fopen(file_work("tomail.upto"), "re");
    if (u) {
        char line[40] = "";
        if (fgets(line, sizeof line, u)) offset = atol(line);
        fclose(u);
    }
    if (offset > 0) fseek(fsend, offset, SEEK_SET);
    return true;
}

// Splits a queue line into the entry; false for a bad line.
bool parse_entry(char *text, Qentry &q) {
    char *f[20];
    // At least eight fields are needed, up to the status; a missing ninth reads as "NULL". From a
    // location starting "comp.lang.c:4711", gname becomes "comp.lang.c" and num 4711, as atoi
    // stops at the first character that is no digit, while cheat keeps the whole text for the
    // store.
    int n = token_split(text, f, "\r\n\t", 20);
    if (n < 8) return false;
    const char *colon = strchr(f[6], ':');
    if (!colon) return false;
    q = Qentry{};
    q.tqued = atoi(f[0]);
    q.tsent = atoi(f[1]);
    q.ntries = atoi(f[2]);
    q.toemail = no_ctl(std::string(f[3], strnlen(f[3], 599)));
    q.from = no_ctl(std::string(f[4], strnlen(f[4], 599)));
    q.sender = no_ctl(std::string(f[5], strnlen(f[5], 599)));
    q.cheat = std::string(f[6], strnlen(f[6], 599));
    q.gname = std::string(f[6], static_cast<size_t>(colon - f[6]));
    q.num = atoi(colon + 1);
    q.status = f[7];
    q.addhead = n > 8 ? no_ctl(std::string(f[8], strnlen(f[8], 599))) : "NULL";
    return true;
}

bool tomail_qread_data(Qentry &q) {
    // An entry whose group or article no longer exists gives false, and tomail_qread passes on to
    // the next line.
    int g = group_find(q.gname.c_str());
    if (g < 0) return false;
    if (g != lastg || q.num != lastn) {
        const char *position = q.cheat.c_str();  // the store reads its fields after the group
        String h = item_head_cheat(g, q.num, position);
        if (!h) {
            dmsg("tomail: article gone %.300s\n", q.cheat.c_str());
            return false;
        }
        if (!lasthead) lasthead = str_new();
        str_copy(lasthead, h);
        String b = item_body_cheat(g, q.num, position);
        if (!b) return false;
        if (!lastbody) lastbody = str_new();
        str_copy(lastbody, b);
        lastg = g;
        lastn = q.num;
    }
    // The link borrows these two strings and does not own them; they have to stay unchanged until
    // the mail has been written.
    mlink.xhead = lasthead;
    mlink.xbody = lastbody;
    return true;
}

// Reads the next deliverable entry into the link; false when none is left.
bool tomail_qread() {
    char line[kQueueLineMax + 2];
    while (fsend) {
        // Runs before every read, so skipped lines move the offset on as well, and the offset on
        // disk is that of the entry in progress.
        write_upto(ftell(fsend));
        if (!fgets(line, sizeof line, fsend)) {
            fclose(fsend);
            fsend = nullptr;
            // The order matters: if the process ends between the two removals, a stale tomail.upto
            // is left, which tomail_waiting deletes. The other way round, a finished tomail.send
            // without an offset would be delivered again from the start.
            for (const char *name : {"tomail.send", "tomail.upto"}) {
                const char *path = file_work(name);
                if (unlink(path) != 0 && errno != ENOENT)
                    emsg("Unable to remove %s %s\n", path, strerror(errno));
            }
            return false;
        }
        if (!strchr(line, '\n')) {  // over-long line: the rest is dropped
            int c;
            while ((c = fgetc(fsend)) != EOF && c != '\n') {
            }
        }
        Qentry q;
        if (!parse_entry(line, q)) continue;
        if (!tomail_qread_data(q)) continue;
        mlink.q = q;
        return true;
    }
    return false;
}

bool tomail_waiting() {
    if (lib_gmtime() - lastwait < kWaitingGap) return false;
    lastwait = lib_gmtime();
    // The queue file must be closed before the rename, or later entries would go through the open
    // handle into tomail.send. The next tomail_que_add opens a new tomail.add.
    if (fadd) {
        fclose(fadd);
        fadd = nullptr;
    }
    // While a tomail.send exists, new entries stay in tomail.add; they get their turn once the old
    // file is finished and removed. A missing tomail.add only means that nothing is queued.
    if (access(file_work("tomail.send"), F_OK) != 0) {
        unlink(file_work("tomail.upto"));
        std::string to = file_work("tomail.send");
        if (rename(file_work("tomail.add"), to.c_str()) != 0 && errno != ENOENT)
            emsg("tomail: rename failed %s %s\n", to.c_str(), strerror(errno));
    }
    return access(file_work("tomail.send"), R_OK) == 0;
}

std::string relay() {
    std::string host = feed_smtpname();
    // "relay1" becomes "relay1:25", while "relay1:2525" is kept.
    return host.find(':') == std::string::npos ? host + ":25" : host;
}

std::string tomail_from() {
    // This is the envelope sender, chosen apart from the From header that tomail_send_message
    // writes: the rule's address first, then the setting, then one built from the server's name.
    if (mlink.q.from != "NULL" && !mlink.q.from.empty()) return mlink.q.from;
    const char *f = config_get(C_TOMAIL_FROM);
    if (*f) return no_ctl(f);
    return std::string("vopal-gateway@") + config_get(C_MYNAME);
}

void tomail_start() {
    // A link lost in the middle of a pass leaves the file open behind the unfinished line. Opening
    // it again seeks to the offset in tomail.upto, so that line is read once more.
    if (fsend) {
        fclose(fsend);
        fsend = nullptr;
    }
    if (lib_gmtime() - lastopen < kStartGap) return;
    lastopen = lib_gmtime();
    if (!tomail_openseek()) return;
    // An entry is read before connecting, so a queue with nothing deliverable opens no connection.
    // If the connection then fails, the offset still points at this entry and a later start
    // retries it.
    if (!tomail_qread()) return;
    if (mlink.state != P_CLOSED) {
        emsg("tomail: unknown state for start call %d\n", mlink.state);
        return;
    }
    std::string host = relay();
    imsg("tomail: Opening connection to (%s)\n", host.c_str());
    int ch = chan_open(host.c_str());
    if (ch < 0) {
        emsg("tomail: Cannot open SMTP link to %s\n", host.c_str());
        return;
    }
    mlink.chan = ch;
    // Counts as activity, so the idle limit also covers a relay that accepts the connection but
    // sends no greeting.
    mlink.lastdata = lib_gmtime();
    chan_setfn(ch, tomail_data_chan);
    mlink.state = P_OPENING;
}

// Counts a try for each MAIL FROM, repeats of the same entry included. The state names the step
// that a good reply allows, not the command just sent: P_TO waits for the answer to MAIL FROM.
void send_from() {
    status_add_try();
    tomail_write("MAIL FROM:<%.300s>\r\n", tomail_from().c_str());
    mlink.state = P_TO;
}

int reply_code(const char *line) { return atoi(line); }

void tomail_data(const char *line) {
    mlink.lastdata = lib_gmtime();
    dmsg("tomail: <--[%d] %.300s\n", mlink.state, line);
    // A reply of several lines has "-" after the code on all but its last, as in "250-first" and
    // "250 last"; acting on each would advance the state too often.
    if (strlen(line) > 2 && line[3] == '-') return;
    int code = reply_code(line);
    bool ok250 = code == 250, ok2xx = code >= 200 && code <= 299;
    // One mail runs through MAIL FROM, RCPT TO, DATA, the text and RSET; the reply to RSET fetches
    // the next entry, so a connection carries mails until the queue file is used up. Where the
    // link is closed instead, the entry stays current and a later start tries it again.
    switch (mlink.state) {
        case P_OPENING:
            if (!ok2xx) {
                emsg("Open responded (%.300s)\n", line);
                link_close();
                return;
            }
            tomail_write("HELO %.300s\r\n", config_get(C_MYNAME));
            mlink.state = P_HELO;
            return;
        case P_HELO:
            if (!ok2xx) {
                emsg("Helo responded (%.300s)\n", line);
                link_close();
                return;
            }
            send_from();
            return;
        case P_FROM:
            send_from();
            return;
        case P_TO:
            if (ok250) {
                tomail_write("RCPT TO:<%.300s>\r\n", mlink.q.toemail.c_str());
                mlink.state = P_DATA;
                return;
            }
            emsg("tomail: try setting tomail_from in vopal.conf (%.300s)\n", line);
            // Setting the state to P_RSET afterwards keeps tomail_idle from starting again until
            // more than kLinkIdle seconds have passed since this reply, so a refused sender
            // address is not retried every few seconds.
            link_close();
            mlink.state = P_RSET;  // busy without a channel until the idle check
            return;
        case P_DATA:
            if (ok250) {
                tomail_write("DATA\r\n");
                mlink.state = P_DATA_SEND;
                return;
            }
            // A refused recipient costs only this entry: RSET clears the transaction and its reply
            // moves on to the next line, without a retry.
            emsg("tomail: to address failed (%.300s)\n", line);
            tomail_write("RSET\r\n");
            mlink.state = P_RSET;
            return;
        case P_DATA_SEND:
            if (code == 354) {
                tomail_send_message(mlink);
                // The call may already have moved the link on through tomail_link_next; only an
                // unchanged state advances.
                if (mlink.state == P_DATA_SEND) mlink.state = P_DATA_SENT;
                return;
            }
            emsg("tomail: data refused?  (%.300s)\n", line);
            link_close();
            return;
        case P_DATA_SENT:
            if (ok250) {
                status_add_ok();
                imsg("tomail: Message sent ok to %.300s %.300s %d\n", mlink.q.toemail.c_str(),
                     mlink.q.gname.c_str(), mlink.q.num);
            } else {
                // A refusal after the text is final: it is logged, and the entry is passed over
                // like a delivered one.
                emsg("tomail: message refused (%.300s)\n", line);
            }
            tomail_write("RSET\r\n");
            mlink.state = P_RSET;
            return;
        case P_RSET:
            if (!ok250) emsg("tomail: rset failed (%.300s)\n", line);
            tomail_link_next();
            return;
        default:
            return;
    }
}
}  // namespace

namespace tomail {
Maillink &link() { return mlink; }

void link_reset() {
    // Forgets the channel without closing it; link_close is the one that closes.
    mlink.chan = -1;
    mlink.state = P_CLOSED;
}

void tomail_write(const char *format, ...) {
    char buf[900];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the full length even when the buffer cuts the text. Precisions such as
    // %.300s in the callers keep a line and its CR LF inside the buffer.
    if (n > 400) emsg("Wrote too much data to tomail_write %.80s\n", buf);
    // After a lost link the remaining writes of a mail do nothing, so the mail writer need not
    // check each one.
    if (mlink.chan < 0) return;
    dmsg("tomail: -> %.*s\n", static_cast<int>(strcspn(buf, "\r")), buf);
    chan_write_s(mlink.chan, buf);
}

void tomail_link_next() {
    for (int dups = 0;;) {
        if (!tomail_qread()) {
            imsg("tomail: Nothing waiting, so closing link\n");
            link_close();
            return;
        }
        imsg("tomail_link_next, read item %s %s\n", mlink.q.toemail.c_str(), mlink.q.cheat.c_str());
        // Compares with the entry this function took last. tomail_start does not make this check,
        // so an entry retried on a new link is not mistaken for a duplicate.
        if (mlink.q.toemail == last && mlink.q.cheat == lastcheat) {
            emsg("tomail: DUPLICATE ENTRY, TRYING NEXT ONE\n");
            if (++dups > kDupMax) vopal_exit("tomail fatal loop", __FILE__, __LINE__);
            continue;
        }
        break;
    }
    last = mlink.q.toemail;
    lastcheat = mlink.q.cheat;
    mlink.state = P_FROM;
    send_from();
}
}  // namespace tomail

int tomail_feed(const char *subject, const char *refs, int *groups, int ngroups,
                const char *location, int length) {
    // Counted up before any test, so the first article is 1 and differs from the 0 in a fresh
    // Ulist.
    id++;
    int max_bytes = atoi(config_get(C_TOMAIL_USER_BYTES));
    if (max_bytes <= 0) max_bytes = 10000000;
    int max_items = atoi(config_get(C_TOMAIL_USER_ITEMS));
    if (max_items <= 0) max_items = 300;
    int max_size = atoi(config_get(C_TOMAIL_MAX_SIZE));
    if (max_size > 0 && length > max_size) return 0;
    if (rules_maxg() == 0) return 0;
    char subj[600], ref[600];
    ncpy(subj, subject ? subject : "", 598);
    ncpy(ref, refs ? refs : "", 598);
    // The rules hold their texts in lower case, so lowering the article's side makes the strstr
    // tests below ignore case.
    strlwr(subj);
    strlwr(ref);
    for (int i = 0; i < ngroups; i++) {
        for (Torule *r = rules_of(groups[i]); r; r = r->next) {
            // An address gets at most one mail per article, even when crossposted. It is marked
            // before the filters run, so once one rule has turned the article down, another rule
            // with the same address is not tried for it.
            if (r->u->id == id) continue;
            r->u->id = id;
            if (!r->subj.empty() && !strstr(subj, r->subj.c_str())) {
                dmsg("tomail: Subject didn't match (%.90s)\n", r->subj.c_str());
                continue;
            }
            if (!r->mid.empty() && !strstr(ref, r->mid.c_str())) {
                dmsg("tomail: Messageid didn't match (%.90s)\n", r->mid.c_str());
                continue;
            }
            // Tested before this article's length is added, so the mail that crosses the limit
            // still goes out: with a limit of 10000000 and 9999000 used, one of 5000 bytes is
            // queued and the total of 10004000 stops the next.
            if (r->bytes > max_bytes) {
                imsg("Not sending item to (%.80s) daily tomail_user_bytes exceeded (%d)\n",
                     r->toemail.c_str(), static_cast<int>(r->bytes));
                continue;
            }
            if (r->items > max_items) {
                imsg("Not sending item to (%.80s) daily tomail_user_items exceeded (%d)\n",
                     r->toemail.c_str(), r->items);
                continue;
            }
            r->bytes += length;
            r->items++;
            tomail_que_add(*r, location);
            status_add_feed();
        }
    }
    return 1;
}

void tomail_idle() {
    if (config_true(C_DISKIO_MIN) || is_slave() || (is_readonly() && !config_true(C_TOMAIL_RUN)))
        return;
    tomail_readnew();
    if (mlink.state != P_CLOSED) {
        // Also ends an exchange that has lost its channel but not its state, as after a refused
        // MAIL FROM or a close inside the handler.
        if (lib_gmtime() - mlink.lastdata > kLinkIdle) link_close();
        if (lib_gmtime() - lastday > 86400) {
            imsg("tomail: Aging tomail user limits\n");
            lastday = lib_gmtime();
            tomail_clear_limits();
        }
        return;
    }
    // Any difference counts, an older date too. The reload waits for a closed link because
    // tomail_init resets the link.
    if (static_cast<long long>(lib_cdate(file_config("tomail.conf"))) != config_date()) {
        imsg("tomail: Reload as tomail.conf date changed\n");
        tomail_init();
    }
    if (tomail_waiting()) {
        imsg("tomail: tomail_start called\n");
        tomail_start();
    }
}

int tomail_data_chan(int ch, const char *line, int len) {
    if (ch < 0 || ch >= 3000) return 1;
    mlink.lastdata = lib_gmtime();
    if (len < 0) {
        bool ours = ch == mlink.chan;
        // A write that fails inside the handler closes the link there and
        // then, and its number goes to the next connection: it is forgotten
        // even so (the idle check ends the exchange).
        if (ours) mlink.chan = -1;
        // The handler that caused the close is still running and may set the state after this
        // returns, so only the channel is forgotten here.
        if (in_callback) return 1;
        wmsg("tomail: Channel closed s=%d\n", mlink.state);
        if (ours) mlink.state = P_CLOSED;
        return 1;
    }
    // A line from a channel that is no longer the link's must not advance the current mail.
    if (ch != mlink.chan) return 1;
    std::string text(line, static_cast<size_t>(len));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    in_callback = true;
    closed_in_callback = false;
    tomail_data(text.c_str());
    in_callback = false;
    return 1;
}

void tomail_reset() {
    tomail_rules_reset();
    mlink = Maillink{};  // its head and body are lasthead and lastbody, kept for reuse
    if (fadd) fclose(fadd);
    if (fsend) fclose(fsend);
    fadd = fsend = nullptr;
    lastopen = lastwait = lastday = 0;
    // No group found by tomail_qread_data has index -1, so the next entry is fetched anew although
    // the old strings are kept.
    lastg = -1;
    lastn = 0;
    last.clear();
    lastcheat.clear();
    id = 0;
    in_callback = closed_in_callback = false;
}
