// fe_procs.cpp: the server processes, their supervision and the end of the
// front end.
// Before touching this file:
// - Processes start with fork and execv: no shell, the front end's
//   environment, argv built in the parent. A failed exec reaches the parent
//   through a close-on-exec pipe and is logged there, never seen as success.
// - Ended children are noticed only by the once-per-second check
//   (waitpid with WNOHANG); no signal handler reaps them.
// - Restarts back off: a process that ends within kQuickEnd seconds of its
//   start is started again at once the first time, then after 1, 2, 4 ... up
//   to kMaxBackoff seconds.
//   A process is not started while its port is taken: that also backs off,
//   and after kPortTries such checks in a row the process is given up with
//   a line saying why (the master too: the set then ends, unless
//   MASTER_RESTART). Without this a set started over a port taken by
//   another program restarted every process several times a second.
// - Before its first start the front end ends the processes of this set
//   that an earlier front end left running (it was killed, say): they hold
//   the ports, and an old master beside a new one would be two writers of
//   one store. It knows them only by the locks they hold in the work area
//   (end_old_set); it signals no process found any other way.
// - Lines on the control link: to the master "xvmulti" and
//   "fcmd %s killslaves"; from it "xvslave %s kill %d", "xvslave %s norestart"
//   and "xvslave %s shutdown", each with the control password, which is
//   never logged.
#include "frontend/fe_procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "frontend/fe_conf.h"
#include "frontend/fe_relay.h"
#include "frontend/fe_route.h"

