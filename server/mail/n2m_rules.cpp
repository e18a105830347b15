// n2m_rules.cpp: the news-to-mail gateway's rules and subscriptions (see mail.h).
// The rule table holds one list per group index, newest first; rules come
// from tomail.conf (user "nobody", isnntp 0) and from the journal tomail.dat
// (isnntp 1), which the xtomail command appends to and tomail_readnew
// replays from the offset last_len.
// Journal lines, fields separated by single tabs, each line ending in a tab
// and a line feed:
//   "add\t%d\t%s\t%s\t%s\t%s\t%s\t\n"  time, user, group, address, subject, thread
//   "del\t%d\t%s\t%s\t\n"              time, group, address
// No value holding a tab, CR, LF or other control byte is ever written, so a
// subscription cannot forge journal lines or mail headers.
// The recipient list lives for the whole process; a reset frees the rules only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/mail/n2m.h"
#include "server/mail/n2m_int.h"

using namespace tomail;

namespace {
// Line buffers are kLineMax + 2 bytes: 598 characters of text, the line feed and the terminator.
constexpr int kLineMax = 598;   // lines of tomail.conf and the journal
constexpr int kValueMax = 599;  // values taken from them
// Word arrays have one slot more than the count handed to the splitter.
constexpr int kWordsMax = 99;

// Stays null until the first rule for a known group is added, so readers must test it before
// indexing.
Torule **rtable;
// Slots in rtable, and 0 while there is no table. It is fixed at allocation: a group index at or
// past it gets no rule.
int maxg;
Ulist *ulist;
// status_nrules goes down again when rules are removed; the other three only grow until
// tomail_rules_reset.
int status_nrules, status_nfeed, status_senttry, status_sentok;
time_t time_started;
bool started;
// Offset just past the last whole journal line taken. Setting it to 0 makes the next
// tomail_readnew replay everything.
long long last_len;
long long conf_date = -1;

// Folds ASCII letters only, whatever the locale; bytes above 127, such as UTF-8 text, pass
// unchanged.
std::string lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string cut(const char *text, size_t n) { return std::string(text, strnlen(text, n)); }

// Unlike no_ctl this counts the tab too, as it separates journal fields. The unsigned type keeps
// bytes above 127 from looking negative and being refused.
bool has_ctl(const std::string &s) {
    for (unsigned char c : s)
        if (c < ' ' || c == 127) return true;
    return false;
}

// One plain mailbox, local@domain: a dot-atom local part of at most 64
// characters and a domain of letter, digit and hyphen labels; nothing else
// (no brackets, blanks, lists, quoted parts or address literals), since the
// address goes as it stands into RCPT TO:<...> and the To: line.
bool plain_mailbox(const std::string &a) {
    // Punctuation allowed in an atom. The dot is left out because its position matters; dot_ok
    // deals with it.
    static const char atext[] = "!#$%&'*+-/=?^_`{|}~";
    size_t at = a.find('@');
    if (at == std::string::npos || at == 0 || at > 64 || a.size() > 254) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    for (size_t i = 0; i < at; i++) {
        char c = a[i];
        // A dot must stand between two other characters of the local part: "a.b" passes, while
        // ".a", "a." and "a..b" fail.
        bool dot_ok = c == '.' && i > 0 && i + 1 < at && a[i - 1] != '.';
        if (!alnum(c) && !strchr(atext, c) && !dot_ok) return false;
    }
    size_t label = 0;  // characters of the domain label so far
    // Runs one step past the end and reads a dot there, so the last label gets the same checks as
    // the others.
    for (size_t i = at + 1; i <= a.size(); i++) {
        char c = i < a.size() ? a[i] : '.';
        if (c == '.') {
            // a[i - 1] is the label's last character and a[i - label] its first. In "x@a-.b" the
            // dot at i = 4 finds label = 2 and a[3] = '-', so the address is refused. The test for
            // an empty label comes first and also catches "x@" and "x@a..b".
            if (label == 0 || label > 63 || a[i - 1] == '-' || a[i - label] == '-') return false;
            label = 0;
        } else if (alnum(c) || c == '-') {
            label++;
        } else {
            return false;
        }
    }
    return true;
}

// Allocates once, with every list head null. A later rise of max_groups has no effect until
// tomail_rules_reset drops the table.
void tomail_malloc_groups() {
    if (rtable) return;
    maxg = max_groups > 0 ? max_groups : 1000;
    rtable = new Torule *[static_cast<size_t>(maxg)]();
}

// Rules for one address share one entry, which each rule points to through u. Entries must
// therefore outlive the rules; they are freed in tomail_rules_reset, after the rules.
Ulist *tomail_user_findadd(const std::string &address) {
    for (Ulist *u = ulist; u; u = u->next)
        if (strcmpnc(u->to.c_str(), address.c_str()) == 0) {
            u->ref++;
            return u;
        }
    auto *u = new Ulist;
    u->to = address;
    u->ref = 1;
    u->next = ulist;
    ulist = u;
    return u;
}

// Subject and thread must come in lower case, as stored rules hold them that way. An unknown group
// answers 1, as if the rule were there. Before the table exists maxg is 0, so the range test
// returns before rtable is touched.
int tomail_rule_exists(const std::string &group, const std::string &address,
                       const std::string &subject, const std::string &thread) {
    int g = group_find(group.c_str());
    if (g < 0 || g >= maxg) return 1;
    for (Torule *r = rtable[g]; r; r = r->next)
        if (strcmpnc(r->toemail.c_str(), address.c_str()) == 0 && r->subj == subject &&
            r->mid == thread)
            return 1;
    return 0;
}

// Returns 1 when the rule was added or was already there, 0 when the group is unknown or past the
// table. Only journal rules are tested for duplicates; the same line twice in tomail.conf gives
// two rules.
int tomail_rule_add(const std::string &user, const std::string &group, const std::string &address,
                    const std::string &subject, const std::string &thread, int isnntp,
                    const std::string &sender, const std::string &from,
                    const std::string &addhead) {
    int g = group_find(group.c_str());
    if (user == "nobody")
        imsg("tomail: tomail_rule_add(%.300s,%.300s,%.300s,%.300s,%.300s,%.300s)\n", group.c_str(),
             address.c_str(), subject.c_str(), thread.c_str(), sender.c_str(), from.c_str());
    if (g < 0) return 0;
    tomail_malloc_groups();
    if (g >= maxg) return 0;
    // Rules from tomail.conf are compared as well, so a subscription equal to one of them adds
    // nothing.
    if (isnntp && tomail_rule_exists(group, address, lower(subject), lower(thread))) return 1;
    auto *r = new Torule;
    r->grp = g;
    r->toemail = no_ctl(address);
    r->subj = lower(subject);
    r->mid = lower(thread);
    r->uname = user;
    r->sender = no_ctl(lower(sender));
    r->from = no_ctl(lower(from));
    r->addhead = no_ctl(addhead);
    r->isnntp = isnntp;
    // Looked up by the cleaned address, so that the rule and its recipient entry hold the same
    // text.
    r->u = tomail_user_findadd(r->toemail);
    r->next = rtable[g];
    rtable[g] = r;
    status_nrules++;
    return 1;
}

// Removes every journal rule of the group with this address, whatever its subject or thread. Rules
// from tomail.conf stay, as their isnntp is 0.
void tomail_rule_del(const std::string &group, const std::string &address) {
    int g = group_find(group.c_str());
    if (g < 0 || g >= maxg || !rtable) return;
    // link points at the pointer that leads to the current rule, so the head needs no special
    // case. After a removal it stays put, since it already leads to the next rule.
    for (Torule **link = &rtable[g]; *link;) {
        Torule *r = *link;
        if (r->isnntp == 1 && strcmpnc(r->toemail.c_str(), address.c_str()) == 0) {
            *link = r->next;
            delete r;
            status_nrules--;
        } else {
            link = &r->next;
        }
    }
}

// Frees the rules of both sources but keeps the table and the recipient list for the reload that
// follows.
void tomail_rule_reset() {
    for (int g = 0; rtable && g < maxg; g++)
        while (rtable[g]) {
            Torule *next = rtable[g]->next;
            delete rtable[g];
            rtable[g] = next;
        }
    status_nrules = 0;
}

// ---- tomail.conf --------------------------------------------------------------------------
struct ConfLine {
    // pattern takes over the text of group when that holds a '*'; group is then emptied, so at
    // most one of the two is set.
    std::string group, to, strip, sender, from, addhead, thread, subject, pattern;
    bool todash = false, touser = false;
};

// Expands a pattern into one ordinary rule for each group that matches now. A group created later
// gets its rule only when tomail.conf is read again.
void add_pattern_rules(const ConfLine &c) {
    int n = group_n();
    for (int g = 0; g < n; g++) {
        std::string name = cut(lower(group_name(g)).c_str(), 200);
        if (name.empty() || !group_match(c.pattern.c_str(), name.c_str())) continue;
        // Only a leading match is stripped. The name is already in lower case, so a strip value
        // with capitals never matches.
        if (!c.strip.empty() && name.compare(0, c.strip.size(), c.strip) == 0)
            name.erase(0, c.strip.size());
        // Done after stripping and before the suffix is joined, so dots in the domain survive.
        // With strip "local.", todash and to "@host", the group local.dev.ann gives dev.ann, then
        // dev-ann, then dev-ann@host.
        if (c.todash)
            for (char &ch : name)
                if (ch == '.') ch = '-';
        std::string address = c.touser ? c.to : name + cut(c.to.c_str(), 200);
        tomail_rule_add("nobody", group_name(g), address, c.subject, c.thread, 0, c.sender, c.from,
                        c.addhead);
    }
}

// Turns one line into rules. The line is split in place, so the caller's buffer does not survive.
void tomail_config_line(char *text) {
    char *w[kWordsMax + 1];
    int n = token_quote(text, w, kWordsMax);
    if (n < 1 || w[0][0] == '#') return;
    ConfLine c;
    struct Key {
        const char *name;
        std::string ConfLine::*value;
        bool ConfLine::*flag;
    };
    // Each entry sets either value or flag and leaves the other null. Entries with a value consume
    // three words, flags just one.
    static const Key keys[] = {
        {"group", &ConfLine::group, nullptr},     {"groups", &ConfLine::group, nullptr},
        {"to", &ConfLine::to, nullptr},           {"strip", &ConfLine::strip, nullptr},
        {"sender", &ConfLine::sender, nullptr},   {"from", &ConfLine::from, nullptr},
        {"addhead", &ConfLine::addhead, nullptr}, {"thread", &ConfLine::thread, nullptr},
        {"subject", &ConfLine::subject, nullptr}, {"todash", nullptr, &ConfLine::todash},
        {"touser", nullptr, &ConfLine::touser},
    };
    for (int i = 0; i < n; i++) {
        const Key *k = nullptr;
        for (const Key &e : keys)
            if (strcmp(w[i], e.name) == 0) k = &e;
        // An unknown word is logged and passed over; the rest of the line still counts.
        if (!k) {
            imsg("Unknown setting in tomail.conf (%s)\n", w[i]);
            continue;
        }
        if (k->flag) {
            c.*(k->flag) = true;
            continue;
        }
        // A value is the second word after its name, and the word between is skipped unchecked. A
        // name without both drops the whole line, so no half-read rule is added.
        if (i + 2 >= n) {
            emsg("Parameters missing in tomail.conf %s\n", w[i]);
            return;
        }
        c.*(k->value) = cut(w[i + 2], kValueMax);
        i += 2;
    }
    if (c.group.find('*') != std::string::npos) {
        c.pattern = c.group;
        c.group.clear();
    }
    // A "to" that starts with '@' is a suffix for the group's name; anything else is a full
    // address, used alike for every group the pattern matches.
    if (c.to.empty() || c.to[0] != '@') c.touser = true;
    if (!c.pattern.empty()) {
        add_pattern_rules(c);
        return;
    }
    if (c.to.empty() || c.group.empty()) return;
    tomail_rule_add("nobody", c.group, c.to, c.subject, c.thread, 0, c.sender, c.from, c.addhead);
}

void tomail_read_config() {
    const char *path = file_config("tomail.conf");
    // Set before the file is opened, so it is renewed even when there is no file.
    conf_date = static_cast<long long>(lib_cdate(path));
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("No tomail.conf file, this is ok (%s)\n", path);
        return;
    }
    char line[kLineMax + 2];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        tomail_config_line(line);
    }
    fclose(f);
}

