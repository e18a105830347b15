// dmalloc.cpp: the feeder daemons' debug allocator.
// Owns the table of live blocks: address, size, and the source file and
// line of the allocation; the number of slots in use (one past the highest
// ever used) and the slot where the next search starts. The table has
// 13000 slots in vfeed and 93000 in vudp, made on first use.

#include "vfeed/dmalloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vfeed/lib.h"
#include "vfeed/msg.h"

namespace vfeed {

namespace {

constexpr size_t kVfeedSlots = 13000, kVudpSlots = 93000;
constexpr int kShowMax = 40;  // bytes of a block shown in a report

struct Slot {
    void *p;
    size_t size;
    const char *file;
    int line;
};
std::vector<Slot> slots;
int nlist;  // slots in use: one past the highest ever used
int upto;   // where the next search starts

void make_table() {
    if (slots.empty()) slots.resize(lib_isvudp() ? kVudpSlots : kVfeedSlots);
}

int record(void *p, size_t size, const char *file, int line) {
    int i = d_upto();
    slots[(size_t)i] = Slot{p, size, file, line};
    if (i + 1 > nlist) nlist = i + 1;
    return i;
}

int find_slot(const void *p) {
    for (int i = 0; i < nlist; i++)
        if (slots[(size_t)i].p == p) return i;
    return -1;
}

}  // namespace

int d_upto() {
    make_table();
    int n = (int)slots.size();
    for (int k = 0; k < n; k++) {
        int i = (upto + k) % n;
        if (!slots[(size_t)i].p) {
            upto = i;
            return i;
        }
    }
    if (lib_isvudp())
        emsg("DMalloc failed\n");
    else
        printf("DMalloc failed\n");
    exit(0);
}

void *d_malloc(size_t size, const char *file, int line) {
    void *p = malloc(size ? size : 1);
    if (p) record(p, size, file, line);
    return p;
}

char *d_strdup(const char *text, const char *file, int line) {
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(d_malloc(n, file, line));
    if (p) memcpy(p, text, n);
    return p;
}

void *d_realloc(void *block, size_t size, const char *file, int line) {
    int old = block ? find_slot(block) : -1;
    void *p = realloc(block, size ? size : 1);
    if (!p) return nullptr;
    if (old >= 0) slots[(size_t)old].p = nullptr;
    record(p, size, file, line);
    return p;
}

void d_free(void *block, const char *file, int line) {
    if (!block) return;
    int i = find_slot(block);
    if (i < 0) {
        emsg("Invalid free for pointer %p %s:%d\n", block, file, line);
        printf("contents %.*s\n", kShowMax, static_cast<const char *>(block));
        abort();
    }
    free(block);
    slots[(size_t)i].p = nullptr;
}

long long d_total() {
    long long sum = 0;
    for (int i = 0; i < nlist; i++)
        if (slots[(size_t)i].p) sum += (long long)slots[(size_t)i].size;
    return sum;
}

void d_check() {
    if (!lib_isvudp()) imsg("d_check called, nlist=%d\n", nlist);
    bool any = false;
    for (int i = 0; i < nlist; i++) {
        const Slot &s = slots[(size_t)i];
        if (!s.p) continue;
        any = true;
        int show = s.size < (size_t)kShowMax ? (int)s.size : kShowMax;
        char text[kShowMax + 1];
        memcpy(text, s.p, (size_t)show);
        text[show] = 0;
        imsg("Unfreed memory (%p) %s:%d (%s)\n", s.p, s.file, s.line, text);
    }
    if (!any) imsg("All memory correctly freed\n");
}

}  // namespace vfeed
