// n2m_msg.cpp: building one mail of the news-to-mail gateway (see mail.h).
// Called when the relay has answered DATA with 354: the stored article's
// header with transport lines dropped and replaced ones kept as
// "X-Originally-" lines, the gateway's own lines, then the body (already in
// transmission form, dots doubled) or with TOMAIL_STRIP_BODY a short notice,
// and the end line. Every header text from the article reaches the mail
// without CR, LF or other control bytes.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/mail/n2m_int.h"

namespace tomail {
namespace {
// Longest header line that str_line_next hands out; the rest of a longer line is skipped, not
// returned as a line of its own.
constexpr size_t kText = 599;

bool starts(const std::string &line, const char *prefix) {
    return line.compare(0, strlen(prefix), prefix) == 0;
}

std::string after(const std::string &line, const char *prefix, size_t max) {
    return line.substr(strlen(prefix), max);
}

// A setting's format applied to one text, without letting the operator's
// format take more than the one argument.
std::string apply_format(const char *format, const std::string &value) {
    // Only "%s" and "%%" are expanded: "news-%s" with "comp.lang.c" gives "news-comp.lang.c",
    // while "%d" is copied as plain text. The loop stops at 200 characters, but one inserted value
    // can overshoot that, hence the cut at the end.
    std::string out;
    for (const char *p = format; *p && out.size() < 200; p++) {
        if (p[0] == '%' && p[1] == 's') {
            out += value;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            p++;
        } else {
            out += *p;
        }
    }
    return out.substr(0, 200);
}

std::string lower_copy(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string first_group(const std::string &groups, size_t max) {
    // Without a comma find returns npos and substr takes the whole text, so a single group needs
    // no case of its own.
    std::string g = groups.substr(0, groups.find(','));
    return g.substr(0, max);
}

// The link line's suffix from the Xref text: "/group" or the reader's query.
std::string link_suffix(const std::string &xref) {
    bool web = config_true(C_TOMAIL_WEB_LINK), nntp = config_true(C_TOMAIL_NNTP_LINK);
    // The last colon counts, so of several groups the last one listed is linked: "Xref: host a.b:5
    // c.d:17" gives "/c.d", or "?cmd=article&group=c.d&item=17" for the web form. The nntp setting
    // wins when both are on; with neither, or without an Xref line, the suffix is empty.
    size_t colon = xref.rfind(':');
    if ((!web && !nntp) || colon == std::string::npos) return "";
    int num = atoi(xref.c_str() + colon + 1);
    size_t blank = xref.rfind(' ', colon);
    std::string group = xref.substr(blank == std::string::npos ? 0 : blank + 1,
                                    colon - (blank == std::string::npos ? 0 : blank + 1));
    char buf[1300];
    if (nntp)
        snprintf(buf, sizeof buf, "/%.599s", group.c_str());
    else
        snprintf(buf, sizeof buf, "?cmd=article&group=%.599s&item=%d", group.c_str(), num);
    return buf;
}

void write_notice(const std::string &groups, const std::string &subject, const std::string &from,
                  const std::string &xref) {
    // No line of the notice begins with a dot, so none needs the doubling that the stored body
    // already has.
    tomail_write("A new message has been posted to:\r\n");
    if (config_true(C_TOMAIL_PROJECT))
        tomail_write("    Project: %.100s\r\n", groups.c_str());
    else
        tomail_write("    Newsgroups: %.100s\r\n", groups.c_str());
    tomail_write("    Subject:    %.100s\r\n", subject.c_str());
    tomail_write("    From:       %.100s\r\n", from.c_str());
    const char *url = config_get(C_TOMAIL_URL);
    if (*url) tomail_write("    %s%s\r\n", no_ctl(url).c_str(), link_suffix(xref).c_str());
}
}  // namespace

bool str_line_next(String s, int *pos, std::string &line) {
    const char *text = str_s(s);
    int len = str_len(s);
    if (*pos >= len) return false;
    const char *start = text + *pos;
    const char *nl =
        static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(len - *pos)));
    if (!nl) return false;
    size_t n = static_cast<size_t>(nl - start);
    // Only a CR directly before the line feed belongs to the line end; no_ctl turns one elsewhere
    // into a blank.
    if (n > 0 && start[n - 1] == '\r') n--;
    line = no_ctl(std::string(start, n).substr(0, kText));
    *pos = static_cast<int>(nl - text) + 1;
    return true;
}

