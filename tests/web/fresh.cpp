// fresh.cpp: what the reader's tests reset around each test (see
// hermetic.h): the state a fresh request process has, with no settings, no
// request fields, no page variables, no profile, no article, no listing, no
// collected errors and nothing sent, and an empty folder of its own as the
// current one, where the reader writes its log.
#include "lib/conf.h"
#include "tests/hermetic.h"
#include "tests/testutil.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/tpl.h"
#include "web/user.h"
#include "web/xover.h"

namespace {

void fresh_request() {
    msg_hooks_init();  // as the reader's main registers it
    config_load_empty();  // and as it leaves the server's settings
    for (int i = 0; i < kIniKeys; i++) ini_set(i, "");
    ws() = WebState{};
    cgi_reset();
    tpl_reset();
    user_reset();
    xover_reset();
    article_reset();
    get_line_clear();
    etext_clear();
}

const int registered = hermetic::add_resets({fresh_request, testutil::enter_fresh_folder});

}  // namespace
