// cmd_deps.cpp: recording stand-ins for what the administrator verbs call
// in subsystems not in the tree yet (expire passes, the store's rebuild
// switches, disk use, the login caches). Weak, so that the real modules take
// over when they land.
#include "tests/server/cmd_deps.h"

#include <string>

#include "server/updq.h"

#define WEAK __attribute__((weak))

CmdDeps cdeps;

namespace {
void call(const std::string &what) { cdeps.calls.push_back(what); }
}  // namespace

std::vector<std::string> take_queued() {
    std::vector<std::string> out;
    while (const char *cmd = cmdq_pop()) out.emplace_back(cmd);
    return out;
}

WEAK int suck_addlost() { return call("suck_addlost"), 1; }
WEAK void db_set_addlost(int f) { call("db_set_addlost " + std::to_string(f)); }
WEAK void db_set_renumber(int f) { call("db_set_renumber " + std::to_string(f)); }
WEAK void db_set_regid(int f) { call("db_set_regid " + std::to_string(f)); }
WEAK void db_set_rebuild(int f) { call("db_set_rebuild " + std::to_string(f)); }
WEAK void db_set_rebuild_fast(int f) { call("db_set_rebuild_fast " + std::to_string(f)); }
WEAK void db_set_rebuild_rules() { call("db_set_rebuild_rules"); }
WEAK void db_fix_control() { call("db_fix_control"); }
WEAK void hist_delete() { call("hist_delete"); }
WEAK int suck_refeed(int f) { return call("suck_refeed " + std::to_string(f)), 1; }
WEAK int cmd_du(int, int *groups, const char *pattern, int *articles) {
    cdeps.du_pattern = pattern;
    *groups = cdeps.du_groups;
    *articles = cdeps.du_articles;
    return cdeps.du_size;
}
