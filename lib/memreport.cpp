// memreport.cpp: the memory status report and the exit-time memory log.
// Kept apart from the allocator because it asks the program for the status
// lines of history, the group table and the store: only programs that report
// memory need to supply them.
#include <cstdio>

#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/mem.h"
#include "lib/memdebug.h"
#include "lib/str.h"

namespace {
constexpr int kMaxPoolBlocks = 1000;  // report lines of the piece pool at most

bool is_str_tag(int tag) {
    const char *name = mem_tag_name(tag);
    for (const char *p = name; *p; p++)
        if (p[0] == ' ' && p[1] == 'S' && p[2] == 't' && p[3] == 'r') return true;
    return false;
}
}  // namespace

STRING *lib_showmem() {
    static String report;
    if (!report) report = str_new();
    str_setlen(report, 0);
    for (int n = 0; n < kMaxPoolBlocks; n++) {
        const char *line = p_show_blockn(n);
        if (!*line) break;
        str_addsn(report, line);
    }
    for (int c = 0; c < kStrdupCatsNamed; c++) {
        int bytes = 0;
        if (const char *name = mystrdup_get(c, &bytes))
            str_printf(report, "  Strdup %dk %s\n", bytes / 1000, name);
    }
    long long misc = 0, other = 0;
    for (int t = 0; t < kMemTagsNamed; t++) {
        str_printf(report, "Memory use %8lldk for {%s} Max %lldk\r\n", mem_tag_total(t) / 1000,
                   mem_tag_name(t), mem_tag_max(t) / 1000);
        if (is_str_tag(t)) misc += mem_tag_total(t);
        else other += mem_tag_total(t);
    }
    str_printf(report, "Memory use %8lldk for {dbi.idx}\r\n", lib_hooks.fx_total() / 1000);
    str_printf(report, "Total misc %lldk, total malloc %lldk, wasted %lldk total all %lldk  %lldk\r\n",
               misc / 1000, other / 1000, mem_wasted() / 1000, (other + mem_wasted()) / 1000,
               check_total2() / 1000);
    if (const char *h = lib_hooks.hist_status()) str_addsn(report, h);
    if (const char *g = lib_hooks.group_status()) str_addsn(report, g);
    return report;
}

void lib_logmem() {
    imsgf("Memory allocation tables at time of exit\n");
    for (int t = 0; t < kMemTagsNamed; t++)
        imsgf("mem: Memory use %8lldk for {%s} Max %lldk\n", mem_tag_total(t) / 1000,
              mem_tag_name(t), mem_tag_max(t) / 1000);
    for (int n = 0; n < kMaxPoolBlocks; n++) {
        const char *line = p_show_blockn(n);
        if (!*line) break;
        imsgf("mem: %s", line);
    }
    if (const char *h = lib_hooks.hist_status_s()) imsgf("mem: %s", h);
    if (const char *g = lib_hooks.group_status()) imsgf("mem: %s", g);
}
