// vmgrsvc: the web manager's HTTP service. Serves the manager pages and
// runs vmgrcgi for each request after Basic authentication against
// users.dat, and speaks the remote-manager protocol on the same port.
//   vmgrsvc [-nodetach]
// The configuration directory (setting config) becomes the current
// directory; the pid goes to vmgrsvc.pid there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/clock.h"
#include "lib/gstat.h"
#include "vmgr/mgrlib.h"
#include "vmgr/mgrproto.h"
#include "vmgr/svc.h"
#include "vmgr/tcplib.h"

namespace vmgr {

namespace {
constexpr const char *kVersion = "1.0b";

void detach() {
    printf("Detaching vmgrsvc, use -nodetach to run in forground\n");
    fflush(stdout);
    pid_t pid = fork();
    if (pid > 0) _exit(0);
    if (pid < 0) return;
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
}

void write_pid() {
    std::string pid = std::to_string(getpid());
    mgr_replace_file("vmgrsvc.pid", pid.data(), static_cast<int>(pid.size()), 0644);
}

[[noreturn]] void run(int listener) {
    time_t second = lib_time();
    for (;;) {
        int socks[kMgrSlots], ready[kMgrSlots];
        int n = mgr_slots(socks);
        if (tcp_waitlist(socks, n, ready, 1000))
            for (int i = 0; i < n; i++) {
                if (!ready[i]) continue;
                if (i == 0)
                    new_request(listener);
                else
                    mgr_read(i);
            }
        time_t now = lib_time();
        if (now != second) {
            second = now;
            mgr_second();
        }
    }
}
}  // namespace

}  // namespace vmgr

int main(int argc, char **argv) {
    using namespace vmgr;
    mgr_hooks_init();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGABRT, SIG_IGN);
    bool nodetach = false;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-nodetach") == 0) nodetach = true;
    if (!nodetach) detach();
    // The service moves into the configuration directory and the CGI inherits
    // the name: a relative settings file name is made whole first.
    const char *named = getenv("VOPAL_CONFIG");
    char whole[PATH_MAX];
    if (named && *named && named[0] != '/' && realpath(named, whole))
        setenv("VOPAL_CONFIG", whole, 1);
    m_read_vopal();
    const char *config = sym_find("config");
    if (*config) {
        mkdir(config, 0770);
        if (chdir(config) != 0) emsg("Could not enter %.400s %.400s\n", config, strerror(errno));
    }
    gstat_init(file_work("gstat"), imsg);
    svc_settings();
    imsg("VMGRSVC Version %.400s,  Listening on port %d\n", kVersion, svc_port());
    int listener = tcp_listen(svc_port(), sym_find("vmgrsvc_bind"));
    if (listener < 0) {
        emsg("Could not listen on socket %.400s\n", tcperror());
        return 0;
    }
    write_pid();
    tcp_setlinger(listener);
    mgr_set_listener(listener);
    run(listener);
}