namespace vmulti {

namespace {
constexpr int kDefaultBase = 7500;
constexpr int kLinkTries = 10;      // links allowed in the first 300 seconds
constexpr int kLinkWindow = 300;
constexpr int kMaxForks = 500;
constexpr int kLineMax = 399;       // characters of a process's command line
constexpr int kQuickEnd = 60;       // seconds: a process ending sooner failed to start (tuning)
constexpr int kMaxBackoff = 60;     // seconds at most between restarts of a failing process
constexpr int kPortTries = 4;       // checks finding the port taken before a process is given up

int slave_pipe[kMaxProcs];          // process ids, -1 none
int nslaves;
int slave_port = kDefaultBase;
int msock = -1;
int msock_greet;                    // "xvmulti" still to be written
int ntried;
int norestart;
int forkat;
int ischild;
int forkpid[kMaxForks];
int nfork;
int testing, restart_arg;
std::string conf_arg;
time_t start_time;
int last_hour = -1, last_day = -1, done_day = -1;
int exiting;

constexpr int kSlaveEnd = 20;       // seconds a slave of an earlier set has to end before SIGKILL
constexpr int kMasterEnd = 120;     // the same for its master, whose ordered shutdown writes the store
constexpr int kExitGrace = 4;       // seconds the slaves have to end once the exit marker is found

// Restart state per process.
struct Backoff {
    time_t started = 0;     // last start
    time_t next = 0;        // no start before this
    int fails = 0;          // quick ends and taken ports in a row
    int port_taken = 0;     // checks in a row that found its port taken
    int given_up = 0;
};
Backoff backoff[kMaxProcs];

// A crash kills the slaves as the exit routine does: never the master, which
// may be writing the store.
void update_crash_pids() {
    if (nslaves > 1) fe_set_crash_pids(slave_pipe + 1, nslaves - 1);
}

// Starts one process; its id, or -1 (logged) when it could not be created.
int myspawn(int n) {
    char words[9][400];
    int nw = server_argv(n, words);
    char *argv[10];
    for (int i = 0; i < nw; i++) argv[i] = words[i];
    argv[nw] = nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        fe_perror("Problem with spawn");
        return -1;
    }
    emsg_flush();
    pid_t pid = fork();
    if (pid < 0) {
        emsg("spawn: FAILED (%s) \n", words[0]);
        fe_perror("Problem with spawn");
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        execv(argv[0], argv);
        int e = errno;
        ssize_t w = write(fds[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(fds[1]);
    int e = 0;
    ssize_t got = read(fds[0], &e, sizeof e);
    close(fds[0]);
    if (got == sizeof e) {
        emsg("Could not create child process %s %s\n", words[0], strerror(e));
        waitpid(pid, nullptr, 0);
        return -1;
    }
    imsg("Created sub process, pid %d\n", static_cast<int>(pid));
    return static_cast<int>(pid);
}

// True when a listening socket holds process n's port: a bind to the port on
// every address fails, as the process's own would.
bool port_in_use(int n) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(slave_port + n));
    bool taken = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

int backoff_seconds(int fails) {
    if (fails < 2) return 0;
    int s = 1 << (fails > 8 ? 6 : fails - 2);
    return s > kMaxBackoff ? kMaxBackoff : s;
}

// A failed start (a quick end or a taken port): the next waits longer, at
// least the seconds given.
void back_off(int n, int at_least) {
    Backoff &b = backoff[n];
    b.fails++;
    int wait = backoff_seconds(b.fails);
    b.next = lib_time() + (wait < at_least ? at_least : wait);
}

// Before a start: false (logged) when the port is taken, and the process
// is given up once it stayed taken for kPortTries checks.
bool port_free_for(int n) {
    Backoff &b = backoff[n];
    if (!port_in_use(n)) {
        b.port_taken = 0;
        return true;
    }
    b.port_taken++;
    back_off(n, 1);
    if (b.port_taken < kPortTries) {
        imsg("Process %d not started: port %d is in use by another program, next try in %d seconds\n", n,
             slave_port + n, static_cast<int>(b.next - lib_time()));
        return false;
    }
    b.given_up = 1;
    emsg("Process %d not started: port %d stays in use by a program that is no process of this set, no more "
         "restarts (ss -ltnp 'sport = :%d' names it)\n",
         n, slave_port + n, slave_port + n);
    return false;
}

void start_one(int n, const char *how) {
    if (!port_free_for(n)) {
        slave_pipe[n] = -1;
        return;
    }
    backoff[n].started = lib_time();
    char words[9][400];
    int nw = server_argv(n, words);
    std::string line;
    for (int i = 0; i < nw; i++) line += (i ? " " : "") + std::string(words[i]);
    imsg(how, line.c_str());
    slave_pipe[n] = myspawn(n);
    update_crash_pids();
}

// ---- The set an earlier front end left running -------------------------------------
// Each process of a set holds a write lock on pset<port>.lck in the work
// area while it runs. A process counts as the earlier set's only when the
// kernel names it as that lock's holder and it runs this set's server
// program with this set's settings file as one of the set's process
// numbers, with no running front end as its parent (that set is not
// ours to end). Nothing else is ever signalled: not a process found by its
// port or its name alone.

struct OldProc {
    int n;                    // its process number
    pid_t pid;
    unsigned long long born;  // start time: a pid taken again by another process differs
};

std::string proc_path(pid_t pid, const char *name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The words of /proc/<pid>/<name> (NUL-separated), at most 64 KB.
std::vector<std::string> proc_words(pid_t pid, const char *name) {
    std::vector<std::string> out;
    FILE *f = fopen(proc_path(pid, name).c_str(), "re");
    if (!f) return out;
    std::string all(65536, '\0');
    all.resize(fread(all.data(), 1, all.size(), f));
    fclose(f);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all, at, end - at);
        at = end + 1;
    }
    return out;
}

// Its start time (field 22 of its stat line), with its parent; 0 when it
// has ended (a zombie has).
unsigned long long proc_born(pid_t pid, pid_t *parent) {
    FILE *f = fopen(proc_path(pid, "stat").c_str(), "re");
    if (!f) return 0;
    char line[1024];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char *p = got ? strrchr(line, ')') : nullptr;
    char state = 0;
    int ppid = 0;
    unsigned long long born = 0;
    if (!p || sscanf(p + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                     &state, &ppid, &born) != 3 || state == 'Z')
        return 0;
    if (parent) *parent = ppid;
    return born;
}

// The process runs the program at path: that file, or the one that was
// there when it started (the program may have been replaced since).
bool runs_program(pid_t pid, const char *path) {
    if (same_file(proc_path(pid, "exe"), path)) return true;
    char exe[PATH_MAX + 1], want[PATH_MAX];
    ssize_t n = readlink(proc_path(pid, "exe").c_str(), exe, PATH_MAX);
    if (n <= 0 || !realpath(path, want)) return false;
    exe[n] = 0;
    if (char *d = strstr(exe, " (deleted)")) *d = 0;
    return strcmp(exe, want) == 0;
}

bool runs_server(pid_t pid) {
    char words[9][400];
    server_argv(0, words);
    return runs_program(pid, words[0]);
}

bool runs_frontend(pid_t pid) {
    char self[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", self, PATH_MAX);
    if (n <= 0) return false;
    self[n] = 0;
    if (char *d = strstr(self, " (deleted)")) *d = 0;
    return runs_program(pid, self);
}

// Its process number from "-s <n>", when its settings file is this front
// end's: the "-co..." argument (relative to its folder), else its
// VOPAL_CONFIG, else /etc/vopal.conf, as the server takes them. -1 otherwise.
int set_number(pid_t pid) {
    std::vector<std::string> argv = proc_words(pid, "cmdline");
    std::string conf;
    int n = -1;
    for (size_t i = 1; i + 1 < argv.size(); i++) {
        if (argv[i].compare(0, 3, "-co") == 0) conf = argv[++i];
        else if (argv[i].compare(0, 2, "-s") == 0) n = atoi(argv[++i].c_str());
    }
    if (conf.empty()) {
        for (const std::string &e : proc_words(pid, "environ"))
            if (e.compare(0, 13, "VOPAL_CONFIG=") == 0 && e.size() > 13) conf = e.substr(13);
        if (conf.empty()) conf = "/etc/vopal.conf";
    }
    if (conf[0] != '/') conf = proc_path(pid, "cwd") + "/" + conf;
    if (!same_file(conf, vopal_config())) return -1;
    return n >= 0 && n < kMaxProcs ? n : -1;
}

// The processes of this set that hold their locks in the work area now.
// *live: a running front end that is the parent of one of them, 0 none.
std::vector<OldProc> old_set;  // found by check_old_set, ended by end_old_set
bool old_checked;

std::vector<OldProc> find_old_set(pid_t *live) {
    std::vector<OldProc> out;
    *live = 0;
    std::string dir = config_get(K_WORKAREA);
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        int port = 0;
        char tail = 0;
        if (sscanf(e->d_name, "pset%d.lc%c", &port, &tail) != 2 || tail != 'k') continue;
        int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        bool held = fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK && l.l_pid > 0;
        close(fd);
        if (!held) continue;
        pid_t pid = l.l_pid, parent = 0, pparent = 0;
        unsigned long long born = proc_born(pid, &parent);
        const char *why = !born ? "it has ended" : !runs_server(pid) ? "it runs another program" : nullptr;
        int n = why ? -1 : set_number(pid);
        if (!why && n < 0) why = "it runs with other settings";
        if (why) {
            imsg("%s is held by pid %d, left alone: %s\n", e->d_name, static_cast<int>(pid), why);
            continue;
        }
        if (parent > 1 && proc_born(parent, &pparent) && runs_frontend(parent)) {
            *live = parent;
            continue;
        }
        out.push_back({n, pid, born});
    }
    closedir(d);
    return out;
}

bool old_alive(const OldProc &p) { return proc_born(p.pid, nullptr) == p.born; }

// SIGTERM (its ordered shutdown), and SIGKILL when it has not ended within
// the seconds given; the kill waits until it has gone.
void end_old(const std::vector<OldProc> &procs, int seconds) {
    for (const OldProc &p : procs) {
        if (!old_alive(p)) continue;
        imsg("Ending process %d of the earlier set, pid %d\n", p.n, static_cast<int>(p.pid));
        kill(p.pid, SIGTERM);
    }
    for (int tick = 0;; tick++) {
        bool left = false;
        for (const OldProc &p : procs) left = left || old_alive(p);
        if (!left) return;
        if (tick == seconds * 10) {
            for (const OldProc &p : procs) {
                if (!old_alive(p)) continue;
                emsg("Process %d of the earlier set, pid %d, did not end in %d seconds, killing it\n", p.n,
                     static_cast<int>(p.pid), seconds);
                kill(p.pid, SIGKILL);
            }
        }
        usleep(100000);
    }
}

// A front end started over the set an earlier one left running (that one
// was killed, say) ends that set in order before it starts its own: the
// slaves first, then the master, so that the ports are free and the store
// has one writer.
void end_old_set() {
    if (!old_checked) check_old_set();
    std::vector<OldProc> old;
    old.swap(old_set);
    if (old.empty()) return;
    imsg("Found %d processes of this set that an earlier vmulti left running: ending them before "
         "starting the set\n",
         static_cast<int>(old.size()));
    emsg_flush();
    std::vector<OldProc> slaves, master;
    for (const OldProc &p : old) (p.n == 0 ? master : slaves).push_back(p);
    end_old(slaves, kSlaveEnd);
    end_old(master, kMasterEnd);
    imsg("The earlier set has ended\n");
}

void slave_kill(int n) {
    if (n < 1 || n >= nslaves || slave_pipe[n] <= 0) return;
    if (kill(slave_pipe[n], SIGKILL) < 0) emsg("kill(%d) Failed, %s\n", slave_pipe[n], strerror(errno));
}

int free_handles() {
    int socks[100], n = 0;
    while (n < 100 && (socks[n] = socket(AF_INET, SOCK_STREAM, 0)) >= 0) n++;
    for (int i = 0; i < n; i++) close(socks[i]);
    return n;
}

void do_fork() {
    int used = nntp_nused();
    imsg("Reached channel limit so forking %d users\n", used);
    imsg("Before child free handles %d used %d total %d\n", free_handles(), used, free_handles() + used);
    emsg_flush();
    nntp_fork_prepare();
    pid_t pid = fork();
    if (pid < 0) {
        nntp_fork_parent();
        emsg("Fork failed, thats odd \n");
        forkat = 0;
        return;
    }
    if (pid > 0) {
        imsg("Forked vmulti pid=%d\n", static_cast<int>(pid));
        nntp_close_all_pairs();
        nntp_fork_parent();
        imsg("Master now has handles: %d, used %d total %d\n", free_handles(), nntp_nused(),
             free_handles() + nntp_nused());
        if (nfork < kMaxForks) forkpid[nfork++] = static_cast<int>(pid);
        else emsg("pidsave failed\n");
        return;
    }
    ischild = 1;
    fe_set_child(1);
    nntp_fork_child();
    imsg("This is the child vmulti running\n");
    nntp_close_listen();
    if (msock >= 0) close(msock);
    msock = -1;
}

void reap_forks() {
    int kept = 0;
    for (int i = 0; i < nfork; i++) {
        if (waitpid(forkpid[i], nullptr, WNOHANG) == forkpid[i]) imsg("Child (%d) has exited\n", forkpid[i]);
        else forkpid[kept++] = forkpid[i];
    }
    nfork = kept;
}

void send_greeting() {
    static const char kHello[] = "xvmulti\r\n";
    ssize_t w = send(msock, kHello, sizeof kHello - 1, MSG_NOSIGNAL);
    if (w == static_cast<ssize_t>(sizeof kHello - 1)) {
        msock_greet = 0;
        return;
    }
    if (msock_greet && !(w < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINPROGRESS))) {
        imsg("Master socket closed\n");
        close(msock);
        msock = -1;
        return;
    }
    imsg("Master socket blocked, try later\n");
    msock_greet = 1;
}

void open_link() {
    if (lib_time() - start_time <= kLinkWindow && ntried > kLinkTries)
        vmulti_exit("Cannot connect to master");
    imsg("Attempting to establish link to master (%s)...\n", choose_master());
    check_exit();
    int s = open_target(choose_master(), 1);
    if (s < 0) return;
    if (lib_time() - start_time <= kLinkWindow) ntried++;
    imsg("Link successful !\n");
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    msock = s;
    msock_greet = 0;
    send_greeting();
}

void read_link() {
    if (msock < 0) return;
    if (msock_greet) {
        send_greeting();
        if (msock < 0) return;
    }
    char buf[301];
    ssize_t got = recv(msock, buf, 300, MSG_DONTWAIT);
    if (got < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return;
    if (got <= 0) {
        if (got == 0) imsg("Master socket closed2\n");
        else fe_perror("Master Socket closed on read");
        close(msock);
        msock = -1;
        return;
    }
    buf[got] = 0;
    master_block(buf);
}

void do_restart() {
    if (ischild || msock < 0) return;
    const char *pw = conf_getpass();
    if (!pw) return;
    imsg("Nightly slave restart (Config setting slave_restart)\n");
    char line[200];
    int n = snprintf(line, sizeof line, "fcmd %s killslaves\r\n", pw);
    ssize_t w = send(msock, line, n, MSG_NOSIGNAL);
    (void)w;
    sleep(2);
    imsg("Slaves should not auto restart...\n");
}

// The exit routine's work, done once whatever ends the front end.
void end_once(const char *reason) {
    if (exiting) return;
    exiting = 1;
    // No relay thread may touch a pair while the program's end frees it.
    nntp_stop_relays();
    imsg("Exit requested (%s)\n", reason);
    for (int n = 1; n < nslaves && !ischild; n++) {
        if (slave_pipe[n] <= 0) continue;
        imsg("Killing slave process, handle %d\n", slave_pipe[n]);
        if (kill(slave_pipe[n], SIGKILL) < 0) emsg("kill(%d) Failed, %s\n", slave_pipe[n], strerror(errno));
    }
    emsg_flush();
}

// The master told the slaves to end before it wrote the exit marker: they
// get up to the seconds given to end in order before the exit routine kills
// them, but no longer than they take, so that a set whose processes have all
// ended (the master's end is how the marker is often found) ends at once.
void wait_slaves(int seconds) {
    for (int tick = 0;; tick++) {
        bool left = false;
        for (int n = 1; n < nslaves; n++) {
            if (slave_pipe[n] <= 0) continue;
            pid_t r = waitpid(slave_pipe[n], nullptr, WNOHANG);
            if (r == slave_pipe[n] || (r < 0 && errno == ECHILD)) slave_pipe[n] = -1;
            else left = true;
        }
        if (!left || tick >= seconds * 10) return;
        usleep(100000);
    }
}

void slave_restart() {
    time_t t = lib_time();
    struct tm tm;
    localtime_r(&t, &tm);
    if (restart_due(tm.tm_hour, tm.tm_yday)) do_restart();
}
}  // namespace

// ---- Start-up ----------------------------------------------------------------------------

void fe_parse_args(int argc, char **argv, FeArgs *out) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "-p", 2) == 0 && a[2] >= '0' && a[2] <= '9') out->adopted = atoi(a + 2);
        else if (strncmp(a, "-res", 4) == 0) out->restart = 1;
        else if (strcmp(a, "-testing") == 0) out->testing = 1;
        else if (strcmp(a, "-forkat") == 0 && i + 1 < argc) out->forkat = atoi(argv[++i]);
        else if (strncmp(a, "-co", 3) == 0 && i + 1 < argc) out->conf = argv[++i];
    }
}

