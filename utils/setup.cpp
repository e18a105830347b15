// setup.cpp: the installer and upgrader vopal_setup (see setup.h).
//
// Before touching it: the program runs as root over directories that the
// news user owns (the configuration directory and the spool parent), so
// every file it writes goes to a fresh temporary made with O_EXCL and is
// renamed over its target (never written through a name the news user could
// have pointed elsewhere), and owner and mode changes never follow links.
// The programs that run as root (the starter, the manager service, the start
// scripts, the boot script) are left owned by root with no write access for
// news. Commands are run without a shell. Most failures are printed and the
// installation goes on; only a missing kit, a missing account news and a
// server that cannot be stopped end it early.
#include "utils/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/match.h"
#include "utils/perm.h"

namespace {

constexpr const char *kConfigDir = "/usr/local/vopal";  // fixed place of an install
constexpr const char *kSettings = "/etc/vopal.conf";
constexpr const char *kSpoolParent = "/var/spool/vopal";
constexpr const char *kStartLine = "/usr/local/vopal/vopal_start.sh";
constexpr const char *kVopalctl = "/usr/local/bin/vopalctl";
constexpr int kAnswerMax = 2989;  // characters of an answer line
constexpr int kKitMax = 1001;     // kit entries one pattern may match
constexpr size_t kCopyBlock = 1000;
constexpr int kStopWait = 9;      // seconds for the old server to shut down

// The account news, owner of everything the program creates.
uid_t news_uid;
gid_t news_gid;
char answer[kAnswerMax + 2];

// ---- Places ------------------------------------------------------------------

// A system path as this run reaches it: under VOPAL_SETUP_ROOT when set.
std::string sys(const std::string &path) {
    const char *root = getenv("VOPAL_SETUP_ROOT");
    if (!root || !*root) return path;
    return std::string(root) + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

std::string settings_file() {
    const char *named = getenv("VOPAL_CONFIG");
    return named && *named ? named : sys(kSettings);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_component(const std::string &path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

void print_syserr(const std::string &what) { printf("%s: %s\n", what.c_str(), strerror(errno)); }

// Makes dir and any missing parent (0755); dir itself gets mode when made.
void make_dir(const std::string &dir, mode_t mode) {
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        std::string parent = dir.substr(0, at);
        if (!is_dir(parent) && mkdir(parent.c_str(), 0755) != 0) print_syserr(parent);
    }
    if (is_dir(dir)) return;
    if (mkdir(dir.c_str(), mode) != 0)
        print_syserr(dir);
    else
        chmod(dir.c_str(), mode);  // mkdir's mode passes through the umask
}

// ---- Files written whole -------------------------------------------------------

// A file being written: a fresh temporary beside its target, renamed over the
// target by commit; dropped (and the target left alone) otherwise.
struct NewFile {
    std::string target;
    std::string tmp;
    FILE *f = nullptr;

    bool open(const std::string &path) {
        target = path;
        tmp = path + ".XXXXXX";
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd >= 0) f = fdopen(fd, "w");
        if (!f) {
            printf("Cannot write to (%s) %s\n", target.c_str(), strerror(errno));
            if (fd >= 0) {
                close(fd);
                unlink(tmp.c_str());
            }
            tmp.clear();
            return false;
        }
        return true;
    }
    // Owner (uid -1: root's own) and mode go on before the rename, so the
    // target never appears with the temporary's.
    bool commit(uid_t uid, gid_t gid, mode_t mode) {
        if (uid != static_cast<uid_t>(-1) && fchown(fileno(f), uid, gid) != 0) print_syserr(target);
        fchmod(fileno(f), mode);
        bool ok = !ferror(f);
        if (fclose(f) != 0 || !ok) {
            f = nullptr;
            printf("Could not close destination file (%s) %s\n", target.c_str(), strerror(errno));
            return false;
        }
        f = nullptr;
        if (rename(tmp.c_str(), target.c_str()) != 0) {
            print_syserr(target);
            return false;
        }
        tmp.clear();
        return true;
    }
    ~NewFile() {
        if (f) fclose(f);
        if (!tmp.empty()) unlink(tmp.c_str());
    }
};

// Keeps the present file under old_name (an older one removed first) while
// the new one is renamed over it, so the name never goes missing.
bool replace_keeping(const std::string &path, const std::string &fresh, const std::string &old_name) {
    unlink(old_name.c_str());
    if (link(path.c_str(), old_name.c_str()) != 0) print_syserr(old_name);
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        print_syserr(path);
        return false;
    }
    return true;
}

// Reads a text file line by line; false when it cannot be opened.
template <class F>
bool each_line(const std::string &path, F on_line) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) on_line(std::string(line));
    free(line);
    fclose(f);
    return true;
}

