// group_hooks.cpp: the group table's calls up to the folders above it,
// through the table and observer lists the server fills at start (group.h).
#include <vector>

#include "server/group/group.h"
#include "server/group/group_int.h"

namespace {

GroupHooks hooks{};
std::vector<void (*)(int)> on_added, on_cleared, on_reader_cached, on_slave_cached, on_xoverhit;
std::vector<void (*)(const char *, const char *, const char *, const char *, int)> on_made;
std::vector<void (*)()> on_write;
std::vector<void (*)(int, int, int, int, int, int)> on_marks;

template <class F>
void add_once(std::vector<F> &list, F fn) {
    if (!fn) return;
    for (F f : list)
        if (f == fn) return;
    list.push_back(fn);
}

template <class F, class... A>
void tell(const std::vector<F> &list, A... a) {
    for (F f : list) f(a...);
}

}  // namespace

void group_hooks_set(const GroupHooks &h) { hooks = h; }
void group_on_added(void (*fn)(int g)) { add_once(on_added, fn); }
void group_on_made(void (*fn)(const char *, const char *, const char *, const char *, int)) {
    add_once(on_made, fn);
}
void group_on_cleared(void (*fn)(int g)) { add_once(on_cleared, fn); }
void group_on_write(void (*fn)()) { add_once(on_write, fn); }
void group_on_marks(void (*fn)(int, int, int, int, int, int)) { add_once(on_marks, fn); }
void group_on_reader_cached(void (*fn)(int g)) { add_once(on_reader_cached, fn); }
void group_on_slave_cached(void (*fn)(int g)) { add_once(on_slave_cached, fn); }
void group_on_xoverhit(void (*fn)(int g)) { add_once(on_xoverhit, fn); }

int gh_item_findnum(int g, int *low, int *high) {
    return hooks.item_findnum ? hooks.item_findnum(g, low, high) : 0;
}
double gh_xcache_hitrate() { return hooks.xcache_hitrate ? hooks.xcache_hitrate() : 0; }
int gh_xov_total() { return hooks.xov_total_get ? hooks.xov_total_get() : 0; }
const char *gh_file_xover(int g) { return hooks.file_xover ? hooks.file_xover(g) : ""; }
int gh_xhash_delete(int gid) { return hooks.xhash_delete ? hooks.xhash_delete(gid) : 1; }
int gh_feed_wanted(const char *name) { return hooks.feed_wanted ? hooks.feed_wanted(name) : 1; }
int gh_feed_mask_reload() { return hooks.feed_mask_reload ? hooks.feed_mask_reload() : 1; }
int gh_ishdr_old() { return hooks.ishdr_old ? hooks.ishdr_old() : 1; }
int gh_hdr_matchgroup(const char *name) {
    return hooks.hdr_matchgroup ? hooks.hdr_matchgroup(name) : 0;
}
void gh_user_addinfo(int ch, int reads, int overviews, int bytes) {
    if (hooks.user_addinfo) hooks.user_addinfo(ch, reads, overviews, bytes);
}
void gh_scan_gids(unsigned char *used, int size) {
    if (hooks.db_scan_gids) hooks.db_scan_gids(used, size);
}
int gh_ispile() { return hooks.db_ispile ? hooks.db_ispile() : 0; }
void gh_tell_added(int g) { tell(on_added, g); }
void gh_tell_made(const char *name, const char *owner, const char *status, const char *title,
                  int gid) {
    tell(on_made, name, owner, status, title, gid);
}
void gh_tell_cleared(int g) { tell(on_cleared, g); }
void gh_tell_write() { tell(on_write); }
void gh_tell_marks(int g, int low, int high, int range, int cached, int status) {
    tell(on_marks, g, low, high, range, cached, status);
}
void gh_tell_reader_cached(int g) { tell(on_reader_cached, g); }
void gh_tell_slave_cached(int g) { tell(on_slave_cached, g); }
void gh_tell_xoverhit(int g) { tell(on_xoverhit, g); }
