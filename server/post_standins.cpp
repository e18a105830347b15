// post_standins.cpp: least versions of the calls posting makes into work
// that is not in the tree yet: the upstream update queue, posting
// confirmations, the slave link and the post files of read-only servers, and
// the forwarded-post mark of the connection layer. The transmit jobs' address
// reducer is here in full, since the moderation rules depend on it.
// Each is weak, so the module that owns the name takes its place when it
// lands; the others do nothing or answer "none / not connected / accepted".
#include <cstring>

#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/words.h"
#include "server/post_deps.h"

#define WEAK __attribute__((weak))

namespace {
int postchan[kMaxChan];
bool postchan_ready;
}  // namespace

// ---- Process set --------------------------------
WEAK int slave_post(int, String) { return 0; }
WEAK int readonly_post(int ch, String) {
    chan_write_s(ch, "441 posting failed - could not write to master vopal processes disk, report "
                     "to news admin (no post files)\r\n");
    return 0;
}

WEAK int chan_getpostchan(int ch) {
    if (ch < 0 || ch >= kMaxChan || !postchan_ready) return -1;
    return postchan[ch];
}
WEAK void chan_setpostchan(int ch, int slave_ch) {
    if (!postchan_ready) {
        for (int &c : postchan) c = -1;
        postchan_ready = true;
    }
    if (ch >= 0 && ch < kMaxChan) postchan[ch] = slave_ch;
}

