// m2n_conv.cpp: turning one retrieved mail into an article (see mail.h).
// The mail arrives line by line in POP3 transmission form (dots doubled)
// and the article keeps that form; every line gets CR LF. Transport
// headers, duplicates and the headers news sets itself are dropped; Subject,
// From, Message-ID, References, In-Reply-To, the recipients and the routing
// header are collected, and at the end of the header the gateway writes its
// own lines. At the "." line the article is stored through the pipeline.
// A message-id without an at sign is completed with kPlaceholderDomain.
// A rule that routes by header, with GETMAIL_CROSSPOSTS, completes its
// message-id with this mail's own routed group (worked out first).
// Failure files getmailf_%d.tmp and getmail.dat are written to a new name
// and renamed over the old one.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/feed/feed.h"
#include "server/hist/hist.h"
#include "server/mail/m2n.h"
#include "server/mail/m2n_int.h"
#include "server/intake/pipe.h"
#include "server/post/post.h"

namespace getmail {
namespace {
constexpr const char *kPlaceholderDomain = "mail-gateway.invalid";
constexpr size_t kMidMax = 250;  // longest message-id the server keeps
constexpr int kHdrsMax = 200;    // header names recorded per mail
constexpr const char *kWordSeps = " <>\r\n\t\"";

std::vector<std::string> hdrs;
bool checkr;
std::string *last;
std::string last_group;
int failn = 1;

bool prefix(const std::string &line, const char *p) {
    return strncmpnc(line.c_str(), p, static_cast<int>(strlen(p))) == 0;
}

// The text after a prefix and the one character that follows it.
std::string after(const std::string &line, const char *p, size_t max) {
    size_t n = strlen(p) + 1;
    return n >= line.size() ? "" : line.substr(n, max);
}

// The text after a prefix itself (its leading blank kept).
std::string rest(const std::string &line, const char *p, size_t max) {
    return line.size() <= strlen(p) ? "" : line.substr(strlen(p), max);
}

bool contains_nc(const std::string &text, const std::string &what) {
    return what.empty() || mystrstrnc(text.c_str(), what.c_str()) != nullptr;
}

std::string first_word(const std::string &text) {
    size_t b = text.find_first_not_of(kWordSeps);
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_first_of(kWordSeps, b) - b);
}

void add_line(Poplink &l, const std::string &line) {
    str_adds(l.xin, line.data(), static_cast<int>(line.size()));
    str_adds(l.xin, "\r\n", 2);
}

void hdrs_clear() { hdrs.clear(); }

// 1 when the line's header name was seen already in this mail (or the
// table is full); otherwise records it.
int hdrs_isdup(const std::string &line, bool *logit) {
    std::string name = line.substr(0, 200);
    size_t colon = name.find(':');
    *logit = true;
    if (colon == std::string::npos) return 0;
    name.resize(colon);
    for (char &c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string &h : hdrs)
        if (h == name) return 1;
    if (static_cast<int>(hdrs.size()) > kHdrsMax) {
        *logit = false;
        return 1;
    }
    hdrs.push_back(name);
    return 0;
}

std::string getmail_unspace(const std::string &text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t') out += c;
    return out;
}

std::string cut_mid(std::string mid) {
    if (mid.size() > kMidMax) {
        mid = mid.substr(0, kMidMax - 5) + ">";
        imsg("Truncating MID to (%.200s)\n", mid.c_str());
    }
    return mid;
}

void message_id(Poplink &l, const Getrules &r, const std::string &line) {
    std::string mid = getmail_unspace(after(line, "Message-ID:", kMidMax));
    imsg("getmail: Incoming MID (%s)\n", mid.c_str());
    l.mid = mid;
    if (mid.find('<') == std::string::npos || mid.find('@') == std::string::npos) {
        std::string w = first_word(mid);
        if (w.empty()) return;
        l.mid = "<" + w.substr(0, kMidMax) + ">";
        if (l.mid.find('@') == std::string::npos)
            l.mid = "<" + w.substr(0, kMidMax) + "@" + kPlaceholderDomain + ">";
    }
    if (!config_true(C_GETMAIL_CROSSPOSTS)) return;
    std::string suffix = "_" + r.gname + ">";
    if (l.mid.find(suffix) != std::string::npos) {
        imsg("Not adding groupname to mid as already added (%.100s)\n", l.mid.c_str());
    } else if (hist_exists(l.mid.c_str())) {
        imsg("Not adding groupname to mid as mid already exists (%.100s)\n", l.mid.c_str());
    } else {
        std::string w = first_word(l.mid);
        if (w.empty()) return;
        l.mid = cut_mid("<" + w.substr(0, 200) + suffix.substr(0, 200));
    }
}

// The first word that begins with "<" or holds an at sign; inside brackets
// the text between them.
std::string email_trim(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t b = text.find_first_not_of(" \t\n", pos);
        if (b == std::string::npos) break;
        size_t e = text.find_first_of(" \t\n", b);
        std::string w = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
        pos = e == std::string::npos ? text.size() : e;
        if (w[0] == '<') {
            size_t close = w.find('>');
            return w.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        if (w.find('@') != std::string::npos) return w;
    }
    return "";
}

// A group name taken from a mail holds only letters, digits and "+-._":
// a comma, a blank or any other separator would let the mail name groups
// of its own beside (or instead of) the one its rule allows.
bool one_group_name(const std::string &group) {
    if (group.empty()) return false;
    for (unsigned char c : group)
        if (!isalnum(c) && !strchr("+-._", c)) return false;
    return true;
}

// The group a routing header names; empty when the header was missing or
// does not name one group.
std::string routed_group(const Poplink &l, const Getrules &r) {
    if (l.togroup.empty()) return "";
    std::string address =
        l.togroup.find('@') == std::string::npos ? l.togroup : email_trim(l.togroup);
    address = address.substr(0, address.find('@'));
    const char *strip = config_get(C_GETMAIL_STRIP);
    if (*strip && strncmpnc(address.c_str(), strip, static_cast<int>(strlen(strip))) == 0)
        address.erase(0, strlen(strip));
    std::string group = r.prepend.substr(0, 200) + address.substr(0, 200);
    if (r.todot)
        for (char &c : group)
            if (c == '-') c = '.';
    if (one_group_name(group)) return group;
    emsg("getmail: Header (%s) does not name one group (%.200s), not posting\n", r.header.c_str(),
         group.c_str());
    return "";
}

std::string references(const Poplink &l) {
    if (!l.gotref) return l.ref.empty() ? "" : "References: " + l.ref.substr(0, 400) + "\r\n";
    std::string refs = l.realref;
    // The In-Reply-To id joins the list unless it is there already (or empty).
    if (!l.ref.empty() && refs.size() + l.ref.size() < 500 && refs.find(l.ref) == std::string::npos)
        refs += " " + l.ref;
    if (refs.size() > 400) {
        size_t blank = refs.find(' ', 399);
        if (blank != std::string::npos) refs.resize(blank);
    }
    return "References: " + refs.substr(0, 500) + "\r\n";
}

void end_of_header(Poplink &l, const Getrules &r) {
    l.inhead = 0;
    std::string group;
    bool routed = !r.header.empty();
    if (routed) group = routed_group(l, r);
    if (!l.mid.empty()) {
        if (config_true(C_GETMAIL_CROSSPOSTS) && l.mid.find("_>") != std::string::npos) {
            std::string g = !r.gname.empty() ? r.gname : !group.empty() ? group : last_group;
            l.mid = cut_mid("<" + first_word(l.mid).substr(0, 100) + "_" + g.substr(0, 100) + ">");
        }
        add_line(l, "Message-ID: " + l.mid.substr(0, kMidMax));
    }
    if (!l.gotfrom) add_line(l, std::string("From: ") + std::string(getmail_from()).substr(0, 80));
    if (!routed) {
        add_line(l, "Newsgroups: " + r.gname);
    } else if (l.togroup.empty()) {
        emsg("No header (%s) found\n", r.header.c_str());
    } else if (!group.empty()) {
        add_line(l, "Newsgroups: " + group);
        last_group = group.substr(0, 599);
        imsg("getmail: Posting to newsgroup: %s\n", group.c_str());
    }
    add_line(l, "Subject: " + (l.subject.empty() ? std::string("(No Subject)") : l.subject));
    add_line(l, std::string("X-Gateway-Administrator: ") + config_get(C_MANAGER));
    add_line(l, std::string("X-Gateway-From: ") + std::string(getmail_from()).substr(0, 90));
    std::string refs = references(l);
    if (!refs.empty()) str_addsn(l.xin, refs.c_str());
    str_adds(l.xin, "\r\n", 2);
}

// Writes the text to a work file through a new name renamed over it.
bool write_work(String text, const char *name) {
    std::string path = file_work(name), tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, str_s(text), static_cast<size_t>(str_len(text))) == str_len(text);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void keep_failure(String article) {
    int keep = atoi(config_get(C_GETMAIL_FAIL_KEEPN));
    if (keep <= 0) return;
    char name[64];
    snprintf(name, sizeof name, "getmailf_%d.tmp", failn);
    std::string path = file_work(name);
    if (!write_work(article, name)) {
        emsg("getmail_store error, store as (%s) failed\n", path.c_str());
        return;
    }
    emsg("getmail_store error, stored as (%s)\n", path.c_str());
    failn = failn >= keep ? 1 : failn + 1;
}

// Stores the finished article; 2 when the store may pass later and the
// mail is to stay in the mailbox, else 1.
int end_of_message(Poplink &l, const Getrules &r) {
    int result = 1;
    if (r.recipient.empty()) l.tisok = 1;
    if (!l.tisok) {
        emsg("getmail: Rejecting bad recipient=(%.100s) wanted=(%.100s)\n", l.to.c_str(),
             r.recipient.c_str());
        l.dropit = 1;
    } else {
        dmsg("getmail: Recipient ok (%.100s) wanted=(%.100s)\n", l.to.c_str(), r.recipient.c_str());
    }
    if (l.dropit) {
        emsg("getmail: Dropping message %s@%s %.180s, %.180s\n", r.user.c_str(), r.pophost.c_str(),
             l.mid.c_str(), l.subject.c_str());
    } else {
        feed_setpost(1);
        write_work(l.xin, "getmail.dat");
        int ok = item_suck(l.xin);
        feed_setpost(0);
        count_stored(ok == 1);
        if (ok != 1) {
            emsg("getmail: Local store failed, %s@%s %.180s, %.180s, %.180s\n", r.user.c_str(),
                 r.pophost.c_str(), l.mid.c_str(), l.subject.c_str(), post_geterr());
            // A store that may pass later leaves the mail in the mailbox for the next pass.
            if (item_tryagain())
                result = 2;
            else
                keep_failure(l.xin);
        }
    }
    str_free(l.xin);
    l.xin = nullptr;
    l.dropit = 0;
    return result;
}

void continuation(Poplink &l, const Getrules &r, const std::string &line) {
    if (checkr && contains_nc(line, r.recipient)) l.tisok = 1;
    if (last) {
        *last = (*last + line.substr(1)).substr(0, 200);
    } else if (l.indrop) {
    } else if (l.inref) {
        // A blank keeps the folded ids apart (the fold's own blank is dropped).
        if (l.realref.size() + line.size() < 500) l.realref += " " + line.substr(1);
    } else {
        add_line(l, line);
    }
}

void header_line(Poplink &l, const Getrules &r, const std::string &line) {
    checkr = false;
    last = nullptr;
    l.indrop = 0;
    l.inref = 0;
    if (!r.header.empty() && prefix(line, r.header.c_str()))
        l.togroup = after(line, r.header.c_str(), 200);
    if (prefix(line, "Newsgroups:")) {
        l.indrop = 1;
        return;
    }
    if (prefix(line, "Subject:")) {
        l.subject = rest(line, "Subject:", 200);
        last = &l.subject;
        return;
    }
    if (prefix(line, "From:")) {
        l.from = rest(line, "From:", 200);
        l.gotfrom = 1;
        last = &l.from;
    }
    if (prefix(line, "Control:")) {
        emsg("getmail: Rejecting control message from email\n");
        l.dropit = 1;
    }
    if (prefix(line, "To: ") || prefix(line, "Cc: ")) {
        checkr = true;
        if (prefix(line, "To: ")) l.to = rest(line, "To: ", 100);
        if (contains_nc(line.substr(line.find(':')), r.recipient)) l.tisok = 1;
    }
    for (const char *p : {"Newsgroups:", "Posting-Version:", "Relay-Version:", "Posted:",
                          "Received:", "Date-Received:", "To:", "Cc:", "From ", ">From "})
        if (prefix(line, p)) {
            l.indrop = 1;
            return;
        }
    bool logit;
    if (hdrs_isdup(line, &logit)) {
        if (logit) emsg("Dropping duplicate header (%s)\n", line.substr(0, line.find(':')).c_str());
        l.indrop = 1;
        return;
    }
    if (line.size() > 12 && prefix(line, "Message-ID:")) {
        message_id(l, r, line);
        return;
    }
    if (prefix(line, "In-Reply-To:")) l.ref = after(line, "In-Reply-To:", 599);
    if (prefix(line, "References:")) {
        l.realref = after(line, "References:", 599);
        l.inref = 1;
        l.gotref = 1;
        return;
    }
    std::string own = std::string("X-Gateway-From: ") + std::string(getmail_from()).substr(0, 90);
    if (mystrstr(line.c_str(), own.c_str())) {
        l.dropit = 1;
        return;
    }
    if (!line.empty())
        add_line(l, line);
    else
        end_of_header(l, r);
}

void start_message(Poplink &l) {
    l.xin = str_new();
    l.inhead = 1;
    l.inref = l.gotref = l.indrop = l.dropit = l.gotfrom = 0;
    l.subject.clear();
    l.mid.clear();
    l.from.clear();
    l.ref.clear();
    l.realref.clear();
    hdrs_clear();
    checkr = false;
    last = nullptr;
}
}  // namespace

int getmail_store(Poplink &l, const Getrules &r, const char *text) {
    if (!l.xin) start_message(l);
    std::string line = text;
    if (line == ".") return end_of_message(l, r);
    if (!l.inhead) {
        last = nullptr;
        add_line(l, line);
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        continuation(l, r, line);
    } else {
        header_line(l, r, line);
    }
    return 0;
}

}  // namespace getmail