// ---- Journal --------------------------------------------------------------------------------
void tomail_readnew_line(char *text) {
    dmsg("tomail: Processing New line in tomail.dat %.100s\n", text);
    char *f[16];
    int n = token_split2(text, f, "\t", 15);
    if (n < 2) return;
    if (strcmp(f[0], "add") == 0 && n >= 6) {
        tomail_rule_add(f[2], f[3], f[4], f[5], n > 6 ? f[6] : "", 1, "", "", "");
    } else if (strcmp(f[0], "del") == 0 && n >= 4) {
        tomail_rule_del(f[2], f[3]);
    }
}

// A subscription of the compaction and of the listing.
struct Entry {
    std::string user;
    int xtime;
    // Negative when the group is not known; list_add refuses such entries.
    int grp;
    std::string group, to, subj, mid;
};

// Adds an entry at the head unless its group is gone or it is a duplicate.
void list_add(std::vector<Entry> &list, Entry e, bool log_dups) {
    // During compaction this drops subscriptions of vanished groups from the journal for good.
    if (e.grp < 0) return;
    for (const Entry &o : list)
        if (o.grp == e.grp && o.to == e.to && o.subj == e.subj && o.mid == e.mid) {
            if (log_dups)
                imsg("tomail: duplicate subscription %.200s %.200s\n", e.group.c_str(),
                     e.to.c_str());
            return;
        }
    // Kept newest first, which is what lets tomail_dellist take the first match as the latest one.
    list.insert(list.begin(), std::move(e));
}

