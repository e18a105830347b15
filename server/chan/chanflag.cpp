// chanflag.cpp: the thread-use flag of each channel and the silent-rejection
// mark (chan.h), kept here so that the feeds, the rules and the intake all
// reach them below themselves.
#include "lib/maxchan.h"
#include "server/chan/chan.h"

namespace {

int chan_used[kMaxChan];
int rej_silent;

bool valid(int ch) { return ch >= 0 && ch < kMaxChan; }

}  // namespace

int thin_busy(int ch) { return valid(ch) && chan_used[ch]; }

void thin_setbusy(int ch, int flag) {
    if (valid(ch)) chan_used[ch] = flag;
}

void set_rej_silent(int flag) { rej_silent = flag; }

int is_silent() {
    int was = rej_silent;
    rej_silent = 0;
    return was;
}
