// reset.cpp: every test of the manager starts as a fresh run of its
// programs does: no settings loaded, no request fields, no feed or access
// tables, no manager channels or reported clients, no authentication
// counters, the page on standard output, no VOPAL_CONFIG, and an empty
// folder of its own as the current one (removed after the test). The
// manager keeps that state in its modules for its one run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/testutil.h"
#include "vmgr/cgi.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgredit.h"
#include "vmgr/mgrlib.h"
#include "vmgr/mgrproto.h"
#include "vmgr/svc.h"

namespace {

class FreshRun : public ::testing::EmptyTestEventListener {
public:
    FreshRun() {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here)) start_dir_ = here;
    }
    void OnTestStart(const ::testing::TestInfo &) override {
        dir_ = std::make_unique<testutil::TempDir>();
        if (chdir(dir_->path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_->path;
        unsetenv("VOPAL_CONFIG");
        cgi_clear();
        sym_clear();
        feeds_clear();
        mgr_reset();
        mgr_setclock(nullptr);
        svc_reset();
        cgi_set_out(nullptr);
    }
    void OnTestEnd(const ::testing::TestInfo &) override {
        if (!start_dir_.empty() && chdir(start_dir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << start_dir_;
        dir_.reset();
    }

private:
    std::string start_dir_;
    std::unique_ptr<testutil::TempDir> dir_;
};

// Registered before main runs, so it sees the first test too.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRun);
    return true;
}();

}  // namespace
