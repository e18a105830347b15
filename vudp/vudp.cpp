// vudp.cpp: the UDP/multicast receiver program around the gathering.
// Owns the options, the two channels (the receiving UDP socket and the
// link to the news server), the times of the periodic work and the test
// generator's counter.
//
// Before touching this file:
// - Settings are read once at start; the program does not reload.
// - vudp.status is rewritten whole once per second: the server starts the
//   receiver again when that file is missing or older than 119 seconds.

#include "vudp/vudp.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vfeed/chan.h"
#include "vfeed/dmalloc.h"
#include "vfeed/ini.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"
#include "vfeed/stats.h"
#include "vfeed/tcplib.h"
#include "vudp/io.h"

using namespace vfeed;  // the feeder daemons' support library

namespace {

constexpr int kOptMax = 999;      // characters kept of a text option
constexpr int kLinkEvery = 20;    // seconds between looks at the server link
constexpr int kStatusEvery = 60;  // seconds between status lines in the log
constexpr int kFakeLinesFirst = 40, kFakeLinesRest = 100, kFakeParts = 10;

VudpOpts opts;
// Both channels are null until vudp_load creates them. The accessors vudp_server and vudp_udp hand
// out these same pointers, and vudp_exit releases them.
FCHAN *server_chan;
FCHAN *udp_chan;
// While a flag is false its job is due whatever the clock says, so the first idle pass runs both
// jobs.
bool ran20, ran60;
time_t last20, last60, last_second, last_status;
int fake_counter;

std::string text_opt(const char *v) { return std::string(v).substr(0, kOptMax); }

// from_chars stops at the first character that is not part of the number and leaves n alone on
// failure: "119x" gives 119, while "x" or a value too big for an int gives 0. No error is
// reported.
int num_opt(const char *v) {
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

// One option that takes a value; false when opt is none of them.
bool value_opt(const std::string &opt, const char *v) {
    if (opt == "-m")
        opts.groups = text_opt(v);
    else if (opt == "-i")
        opts.interface = text_opt(v);
    else if (opt == "-l")
        opts.listen = text_opt(v);
    else if (opt == "-p")
        opts.port = num_opt(v);
    else if (opt == "-t")
        opts.server = text_opt(v);
    else if (opt == "-u")
        opts.server_port = num_opt(v);
    else if (opt == "-maxparts") {
        opts.maxparts = num_opt(v);
        emsg("Max parts %d\n", opts.maxparts);
    } else if (opt != "-a" && opt != "-e")
        return false;
    // True tells vudp_args that the following argument was used as a value, so it steps over it.
    return true;
}

// With no groups the socket is left as tcp_create_udp made it.
void join_groups(int sk) {
    if (opts.groups.empty()) return;
    imsg("Join these groups (%s)\n", opts.groups.c_str());
    // strtok overwrites the separators in its input, so it works on a copy and opts.groups stays
    // whole. Commas and spaces both separate, and runs of them count as one: "a, b" gives "a" and
    // "b".
    std::string list = opts.groups;
    for (char *g = strtok(list.data(), ", "); g; g = strtok(nullptr, ", ")) {
        imsg("Joining multicast group %s\n", g);
        tcp_multicast_add(sk, opts.interface.c_str(), g);
    }
}

// The id uses fake_counter - 1 because msg_generate has already raised the counter: the first
// article has key 1 and an id ending in ".0". The counter keeps ids apart within one second.
// Filler lines cycle through 67, 68 and 69 characters, the first one running on from
// "testingbody".
std::string fake_article(int lines) {
    char head[400];
    snprintf(head, sizeof head,
             "From: vudp test <vudp@generate.test>\nDate: 22 Oct 2001 18:00:00 GMT\n"
             "Subject: test\nNewsgroups: test.1\nMessage-ID: <%ld.%d@generate.test>\n\n"
             "testingbody",
             (long)time(nullptr), fake_counter - 1);
    std::string text = head;
    for (int i = 0; i < lines; i++) text += std::string((size_t)(67 + i % 3), 'x') + "\n";
    return text;
}

// Callback for lib_rewrite. It uses io_status, not io_status2 or io_status3, because those reset
// the minute's figures that vudp_idle_20 logs.
void write_status(FILE *f, void *) {
    fprintf(f, "------ vudp %s \n", VUDP_VERSION);
    stats_status(f);
    fputs(io_status(), f);
}

}  // namespace

// ---- Command line --------------------------------------------------------------------

int vudp_args(int argc, char **argv) {
    if (argc < 2) return 0;
    // An option that needs a value but comes last has none to take, so it is reported as unknown
    // and parsing goes on: "-p" alone keeps the default port. A "-h" anywhere ends parsing with 0,
    // which makes main print the usage.
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h") return 0;
        if (opt == "-v")
            opts.debug = 1;
        else if (opt == "-b")
            opts.batch = 1;
        else if (opt == "-q")
            opts.quiet = 1;
        else if (opt == "-r") {
        } else if (opt == "-generate")
            opts.generate = 1;
        else if (i + 1 < argc && value_opt(opt, argv[i + 1]))
            i++;
        else
            printf("Unknown qualifier (%s)\n", argv[i]);
    }
    return 1;
}

