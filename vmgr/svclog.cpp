// svclog.cpp: vmgrsvc's log. With vmgrsvc_debug on, every line is appended
// to vmgr/vmgrsvc.log (the vmgr directory made mode 0770 when the log
// cannot be opened) and echoed on standard output; errors are echoed
// always. Lines carry no time stamp. f_error only appends to the log.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

#include "vmgr/mgrlib.h"
#include "vmgr/svc.h"

namespace vmgr {

namespace {
constexpr int kText = 4000;  // fixed: a line is formatted into this many bytes

void append(const char *text) {
    FILE *f = fopen("vmgr/vmgrsvc.log", "ae");
    if (!f) {
        mkdir("vmgr", 0770);
        f = fopen("vmgr/vmgrsvc.log", "ae");
    }
    if (!f) return;
    fputs(text, f);
    fclose(f);
}
}  // namespace

void mgr_log(int level, const char *text) {
    if (svc_debug()) append(text);
    if (level == D_ERROR || svc_debug()) {
        fputs(text, stdout);
        fflush(stdout);
    }
}

void f_error(const char *fmt, ...) {
    char text[kText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (svc_debug()) append(text);
}

}  // namespace vmgr
