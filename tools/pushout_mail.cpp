// pushout_mail.cpp: pushout as a news-to-mail gateway (one SMTP connection
// per run, one MAIL/RCPT/DATA transaction per article) and as a writer of
// rnews batches for UUCP (pushout.h).
//
// Mail: headers are rewritten for mail readers (m_mangle) before the
// article is offered, so that an article the gateway must not mail costs no
// transaction. An article that fails inside an open transaction (RCPT,
// DATA) is followed by RSET, so the next MAIL FROM is not refused as nested.
// Nothing from the article reaches an SMTP line with a CR or LF: every
// value is taken from one header line, which holds neither.
//
// UUCP directory: count.dat (one line, the next batch number), NEWSnnnn.NEW
// (the batch being written), NEWSnnnn.BAG (finished). A batch record is
// "#! rnews <count>" and the article, its lines ending in LF or CR LF; the
// count is the bytes of the article as written, line ends included.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/match.h"
#include "lib/nntp.h"
#include "lib/words.h"
#include "server/hist/hist.h"
#include "tools/pushout.h"

namespace {

constexpr int kWrapAt = 200;        // fixed: longer lines are broken
constexpr int kWrapSoft = 80;       // fixed: a blank or "!" past this breaks
constexpr int kWrapKeep = 9000;     // fixed: characters of one long line kept
constexpr int kRcptList = 1000;     // fixed: characters of a Newsgroups list
constexpr int kPatternMax = 100;    // fixed: characters of one -all pattern
constexpr long long kBatchMax = 2000000;  // fixed: counted bytes before a new batch
constexpr int kBatchTries = 100;    // numbers tried past batches already there

SendSlot *mailing;      // the slot of the open transaction
String mtext;           // its rewritten text
char rcpts[kRcptList + 1];
size_t rcpt_at;

int code_of(const char *line) {
    int code = 0;
    std::from_chars(line, line + strnlen(line, 3), code);
    return code;
}

std::string bare(const char *line) { return std::string(line, strcspn(line, "\r\n")); }

void add_line(String out, const std::string &text) {
    str_adds(out, text.data(), static_cast<int>(text.size()));
    str_adds(out, "\r\n", 2);
}

bool begins(const std::string &l, const char *name) {
    return strncmpnc(l.c_str(), name, static_cast<int>(strlen(name))) == 0;
}

// The address of a From or Reply-To line: its first word after the first
// 6 characters that holds an "@", in angle brackets.
void take_bounce(const std::string &l, char *bounce) {
    std::string rest = l.size() > 6 ? l.substr(6) : "";
    char copy[600];
    ncpy(copy, rest.c_str(), sizeof copy - 1);
    char *save = nullptr;
    for (char *w = strtok_r(copy, " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
        if (!strchr(w, '@')) continue;
        std::string a(w);
        while (!a.empty() && strchr("<>()\",", a.front())) a.erase(0, 1);
        while (!a.empty() && strchr("<>()\",", a.back())) a.pop_back();
        snprintf(bounce, 300, "<%s>", a.c_str());
        return;
    }
    snprintf(bounce, 300, "%s", rest.c_str());
}

// The value of a header in an article text (CR LF lines), up to max.
std::string header_value(String art, const char *name) {
    const char *s = str_s(art);
    size_t nlen = strlen(name);
    for (const char *p = s; *p;) {
        const char *eol = strchr(p, '\n');
        size_t len = eol ? static_cast<size_t>(eol - p) : strlen(p);
        if (len == 0 || (len == 1 && *p == '\r')) break;
        if (strncmpnc(p, name, static_cast<int>(nlen)) == 0) {
            std::string v(p + nlen, len - nlen);
            v = bare(v.c_str());
            size_t b = v.find_first_not_of(" \t");
            return b == std::string::npos ? "" : v.substr(b);
        }
        if (!eol) break;
        p = eol + 1;
    }
    return "";
}

// ---- SMTP dialogue ---------------------------------------------------------------------------

// The article given up for now: offered again by a later run.
void give_up(bool in_transaction) {
    if (!mailing) return;
    sendque_reque(*mailing);
    pr.nrejected++;
    sendque_doneone(*mailing);
    mailing = nullptr;
    if (in_transaction) {
        c_print(pr.dest, "RSET\r\n");
        pr.dstate = M_HELO_STATUS;  // its answer offers the next article
        return;
    }
    send_mail();
}

void send_rcpt(const char *group) {
    if (group) {
        imsg("Sending this to (%s)\n", group);
        c_print(pr.dest, "RCPT TO:<%s%s>\r\n", group, po.mail);
    } else {
        c_print(pr.dest, "RCPT TO:<%s>\r\n", po.mail);
    }
    pr.dstate = M_RCPT_STATUS;
}

void m_hello(int code, const char *line) {
    imsg("welcome <- %.80s\n", bare(line).c_str());
    if (strncmp(line, "220-", 4) == 0) return;
    if (code != 220) {
        emsg("Bad mail welcome message {%s} \n", bare(line).c_str());
        end_run(0);
        return;
    }
    c_print(pr.dest, "HELO %s\r\n", config_get(C_MYNAME));
    pr.dstate = M_HELO_STATUS;
}

void m_helo(int code, const char *line) {
    imsg("helo <- %.80s\n", bare(line).c_str());
    pr.ready = 1;
    if (code != 250) emsg("Helo Expecting 250, got %s\n", bare(line).c_str());
    pr.dstate = M_HELO_STATUS;
    send_ifready();
}

void m_from(int code, const char *line) {
    imsg("from <- %.80s\n", bare(line).c_str());
    if (code != 250) {
        emsg("FROM: Expecting 250, got %s\n", bare(line).c_str());
        give_up(false);
        return;
    }
    if (!po.all[0]) {
        send_rcpt(nullptr);
        return;
    }
    char group[kRcptList + 1];
    if (next_recipient(rcpts, &rcpt_at, group, sizeof group)) {
        send_rcpt(group);
        return;
    }
    // No group of the article is for this gateway: it is not mailed.
    emsg("Can't find newsgroups info\n");
    pr.nrejected++;
    sendque_doneone(*mailing);
    mailing = nullptr;
    c_print(pr.dest, "RSET\r\n");
    pr.dstate = M_HELO_STATUS;
}

void m_rcpt(int code, const char *line) {
    imsg("rcpt <- %.80s\n", bare(line).c_str());
    if (code != 250) {
        emsg("RCPT: Expecting 250, got %s\n", bare(line).c_str());
        if (!po.all[0]) {
            give_up(true);
            return;
        }
    }
    char group[kRcptList + 1];
    if (po.all[0] && next_recipient(rcpts, &rcpt_at, group, sizeof group)) {
        send_rcpt(group);
        return;
    }
    c_print(pr.dest, "DATA\r\n");
    pr.dstate = M_DATA_STATUS;
}

void m_data(int code, const char *line) {
    imsg("data <- %.80s\n", bare(line).c_str());
    if (code != 354 || !mailing) {
        emsg("DATA: Expecting 354, got %s\n", bare(line).c_str());
        give_up(true);
        return;
    }
    String wrapped = str_new();
    wrap_long_lines(mtext, wrapped);
    nntp_write(pr.dest, wrapped);
    str_free(wrapped);
    nntp_write_s(pr.dest, ".\r\n", 3);
    mailing->state = S_SENDING;
    pr.dstate = M_BODY_STATUS;
}

void m_body(int code, const char *line) {
    imsg("body <- %.80s\n", bare(line).c_str());
    if (code != 250) {
        emsg("DATA body: Expecting 250, got %s\n", bare(line).c_str());
        give_up(false);
        return;
    }
    pr.nsent++;
    if (mailing) sendque_doneone(*mailing);
    mailing = nullptr;
    pr.dstate = M_HELO_STATUS;
    send_mail();
}

struct MailRow {
    int state;
    void (*fn)(int code, const char *line);
};
const MailRow kMail[] = {
    {M_HELLO, m_hello}, {M_HELO_STATUS, m_helo}, {M_FROM_STATUS, m_from},
    {M_RCPT_STATUS, m_rcpt}, {M_DATA_STATUS, m_data}, {M_BODY_STATUS, m_body},
};

// ---- UUCP batches ------------------------------------------------------------------------------

FILE *batch;
char batch_new[700], batch_bag[700];
long long batch_count;

bool open_batch() {
    char countf[700];
    snprintf(countf, sizeof countf, "%s/count.dat", po.uucp);
    int n = 0;
    if (FILE *f = fopen(countf, "re")) {
        char buf[40] = "";
        if (fgets(buf, sizeof buf, f)) std::from_chars(buf, buf + strlen(buf), n);
        fclose(f);
    }
    // A batch file already there (left by a run that stopped) is never
    // written over: the next free number is taken.
    for (int tries = 0; tries < kBatchTries && !batch; tries++, n++) {
        snprintf(batch_new, sizeof batch_new, "%s/NEWS%04d.NEW", po.uucp, n);
        snprintf(batch_bag, sizeof batch_bag, "%s/NEWS%04d.BAG", po.uucp, n);
        if (access(batch_bag, F_OK) == 0) continue;
        int fd = open(batch_new, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) batch = fdopen(fd, "w");
    }
    if (!batch) {
        emsg("Can't open %s \n", batch_new);
        return false;
    }
    char tmp[720];
    snprintf(tmp, sizeof tmp, "%s.new", countf);
    if (FILE *f = fopen(tmp, "we")) {
        fprintf(f, "%d\n", n);
        if (fclose(f) == 0) rename(tmp, countf);
    }
    batch_count = 0;
    return true;
}

}  // namespace

void mail_reply(int, char *line, int len) {
    if (len >= 4 && line[3] == '-') return;  // a continuation line
    int code = code_of(line);
    for (const MailRow &r : kMail) {
        if (r.state == pr.dstate) {
            r.fn(code, line);
            return;
        }
    }
}

void send_mail() {
    while (SendSlot *s = slot_ready()) {
        if (!mtext) mtext = str_new();
        char bounce[300];
        s->state = S_IHAVE;
        if (!m_mangle(s->text, mtext, bounce)) {
            pr.nrejected++;  // not mailed and not requeued
            sendque_doneone(*s);
            continue;
        }
        if (po.all[0]) {
            ncpy(rcpts, header_value(s->text, "Newsgroups:").c_str(), kRcptList);
            rcpt_at = 0;
        }
        mailing = s;
        if (po.bounce_user) {
            imsg("Using bounce address (%s)\n", bounce);
            c_print(pr.dest, "MAIL FROM:%s\r\n", bounce);
        } else {
            c_print(pr.dest, "MAIL FROM:<gateway@%s>\r\n", config_get(C_MYNAME));
        }
        pr.dstate = M_FROM_STATUS;
        return;
    }
    imsg("No more messages to send\n");
}

int m_mangle(String in, String out, char *bounce) {
    str_clear(out);
    snprintf(bounce, 300, "from_header_not_found");
    if (!po.strip_to) {
        if (po.to[0])
            add_line(out, std::string("To: ") + po.to);
        else if (po.all[0])
            add_line(out, std::string("To: news_group") + po.mail);
        else
            add_line(out, std::string("To: ") + po.mail);
    }
    if (po.from[0]) add_line(out, std::string("From: ") + po.from);
    const char *s = str_s(in);
    const char *p = s;
    bool dropping = false;
    while (*p) {
        const char *eol = strchr(p, '\n');
        const char *next = eol ? eol + 1 : p + strlen(p);
        std::string l = bare(std::string(p, static_cast<size_t>(next - p)).c_str());
        if (l.empty()) break;
        p = next;
        if ((l[0] == ' ' || l[0] == '\t') && dropping) continue;  // folded part of a dropped header
        dropping = false;
        if (po.from[0] && (strncmp(l.c_str(), "From:", 5) == 0 || begins(l, "Reply-To:"))) {
            add_line(out, "X-Originally-" + l);
            take_bounce(l, bounce);
            continue;
        }
        if (begins(l, "Subject:") || begins(l, "Message-ID:")) imsg("%.90s\n", l.c_str());
        if (begins(l, "X-Gateway-From:")) {
            imsg("Already gone thru gateway\n");
            return 0;
        }
        if (begins(l, "Message-ID:") && l.find(kPlaceholderMid) != std::string::npos) {
            imsg("Looks like the vopal downloading message, skipping it\n");
            return 0;
        }
        if (begins(l, "To:") || begins(l, "NNTP-Posting-Host:") || begins(l, "Xref:") ||
            (begins(l, "Path:") && !po.keep_path) || (begins(l, "Newsgroups:") && po.strip_newsgroups)) {
            dropping = true;
            continue;
        }
        add_line(out, l);
    }
    // p is at the empty line (or the end of a text without one).
    add_line(out, std::string("X-Gateway-From: ") + po.from);
    str_adds(out, "\r\n", 2);
    if (*p) {
        const char *body = strchr(p, '\n');
        if (body) str_addsn(out, body + 1);
    }
    return 1;
}

void wrap_long_lines(String in, String out) {
    str_clear(out);
    const char *p = str_s(in);
    bool header = true;
    while (*p) {
        const char *eol = strchr(p, '\n');
        size_t len = eol ? static_cast<size_t>(eol - p) + 1 : strlen(p);
        if (len <= 2) header = false;
        if (len <= kWrapAt) {
            str_adds(out, p, static_cast<int>(len));
            p += len;
            continue;
        }
        imsg("Wrapping long line %d\n", static_cast<int>(len));
        std::string text = bare(std::string(p, len).c_str());
        if (text.size() > kWrapKeep) text.resize(kWrapKeep);
        int piece = 0;
        for (char c : text) {
            if (piece > kWrapAt || (piece > kWrapSoft && (c == ' ' || c == '!'))) {
                str_adds(out, header ? "\r\n\t" : "\r\n", header ? 3 : 2);
                piece = 0;
            }
            str_adds(out, &c, 1);
            piece++;
        }
        str_adds(out, "\r\n", 2);
        p += len;
    }
}

int group_match(const char *patterns, const char *group) {
    char list[1000];
    ncpy(list, patterns, sizeof list - 1);
    char name[600];
    ncpy(name, group, sizeof name - 1);
    strlwr(name);
    int result = 0;
    char *save = nullptr;
    for (char *p = strtok_r(list, ",", &save); p; p = strtok_r(nullptr, ",", &save)) {
        char pat[kPatternMax + 1];
        bool exclude = *p == '!' || *p == '@';
        ncpy(pat, exclude ? p + 1 : p, kPatternMax);
        strlwr(pat);
        if (match_wild(pat, name)) result = exclude ? 0 : 1;
    }
    return result;
}

int next_recipient(const char *list, size_t *at, char *out, int size) {
    while (list[*at]) {
        size_t len = strcspn(list + *at, ",");
        std::string g(list + *at, len);
        *at += len + (list[*at + len] == ',' ? 1 : 0);
        size_t b = g.find_first_not_of(" \t\r\n"), e = g.find_last_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        g = g.substr(b, e - b + 1);
        if (!group_match(po.all, g.c_str())) {
            imsg("Not sending group name (%s)\n", g.c_str());
            continue;
        }
        if (!po.dots)
            for (char &c : g)
                if (c == '.') c = '_';
        ncpy(out, g.c_str(), size - 1);
        return 1;
    }
    return 0;
}

int uucp_send(String article) {
    const char *eol = po.crlf ? "\r\n" : "\n";
    std::string lines;
    const char *p = str_s(article), *end = p + str_len(article);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t len = static_cast<size_t>((nl ? nl : end) - p);
        if (len > 0 && p[len - 1] == '\r') len--;  // the line's end; a CR inside the line stays
        std::string_view l(p, len);
        if (l.starts_with("..")) l.remove_prefix(1);  // the transfer form undone
        lines.append(l);
        lines += eol;
        p = nl ? nl + 1 : end;
    }
    // The count is the bytes that follow, whichever line end the batch uses.
    long long count = static_cast<long long>(lines.size());
    if (batch && batch_count > kBatchMax) uucp_close();
    if (!batch && !open_batch()) pushout_fatal("uucp batch cannot be created");
    fprintf(batch, "#! rnews %lld%s", count, eol);
    fwrite(lines.data(), 1, lines.size(), batch);
    batch_count += count;
    return 1;
}

void uucp_close() {
    if (!batch) return;
    fclose(batch);
    batch = nullptr;
    if (rename(batch_new, batch_bag) != 0) emsg("pushout: cannot rename %s to %s\n", batch_new, batch_bag);
}