void vudp_usage() {
    printf("\nvudp Version %s\n", VUDP_VERSION);
    printf("%s",
           "\nUsage: vudp [-a <num>] [-e <seconds>] [-h] [-i interface] [-l <address>] [-m "
           "group[,group...]] [-p <port>] [-q] [-r] [-t <address>] [-u <port>] [-v]\n"
           "\t-a num           Log every this many packets\n"
           "\t-e seconds       Time to keep parts of large articles\n"
           "\t-h               This help\n"
           "\t-i interface     Which interface to join the multicast groups on\n"
           "\t-l address       Which address to listen to\n"
           "\t-m group(s)      Multicast group(s) to join\n"
           "\t-p port          Port to listen on\n"
           "\t-q               Exit quietly if bind fails\n"
           "\t-r               Allow remote termination\n"
           "\t-t address       Which address to pass news to via NNTP\n"
           "\t-u port          Port to pass news to\n"
           "\t-v               Verbose\n"
           "\t-b               Batch - don't detach process \n"
           "\t-maxparts nn     How many parts to buffer (8k each)\n"
           "\t-generate        Generate fake news for testing speed\n\n");
}

VudpOpts &vudp_opts() { return opts; }
FCHAN *vudp_server() { return server_chan; }
FCHAN *vudp_udp() { return udp_chan; }

// ---- Start-up ----------------------------------------------------------------------

void vudp_init() {
    sig_init();
    if (!ini_load()) {
        // The log is not open yet, so this error goes to stderr.
        fprintf(stderr, "vudp: %s, ending\n", ini_error());
        exit(1);
    }
    imsg_open();
    imsg("\n");
    imsg("-------------- VUDP %s Starting -------------------\n", VUDP_VERSION);
    dmsg("Debug logging on\n");
    // A vudp.exit left from an earlier run would make vudp_idle end the program on its first pass.
    unlink(file_work("vudp.exit"));
}

// Needs chan_init to have run. Only the UDP socket is set up here; the server channel stays closed
// until vudp_idle_20 calls news_open.
int vudp_load() {
    server_chan = chan_new();
    udp_chan = chan_new();
    return vudp_init_socket();
}

int vudp_init_socket() {
    int sk = tcp_create_udp(opts.listen.c_str(), opts.port, "", 0);
    if (sk < 0) {
        if (!opts.quiet) emsg("Could not listen on %s:%d\n", opts.listen.c_str(), opts.port);
        imsg("Could not listen on %s:%d\n", opts.listen.c_str(), opts.port);
        return 0;
    }
    udp_chan->sk = (int16_t)sk;
    join_groups(sk);
    chan_setread(udp_chan, io_udp_read, nullptr);
    chan_setwrite(udp_chan, io_udp_write, nullptr);
    return 1;
}

// main calls this after the detach step, so getpid gives the process that goes on to run the loop.
void write_pid() {
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
    const char *path = file_work("vudp.pid");
    if (!lib_writefile(path, text, (size_t)n)) emsg("Cannot write %s %s\n", path, strerror(errno));
}

void sig_init() {
    // Writing to a connection the peer has closed then fails with an error instead of killing the
    // program.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGABRT, SIG_IGN);
    signal(SIGFPE, SIG_IGN);
}

