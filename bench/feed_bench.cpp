// feed_bench: routing of stored articles to the outgoing feeds.
// Models a server with 20000 groups and 60 outgoing feeds, each taking a few
// hierarchies by pattern and poisoning one, and routes articles of 1 to 3
// groups through feed_link. Measured twice: with the feeds' group bit masks
// (the default) and with FEED_NOMASK, which matches every feed's patterns
// for every article; the second is the reference the masks are compared with.
// Figures move with the number of feeds, the length of their pattern lists
// and the number of groups per article. Deliveries are real queue lines, one
// write(2) each, so the figures include that cost.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/str.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/store/db.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "tests/testutil.h"

namespace {

constexpr int kGroups = 20000;
constexpr int kFeeds = 60;
constexpr int kArticles = 20000;
const char *kTops[] = {"comp", "alt", "rec", "sci", "misc", "news", "soc", "talk"};

std::string bench_group(int i) {
    return std::string(kTops[i % 8]) + ".sub" + std::to_string(i / 8 % 50) + ".g" +
           std::to_string(i);
}

void settings(const testutil::TempDir &dir, const char *extra) {
    testutil::write_file(dir.file("vopal.conf"), "CONFIG " + dir.path + "\nWORKAREA " +
                                                     dir.path + "\nLOGDIR " + dir.path +
                                                     "\nLOGLVL error\n" + extra);
    config_set_path(dir.file("vopal.conf").c_str());
    config_load();
}

std::string newsfeeds() {
    std::string t = "site me\ngroups *\n";
    for (int f = 0; f < kFeeds; f++) {
        t += "site peer" + std::to_string(f) + ".example\ngroups ";
        for (int k = 0; k < 4; k++) t += std::string(kTops[(f + k) % 8]) + ".sub" + std::to_string(f % 50) + ".*,";
        t += "@" + std::string(kTops[(f + 5) % 8]) + ".*,misc.sub1.g" + std::to_string(f) + "\n";
    }
    return t;
}

// Queue lines written for the peers; the files are removed for the next run.
long long count_queued() {
    long long n = 0;
    for (int f = 0; f < kFeeds; f++) {
        std::string path = feed_fname(("peer" + std::to_string(f) + ".example").c_str(), ".feed");
        std::string text = testutil::read_file(path);
        for (char c : text) n += c == '\n';
        unlink(path.c_str());
    }
    return n;
}

double route_all(const std::vector<std::vector<std::string>> &arts, String text, long long *taken) {
    feed_flush2(1);
    auto t0 = std::chrono::steady_clock::now();
    for (const auto &groups : arts) {
        std::vector<char *> names;
        for (const auto &g : groups) names.push_back(const_cast<char *>(g.c_str()));
        names.push_back(nullptr);
        feed_link("<bench@x.example>", "", names.data(), nullptr, "up.example!poster",
                  str_len(text), "comp.a:1", text);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    feed_flush2(1);
    *taken = count_queued();
    return took;
}

}  // namespace

int main() {
    server_hooks_register();
    testutil::TempDir dir;
    settings(dir, "");
    max_groups = kGroups + 1000;
    xmax_groups = max_groups + 5000;
    group_read();
    for (int i = 0; i < kGroups; i++) group_add(bench_group(i).c_str());
    testutil::write_file(dir.file("newsfeeds.conf"), newsfeeds());

    std::mt19937 rng(7);
    std::vector<std::vector<std::string>> arts(kArticles);
    for (auto &a : arts) {
        int n = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < n; k++) a.push_back(bench_group(static_cast<int>(rng() % kGroups)));
    }
    String text = str_new();
    str_copysn(text, "Path: up.example!poster\r\nSubject: bench\r\n\r\nbody\r\n");

    long long with_masks = 0, without = 0;
    auto t_load = std::chrono::steady_clock::now();
    feed_load();
    double load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_load).count();
    double masked = route_all(arts, text, &with_masks);

    settings(dir, "FEED_NOMASK true\n");
    feed_load();
    double matched = route_all(arts, text, &without);

    printf("feed_bench: %d groups, %d feeds, %d articles of 1-3 groups\n", kGroups, kFeeds,
           kArticles);
    printf("load with masks            %8.3f s\n", load_s);
    printf("route with masks       %8d articles %8.3f s %10.0f articles/s, %lld deliveries\n",
           kArticles, masked, kArticles / masked, with_masks);
    printf("route by pattern match %8d articles %8.3f s %10.0f articles/s, %lld deliveries\n",
           kArticles, matched, kArticles / matched, without);
    printf("masks / pattern match speed ratio %.2f\n", matched / masked);
    str_free(text);
    return with_masks == without ? 0 : 1;
}
