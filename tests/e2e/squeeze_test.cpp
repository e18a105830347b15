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
#include <fstream>
#include <iterator>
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

// Every n-th article goes to alt.test, which keeps everything, so that
// each bucket keeps a few live records among many dead ones.
void feed(Store &st, int every = 10) {
    std::vector<std::string> misc;
    for (int i = 0; i < kArticles; i++) {
        const char *group = i % every == 0 ? "alt.test" : "misc.test";
        std::string mid = "<s" + std::to_string(i) + "@sq.example>";
        ASSERT_EQ(st.ihave(mid, group, "", kPad).substr(0, 4), "235 ") << mid;
        if (i % every != 0) misc.push_back(mid);
    }
    for (size_t i = 0; i + 2 < misc.size(); i++) st.removed(misc[i]);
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

// Asks for an expiry and kills the server with -9 inside compaction. The
// server is stepped with SIGSTOP and SIGCONT so that the kill lands soon
// after the point: with no marker, once a bucket file the spool did not
// have (a purge bucket, closed when full) holds copies, before any patch
// pass; else once the log shows the marker line.
void kill_in_compaction(Store &st, const char *marker) {
    std::set<std::string> had;
    std::error_code ec;
    auto names = [&] {
        std::vector<std::filesystem::path> out;
        for (auto &e : std::filesystem::recursive_directory_iterator(st.s->dir.file("spool"), ec))
            if (e.path().extension() == ".itm") out.push_back(e.path());
        return out;
    };
    for (const auto &p : names()) had.insert(p.filename().string());
    std::string path = st.s->dir.file("log/vopal.log");
    std::ifstream log(path);
    log.seekg(0, std::ios::end);
    std::string since;
    auto logged = [&](const char *text) {
        log.clear();
        std::string part((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        since += part;
        return since.find(text) != std::string::npos;
    };
    ASSERT_NE(e2e::fcmd(*st.c, *st.s, "expire").find("281"), std::string::npos);
    bool landed = false;
    for (int i = 0; i < 200000 && !landed; i++) {
        kill(st.s->pid, SIGSTOP);
        if (marker) {
            landed = logged(marker);
        } else {
            for (const auto &p : names()) {
                bool fresh = !had.count(p.filename().string());
                landed = landed || (fresh && std::filesystem::file_size(p, ec) > 0 && !ec);
            }
        }
        if (!landed) {
            kill(st.s->pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    ASSERT_TRUE(landed) << "the kill point was not reached:\n" << st.s->log();
    if (!marker) {
        ASSERT_FALSE(logged("idx: dopatch upto")) << "the patch pass had begun";
    }
    st.kill();
}

// What an expiry must leave: the write bucket (at most one bucket's size
// and a record), the live records and the slack EXPIRE_MIN allows; and the
// status must count as live exactly the live bytes. fed: the bytes of the
// buckets once all articles were in.
void space_given_back(Store &st, long long fed) {
    long long after = bucket_bytes(st);
    double record = static_cast<double>(fed) / (kArticles + 2);
    double live = record * static_cast<double>(st.kept.size());
    EXPECT_LT(after, 100000 + record + live * 1.1) << "fed " << fed;
    double used = 0, slack = 0;
    ASSERT_TRUE(db_status(st, &used, &slack));
    EXPECT_NEAR((used - slack) * 1000000, live, 20000)
        << "live bytes the status reports: used " << used << "MB, slack " << slack << "MB";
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
    long long fed = bucket_bytes(st);
    ASSERT_GT(fed, 800000);
    ASSERT_NO_FATAL_FAILURE(expire(st));
    ASSERT_NO_FATAL_FAILURE(space_given_back(st, fed));
    st.check("after the expiry");
    ASSERT_NO_FATAL_FAILURE(st.restart());
    st.check("after a restart");
    // An index made again from the buckets brings back none of the dead.
    ASSERT_NO_FATAL_FAILURE(st.rebuild_index());
    st.check("after the index was rebuilt");
}

// A kill -9 at each step of compaction that leaves two copies of the moved
// records on disk: the copies written (the index not patched), the patch
// pass (the index patched in part), the squeezed buckets not yet removed
// (the index patched). No article that stays is lost, no removed one comes
// back, an index rebuilt from the buckets counts each article once, and
// the next expiry gives back the space of the copies that are dead. A third
// of the articles stay, so that the first purge bucket fills and reaches the
// disk before the patch pass; the index cache holds one block, so that the
// patch pass writes the index as it goes; every log line reaches the file at
// once, for the markers.
TEST(SqueezeE2E, KillAtEachStepOfCompactionKeepsOneCopyOfEachArticle) {
    struct Case {
        const char *step;
        const char *marker;
    };
    for (const Case &k : {Case{"copies written", nullptr}, Case{"patch pass", "idx: dopatch upto"},
                          Case{"squeezed buckets not yet removed", "Removing squeezed bucket"}}) {
        SCOPED_TRACE(k.step);
        Store st(std::string(kSmallBuckets) + "LOGLVL flush\nDEBUG quiet:\nDEBUG_ROTATE -1\nINDEX_NBUFFER 1\n",
                 e2e::kTwoGroups);
        st.s->put("expire.conf", e2e::kRules);
        ASSERT_TRUE(st.up()) << st.s->log();
        ASSERT_NO_FATAL_FAILURE(st.settle({"misc.test", "alt.test"}));
        ASSERT_NO_FATAL_FAILURE(feed(st, 3));
        long long fed = bucket_bytes(st);
        ASSERT_NO_FATAL_FAILURE(kill_in_compaction(st, k.marker));
        ASSERT_TRUE(st.up()) << st.s->log();
        st.check("after the kill");
        ASSERT_NO_FATAL_FAILURE(st.rebuild_index());
        st.check("after the index was rebuilt");
        ASSERT_NO_FATAL_FAILURE(expire(st));
        st.check("after the next expiry");
        ASSERT_NO_FATAL_FAILURE(space_given_back(st, fed));
        ASSERT_NO_FATAL_FAILURE(st.restart());
        st.check("after a restart");
    }
}

}  // namespace
#endif
