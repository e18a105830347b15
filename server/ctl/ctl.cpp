// ctl.cpp: control messages, cancels, Supersedes, checkgroups, sendsys and
// version, and the pgp signature check (see ctl.h).
//
// The per-message state (verb, sender, group, action, check mask) is set by
// ctl_process and read by ctl_line; the check mask outlives the message so
// that check_groups_any followed by the administrator's checkgroups covers
// every group. The canceller of the last cancel is kept for Supersedes.
//
// Outside text reaches files and programs only in checked forms: the verb
// names a log file, so a verb with anything but the characters of a group
// name is dropped as a dud; mail headers get no CR or LF from the article
// (lib_mail_msg); the pgp program is started directly, never through a
// shell, with its input, output and messages redirected to work files, an
// environment of its own and a time limit, after which it is killed.
#include "server/ctl/ctl.h"
#include "server/coord/coord.h"
#include "server/ctl/ctl_int.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/match.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"

// Matches a Usenet control message against the administrator's rules and then drops, logs, mails
// or carries it out. ctl_process branches off to ctl_cancel for cancels; for other verbs it runs
// ctl_line over control.conf, has pgp_verify check a wanted signature, and passes the surviving
// message to the log, the manager's mail and carry_out, in that order. A checkgroups body goes to
// check_groups, which first creates the listed groups and then removes unlisted ones. The
// signature path rebuilds the signed text in a work file, runs the checker on it and reads the
// verdict from its messages. Message state and work file names are shared, so two messages must
// not be handled at once.
extern char **environ;

namespace {
CtlHooks hooks;
}  // namespace

void ctl_hooks_set(const CtlHooks &h) { hooks = h; }
const CtlHooks &ctl_hooks() { return hooks; }

