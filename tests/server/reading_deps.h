// reading_deps.h: controls of the stand-ins that the article item, overview
// and sequence tests link in place of the server core and the store while
// those are not in the tree (reading_deps.cpp). The article list the store
// walks is the history tests' stand-in list (hdeps.list).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

struct ReadDeps {
    // Store: article texts by (group index, number), as the pipeline stored them.
    std::map<std::pair<int, int>, std::string> arts;
    std::set<std::pair<int, int>> unreadable;  // indexed, but every read fails
    std::set<std::pair<int, int>> cancelled;   // by (GID, number)
    std::string cheat;                         // last position hint given to the store
    int last_len = 0;
    // Core: what each channel was sent.
    std::map<int, std::string> out;
    int grp = -1, num = 0;
};
extern ReadDeps rdeps;

// Stores an article (head, empty line, body) under (g, num) and lists it.
void rdeps_store(int g, int num, const std::string &text);
// Makes the list the store walks the numbers stored for g.
void rdeps_walk(int g);
