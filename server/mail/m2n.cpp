// m2n.cpp: the mail-to-news gateway's rules and POP3 polling (see mail.h).
// getmail.conf: "get" followed by key = value words (pop, user, pass,
// group, header, recipient, prepend) and the flag todot; the list runs in
// the reverse of the file order. The password stands in the file in plain
// text, so the server makes the file readable by its owner only when it
// finds it open to others; the password is sent to the POP3 server and
// never logged: the debug line of a PASS command shows "PASS XXXXX".
// The POP3 host may be written host:port; otherwise port 110.
#include "server/mail/m2n.h"

#include <sys/stat.h>
#include <unistd.h>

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
#include "server/mail/m2n_int.h"
#include "server/proc/proc.h"

using namespace getmail;

namespace {
constexpr int kLinkIdle = 300;  // seconds without a line before the link is dropped
// A longer value is cut to this length without a message. Even "PASS " plus 599 characters and CR
// LF makes 606 bytes, which still fits the 900-byte buffer of getmail_write.
constexpr int kValueMax = 599;
constexpr int kWordsMax = 99;

// Head of a linked list that owns its nodes; getmail_free and getmail_reset delete them.
Getrules *rules;
// The rule whose mailbox is being polled, or null between passes. It points into the rules list,
// so it must be cleared whenever that list is deleted.
Getrules *cur_rule;
// The one POP3 link, used by each rule in turn, so two mailboxes are never polled at once.
Poplink plink;
int status_nrules, status_nupdates, status_nok, status_nbad;
// Date of getmail.conf when it was last read; getmail_idle reloads on any difference.
long long cur_date = -1;
long long last_update;
// True while getmail_data_chan is running a handler, so that a close notice arriving inside it is
// told apart from one that comes on its own.
bool in_callback;


void getmail_write(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats one POP3 command and sends it, provided the link still has a channel. A command over 400
// characters is reported but still sent. Anything that starts with PASS is masked in both log
// calls, so a new command carrying a secret needs the same treatment.
void getmail_write(const char *format, ...) {
    char buf[900];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    bool pass = strncmp(buf, "PASS", 4) == 0;
    if (n > 400) emsg("Wrote too much data to getmail_write %.80s\n", pass ? "PASS XXXXX" : buf);
    if (plink.chan < 0) return;
    if (pass)
        dmsg("getmail: -> PASS XXXXX\n");
    else
        dmsg("getmail: -> %.*s\n",
             static_cast<int>(strcspn(buf, "\r") > 200 ? 200 : strcspn(buf, "\r")), buf);
    chan_write_s(plink.chan, buf);
}

void getmail_start();

// Moves the pass on to the next rule. At the end of the list cur_rule becomes null, which is what
// lets getmail_update begin another pass.
void getmail_next() {
    if (cur_rule && cur_rule->next) {
        cur_rule = cur_rule->next;
        getmail_start();
    } else {
        cur_rule = nullptr;
    }
}

// Common end of a link, after success or failure: it resets the link and then starts the next
// rule. The state must be P_CLOSED before getmail_next runs, because getmail_start refuses any
// other state.
void getmail_close_link(const char *reason) {
    imsg("getmail: Closing link- (%s)\n", reason);
    if (plink.chan >= 0) {
        int ch = plink.chan;
        // Forgotten before the close, so a close notice raised by chan_close no longer matches the
        // link and cannot end it twice.
        plink.chan = -1;
        if (chan_isopen(ch)) chan_close(ch);
    }
    // A half-received article has to go here: getmail_store starts a new message only when xin is
    // null, and would otherwise append the next mail to this one.
    str_free(plink.xin);
    plink.xin = nullptr;
    plink.state = P_CLOSED;
    getmail_next();
}

void getmail_start() {
    if (!cur_rule) return;
    imsg("getmail_start %s@%s\n", cur_rule->user.c_str(), cur_rule->pophost.c_str());
    if (plink.state != P_CLOSED) {
        emsg("getmail: unknown state for start call %d\n", plink.state);
        return;
    }
    std::string host = cur_rule->pophost;
    if (host.find(':') == std::string::npos) host += ":110";
    imsg("getmail: Opening connection to (%s)\n", host.c_str());
    int ch = chan_open(host.c_str());
    if (ch < 0) {
        emsg("getmail: Cannot open POP3 link to %s\n", host.c_str());
        // A host that cannot be opened is passed over until the next pass; the remaining rules
        // still get their turn.
        getmail_next();
        return;
    }
    plink.chan = ch;
    // Starts the idle clock at once, so a server that connects but never sends its greeting is
    // dropped as well.
    plink.lastdata = lib_gmtime();
    chan_setfn(ch, getmail_data_chan);
    plink.state = P_OPENING;
}

void getmail_free() {
    if (plink.chan >= 0) {
        cur_rule = nullptr;  // a reload ends the pass
        getmail_close_link("reloading getmail.conf file");
    }
    while (rules) {
        Getrules *next = rules->next;
        delete rules;
        rules = next;
    }
    cur_rule = nullptr;
    status_nrules = 0;
}

// Parses one line into a rule and puts it at the head of the list. A rule that lacks a required
// value or holds a control character is dropped whole, while an unknown word is only reported and
// skipped.
void getmail_config_line(char *text) {
    char *w[kWordsMax + 1];
    int n = token_quote(text, w, kWordsMax);
    if (n < 1 || !w[0][0] || w[0][0] == '#') return;
    if (strcmp(w[0], "get") != 0) {
        emsg("First word on getmail.conf line must be 'get' \n");
        return;
    }
    Getrules r;
    struct Key {
        const char *name;
        std::string Getrules::*value;
    };
    static const Key keys[] = {{"pop", &Getrules::pophost},    {"user", &Getrules::user},
                               {"pass", &Getrules::pass},      {"group", &Getrules::gname},
                               {"header", &Getrules::header},  {"recipient", &Getrules::recipient},
                               {"prepend", &Getrules::prepend}};
    for (int i = 1; i < n; i++) {
        if (strcmp(w[i], "todot") == 0 || strcmp(w[i], "todots") == 0) {
            r.todot = 1;
            continue;
        }
        const Key *k = nullptr;
        for (const Key &e : keys)
            if (strcmp(w[i], e.name) == 0) k = &e;
        if (!k) {
            emsg("Unknown setting in getmail.conf (%s)\n", w[i]);
            continue;
        }
        if (i + 2 >= n) {
            emsg("Parameters missing in getmail.conf %s\n", w[i]);
            return;
        }
        // The word between key and value is skipped unchecked. In "get pop = host user = joe" the
        // key is word 1 and its value word 3; i then moves to 3 and the loop goes on with "user"
        // at 4.
        r.*(k->value) = std::string(w[i + 2], strnlen(w[i + 2], kValueMax));
        i += 2;
    }
    for (char &c : r.header)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The colon makes the later prefix test cover the whole header name: "X-Group" becomes
    // "x-group:", which does not match "X-Groups:".
    if (!r.header.empty() && r.header.find(':') == std::string::npos) r.header += ":";
    // The first missing setting is the one reported. A group is required only when no routing
    // header is given, since the header can supply it.
    const char *problem =
        r.pophost.empty() ? "You must define a pop host for each getmail.conf rule\n"
        : r.pass.empty()  ? "You must define a password for each getmail.conf rule\n"
        : r.user.empty()  ? "You must define a user for each getmail.conf rule\n"
        : r.header.empty() && r.gname.empty()
            ? "You must define a group for each getmail.conf rule\n"
            : nullptr;
    if (problem) {
        emsg("%s", problem);
        return;
    }
    // The user and password go on POP3 command lines: no line ends or control bytes.
    for (const std::string *s : {&r.user, &r.pass, &r.pophost})
        for (unsigned char c : *s)
            if (c < ' ' || c == 127) {
                emsg("getmail: control character in a getmail.conf rule, line dropped\n");
                return;
            }
    auto *rule = new Getrules(r);
    rule->next = rules;
    rules = rule;
    imsg("getmail: Get %s@%s --> %s\n", r.user.c_str(), r.pophost.c_str(), r.gname.c_str());
    status_nrules++;
}

void getmail_read_config() {
    if (is_readonly()) return;
    const char *path = file_config("getmail.conf");
    // Taken before the file is read, so an edit that changes the date during the reading still
    // differs from it and leads to another reload.
    cur_date = static_cast<long long>(lib_cdate(path));
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("No getmail.conf file, this is ok (%s)\n", path);
        return;
    }
    struct stat st;
    // The mask 077 finds any right of group or others. Mode 644 then becomes 644 & 700 = 600. The
    // rules are read whether or not the change succeeds.
    if (fstat(fileno(f), &st) == 0 && (st.st_mode & 077)) {
        // The file holds passwords: it is made readable by its owner only.
        if (st.st_uid == geteuid() && fchmod(fileno(f), st.st_mode & 0700) == 0)
            wmsg("getmail: %s held passwords readable by others; now mode %o\n", path,
                 static_cast<unsigned>(st.st_mode & 0700));
        else
            wmsg("getmail: %s holds passwords and can be read by others; make it mode 600\n", path);
    }
    char line[600];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        getmail_config_line(line);
    }
    fclose(f);
}

