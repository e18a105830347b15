// fqueue_later.cpp: stand-in for the upstream client's update queue, which
// the queue files call to start the transmit jobs of builtin and SMTP
// feeds. Weak, so the update queue's own entry takes over when it lands;
// until then no job is queued.
#include "server/feedout_deps.h"

__attribute__((weak)) int suck_queue(const char *, int) { return 1; }
