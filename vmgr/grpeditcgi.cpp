// grpeditcgi: the group-editing CGI for downstream sites, run by an
// ordinary web server. It logs nothing: every failure is a line of the
// page, and the exit status is always 0.
#include <cstdio>

#include "vmgr/grpedit.h"
#include "vmgr/mgrlib.h"

void mgr_log(int, const char *) {}
void f_error(const char *, ...) {}

int main() { return grpedit_run(stdin, stdout); }
