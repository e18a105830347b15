// str_bench: the cost of building texts in Strings on the piece pool and of
// pool allocation, next to std::string and malloc doing the same work.
// Models: article-sized texts built by many small appends (reply lines, head
// rewrites) and many short-lived buffers of mixed size (per-command strings).
// Settings that move the figures: STR_START and ITEM_MAX (pool block sizes).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/mem.h"
#include "lib/str.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void row(const char *what, long long n, double secs, double ref_secs) {
    printf("%-34s %10lld %8.3f s %12.0f /s  x%.2f of reference\n", what, n, secs, n / secs,
           ref_secs / secs);
}

volatile long long sink;

void appends(int texts, int lines) {
    const char line[] = "Subject: a line of about sixty characters for the benchmark\r\n";
    const int n = sizeof line - 1;
    double t0 = now();
    for (int t = 0; t < texts; t++) {
        std::string s;
        for (int i = 0; i < lines; i++) s.append(line, n);
        sink = sink + s.size();
    }
    double ref = now() - t0;
    t0 = now();
    for (int t = 0; t < texts; t++) {
        String s = str_new();
        for (int i = 0; i < lines; i++) str_adds(s, line, n);
        sink = sink + str_len(s);
        str_free(s);
    }
    double got = now() - t0;
    long long total = (long long)texts * lines;
    row("std::string append (reference)", total, ref, ref);
    row("str_adds append", total, got, ref);
}

void allocations(int rounds) {
    std::vector<int> sizes;
    unsigned r = 12345;
    for (int i = 0; i < 1000; i++) {
        r = r * 1103515245 + 12345;
        sizes.push_back(16 + (r >> 8) % 8000);
    }
    std::vector<void *> held(sizes.size());
    double t0 = now();
    for (int k = 0; k < rounds; k++) {
        for (size_t i = 0; i < sizes.size(); i++) held[i] = malloc(sizes[i]);
        for (size_t i = 0; i < sizes.size(); i += 2) free(held[i]);
        for (size_t i = 0; i < sizes.size(); i += 2) held[i] = malloc(sizes[i]);
        for (void *p : held) free(p);
    }
    double ref = now() - t0;
    std::vector<Piece> pieces(sizes.size());
    t0 = now();
    for (int k = 0; k < rounds; k++) {
        for (size_t i = 0; i < sizes.size(); i++) pieces[i] = p_malloc(sizes[i]);
        for (size_t i = 0; i < sizes.size(); i += 2) p_free(pieces[i]);
        for (size_t i = 0; i < sizes.size(); i += 2) pieces[i] = p_malloc(sizes[i]);
        for (Piece p : pieces) p_free(p);
    }
    double got = now() - t0;
    long long total = (long long)rounds * sizes.size() * 3 / 2;
    row("malloc/free (reference)", total, ref, ref);
    row("p_malloc/p_free", total, got, ref);
}

}  // namespace

int main(int argc, char **argv) {
    int scale = argc > 1 ? atoi(argv[1]) : 1;
    if (scale < 1) scale = 1;
    printf("what                                    count     time         rate\n");
    appends(20000 * scale, 100);
    allocations(200 * scale);
    return 0;
}
