// cmd_helpers.cpp: the administrator tests' view of the background command
// queue.
#include "tests/server/cmd_helpers.h"

#include <string>

#include "server/fetch/suck.h"

std::vector<std::string> take_queued() {
    std::vector<std::string> out;
    while (const char *cmd = cmdq_pop()) out.emplace_back(cmd);
    return out;
}
