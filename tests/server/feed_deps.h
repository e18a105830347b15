// feed_deps.h: controls and records of the stand-ins (feed_deps.cpp) for the
// modules the feed table, routing, the disk-space guard and the usage
// records call while those modules are not in the tree yet.
#pragma once

#include <string>
#include <vector>

struct FeedDeps {
    // Spam filter and rule programs.
    int spam = 0;                   // spam_test finds spam
    int spam_tests = 0;             // spam_test calls
    std::string spam_reason = "spam test hit";
    int rule_accepts = 1;           // vfilter_run's answer
    std::string rule_reason = "rule said so";
    int rule_skip_dup = 0;
    std::vector<std::string> compiled;   // vfilter_compile paths
    int freed_programs = 0;
    std::vector<std::string> spam_words; // spam_rej_add
    int spam_reloads = 0;                // spam_rej_free
    int silent = 0;                      // last set_rej_silent
    int stored_spam = 0;                 // spam_store
    // History, expiry and reports.
    int expiring = 0, expring = 0;
    std::vector<std::string> reports;    // vopal_manager_report subjects
    // RADIUS accounting records: "user bytes host secret".
    std::vector<std::string> radius;
};
extern FeedDeps fdeps;
