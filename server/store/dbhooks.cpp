// dbhooks.cpp: the store's calls up to the folders above it, through the
// table and observer lists the server fills at start (db.h).
#include "lib/hooks.h"
#include "lib/path.h"
#include "server/store/db.h"
#include "server/store/db_int.h"

namespace {

// Either table may hold null entries, before its setter runs or after, so the wrappers below test
// each pointer before calling through it.
DbHooks hooks{};
DbSpaceUsers space{};
ObserverList<void (*)(int, int)> on_cancel;
ObserverList<void (*)(int, int, int)> on_bucket;
ObserverList<void (*)()> on_flush;

}  // namespace

// Assigns the whole table: a second call replaces every entry, and one left null in h brings its
// fallback back.
void db_hooks_set(const DbHooks &h) { hooks = h; }
void db_space_users_set(const DbSpaceUsers &u) { space = u; }
void db_on_cancel(void (*fn)(int g, int num)) { on_cancel.add(fn); }
void db_on_bucket(void (*fn)(int fid, int area, int pile)) { on_bucket.add(fn); }
void db_on_flush(void (*fn)()) { on_flush.add(fn); }

int db_item_delete(int g, int num) { return hooks.item_delete ? hooks.item_delete(g, num) : 0; }
int db_item_delete_all(int ch, int g, int num) {
    return hooks.item_delete_all ? hooks.item_delete_all(ch, g, num) : 0;
}
// The fallback is 10000, where the other int wrappers give 0.
int db_kill_max() { return hooks.kill_max ? hooks.kill_max() : 10000; }
void db_hist_check(const char *reason) {
    if (hooks.hist_check) hooks.hist_check(reason);
}
int db_ishdr_new() { return hooks.ishdr_new ? hooks.ishdr_new() : 0; }
// Without the hook, list is left untouched and the count returned is 0.
int db_hdr_translate(int g, int *list, int count) {
    return hooks.hdr_translate ? hooks.hdr_translate(g, list, count) : 0;
}
int db_isfeeder() { return hooks.feed_isfeeder ? hooks.feed_isfeeder() : 0; }
void db_thin_release() {
    if (hooks.thin_release) hooks.thin_release();
}
// The fallback ignores gid, so the path then depends on name alone.
const char *db_file_xwork(const char *name, int gid) {
    return hooks.file_xwork ? hooks.file_xwork(name, gid) : file_work(name);
}
// Without the hook this gives an empty literal, not null; callers must not write to or free it.
const char *db_aheadraw(String record, const char *field) {
    return hooks.get_aheadraw ? hooks.get_aheadraw(record, field) : "";
}
// A 0 can mean a missing entry as well as a reported size of zero.
int db_hist_current_size() { return space.hist_current_size ? space.hist_current_size() : 0; }
int db_hist_diskspace() { return space.hist_diskspace ? space.hist_diskspace() : 0; }
int db_xov_total() { return space.xov_total_get ? space.xov_total_get() : 0; }

void db_cancelled(int g, int num) { on_cancel(g, num); }
void db_bucket_made(int fid, int area, int pile) { on_bucket(fid, area, pile); }
void db_flushed() { on_flush(); }
