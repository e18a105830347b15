// Stand-ins for the functions the library expects its program to supply.
#include <cstdio>
#include <cstdlib>

#include "lib/vopal.h"

void vopal_exit(const char *reason, const char *file, int line) {
    fprintf(stderr, "vopal_exit: %s (%s:%d)\n", reason, file, line);
    exit(1);
}

// VOPAL_TEST_MEMDEBUG=1 turns on the allocator's debug table for a test.
int vopal_memdebug() {
    const char *v = getenv("VOPAL_TEST_MEMDEBUG");
    return v && *v == '1';
}

const char *hist_status() { return nullptr; }
const char *hist_status_s() { return nullptr; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }
