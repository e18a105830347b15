// vrobot.cpp: the mail-to-news robot (vrobot.h).
//
// Files in the -dir directory: upto.cnt (one line, the last number used for a
// news_ or fail_ file; rewritten through upto.cnt.new and a rename),
// news_N.itm (an article in transfer form for vposter), fail_N.dud (a mail
// refused or not stored), G.log (the log; G the group with ".", "+", "-" and
// "/" as "_", or anygroup with -any).
//
// Robots run by the mail system at once take their numbers under a lock on
// the directory (flock), each creating its news_N.itm.new exclusively; the
// article is linked to its name only when whole and on disk, and link()
// never replaces a file: vposter never posts half an article and no two
// mails share a number. Success is logged only once the file is in place;
// a mail in no file ends the run with EX_TEMPFAIL, so the mail system keeps
// it.
//
// Nothing from outside reaches a header line with a CR or LF: the mail is
// split into lines at every CR and LF, and the values from the environment
// and the command line are cut at their first line end.
#include "tools/vrobot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr size_t kRefsMax = 400;        // fixed: characters of joined References
constexpr size_t kGatewayLook = 200;    // fixed: characters of X-Gateway-From searched
constexpr size_t kHeaderNames = 1000;   // fixed: distinct header names remembered
constexpr int kNumberTries = 100000;    // numbers tried past files already there
constexpr int kTempFail = 75;           // EX_TEMPFAIL: the mail system keeps the mail for a later try
constexpr const char *kDefaultSubject = "(No Subject)";
constexpr const char *kNoFrom = "add_from_switch_to_vrobot";

std::string log_path;

std::string one_line(const char *s) { return s ? std::string(s, strcspn(s, "\r\n")) : ""; }

bool begins_nc(const std::string &l, const char *name) { return strncasecmp(l.c_str(), name, strlen(name)) == 0; }

bool contains_nc(const std::string &hay, const std::string &needle) {
    if (needle.empty()) return false;
    return strcasestr(hay.c_str(), needle.c_str()) != nullptr;
}

std::string after(const std::string &l, size_t n) {
    std::string v = l.size() > n ? l.substr(n) : "";
    size_t b = v.find_first_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b);
}

// The first word of a message-id text: blanks, "<", ">", CR, LF, tab and
// the double quote separate words.
std::string first_word(const std::string &v) {
    const char *sep = " <>\r\n\t\"";
    size_t b = v.find_first_not_of(sep);
    if (b == std::string::npos) return "";
    size_t e = v.find_first_of(sep, b);
    return v.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// A header line's name, up to its colon (or to the blank of "From ").
std::string header_name(const std::string &l) {
    size_t e = l.find_first_of(": \t");
    return l.substr(0, e);
}

int read_number(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return 0;
    int n = 0;
    if (fscanf(f, "%d", &n) != 1) n = 0;
    fclose(f);
    return n < 0 ? 0 : n;
}

// Rewrites upto.cnt through upto.cnt.new; the caller holds the directory
// lock, so a .new found there is a crashed run's and is removed first.
void write_number(const std::string &path, int n) {
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        if (fd >= 0) close(fd);
        vrobot_log("Couldn't create %s\n", tmp.c_str());
        return;
    }
    fprintf(f, "%d\n", n);
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        vrobot_log("Couldn't create %s\n", path.c_str());
        unlink(tmp.c_str());
    }
}

// The whole text into fd, on disk before it is closed; false on any failure.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size() && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// The mail system runs robots at once: the directory is locked while a
// number is taken. Released when the descriptor closes. -1 when the
// directory cannot be opened; a file system without locks gets no lock
// (exclusive creation still keeps two robots apart).
int lock_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fd;
}

