// group_deps.h: controls of the stand-ins that the group tests link in place of
// the store, the server core, feeds and fetching (group_deps.cpp).
#pragma once

#include <string>
#include <vector>

struct GroupDeps {
    int slave = 0, reader = 0, readonly = 0, readmaster = 0;   // process kind
    int wanted = 1;                                            // feed_wanted answer
    int hdr_match = 0;                                         // hdr_matchgroup answer
    int findnum_count = 0, findnum_low = 0, findnum_high = 0;  // item_findnum answer
    std::vector<int> stored_gids;  // GIDs db_scan_gids marks as holding articles
    int scan_calls = 0, flush_calls = 0, upgrade_calls = 0;
    std::vector<int> cleared;            // groups given to db_clear_group
    std::vector<int> added;              // groups given to feed_addgroup
    std::string chan_out;                // chan_write_s output
};
extern GroupDeps deps;
