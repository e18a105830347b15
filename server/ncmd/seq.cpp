// seq.cpp: the command sequence detector (seq.h).
// Three match states per channel (the third is reset and not used) and the
// reported mark; seq.log lines are "<emsg_time> <user> <host> <address>\n".
#include "server/ncmd/seq.h"

#include <cstdio>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/maxchan.h"
#include "lib/path.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"

namespace {

// Pattern 1: a reader that walks a group with ARTICLE and NEXT.
const Slist slist1[] = {
    {S_MODE, 1, 1},    {S_GROUP, 1, 1}, {S_STAT, 0, 1},    {S_ARTICLE, 0, 0}, {S_NEXT, 1, 0},
    {S_ARTICLE, 1, 0}, {S_NEXT, 1, 0},  {S_ARTICLE, 1, 0}, {S_NEXT, 1, 0},    {S_END, 0, 0},
};
// Pattern 2: the same walk by numbers given as arguments.
const Slist slist2[] = {
    {S_MODE, 1, 1},     {S_GROUP, 1, 1}, {S_STAT, 0, 1},     {S_ARTICLE, 10, 1}, {S_NEXT, 10, 1},
    {S_ARTICLE, 10, 1}, {S_NEXT, 10, 1}, {S_ARTICLE, 10, 1}, {S_NEXT, 10, 1},    {S_END, 0, 0},
};

Seq seq1[kMaxChan], seq2[kMaxChan], seq3[kMaxChan];
int seq_matched[kMaxChan];

int fail(Seq *s, int step) {
    dmsg("sequence failed %d\n", step);
    s->failed = 1;
    return 0;
}

}  // namespace

void seq_init(int ch) {
    if (ch < 0 || ch >= kMaxChan) return;
    seq1[ch] = seq2[ch] = seq3[ch] = Seq{};
    seq_matched[ch] = 0;
}

int seq_next(int ch, int step, int hasargs) {
    if (ch < 0 || ch >= kMaxChan || !config_true(C_DETECT_SUCK) || seq_matched[ch]) return 1;
    const char *what = nullptr;
    if (seq_check(&seq1[ch], slist1, step, hasargs))
        what = "User appears to be sucking news, (%.100s)\n";
    else if (seq_check(&seq2[ch], slist2, step, hasargs))
        what = "User appears to be sucking news, (suck_stream) (%.100s)\n";
    if (!what) return 1;
    seq_matched[ch] = 1;
    emsg(what, chan_getuser(ch));
    seq_log(chan_getuser(ch), chan_getipname(ch), chan_getipnum(ch));
    return 1;
}

// An entry with a repeat count is done once it came that often, or earlier
// when another step follows it; more repetitions than the count fail.
int seq_check(Seq *s, const Slist *pattern, int step, int hasargs) {
    if (s->failed) return 0;
    for (;;) {
        const Slist &e = pattern[s->upto];
        if (e.cmd == S_END) return 1;
        if (e.cmd == step) break;
        if (s->ngot == 0) return fail(s, step);
        s->upto++;
        s->ngot = 0;
    }
    const Slist &e = pattern[s->upto];
    if ((e.hasargs != 0) != (hasargs != 0)) return fail(s, step);
    s->ngot++;
    if (e.rep == 0 || s->ngot < e.rep) return 0;
    s->upto++;
    s->ngot = 0;
    return 0;
}

int seq_log(const char *user, const char *host, const char *addr) {
    FILE *f = fopen(file_log("seq.log"), "ae");
    if (!f) return 0;
    fprintf(f, "%s %s %s %s\n", emsg_time(), user, host, addr);
    fclose(f);
    return 1;
}
