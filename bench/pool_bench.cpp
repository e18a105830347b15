// pool_bench: the cost of one piece of the pool, taken and given back, in a
// pool that holds few free pieces beside one that holds many, in the same
// run, with malloc and free doing the same work as the reference.
// Model: a busy server's pool. Live small pieces stand for cache lines (the
// overview and header caches keep one String each) with every other one
// given back, so that the free pieces lie between held ones; then a stream
// of requests of article and command sizes (most 50-400 bytes, one in eight
// 1-7 KB, one in a hundred up to 100 KB), each held while the next 64 are
// taken, as channel buffers are. The pool is locked while a piece is taken,
// as every String grow does. Printed per request: the time, the pieces the
// pool looked at to find room (p_examined), and the ratio to the reference.
// Run by hand: build/opt/bench/pool_bench [requests]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/mem.h"

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr int kWindow = 64;  // requests held at once, as open channel buffers

struct Rng {
    unsigned long long x = 88172645463325252ull;
    unsigned next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<unsigned>(x >> 16);
    }
    int between(int lo, int hi) { return lo + static_cast<int>(next() % (hi - lo + 1)); }
};

std::vector<int> request_sizes(int n) {
    Rng r;
    std::vector<int> sizes;
    for (int i = 0; i < n; i++) {
        int kind = r.between(0, 99);
        sizes.push_back(kind == 0  ? r.between(7000, 100000)
                        : kind < 13 ? r.between(1000, 7000)
                                    : r.between(50, 400));
    }
    return sizes;
}

volatile char sink;

// Seconds for the requests in malloc and free.
double reference(const std::vector<int> &sizes, int live) {
    Rng r;
    std::vector<void *> kept;
    for (int i = 0; i < live; i++) kept.push_back(malloc(r.between(60, 300)));
    for (int i = 0; i < live; i += 2) free(kept[i]);
    std::vector<void *> window(kWindow, nullptr);
    double t0 = now();
    for (size_t i = 0; i < sizes.size(); i++) {
        void *&slot = window[i % kWindow];
        free(slot);
        slot = malloc(sizes[i]);
        sink = static_cast<char *>(slot)[0];
    }
    double secs = now() - t0;
    for (void *p : window) free(p);
    for (int i = 1; i < live; i += 2) free(kept[i]);
    return secs;
}

struct Figures {
    double secs;
    double examined;     // per request
    std::string status;  // bytes handed out, their peak and all blocks
};

Figures pool(const std::vector<int> &sizes, int live) {
    p_reset();
    Rng r;
    std::vector<Piece> kept;
    for (int i = 0; i < live; i++) kept.push_back(p_malloc(r.between(60, 300)));
    for (int i = 0; i < live; i += 2) p_free(kept[i]);
    std::vector<Piece> window(kWindow, nullptr);
    long long looked = p_examined();
    double t0 = now();
    for (size_t i = 0; i < sizes.size(); i++) {
        Piece &slot = window[i % kWindow];
        if (slot) p_free(slot);
        p_lock();
        slot = p_malloc(sizes[i]);
        p_unlock();
        sink = slot->data[0];
    }
    Figures f{now() - t0, double(p_examined() - looked) / double(sizes.size()), p_status()};
    for (Piece p : window) p_free(p);
    for (int i = 1; i < live; i += 2) p_free(kept[i]);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 200000;
    if (n < 1000) n = 1000;
    if (p_passthrough()) printf("note: a pass-through build measures the system allocator\n");
    std::vector<int> sizes = request_sizes(n);
    printf("%-28s %9s %12s %12s %10s %24s\n", "pool holding", "requests", "ns/request", "ref ns",
           "looked at", "used/peak/blocks");
    for (int live : {200, 200000}) {
        double ref = reference(sizes, live);
        Figures f = pool(sizes, live);
        char what[64];
        snprintf(what, sizeof what, "%d free of %d small", live / 2, live);
        printf("%-28s %9d %12.1f %12.1f %10.1f %24s   x%.2f of reference\n", what, n,
               f.secs * 1e9 / n, ref * 1e9 / n, f.examined, f.status.c_str(), f.secs / ref);
    }
    return 0;
}
