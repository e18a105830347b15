// pipe_deps.h: controls and records of the stand-ins in pipe_deps.cpp, which
// take the place of the article layer, the feeds, the pause switches and the
// stalled-transfer mark in the pipeline tests until those modules are linked.
#pragma once

#include <string>
#include <vector>

struct PipeDeps {
    int me_answer = 1;                    // feed_me's answer
    std::string me_reason = "Rejected by ME feed";  // its msg_show text on refusal
    int me_spam = 0;                      // feed_wasspam after a refusal
    int me_silent = 0;                    // the refusal is marked silent (spam)
    std::vector<std::string> me_groups;   // groups feed_me last saw
    int me_skipspam = 0;                  // feed_skipspam's flag at feed_me time
    std::vector<std::string> linked;      // feed_link: "mid groupnum"
    std::vector<std::string> overview;    // item_xover_write_cached: "g:num"
    std::string feed_ipname;              // feed_setipname's last address
    int paused = 0;                       // lib_ispause
    int space = 1;                        // lib_checkspace
    int drop = 0;                         // chan_isdrop
};
extern PipeDeps pdeps;
