// Stand-ins for the auth tests of functions whose modules are not in the tree
// yet. Weak, so that the real definitions win when they land.
#include "lib/path.h"

#include <cstdio>
#include <cstring>

// The administrator's password check: the control password opens it (as the
// real check does for a client the address mask lets in).
__attribute__((weak)) int conf_pass_try(const char *pass, int, int, int, char *reason) {
    const char *pw = conf_getpass();
    snprintf(reason, 200, "..");
    return pw && pass && strcmp(pass, pw) == 0;
}
