// fresh.cpp: what the manager's tests reset around each test (see
// hermetic.h): the state a fresh run of its programs has, with no settings
// loaded, no request fields, no feed or access tables, no manager channels
// or reported clients, no authentication counters and the page on standard
// output, and an empty folder of its own as the current one.
#include "tests/hermetic.h"
#include "tests/testutil.h"
#include "vmgr/cgi.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgredit.h"
#include "vmgr/mgrlib.h"
#include "vmgr/mgrproto.h"
#include "vmgr/svc.h"

using namespace vmgr;

namespace {

void fresh_run() {
    mgr_hooks_init();  // as each manager program's main registers it
    cgi_clear();
    sym_clear();
    feeds_clear();
    mgr_reset();
    mgr_setclock(nullptr);
    svc_reset();
    cgi_set_out(nullptr);
}

const int registered = hermetic::add_resets({fresh_run, testutil::enter_fresh_folder});

}  // namespace