// Takes the next free number after upto.cnt for "prefix N suffix" and
// creates its temporary file "... .new" exclusively, writing N back to
// upto.cnt. The temporary file's descriptor, -1 when none could be made.
int take_number(const RobotOpts &o, const char *prefix, const char *suffix, const char *what,
                std::string *path) {
    *path = o.dir;
    int lock = lock_dir(o.dir);
    if (lock < 0) return -1;
    std::string cnt = o.dir + "/upto.cnt";
    int n = read_number(cnt);
    int fd = -1;
    for (int tries = 0; tries < kNumberTries && fd < 0; tries++) {
        n++;
        *path = o.dir + "/" + prefix + std::to_string(n) + suffix;
        vrobot_log("Saving %sto file {%s} \n", what, path->c_str());
        if (access(path->c_str(), F_OK) == 0) continue;
        fd = open((*path + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) write_number(cnt, n);
    close(lock);
    return fd;
}

// Writes text as the next free "prefix N suffix" after upto.cnt; the path
// in *path. The file appears under its name only when whole: it is written
// as "name.new" and linked, and link() never replaces a file. 1 in place,
// 0 not.
int store_numbered(const RobotOpts &o, const char *prefix, const char *suffix, const char *what,
                   const std::string &text, std::string *path) {
    for (int tries = 0; tries < kNumberTries; tries++) {
        int fd = take_number(o, prefix, suffix, what, path);
        if (fd < 0) return 0;
        std::string tmp = *path + ".new";
        if (!write_all(fd, text)) {
            int e = errno;
            unlink(tmp.c_str());
            errno = e;
            return 0;
        }
        int r = link(tmp.c_str(), path->c_str());
        int e = errno;
        unlink(tmp.c_str());
        if (r == 0) return 1;
        errno = e;
        if (e != EEXIST) return 0;  // else made by hand meanwhile: the next number
    }
    return 0;
}

// The header block the robot adds at the empty line.
struct Added {
    std::string from, mid, subject, inreplyto, refs;
    bool had_subject = false, had_from = false, had_refs = false, had_inreplyto = false;
};

void add(std::string *out, const std::string &line) {
    *out += line;
    *out += "\r\n";
}

void add_block(const RobotOpts &o, const Added &a, std::string *out) {
    if (a.had_from) add(out, "From: " + a.from);
    if (!a.mid.empty()) add(out, "Message-ID: " + a.mid);
    if (!o.approved.empty()) add(out, "Approved: " + o.approved);
    if (!o.group.empty()) add(out, "Newsgroups: " + o.group);
    if (!a.had_subject) add(out, "Subject: " + (o.subject.empty() ? std::string(kDefaultSubject) : o.subject));
    if (!o.admin.empty()) add(out, "X-Gateway-Administrator: " + o.admin);
    add(out, "X-Gateway-From: " + o.from);
    if (a.had_refs) {
        std::string refs = a.refs;
        vrobot_log("References {%s} {%s} \n", refs.c_str(), a.inreplyto.c_str());
        if (a.had_inreplyto && refs.find(a.inreplyto) == std::string::npos) refs += " " + a.inreplyto;
        add(out, "References: " + refs);
    } else if (a.had_inreplyto) {
        add(out, "References: " + a.inreplyto);
    }
}

// The new message-id for a Message-ID value, "" to keep the line.
std::string new_mid(const RobotOpts &o, const std::string &v) {
    std::string w = first_word(v);
    std::string mid;
    if (v.find('<') == std::string::npos || v.find('@') == std::string::npos) {
        if (w.empty()) return "";
        mid = w.find('@') != std::string::npos ? "<" + w + ">" : "<" + w + "@vposter>";
    } else if (o.mungeid) {
        if (v.find("vposter") != std::string::npos) return "";
        mid = "<" + w + ".vrobot>";
        vrobot_log("New mid is (%s)\n", mid.c_str());
    } else if (o.fixcross && v.find(o.group) == std::string::npos) {
        mid = "<" + w + "." + o.group + ">";
        vrobot_log("New mid is (%s)\n", mid.c_str());
    }
    return mid;
}

}  // namespace

int vrobot_args(int argc, char **argv, RobotOpts *o) {
    if (argc < 2) {
        printf("Usage: vrobot -dir /var/spool/vopal/robot -group local.list -admin news@example.com "
               "-from list@example.com -subject \"(No Subject)\" -trace /tmp/vrobot.trace\n");
        return 0;
    }
    struct ValueOpt {
        const char *prefix;
        std::string RobotOpts::*field;
    };
    static const ValueOpt kValues[] = {
        {"-di", &RobotOpts::dir},      {"-ap", &RobotOpts::approved}, {"-file", &RobotOpts::file},
        {"-g", &RobotOpts::group},     {"-name", &RobotOpts::name},   {"-ad", &RobotOpts::admin},
        {"-fr", &RobotOpts::from},     {"-su", &RobotOpts::subject},  {"-trace", &RobotOpts::trace},
    };
    struct FlagOpt {
        const char *prefix;
        int RobotOpts::*field;
        int value;
    };
    static const FlagOpt kFlags[] = {
        {"-any", &RobotOpts::any, 1},           {"-mun", &RobotOpts::mungeid, 1},
        {"-fixcross", &RobotOpts::fixcross, 1}, {"-remove_reply", &RobotOpts::remove_reply, 1},
        {"-nodotstuff", &RobotOpts::dotstuff, 0}, {"-dotstuff", &RobotOpts::dotstuff, 1},
        {"-ignore_inreplyto", &RobotOpts::ignore_inreplyto, 1},
    };
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (strcmp(w, "-to") == 0) {
            if (i + 1 < argc) i++;  // accepted, no effect
            continue;
        }
        bool known = false;
        for (const FlagOpt &f : kFlags) {
            if (strncmp(w, f.prefix, strlen(f.prefix)) != 0) continue;
            o->*f.field = f.value;
            known = true;
            break;
        }
        for (size_t k = 0; !known && k < sizeof kValues / sizeof kValues[0]; k++) {
            const ValueOpt &v = kValues[k];
            if (strncmp(w, v.prefix, strlen(v.prefix)) != 0) continue;
            o->*v.field = i + 1 < argc ? one_line(argv[++i]) : "";
            if (v.field == &RobotOpts::dir) o->has_dir = 1;
            known = true;
        }
        if (!known) printf("Unknown arg (%s)\n", w);
    }
    if (!o->has_dir || o->dir.empty()) {
        printf("vrobot: -dir must be given: the directory where articles are written\n");
        return 0;
    }
    if (o->from.empty()) o->from = one_line(getenv("FROM"));
    if (o->from.empty()) o->from = kNoFrom;
    if (o->any) {
        std::string to = one_line(getenv("TO"));
        o->group = to.substr(0, to.find('@'));
        o->group.resize(strcspn(o->group.c_str(), " \t,"));  // one group name
    }
    return 1;
}

