// proc_hooks.h: what the fake hooks for the spill buffers, mutexes and mail
// sender (hooks.cpp) answer and record.
#pragma once

#include <string>

extern bool hook_isihave[3000];     // chan_isihave answers from here
extern int hook_slave_n;            // what slave_n answers
extern int hook_stat_mutex_calls;   // calls of stat_mutex
struct HookPost {
    int calls;
    bool had_to;                    // a recipient was given
    std::string to, text;
    int flag;
    int answer = 1;                 // what post_local answers
};
extern HookPost hook_post;
