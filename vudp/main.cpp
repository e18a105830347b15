// main.cpp: the vudp program's entry: command line, start-up and the loop.

#include <cstdio>

#include "vfeed/chan.h"
#include "vfeed/ini.h"
#include "vfeed/lib.h"
#include "vudp/vudp.h"

using namespace vfeed;  // the feeder daemons' support library

namespace {
void exit_request() { vudp_exit(); }
}  // namespace

int main(int argc, char **argv) {
    if (!vudp_args(argc, argv)) {
        vudp_usage();
        return 1;
    }
    VudpOpts &o = vudp_opts();
    lib_program(LibProgram{LIB_VUDP, vudp_idle, exit_request, nullptr, o.quiet});
    chan_init();
    vudp_init();
    if (!vudp_load()) return 1;
    if (o.debug) {
        ini_settrue(I_VFEED_DEBUG);
    } else {
        if (!o.quiet) printf("Detaching process...\n");
        if (!o.batch) lib_detach();
    }
    write_pid();
    vudp_run();
}