// Removes the most recently added entry of that group and exact address.
void tomail_dellist(std::vector<Entry> &list, int grp, const std::string &to) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->grp == grp && it->to == to) {
            // erase invalidates the iterator, so the function must leave at once.
            list.erase(it);
            return;
        }
}

// Reads the journal into a list; with a filter only lines for that
// address whose group pattern matches the group count.
std::vector<Entry> read_journal(const char *want_group, const char *want_to, bool log_dups) {
    std::vector<Entry> list;
    FILE *f = fopen(file_work("tomail.dat"), "re");
    if (!f) return list;
    char line[kLineMax + 2];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char *w[16];
        int n = token_split2(line, w, "\t", 15);
        if (n < 2) continue;
        // The counts cover the highest index used below: w[6] for an add, w[3] for a del.
        bool add = strcmp(w[0], "add") == 0 && n > 6, del = strcmp(w[0], "del") == 0 && n > 3;
        if (!add && !del) continue;
        const char *group = add ? w[3] : w[2], *to = add ? w[4] : w[3];
        // The journal's group is the pattern here and the asked group the name. want_group is read
        // only when want_to is set, so tomail_rewrite may pass null for both. Deletions go through
        // the same filter, which keeps them in step with the additions they cancel.
        if (want_to && (strcmp(to, want_to) != 0 || !group_match(group, want_group))) continue;
        int grp = group_find(group);
        if (add) {
            int t = atoi(w[1]);
            list_add(list, Entry{w[2], t, grp, group, to, w[5], w[6]}, log_dups);
        } else {
            tomail_dellist(list, grp, to);
        }
    }
    fclose(f);
    return list;
}

