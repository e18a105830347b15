// vmgrcgi: the web manager's CGI program, run by vmgrsvc once per request
// with the CGI environment and the user's rights in XUSER_ACCESS and
// XUSER_WILD. It writes one page on standard output; its templates and its
// debug log live in the directory of the program itself.
#include <signal.h>

#include "vmgr/cgi.h"
#include "vmgr/mgrlib.h"

int main(int, char **argv) {
    using namespace vmgr;
    mgr_hooks_init();
    signal(SIGPIPE, SIG_IGN);
    return cgi_run(argv[0]);
}
