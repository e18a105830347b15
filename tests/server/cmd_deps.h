// cmd_deps.h: what the administrator verbs handed to the stand-ins of
// tests/server/cmd_deps.cpp (subsystems not in the tree yet), and their answers.
#pragma once

#include <string>
#include <vector>

struct CmdDeps {
    std::vector<std::string> queued;  // cmdq_add texts
    std::vector<std::string> calls;   // mode switches, in order: "suck_set_import 1" ...
};
extern CmdDeps cdeps;
