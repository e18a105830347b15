// cmd_deps.cpp: recording stand-ins for what the administrator verbs call
// in subsystems not in the tree yet (the fetch engine's queue and expire
// passes, the store's rebuild switches, disk use, the login caches). Weak,
// so that the real modules take over when they land; they sort before
// hooks.cpp, whose cmdq_add they replace in the test program.
#include "tests/server/cmd_deps.h"

#include <string>

#define WEAK __attribute__((weak))

CmdDeps cdeps;

namespace {
void call(const std::string &what) { cdeps.calls.push_back(what); }
}  // namespace

WEAK void cmdq_add(const char *text) { cdeps.queued.push_back(text); }
WEAK int suck_addlost() { return call("suck_addlost"), 1; }
WEAK void db_set_addlost(int f) { call("db_set_addlost " + std::to_string(f)); }
WEAK void db_set_renumber(int f) { call("db_set_renumber " + std::to_string(f)); }
WEAK void db_set_regid(int f) { call("db_set_regid " + std::to_string(f)); }
WEAK void db_set_rebuild(int f) { call("db_set_rebuild " + std::to_string(f)); }
WEAK void db_set_rebuild_fast(int f) { call("db_set_rebuild_fast " + std::to_string(f)); }
WEAK void db_set_rebuild_rules() { call("db_set_rebuild_rules"); }
WEAK void db_fix_control() { call("db_fix_control"); }
WEAK void hist_delete() { call("hist_delete"); }
WEAK void suck_set_trimonly(int f) { call("suck_set_trimonly " + std::to_string(f)); }
WEAK int suck_refeed(int f) { return call("suck_refeed " + std::to_string(f)), 1; }
WEAK void suck_set_import(int f) { call("suck_set_import " + std::to_string(f)); }
WEAK void suck_start_convert(const char *path) { call(std::string("suck_start_convert ") + path); }
WEAK int cmd_du(int, int *groups, const char *pattern, int *articles) {
    cdeps.du_pattern = pattern;
    *groups = cdeps.du_groups;
    *articles = cdeps.du_articles;
    return cdeps.du_size;
}
