// start.cpp: the privileged starter vopal_start (see start.h).
//
// Order matters: the port is bound while still root, ownerships are repaired
// while still root, then the supplementary groups, the group and the user are
// given up, in that order (after setuid nothing else could be changed). A
// start that cannot give up root stops instead of running the server as
// root. The listening socket is opened without close-on-exec: it is the one
// descriptor the executed program must inherit.
#include "utils/start.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/perm.h"

namespace {

constexpr int kPieceMax = 99;      // settings lines are read in pieces of this size
constexpr size_t kEntryMax = 199;  // longer joined entry paths are skipped
constexpr int kDirMax = 90;        // characters of a directory used for the password files
constexpr int kDefaultPort = 119;  // NNTP
constexpr int kSpoolAreas = 30;    // spool, spool2 .. spool30
constexpr const char *kDefaultConf = "/etc/vopal.conf";

char value[kPieceMax + 1];  // getconfig's result

struct Options {
    const char *conf = kDefaultConf;
    bool vmulti = false;
    bool forground = false;
};

void print_syserr(const char *text) {
    int e = errno;
    printf("%s%s\n", text, strerror(e));
}

// Outside text (paths, settings) reaches syslog only as a "%s" argument.
void slog(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void slog(int prio, const char *fmt, ...) {
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog(prio, "%s", text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_word(char c) { return c == 0 || is_blank(c) || c == '\n' || c == '\r'; }

// Copies the word at p (up to its delimiter) into value.
void take_word(const char *p) {
    size_t n = 0;
    while (!ends_word(p[n]) && n < kPieceMax) n++;
    memcpy(value, p, n);
    value[n] = 0;
}

// 1 when the first word of piece is key, in lower case; sets *rest past it.
bool first_word_is(const char *piece, const char *key, const char **rest) {
    const char *p = piece;
    while (is_blank(*p)) p++;
    size_t i = 0;
    for (; !ends_word(p[i]); i++)
        if (tolower(static_cast<unsigned char>(p[i])) != key[i]) return false;
    if (key[i] != 0) return false;
    *rest = p + i;
    return true;
}

// Changes owner and mode of one file; a failure is printed with its path.
void set_owner_mode(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
    if (!perm_set(path.c_str(), uid, gid, mode)) printf("%s: %s\n", path.c_str(), strerror(errno));
}

// Gives every entry of dir (not dir itself, not recursively) to uid and gid.
void fix_dir(const std::string &dir, uid_t uid, gid_t gid) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        printf("Could not read directory file %s: %s\n", dir.c_str(), strerror(errno));
        return;
    }
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (dir.size() + 1 + strlen(e->d_name) > kEntryMax) continue;
        if (fchownat(dirfd(d), e->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            printf("%s/%s: %s\n", dir.c_str(), e->d_name, strerror(errno));
    }
    closedir(d);
}

// A program that runs as root: owner and group root, mode 0700, so the news
// user can change none of them.
void fix_exe(const std::string &path) { set_owner_mode(path, 0, 0, 0700); }

// The directory of a password file: at most kDirMax characters of it.
std::string short_dir(const char *dir) {
    return std::string(dir, strnlen(dir, kDirMax));
}

std::vector<std::string> data_dir_keys() {
    std::vector<std::string> keys = {"config", "logdir", "workarea", "history", "xover_dir",
                                     "spool"};
    for (int n = 2; n <= kSpoolAreas; n++) keys.push_back("spool" + std::to_string(n));
    return keys;
}

Options read_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        printf("arg[%d] = %s\n", i, argv[i]);
        if (strcmp(argv[i], "-vmulti") == 0) o.vmulti = true;
        if (strcmp(argv[i], "-forground") == 0) o.forground = true;
        if (strncmp(argv[i], "-conf", 5) == 0 && i + 1 < argc) {
            o.conf = argv[++i];
            printf("arg[%d] = %s\n", i, argv[i]);
        }
    }
    return o;
}

// Descriptors 0 to 2 are kept taken, so that the socket never lands on one
// of them and is then pointed at /dev/null by the detach.
void hold_std_fds() {
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return;
        if (fd > 2) {
            close(fd);
            return;
        }
    }
}

bool spool_owner(const std::string &spool, uid_t *uid, gid_t *gid) {
    struct stat st;
    int rc = stat(spool.c_str(), &st);
    if (rc == 0 && !S_ISDIR(st.st_mode)) errno = ENOTDIR;
    if (rc != 0 || !S_ISDIR(st.st_mode)) {
        print_syserr("stat failed \n");
        printf("Couldn't get stat info on (%s), does it exist\n", spool.c_str());
        slog(LOG_ERR, "VOPAL cant stat %s ", spool.c_str());
        return false;
    }
    *uid = st.st_uid;
    *gid = st.st_gid;
    return true;
}

int port_of(const char *text) {
    int port = 0;
    std::from_chars(text, text + strlen(text), port);
    return port > 0 && port < 65536 ? port : kDefaultPort;
}

// The address of bind_in: every local address when empty, a dotted number
// when it begins with a digit, else a name to resolve. Ends the program when
// the address cannot be found.
in_addr bind_address(const std::string &bind_in) {
    in_addr a{};
    a.s_addr = htonl(INADDR_ANY);
    if (bind_in.empty()) return a;
    if (isdigit(static_cast<unsigned char>(bind_in[0]))) {
        if (inet_pton(AF_INET, bind_in.c_str(), &a) == 1) return a;
    } else {
        printf("Looking up bind_in setting (%s)\n", bind_in.c_str());
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(bind_in.c_str(), nullptr, &hints, &res) == 0 && res) {
            a = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
            freeaddrinfo(res);
            char dotted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a, dotted, sizeof dotted);
            printf("Found bind_in address (%s)\n", dotted);
            return a;
        }
    }
    printf("Could not find ip address of that name, aborting\n");
    fflush(stdout);
    exit(1);
}

// The bound (not listening) socket, or -1.
int open_socket(const char *conf) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        slog(LOG_ERR, "VOPAL_start socket ");
        print_syserr("socket failed \n");
        return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        slog(LOG_ERR, "vopal cant setsockopt ");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_of(getconfig(conf, "port"))));
    a.sin_addr = bind_address(getconfig(conf, "bind_in"));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        print_syserr("bind failed \n");
        slog(LOG_ERR, "VOPAL_start cant bind ");
        close(s);
        return -1;
    }
    return s;
}

// Becomes uid and gid; false (after the syslog line) when the system does
// not report the new ids, since going on would run the server as root.
bool drop_privileges(uid_t uid, gid_t gid) {
    slog(LOG_INFO, "NNTP NEWS Server Starting uid=%d gid=%d ", static_cast<int>(uid),
         static_cast<int>(gid));
    // Root's supplementary groups would otherwise stay with the server.
    bool groups_ok = geteuid() != 0 || setgroups(1, &gid) == 0;
    if (!groups_ok || setgid(gid) != 0 || getgid() != gid || getegid() != gid) {
        slog(LOG_ERR, "VOPAL cant setgid to %d ", static_cast<int>(gid));
        printf("VOPAL cant setgid to %d \n", static_cast<int>(gid));
        return false;
    }
    if (setuid(uid) != 0 || getuid() != uid || geteuid() != uid) {
        slog(LOG_ERR, "VOPAL cant setuid to %d ", static_cast<int>(uid));
        printf("VOPAL cant setuid to %d \n", static_cast<int>(uid));
        return false;
    }
    return true;
}