// Compacts the journal to the subscriptions still in force. It must run before any replay, because
// last_len would mean nothing in the new file.
void tomail_rewrite() {
    imsg("tomail: rewrite starts\n");
    std::string dat = file_work("tomail.dat");  // file_work's buffer is reused below
    if (access(dat.c_str(), F_OK) != 0) return;
    std::vector<Entry> list = read_journal(nullptr, nullptr, true);
    std::string tmp = file_work("tomail.new");
    // A file left by an interrupted rewrite would make the O_EXCL open below fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        // When fdopen fails the descriptor is still ours to close.
        if (fd >= 0) close(fd);
        filemsg("Could no write tomail.new\n");
        return;
    }
    // Groups are written under their current name. The index is valid here because list_add let no
    // negative one in.
    for (const Entry &e : list)
        fprintf(out, "add\t%d\t%s\t%s\t%s\t%s\t%s\t\n", e.xtime, e.user.c_str(), group_name(e.grp),
                e.to.c_str(), e.subj.c_str(), e.mid.c_str());
    // The data must reach the disk before the rename, or a crash could leave the journal's name on
    // an incomplete file.
    bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    // fclose stands first so that the stream is closed even after an earlier failure.
    ok = fclose(out) == 0 && ok;
    // Until the rename succeeds the old journal is untouched, so a failure loses no subscription.
    if (!ok || rename(tmp.c_str(), dat.c_str()) != 0) {
        filemsg("Could no write tomail.new\n");
        unlink(tmp.c_str());
        return;
    }
    imsg("tomail: rewrite finished\n");
}

