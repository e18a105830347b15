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
