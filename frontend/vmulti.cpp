// vmulti: the multi-process front end. Owns the public NNTP port, starts the
// server processes of a set and relays every client to one of them.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "frontend/fe_conf.h"
#include "frontend/fe_procs.h"
#include "frontend/fe_relay.h"

namespace vmulti {

namespace {
constexpr const char *kVersion = "5.7b1";  // fixed: shown in the start line
}  // namespace

}  // namespace vmulti

int main(int argc, char **argv) {
    using namespace vmulti;
    atexit(vmulti_atexit);
    FeArgs args;
    fe_parse_args(argc, argv, &args);
    if (args.conf) fe_set_config_path(args.conf);
    else if (const char *env = getenv("VOPAL_CONFIG"); env && *env) fe_set_config_path(env);
    fe_set_testing(args.testing);
    config_read();
    // Until it is known that this front end serves (its port is its own and
    // no live front end runs the set), it leaves the log and the exit
    // marker alone: its lines are held, and go to the standard error if it
    // ends first.
    imsg("VMULTI, Version %s Starting\n", kVersion);
    for (int i = 0; i < argc; i++) imsg("argv[%d] = %s\n", i, argv[i]);
    sig_init();
    nntp_reset();
    nntp_init(args.adopted);
    nntp_listen_ports();
    fe_procs_init(args);
    if (!args.testing && !args.restart) check_old_set();
    emsg_open();
    unlink(file_log("vmulti.exit"));
    int delay = config_int(K_STARTUP_DELAY);
    if (delay > 0) {
        imsg("Startup delay %d seconds\n", delay);
        sleep(static_cast<unsigned>(delay));
        imsg("Startup delay %d seconds - done\n", delay);
    }
    if (!args.testing && !args.restart) start_servers();
    nntp_set_bigsz(config_int(K_OUT_SIZE));
    imsg("out_size set to %d\n", nntp_bigsz());
    // One relay thread per core: their work is nearly all the system's own
    // socket work (a send wakes the peer and runs its receive), so one
    // thread saturates a core long before the server processes do; a
    // thread with nothing to relay only waits.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    nntp_start_relays(cores < 1 ? 1 : cores > kMaxRelays ? kMaxRelays : static_cast<int>(cores));
    imsg("nntp: relay threads %d\n", nntp_relays());
    emsg_flush();
    nntp_wait();
}
