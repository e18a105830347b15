// main.cpp: the vfeed program's entry. Arguments are ignored.

#include "vfeed/lib.h"
#include "vfeed/udpout.h"
#include "vfeed/vfeed.h"

namespace {
void exit_request() { vfeed::vfeed_exit(); }
}  // namespace

int main() {
    using namespace vfeed;
    lib_program(LibProgram{LIB_VFEED, vfeed_idle, exit_request, udp_idle, 0});
    vfeed_init();
    vfeed_run();
}