void fe_procs_init(const FeArgs &args) {
    testing = args.testing;
    restart_arg = args.restart;
    forkat = args.forkat;
    conf_arg = args.conf ? args.conf : "";
    for (int &p : slave_pipe) p = -1;
    nslaves = config_int(K_SLAVE_N);
    if (nslaves > kMaxProcs) {
        emsg("slave_n %d is more than %d, using %d\n", nslaves, kMaxProcs, kMaxProcs);
        nslaves = kMaxProcs;
    }
    slave_port = config_int(K_SLAVE_PORTS);
    if (slave_port <= 0) slave_port = kDefaultBase;
    route_set_base(nslaves, slave_port);
    start_time = lib_time();
}

int server_argv(int n, char words[9][400]) {
    char prog[400];
    if (conf_arg.empty()) snprintf(prog, sizeof prog, "%s/vopal", config_get(K_CONFIG));
    else snprintf(prog, sizeof prog, "%s/vopal -conf %s", config_get(K_CONFIG), conf_arg.c_str());
    char line[kLineMax + 1];
    snprintf(line, sizeof line, "%.360s -s %d >slave_%d.out", prog, n, n);
    int nw = 0;
    for (char *w = strtok(line, " "); w && nw < 9; w = strtok(nullptr, " "))
        snprintf(words[nw++], 400, "%s", w);
    return nw;
}

