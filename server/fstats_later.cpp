// fstats_later.cpp: stand-ins for the spam filter's figures that the feed
// status shows. Weak, so the spam filter's own counters take over when it
// lands; until then they are all 0.
#include "server/feedout_deps.h"

__attribute__((weak)) int spam_nfile;
__attribute__((weak)) int totspam;
__attribute__((weak)) int totrej;
__attribute__((weak)) int totdup;
__attribute__((weak)) int totfrom;
__attribute__((weak)) int totsubj;
