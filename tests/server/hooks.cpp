// Stand-ins for the program-supplied functions until the server process module defines them.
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

// Weak, so that the server modules' own definitions win once they exist.
__attribute__((weak)) void chan_sendlog(const char *) {}
__attribute__((weak)) void post_seterr(const char *) {}
__attribute__((weak)) const char *db_spool_dir(int) { return ""; }