void check_old_set() {
    pid_t live = 0;
    old_set = find_old_set(&live);
    old_checked = true;
    if (!live) return;
    static char why[120];
    snprintf(why, sizeof why, "another vmulti, pid %d, runs this set", static_cast<int>(live));
    emsg(
        "The processes of this set belong to a vmulti that runs, pid %d: not starting another "
        "set\n",
        static_cast<int>(live));
    vmulti_exit(why);
}

void start_servers() {
    if (ischild) return;
    if (nslaves < 2) {
        emsg("slave_n must be 2 or more, vmulti exiting\n");
        vmulti_exit("slave_n not defined in vopal.conf");
    }
    end_old_set();
    for (int n = 0; n < nslaves; n++) start_one(n, "Spawning process %s\n");
}

// ---- Supervision ------------------------------------------------------------------------

void m_idle() {
    if (forkat > 0 && !ischild && nntp_nused() > forkat) do_fork();
    if (ischild) {
        if (nntp_nused() == 0) {
            imsg("Child shutting down as nused is now zero\n");
            emsg_flush();
            _exit(0);
        }
        return;
    }
    slave_check();
    slave_restart();
    time_t t = lib_time();
    if (t % 600 == 0) {
        int f = free_handles(), u = nntp_nused();
        imsg("Free handles %d used %d total %d\n", f, u, f + u);
    }
    if (t % 20 == 0) {
        reap_forks();
        emsg_flush();
        check_exit();
    }
    route_set_same(config_true(K_SLAVE_SAME));
    if (msock < 0 && !testing) open_link();
    read_link();
}

