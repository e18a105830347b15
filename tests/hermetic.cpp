// hermetic.cpp: the listener behind hermetic.h.
//
// The environment, the folder, the signal dispositions and the file limits
// are taken once, when the first area file registers its resets (before
// main), so they are what the program was started with. tzset follows the
// environment's restore, so a test that set TZ leaves no zone behind; a test
// that ignores SIGPIPE, as the server does, says so itself.
// Descriptors: those open when a test starts are its inheritance; whatever
// else is open once the test object is gone and the resets have run was the
// test's (a client socket, a pipe to a child) and is closed, so that a test
// that counts or limits descriptors sees only its own.
#include "tests/hermetic.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kLimits[] = {RLIMIT_NOFILE, RLIMIT_FSIZE};

struct Start {
    std::vector<std::string> env;  // "NAME=value", as at start
    std::string folder;
    struct sigaction signals[NSIG];
    rlimit limits[sizeof kLimits / sizeof kLimits[0]];
    std::vector<hermetic::Reset> resets;
    std::set<int> fds;  // open when the running test started
};

Start &start() {
    static Start s;
    return s;
}

std::set<int> open_fds() {
    std::set<int> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return out;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != own) out.insert(int(fd));
    }
    closedir(d);
    return out;
}

void restore_environment() {
    const Start &s = start();
    clearenv();
    // putenv keeps the pointer: the saved strings live as long as the program.
    for (const std::string &e : s.env) putenv(const_cast<char *>(e.c_str()));
    tzset();
}

void take_process(Start &s) {
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, nullptr, &s.signals[sig]);
    for (size_t i = 0; i < std::size(kLimits); i++) getrlimit(kLimits[i], &s.limits[i]);
}

void restore_process(const Start &s) {
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &s.signals[sig], nullptr);
    for (size_t i = 0; i < std::size(kLimits); i++) setrlimit(kLimits[i], &s.limits[i]);
}

class Fresh : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        Start &s = start();
        restore_environment();
        restore_process(s);
        if (!s.folder.empty() && chdir(s.folder.c_str()) != 0) perror("hermetic: chdir");
        for (hermetic::Reset r : s.resets) r();
        s.fds = open_fds();
    }
    // The resets run again while what the test opened is still open: a reset
    // that ends a thread wakes it through its socket before the sockets go.
    void OnTestEnd(const testing::TestInfo &) override {
        const Start &s = start();
        for (hermetic::Reset r : s.resets) r();
        for (int fd : open_fds())
            if (!s.fds.count(fd)) close(fd);
    }
};

}  // namespace

namespace {
// Areas without resets of their own still get the environment, folder and
// descriptors put back.
const int installed = hermetic::add_resets({});
}  // namespace

int hermetic::add_resets(std::initializer_list<Reset> resets) {
    Start &s = start();
    if (s.folder.empty()) {
        for (char **e = environ; e && *e; e++) s.env.emplace_back(*e);
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf)) s.folder = buf;
        take_process(s);
        testing::UnitTest::GetInstance()->listeners().Append(new Fresh);
    }
    s.resets.insert(s.resets.end(), resets.begin(), resets.end());
    return 1;
}

// A test program run by hand reads the leak suppressions too (CTest and
// mk/whole.sh also hand them to the programs the tests start).
extern "C" const char *__lsan_default_options() {
    return "suppressions=" VOPAL_TEST_DATA "/../lsan.supp";
}
