// pushout_main.cpp: the push transmitter's entry and its answers to what the
// library asks of its program (lib/hooks.h): the tools' log, pushout's own
// fatal stop, channel reads and loop tick, and fixed names; the rest keep the
// library's defaults.
#include "lib/hooks.h"
#include "tools/pushout.h"
#include "tools/toollog.h"

namespace {

void fatal_stop(const char *reason, const char *, int) { pushout_fatal(reason); }
const char *no_ipname(int) { return "noipname"; }
const char *no_group(int, const char *, int) { return "(nogroupname)"; }
int disk_used() { return 100000; }

}  // namespace

int main(int argc, char **argv) {
    toollog_init();
    LibHooks h{};
    h.exit = fatal_stop;
    h.channel_read = pushout_channel_read;
    h.suck_do = pushout_tick;
    h.chan_getipname = no_ipname;
    h.group_namelc_x = no_group;
    h.diskuse_get = disk_used;
    lib_hooks_set(h);
    return pushout_main(argc, argv);
}