// Lists from the journal, not the rule table: rules of tomail.conf do not appear, and
// subscriptions not yet replayed do. An empty address is no wildcard, since read_journal compares
// it exactly.
void tomail_nntp_show(const std::string &group, const std::string &to, String out) {
    std::vector<Entry> list = read_journal(group.c_str(), to.c_str(), false);
    for (const Entry &e : list) {
        char line[4000];
        snprintf(line, sizeof line, "\t%d\t%.600s\t%.600s\t%.600s\t%.600s\t%.600s\t\n", e.xtime,
                 e.user.c_str(), e.grp >= 0 ? group_name(e.grp) : e.group.c_str(), e.to.c_str(),
                 e.subj.c_str(), e.mid.c_str());
        str_addsn(out, line);
    }
    str_addsn(out, ".\r\n");
}

// Appends one journal line; false when the journal cannot be opened.
bool journal_append(const std::string &line) {
    FILE *f = fopen(file_work("tomail.dat"), "ae");
    if (!f) return false;
    bool ok = fputs(line.c_str(), f) >= 0;
    // Buffered text may be written only at the close, so a full disk can first show here.
    ok = fclose(f) == 0 && ok;
    return ok;
}

// The format must hold exactly one %s; replies are cut to 799 bytes.
void reply(String out, const char *format, const char *value) {
    char line[800];
    snprintf(line, sizeof line, format, value);
    str_addsn(out, line);
}
}  // namespace

// ---- Shared with the other gateway files --------------------------------------------------------
namespace tomail {
// The list still belongs to the table: its pointers die with the next rule deletion or reset.
Torule *rules_of(int g) { return rtable && g >= 0 && g < maxg ? rtable[g] : nullptr; }
int rules_maxg() { return rtable ? maxg : 0; }
int rules_count() { return status_nrules; }
long long config_date() { return conf_date; }
// Zeroes the counts in each rule; the rules themselves stay.
void tomail_clear_limits() {
    for (int g = 0; rtable && g < maxg; g++)
        for (Torule *r = rtable[g]; r; r = r->next) r->items = 0, r->bytes = 0;
}
void status_add_feed() { status_nfeed++; }
void status_add_try() { status_senttry++; }
void status_add_ok() { status_sentok++; }
// Each control byte becomes one blank, so the length is kept and no CR or LF can start a new
// header line. Tabs stay.
std::string no_ctl(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 127) c = ' ';
    return out;
}
}  // namespace tomail

// Serves both the first start and every reload. Journal rules are not loaded here; the next
// tomail_readnew brings them in.
void tomail_init() {
    // Compaction is done on the first call only, before any journal offset is in use.
    if (!started) {
        started = true;
        tomail_rewrite();
        time_started = lib_gmtime();
    }
    link_reset();
    imsg("tomail_init called, rules reset %d\n", status_nrules);
    tomail_rule_reset();
    // The reset has dropped the journal rules too. Without going back to 0 they would stay lost,
    // as tomail_readnew would read only what was appended since.
    last_len = 0;
    tomail_read_config();
    imsg("tomail_init called, rules reset, config read %d\n", status_nrules);
}

// Picks up what was appended since the last call. A missing journal leaves last_len alone.
void tomail_readnew() {
    FILE *f = fopen(file_work("tomail.dat"), "re");
    if (!f) return;
    if (fseek(f, static_cast<long>(last_len), SEEK_SET) != 0) {
        fclose(f);
        return;
    }
    char line[kLineMax + 2];
    long pos = ftell(f);
    // Only whole lines are taken: a line still being written is read again next time.
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        // There are two ways to get no line feed. Fewer than 599 characters means the file ended
        // in mid-line, so pos stays at that line's start. A full buffer means an overlong line:
        // its start is used and the rest is read away up to the line feed.
        if (len == 0 || line[len - 1] != '\n') {
            if (len < sizeof line - 1) break;
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        line[strcspn(line, "\r\n")] = 0;
        tomail_readnew_line(line);
        // Moved on only after a line has been handled, so last_len always falls on a line start.
        pos = ftell(f);
    }
    last_len = pos;
    fclose(f);
}

