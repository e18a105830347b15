// nntpc.cpp: replies and lines of the news connection, and the commands that
// authenticate it. The receive buffer holds the whole answer of the last
// command; lines are scanned in place with a byte cursor.
#include "web/nntpc.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/nntp.h"
#include "web/cgi.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/tpl.h"
#include "web/user.h"

namespace {
web::String buf;
// Offset of the read position in buf. After take_line it rests on the CR or LF that ended the line
// just returned, not on the start of the next one.
int gupto;
char status_line[600];
char line_buf[600];
int greeting = -1;  // -1 not read yet, else the result
int timeout_s = 60;

// Makes the buffer on first use, so the functions here reach it through this call and not through
// buf itself.
web::String rb() {
    if (!buf) buf = web::str_new();
    return buf;
}

// Takes the next line; mode 0 normal, 1 no-wrap, 2 header.
const char *take_line(int mode) {
    web::String s = rb();
    const char *t = str_s(s);
    int len = str_len(s);
    int p = gupto;
    // Steps over the line end the previous call stopped at, one CR and one LF at most, so an empty
    // line after it still comes back as "".
    if (p < len && t[p] == '\r') p++;
    if (p < len && t[p] == '\n') p++;
    std::string line;
    int q = p;
    for (;;) {
        while (q < len && t[q] != '\r' && t[q] != '\n') q++;
        // A tail without a line end is not returned: the buffer is emptied and the caller's loop
        // ends on the null. The same happens after the last full line, when only its CR LF is
        // left.
        if (q >= len) {
            get_line_clear();
            return nullptr;
        }
        line.append(t + p, static_cast<size_t>(q - p));
        // a folded header line goes on after its CR LF
        if (mode == 2 && !line.empty() && t[q] == '\r' && q + 2 < len && t[q + 1] == '\n' &&
            (t[q + 2] == ' ' || t[q + 2] == '\t')) {
            // Two blanks take the place of the CR LF, and the blank or tab that opens the
            // continuation is kept too, so "a\r\n b" becomes "a", three blanks and "b".
            line += "  ";
            q += 2;
            p = q;
            continue;
        }
        break;
    }
    int used = q;
    // A long line is handed out in pieces, preferably broken at a blank. In an unfolded line with
    // its first late blank at 520, this call returns characters 0 to 519 and the next one starts
    // at 521; with no blank from 500 to 598 the cut falls at 500.
    if (mode != 1 && line.size() > 500) {
        size_t blank = line.find(' ', 500);
        if (blank != std::string::npos && blank < 599) {
            used = p + static_cast<int>(blank) + 1;
            line.resize(blank);
        } else {
            used = p + 500;
            line.resize(500);
        }
    }
    snprintf(line_buf, sizeof line_buf, "%s", line.c_str());
    gupto = used;
    if (gupto >= len) get_line_clear();
    return line_buf;
}

// Drops the extra dot of dot-stuffed lines ("..x" stands for ".x").
void unstuff() {
    web::String s = rb();
    std::string t(str_s(s), static_cast<size_t>(str_len(s)));
    std::string o;
    o.reserve(t.size());
    bool bol = true;
    for (size_t i = 0; i < t.size(); i++) {
        if (bol && t[i] == '.' && i + 1 < t.size() && t[i + 1] == '.') continue;
        o += t[i];
        bol = t[i] == '\n';
    }
    str_copys(s, o.data(), static_cast<int>(o.size()));
}

// Appends a value with its CR and LF removed.
void add_clean(std::string &o, const char *v, int prec) {
    if (!v) v = "(null)";
    // prec counts the characters read from v, including a CR or LF that is then left out.
    for (int i = 0; v[i] && (prec < 0 || i < prec); i++)
        if (v[i] != '\r' && v[i] != '\n') o += v[i];
}

// Only the values filled in lose their CR and LF; the literal text of fmt is copied as it stands,
// so a format must not carry a line end of its own.
std::string vformat_clean(const char *fmt, va_list ap) {
    std::string o;
    for (const char *f = fmt; *f; f++) {
        if (*f != '%') {
            o += *f;
            continue;
        }
        f++;
        int prec = -1;
        if (*f == '.') {
            // strtol also moves f past the digits: for "%.100s" prec becomes 100 and f stands on
            // the "s" for the switch below.
            prec = static_cast<int>(strtol(f + 1, const_cast<char **>(&f), 10));
        }
        switch (*f) {
            case 's': add_clean(o, va_arg(ap, const char *), prec); break;
            case 'd': o += std::to_string(va_arg(ap, int)); break;
            case 'x': {
                char hex[20];
                snprintf(hex, sizeof hex, "%x", va_arg(ap, unsigned));
                o += hex;
                break;
            }
            case '%': o += '%'; break;
            // An unknown letter is copied with its "%" and takes no argument. For a "%" at the
            // very end f steps back, so that the loop's f++ lands on the closing NUL and not past
            // it.
            default: o += '%'; if (*f) o += *f; else f--;
        }
    }
    // The cut comes before tcp_write_line adds CR LF, so even a shortened command is a complete
    // line.
    if (o.size() > 4990) o.resize(4990);
    return o;
}

void tcp_write_line(int ch, std::string line) {
    line += "\r\n";
    nntp_write_s(ch, line.c_str(), static_cast<int>(line.size()));
}
}  // namespace

