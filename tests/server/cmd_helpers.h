// cmd_helpers.h: what the administrator verbs queued as background commands.
#pragma once

#include <string>
#include <vector>

// Takes every text off the server's background command queue, oldest first.
std::vector<std::string> take_queued();
