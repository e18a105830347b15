// group_bench: the group table's name look-ups and the LIST ACTIVE lines, on
// a table of 200000 groups, next to a std::unordered_map<std::string, int>
// doing the same look-ups and snprintf building the same lines.
// Models: every GROUP command, every article's Newsgroups header and every
// feed pattern test looks names up; LIST ACTIVE formats every group.
// Settings that move the figures: none (the name hash has a fixed 12000
// buckets; CACHED_HIDE and CACHEDALL change only which branch a line takes).
// Usage: group_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/conf.h"
#include "lib/str.h"
#include "server/core/server.h"
#include "server/proc/proc.h"
#include "server/store/db.h"
#include "server/group/group.h"
#include "tests/testutil.h"

namespace {

// Names, active.dat lines and the LIST ACTIVE loops all count to this, so max_groups in main has
// to stay above it.
constexpr int kGroups = 200000;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The last column is reference time over measured time, so above 1 means faster than the
// reference: 2 s against 1 s prints x2.00. A reference row passes its own time twice and prints
// x1.00.
void row(const char *what, long long n, double secs, double ref_secs) {
    printf("%-36s %9lld %8.3f s %12.0f /s  x%.2f of reference\n", what, n, secs, n / secs,
           ref_secs / secs);
}

// Volatile, so the compiler must carry out each store and cannot drop look-ups whose results
// nothing else uses.
volatile long long sink;

// The trailing index keeps every name distinct while the first two parts repeat; i = 312 gives
// "de.h1.group312".
std::vector<std::string> make_names() {
    static const char *const top[] = {"alt",  "comp", "de",  "fr",  "misc",
                                      "news", "rec",  "sci", "soc", "talk"};
    std::vector<std::string> names;
    names.reserve(kGroups);
    for (int i = 0; i < kGroups; i++)
        names.push_back(std::string(top[i % 10]) + ".h" + std::to_string(i % 311) + ".group" +
                        std::to_string(i));
    return names;
}

void load_table(const testutil::TempDir &dir, const std::vector<std::string> &names) {
    std::string text = "VOPAL V4.0\n";
    // For i = 7 the line is "sci.h7.group7 1007 9 y c 0 0 7 0 0 0 8 0 0"; each fifth group, from 0
    // on, gets "m n" instead of "y c".
    for (int i = 0; i < kGroups; i++)
        text += names[i] + " " + std::to_string(1000 + i) + " " + std::to_string(2 + i % 700) +
                (i % 5 ? " y c 0 0 " : " m n 0 0 ") + std::to_string(i % 900) + " 0 0 0 " +
                std::to_string(i + 1) + " 0 0\n";
    testutil::write_file(dir.file("active.dat"), text);
    double t0 = now();
    // Only the read is timed, not building or writing the text. The row prints group_n() rather
    // than kGroups, so it shows how many groups the table really holds.
    group_read();
    double took = now() - t0;
    printf("%-36s %9d %8.3f s %12.0f /s\n", "load active.dat", group_n(), took, group_n() / took);
}

void lookups(const std::vector<std::string> &names, int rounds) {
    std::unordered_map<std::string, int> ref;
    ref.reserve(kGroups);
    for (int i = 0; i < kGroups; i++) ref.emplace(names[i], i);
    std::vector<const char *> order;
    // These pointers refer into the strings of names, which must stay unchanged while order is in
    // use.
    for (const auto &n : names) order.push_back(n.c_str());
    // The fixed seed repeats the same shuffled order on each run, and both sides look names up in
    // that order rather than the order of insertion.
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    std::vector<std::string> absent;
    for (int i = 0; i < kGroups; i++) absent.push_back("nothere.h" + std::to_string(i) + ".group");

    // Widened before multiplying: 20000 rounds would make 4000000000, too much for a 32-bit int.
    long long n = (long long)rounds * kGroups;
    double t0 = now();
    // find takes a std::string key, so each reference look-up also pays for building one from the
    // char pointer. The result is dereferenced unchecked because every name in order was put into
    // ref.
    for (int r = 0; r < rounds; r++)
        for (const char *name : order) sink = sink + ref.find(name)->second;
    double tref = now() - t0;
    t0 = now();
    for (int r = 0; r < rounds; r++)
        for (const char *name : order) sink = sink + group_find(name);
    row("find present (unordered_map ref)", n, tref, tref);
    row("group_find present", n, now() - t0, tref);

    t0 = now();
    // No generated name starts with "nothere", so every look-up misses. Passing c_str() keeps the
    // key conversion in the reference, as in the pass over present names.
    for (int r = 0; r < rounds; r++)
        for (const auto &name : absent) sink = sink + (ref.find(name.c_str()) == ref.end());
    tref = now() - t0;
    t0 = now();
    for (int r = 0; r < rounds; r++)
        for (const auto &name : absent) sink = sink + group_find(name.c_str());
    row("find absent (unordered_map ref)", n, tref, tref);
    row("group_find absent", n, now() - t0, tref);
}

void list_active(int rounds) {
    long long n = (long long)rounds * kGroups;
    double t0 = now();
    for (int r = 0; r < rounds; r++) {
        std::string out;
        char line[600];
        for (int g = 0; g < kGroups; g++) {
            int len = snprintf(line, sizeof line, "%s %d %d %c\r\n", group_name(g), group_getend(g),
                               group_getfrom(g), 'y');
            out.append(line, len);
        }
        sink = sink + out.size();
    }
    double tref = now() - t0;
    t0 = now();
    long long bytes = 0;
    for (int r = 0; r < rounds; r++) {
        // A fresh String each round makes its growth part of the cost, as with the reference's
        // std::string.
        String out = str_new();
        for (int g = 0; g < kGroups; g++) str_addsn(out, group_getlist(g));
        // Overwritten each round, so it ends as the size of one full list, matching the time per
        // list printed below.
        bytes = str_len(out);
        str_free(out);
    }
    double took = now() - t0;
    row("LIST ACTIVE lines (snprintf ref)", n, tref, tref);
    row("LIST ACTIVE lines into a String", n, took, tref);
    printf("%-36s %9lld bytes, %.3f s per full list\n", "LIST ACTIVE answer", bytes, took / rounds);
}

}  // namespace

int main(int argc, char **argv) {
    server_hooks_register();
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    // atoi gives 0 for text that is not a number, so such an argument runs one round.
    if (rounds < 1) rounds = 1;
    testutil::TempDir dir;
    testutil::write_file(dir.file("vopal.conf"),
                         "WORKAREA " + dir.path + "\nLOGDIR " + dir.path + "\nLOGLVL error\n");
    config_set_path(dir.file("vopal.conf").c_str());
    max_groups = kGroups + 100;  // the table keeps a margin of 100 slots
    xmax_groups = max_groups + 5000;
    std::vector<std::string> names = make_names();
    printf("what                                     count     time         rate\n");
    // Must come first: the later steps query the table filled here.
    load_table(dir, names);
    lookups(names, rounds);
    list_active(rounds);
    return 0;
}