int nntp_read_timeout(int ch, char *b, int size) {
    // A wait that runs out on an open channel ends the whole process, so callers see no timeout
    // result. On a closed channel the read below is still made and its result goes to the caller.
    if (!nntp_chanwait(ch, timeout_s) && nntp_isopen(ch)) {
        do_content_force();
        emsg("Channel timedout while trying to read from news server, try later\n");
        out_flush();
        exit(0);
    }
    int n = nntp_read(ch, b, size);
    if (n > 0) {
        ws().total_read += n;
        // Static, so it adds up over all reads of the process; log_use gets one sum for each
        // million-odd bytes and not a call per read.
        static long long since;
        since += n;
        if (ini_true(I_LOGUSE) && since > 1000000) {
            log_use(ws().main_type, since);
            since = 0;
        }
    }
    return n;
}

void nntp_set_timeout(int seconds) { timeout_s = seconds; }

namespace {
// Reads one chunk into the receive buffer; 0 when the read fails.
int read_chunk() {
    if (ws().chan < 0 || !nntp_isopen(ws().chan)) return 0;
    char chunk[2001];
    int n = nntp_read_timeout(ws().chan, chunk, 2000);
    // No bytes on a channel that is still open counts as success, and the callers' loops simply
    // read again. Only an error or a closed channel ends them.
    if (n < 0 || (n == 0 && !nntp_isopen(ws().chan))) return 0;
    chunk[n] = 0;
    str_addsn(rb(), chunk);  // appended as text: a NUL ends the chunk
    return 1;
}
}  // namespace

// Returns at once, without reading, when the buffer already ends in LF. On a failed read the
// partial text stays in the buffer.
int read_lines() {
    web::String s = rb();
    while (str_len(s) == 0 || str_s(s)[str_len(s) - 1] != '\n')
        if (!read_chunk()) return 0;
    return 1;
}

// Empties the receive buffer first, so whatever is unread of the previous answer is gone. With no
// LF received the result is 0 and status_line keeps its former text.
int read_status() {
    web::String s = rb();
    gupto = 0;
    str_clear(s);
    read_lines();
    const char *t = str_s(s);
    const char *lf = static_cast<const char *>(memchr(t, '\n', static_cast<size_t>(str_len(s))));
    if (!lf) return 0;
    snprintf(status_line, sizeof status_line, "%.*s", static_cast<int>(lf - t), t);
    // One read may bring more than the status line; what follows it is the beginning of a
    // multi-line answer, which read_xover completes.
    str_right(s, static_cast<int>(lf - t) + 1);
    return status_line[0] == '2' || status_line[0] == '3';
}

int read_xover() {
    web::String s = rb();
    for (;;) {
        const char *t = str_s(s);
        int n = str_len(s);
        // The closing dot must be a line of its own: either the answer is nothing but ".\r\n", or
        // a CR LF stands before the dot. A text line such as "end.\r\n" does not match.
        if ((n == 3 && memcmp(t, ".\r\n", 3) == 0) || (n >= 5 && memcmp(t + n - 5, "\r\n.\r\n", 5) == 0)) break;
        // The buffer may already end in a line feed: at least one more read.
        if (!read_chunk() || !read_lines()) break;
    }
    int n = str_len(s);
    // Only the dot line goes; the CR LF before it stays, because take_line returns terminated
    // lines only: "5\r\n.\r\n" becomes "5\r\n".
    if (n >= 3 && memcmp(str_s(s) + n - 3, ".\r\n", 3) == 0) str_setlen(s, n - 3);
    unstuff();
    gupto = 0;
    return str_len(s) == 0;
}

