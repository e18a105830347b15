// cmd_deps.cpp: recording stand-ins for what the administrator verbs call
// in subsystems not in the tree yet (the fetch engine's queue, imports
// and trim mode, channel logs). Weak,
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
WEAK void suck_set_trimonly(int f) { call("suck_set_trimonly " + std::to_string(f)); }
WEAK void suck_set_import(int f) { call("suck_set_import " + std::to_string(f)); }
WEAK void suck_start_convert(const char *path) { call(std::string("suck_start_convert ") + path); }
