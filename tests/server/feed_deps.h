// feed_deps.h: controls and records of the stand-ins (feed_deps.cpp) for the
// modules the feed table, routing, the disk-space guard and the usage
// records call while those modules are not in the tree yet.
#pragma once

#include <string>
#include <vector>

struct FeedDeps {
    // Spam refusals.
    int silent = 0;                      // last set_rej_silent
    // History, expiry and reports.
    int expiring = 0, expring = 0;
    // RADIUS accounting records: "user bytes host secret".
    std::vector<std::string> radius;
};
extern FeedDeps fdeps;