const char *nntp_status() { return status_line; }
void set_nntp_status(const char *text) { snprintf(status_line, sizeof status_line, "%s", text); }
web::String instr() { return rb(); }
const char *get_line() { return take_line(0); }
const char *get_line_nowrap() { return take_line(1); }
const char *get_line_head() { return take_line(2); }
void get_line_clear() {
    gupto = 0;
    str_clear(rb());
}
int get_line_pos() { return gupto; }
void set_line_pos(int pos) { gupto = pos; }

// Collects the lines unwrapped, so that no long line is split and its pieces swapped. They go back
// with a bare LF, which take_line accepts as a line end.
void reverse_xover() {
    std::vector<std::string> lines;
    for (const char *l; (l = get_line_nowrap());) lines.emplace_back(l);
    std::string o;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) o += *it + "\n";
    str_copys(rb(), o.data(), static_cast<int>(o.size()));
    gupto = 0;
}

// The position is static, so only one line can be split at a time, and the line must stay in place
// until the last field is taken. "a\t\tb\r" gives "a", "" and "b".
char *xstrtok(char *line, const char *delim) {
    static char *next;
    static bool done;
    if (line) {
        next = line;
        done = false;
    }
    if (done || !next) return nullptr;
    char *start = next;
    char *t = strpbrk(start, delim);
    if (t) {
        *t = 0;
        next = t + 1;
    } else {
        char *cr = strchr(start, '\r');
        if (cr) *cr = 0;
        // A flag of its own marks the end, since next may point at an empty last field that is
        // still to be returned: "a\t" gives "a", then "".
        done = true;
    }
    return start;
}

// Makes a single read of up to 200 bytes and takes its first line as the reply; bytes after that
// line are dropped.
int read_pop(int ch) {
    set_nntp_status("(no data)");
    char b[201];
    int n = nntp_read_timeout(ch, b, 200);
    if (n <= 0) return 0;
    b[n] = 0;
    b[strcspn(b, "\n")] = 0;
    b[strcspn(b, "\r")] = 0;
    imsg("read_pop (%s) \n", b);
    set_nntp_status(b);
    return b[0] == '+';
}

int group_allow_silent(const char *group) {
    std::string g(group, strnlen(group, 599));
    return group_match(ini_get(I_ALLOW), g.c_str());
}

// The refusal goes straight into the page, with the name HTML-encoded because it can come from the
// request. The caller only has to stop on 0.
int group_allow(const char *group) {
    if (group_allow_silent(group)) return 1;
    do_content_force();
    std::string g(group, strnlen(group, 599));
    out("Sorry, you are not permitted access to (%s) %d", value_encode(g.c_str()), static_cast<int>(g.size()));
    out(" via this VOPALWEB gateway (%s) %d\n", value_encode(ini_get(I_ALLOW)),
        static_cast<int>(strlen(ini_get(I_ALLOW))));
    return 0;
}

// field includes its colon, as just one character is skipped after it: "Subject:" on "subject: Hi"
// gives "Hi". When the field does not match, o is left untouched, so the caller must set it
// beforehand.
int head_get(const char *field, char *o, const char *line) {
    size_t n = strlen(field);
    if (strncasecmp(line, field, n) != 0) return 1;
    const char *v = line + n;
    if (*v) v++;  // the blank after the colon
    char raw[521];
    snprintf(raw, sizeof raw, "%s", v);
    snprintf(o, 521, "%s", head_decode(rfc1522s(raw)));
    return 1;
}

// text starts at the value itself: "abc; x" gives abc, while a quoted value may hold blanks and
// semicolons. Without a closing quote the value runs to the end of the line.
std::string get_quote(const char *text) {
    std::string v;
    if (*text == '"') {
        const char *e = strchr(text + 1, '"');
        v = e ? std::string(text + 1, e) : std::string(text + 1);
    } else {
        v = std::string(text, strcspn(text, " ;,"));
    }
    v = v.substr(0, v.find_first_of("\r\n"));
    return v.substr(0, 599);
}

// ---- Commands ------------------------------------------------------------------------------
int tcp_printf(int ch, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat_clean(fmt, ap);
    va_end(ap);
    tcp_write_line(ch, line);
    return 1;
}

// read_status empties the receive buffer, so the lines of an earlier answer must be used or copied
// before the next command. After a command with a multi-line answer the caller goes on with
// read_xover.
int nntp_cmd(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat_clean(fmt, ap);
    va_end(ap);
    tcp_write_line(ws().chan, line);
    return read_status();
}

int open_status() {
    // The server greets once, before any command. Reading again would wait for a line that does
    // not come, and skipping it would make the greeting pass for the first command's reply.
    if (greeting < 0) greeting = ws().chan >= 0 ? read_status() : 0;
    return greeting;
}