// The executed program's whole environment, in its fixed order.
std::vector<std::string> program_env(const std::string &spool) {
    std::string path = "PATH=/bin:/usr/bin:/usr/ucb";
    if (const char *own = getenv("PATH")) path += std::string(":") + own;
    printf("setenv (%s)\n", path.c_str());
    std::vector<std::string> env = {path,         "TMPDIR=/tmp", "SHELL=/bin/sh", "LOGNAME=news",
                                    "USER=news",  "HOME=" + spool};
    if (const char *tz = getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    if (const char *pgp = getenv("PGPPATH")) env.push_back(std::string("PGPPATH=") + pgp);
    return env;
}

// Its arguments: its path, "-p" joined to the socket, then ours after the first.
std::vector<std::string> program_args(const std::string &prog, int sock, int argc, char **argv) {
    std::vector<std::string> args = {prog, "-p" + std::to_string(sock)};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    return args;
}

std::vector<char *> c_array(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// true in the parent, which is to end at once; a failed fork or setsid goes
// on without detaching.
bool detach() {
    printf("Detaching vopal process...\n");
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        printf("Detach(), fork failed %s\n", strerror(errno));
        return false;
    }
    if (pid > 0) return true;
    if (setsid() < 0) {
        printf("Detach(), child setsid failed %s\n", strerror(errno));
        return false;
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    return false;
}

}  // namespace

const char *getconfig(const char *conf, const char *key) {
    FILE *f = fopen(conf, "r");
    if (!f) {
        printf("%s: %s\n", conf, strerror(errno));
        snprintf(value, sizeof value, "dmy");
        return value;
    }
    value[0] = 0;
    char piece[kPieceMax + 1];
    const char *rest = nullptr;
    while (fgets(piece, sizeof piece, f)) {
        if (!first_word_is(piece, key, &rest)) continue;
        while (is_blank(*rest)) rest++;
        take_word(rest);
        break;
    }
    fclose(f);
    return value;
}

void fix_prot(const char *conf, uid_t uid, gid_t gid) {
    printf("Setting file ownerships just incase\n");
    for (const std::string &key : data_dir_keys()) {
        std::string dir = getconfig(conf, key.c_str());
        if (!dir.empty()) fix_dir(dir, uid, gid);
    }
    std::string config = getconfig(conf, "config");
    std::string work = getconfig(conf, "workarea");
    // An empty directory setting would name files at the root of the system.
    if (!config.empty()) {
        for (const char *prog : {"vmgrsvc", "vopal_start", "vopal_start.sh", "vmulti_start.sh"})
            fix_exe(config + "/" + prog);
        set_owner_mode(short_dir(config.c_str()) + "/users.dat", uid, gid, 0600);
    }
    if (!work.empty()) set_owner_mode(short_dir(work.c_str()) + "/vopalctl.pass", uid, gid, 0600);
    printf("Finished setting file ownerships\n");
}

int start_main(int argc, char **argv) {
    hold_std_fds();
    Options o = read_options(argc, argv);
    std::string prog = std::string(getconfig(o.conf, "config")) + "/" + (o.vmulti ? "vmulti" : "vopal");
    std::string spool = getconfig(o.conf, "spool");
    printf("ddir = %s \n", spool.c_str());
    openlog("vopal_start", LOG_NDELAY | LOG_NOWAIT, LOG_DAEMON);
    uid_t uid;
    gid_t gid;
    if (!spool_owner(spool, &uid, &gid)) return 1;
    if (!getconfig(o.conf, "fix_protection_disable")[0]) fix_prot(o.conf, uid, gid);
    int sock = open_socket(o.conf);
    if (sock < 0) return 1;
    if (!drop_privileges(uid, gid)) return 1;
    printf("Set uid=%d gid=%d based on %s \n", static_cast<int>(uid), static_cast<int>(gid),
           spool.c_str());
    std::vector<std::string> env = program_env(spool);
    std::vector<std::string> args = program_args(prog, sock, argc, argv);
    printf("Exec {%s} \n", prog.c_str());
    if (!o.forground && detach()) return 0;
    fflush(stdout);
    std::vector<char *> cargs = c_array(args);
    std::vector<char *> cenv = c_array(env);
    execve(prog.c_str(), cargs.data(), cenv.data());
    slog(LOG_ERR, "vopal_start cant exec %s ", prog.c_str());
    print_syserr("Exec failed \n");
    return 1;
}
