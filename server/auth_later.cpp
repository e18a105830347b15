// auth_later.cpp: the least version of each entry of auth_later.h. Every
// definition is weak and the file is built into the stand-in archive (with
// later.cpp) that links after the modules, so the owning module's
// definition, or a test program's stand-in, replaces it.
// Until then no password opens the administrator commands (so "xvauthent"
// is refused) and the status listing is empty.
#include "server/auth_later.h"

#include <cstdio>

#define WEAK __attribute__((weak))

WEAK int conf_pass_try(const char *, int, int, int, char *reason) {
    snprintf(reason, 200, "no control password check in this server");
    return 0;
}
