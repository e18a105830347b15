// vudp.h: the UDP/multicast receiver program: its command line, start-up,
// main loop with the per-second and twenty-second work, the status file
// vudp.status (rewritten every second; the server restarts vudp when it is
// missing or old) and the exit.
#pragma once

#include <string>

namespace vfeed {
struct FCHAN;  // the feeder library's channel (vfeed/chan.h)
}

constexpr const char *VUDP_VERSION = "1.0b";

struct VudpOpts {
    std::string groups;     // multicast groups, separated by commas or blanks
    std::string interface;  // where to join them, "" for any
    std::string listen;     // local address, "" for any
    std::string server;     // address of the news server
    int port = 0;           // UDP port
    int server_port = 0;    // the server's port, 119 when 0
    int debug = 0, batch = 0, quiet = 0, generate = 0;
    int maxparts = 512;
};

// Reads the command line into the options; 0 when the usage text is to be
// printed ("-h", or no arguments at all).
int vudp_args(int argc, char **argv);
void vudp_usage();
VudpOpts &vudp_opts();
vfeed::FCHAN *vudp_server();  // the channel to the news server
vfeed::FCHAN *vudp_udp();     // the receiving UDP channel

void vudp_init();
int vudp_load();         // the two channels and the UDP socket; 0 on failure
int vudp_init_socket();  // 0 when the socket cannot be made
void write_pid();
[[noreturn]] void vudp_run();
void vudp_idle();
void vudp_idle_20();
void vudp_status();
[[noreturn]] void vudp_exit();
void sig_init();
void msg_generate();  // "-generate": one fake article into the gathering
void msg_add_fake(const char *text, int len, int part, int npart, int key);
void vudp_reset();  // as at start (tests): default options, no channel, no tick run