void vrobot_log_open(const RobotOpts &o) {
    std::string g = o.any ? "anygroup" : o.group;
    for (char &c : g)
        if (strchr(".+-/", c)) c = '_';
    log_path = o.dir + "/" + g + ".log";
}

void vrobot_log(const char *fmt, ...) {
    FILE *f = log_path.empty() ? nullptr : fopen(log_path.c_str(), "ae");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
}

int article_read(FILE *in, const RobotOpts &o, int stop_at_dot, std::string *text) {
    FILE *trace = o.trace.empty() ? nullptr : fopen(o.trace.c_str(), "ae");
    std::string line;
    bool any = false;
    auto finish = [&]() -> bool {  // false: the end mark was met
        if (stop_at_dot && line == ".") return false;
        *text += line;
        *text += '\n';
        line.clear();
        return true;
    };
    int c, prev = 0;
    bool go = true;
    while (go && (c = fgetc(in)) != EOF) {
        any = true;
        if (trace) fputc(c, trace);
        if (c == '\n' && prev == '\r') {  // the LF of a CR LF
            prev = 0;
            continue;
        }
        prev = c;
        if (c == '\r' || c == '\n')
            go = finish();
        else
            line += static_cast<char>(c);
    }
    if (go && !line.empty()) finish();
    if (trace) fclose(trace);
    return any ? 1 : 0;
}