// ---- The loop ---------------------------------------------------------------------------

void vudp_run() {
    // The loop has no exit of its own; the program leaves through vudp_exit, which calls exit.
    for (;;) {
        if (opts.generate) msg_generate();
        chan_run();
        vudp_idle();
        vudp_status();
    }
}

void vudp_idle() {
    vudp_idle_20();
    time_t now = time(nullptr);
    // The loop can pass many times a second, so this keeps ageing and the vudp.exit check to once
    // per clock second.
    if (now == last_second) return;
    last_second = now;
    io_age();
    if (lib_exists(file_work("vudp.exit"))) vudp_exit();
}

void vudp_idle_20() {
    time_t now = time(nullptr);
    if (!ran20 || now - last20 >= kLinkEvery) {
        ran20 = true;
        // The next look counts from this run, not from a fixed timetable: runs at 100 and then 127
        // make the next one due at 147.
        last20 = now;
        imsg_flush();
        if (!chan_isopen(server_chan)) news_open();
    }
    if (!ran60 || now - last60 >= kStatusEvery) {
        ran60 = true;
        last60 = now;
        imsg("%s", io_status());
        imsg("%s", io_status2());
        imsg("%s", io_status3());
    }
}

void vudp_status() {
    time_t now = time(nullptr);
    if (now == last_status) return;
    // Set before the write, so a failing write is logged once a second and not on every pass.
    last_status = now;
    const char *path = file_log("vudp.status");
    if (!lib_rewrite(path, write_status, nullptr))
        emsg("Cannot write %s %s\n", path, strerror(errno));
}

void vudp_exit() {
    imsg("vudp exit called\n");
    // Messages and channels are released before d_check runs, and the log closes last so that
    // earlier steps can still write to it.
    io_exit();
    chan_release(server_chan);
    chan_release(udp_chan);
    chan_exit();
    d_check();
    imsg_close();
    exit(0);
}

// ---- Test generator ---------------------------------------------------------------------

void msg_generate() {
    // Raised once per article, so its ten parts share one key and the next article gets a new one.
    // Part 1 is built apart from the rest, as the Message-ID is taken from it; parts 2 to 10 all
    // carry one longer text.
    fake_counter++;
    std::string text = fake_article(kFakeLinesFirst);
    msg_add_fake(text.data(), (int)text.size(), 1, kFakeParts, fake_counter);
    text = fake_article(kFakeLinesRest);
    for (int part = 2; part <= kFakeParts; part++)
        msg_add_fake(text.data(), (int)text.size(), part, kFakeParts, fake_counter);
}

void msg_add_fake(const char *text, int len, int part, int npart, int key) {
    unsigned char packet[UDP_PACKET_MAX];
    if (len > UDP_DATA_MAX - UDP_LARGE_HEAD) len = UDP_DATA_MAX - UDP_LARGE_HEAD;
    // packet starts uninitialised and snprintf fills only the start of the digest: key 7 writes
    // "x7x" and a null. Without the zeroing, leftover bytes could give parts of one article
    // different keys.
    memset(packet, 0, UDP_LARGE_HEAD);
    packet[0] = UDP_LARGE;
    udp_len_set(packet, len);
    snprintf(reinterpret_cast<char *>(packet + UDP_DIGEST_AT), UDP_DIGEST_LEN, "x%dx", key);
    // Part number and count take one byte each, so neither can exceed 255.
    packet[UDP_PART_AT] = (unsigned char)part;
    packet[UDP_NPART_AT] = (unsigned char)npart;
    memcpy(packet + UDP_LARGE_HEAD, text, (size_t)len);
    // Goes straight to part_add, so generated parts need no network but are gathered like received
    // ones.
    part_add(packet, UDP_LARGE_HEAD + len);
}

// Drops the channel pointers without releasing the channels. Clearing the ran flags makes both
// periodic jobs due again on the next idle pass.
void vudp_reset() {
    opts = VudpOpts{};
    server_chan = udp_chan = nullptr;
    ran20 = ran60 = false;
    last20 = last60 = last_second = last_status = 0;
    fake_counter = 0;
}
