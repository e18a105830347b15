// Stand-ins for program-supplied functions whose server modules are not in
// the tree yet; vopal_exit and vopal_memdebug are the real ones of server.cpp.
#include "lib/vopal.h"

// Weak, so that the server modules' own definitions win once they exist.
__attribute__((weak)) void chan_sendlog(const char *) {}
__attribute__((weak)) void post_seterr(const char *) {}
__attribute__((weak)) const char *db_spool_dir(int) { return ""; }