// The first word of a line (blanks and tabs skipped), in lower case.
std::string first_word_lc(const std::string &line) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = line.find_first_of(" \t\r\n", a);
    std::string w = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
    for (char &c : w) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return w;
}

// The second word of a line.
std::string second_word(const std::string &line) {
    size_t a = line.find_first_not_of(" \t");
    if (a != std::string::npos) a = line.find_first_of(" \t\r\n", a);
    if (a != std::string::npos) a = line.find_first_not_of(" \t", a);
    if (a == std::string::npos || line[a] == '\r' || line[a] == '\n') return "";
    size_t b = line.find_first_of(" \t\r\n", a);
    return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Copies a head file into out; an unreadable head is reported and skipped.
void copy_head(const char *head, FILE *out) {
    if (!each_line(head, [&](const std::string &l) { fputs(l.c_str(), out); })) print_syserr(head);
}

// ---- Commands ------------------------------------------------------------------

// Runs a program (no shell) with a pipe as its standard input and waits for
// it. A script without "#!" runs under /bin/sh, as it would from a shell.
int send_cmd(const std::vector<std::string> &argv) {
    std::string shown;
    for (const std::string &a : argv) shown += (shown.empty() ? "" : " ") + a;
    printf("Spawn (%s)\n", shown.c_str());
    if (fflush(stdout) != 0) print_syserr("fflush");
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return print_syserr("popen"), -1;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(in[1]);
    if (pid < 0) return print_syserr("popen"), -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc != 0) printf("Spawn (%s) ended with status %d\n", shown.c_str(), rc);
    return rc;
}

// ---- Copies --------------------------------------------------------------------

// Copies one kit file into dir under its last path component. The copy is
// written beside the target and renamed over it, so a running program is
// replaced whole (no "text file busy") and a failed copy leaves the old file.
bool copy_file(const std::string &src, const std::string &dir, mode_t mode) {
    FILE *in = fopen(src.c_str(), "rb");
    if (!in) return print_syserr(src), false;
    NewFile out;
    if (!out.open(dir + "/" + last_component(src))) {
        fclose(in);
        return false;
    }
    char buf[kCopyBlock];
    size_t n;
    bool ok = true;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out.f) == n;
    if (!ok) print_syserr(out.target);
    fclose(in);
    return ok && out.commit(news_uid, news_gid, mode);
}

bool do_copy(const std::string &src, const std::string &dir) { return copy_file(src, dir, 0660); }
bool do_execopy(const std::string &src, const std::string &dir) {
    return copy_file(src, dir, 0770);
}