// err is filled only when USER or PASS is refused, not when the greeting fails. The usual 381
// reply to USER counts as success, since read_status accepts codes beginning with 3.
int nntp_check(const char *user, const char *pass, char *err) {
    if (!open_status()) {
        zmsg("News host not responding: %s", nntp_status());
        return 0;
    }
    if (!nntp_cmd("AUTHINFO USER %s", user)) {
        snprintf(err, 101, "%.100s", nntp_status());
        imsg("Login user failed %s\n", nntp_status());
        return 0;
    }
    if (nntp_cmd("AUTHINFO PASS %s", pass)) return 1;
    snprintf(err, 101, "%.100s", nntp_status());
    imsg("Login pass failed %s\n", nntp_status());
    return 0;
}

int do_authent() {
    std::string addr = mygetenv("REMOTE_ADDR");
    std::string user = mygetenv("REMOTE_USER");
    bool logged_in = utag()[0] && islogin();
    if (logged_in) user = std::string(guser()).substr(0, 400);
    char err[101];
    if (ws().thispass[0] && ws().web_login) {
        if (!user.empty() && ini_true(I_WEB_LOGIN_NOCHECK)) return 1;
        return nntp_check(user.c_str(), ws().thispass, err);
    }
    // A login's own password logs the connection in as that user; a reader
    // who is not logged in reads as anyone does.
    if (ini_true(I_AUTH_NNTP) && logged_in) return nntp_check(user.c_str(), user_get("nntp_pass"), err);
    // Without this password nothing is sent and the connection is used as it stands.
    const char *pass = ini_get(I_VOPALCTL_PASS);
    if (!pass[0]) return 1;
    if (ini_get(I_FROM_IP)[0]) addr = ini_get(I_FROM_IP);
    // The placeholder keeps the command's arguments in their places; an empty user would let the
    // password move up into the user's position.
    if (user.empty()) user = ini_get(I_DEFAULT_USER)[0] ? ini_get(I_DEFAULT_USER) : "(none)";
    if (addr.empty()) addr = "(none)";
    imsg("Authenticating Domain (%s) User (%s) \n", addr.c_str(), user.c_str());
    imsg("xvauthent %s %s XXXXX\n", addr.c_str(), user.c_str());
    return nntp_cmd("xvauthent %s %s %s", addr.c_str(), user.c_str(), pass);
}

int news_ready(const char *noresp) {
    if (!open_status()) {
        zmsg(noresp, nntp_status());
        return 0;
    }
    if (!do_authent()) {
        zmsg("News host authentication failed: %s", nntp_status());
        return 0;
    }
    return 1;
}

int do_latest_authent() {
    const char *pass = ini_get(I_VOPALCTL_PASS);
    if (!auth_username()[0] || !pass[0]) return 0;
    // The address is the first of the two settings that is not empty, I_LATEST_IP before
    // I_NEWSHOST.
    const char *addr = ini_get(I_LATEST_IP)[0] ? ini_get(I_LATEST_IP)
                       : ini_get(I_NEWSHOST)[0] ? ini_get(I_NEWSHOST) : "(none)";
    imsg("do_latest_authent: Authenticating Domain (%s) User (%s) \n", addr, auth_username());
    imsg("xvauthent %s %s XXXXX\n", addr, auth_username());
    return nntp_cmd("xvauthent %s %s %s", addr, auth_username(), pass);
}

int group_readonly(const char *group) {
    imsg("group_readonly called with (%.200s)\n", group);
    if (!nntp_cmd("post")) {
        emsg("problem trying assess group postability\n");
        return 0;
    }
    // Once "post" is accepted the server takes article lines without answering each, hence
    // tcp_printf and not nntp_cmd. Its one reply comes after the lone dot.
    tcp_printf(ws().chan, "Newsgroups: %s", group);
    tcp_printf(ws().chan, "From: postability-probe@invalid");
    tcp_printf(ws().chan, "Subject: testing postability");
    tcp_printf(ws().chan, ".");
    read_status();
    int ro = strncmp(nntp_status(), "480", 3) == 0;
    get_line_clear();
    return ro;
}

std::string newshost_name() {
    std::string host = ini_get(I_NEWSHOST);
    // The colons inside a bracketed address are no port mark, so the cut falls after the "]".
    // Otherwise it falls at the first colon: "news:119" gives "news", and a name without a colon
    // stays whole.
    size_t close = host[0] == '[' ? host.find(']') : std::string::npos;
    return close != std::string::npos ? host.substr(0, close + 1) : host.substr(0, host.find(':'));
}