void slave_check() {
    if (testing || norestart || restart_arg) return;
    time_t now = lib_time();
    for (int n = 0; n < nslaves; n++) {
        Backoff &b = backoff[n];
        bool ended = slave_pipe[n] <= 0;
        if (!ended) {
            int st = 0;
            pid_t r = waitpid(slave_pipe[n], &st, WNOHANG | WUNTRACED);
            if (r == slave_pipe[n]) {
                imsg("Process %d has exited, status %x\n", n, st);
                ended = true;
                slave_pipe[n] = -1;
                if (now - b.started < kQuickEnd) {
                    back_off(n, 0);
                    // No promise for a master whose end ends the set.
                    if (b.next > now && (n != 0 || config_true(K_MASTER_RESTART)))
                        imsg("Process %d ended %d seconds after its start, next start in %d seconds\n", n,
                             static_cast<int>(now - b.started), static_cast<int>(b.next - now));
                } else {
                    b.fails = 0;
                    b.next = 0;
                }
            }
        }
        if (!ended) continue;
        // A master that has not started yet because its port is taken is
        // tried again as the log line said; only one that ended, or whose
        // port stayed taken, ends the set.
        bool waiting = b.port_taken && !b.given_up;
        if (n == 0 && !config_true(K_MASTER_RESTART) && !waiting) {
            check_exit();
            vmulti_exit(b.given_up ? "Master cannot start, its port is in use by another program"
                                   : "Master crashed so shutting down, examine vopal.log before restarting");
        }
        if (b.given_up || now < b.next) continue;
        check_exit();
        start_one(n, "Restarting missing slave process %s\n");
    }
}