// The names in dir that match pattern, sorted; at most kKitMax.
std::vector<std::string> matching(const std::string &dir, const std::string &pattern) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (!match_wild(pattern.c_str(), e->d_name)) continue;
        if (names.size() < kKitMax) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Copies the kit files that match pattern (which may name one kit
// subdirectory before a "/") into dir.
void do_xcopy(const std::string &pattern, const std::string &dir, bool required) {
    size_t cut = pattern.find('/');
    std::string sub = cut == std::string::npos ? "" : pattern.substr(0, cut);
    std::string pat = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
    int copied = 0;
    for (const std::string &name : matching(sub.empty() ? "." : sub, pat)) {
        std::string src = sub.empty() ? name : sub + "/" + name;
        if (is_dir(src)) continue;
        do_copy(src, dir);
        copied++;
    }
    if (copied == 0 && required)
        printf("Installation files missing {%s} - !! you must cd to vtemp before running "
               "vopal_setup !!! \n",
               pattern.c_str());
}

void set_exe(const std::string &dir, const std::string &pattern, mode_t mode) {
    for (const std::string &name : matching(dir, pattern)) {
        std::string path = dir + "/" + name;
        if (!perm_set(path.c_str(), static_cast<uid_t>(-1), 0, mode)) print_syserr(path);
    }
}

// Root's programs go back to root, mode 0700 (as the starter leaves them).
void protect_root_programs(const std::string &config) {
    for (const char *prog : {"vmgrsvc", "vopal_start", "vopal_start.sh", "vmulti_start.sh"}) {
        std::string path = config + "/" + prog;
        if (exists(path) && !perm_set(path.c_str(), 0, 0, 0700)) print_syserr(path);
    }
}

void do_man() {
    std::string man = sys("/usr/man/man1");
    std::string probe = man + "/vopaltest.tmp";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    unlink(probe.c_str());
    do_xcopy("*.1", man, true);
    // Readable by every user; writable by no one but their owner.
    for (const char *page : {"vrobot.1", "pushout.1", "vposter.1"}) {
        std::string path = man + "/" + page;
        if (exists(path) && !perm_set(path.c_str(), static_cast<uid_t>(-1), 0, 0644))
            print_syserr(path);
    }
}

void do_exe(const std::string &config) {
    for (const char *prog : {"vopal", "vmgr/vmgrsvc", "vopal_start", "pushout", "vfeed", "vudp",
                             "vopalsrt", "vuse", "vopalctl", "vrobot", "vposter", "vopalweb",
                             "grpeditcgi", "vmulti"})
        do_execopy(prog, config);
    do_execopy("vopalctl", sys("/usr/bin"));
    do_execopy("vopalctl", sys("/usr/local/bin"));
}

// ---- Install -------------------------------------------------------------------

std::string host_name() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// Defaults offered for the peers and readers: names in the host's domain.
std::string host_domain(const std::string &host) {
    size_t dot = host.find('.');
    return dot == std::string::npos || dot + 1 == host.size() ? "example.com" : host.substr(dot + 1);
}

void print_advice() {
    printf("You might want to format your spool/history/work drives \nwith 4096 byte blocks before "
           "installation! (typically the path /var/spool/vopal)  \n");
    printf("This is NOT critical but will improve performance on large systems\n");
    printf("e.g. on linux  /sbin/mke2fs -b 4096 -v  /dev/sdc1 (REPLACE WITH CORRECT DISK NAME)\n");
    printf("e.g. on solaris newfs -b 8192 -f  8192 -o time DEVICE_NAME\n\n");
    printf("We also STRONGLY recommend work and history areas be on separate PARTITIONS for best "
           "performance\n");
}

Install ask_install() {
    Install in;
    in.host = user_ask("What is the TCPIP name of this computer", host_name().c_str());
    std::string domain = host_domain(in.host);
    in.fetch = user_ok("Are we going to suck news from another site ?", 1);
    if (in.fetch) {
        in.upstream = user_ask("Name of news server to SUCK FROM", ("news." + domain).c_str());
        in.feeder = in.upstream;
    } else {
        in.feeder = user_ask("Name or wildcard of server to accept news from", ("*." + domain).c_str());
        in.upstream = user_ask("Name or server to send news back to", ("news." + domain).c_str());
    }
    in.spool = user_ask("Where should I store the news spool database", "/var/spool/vopal/spool");
    const char *mb = user_ask(
        "Leave about 10% free, so for a 4gig drive specify 3600\nHow many MB on this partition can "
        "VOPAL use",
        "2000");
    std::from_chars(mb, mb + strlen(mb), in.megabytes);
    in.groups = user_ask("List wildcard groups to allow on this server", "*,!*binaries*");
    in.name_pat = user_ask("Give IP-Name wildcard to allow access", ("*." + domain).c_str());
    in.number_pat = user_ask("Give IP-Number wildcard to allow access", "127.0.0.*");
    derive_dirs(&in);
    return in;
}

void make_install_dirs(const Install &in) {
    make_dir(sys("/usr"), 0755);
    make_dir(sys("/usr/local"), 0755);
    make_dir(sys(kConfigDir), 0770);
    make_dir(sys(kConfigDir) + "/web", 0775);
    make_dir(sys(kConfigDir) + "/vmgr", 0775);
    make_dir(sys("/usr/local/bin"), 0775);
    make_dir(sys("/usr/bin"), 0775);
    make_dir(sys(kSpoolParent), 0770);
    for (const std::string *d : {&in.spool, &in.xover, &in.work, &in.hist}) make_dir(sys(*d), 0770);
    // The operator named these places: a link among them is the operator's.
    for (const char *d : {kConfigDir, kSpoolParent})
        if (chown(sys(d).c_str(), news_uid, news_gid) != 0) print_syserr(sys(d));
    for (const std::string *d : {&in.spool, &in.xover, &in.work, &in.hist}) {
        std::string path = sys(*d);
        if (chown(path.c_str(), news_uid, news_gid) != 0 || chmod(path.c_str(), 0770) != 0)
            print_syserr(path);
    }
}

void write_config_files(const Install &in) {
    make_vopal_conf(in, "vopal.conf", settings_file().c_str());
    std::string config = sys(kConfigDir);
    make_access_conf(in, "access.head", (config + "/access.conf").c_str());
    make_feed_conf(in, "newsfeeds.head", (config + "/newsfeeds.conf").c_str());
}

void copy_install_files() {
    std::string config = sys(kConfigDir);
    do_xcopy("*.tpl", config + "/web", true);
    do_xcopy("*.htm*", config + "/web", true);
    do_xcopy("vmgr/*.htm*", config + "/vmgr", true);
    do_execopy("vmgr/vmgrcgi.cgi", config + "/vmgr");
    do_xcopy("*.txt", config, false);
    do_xcopy("*.ini", config, true);
    do_xcopy("*.sh", config, true);
    set_exe(config, "*.sh", 0770);
    do_man();
    unlink((config + "/vopal.conf").c_str());
    do_exe(config);
    protect_root_programs(config);
    printf("done.\n");
}

// Comments out inetd's nntp lines, so that inetd lets go of the port.
void fix_inetd() {
    std::string conf = sys("/etc/inetd.conf");
    struct stat st;
    if (stat(conf.c_str(), &st) != 0) return;
    NewFile out;
    if (!out.open(sys("/etc/inetd.new"))) return;
    bool found = false;
    bool read = each_line(conf, [&](const std::string &l) {
        bool nntp = first_word_lc(l) == "nntp";
        if (nntp) printf("Commenting out nntp line from inetd.conf\n");
        found = found || nntp;
        fprintf(out.f, "%s%s", nntp ? "#" : "", l.c_str());
    });
    if (!read || !out.commit(st.st_uid, st.st_gid, st.st_mode & 07777) || !found) return;
    if (!replace_keeping(conf, out.target, sys("/etc/inetd.conf_old"))) return;
    printf("Modified /etc/inetd.conf, Sending kill -HUP <inetd process id>\n");
    send_cmd({"./fixinet.sh"});
    sleep(1);
}

void link_rc(const char *name) {
    std::string path = sys(std::string("/etc/rc.d/") + name);
    if (symlink("../init.d/vopal.init", path.c_str()) != 0 && errno != EEXIST) print_syserr(path);
}

// The boot hook; true when the start line went into rc.local.
bool hook_boot() {
    std::string init_d = sys("/etc/rc.d/init.d");
    if (is_dir(init_d) && user_ok("Shall I install vopal.init in /etc/rc.d/*.d", 1)) {
        do_copy("vopal.init", init_d);
        chmod(init_d.c_str(), 0775);
        // Run as root at boot: root's, not the news user's.
        std::string script = init_d + "/vopal.init";
        if (!perm_set(script.c_str(), 0, 0, 0775)) print_syserr(script);
        for (const char *l : {"rc0.d/K25vopal", "rc1.d/K25vopal", "rc6.d/K25vopal", "rc2.d/S95vopal",
                              "rc3.d/S95vopal"})
            link_rc(l);
        printf("Coppied vopal and created sym links from /etc/rc.d/rc*.d directories\n");
        printf("As startup mechanisms vary from unix to unix you need to test this to ensure vopal "
               "starts on startup\n");
        return false;
    }
    std::string rc_local = sys("/etc/rc.d/rc.local");
    if (exists(rc_local) && user_ok("Shall I append a startup line to /etc/rc.d/rc.local", 1))
        return do_startup(rc_local.c_str(), kStartLine) >= 0;
    return false;
}

void start_now(const std::string &script) {
    printf("Ignore warning about 'nohup.out' and 'nohup.old'\n");
    send_cmd({script});
    sleep(2);
}

void do_install() {
    print_advice();
    Install in = ask_install();
    printf("Copying files...");
    make_install_dirs(in);
    do_xcopy("*.conf", sys(kConfigDir), true);
    do_xcopy("nocached.body", sys(kConfigDir), true);
    write_config_files(in);
    copy_install_files();
    fix_inetd();
    bool appended = hook_boot();
    if (user_ok("Shall I start VOPAL now", 1)) start_now(sys(kConfigDir) + "/vopal_start.sh");
    if (!appended) {
        printf("\nRemember to place this line in your rc startup script\n\n");
        printf("/usr/local/vopal/vopal_start.sh\n\n");
    }
    printf("\nCheck /usr/local/vopal/vopal.log wait 60 seconds then try \"vopalctl status\"\n");
}

// ---- Upgrade -------------------------------------------------------------------

struct Installed {
    std::string config = kConfigDir;  // the real path, as the settings file names it
    bool multi = false;
};

Installed find_config() {
    Installed got;
    bool read = each_line(settings_file(), [&](const std::string &l) {
        std::string key = first_word_lc(l);
        if (key == "config" && !second_word(l).empty()) got.config = second_word(l);
        if (key == "slave_n") {
            std::string v = second_word(l);
            int n = 0;
            std::from_chars(v.data(), v.data() + v.size(), n);
            got.multi = n > 0;
        }
    });
    if (!read) print_syserr("Could not read /etc/vopal.conf");
    return got;
}

void stop_server() {
    printf("Stopping current version of VOPAL (two commands are sent to ensure old versions "
           "shutdown)\n");
    std::string ctl = sys(kVopalctl);
    if (exists(ctl)) {
        send_cmd({ctl, "exit"});
        send_cmd({ctl, "-s0", "exit"});
        sleep(kStopWait);
        return;
    }
    printf("Cannot find /usr/local/bin/vopalctl\n");
    if (!user_ok("Have you stopped VOPAL", 0)) {
        printf("You must stop vopal before running vopal_setup");
        fflush(stdout);
        exit(1);
    }
}

void do_upgrade() {
    Installed inst = find_config();
    stop_server();
    std::string config = sys(inst.config);
    kill_vmgr(config.c_str());
    printf("Copying files...");
    for (const std::string &d : {config, config + "/vmgr", config + "/web"}) make_dir(d, 0775);
    chmod((config + "/web").c_str(), 0775);
    if (chmod(config.c_str(), 0775) != 0) print_syserr("chmod failed");
    do_xcopy("vmgr/*.htm*", config + "/vmgr", true);
    do_execopy("vmgr/vmgrcgi.cgi", config + "/vmgr");
    do_xcopy("*.tpl", config + "/web", true);
    do_xcopy("*.htm*", config + "/web", true);
    do_xcopy("*.txt", config, true);
    do_xcopy("*.ini", config, true);
    do_man();
    set_exe(config + "/web", "*.tpl", 0775);
    do_exe(config);
    remove_nohup((config + "/vopal_start.sh").c_str());
    remove_nohup((config + "/vmulti_start.sh").c_str());
    protect_root_programs(config);
    printf("done.\n");
    const char *q = inst.multi ? "Shall I start VMULTI now" : "Shall I start VOPAL now";
    if (!user_ok(q, 1)) return;
    start_now(config + (inst.multi ? "/vmulti_start.sh" : "/vopal_start.sh"));
    printf("\nCheck %s/vopal.log wait 60 seconds then try \"vopalctl status\"\n", inst.config.c_str());
}

// ---- Dialogue ------------------------------------------------------------------

// One answer line without its line end; ends the program at the end of input.
const char *read_answer() {
    fflush(stdout);
    if (!fgets(answer, sizeof answer, stdin)) {
        printf("\nEnd of input, vopal_setup stopped\n");
        exit(1);
    }
    answer[strcspn(answer, "\r\n")] = 0;
    return answer;
}

bool is_yes_no(const char *a) {
    for (const char *w : {"yes", "YES", "no", "NO", "y", "n"})
        if (strcmp(a, w) == 0) return true;
    return false;
}

}  // namespace

