// m2n_int.h: what the two files of the mail-to-news gateway share: the
// mailbox rule and the POP3 link record (m2n.cpp) and the conversion of one
// mail (m2n_conv.cpp). Nothing outside m2n*.cpp includes it.
#pragma once

#include <string>

#include "lib/str.h"

namespace getmail {

struct Getrules {
    std::string user, pass, gname, pophost;
    std::string header;  // lower case, ending in ":"; empty for none
    std::string prepend, recipient;
    int todot = 0;
    Getrules *next = nullptr;
};

enum LinkState {
    P_CLOSED,
    P_OPENING,
    P_USER,
    P_PASS,
    P_RETR_STATUS,
    P_RETR,
    P_QUIT,
    P_DELE,
    P_DATA,
    P_QUIT_STATUS
};

struct Poplink {
    int chan = -1;
    int state = P_CLOSED;
    long long lastdata = 0;
    String xin = nullptr;  // the article being built; null between mails
    int tisok = 0, upto = 0, inhead = 0, inref = 0, gotref = 0, indrop = 0, dropit = 0;
    std::string to, mid, ref, realref, subject, from, togroup;
    int gotfrom = 0;
};

// ---- m2n_conv.cpp ------------------------------------------------------------------
// One line of the mail (without its line end, dots still doubled): 0 while
// the mail goes on, 1 once its "." line has been handled.
int getmail_store(Poplink &l, const Getrules &r, const char *line);
void count_stored(bool ok);  // status counters, kept in m2n.cpp

}  // namespace getmail