int restart_due(int hour, int yday) {
    const char *v = config_get(K_SLAVE_RESTART);
    int want = *v ? atoi(v) : 6;
    if (*v && (v[0] < '0' || v[0] > '9')) want = -1;
    bool changed = last_hour >= 0 && hour != last_hour;
    bool first = last_hour < 0;
    last_hour = hour;
    last_day = yday;
    if (first || !changed || hour != want || done_day == yday) return 0;
    done_day = yday;
    return 1;
}

int check_exit() {
    const char *path = file_log("vmulti.exit");
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    fclose(f);
    imsg("Shutting down because vmulti.exit found...\n");
    emsg_flush();
    wait_slaves(kExitGrace);
    unlink(file_log("vmulti.exit"));
    vmulti_exit("Master process asked us to shutdown");
}

void master_block(const char *text) {
    const char *pw = conf_getpass();
    std::string shown(text, strcspn(text, "\r"));
    // Masked before the cut, so that no part of the password survives it.
    if (pw && *pw) {
        for (size_t at = shown.find(pw); at != std::string::npos; at = shown.find(pw))
            shown.replace(at, strlen(pw), "XXXXX");
    }
    if (shown.size() > 80) shown.resize(80);
    imsg("Master %s\n", shown.c_str());
    if (!pw || !*pw || !strstr(text, pw)) return;
    if (strstr(text, " kill ")) {
        const char *k = strstr(text, "kill");
        int n = atoi(k + 5);
        imsg("Master asked us to kill slave %d\n", n);
        if (n == 0) imsg("Oops, got that wrong, lets ignore that\n");
        else slave_kill(n);
        return;
    }
    if (strstr(text, "norestart")) {
        norestart = 1;
        imsg("Shutting down...\n");
        return;
    }
    if (strstr(text, "shutdown")) vmulti_exit("Master process asked us to shutdown");
}

int fe_norestart() { return norestart; }
int fe_nprocs() { return nslaves; }
int fe_pid(int n) { return n >= 0 && n < kMaxProcs ? slave_pipe[n] : -1; }

// ---- End --------------------------------------------------------------------------------

void vmulti_atexit() {
    end_once("Exit handler");
    emsg_release_held();
}

void vmulti_exit(const char *reason) {
    end_once(reason);
    exit(1);
}

void fe_procs_reset() {
    for (int &p : slave_pipe) p = 0;
    nslaves = 0;
    slave_port = kDefaultBase;
    msock = -1;
    msock_greet = ntried = norestart = forkat = ischild = 0;
    for (int &p : forkpid) p = 0;
    nfork = 0;
    testing = restart_arg = 0;
    conf_arg.clear();
    start_time = 0;
    last_hour = last_day = done_day = -1;
    exiting = 0;
    for (Backoff &b : backoff) b = Backoff{};
    old_set.clear();
    old_checked = false;
}

}  // namespace vmulti
