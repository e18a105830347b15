// End-to-end tests of how expiry gives space back: the built server with
// small buckets, each holding more records than the deletion table starts
// with (BUCKET_ITEMS lowered), fed and then expired down to a few articles.
// The squeezed buckets must go without carrying their dead records along,
// the status must count as slack what is dead, and the articles kept stay
// readable, also through an index rebuilt from the buckets and through a
// kill -9 inside compaction.
#if defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/store_fixture.h"

namespace {

using e2e::Store;

constexpr int kPad = 2000;     // body bytes of each article: a record is about 2.3 KB
constexpr int kArticles = 400; // about 900 KB: nine full buckets of 100 KB

// Buckets of 100 KB hold about 40 records each, four times what the
// deletion table is sized for at first.
const char kSmallBuckets[] =
    "EXPIRE_QUANTA 1\nDISKSPACE 1000\nBUCKET_SIZE 100000\nBUCKET_ITEMS 10\n";

// Bytes of every bucket file of the spool.
long long bucket_bytes(const Store &st) {
    long long total = 0;
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(st.s->dir.file("spool"), ec))
        if (e.path().extension() == ".itm") total += static_cast<long long>(e.file_size(ec));
    return total;
}

// The status's store line: bytes used and slack, in MB.
bool db_status(Store &st, double *used, double *slack) {
    std::string r = e2e::fcmd(*st.c, *st.s, "status");
    size_t at = r.find("DB used ");
    if (at == std::string::npos) return false;
    return sscanf(r.c_str() + at, "DB used %lfMB, Slack %lfMB", used, slack) == 2;
}

// Every tenth article goes to alt.test, which keeps everything, so that
// each bucket keeps a few live records among many dead ones.
void feed(Store &st) {
    for (int i = 0; i < kArticles; i++) {
        const char *group = i % 10 == 0 ? "alt.test" : "misc.test";
        std::string mid = "<s" + std::to_string(i) + "@sq.example>";
        ASSERT_EQ(st.ihave(mid, group, "", kPad).substr(0, 4), "235 ") << mid;
    }
    for (int i = 0; i < kArticles - 2; i++)
        if (i % 10 != 0) st.removed("<s" + std::to_string(i) + "@sq.example>");
    st.removed("<first@misc.test.example>");
}

// An expiry to its end: the overview rewrite after the store's part.
void expire(Store &st) {
    size_t was = st.s->log().size();
    auto done = [&] {
        return st.s->log().find("xover: Xover data now takes", was) != std::string::npos;
    };
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    for (int i = 0; i < 3000 && !done(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(done()) << st.s->log();
}

// Asks for an expiry and kills the server with -9 inside compaction: once a
// bucket file the spool did not have (the purge bucket) holds copies. The
// server is stepped with SIGSTOP and SIGCONT so that the kill lands soon
// after, mostly before the squeezed buckets go.
void kill_in_compaction(Store &st) {
    std::set<std::string> had;
    std::error_code ec;
    auto names = [&] {
        std::vector<std::filesystem::path> out;
        for (auto &e : std::filesystem::recursive_directory_iterator(st.s->dir.file("spool"), ec))
            if (e.path().extension() == ".itm") out.push_back(e.path());
        return out;
    };
    for (const auto &p : names()) had.insert(p.filename().string());
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    bool landed = false;
    for (int i = 0; i < 200000 && !landed; i++) {
        kill(st.s->pid, SIGSTOP);
        for (const auto &p : names()) {
            bool fresh = !had.count(p.filename().string());
            landed = landed || (fresh && std::filesystem::file_size(p, ec) > 0 && !ec);
        }
        if (!landed) {
            kill(st.s->pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    ASSERT_TRUE(landed) << "no purge bucket got copies:\n" << st.s->log();
    st.kill();
}

// misc.test keeps its two newest articles: all but the current write
// bucket must be given back, whatever the number of records that died in
// each, and the status must say what is dead.
TEST(SqueezeE2E, ExpiryGivesBackBucketsWithManyDeadRecords) {
    Store st(kSmallBuckets, e2e::kTwoGroups);
    st.s->put("expire.conf", e2e::kRules);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    ASSERT_NO_FATAL_FAILURE(feed(st));
    long long before = bucket_bytes(st);
    ASSERT_GT(before, 800000);
    ASSERT_NO_FATAL_FAILURE(expire(st));
    long long after = bucket_bytes(st);
    // What stays: the write bucket (at most one bucket's size and a
    // record), the live records and the slack EXPIRE_MIN allows.
    double record = static_cast<double>(before) / (kArticles + 2);
    double live = record * static_cast<double>(st.kept.size());
    EXPECT_LT(after, 100000 + record + live * 1.1) << "before " << before;
    double used = 0, slack = 0;
    ASSERT_TRUE(db_status(st, &used, &slack));
    EXPECT_NEAR((used - slack) * 1000000, live, 20000)
        << "live bytes the status reports: used " << used << "MB, slack " << slack << "MB";
    st.check("after the expiry");
    ASSERT_NO_FATAL_FAILURE(st.restart());
    st.check("after a restart");
    // An index made again from the buckets brings back none of the dead.
    ASSERT_NO_FATAL_FAILURE(st.rebuild_index());
    st.check("after the index was rebuilt");
}

// A kill -9 inside compaction (copies written, the index patched or not, the
// squeezed buckets still there) loses no article that stays, and the next
// expiry runs to its end over what the kill left.
TEST(SqueezeE2E, KillInsideCompactionLosesNoArticleKept) {
    Store st(kSmallBuckets, e2e::kTwoGroups);
    st.s->put("expire.conf", e2e::kRules);
    ASSERT_TRUE(st.up()) << st.s->log();
    ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
    ASSERT_NO_FATAL_FAILURE(feed(st));
    ASSERT_NO_FATAL_FAILURE(kill_in_compaction(st));
    ASSERT_TRUE(st.up()) << st.s->log();
    st.check("after the kill");
    ASSERT_NO_FATAL_FAILURE(expire(st));
    st.check("after the next expiry");
    ASSERT_NO_FATAL_FAILURE(st.restart());
    st.check("after a restart");
}

}  // namespace
#endif