// Asks for message number upto. The routed group and the recipient flag are cleared here because
// start_message in the conversion leaves them alone; without this they would carry over from the
// previous mail.
void retr() {
    plink.togroup.clear();
    plink.tisok = 0;
    getmail_write("RETR %d\r\n", plink.upto);
    plink.state = P_RETR_STATUS;
}

// A POP3 server removes messages marked by DELE only when the session ends with QUIT, so the link
// stays open until the reply arrives. A link lost earlier leaves those mails to be fetched again.
void quit() {
    getmail_write("QUIT\r\n");
    plink.state = P_QUIT_STATUS;
}

// Runs the POP3 dialogue: each reply is judged by the state that waits for it, and the next
// command is sent together with the next state. Refusals of the greeting, USER or PASS close the
// link and so move on to the next rule.
void getmail_data(char *line) {
    plink.lastdata = lib_gmtime();
    if (!cur_rule) {
        emsg("No current rule, thats odd\n");
        return;
    }
    // A line ends at its first CR or LF: a bare CR inside a line would make
    // the article one the pipeline refuses (and the mail would be lost).
    line[strcspn(line, "\r\n")] = 0;
    // Lines of the mail itself are kept out of the log.
    if (plink.state != P_DATA) imsg("getmail: <--[%d] %s\n", plink.state, line);
    bool positive = line[0] == '+';
    const Getrules &r = *cur_rule;
    switch (plink.state) {
        case P_OPENING:
            if (!positive) {
                emsg("getmail: Open responded (%s)\n", line);
                getmail_close_link(line);
                return;
            }
            getmail_write("USER %s\r\n", r.user.c_str());
            plink.state = P_USER;
            return;
        case P_USER:
            if (!positive) {
                emsg("getmail: user response (%s)\n", line);
                getmail_close_link(line);
                return;
            }
            getmail_write("PASS %s\r\n", r.pass.c_str());
            plink.state = P_PASS;
            return;
        case P_PASS:
            if (!positive) {
                emsg("getmail: PASS response (%s)\n", line);
                getmail_close_link(line);
                return;
            }
            plink.upto = 1;
            retr();
            return;
        case P_RETR_STATUS:
            if (positive) {
                plink.state = P_DATA;
                return;
            }
            // The mailbox size is never asked for; the first refused RETR marks its end. With
            // three mails, RETR 4 fails and upto - 1 gives 3.
            imsg("getmail: Retrieved %d messages from %s@%s\n", plink.upto - 1, r.user.c_str(),
                 r.pophost.c_str());
            quit();
            return;
        case P_DATA: {
            // A result of 0 means more lines are to come. With 1 the mail is finished, whether
            // stored, dropped or given up, and is deleted from the mailbox.
            int done = getmail_store(plink, r, line);
            if (done == 2) {  // not stored for now: left in the mailbox, the next one is asked for
                plink.upto++;
                retr();
            } else if (done) {
                getmail_write("DELE %d\r\n", plink.upto);
                plink.state = P_DELE;
            }
            return;
        }
        case P_DELE:
            if (positive) {
                // Message numbers stay fixed during a POP3 session even after DELE, so the next
                // mail is upto + 1.
                plink.upto++;
                retr();
                return;
            }
            emsg("getmail: FATAL ERROR, COULD NOT DELETE ITEM, THIS COULD MAKE A LOOP %s@%s %s\n",
                 r.user.c_str(), r.pophost.c_str(), line);
            getmail_close_link("Couldn't delete item");
            return;
        case P_QUIT_STATUS:
            getmail_close_link("Normal Close");
            return;
        default:
            return;
    }
}
}  // namespace

