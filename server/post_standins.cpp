// post_standins.cpp: least version of the call posting makes into work that
// is not in the tree yet: the post files of read-only servers. Weak, so the
// module that owns the name takes its place when it lands.
#include <cstring>

#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/words.h"
#include "server/post_deps.h"

#define WEAK __attribute__((weak))

// ---- Read-only servers' post files --------------------------------
WEAK int readonly_post(int ch, String) {
    chan_write_s(ch, "441 posting failed - could not write to master vopal processes disk, report "
                     "to news admin (no post files)\r\n");
    return 0;
}