namespace {
constexpr int kBuf = 600;
constexpr int kVerbMax = 50;
constexpr int kGroupMax = 500;
constexpr int kFieldMax = 400;     // control.conf fields and the action
constexpr int kMaxPairs = 200;     // history entries a cancel walks
constexpr int kHdMax = 101;        // signature header table
constexpr int kHdName = 30;
constexpr int kHdValue = 290;
constexpr int kSigMax = 1000;      // signature text collected before giving up
constexpr int kDudMax = 30;        // checkgroups: faulty lines before the walk ends
constexpr int kPgpSeconds = 60;    // time limit of one pgp run (tuning)
constexpr const char *kVersion = "5.6f3";

// Lower case, and checked by verb_ok before it becomes part of a log file name. Several branches
// compare just the first 11 characters with "checkgroups", so longer verbs with that beginning
// take the same path.
char thecmd[kVerbMax + 1];
char from[kBuf];
// The group that control.conf patterns are matched against: the second word of the control line,
// except for checkgroups, where checkgroups_group replaces it with the first word of the body.
char gname[kBuf];
// Starts as "mail" and is replaced by each matching rule. Later it loses its signature words, and
// action_code may shorten it; what remains is part of the log file name.
std::string action;
// Limits which groups a checkgroups run may create or delete. An empty mask is turned into "*" by
// Checkgroups::line.
char check_mask[kFieldMax + 1];
char cfrom[kBuf];

// One header of the article being verified, kept so that pgp_write can output the signed headers
// in the order the signature lists them.
struct Hd {
    char name[kHdName + 1];
    char value[kHdValue + 1];
};
Hd hd[kHdMax];
// The number of valid entries in hd. hd_clear resets this count and leaves the old text in place,
// so nothing may read at or past it.
int nhd;

// ---- Small helpers

std::string word_of(const char *text, int n, int max) {
    // Words count from zero: in "newgroup comp.lang.c moderated" word 0 is the verb, 1 the group
    // and 2 the flag. A word that is too long is cut, not refused.
    std::string w = get_word(text, n);
    if (static_cast<int>(w.size()) > max) w.resize(max);
    return w;
}

std::string lower(std::string s) {
    // The cast matters: tolower is defined for unsigned char values and EOF, so a negative char
    // from 8-bit text would be undefined behaviour.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The reduced, lower-cased address of a header value.
std::string address_of(const char *value) {
    char buf[kBuf];
    ncpy(buf, value, kBuf - 1);
    fix_address(buf);
    return lower(buf);
}

// The sender: Sender, else From, reduced.
std::string sender_of(String article) {
    std::string s = get_ahead(article, "Sender:");
    if (s.empty()) s = get_ahead(article, "From:");
    return address_of(s.c_str());
}

// Offset of the body (after the first CR LF CR LF), -1 when there is none.
int body_start(String article) {
    const char *s = str_s(article);
    // Searches by length and not up to a terminator, so a NUL byte in the head does not hide the
    // body.
    const char *p = static_cast<const char *>(memmem(s, str_len(article), "\r\n\r\n", 4));
    return p ? static_cast<int>(p - s) + 4 : -1;
}

// A verb becomes part of a log file name: only the characters of a group name.
bool verb_ok(const char *verb) {
    // An empty verb is refused as well. A slash is outside the accepted characters, so the verb
    // cannot lead to another directory. The loop must stop before the terminator, because strchr
    // also finds a NUL.
    if (!*verb || strstr(verb, "..")) return false;
    for (const char *p = verb; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("._+-", *p)) return false;
    return true;
}

// Writes the bytes to a new file renamed over path.
bool write_whole(const std::string &path, const char *bytes, int len) {
    // The temporary file lies beside the target, so rename stays within one file system and
    // replaces the old file in one step: a reader sees the old contents or the new, not half of
    // either.
    std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(bytes, 1, len, f) == static_cast<size_t>(len);
    // fclose comes first in the expression so that it runs even after a short write. Its result
    // counts because buffered bytes may fail to reach the disk only at this point.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// ---- Signature words and action codes

// Takes ",pgp", "pgp," and a "verify-<key>" word out of the action. Returns
// whether a signature is wanted; key gets the required signer.
bool take_signature_words(std::string &act, std::string &key) {
    // Both words are four characters long, so one erase length fits: "doit,pgp" and "pgp,doit"
    // each become "doit".
    bool sig = false;
    for (const char *w : {",pgp", "pgp,"}) {
        size_t p = act.find(w);
        if (p != std::string::npos) {
            act.erase(p, 4);
            sig = true;
        }
    }
    // The word counts only at the start of the action or straight after a comma; the loop skips
    // any other occurrence.
    size_t p = act.find("verify-");
    while (p != std::string::npos && p > 0 && act[p - 1] != ',') p = act.find("verify-", p + 1);
    if (p == std::string::npos) return sig;
    // The word is removed with one comma. "doit,verify-news.key" gives key "news.key" and action
    // "doit"; "verify-abc,mail" gives "abc" and "mail". When nothing else is left, the action
    // becomes "doit".
    size_t end = act.find(',', p);
    key = act.substr(p + 7, end == std::string::npos ? std::string::npos : end - p - 7);
    if (end != std::string::npos) act.erase(p, end - p + 1);
    else if (p > 0) act.erase(p - 1);
    else act = "doit";
    return true;
}

// Turns the action into the level ctl_process compares: 0 invalid and 1 drop end without a log
// entry, 2 stops after the log, 3 after the log and mail, 4 and 5 go on to carry_out. The match is
// on the whole string, so take_signature_words has to run first. For code 4 the text is cut to
// "doit", which puts the entry in the same log file as code 5.
int action_code(std::string &act) {
    if (act == "doit") return 5;
    if (act == "mail,doit" || act == "doit,mail") {
        act = "doit";
        return 4;
    }
    if (act == "mail,log" || act == "log,mail" || act == "mail") return 3;
    if (act == "log") return 2;
    if (act == "drop") return 1;
    imsg("Invalid control.conf action (%.200s), must be one of drop,log,mail,doit, not a "
         "combination\n",
         act.c_str());
    return 0;
}

// The newsgroups-file description of a newgroup body, "" when none.
std::string newgroup_description(String article) {
    // Three things must follow one another: the marker line, the group name, and a tab after the
    // name. The text after that tab, at most 100 characters and cut at the line end, is the
    // description: "comp.x<tab>Talk about x" gives "Talk about x".
    const char *s = str_s(article);
    const char *mark = strstr(s, "For your newsgroups file:");
    if (!mark) return "";
    const char *name = strstr(mark, gname);
    const char *tab = name ? strchr(name, '\t') : nullptr;
    if (!tab) return "";
    std::string d(tab + 1, strnlen(tab + 1, 100));
    d.resize(strcspn(d.c_str(), "\r\n"));
    return d;
}

// ---- Carrying out

bool write_control_log(const char *control, const char *flag, const std::string &desc) {
    char name[kBuf];
    // One log file for each pair of verb and action, for example control_newgroup.doit. Both parts
    // end up in a file name, which is why the verb is checked before any message gets this far.
    lprintf(name, sizeof name, "control_%.200s.%.200s", thecmd, action.c_str());
    const char *path = file_log(name);
    FILE *f = fopen(path, "ae");
    // The false result makes ctl_process stop, so a message that could not be logged is neither
    // mailed nor carried out.
    if (!f) {
        imsg("Unable to write log file %.200s \n", path);
        return false;
    }
    fprintf(f, "# Received at %.200s\n", lib_email_date());
    // newgroup and rmgroup entries are written as vopalctl commands, so the administrator can run
    // a line of the log by hand. Other verbs leave just a comment line.
    if (strcmp(thecmd, "newgroup") == 0)
        fprintf(f, "vopalctl newgroup %.200s %.200s %.200s \"%.200s\"\n", gname, flag, from, desc.c_str());
    else if (strcmp(thecmd, "rmgroup") == 0)
        fprintf(f, "vopalctl %.100s # %.200s \n", control, from);
    else
        fprintf(f, "# Other  %.200s %.100s %.100s \n", action.c_str(), from, control);
    fclose(f);
    return true;
}

// Mails the article to the manager. For code 3, where nothing is carried out, the text ends with
// the command that would do the job by hand and the subject says so; for code 4 the article goes
// out without that addition.
void mail_manager(const char *control, String article, int code, const char *flag,
                  const std::string &desc) {
    // The lines are added to a copy, because carry_out still reads the article afterwards and
    // would otherwise take them for part of a checkgroups body.
    String text = str_new();
    str_copy(text, article);
    char subject[kBuf], line[kBuf * 2];
    lprintf(subject, sizeof subject, "Done: %.100s", control);
    if (code == 3) {
        str_addsn(text, "------------------------------------------------------\r\n");
        str_addsn(text, "If you choose to action this message use this command:\r\n");
        if (strcmp(thecmd, "newgroup") == 0)
            lprintf(line, sizeof line, "vopalctl newgroup %.200s %.200s %.200s \"%.200s\" \r\n", gname,
                    flag, from, desc.c_str());
        else if (strcmp(thecmd, "rmgroup") == 0)
            lprintf(line, sizeof line, "vopalctl rmgroup %.200s\r\n", gname);
        else if (strncmp(thecmd, "checkgroups", 11) == 0)
            lprintf(line, sizeof line, "vopalctl checkgroups filename\r\n");
        else
            lprintf(line, sizeof line, "(no equivalent command)\r\n");
        str_addsn(text, line);
        lprintf(subject, sizeof subject, "Logged only: %.100s", control);
    }
    std::string path = file_work("control.email");
    bool ok = write_whole(path, str_s(text), str_len(text));
    str_free(text);
    const char *to = config_get(C_MANAGER);
    if (!ok || !lib_mail_msg(to, subject, path.c_str()))
        imsg("Failed to send %.200s to %.200s \n", path.c_str(), to);
}

void mail_version(const char *to) {
    char subject[100];
    lprintf(subject, sizeof subject, "Version %s", kVersion);
    const char *path = file_config("version.file");
    if (!lib_mail_msg(to, subject, path)) imsg("Failed to send %.200s to %.200s \n", path, to);
}

// Does what the verb asks, after ctl_process has made all its checks; rmgroup relies on that,
// since the group is known to exist by then and group_find gives a valid number. A verb with no
// branch here changes nothing. group_write follows in all cases.
void carry_out(String article, const char *flag, const std::string &desc) {
    if (strcmp(thecmd, "rmgroup") == 0) {
        imsg("control: action=doit, rmgroup %.200s\n", gname);
        group_delete(group_find(gname));
    } else if (strcmp(thecmd, "newgroup") == 0) {
        imsg("control: action=doit, newgroup %.200s %.200s from %.200s\n", gname, flag, from);
        if (group_new(gname, from, flag, desc.c_str()) < 0)
            imsg("control: newgroup %.200s not created\n", gname);
    } else if (strcmp(thecmd, "version") == 0) {
        mail_version(from);
    } else if (strcmp(thecmd, "sendsys") == 0) {
        do_sendsys(from);
    } else if (strncmp(thecmd, "checkgroups", 11) == 0) {
        check_groups(article);
    }
    group_write();
}

// Takes the checkgroups example group from the first body word; false when
// the message has no body.
bool checkgroups_group(String article) {
    // Must run before the rules are read, because ctl_line matches their group patterns against
    // gname. A line that starts with a blank or is empty yields no word, so the loop moves on to
    // the next. A body without any usable word still returns true, with gname empty.
    int b = body_start(article);
    if (b < 0) {
        imsg("No body in checkgroups message\n");
        return false;
    }
    const char *s = str_s(article) + b, *end = str_s(article) + str_len(article);
    gname[0] = 0;
    while (s < end && !gname[0]) {
        size_t n = strcspn(s, " \t\r\n");
        // Leaves room for the terminator in the 600 bytes of gname.
        if (n > 598) n = 598;
        memcpy(gname, s, n);
        gname[n] = 0;
        const char *nl = static_cast<const char *>(memchr(s, '\n', end - s));
        s = nl ? nl + 1 : end;
    }
    strlwr(gname);
    imsg("Checkgroups example group {%.200s} \n", gname);
    return true;
}

// ---- Cancel helpers

// Cancels the copies named by a history line (at most 200 pairs); logs the
// first when log is set.
void cancel_pairs(const std::string &line, const char *mid, bool log) {
    // Counts the pairs walked, including those whose group is not carried here, so the limit of
    // 200 applies to the history line and not to the copies cancelled.
    int i = 0;
    bool logged = false;
    for (const char *name = hist_groupfirst(line.c_str()); name && i < kMaxPairs;
         name = hist_groupnext(), i++) {
        // The history walk keeps its own position: the number read here belongs to the name just
        // returned, and has to be fetched before hist_groupnext moves on.
        int num = hist_groupnextnum();
        int g = group_find(name);
        if (g < 0) continue;
        if (log && !logged) {
            inmsg("Cancel: %.80s:%d %.90s\n", name, num, mid);
            logged = true;
        }
        db_cancel_fast(g, num, cfrom, i == 0 ? 0 : 1);
    }
}

int path_parts(String article) {
    // Each server an article passes puts its name in front of the Path header, so the number of
    // parts tells how far it has come: "news.example.org!poster" has two. ctl_cancel uses this to
    // recognise local cancels.
    char path[kBuf * 4];
    ncpy(path, get_ahead(article, "Path:"), sizeof path - 1);
    char *parts[105];
    return token_split(path, parts, " \t,;:!@", 99 + 5);  // at most 99 parts
}

// ---- checkgroups walk

struct Checkgroups {
    // Null when check.log cannot be opened. The walk goes on regardless, so each write to it is
    // guarded.
    FILE *log = nullptr;
    // Set once something has gone to the log; check_groups mails the log only then.
    bool wrote = false;
    // A comma-separated list that grows during the walk, such as "comp.*,news.*". trim removes
    // unlisted groups from all the hierarchies in it, so whatever widens this list widens what may
    // be deleted.
    std::string hier;   // hierarchy pattern
    std::string group;  // example group
    int deleted = 0, added = 0, duds = 0;
    // Indexed by group number; 1 marks a group that the message lists, which trim must leave
    // alone.
    std::vector<unsigned char> trim_ok;

    // Reports to the message log and to check.log alike. The format attribute counts the hidden
    // object pointer as argument 1, so the format is argument 2 and the values start at 3.
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char text[kBuf * 2];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        // The finished text goes through "%s" because it may hold percent signs from the article,
        // which must not be read as a format again.
        imsg("%s", text);
        if (log) {
            fputs(text, log);
            wrote = true;
        }
    }
    void derive_hier(bool write) {
        // Takes the part before the first dot: "comp.lang.c" gives "comp.*".
        std::string first = group.substr(0, group.find('.'));
        hier = lower(first + ".*");
        char text[kBuf];
        lprintf(text, sizeof text, "control: Check groups for {%.200s} \n", hier.c_str());
        imsg("%s", text);
        if (write && log) {
            fputs(text, log);
            wrote = true;
        }
    }
    void line(char *text, int lineno);
    void trim(int n);
};

void Checkgroups::line(char *text, int lineno) {
    // A line that begins with a blank is not a group entry and is passed over without counting as
    // a dud.
    if (text[0] == ' ' || text[0] == '\t') return;
    if (strlen(text) < 2) {
        say("Found blank line %d, continuing\n", lineno);
        return;
    }
    std::string l = text;
    size_t sep = l.find('\t');
    // The usual line is name, tab, description. Without a tab the first space divides it; without
    // either, a default description is added, so "comp.x" is handled as "comp.x<tab>No
    // Description".
    if (sep == std::string::npos) {
        imsg("Faulty line, no tab (%.200s) trying space\n", text);
        sep = l.find(' ');
        if (sep == std::string::npos) {
            imsg("No space found either\n");
            say("Line with no tab or space after group name (%.200s)\n", text);
            l += "\tNo Description";
            sep = l.find('\t');
        }
    }
    std::string name = l.substr(0, sep);
    // Skips further tabs and spaces, since lists often line up their descriptions with several
    // tabs.
    size_t d = l.find_first_not_of(" \t", sep + 1);
    std::string desc = d == std::string::npos ? "" : l.substr(d, kFieldMax);
    if (desc.empty()) {
        imsg("No group description (%.200s)n", text);
        say("No group description (%.200s)\n", text);
        desc = "No Description";
    }
    // With a line such as "comp.x <tab>Text" the part before the tab still ends in a space, which
    // would make it a different name.
    name.resize(strcspn(name.c_str(), " "));
    desc.resize(strcspn(desc.c_str(), "\r\n"));
    if (name.size() >= 101 || name.size() < 2) {
        duds++;
        return;
    }
    if (group.empty()) group = lower(name);
    // This tests the example group, not the name on the current line. Once an example with a dot
    // has been kept, the test no longer fires.
    if (group.find('.') == std::string::npos) {
        say("No full stop in group name, probably faulty line (%.200s)\n", group.c_str());
        duds++;
        group.clear();  // the next line may give a proper example
        return;
    }
    if (hier.empty()) derive_hier(true);
    std::string lc = lower(name);
    // A dotted name outside the known hierarchies adds its own: with "comp.*" and "news.groups"
    // the list becomes "comp.*,news.*". Once the list is longer than 200 characters, such a line
    // is ignored without counting as a dud. The mask below still limits what is created, and trim
    // applies it again before deleting.
    if (!group_match(hier.c_str(), lc.c_str())) {
        if (lc.find('.') != std::string::npos && lc.size() >= 3) {
            if (hier.size() > 200) return;
            hier += "," + lc.substr(0, lc.find('.')) + ".*";
        } else {
            say("Not part of tree (%.200s) (%.200s)\n", hier.c_str(), name.c_str());
            duds++;
            return;
        }
    }
    if (!check_mask[0]) strcpy(check_mask, "*");
    if (!group_match(check_mask, lc.c_str())) {
        say("Not part of mask in control.conf (%.200s) (%.200s)\n", check_mask, name.c_str());
        return;
    }
    int g = group_find(name.c_str());
    dmsg("control: Trim check {%.200s} %d\n", name.c_str(), g);
    // A deleted group that is listed again goes through group_new like an unknown one.
    if (g < 0 || group_isdeleted(g)) {
        const char *flag = "y";
        if (desc.find("Moderated") != std::string::npos || desc.find("moderated") != std::string::npos)
            flag = "m";
        // Has to come after the test for "moderated", because "unmoderated" contains that word and
        // would otherwise be taken as "m".
        if (desc.find("unmoderated") != std::string::npos) flag = "y";
        say("Newgroup %.200s %.200s\n", name.c_str(), flag);
        g = group_new(name.c_str(), "checkgroups", flag, desc.c_str());
        added++;
    }
    // A group created again in its old slot is listed too: it must not be trimmed.
    if (g >= 0 && g < static_cast<int>(trim_ok.size())) trim_ok[g] = 1;
}

void Checkgroups::trim(int n) {
    // n is the number of groups before the walk, so groups the walk has appended after them are
    // not looked at.
    for (int g = 0; g < n; g++) {
        if (trim_ok[g] || !group_name(g)[0]) continue;
        // A removed (hidden) group keeps its slot but is no longer found by name.
        if (group_find(group_name(g)) != g) continue;
        std::string lc = group_namelc(g);
        // Both patterns must match before a group is removed: it has to lie in a hierarchy the
        // message lists and within the mask the rule allows.
        if (!group_match(hier.c_str(), lc.c_str()) || !group_match(check_mask, lc.c_str())) {
            dmsg("control: Leaving group %.200s as it doesn't match {%.200s} \n", lc.c_str(), hier.c_str());
            continue;
        }
        if (!group_isdeleted(g)) {
            char text[kBuf];
            lprintf(text, sizeof text, "rmgroup %.200s\n", group_name(g));
            wmsg("%s", text);
            if (log) {
                fputs(text, log);
                wrote = true;
            }
            deleted++;
        }
        // Reached for groups already marked deleted as well; for those, just the log line and the
        // count are left out.
        group_setlife(g, 0);
        group_setcached(g, 0);
        group_delete(g);
    }
}

// ---- pgp run

// The environment of the checker: the server's, with its language, key ring
// and time zone set.
std::vector<std::string> pgp_env() {
    std::vector<std::string> env;
    // The three variables are left out of the copy so that each occurs at most once; with
    // duplicates it would be up to the checker which value it saw.
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, "LANGUAGE=", 9) && strncmp(*e, "PGPPATH=", 8) && strncmp(*e, "TZ=", 3))
            env.emplace_back(*e);
    // pgp_verdict looks for English phrases, so the checker must not answer in the server's own
    // language.
    env.emplace_back("LANGUAGE=en");
    char buf[300];
    // Without this setting the checker gets no PGPPATH at all, since the inherited one was left
    // out above.
    if (*config_get(C_PGPPATH)) {
        lprintf(buf, sizeof buf, "PGPPATH=%.200s", config_get(C_PGPPATH));
        env.emplace_back(buf);
    }
    lprintf(buf, sizeof buf, "TZ=%.200s", *config_get(C_PGPTZ) ? config_get(C_PGPTZ) : "gmt");
    env.emplace_back(buf);
    return env;
}

