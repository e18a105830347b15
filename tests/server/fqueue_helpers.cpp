// fqueue_helpers.cpp: the transmit jobs the queue files handed to the update
// queue, taken off it as "<site> <priority>" (feedout_fixture.h).
#include <string>
#include <vector>

#include "server/fetch/fetch_int.h"
#include "server/fetch/suck.h"
#include "server/group/group.h"

std::vector<std::string> take_jobs() {
    std::vector<std::string> out;
    while (const char *name = suck_getnext())
        out.push_back(std::string(name) + " " + std::to_string(fs.isamail ? kPriSmtp : kPriNntp));
    return out;
}
