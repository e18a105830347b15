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
//   A process is not started while its port is taken (an old server of an
//   earlier front end may still hold it): that also backs off, and after
//   kPortTries such checks in a row the process is given up with a line
//   saying why. Without this a set started over an old one restarted every
//   process several times a second, and each start rotated the old logs.
// - Lines on the control link: to the master "xvmulti" and
//   "fcmd %s killslaves"; from it "xvslave %s kill %d", "xvslave %s norestart"
//   and "xvslave %s shutdown", each with the control password, which is
//   never logged.
#include "frontend/fe_procs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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
    b.next = time(nullptr) + (wait < at_least ? at_least : wait);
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
             slave_port + n, static_cast<int>(b.next - time(nullptr)));
        return false;
    }
    b.given_up = 1;
    emsg("Process %d not started: port %d stays in use by another program, no more restarts (is a server "
         "of an earlier vmulti still running? end it, or start vmulti with -restart)\n",
         n, slave_port + n);
    return false;
}

void start_one(int n, const char *how) {
    if (!port_free_for(n)) {
        slave_pipe[n] = -1;
        return;
    }
    backoff[n].started = time(nullptr);
    char words[9][400];
    int nw = server_argv(n, words);
    std::string line;
    for (int i = 0; i < nw; i++) line += (i ? " " : "") + std::string(words[i]);
    imsg(how, line.c_str());
    slave_pipe[n] = myspawn(n);
    update_crash_pids();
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
    if (time(nullptr) - start_time <= kLinkWindow && ntried > kLinkTries)
        vmulti_exit("Cannot connect to master");
    imsg("Attempting to establish link to master (%s)...\n", choose_master());
    check_exit();
    int s = open_target(choose_master(), 1);
    if (s < 0) return;
    if (time(nullptr) - start_time <= kLinkWindow) ntried++;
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

void slave_restart() {
    time_t t = time(nullptr);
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
    start_time = time(nullptr);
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

void start_servers() {
    if (ischild) return;
    if (nslaves < 2) {
        emsg("slave_n must be 2 or more, vmulti exiting\n");
        vmulti_exit("slave_n not defined in vopal.conf");
    }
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
    time_t t = time(nullptr);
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
    time_t now = time(nullptr);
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
                    if (b.next > now)
                        imsg("Process %d ended %d seconds after its start, next start in %d seconds\n", n,
                             static_cast<int>(now - b.started), static_cast<int>(b.next - now));
                } else {
                    b.fails = 0;
                    b.next = 0;
                }
            }
        }
        if (!ended) continue;
        if (n == 0 && !config_true(K_MASTER_RESTART)) {
            check_exit();
            vmulti_exit(b.port_taken ? "Master cannot start, its port is in use by another program"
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
    sleep(4);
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

void vmulti_atexit() { end_once("Exit handler"); }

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
}

}  // namespace vmulti