// Runs the checker: input on its standard input, output to nul, messages to
// out. false when it could not be started.
bool run_pgp(const std::string &input, const std::string &out, const std::string &nul) {
    std::string prog = *config_get(C_PGP) ? config_get(C_PGP) : "pgp";
    std::string opts = *config_get(C_PGP_OPTIONS) ? config_get(C_PGP_OPTIONS) : "-f";
    char cmd[kBuf];
    // This text is for the messages alone. The program is started from the argument list built
    // below, so the redirections shown here are done by the file actions.
    lprintf(cmd, sizeof cmd, "%.200s %.200s < %.200s 2>%.200s >%.200s", prog.c_str(), opts.c_str(),
            input.c_str(), out.c_str(), nul.c_str());
    imsg("lib: Attempting pgp command {%.200s}\n", cmd);
    // Program and options are split at blanks without any quoting, so a program path or a single
    // option that contains a space comes apart.
    std::vector<std::string> words;
    for (const std::string &part : {prog, opts}) {
        char copy[kBuf];
        ncpy(copy, part.c_str(), kBuf - 1);
        char *save = nullptr;
        for (char *w = strtok_r(copy, " \t", &save); w; w = strtok_r(nullptr, " \t", &save))
            words.emplace_back(w);
    }
    // These pointers lead into words, as those in envp lead into envs. Neither vector may change
    // until the program has been started.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = pgp_env();
    std::vector<char *> envp;
    for (std::string &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, nul.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Closes everything above the three standard descriptors in the child, so the checker inherits
    // none of the server's sockets or files.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    spawn_attr_clean(&attr);
    pid_t pid = -1;
    // Settings that hold nothing but blanks leave no words, and argv[0] would be null; that case
    // is treated as a program that was not found.
    int err = words.empty() ? ENOENT : posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        imsg("lib: popen failed for cmd {%.200s} \n", cmd);
        return false;
    }
    // The server waits for the verdict, but never longer than the limit.
    long long deadline = lib_mono_ns() + kPgpSeconds * 1000000000LL;
    for (;;) {
        int st;
        // waitpid returns 0 while the checker is still running. Its own number, or an error other
        // than an interruption, ends the wait. The exit status is not looked at, since the verdict
        // comes from the messages.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (lib_mono_ns() > deadline) {
            kill(pid, SIGKILL);
            // This second wait blocks until the killed child is collected, so that no zombie
            // process is left. The function still returns true, and the caller judges by whatever
            // messages were written.
            waitpid(pid, &st, 0);
            emsg("pgp: checker ran longer than %d seconds, killed\n", kPgpSeconds);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the checker's messages for its verdict: 1 good (by the signer when
// one is wanted), 0 bad, -1 none found.
int pgp_verdict(FILE *f, const std::string &signer) {
    // Without a wanted signer any good signature will do, so the flag starts as true. Otherwise
    // the signer has to appear on the verdict line or on one before it, because reading stops at
    // the first verdict.
    bool seen = signer.empty();
    char line[600];
    while (fgets(line, 591, f)) {
        // Makes the comparison independent of case; pgp_verify has already put the signer in lower
        // case.
        strlwr(line);
        if (!signer.empty() && strstr(line, signer.c_str())) seen = true;
        if (strstr(line, "file is signed") || strstr(line, "good signature")) {
            imsg("pgp: %.200s", line);
            return seen ? 1 : 0;
        }
        if (strstr(line, "bad signature")) {
            emsg("pgp: %.200s", line);
            return 0;
        }
        dmsg("pgp: %.200s", line);
    }
    return -1;
}
}  // namespace

// ---- Control messages ----------------------------------------------------------------

int ctl_process(const char *control, String article) {
    // Lower case is needed because ctl_line does the same to the rules and then compares the verbs
    // exactly.
    std::string verb = lower(word_of(control, 0, kVerbMax));
    ncpy(thecmd, verb.c_str(), kVerbMax);
    if (strchr(thecmd, '<') || !verb_ok(thecmd)) {
        imsg("control: Dropping dud control message %.100s\n", control);
        return 0;
    }
    dmsg("control: Control message {%.100s} \n", control);
    // Cancels leave before control.conf is read; the settings tested in ctl_cancel govern them
    // instead.
    if (strncmp(thecmd, "cancel", 6) == 0) return ctl_cancel(control, article);

    ncpy(from, sender_of(article).c_str(), kBuf - 1);
    ncpy(gname, lower(word_of(control, 1, kGroupMax)).c_str(), kBuf - 1);
    if (strncmp(thecmd, "checkgroups", 11) == 0 && !checkgroups_group(article)) return 0;

    // With no matching rule the message is logged and mailed to the manager but not carried out,
    // as "mail" means code 3. The mask is cleared so that the one from an earlier message does not
    // carry over.
    action = "mail";
    check_mask[0] = 0;
    Sary lines = s_alloc();
    s_read(lines, file_config("control.conf"));
    // Every line is tried and each match overwrites the action, so the last matching rule wins:
    // general rules belong at the top of control.conf and exceptions below them.
    for (int i = 0; i < lines->len; i++) ctl_line(lines->ary[i]);
    s_free(lines);

    std::string key;
    bool sig = take_signature_words(action, key);
    int code = action_code(action);
    imsg("Applying rule (%.200s) (%.200s) (%.200s) (%.200s) %d\n", thecmd, from, gname, action.c_str(),
         code);
    // An empty key accepts any good signature. After a failed check nothing is logged to the
    // control log, mailed or carried out.
    if (sig && !pgp_verify(article, key.c_str())) return 1;

    bool isnew = strcmp(thecmd, "newgroup") == 0, isrm = strcmp(thecmd, "rmgroup") == 0;
    int g = group_find(gname);
    if (isrm && g < 0) {
        imsg("control: dropping rmgroup for non existent group (%.200s)\n", gname);
        return 1;
    }
    if (isrm && group_isdeleted(g)) {
        imsg("control: dropping rmgroup for deleted group (%.200s)\n", gname);
        return 1;
    }
    if (isnew || isrm) {
        char approved[kBuf];
        ncpy(approved, get_ahead(article, "Approved:"), kBuf - 1);
        fix_address(approved);
        if (!approved[0]) {
            wmsg("control: Rejecting un-approved posting\n");
            return 1;
        }
    }
    // Ends here for "drop" and for an action that action_code did not recognise.
    if (code <= 1) return 1;

    std::string desc = isnew ? newgroup_description(article) : "";
    std::string third = word_of(control, 2, kGroupMax);
    const char *flag = "y";
    if (third.find("moderated") != std::string::npos) flag = "m";
    // The order matters: "unmoderated" contains "moderated", so this test must be able to undo the
    // one before.
    if (third.find("unmoderated") != std::string::npos) flag = "y";
    // For a live group, newgroup is useful only as a change of moderation. "y" for an unmoderated
    // group or "m" for a moderated one ends here; the other two combinations go on.
    if (isnew && g >= 0 && !group_isdeleted(g)) {
        bool ismod = group_ismod(g);
        if (flag[0] == 'y' && !ismod) {
            imsg("control: ignoring newgroup %.200s y, as it already exists\n", gname);
            return 1;
        }
        if (flag[0] == 'm' && ismod) {
            imsg("control: ignoring newgroup %.200s m, as it already exists\n", gname);
            return 1;
        }
    }
    // The log entry comes before mail and action, so anything carried out has left a trace first.
    if (!write_control_log(control, flag, desc)) return 1;
    if (code == 2) return 1;
    if (code == 3 || code == 4) mail_manager(control, article, code, flag, desc);
    if (code == 3) return 1;
    carry_out(article, flag, desc);
    return 1;
}

// Applies one rule of the form verb:sender:groups:action. For example,
// "newgroup:*@example.org:comp.*|news.*:doit" lets that domain create groups in two hierarchies. A
// rule that fits sets the action and, for checkgroups, the mask; any other leaves both as they
// were.
void ctl_line(const char *line) {
    char copy[kBuf * 3];
    ncpy(copy, line, sizeof copy - 1);
    strlwr(copy);
    char *f[5] = {};
    int n = 0;
    char *save = nullptr;
    // strtok_r treats neighbouring separators as one, so an empty field disappears and those after
    // it move up. A line left with fewer than four fields is ignored.
    for (char *w = strtok_r(copy, ":\r\n", &save); w && n < 4; w = strtok_r(nullptr, ":\r\n", &save))
        f[n++] = w;
    if (n < 4 || f[0][0] == '#') return;
    std::string verb = std::string(f[0]).substr(0, 90), who = std::string(f[1]).substr(0, kFieldMax),
                groups = std::string(f[2]).substr(0, kFieldMax), act = std::string(f[3]).substr(0, kFieldMax);
    // Rules separate group patterns with a bar, while the group matcher is given comma lists
    // throughout this code.
    for (char &c : groups)
        if (c == '|') c = ',';
    // The groups field counts for these three verbs alone. For a rule with another verb, "all"
    // included, it does not decide the match.
    bool grouped = verb == "newgroup" || verb == "rmgroup" || verb == "checkgroups";
    if (grouped && !group_match(groups.c_str(), gname)) {
        dmsg("controlx: Group didn't match {%.200s} {%.200s} \n", gname, groups.c_str());
        return;
    }
    if (!match_wild(who.c_str(), from)) {
        dmsg("controlx: from didn't match {%.200s} {%.200s} \n", who.c_str(), from);
        return;
    }
    if (verb != "all" && verb != thecmd) {
        dmsg("controlx: Command didn't match {%.200s} {%.200s} \n", thecmd, verb.c_str());
        return;
    }
    action = act;
    if (strncmp(thecmd, "checkgroups", 11) == 0) {
        // The groups field has a second use here: it becomes the limit on what check_groups may
        // create or delete.
        ncpy(check_mask, groups.c_str(), kFieldMax);
        dmsg("controlx: Matched {%.200s} {%.200s} {%.200s} \n", thecmd, verb.c_str(), gname);
    }
}

int ctl_cancel(const char *control, String article) {
    // Both settings leave the target article untouched; they differ in the result handed to the
    // caller, 0 here and 1 for the next.
    if (config_true(C_CANCEL_REJECT)) return 0;
    if (config_true(C_CANCEL_DISABLE)) return 1;
    std::string value(control, strnlen(control, kFieldMax));
    size_t lt = value.find('<');
    // Splits an id that runs into the word before it: "cancel<a@b>" becomes "cancel <a@b>", so
    // that the id can be read as word 1.
    if (lt != std::string::npos && lt > 0 && value[lt - 1] != ' ' && value[lt - 1] != '\t') {
        imsg("Inserting space in control message\n");
        value.insert(lt, " ");
    }
    std::string mid = word_of(value.c_str(), 1, kGroupMax);
    if (mid.size() < 3) {
        dmsg("control: Message id short {%.100s}\n", mid.c_str());
        return 0;
    }
    if (mid[0] != '<') {
        dmsg("control: Message doesn't start with a < {%.200s} \n", mid.c_str());
        return 0;
    }
    const char *found = hist_exists(mid.c_str());
    if (!found) {
        dmsg("control: cancel for unknown message accepted (%.100s)\n", mid.c_str());
        // Remembered, so that the article is refused should it arrive later.
        hist_add(mid.c_str(), "1-Jan-95 1:01:01 GMT", "", "");
        return 0;
    }
    std::string line = found;  // the reader buffer is reused by the next look-up
    // Has to be set before cancel_pairs, which passes it on with each copy it cancels.
    ncpy(cfrom, sender_of(article).c_str(), kBuf - 1);
    std::string author = address_of(get_ahead(article, "From:"));
    const char *users = config_get(C_CANCEL_USERS);
    // An empty setting lets anyone cancel. Otherwise it is enough that either the sender or the
    // From address matches.
    if (*users && !match_wild(users, cfrom) && !match_wild(users, author.c_str())) {
        imsg("cancel: Cancels only allowed from {%.200s} {%.200s} (%.200s)\n", users, cfrom,
             author.c_str());
        return 0;
    }
    // The host comparison applies just when the hook is set and reports a posting; the pointer is
    // tested before the call.
    if (config_true(C_CANCEL_VERIFY_HOST) && ctl_hooks().feed_ispost && ctl_hooks().feed_ispost()) {
        char reason[kBuf];
        if (!cancel_original_matches(mid.c_str(), article, reason)) {
            emsg("local_cancel: %.200s\n", reason);
            msg_reject("%s", reason);
            msg_show(reason);
            return 0;
        }
    }
    cancel_pairs(line, mid.c_str(), true);
    int parts = path_parts(article);
    // The cancel has been done by now, so this setting affects just the result: 0 when the Path
    // has more than two parts, 1 for a shorter one. The readers are not told on this branch.
    if (config_true(C_CANCEL_REJECT_AFTER)) {
        if (parts > 2) return 0;
        imsg("Looks like a local control message so not rejecting after actioning\n");
        return 1;
    }
    // A longer path means the cancel came from elsewhere, and the steps for a local one below are
    // left out.
    if (parts > 3) return 1;
    imsg("Probably a local cancel, so telling slaves\n");
    db_clear_cache("ctl_cancel");
    db_cancel_start();
    slave_flush_ask();  // the readers drop their caches once they see it; nothing waits
    slave_flush(0);
    return 1;
}

// Compares the posting host of the cancel with that of the original. Returns 1 when they agree;
// otherwise it returns 0 and fills reason, which must have room for 600 bytes. When the result is
// 1, reason is left unset.
int cancel_original_matches(const char *mid, String cancel, char *reason) {
    int g = -1, num = 0;
    // g and num hold a position only if hist_find succeeds, so the head is fetched on that
    // condition.
    String head = hist_find(mid, &g, &num) ? item_head(g, num) : nullptr;
    if (!head) {
        lprintf(reason, kBuf, "Original item not found {%.200s} \r\n", mid);
        return 0;
    }
    std::string orig = get_ahead(head, "NNTP-Posting-Host:");
    std::string mine = get_ahead(cancel, "NNTP-Posting-Host:");
    if (mine != orig) {
        lprintf(reason, kBuf, "Posting host doesn't match {%.200s} {%.200s] \r\n", mine.c_str(), orig.c_str());
        return 0;
    }
    return 1;
}

int item_super(const char *mid) {
    const char *found = hist_exists(mid);
    // Passing found makes a temporary string, so the walk works on a copy that later history
    // look-ups cannot overwrite.
    if (found) cancel_pairs(found, mid, false);
    return 1;
}

// ---- checkgroups, sendsys ---------------------------------------------------------------

int check_groups(String article) {
    Checkgroups cg;
    // Taken before the walk adds groups; trim uses it to stay with those that existed at the
    // start.
    int n = group_n();
    cg.log = fopen(file_log("check.log"), "we");
    imsg("checkgroups processing\n");
    cg.group = "";
    // Sized for the larger of the two numbers, so that trim can index every old group and groups
    // added during the walk find a place up to max_groups.
    cg.trim_ok.assign(max_groups > n ? max_groups : n, 0);
    int b = body_start(article);
    if (b < 0) {
        emsg("No body in checkgroups message, Add a dummy header and blank line\n");
    } else {
        dmsg("control: Upto %d\n", b);
        const char *s = str_s(article), *end = s + str_len(article);
        const char *p = s + b;
        for (int lineno = 1; p < end && lineno <= max_groups; lineno++) {
            // With a limit of 30 the walk ends once 31 faulty lines have been counted. This keeps
            // a signature or other text after the list from being read as groups without end.
            if (cg.duds > kDudMax) {
                cg.say("Found more than %d dud lines in checkgroups, assuming we are at the end of "
                       "the message, line %d\n",
                       cg.duds, lineno);
                break;
            }
            const char *eol = static_cast<const char *>(memmem(p, end - p, "\r\n", 2));
            if (!eol) break;  // a last line without CR LF ends the walk
            char text[301];
            // A long line is cut to 300 characters to fit the buffer, but p moves on from the real
            // line end, so the rest is not taken for another line.
            int len = static_cast<int>(eol - p) > 300 ? 300 : static_cast<int>(eol - p);
            memcpy(text, p, len);
            text[len] = 0;
            p = eol + 2;
            cg.line(text, lineno);
        }
    }
    if (cg.hier.empty() && !cg.group.empty()) cg.derive_hier(false);
    // Without a single usable line there is no hierarchy, and nothing is deleted; an empty or
    // garbled message therefore cannot remove groups.
    if (!cg.hier.empty()) cg.trim(n);
    cg.say("checkgroups completed, %d groups deleted, %d groups added \n", cg.deleted, cg.added);
    // Closed before mailing, because the last lines may still be in the buffer and would be
    // missing from the mail.
    if (cg.log) fclose(cg.log);
    if (cg.wrote && config_true(C_CHECKGROUPS_EMAIL))
        lib_mail_msg(config_get(C_MANAGER), "Checkgroups Log", file_log("check.log"));
    return 1;
}

void check_groups_any() { strcpy(check_mask, "*"); }

void do_sendsys(const char *address) {
    std::string path = file_work("sys.tmp");
    if (ctl_hooks().feeds_write_sys) ctl_hooks().feeds_write_sys(path.c_str());
    lib_mail_msg(address, "Response to your sendsys request", path.c_str());
}

// Reduces text in place to its first word with an "@" that does not begin with "(". The result is
// part of the original, so it fits the same buffer. Just the first 199 characters are searched; if
// they hold no address, text stays as it was.
char *fix_address(char *text) {
    char copy[200];
    ncpy(copy, text, 199);
    const char *seps = " \t\n<>";
    char *save = nullptr;
    for (char *w = strtok_r(copy, seps, &save); w; w = strtok_r(nullptr, seps, &save)) {
        seps = " \t\n<>()";
        if (w[0] != '(' && strchr(w, '@')) {
            memmove(text, w, strlen(w) + 1);
            return text;
        }
    }
    dmsg("control: Invalid address {%.200s} \n", text);
    return text;
}

// ---- Signature check ------------------------------------------------------------------

int pgp_verify(String article, const char *signer) {
    std::string nul = file_work("pgp.nul"), out = file_work("pgp.out"), input;
    std::string want = lower(std::string(signer ? signer : "").substr(0, 200));
    // Removes the messages of an earlier run, so that an old verdict cannot be read as the answer
    // for this article.
    unlink(out.c_str());
    // A String without a line end is the name of a file to check (NoCeM).
    bool is_file = str_len(article) > 0 && !memchr(str_s(article), '\n', str_len(article));
    if (is_file) {
        input = str_s(article);
    } else {
        if (!pgp_write(article)) return 0;
        input = file_work("pgp.in");
    }
    // Keeps the input as it was received, so that a failed check can be repeated with vopalctl
    // pgp_test.
    std::string tst = file_work("pgp.tst");
    if (!write_whole(tst, str_s(article), str_len(article))) imsg("pgp: could not write %.200s\n", tst.c_str());
    if (!run_pgp(input, out, nul)) return 0;
    FILE *f = fopen(out.c_str(), "re");
    if (!f) {
        imsg("pgp: Could not open {%.200s}, is pgp installed, and have you defined PGPPATH in "
             "vopal.conf?\n",
             out.c_str());
        return 0;
    }
    int verdict = pgp_verdict(f, want);
    // No recognisable verdict counts as a failed check. The checker's messages are read a second
    // time, to show the administrator what went wrong.
    if (verdict < 0) {
        imsg("Fix problem then use vopalctl pgp_test to retry, stored (%.200s)\n", tst.c_str());
        imsg("pgp: Could not find status in file {%.200s}, is pgp installed?\n", out.c_str());
        rewind(f);
        char line[600];
        while (fgets(line, 591, f)) imsg("pgp: status: %.200s", line);
    }
    fclose(f);
    return verdict > 0 ? 1 : 0;
}

void hd_clear() { nhd = 0; }

// Stores one header line for hd_find. Lines without a colon, with nothing after it, or with a name
// over 30 characters are skipped, as is everything once the table is full; a long value is cut.
void hd_add(const char *line) {
    const char *colon = strchr(line, ':');
    if (!colon || nhd >= kHdMax) return;
    int nlen = static_cast<int>(colon - line);
    if (nlen > kHdName || !colon[1]) return;
    Hd &h = hd[nhd++];
    memcpy(h.name, line, nlen);
    h.name[nlen] = 0;
    // Skips the colon and one space, so "From: a@b" gives "a@b" and further spaces stay in the
    // value. If just one character follows the colon, the value is empty.
    const char *v = colon[1] && colon[2] ? colon + 2 : colon + 1 + strlen(colon + 1);
    ncpy(h.value, v, kHdValue);
}

// The name must match in case too. Of repeated headers the first is returned, and an absent one
// gives "", so pgp_write still outputs a line for it.
const char *hd_find(const char *name) {
    for (int i = 0; i < nhd; i++)
        if (strcmp(hd[i].name, name) == 0) return hd[i].value;
    return "";
}

// Rebuilds in pgp.in the text the sender signed: the headers named in X-PGP-Sig, then the body,
// then the signature itself. The order and the text have to agree with what was signed, or the
// check fails. Returns 0 when the signature header, its version or its header list is missing, or
// when the file cannot be written.
int pgp_write(String article) {
    hd_clear();
    const char *s = str_s(article), *end = s + str_len(article), *p = s;
    std::string sig, sigvalue;
    bool have_sig = false, in_sig = false;
    // Stays at the end, meaning no body, unless an empty line is found.
    const char *body = end;
    char line[600];
    while (p < end) {
        const char *eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n') eol++;
        int len = static_cast<int>(eol - p);
        if (len > 596) len = 400;
        memcpy(line, p, len);
        line[len] = 0;
        // Accepts CR LF as well as a CR or LF alone as the line end.
        const char *next = eol < end && *eol == '\r' ? eol + 1 : eol;
        if (next < end && *next == '\n') next++;
        if (len == 0 && eol == p) {  // the empty line ends the head
            // Points at the empty line itself, not past it, so the copy of the body starts with
            // the blank line that separates it from the headers.
            body = p;
            break;
        }
        p = next;
        if (line[0] == ' ' || line[0] == '\t') {
            // Continuation lines matter for the signature header alone, where they carry the
            // signature text; those of other headers are not added to their values.
            if (!in_sig) continue;
            sig += line;
            if (static_cast<int>(sig.size()) > kSigMax) break;
            continue;
        }
        in_sig = false;
        hd_add(line);
        if (strncasecmp(line, "X-PGP-Sig:", 10) == 0) {
            // Skips the 11 characters of the name, colon and space. What remains is the version
            // word followed by the comma-separated list of signed headers.
            sigvalue = std::string(line + (len > 11 ? 11 : len)).substr(0, kFieldMax);
            have_sig = in_sig = true;
        }
    }
    if (!have_sig) {
        imsg("pgp: No PGP signature present in control message, rejecting\n");
        return 0;
    }
    std::string version = word_of(sigvalue.c_str(), 0, 200), headers = word_of(sigvalue.c_str(), 1, 400);
    if (version.empty()) {
        imsg("pgp: No PGP Version present in control message, rejecting\n");
        return 0;
    }
    if (headers.empty()) {
        imsg("pgp: No PGP Headers present in control message, rejecting\n");
        return 0;
    }
    std::string in = file_work("pgp.in");
    FILE *f = fopen(in.c_str(), "we");
    if (!f) {
        imsg("pgp: Authentication failed, could not write %.200s\n", in.c_str());
        return 0;
    }
    fprintf(f, "-----BEGIN PGP SIGNED MESSAGE-----\n\n");
    fprintf(f, "X-Signed-Headers: %.200s\n", headers.c_str());
    char names[kFieldMax + 1];
    ncpy(names, headers.c_str(), kFieldMax);
    char *save = nullptr;
    for (char *w = strtok_r(names, ", ", &save); w; w = strtok_r(nullptr, ", ", &save))
        fprintf(f, "%.200s: %.200s\n", w, hd_find(w));
    // The body from the empty line that ends the head, dash-escaped.
    for (const char *q = body; q < end;) {
        const char *eol = q;
        while (eol < end && *eol != '\r' && *eol != '\n') eol++;
        std::string l(q, eol - q);
        // The signed-message format demands that a line starting with a dash be written with "- "
        // in front, since it could otherwise pass for a marker line. The checker takes the prefix
        // off again.
        fprintf(f, "%s%.200s\n", l[0] == '-' ? "- " : "", l.c_str());
        q = eol < end && *eol == '\r' ? eol + 1 : eol;
        if (q < end && *q == '\n') q++;
        if (q == eol) q++;
    }
    fprintf(f, "\n-----BEGIN PGP SIGNATURE-----\n");
    fprintf(f, "Version: %.200s\n\n", version.c_str());
    size_t start = 0;
    // The continuation lines were joined with their leading tabs, which now mark where to split:
    // "<tab>abc<tab>def" gives an empty piece, which is skipped, then "abc" and "def" on lines of
    // their own.
    while (start <= sig.size()) {
        size_t tab = sig.find('\t', start);
        std::string piece = sig.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (!piece.empty()) fprintf(f, "%s\n", piece.c_str());
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    fprintf(f, "-----END PGP SIGNATURE-----\n");
    // A full disk may show up only when the buffer is written out here, and a cut-off file must
    // not go to the checker.
    bool ok = fclose(f) == 0;
    if (!ok) imsg("pgp: Authentication failed, could not write %.200s\n", in.c_str());
    return ok ? 1 : 0;
}
