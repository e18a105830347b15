// Stand-ins for program-supplied functions whose server modules are not in
// the tree yet; vopal_exit and vopal_memdebug are the real ones of server.cpp.
#include "lib/vopal.h"

// Weak, so that the server modules' own definitions win once they exist.
__attribute__((weak)) void chan_sendlog(const char *) {}
__attribute__((weak)) void post_seterr(const char *) {}
__attribute__((weak)) const char *db_spool_dir(int) { return ""; }

// What the store calls in modules still to come (articles, disk use, the
// disk-space guard, the process set, the scheduler, expiry and piles,
// multi-part storage). The counters let the store's tests see the calls.
#include <ctime>
int hook_item_deleted = 0;   // articles the store was asked to cancel (item_delete)
int hook_paused = 0;         // lib_setpaused calls
__attribute__((weak)) int get_expire_mode() { return 0; }
__attribute__((weak)) const char *file_xwork(const char *name, int) { return name; }
__attribute__((weak)) void expire_malloc_groups() {}
__attribute__((weak)) void suck_malloc_groups() {}
// item_delete and the store's cancels are real (server/artdel.cpp,
// server/dbcancel.cpp): tests read what the store recorded (db_deps.h).
__attribute__((weak)) int hist_current_size() { return 0; }
__attribute__((weak)) void lib_setpaused() { hook_paused++; }
__attribute__((weak)) void lib_recheck_space() {}
__attribute__((weak)) int suck_spawned_expire() { return 0; }
__attribute__((weak)) int is_expiring() { return 0; }
__attribute__((weak)) int expire_htopile(int) { return 0; }
__attribute__((weak)) int part_callback(int, int, int, int, int) { return 1; }