// One pass over the article's header writes the kept lines at once and collects the values that
// the gateway's own lines need; those follow, then the blank line, the body or notice, and the end
// dot. The relay's verdict on the mail comes later, as the reply tomail_data handles in
// P_DATA_SENT.
void tomail_send_message(Maillink &l) {
    bool strip = config_true(C_TOMAIL_STRIP_BODY), subject_add = config_true(C_TOMAIL_SUBJECT_ADD);
    const char *from_format = config_get(C_TOMAIL_FROM_FORMAT),
               *reply_format = config_get(C_TOMAIL_REPLY_FORMAT);
    std::string from = l.q.from, reply_to, xref, from_text, subject, groups;
    // The group is not known until the header has been read, so this value is a placeholder: it
    // makes from differ from "NULL", so that the loop renames the article's From line. The real
    // address is built after the loop.
    if (*from_format) from = apply_format(from_format, "newsgroupname");
    if (!l.xhead) {
        emsg("cannot happen, link head null\n");
        tomail_link_next();
        return;
    }
    std::string line;
    int pos = 0;
    bool dropped = false;
    while (str_line_next(l.xhead, &pos, line)) {
        // A folded line shares the fate of the header it continues: skipped after a dropped or
        // renamed one, otherwise copied as it is by the last branch.
        if ((line[0] == ' ' || line[0] == '\t') && dropped) continue;
        dropped = false;
        if (starts(line, "From:")) from_text = after(line, "From:", 100);
        if (starts(line, "Newsgroups:")) groups = after(line, "Newsgroups:", 100);
        if (starts(line, "Reply-to:") || starts(line, "Reply-To:") || starts(line, "Path:") ||
            (strip && (starts(line, "MIME-Version:") || starts(line, "Content-Type:") ||
                       starts(line, "Content-type:")))) {
            dropped = true;
        } else if (starts(line, "Xref:")) {
            xref = line;
            dropped = true;
        } else if (starts(line, "To:") || (starts(line, "From:") && from != "NULL") ||
                   (starts(line, "Sender:") && l.q.sender != "NULL")) {
            tomail_write("X-Originally-%.300s\r\n", line.c_str());
            dropped = true;
        } else if (starts(line, "Subject:") &&
                   (subject = after(line, "Subject:", 200), subject_add)) {
            // The condition above stores the subject even with subject_add off, because
            // write_notice needs it; only with subject_add on is the line held back here and
            // written after the loop with the group in front.
            dropped = true;
        } else {
            tomail_write("%.300s\r\n", line.c_str());
        }
    }
    if (*from_format) from = apply_format(from_format, lower_copy(first_group(groups, kText)));
    if (*reply_format)
        reply_to = apply_format(reply_format, lower_copy(first_group(groups, kText)));
    if (l.q.sender != "NULL") tomail_write("Sender: %.200s\r\n", l.q.sender.c_str());
    if (from != "NULL") tomail_write("From: %.300s\r\n", from.c_str());
    if (l.q.addhead != "NULL") tomail_write("%.300s\r\n", l.q.addhead.c_str());
    if (!reply_to.empty()) tomail_write("Reply-to: %.300s\r\n", reply_to.c_str());
    tomail_write("To: %.300s\r\n", l.q.toemail.c_str());
    // The stored subject still has the blank that followed its colon, which separates it from the
    // closing bracket.
    if (subject_add)
        tomail_write("Subject: [Posted to %.100s]%.300s\r\n", first_group(groups, 100).c_str(),
                     subject.c_str());
    tomail_write("X-Gateway-From: %.300s\r\n", config_get(C_MYNAME));
    // The blank line ends the mail's header; a header line written after it would become body
    // text.
    tomail_write("\r\n");
    if (strip)
        write_notice(groups, subject, from_text, xref);
    else if (l.xbody && l.chan >= 0)
        chan_write(l.chan, l.xbody);
    if (l.chan >= 0) chan_write_s(l.chan, ".\r\n");
}

}  // namespace tomail
