// ncmd_list_deps.cpp: a recording stand-in for the usage limits the listing
// commands charge. Weak: once the login layer's ml_add is linked it takes
// over, and the tests that read the record skip.
#include "tests/server/ncmd_list_deps.h"

#define WEAK __attribute__((weak))

ListDeps list_deps;

WEAK int ml_add(int, int, int bytes, char *reason) {
    list_deps.ml_standin = true;
    list_deps.ml_bytes += bytes;
    if (reason) reason[0] = '\0';
    return 1;
}