const char *user_ask(const char *question, const char *def) {
    static std::string kept;
    for (;;) {
        printf("%s [%s] ? ", question, def);
        const char *a = read_answer();
        if (is_yes_no(a)) continue;
        kept = *a ? a : def;
        return kept.c_str();
    }
}

int user_ok(const char *question, int def) {
    printf("%s [%s] ?", question, def ? "yes" : "no");
    const char *a = read_answer();
    if (!*a) return def;
    for (const char *p = a; *p; p++)
        if (tolower(static_cast<unsigned char>(*p)) == 'y') return 1;
    return 0;
}

void derive_dirs(Install *in) {
    size_t first = in->spool.find("/spool");
    size_t second = first == std::string::npos ? first : in->spool.find("/spool", first + 1);
    in->base = second == std::string::npos ? in->spool : in->spool.substr(0, second);
    in->xover = in->base + "/xover";
    in->work = in->base + "/work";
    in->hist = in->base + "/hist";
}

int make_vopal_conf(const Install &in, const char *tmpl, const char *target) {
    std::vector<std::string> lines;
    if (!each_line(tmpl, [&](const std::string &l) { lines.push_back(l); })) {
        print_syserr(tmpl);
        return 0;
    }
    NewFile out;
    if (!out.open(target)) return 0;
    FILE *f = out.f;
    fprintf(f, "# The name of this computer\nmyname %s\n", in.host.c_str());
    if (in.fetch)
        fprintf(f, "# The place we will suck news from\nnntp_feeder %s\n", in.upstream.c_str());
    fprintf(f, "# The amount of diskpace VOPAL can use\ndiskspace %lld\n",
            static_cast<long long>(in.megabytes) * 10 / 9);
    fprintf(f, "# The main spool area for the vopal database\nspool %s\n", in.spool.c_str());
    fprintf(f, "# Various work files, active file...\nworkarea %s\n", in.work.c_str());
    fprintf(f, "# History database allow 5%% of spool area \nhistory %s\n", in.hist.c_str());
    fprintf(f, "# Xover database, allow 10%% of spool area \nxover_dir %s\n", in.xover.c_str());
    if (!in.fetch) fprintf(f, "# Stops downloading messages appearing\ncachedall true\n");
    static const char *const kGenerated[] = {"nntp_feeder", "myname",  "diskspace", "spool",
                                             "workarea",    "history", "xover_dir", "cachedall"};
    for (const std::string &l : lines) {
        std::string w = first_word_lc(l);
        if (std::find(std::begin(kGenerated), std::end(kGenerated), w) == std::end(kGenerated))
            fputs(l.c_str(), f);
    }
    // The settings file holds the upstream logins' passwords: owner only.
    return out.commit(news_uid, news_gid, 0600) ? 1 : 0;
}

