// reset.cpp: every test of the reader starts from the state a fresh request
// process has: no settings, no request fields, no page variables, no
// profile, no article, no listing, no collected errors, nothing sent, and
// an empty folder of its own as the current one (removed after the test,
// with the log the reader writes there). The reader keeps all of that
// in module state for its one request, so without this one test's leftovers
// decide the next one's result when the program runs whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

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

class FreshRequest : public ::testing::EmptyTestEventListener {
public:
    FreshRequest() {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here)) start_dir_ = here;
    }
    void OnTestStart(const ::testing::TestInfo &) override {
        dir_ = std::make_unique<testutil::TempDir>();
        if (chdir(dir_->path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_->path;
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
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRequest);
    return true;
}();

}  // namespace