namespace getmail {
// Called by the conversion once for each article handed to the store; mails dropped before that
// are not counted.
void count_stored(bool ok) { (ok ? status_nok : status_nbad)++; }
}  // namespace getmail

void getmail_init() {
    if (is_readonly()) return;
    getmail_free();
    plink.chan = -1;
    plink.state = P_CLOSED;
    getmail_read_config();
}

// While a link is in use only its silence is checked; a changed getmail.conf waits until the link
// is closed, so this path never deletes the rules under a running exchange.
void getmail_idle() {
    if (is_readonly()) return;
    if (plink.state != P_CLOSED) {
        if (lib_gmtime() - plink.lastdata > kLinkIdle)
            getmail_close_link("No data received on connection for 5 minutes");
        return;
    }
    // With C_DISKIO_MIN set the file date is not looked up, and edits are not noticed here.
    if (!config_true(C_DISKIO_MIN) &&
        static_cast<long long>(lib_cdate(file_config("getmail.conf"))) != cur_date) {
        imsg("getmail: Reload as getmail.conf date changed\n");
        getmail_init();
    }
}

// Starts a pass over all rules, at most once every 60 seconds. The time is noted before the other
// checks, so a call that finds a pass still running also uses up its minute.
void getmail_update() {
    if (lib_gmtime() - last_update < 60) return;
    last_update = lib_gmtime();
    if (is_readonly() || cur_rule) return;
    if (!rules) return;
    cur_rule = rules;
    status_nupdates++;
    getmail_start();
}