// Words may come in any order. show wins over add and del and needs no login; add wins over del. A
// change goes to the journal only and takes effect when tomail_readnew next reads it.
void tomail_nntp_cmd(const char *line, const char *user, String out) {
    if (!config_true(C_TOMAIL)) {
        str_addsn(out, "500 you must set tomail true in vopal.conf\r\n");
        return;
    }
    // The splitter needs writable text, and the words point into this copy, so it must live as
    // long as w.
    std::string copy = line;
    char *w[kWordsMax + 1];
    int n = token_quote(copy.data(), w, kWordsMax);
    bool add = false, del = false, show = false;
    std::string group, to, thread, subject;
    for (int i = 0; i < n; i++) {
        std::string *value = nullptr;
        if (strcmp(w[i], "xtomail") == 0) continue;
        if (strcmp(w[i], "add") == 0)
            add = true;
        else if (strcmp(w[i], "del") == 0)
            del = true;
        else if (strcmp(w[i], "show") == 0)
            show = true;
        else if (strcmp(w[i], "group") == 0)
            value = &group;
        else if (strcmp(w[i], "to") == 0)
            value = &to;
        else if (strcmp(w[i], "thread") == 0)
            value = &thread;
        else if (strcmp(w[i], "subject") == 0)
            value = &subject;
        else {
            reply(out, "500 Invalid parameter (%.300s)\r\n", w[i]);
            return;
        }
        if (!value) continue;
        if (i + 2 >= n) {
            reply(out, "500 Parameters missing for %.300s\r\n", w[i]);
            return;
        }
        *value = cut(w[i + 2], kValueMax);
        // A value with a tab or line end would forge journal lines or mail headers.
        if (has_ctl(*value)) {
            reply(out, "500 Invalid parameter (%.300s)\r\n", w[i]);
            return;
        }
        // Steps over the value, so that a group or subject called "add" is not taken for a
        // command.
        i += 2;
    }
    if (show) {
        tomail_nntp_show(group, to, out);
        return;
    }
    if (!user || !*user) {
        str_addsn(out, "500 User must be logged in to use this command\r\n");
        return;
    }
    if (!add && !del) return;
    // A subscription's address must be one plain mailbox; a removal may name
    // any address, so that one taken before this check can still go.
    if (add && !plain_mailbox(to)) {
        str_addsn(out, "500 Invalid parameter (to)\r\n");
        return;
    }
    // Five fields of 600, the time and the separators come to about 3020 bytes, so the closing tab
    // and line feed always fit.
    char buf[4000];
    int now = static_cast<int>(lib_time());
    if (add)
        snprintf(buf, sizeof buf, "add\t%d\t%.600s\t%.600s\t%.600s\t%.600s\t%.600s\t\n", now, user,
                 group.c_str(), to.c_str(), subject.c_str(), thread.c_str());
    else
        snprintf(buf, sizeof buf, "del\t%d\t%.600s\t%.600s\t\n", now, group.c_str(), to.c_str());
    if (!journal_append(buf)) {
        reply(out, "400 Append failed, please try later %.300s\r\n", strerror(errno));
        return;
    }
    str_addsn(out, add ? "200 Rule added\r\n" : "200 Rule deleted\r\n");
}

// Returns a static buffer that the next call overwrites; the text is empty while there are no
// rules.
const char *tomail_status() {
    static char text[300];
    text[0] = 0;
    if (status_nrules == 0) return text;
    long long secs = lib_gmtime() - time_started;
    // Keeps the division below from dividing by zero in the first second.
    if (secs < 1) secs = 1;
    snprintf(text, sizeof text, "Tomail: %d rules, %d que'd, %d tried, %d sentok %2.2gk/s\r\n",
             status_nrules, status_nfeed, status_senttry, status_sentok,
             static_cast<double>(status_sentok) / static_cast<double>(secs));
    return text;
}

// Bytes are shown in thousands, rounded down: 2999 appears as 2k.
void tomail_show(int ch) {
    for (int g = 0; rtable && g < maxg; g++)
        for (Torule *r = rtable[g]; r; r = r->next) {
            char line[1500];
            snprintf(line, sizeof line, "  %.300s %.300s %.300s %d %lldk\r\n", r->uname.c_str(),
                     r->toemail.c_str(), group_name(g), r->items, r->bytes / 1000);
            chan_write_s(ch, line);
        }
}

// Returns to the state before the first tomail_init. The rules go first, since freeing them needs
// rtable and maxg and they point into the recipient list.
void tomail::tomail_rules_reset() {
    tomail_rule_reset();
    delete[] rtable;
    rtable = nullptr;
    maxg = 0;
    while (ulist) {
        Ulist *next = ulist->next;
        delete ulist;
        ulist = next;
    }
    status_nrules = status_nfeed = status_senttry = status_sentok = 0;
    time_started = 0;
    // Makes the next tomail_init compact the journal and restart the clock.
    started = false;
    last_len = 0;
    conf_date = -1;
}
