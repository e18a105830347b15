// server_standin.cpp: stands in for vopal and vmulti when the starter's tests
// execute "the server". It writes what it was given to $HOME/standin.report
// (written to a temporary first, so a reader never sees half of it): its
// arguments, its environment, its ids, its session and, for "-p<fd>", the
// address the inherited socket is bound to. It listens on that socket before
// the report appears, so a test that sees the report can connect at once, and
// greets one client, so the test can see the socket is usable, and ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

int socket_fd(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-p", 2) == 0 && argv[i][2]) return atoi(argv[i] + 2);
    return -1;
}

void report_socket(FILE *f, int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        fprintf(f, "socket none\n");
        return;
    }
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, addr, sizeof addr);
    fprintf(f, "socket %s:%d\n", addr, ntohs(a.sin_port));
}

void greet_one(int fd, bool listening) {
    if (!listening) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    const char hello[] = "200 stand-in\r\n";
    ssize_t n = write(c, hello, sizeof hello - 1);
    (void)n;
    close(c);
}

}  // namespace

int main(int argc, char **argv) {
    const char *home = getenv("HOME");
    std::string path = std::string(home ? home : "/tmp") + "/standin.report";
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return 2;
    for (int i = 0; i < argc; i++) fprintf(f, "arg %s\n", argv[i]);
    for (char **e = environ; *e; e++) fprintf(f, "env %s\n", *e);
    gid_t groups[64];
    int ng = getgroups(64, groups);
    fprintf(f, "ids %d %d %d %d groups", (int)getuid(), (int)geteuid(), (int)getgid(),
            (int)getegid());
    for (int i = 0; i < ng; i++) fprintf(f, " %d", (int)groups[i]);
    fprintf(f, "\nsession %s\n", getsid(0) == getpid() ? "leader" : "inherited");
    char out[200] = "";
    ssize_t n = readlink("/proc/self/fd/1", out, sizeof out - 1);
    fprintf(f, "stdout %s\n", n > 0 && strncmp(out, "/dev/null", 9) == 0 ? "null" : "kept");
    int fd = socket_fd(argc, argv);
    report_socket(f, fd);
    fclose(f);
    bool listening = fd >= 0 && listen(fd, 4) == 0;
    rename(tmp.c_str(), path.c_str());
    greet_one(fd, listening);
    return 0;
}
