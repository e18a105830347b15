// grpeditcgi: the group-editing CGI for downstream sites, run by an
// ordinary web server. It logs nothing: every failure is a line of the
// page, and the exit status is always 0.
#include <cstdio>

#include "vmgr/grpedit.h"
#include "vmgr/mgrlib.h"

namespace vmgr {

void mgr_log(int, const char *) {}
void f_error(const char *, ...) {}

}  // namespace vmgr

int main() {
    using namespace vmgr;
    mgr_hooks_init();
    return grpedit_run(stdin, stdout);
}
