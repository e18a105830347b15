// n2m_int.h: what the three files of the news-to-mail gateway share: the
// rule table and recipient list (n2m_rules.cpp), the SMTP link with the mail
// in progress (n2m_queue.cpp) and the mail writer (n2m_msg.cpp). Nothing
// outside n2m*.cpp includes it.
#pragma once

#include <string>

#include "lib/str.h"

namespace tomail {

// One recipient address, shared by every rule that mails to it.
struct Ulist {
    std::string to;
    int ref = 0;  // rules added with this address; never decremented
    int id = 0;   // serial of the last article it was considered for
    Ulist *next = nullptr;
};

// One mail rule; empty texts stand for "none".
struct Torule {
    int grp = -1;
    std::string toemail, subj, mid, uname, sender, from,
        addhead;  // subj, mid, sender, from lower-cased
    int items = 0;
    long long bytes = 0;
    int xtime = 0;
    int isnntp = 0;
    Ulist *u = nullptr;
    Torule *next = nullptr;
};

// SMTP link states; their numbers appear in the debug and log lines.
enum LinkState {
    P_CLOSED,
    P_OPENING,
    P_HELO,
    P_FROM,
    P_TO,
    P_DATA,
    P_DATA_SEND,
    P_DATA_SENT,
    P_RSET
};

// The queued mail in progress (texts up to 599 characters; "NULL" for none).
struct Qentry {
    int tqued = 0, tsent = 0, ntries = 0, num = 0;
    std::string gname, toemail, cheat, status, addhead, from, sender;
};

struct Maillink {
    int chan = -1;
    int state = P_CLOSED;
    long long lastdata = 0;
    Qentry q;
    String xhead = nullptr;  // the article cache's header and body
    String xbody = nullptr;
};

// ---- n2m_rules.cpp --------------------------------------------------------------
Torule *rules_of(int g);  // the group's rules, newest first; null outside the table
int rules_maxg();         // size of the table, 0 before the first rule
int rules_count();
long long config_date();  // change date of tomail.conf when it was read
void tomail_clear_limits();
void status_add_feed();
void status_add_try();
void status_add_ok();

// ---- n2m_queue.cpp -------------------------------------------------------------
Maillink &link();
void link_reset();  // no channel, P_CLOSED
void tomail_rules_reset();  // tomail_reset's share: the rule table and recipients as at start
// Formats one line (900-character buffer) and sends it on the link.
void tomail_write(const char *format, ...) __attribute__((format(printf, 1, 2)));
void tomail_link_next();

// ---- n2m_msg.cpp ----------------------------------------------------------------
void tomail_send_message(Maillink &l);
// The next header line from *pos without CR and LF, cut at 599; false at the
// end and for a last line without a line feed.
bool str_line_next(String s, int *pos, std::string &line);

// A text from outside made safe for a mail header or SMTP command: CR, LF
// and the other control bytes but tab become blanks.
std::string no_ctl(const std::string &text);

}  // namespace tomail