int make_access_conf(const Install &in, const char *head, const char *target) {
    NewFile out;
    if (!out.open(target)) return 0;
    copy_head(head, out.f);
    fprintf(out.f, "*:logoff:::*\n%s:ihave:::*\n", in.feeder.c_str());
    fprintf(out.f, "%s:read,post:::*\n%s:read,post:::*\n", in.name_pat.c_str(),
            in.number_pat.c_str());
    return out.commit(news_uid, news_gid, 0660) ? 1 : 0;
}

int make_feed_conf(const Install &in, const char *head, const char *target) {
    NewFile out;
    if (!out.open(target)) return 0;
    copy_head(head, out.f);
    fprintf(out.f, "site me\n\tgroups %s\n\n", in.groups.c_str());
    if (in.fetch)
        fprintf(out.f, "site $nntp_feeder\n\tgroups *\n\tposting\n");
    else
        fprintf(out.f, "site %s\n\tgroups *\n", in.upstream.c_str());
    fprintf(out.f, "\tbuiltin\n\n");
    return out.commit(news_uid, news_gid, 0660) ? 1 : 0;
}

int remove_nohup(const char *script) {
    struct stat st;
    if (stat(script, &st) != 0) return 0;
    NewFile out;
    if (!out.open(std::string(script) + "_new")) return 0;
    bool changed = false;
    bool manager = false;
    each_line(script, [&](std::string l) {
        if (l.compare(0, 5, "nohup") == 0) {
            l.erase(0, std::min<size_t>(6, l.size()));
            size_t amp = l.find('&');
            if (amp != std::string::npos) l[amp] = ' ';
            printf("\nNOTE: Removing 'nohup' and '&' from %s\n", script);
            changed = true;
        }
        if (l.find("vmgrsvc") != std::string::npos) {
            manager = true;
        } else if (l.find("vopal_start") != std::string::npos && !manager) {
            fputs("./vmgrsvc\n", out.f);
            printf("\nNOTE: Adding vmgrsvc to %s\n", script);
            manager = changed = true;
        }
        fputs(l.c_str(), out.f);
    });
    if (!changed || !out.commit(st.st_uid, st.st_gid, 0770)) return 0;
    return replace_keeping(script, out.target, std::string(script) + "_old") ? 1 : 0;
}