int article_munge(const RobotOpts &o, const std::string &mail, std::string *out, int *save_original) {
    out->clear();
    *save_original = 0;
    Added a;
    std::set<std::string> seen;
    bool header = true, dropping = false, in_refs = false, loop = false;
    size_t at = 0;
    while (at < mail.size()) {
        size_t nl = mail.find('\n', at);
        std::string l = mail.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? mail.size() : nl + 1;
        if (!o.dotstuff && !l.empty() && l[0] == '.') l.insert(0, ".");
        if (!header) {
            add(out, l);
            continue;
        }
        if (l.empty()) {
            add_block(o, a, out);
            add(out, "");
            header = false;
            continue;
        }
        if (l[0] == ' ' || l[0] == '\t') {  // continuation of the line before
            if (in_refs && a.refs.size() < kRefsMax) a.refs += " " + after(l, 0);
            if (!dropping) add(out, l);
            continue;
        }
        dropping = in_refs = false;
        std::string name = header_name(l);
        if (begins_nc(l, "Control:")) {
            vrobot_log("Rejecting control message\n");
            *save_original = 1;
            return 0;
        }
        if ((begins_nc(l, "Newsgroups:") && !o.group.empty()) || (begins_nc(l, "Approved:") && !o.approved.empty())) {
            dropping = true;
            continue;
        }
        if (begins_nc(l, "From:")) {
            if (!a.had_from) a.from = after(l, 5);
            a.had_from = true;
            dropping = true;
            continue;
        }
        if (begins_nc(l, "References:")) {
            if (!a.had_refs) {
                a.refs = after(l, 11);
                in_refs = true;
            }
            a.had_refs = true;
            dropping = true;
            continue;
        }
        static const char *const kDropped[] = {"Posting-Version:", "Relay-Version:", "Posted:", "Received:",
                                               "Date-Received:", "To:", "Cc:", "From "};
        bool drop = o.remove_reply && begins_nc(l, "Reply-To:");
        for (const char *d : kDropped) drop = drop || begins_nc(l, d);
        if (drop) {
            dropping = true;
            continue;
        }
        std::string lname = name;
        for (char &c : lname) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (seen.count(lname)) {
            vrobot_log("Dropping duplicate header (%s)\n", name.c_str());
            dropping = true;
            continue;
        }
        if (seen.size() < kHeaderNames) seen.insert(lname);
        if (begins_nc(l, "Subject:")) {
            a.subject = after(l, 8);
            a.had_subject = true;
        } else if (begins_nc(l, "Message-ID:")) {
            std::string v = after(l, 11);
            vrobot_log("Processing MID (%s)\n", v.c_str());
            a.mid = new_mid(o, v);
            if (!a.mid.empty() || first_word(v).empty()) {
                dropping = true;  // replaced (or empty: the server gives one)
                continue;
            }
        } else if (begins_nc(l, "In-Reply-To:") && !o.ignore_inreplyto) {
            a.inreplyto = after(l, 12);
            a.had_inreplyto = true;
        } else if (begins_nc(l, "X-Gateway-From:")) {
            std::string head = l.substr(0, kGatewayLook);
            if (o.name.empty()) {
                loop = true;
            } else if (contains_nc(head, o.name)) {
                vrobot_log("Gateway name matched (%s)\n", o.name.c_str());
                loop = true;
            } else {
                vrobot_log("Gateway name didn't match (%s)\n", o.name.c_str());
            }
        }
        add(out, l);
    }
    if (header) {  // a mail of headers only
        add_block(o, a, out);
        add(out, "");
    }
    vrobot_log("Article from {%s} subject {%s} \n", a.from.c_str(), a.subject.c_str());
    if (loop) {
        vrobot_log("Article dropped as already gone thru gateway (X-Gateway-From found)\n");
        return 0;
    }
    return 1;
}

int article_save(const RobotOpts &o, const std::string &text) {
    std::string path;
    int r = store_numbered(o, "fail_", ".dud", "failed article ", text, &path);
    if (r != 1) printf("vrobot: cannot create %s: %s\n", path.c_str(), strerror(errno));
    return r == 1;
}

int article_send(const RobotOpts &o, const std::string &text) {
    std::string path;
    if (store_numbered(o, "news_", ".itm", "article ", text, &path) == 1) return 1;
    vrobot_log("Couldn't create %s\n", path.c_str());
    return article_save(o, text) ? 0 : -1;
}

int vrobot_main(int argc, char **argv) {
    RobotOpts o;
    if (!vrobot_args(argc, argv, &o)) return 0;
    vrobot_log_open(o);
    vrobot_log("Processing message\n");
    FILE *in = stdin;
    if (!o.file.empty()) {
        in = fopen(o.file.c_str(), "re");
        if (!in) {
            printf("%s\n", strerror(errno));
            printf("Failed to read input file \n");
            vrobot_log("Failed to read input file \n");
            return 1;
        }
    }
    std::string mail;
    int got = article_read(in, o, o.dotstuff && o.file.empty(), &mail);
    if (in != stdin) fclose(in);
    vrobot_log("Read article ok, got %d/%d bytes\n", static_cast<int>(mail.size()), static_cast<int>(mail.capacity()));
    if (!got) {
        vrobot_log("vrobot exiting due to fault\n");
        return 0;
    }
    std::string article;
    int save_original = 0;
    int kept;  // 1 in its file, 0 kept as a failure file instead, -1 in no file
    if (!article_munge(o, mail, &article, &save_original))
        kept = article_save(o, save_original ? mail : article) ? 1 : -1;
    else
        kept = article_send(o, article);
    if (kept == 1) {
        vrobot_log("Message processed successfully\n");
        return 0;
    }
    if (kept == 0) {
        vrobot_log("Message kept as a failure file, not posted\n");
        return 0;
    }
    // In no file: the mail system keeps the mail and tries again later.
    vrobot_log("Message not stored, left to the mail system\n");
    return kTempFail;
}
