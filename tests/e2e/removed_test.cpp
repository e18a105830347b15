// End-to-end tests of the store's removals across a kill -9 in the middle
// of the jobs that carry them out (the cancel pass, an administrator's
// deletion, pile trimming and pile expiry, rule-mode expiry): what the
// server removed never comes back, an article number or a bucket number is
// not given again while anything points at it, and GROUP counts what
// readers can read.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/store_fixture.h"

namespace {

using e2e::cancel_of;
using e2e::kOneGroup;
using e2e::kTwoGroups;
using e2e::Store;

// Waits until the background cancel pass has begun: cancel2.dat, written
// before the cancel was answered, is taken away in its first slice, the
// same slice that walks a small index whole.
bool cancel_pass_begun(const Store &st) {
    std::string path = st.s->dir.file("work/cancel2.dat");
    for (int i = 0; i < 3000; i++) {
        if (access(path.c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A cancel message starts the background pass; a kill -9 as soon as the
// pass has been over the index (before anything writes the index out) must
// not bring back the cancelled cross-post, whose records were on disk: not
// its stored copy, which the bucket's deletion list names, nor its link,
// which only the cancel list does.
TEST(RemovedE2E, ACancelCarriedOutByThePassStaysAfterAKill) {
    Store st("", kTwoGroups);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    for (int t = 0; t < 3; t++) {
        SCOPED_TRACE("trial " + std::to_string(t));
        std::string tag = std::to_string(t);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(st.post("<f" + tag + "." + std::to_string(i) + "@pass.example>", "misc.test"),
                      "240 article posted ok\r\n");
        std::string victim = "<v" + tag + "@pass.example>";
        ASSERT_EQ(st.post(victim, "misc.test,alt.test"), "240 article posted ok\r\n");
        // The repair after a kill writes the index out: the victim's record
        // is live on disk when the cancel comes.
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        ASSERT_EQ(st.post("<c" + tag + "@pass.example>", "misc.test", cancel_of(victim)),
                  "240 article posted ok\r\n");
        st.removed(victim);
        ASSERT_EQ(access(st.s->dir.file("work/cancel2.dat").c_str(), F_OK), 0);
        ASSERT_TRUE(cancel_pass_begun(st)) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
        st.check("after the kill");
    }
}

// An administrator's deletion zeroes the index record at once: a kill -9
// before the index is written out leaves the record live on disk, and
// start-up takes the bucket's deletion list as the word that it is dead.
TEST(RemovedE2E, AnArticleDeletedByTheAdministratorStaysGoneAfterAKill) {
    Store st("", kOneGroup);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test"}));
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(st.post("<d" + std::to_string(i) + "@admin.example>", "misc.test"), "240 article posted ok\r\n");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    e2e::Art victim = st.kept[2];
    std::string r = e2e::fcmd(*st.c, *st.s, "killone misc.test " + std::to_string(victim.num));
    ASSERT_NE(r.find("Deleting item"), std::string::npos) << r;
    st.removed(victim.mid);
    st.check("after the deletion");
    ASSERT_NO_FATAL_FAILURE(st.kill_and_restart());
    st.check("after the kill");
}

}  // namespace
#endif
