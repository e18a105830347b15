// group_hooks.cpp: the group table's calls up to the folders above it,
// through the table and observer lists the server fills at start (group.h).
#include "lib/hooks.h"
#include "server/group/group.h"
#include "server/group/group_int.h"

namespace {

// Value-initialised, so the wrappers that call through it also work before group_hooks_set has
// run: each tests its own member and gives a fixed answer when that is null.
GroupHooks hooks{};
ObserverList<void (*)(int)> on_added, on_cleared, on_reader_cached, on_slave_cached, on_xoverhit;
ObserverList<void (*)(const char *, const char *, const char *, const char *, int)> on_made;
ObserverList<void (*)()> on_write;
// The six ints are g, low, high, range, cached, status. They share one type, so the compiler does
// not catch an observer that takes them in another order.
ObserverList<void (*)(int, int, int, int, int, int)> on_marks;

}  // namespace

// Copies the whole table over the old one: a member left null in h returns to its fallback even if
// an earlier call had set it.
void group_hooks_set(const GroupHooks &h) { hooks = h; }
void group_on_added(void (*fn)(int g)) { on_added.add(fn); }
void group_on_made(void (*fn)(const char *, const char *, const char *, const char *, int)) {
    on_made.add(fn);
}
void group_on_cleared(void (*fn)(int g)) { on_cleared.add(fn); }
void group_on_write(void (*fn)()) { on_write.add(fn); }
void group_on_marks(void (*fn)(int, int, int, int, int, int)) { on_marks.add(fn); }
void group_on_reader_cached(void (*fn)(int g)) { on_reader_cached.add(fn); }
void group_on_slave_cached(void (*fn)(int g)) { on_slave_cached.add(fn); }
void group_on_xoverhit(void (*fn)(int g)) { on_xoverhit.add(fn); }

// Without a hook, low and high keep the caller's values, and the 0 makes group_getrange leave the
// marks alone and store a range of 0.
int gh_item_findnum(int g, int *low, int *high) {
    return hooks.item_findnum ? hooks.item_findnum(g, low, high) : 0;
}
// A fraction, not a percentage: group_status multiplies it by 100, so 0.25 prints as 25.00%.
double gh_xcache_hitrate() { return hooks.xcache_hitrate ? hooks.xcache_hitrate() : 0; }
int gh_xov_total() { return hooks.xov_total_get ? hooks.xov_total_get() : 0; }
const char *gh_file_xover(int g) { return hooks.file_xover ? hooks.file_xover(g) : ""; }
int gh_xhash_delete(int gid) { return hooks.xhash_delete ? hooks.xhash_delete(gid) : 1; }
int gh_feed_wanted(const char *name) { return hooks.feed_wanted ? hooks.feed_wanted(name) : 1; }
int gh_feed_mask_reload() { return hooks.feed_mask_reload ? hooks.feed_mask_reload() : 1; }
// The fallback 1 matches what ishdr_old gives while HEADER_NEWNUMBERS is off.
int gh_ishdr_old() { return hooks.ishdr_old ? hooks.ishdr_old() : 1; }
int gh_hdr_matchgroup(const char *name) {
    return hooks.hdr_matchgroup ? hooks.hdr_matchgroup(name) : 0;
}
void gh_user_addinfo(int ch, int reads, int overviews, int bytes) {
    if (hooks.user_addinfo) hooks.user_addinfo(ch, reads, overviews, bytes);
}
// Without a hook the used array stays as the caller prepared it, so no GID is marked here.
void gh_scan_gids(unsigned char *used, int size) {
    if (hooks.db_scan_gids) hooks.db_scan_gids(used, size);
}
int gh_ispile() { return hooks.db_ispile ? hooks.db_ispile() : 0; }
void gh_tell_added(int g) { on_added(g); }
void gh_tell_made(const char *name, const char *owner, const char *status, const char *title,
                  int gid) {
    on_made(name, owner, status, title, gid);
}
void gh_tell_cleared(int g) { on_cleared(g); }
void gh_tell_write() { on_write(); }
void gh_tell_marks(int g, int low, int high, int range, int cached, int status) {
    on_marks(g, low, high, range, cached, status);
}
void gh_tell_reader_cached(int g) { on_reader_cached(g); }
void gh_tell_slave_cached(int g) { on_slave_cached(g); }
void gh_tell_xoverhit(int g) { on_xoverhit(g); }
