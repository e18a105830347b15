// post_deps.h: controls of the stand-ins the posting tests link in place of
// the connection layer, the pipeline, the feeds and the article
// reader (post_deps.cpp). Each stand-in is weak: the real module wins once it
// is in the tree.
#pragma once

#include <string>
#include <vector>

struct PostDeps {
    std::string user, ipnum = "127.0.0.1", ipname = "reader.example";
    int canpostgrp = 1;       // chan_canpostgrp answer
    int suck_ok = 1;          // item_suck answer
    int silent = 0;           // is_silent answer (cleared when read)
    int feed_me_ok = 1;       // feed_me answer
    int posttest = 0;         // feed_posttest answer
    std::string stored_head;  // item_head answer ("" none)
    std::vector<std::string> sucked;  // articles item_suck was given
};
extern PostDeps pdeps;
