// cgibrowse.cpp: group listing, article display and removal, and the log
// pages of the manager CGI (see cgibrowse.h).
//
// The group and article number of a request reach NNTP command lines, so
// both are checked first: the group by cangroup (which refuses blanks and
// control bytes), the article by being one word without control bytes.
// Every text from the server or a log is HTML-escaped on the page. The
// NNTP connection is simply dropped at the end of the run.
#include "vmgr/cgibrowse.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vmgr/cgi.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgrlib.h"
#include "vmgr/tcplib.h"

namespace vmgr {

namespace {
constexpr int kPage = 100;         // fixed: articles per listing page
constexpr int kDefaultLines = 16;  // fixed: log lines kept when log_lines is 0
constexpr long kTailBytes = 5000;  // fixed: the tail's reach from the end
constexpr size_t kRingLine = 200;  // fixed: a kept log line's length
constexpr int kLogRead = 998;      // fixed: log lines are read this long

// Skips leading blanks and reads an optional minus and digits up to the first other character, so
// "12abc" gives 12. Text without a number, or one too large for an int, leaves the result at 0,
// which callers treat as "not given".
int to_int(const char *s) {
    int n = 0;
    const char *b = s;
    while (*b == ' ') b++;
    std::from_chars(b, b + strlen(b), n);
    return n;
}

// Words count from 0 and runs of blanks count as one break: in "211 5 10 14 x", word 1 is 5 and
// word 3 is 14. A missing word gives 0.
int word_int(const char *line, int n) {
    std::string l = line;
    size_t pos = 0;
    for (int i = 0;; i++) {
        size_t b = l.find_first_not_of(' ', pos);
        if (b == std::string::npos) return 0;
        size_t e = l.find(' ', b);
        if (i == n)
            return to_int(l.substr(b, e == std::string::npos ? std::string::npos : e - b).c_str());
        if (e == std::string::npos) return 0;
        pos = e;
    }
}

// An article that passes stays a single argument on its command line. The cast matters: with a
// signed char, bytes above 127 would compare as negative and be refused.
bool plain_word(const char *text) {
    if (!*text) return false;
    for (const char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) <= ' ') return false;
    return true;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The resize both pads short text and cuts long text, so a listing column has the same width on
// each row.
std::string fit(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

// Sends one command and reads its reply; false (with "send failed") for a
// code of 400 or more.
bool command(int sk, const char *cmd, const char *arg, char *reply) {
    if (!tcp_printf(sk, "%s %.400s\r\n", cmd, arg) || !readln(sk, reply) || atoi(reply) >= 400) {
        f_error("send failed %.400s", value_encode(reply));
        return false;
    }
    return true;
}

// Two encodings are layered here: towww protects the group inside the query, then value_encode
// protects the finished link inside the attribute. The link text is written as it is, so pass only
// fixed text.
void page_link(const char *text, const char *group, int start) {
    char href[1500];
    snprintf(href, sizeof href, "%.400s?cmd=group&group=%.400s&start=%d", cgi_script(),
             towww(group), start);
    cgi_printf("<a href=\"%.400s\">%s</a>\n", value_encode(href), text);
}

// Call this before the group reaches a command line. A refusal leaves two messages, cangroup's own
// and this one.
bool group_allowed(const char *group) {
    if (cangroup(group)) return true;
    f_error("Access not permitted to that group");
    return false;
}

// The command killitem or cancel for the form's group and item, with its page.
void remove_item(const char *verb) {
    std::string group = form_find("group"), item = form_find("item");
    if (!group_allowed(group.c_str())) return;
    if (!plain_word(item.c_str())) {
        f_error("No such article (%.400s)\n", value_encode(item.c_str()));
        return;
    }
    // This local string hides the function command() for the rest of the body. It reads, for
    // example, "killitem alt.test 42", the form both canarticle and vopalctl take.
    std::string command = std::string(verb) + " " + group + " " + item;
    if (!canarticle(command.c_str())) return;
    // The page starts only after the group, item and article checks have passed, so a refusal
    // leaves no half-written page.
    f_header();
    cgi_printf("<form action=\"%.400s\" method=\"POST\">%s\n", value_encode(cgi_script()),
               form_token());
    cgi_printf("<input type=submit name=\"cmd_menu\" value=\"Menu\">\n");
    cgi_printf("<input type=submit name=\"cmd_group\" value=\"Group Listing\">\n");
    cgi_printf("<input type=hidden name=\"group\" value=\"%.400s\">\n",
               value_encode(group.c_str()));
    cgi_printf("<table border> <tr> <td>\n");
    // The server's answer is written straight to the page, so the call must stay between the
    // opening of the table cell and its end.
    vopalctl(command.c_str());
    cgi_printf("</table>\n");
    cgi_printf("</form>\n");
    f_end();
}

// The log the fields name, for a search or the tail.
std::string log_path(bool search) {
    int process = to_int(form_find("log_process")), age = to_int(form_find("log_age"));
    std::string path = file_logn("log", age, process);
    if (!search) return path;
    // The field is only searched for known names and never used as a path itself. Later matches
    // win: a value holding both "vopal.in" and "expire.log" selects the expire log.
    std::string f = form_find("log_file");
    if (f.find("vopal.in") != std::string::npos) path = file_logn("in", age, process);
    if (f.find("vopal.out") != std::string::npos) path = file_logn("out", age, process);
    if (f.find("expire.log") != std::string::npos) path = file_elogn("log", age, process);
    for (const char *n : {"status.log", "vmulti.log", "vopal_post.log"})
        if (f.find(n) != std::string::npos) path = file_log(n);
    if (f.find("drwtsn32.log") != std::string::npos) path = "drwtsn32.log";
    return path;
}

void show_log(bool search) {
    f_top("Searched log file");
    int keep = to_int(form_find("log_lines"));
    // Zero, negative and unreadable counts all fall back to the default. The upper limit below
    // bounds memory, as up to 100000 lines of 200 characters may be held.
    if (keep <= 0) keep = kDefaultLines;
    keep = std::min(keep, 100000);
    // A search gives its reach in kilobytes, so 64 means the last 65536 bytes, and 0 means the
    // whole file.
    long back = search ? static_cast<long>(to_int(form_find("log_last"))) * 1024 : kTailBytes;
    // The search text is read for the tail too, so a log_string in the request filters that page
    // as well.
    std::string want = lower(form_find("log_string")), path = log_path(search);
    cgi_printf("<h3>Contents of %.400s</h3>\n", value_encode(path.c_str()));
    cgi_printf("<table border> <tr> <td>\n");
    cgi_printf("<pre>");
    std::vector<std::string> ring;
    size_t next = 0;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        // The reason goes to standard error only; the page carries on with an empty ring and says
        // that no lines were found.
        fprintf(stderr, "%s\n", strerror(errno));
    } else {
        // Measuring the length moves the position to the end, hence the rewind when the file is
        // shorter than the reach. With 5000 bytes wanted of 12000, reading starts at byte 7000,
        // often inside a line, so the first line shown may be a fragment.
        if (back > 0 && fseek(f, 0, SEEK_END) == 0 && ftell(f) > back)
            fseek(f, -back, SEEK_END);
        else
            rewind(f);
        char buf[kLogRead + 2];
        // A log line longer than the buffer arrives in pieces, and each piece is matched and
        // counted as a line of its own.
        while (fgets(buf, sizeof buf, f)) {
            buf[strcspn(buf, "\r\n")] = 0;
            // Matching is done before the cut to kRingLine, so a line is kept even when the match
            // lies beyond the part shown.
            if (!want.empty() && lower(buf).find(want) == std::string::npos) continue;
            std::string line = std::string(buf).substr(0, kRingLine);
            // While the ring grows, next stays 0; once full, next marks the oldest line, which is
            // overwritten. Keeping 3 of a, b, c, d puts d over a and moves next to 1, so the
            // output loop gives b, c, d.
            if (static_cast<int>(ring.size()) < keep) {
                ring.push_back(line);
            } else {
                ring[next] = line;
                next = (next + 1) % ring.size();
            }
        }
        fclose(f);
    }
    for (size_t i = 0; i < ring.size(); i++)
        cgi_printf("%s\n", value_encode(ring[(next + i) % ring.size()].c_str()));
    if (ring.empty()) cgi_printf("No lines found matching");
    cgi_printf("</pre></table>\n");
    f_end();
}
}  // namespace

void cmd_group() {
    std::string group = form_find("group");
    if (!group_allowed(group.c_str())) return;
    char greeting[1000], reply[1000];
    int sk = news_open(greeting);
    if (sk < 0) return;
    if (!command(sk, "GROUP", group.c_str(), reply)) {
        close(sk);
        return;
    }
    // The reply to GROUP holds the code, the count, and the first and last article numbers.
    int count = word_int(reply, 1), first = word_int(reply, 2), last = word_int(reply, 3);
    int start = to_int(form_find("start"));
    // Without a start the last page is shown: with last at 250 it begins at 151. A small group,
    // say last at 40, gives -59, which the next line raises to 0.
    if (start == 0) start = last - (kPage - 1);
    if (start < 0) start = 0;
    // The range is left open because article numbers may have gaps; the listing loop ends the page
    // by counting articles instead.
    if (!command(sk, "XOVER", (std::to_string(start) + "-").c_str(), reply)) {
        close(sk);
        return;
    }
    char title[1000];
    snprintf(title, sizeof title, "Listing of group %.400s, %d items from %d to %d\n",
             group.c_str(), count, first, last);
    f_top(title);
    bool up = first < start;
    // Stepping back 99 rather than 100 repeats one article between pages, and the link never goes
    // below the first: from 151 it leads to 52.
    int up_to = std::max(start - (kPage - 1), first);
    if (up) page_link("Page Up", group.c_str(), up_to);
    if (start + kPage < last) page_link("Page Down", group.c_str(), start + kPage);
    cgi_printf("<pre>");
    int listed = 0;
    std::string last_number;
    char line[1000];
    // The count is tested first, so nothing more is read once the page is full. The rest of the
    // reply stays unread, so this connection can't be used for another command.
    while (listed < kPage && readln(sk, line) && strcmp(line, ".") != 0) {
        std::vector<std::string> f;
        std::string l = line;
        size_t pos = 0;
        // Exactly four entries are pushed even when tabs are missing, so f[0] to f[3] can be
        // indexed below: "7", a tab and "Hello" give those two and two empty strings.
        for (int i = 0; i < 4; i++) {
            size_t t = l.find('\t', pos);
            f.push_back(l.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
            pos = t == std::string::npos ? l.size() : t + 1;
        }
        char href[1500];
        snprintf(href, sizeof href, "%.400s?cmd=item&item=%.400s&group=%.400s", cgi_script(),
                 f[0].c_str(), towww(group.c_str()));
        std::string h = value_encode(href), num = text_encode(f[0].c_str());
        cgi_printf("<a href=\"%.400s\">%.400s</a> ", h.c_str(), num.c_str());
        // Fields are fitted before encoding, since an entity such as &lt; takes several bytes but
        // shows as one character. The sender is put ahead of the subject, the reverse of the
        // reply's order.
        cgi_printf("%s ", text_encode(fit(f[2], 20).c_str()));
        cgi_printf("%s ", text_encode(fit(f[1], 50).c_str()));
        cgi_printf("%s\n", text_encode(fit(f[3], 15).c_str()));
        last_number = f[0];
        listed++;
    }
    cgi_printf("</pre>");
    if (up) page_link("Page Up", group.c_str(), up_to);
    // The lower link continues from the last number really listed, which gaps may have pushed past
    // start + kPage. That article appears again at the top of the next page.
    if (listed == kPage) page_link("Page Down", group.c_str(), to_int(last_number.c_str()));
    cgi_printf("<br>");
    f_end();
    close(sk);
}

void cmd_item() {
    std::string group = form_find("group"), item = form_find("item");
    if (!group_allowed(group.c_str())) return;
    if (!plain_word(item.c_str())) {
        f_error("No such article (%.400s)\n", value_encode(item.c_str()));
        return;
    }
    char greeting[1000], reply[1000];
    int sk = news_open(greeting);
    if (sk < 0) return;
    // GROUP has to come first, because the server looks up an article number in the selected
    // group. If it fails, ARTICLE isn't sent, and command() has already recorded the error.
    if (!command(sk, "GROUP", group.c_str(), reply) ||
        !command(sk, "ARTICLE", item.c_str(), reply)) {
        close(sk);
        return;
    }
    std::string g = value_encode(group.c_str()), it = value_encode(item.c_str());
    f_header();
    cgi_printf("<body>");
    cgi_printf("<h3>Article %.400s in group %.400s</h3>\n", it.c_str(), g.c_str());
    cgi_printf("<form action=\"%.400s\" method=\"POST\">%s\n", value_encode(cgi_script()),
               form_token());
    cgi_printf("<input type=submit name=\"cmd_menu\" value=\"Menu\">\n");
    cgi_printf("<input type=submit name=\"cmd_group\" value=\"Group Listing\">\n");
    cgi_printf("<input type=submit name=\"cmd_delete\" value=\"Delete This Item\">\n");
    cgi_printf("<input type=submit name=\"cmd_cancel\" value=\"Cancel from all servers\">\n");
    cgi_printf("<input type=hidden name=\"group\" value=\"%.400s\">\n", g.c_str());
    // The delete and cancel buttons post these two hidden fields back, and remove_item checks both
    // again.
    cgi_printf("<input type=hidden name=\"item\" value=\"%.400s\">\n", it.c_str());
    cgi_printf("<pre>");
    char line[1000];
    while (readln(sk, line) && strcmp(line, ".") != 0) cgi_printf("%s\n", value_encode(line));
    cgi_printf("</pre>");
    cgi_printf("</form >");
    cgi_printf("</body>");
    close(sk);
}

void cmd_delete() { remove_item("killitem"); }
void cmd_cancel() { remove_item("cancel"); }
// The tail takes only log_process and log_age to choose its file; log_file and log_last count just
// for the search.
void cmd_tail() { show_log(false); }
void cmd_log_search() { show_log(true); }

}  // namespace vmgr