int getmail_data_chan(int ch, const char *line, int len) {
    if (ch < 0 || ch >= 3000) return 1;
    plink.lastdata = lib_gmtime();
    if (len < 0) {
        if (in_callback) {
            // A write that failed inside the handler closed the link there
            // and then; its number goes to the next connection, so it is
            // forgotten now (the idle check ends the exchange).
            if (ch == plink.chan) plink.chan = -1;
            return 1;
        }
        wmsg("getmail: Channel closed s=%d\n", plink.state);
        if (ch != plink.chan) {
            imsg("getmail: Old channel %d closed\n", ch);
            return 1;
        }
        plink.chan = -1;  // already closing: no second close
        // Closing may open the next rule's link at once; the flag sends a close notice nested in
        // that down the short path above.
        in_callback = true;
        getmail_close_link("Channel closed");
        in_callback = false;
        return 1;
    }
    if (ch != plink.chan) return 1;
    // getmail_data cuts the line in place and needs a terminating zero, so it gets a private copy
    // of the len bytes.
    std::string text(line, static_cast<size_t>(len));
    in_callback = true;
    getmail_data(text.data());
    in_callback = false;
    return 1;
}

const char *getmail_status() {
    static char text[300];
    text[0] = 0;
    if (!rules) return text;
    snprintf(text, sizeof text, "Getmail: %d rules, %d updates, %d stored ok, %d rejected\r\n",
             status_nrules, status_nupdates, status_nok, status_nbad);
    return text;
}

// The conversion also uses this address to detect loops: a mail with a header line containing
// "X-Gateway-From: " and this address is dropped. The text is overwritten by each call.
const char *getmail_from() {
    static char from[300];
    const char *f = config_get(C_GETMAIL_FROM);
    if (*f)
        snprintf(from, sizeof from, "%s", f);
    else
        snprintf(from, sizeof from, "vopal-gateway@%s", config_get(C_MYNAME));
    return from;
}

// Returns the module to its starting values, including the totals that a reload through
// getmail_free keeps. It closes no channel and starts no further rule.
void getmail_reset() {
    while (rules) {
        Getrules *next = rules->next;
        delete rules;
        rules = next;
    }
    cur_rule = nullptr;
    // Freed before plink is replaced, which would lose the pointer.
    str_free(plink.xin);
    plink = Poplink{};
    status_nrules = status_nupdates = status_nok = status_nbad = 0;
    cur_date = -1;
    last_update = 0;
    in_callback = false;
}
