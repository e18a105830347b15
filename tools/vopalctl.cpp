// vopalctl: sends one administrator command to the news server and prints
// the answer; with -adduser, adds or replaces a user of users.dat instead.
//   vopalctl [-s N] [-c settings] word ...
// The line sent is "fcmd <control password> <words, each followed by a
// blank>" and then "quit"; the answer is printed with its CRs removed. The
// exit status tells scripts whether a job is still running: 0 when the
// answer says "is still busy", else 1 when it says "is not busy" or no
// connection was made, else 0.
// The settings file is the one named by -c, else VOPAL_CONFIG, else
// /etc/vopal.conf. The control password is read from the work area, so only
// someone who may read vopalctl.pass can send commands; it is never printed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/users.h"
#include "tools/toollog.h"

namespace {
constexpr int kMaxArgs = 30;  // fixed: this many arguments are refused
constexpr int kPiece = 1000;  // fixed: the answer is read in pieces of this size
constexpr int kDefaultSlavePort = 7500;
constexpr int kDefaultPort = 119;
constexpr const char *kStillBusy = "is still busy";
constexpr const char *kNotBusy = "is not busy";

struct Options {
    int slave = -1;     // -s N: process N of a set
    std::string words;  // the command, each word followed by one blank
};

void parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        if (strncmp(w, "-s", 2) == 0) {
            if (isdigit(static_cast<unsigned char>(w[2])))
                o->slave = atoi(w + 2);
            else if (i + 1 < argc)
                o->slave = atoi(argv[++i]);
        } else if (strncmp(w, "-c", 2) == 0) {
            if (i + 1 < argc) config_set_path(argv[++i]);
        } else {
            o->words += w;
            o->words += ' ';
        }
    }
}

int number_or(const char *text, int fallback) {
    int n = atoi(text);
    return n ? n : fallback;
}

// The server's address and port as the settings give them.
std::string destination(const Options &o) {
    const char *host = config_get(C_BIND_IN);
    if (!*host) host = config_get(C_MYNAME);
    int port = kDefaultPort;
    if (o.slave >= 0)
        port = number_or(config_get(C_SLAVE_PORTS), kDefaultSlavePort) + o.slave;
    else if (atoi(config_get(C_SLAVE_N)) > 1)
        port = number_or(config_get(C_SLAVE_PORTS), kDefaultSlavePort);
    else if (*config_get(C_PORT))
        port = number_or(config_get(C_PORT), kDefaultPort);
    return std::string(host) + ":" + std::to_string(port);
}

bool send_all(int ch, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        int n = nntp_socket_write(ch, text.data() + off, static_cast<int>(text.size() - off));
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Prints the answer without CRs until the server closes; the busy phrases
// are looked for across the seams of the pieces too.
int print_answer(int ch) {
    bool still = false, notbusy = false;
    std::string seam;
    char buf[kPiece + 1];
    int n;
    while ((n = nntp_socket_read(ch, buf, kPiece)) > 0) {
        std::string piece(buf, static_cast<size_t>(n)), look = seam + piece;
        still = still || look.find(kStillBusy) != std::string::npos;
        notbusy = notbusy || look.find(kNotBusy) != std::string::npos;
        seam = look.substr(look.size() > 20 ? look.size() - 20 : 0);
        for (char c : piece)
            if (c != '\r') putchar(c);
    }
    fflush(stdout);
    return still ? 0 : notbusy ? 1 : 0;
}

int add_user(int n, char **words) {
    if (n < 3) {
        printf("Usage: vopalctl -adduser username password usergroups\n");
        return 0;
    }
    // A ':' or a control byte would add fields or lines to users.dat.
    if (!*words[0] || !users_field_ok(words[0]) || !users_field_ok(words[2])) {
        printf("Refused: a user name or user groups holding ':' or control characters\n");
        return 1;
    }
    printf("Set user (%s)\n", words[0]);
    users_place(config_get(C_CONFIG), config_get(C_SPOOL), 0);
    char message[kMgrMessage];
    return user_add(words[0], words[1], "none", words[2], "*", "*", message) ? 0 : 1;
}
}  // namespace

int main(int argc, char **argv) {
    toollog_init();
    toollog_set(toollog_console);
    if (argc > 1 && strcmp(argv[1], "-adduser") == 0) {
        for (int i = 2; i + 1 < argc; i++)
            if (strncmp(argv[i], "-c", 2) == 0) config_set_path(argv[i + 1]);
        return add_user(argc - 2, argv + 2);
    }
    if (argc >= kMaxArgs) {
        printf(
            "Too many arguments, on unix you must quote wild card arguments\n"
            "    e.g.   vopalctl rmgroup \"alt.binaries.*\"\n");
        return 1;
    }
    Options o;
    parse(argc, argv, &o);
    const char *pass = conf_getpass();
    if (!pass) return 1;
    std::string line = "fcmd " + std::string(pass) + " " + o.words + "\r\nquit\r\n";
    nntp_startup();
    nntp_alwaysblock();
    tool_quiet(1);  // an unreachable server gives no output, only the status
    int ch = nntp_open(destination(o).c_str());
    tool_quiet(0);
    if (ch < 0) return 1;
    if (!send_all(ch, line)) return 1;
    int status = print_answer(ch);
    nntp_doclose(ch);
    return status;
}
