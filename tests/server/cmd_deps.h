// cmd_deps.h: what the administrator verbs handed to the stand-ins of
// tests/server/cmd_deps.cpp (subsystems not in the tree yet), and their answers;
// what they queued as background commands.
#pragma once

#include <string>
#include <vector>

struct CmdDeps {
    std::vector<std::string> calls;   // mode switches and passes, in order: "db_set_regid 1" ...
    int du_size = 0, du_groups = 0, du_articles = 0;  // cmd_du's answer
    std::string du_pattern;
};
extern CmdDeps cdeps;

// Takes every text off the server's background command queue, oldest first.
std::vector<std::string> take_queued();
