// pullq.cpp: which sites and groups the pull links work on, and their state:
// the per-site group queue (a bit mask over the group table with a rotating
// cursor), the stop limits (daily megabytes, disable hours, disk space),
// the upto state files and the status texts (pull.h).
// Before touching this file:
// - A mask has one bit per group index (group i is bit i % 8 of byte i / 8)
//   and room for the group table's capacity seen when the first mask was
//   made (saved_max); masks are never freed.
// - upto_<n>.dat holds one 32-bit signed integer in native byte order per
//   GID, at offset 4 x GID; a hole or the space past the end reads as 0. The
//   file is opened for every access and each value is one whole 4-byte
//   write, so a reader never sees half a value.
// - Pull mode applies only to sites the pull table has a host for: a site
//   it does not configure (20 and above) stays with the single upstream
//   client, so no group waits in a queue no link ever takes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/memdebug.h"
#include "lib/path.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "server/fetch/pull.h"
#include "server/proc/proc.h"

namespace {
constexpr int kStatusSize = 4000;  // fixed: the site status text
constexpr int kStatusStop = 1900;  // no further site once the text is longer
constexpr int kPadMax = 500;

int saved_max = -1;  // the capacity every mask was made for

inline bool bit_isset(const unsigned char *m, int i) { return (m[i / 8] >> (i % 8)) & 1; }
inline void bit_set2(unsigned char *m, int i, bool on) {
    if (on)
        m[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    else
        m[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
}

void make_mask(Suck *s) {
    if (saved_max < 0) saved_max = xmax_groups > 0 ? xmax_groups : 0;
    int bytes = saved_max / 8 + 10;
    s->mask = static_cast<unsigned char *>(check_malloc2(bytes, M_PULL, __FILE__, __LINE__));
    memset(s->mask, 0, saved_max / 8 + 1);
    dmsg("pull: Created mask\n");
}

// The first set bit from..to (inclusive), taken off the queue; -1 none.
int take_from(Suck *s, int from, int to) {
    for (int i = from; i <= to; i++) {
        if (!bit_isset(s->mask, i)) continue;
        bit_set2(s->mask, i, false);
        s->nmask--;
        s->gupto = i;
        dmsg("pull: Found group %d\n", i);
        return i;
    }
    return -1;
}

Link *first_link(Suck *s) {
    for (Link *l = pull_links(); l; l = l->next)
        if (l->suck == s) return l;
    return nullptr;
}

// The stop reason is logged once per stop period, on the site's first link.
int stop_with(Suck *s, const char *fmt, double a, int b, const char *text) {
    Link *l = first_link(s);
    if (!s->warned && l) {
        if (text)
            pemsg(l, fmt, text);
        else
            pemsg(l, fmt, a, b);
    }
    s->warned = 1;
    return 1;
}

const char *upto_path(int n) {
    char name[40];
    snprintf(name, sizeof name, "upto_%d.dat", n);
    return file_work(name);
}

std::string padded(const char *text, int width) { return lib_pad(text, width); }
}  // namespace

// ---- Pull mode and the queue --------------------------------------------------------

int pull_true(int n) {
    Suck *s = pull_site(n);
    if (!s || !*s->site) return 0;
    if (n >= 1 && s->ispull) return 1;
    if (!config_true(C_PULL)) return 0;
    if (!*config_get(C_HEADER_GROUPS)) return 1;
    emsg("Cannot use pull module with header sucking\n");
    return 0;
}

int pull_suck(int n, int g, int isurgent) {
    if (!pull_true(n) || is_readonly()) return 0;
    pull_add(n, g, isurgent);
    return 1;
}

int pull_add(int n, int g, int isurgent) {
    Suck *s = pull_site(n);
    if (!s) return 0;
    dmsg("pull: suck group %.200s from suck%d\n", g >= 0 ? group_name(g) : "", n);
    if (!s->mask) make_mask(s);
    if (g < 0 || g > saved_max) return 0;
    if (bit_isset(s->mask, g)) {
        dmsg("pull: Already in sucking que\n");
        return 1;
    }
    s->nmask++;
    if (isurgent) {
        s->gupto = g - 1;
        sucklog("pull: reset gupto to %d (%s)\n", g, group_name(g));
    }
    if (s->gupto < 0) s->gupto = 0;
    bit_set2(s->mask, g, true);
    pull_start(n);
    return 1;
}

int pull_next(int *g, Suck *s) {
    if (!s || s->nmask < 1 || !s->mask) return 0;
    if (pull_isstop(s)) return 0;
    int i = take_from(s, s->gupto + 1, saved_max);
    if (i >= 0) {
        if (i == pull_trace_group())
            sucklog("pull: Found group (%s) to suck next (%s)\n", group_name(i), s->site);
        *g = i;
        return 1;
    }
    sucklog("pull: Got to end of mask at last, starting from top %s\n", s->site);
    s->gupto = 0;
    i = take_from(s, 0, saved_max);
    if (i >= 0) {
        *g = i;
        return 1;
    }
    dmsg("pull: No MORE groups wanted\n");
    s->nmask = 0;
    return 0;
}

int pull_clear() {
    for (Link *l = pull_links(); l; l = l->next) {
        if (l->state == P_CLOSED || l->chan < 0) continue;
        pmsg(l, "Closing link pull_clear()\n");
        pull_link_close(l);
    }
    for (int n = 0; n < kPullSites; n++) {
        Suck *s = pull_site(n);
        if (!*s->site || !s->mask) continue;
        for (int i = 0; i <= saved_max; i++) {
            if (!bit_isset(s->mask, i)) continue;
            bit_set2(s->mask, i, false);
            s->nmask--;
        }
    }
    return 1;
}

// ---- Limits ----------------------------------------------------------------------------

int pull_isstop(Suck *s) {
    if (s->mb > 0 && s->bytes / 1000000 > s->mb)
        return stop_with(s, "Daily limit exceeded  %4.2gMB > %dMB\n", s->bytes / 1000000, s->mb,
                         nullptr);
    if (*s->disable) {
        char spec[120];
        snprintf(spec, sizeof spec, "* %.100s", s->disable);
        if (conf_isat(spec)) return stop_with(s, "Disable time %.100s\n", 0, 0, s->disable);
    }
    if (lib_checkspace()) {
        s->warned = 0;
        return 0;
    }
    return stop_with(s, "Disk full\n", 0, 0, nullptr);
}

int pull_stop(Suck *s) {
    for (Link *l = pull_links(); l; l = l->next) {
        if (l->suck != s || l->state == P_CLOSED || l->chan < 0) continue;
        pmsg(l, "Closing link to enforce limit\n");
        pull_link_close(l);
    }
    return 1;
}

int pull_link_nbusy(Suck *s) {
    int n = 0;
    for (Link *l = pull_links(); l; l = l->next)
        if (l->suck == s && l->state != P_CLOSED && l->state != P_READY) n++;
    return n;
}

// ---- State files -------------------------------------------------------------------------

int pull_upto_get(Link *l, int g) {
    if (g < 0) return l->max;
    return pull_upto_get_raw(l->suck->id, g, l->max);
}

int pull_upto_set(Link *l, int g, int value) { return pull_upto_set_raw(l->suck->id, g, value); }

int pull_upto_get_raw(int n, int g, int def) {
    int gid = group_getgroupid(g);
    int fd = xopen(upto_path(n), O_RDONLY, 0);
    if (fd < 0) return 0;
    off_t at = static_cast<off_t>(gid) * 4;
    if (lseek(fd, at, SEEK_SET) < 0) {
        filemsg("pull: pull_upto_get seek failed %d\n", gid);
        xclose(fd);
        return def;
    }
    int32_t v = 0;
    ssize_t got = read(fd, &v, sizeof v);
    xclose(fd);
    if (got != static_cast<ssize_t>(sizeof v)) {
        filemsg("pull: pull_upto_get read failed %d\n", gid);
        return 0;
    }
    imsg("pull: pull_upto_get id=%d gid=%d %s:%d\n", n, gid, group_name(g), static_cast<int>(v));
    return v;
}

int pull_upto_set_raw(int n, int g, int value) {
    if (g < 0) return 0;
    int gid = group_getgroupid(g);
    imsg("pull: pull_upto_set id=%d gid=%d %s:%d\n", n, gid, group_name(g), value);
    const char *path = upto_path(n);
    int fd = xopen(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        filemsg("pull: Unable to write to (%s)\n", path);
        return 0;
    }
    off_t at = static_cast<off_t>(gid) * 4;
    if (lseek(fd, at, SEEK_SET) < 0) {
        filemsg("pull: pull_upto_set seek failed %d\n", gid);
        xclose(fd);
        return 0;
    }
    int32_t v = value;
    bool ok = write(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    if (!ok) filemsg("pull: pull_upto_set write %d %d\n", gid, value);
    xclose(fd);
    return ok ? 1 : 0;
}

int pull_getold(int g, int n, int count) {
    int old = pull_upto_get_raw(n, g, -2);
    if (old > 0) pull_upto_set_raw(n, g, old - count);
    int now = pull_upto_get_raw(n, g, -2);
    imsg("pull_getold was %d for group (%s) now is set to %d %d\n", old, group_name(g), old - count,
         now);
    return 1;
}

// ---- Status texts ----------------------------------------------------------------------------

int pull_show(int ch, const char *group) {
    int g = group_find(group);
    if (g < 0) return 0;
    for (int n = 0; n < 5; n++) {
        char line[400];
        snprintf(line, sizeof line, " [%d] Upto %d, group %s\n", n, pull_upto_get_raw(n, g, -2),
                 group);
        chan_write_s(ch, line);
    }
    return 1;
}

const char *pull_status() {
    static char buf[kStatusSize + 1];
    buf[0] = 0;
    bool any = false;
    for (int n = 0; n < kPullSites && !any; n++) any = pull_true(n);
    if (!any) return buf;
    ncat(buf, "    Ok    Dup    Rej Qued/Busy/Done    MB/MAX  Upto    Site\r\n", sizeof buf);
    for (int n = 0; n < kPullSites; n++) {
        Suck *s = pull_site(n);
        if (!*s->site) continue;
        char col[100];
        snprintf(col, sizeof col, "%3.2f/%d", s->bytes / 1000000, s->mb);
        std::string mb = padded(col, 7);
        snprintf(col, sizeof col, "%d/%d/%lld", s->nmask, pull_link_nbusy(s), s->ngot);
        std::string qbd = padded(col, 16);
        char entry[1200];
        snprintf(entry, sizeof entry,
                 "%6lld %6lld %6lld  %.90s %.90s %8d %.18s %.34s\r\n        %.200s\r\n", s->nok,
                 s->ndup, s->nrej, qbd.c_str(), mb.c_str(), s->gupto, s->site, s->groups,
                 s->lasterr);
        if (strlen(buf) + strlen(entry) > static_cast<size_t>(kStatusSize)) break;
        ncat(buf, entry, sizeof buf);
        if (strlen(buf) > static_cast<size_t>(kStatusStop)) break;
    }
    return buf;
}

int pull_link_status(int ch) {
    if (is_readonly()) return 1;
    chan_write_s(ch, "     State   Idle   nok  ndup  nrej                     Group Item Site\r\n");
    long long t = lib_gmtime();
    for (Link *l = pull_links(); l; l = l->next) {
        if (l->state == P_CLOSED) continue;
        Suck *s = l->suck;
        char item[200];
        snprintf(item, sizeof item, "%.100s %d", l->gname, l->uptoi);
        char line[600];
        snprintf(line, sizeof line, "%10s %6d %5lld %5lld %5lld %30s %.80s\r\n",
                 pull_statename(l->state), static_cast<int>(t - l->xtime), s->nok, s->ndup, s->nrej,
                 item, s->site);
        chan_write_s(ch, line);
    }
    return 1;
}

const char *lib_pad(const char *text, int width) {
    static char buf[kPadMax + 30];
    if (width > kPadMax) width = kPadMax;
    if (width < 0) width = 0;
    // Blanks up to the whole width, not a fixed twenty: a short text at a
    // wide column would otherwise come back shorter than the column.
    int n = snprintf(buf, sizeof buf, "%.*s", width, text ? text : "");
    if (n < width) memset(buf + n, ' ', width - n);
    buf[width] = 0;
    return buf;
}

void pullq_reset() { saved_max = -1; }