int do_startup(const char *rc_local, const char *start_line) {
    bool present = false;
    each_line(rc_local, [&](const std::string &l) {
        present = present || l.find(start_line) != std::string::npos;
    });
    if (present) {
        printf("Startup line already appended\n");
        return 0;
    }
    FILE *f = fopen(rc_local, "a");
    if (!f) {
        print_syserr(rc_local);
        return -1;
    }
    fprintf(f, "#\tStartup VOPAL NNTP news server\n%s\n", start_line);
    fclose(f);
    printf("Appending:\n   %s\n", start_line);
    return 1;
}

int kill_vmgr(const char *dir) {
    std::string first;
    each_line(std::string(dir) + "/vmgrsvc.pid", [&](const std::string &l) {
        if (first.empty()) first = l.empty() ? " " : l;
    });
    int pid = 0;
    std::from_chars(first.data(), first.data() + first.size(), pid);
    if (pid <= 0) return 0;
    // The pid file lies in a directory the news user can write: root sends
    // the signal only to a process that is the manager service.
    std::string comm;
    each_line("/proc/" + std::to_string(pid) + "/comm", [&](const std::string &l) { comm = l; });
    if (comm != "vmgrsvc\n") {
        printf("vmgrsvc.pid names process %d, which is not vmgrsvc: left alone\n", pid);
        return 0;
    }
    printf("Stopping vmgrsvc pid=%d\n", pid);
    return kill(pid, SIGKILL) == 0 ? 1 : 0;
}

int setup_main(int, char **) {
    if (!exists("vopal.init")) {
        printf("Could not find vopal.init\n");
        printf("cd to vtemp before running vopal_setup\n");
        return 1;
    }
    if (geteuid() != 0 &&
        !user_ok("WARNING, YOU MUST BE LOGGED IN AS ROOT TO INSTALL VOPAL, continue", 0))
        return 0;
    passwd *pw = getpwnam("news");
    if (!pw) {
        printf("User 'news' is not in passwd file\nPlease create a user and group called 'news' "
               "then try again\n");
        return 1;
    }
    news_uid = pw->pw_uid;
    news_gid = pw->pw_gid;
    bool installed = exists(settings_file());
    printf(" 1 Install VOPAL\n");
    printf(" 2 Upgrade existing VOPAL\n");
    printf(" 3 Quit without installing\n");
    std::string choice = user_ask("    Enter option (1,2,3) ", installed ? "2" : "1");
    if (choice == "1") {
        if (!installed || user_ok("VOPAL already installed, continue ", 0)) do_install();
    } else if (choice == "2") {
        do_upgrade();
    } else {
        printf("No action peformed\n");
    }
    return 0;
}
