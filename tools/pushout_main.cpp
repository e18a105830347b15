// pushout_main.cpp: the push transmitter's entry and its answers to the
// server functions that the common library calls (the rest are the shared
// tools' answers, tools/tool_hooks.cpp).
#include <csignal>

#include "lib/nntp.h"
#include "lib/str.h"
#include "tools/pushout.h"

int main(int argc, char **argv) { return pushout_main(argc, argv); }

void channel_read(int ch) { pushout_channel_read(ch); }
void suck_do() { pushout_tick(); }
void vopal_exit(const char *reason, const char *, int) { pushout_fatal(reason); }

void chan_close(int ch) { nntp_close(ch); }
const char *chan_getipname(int) { return "noipname"; }
const char *group_name_x(int, const char *, int) { return "(nogroupname)"; }
const char *group_namelc_x(int, const char *, int) { return "(nogroupname)"; }
int diskuse_get() { return 100000; }
int lib_msec() { return 2; }
void sig_init() { signal(SIGPIPE, SIG_IGN); }
void vopal_manager_report(const char *) {}
void stats_cmd(int) {}
void stats_end(int) {}
