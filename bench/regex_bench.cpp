// regex_bench: searches per second of the rule language's regular-expression
// engine on typical header patterns (Subject, From, Newsgroups, Path values
// as rules files test them), next to std::regex on the same patterns and
// texts as the reference, with the ratio. Half the texts match, half do not.
// Nothing in the settings moves these figures; the engine's step budget is
// never reached by these patterns.
#include <chrono>
#include <cstdio>
// g++ 12 reports false uses of uninitialised std::function members inside
// <regex> under the sanitizers; the reference engine is not ours to fix.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>
#include <vector>

#include "server/rules/rules.h"
#include "server/core/server.h"
#include "server/proc/proc.h"

namespace {

struct Pattern {
    const char *what, *pattern;
    bool icase;
    std::vector<std::string> texts;
};

const std::vector<Pattern> kPatterns = {
    {"subject words", "make\\s+money\\s+fast", true,
     {"MAKE MONEY FAST from your own home", "Re: question about the C++ standard library"}},
    {"from domain", "@(aol|hotmail|yahoo)\\.com", true,
     {"Joe Bloggs <joe.bloggs@hotmail.com>", "Jane Roe <jane@research.example.org>"}},
    {"group prefix", "^(alt\\.binaries|alt\\.sex)\\.", false,
     {"alt.binaries.pictures.misc", "comp.lang.c++.moderated"}},
    {"whole word", "\\bfree\\b", true,
     {"Get your FREE trial today", "Freedom of the press, a discussion"}},
    {"phone number", "[0-9]{3}-[0-9]{4}", false,
     {"Call 555-1234 now for details", "Meeting moved to room 12, floor 3"}},
    {"anywhere in a long path", ".*spamhost", false,
     {"news.a.example!news.b.example!news.c.example!spamhost!poster",
      "news.a.example!news.b.example!news.c.example!news.d.example!poster"}},
};

constexpr int kRounds = 200000;  // searches per text and engine

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    server_hooks_register();
    printf("%-26s %10s %8s %12s %12s %6s\n", "pattern", "searches", "seconds", "own/s", "std::regex/s",
           "ratio");
    for (const Pattern &p : kPatterns) {
        REGEX_T re{};
        if (reg_regcomp(&re, p.pattern, p.icase ? kRegCaseBlind : 0) != 0) {
            printf("%-26s does not compile\n", p.what);
            continue;
        }
        auto flags = std::regex::ECMAScript | (p.icase ? std::regex::icase : std::regex::ECMAScript);
        std::regex ref(p.pattern, flags);
        int found = 0, ref_found = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; i++)
            for (const std::string &t : p.texts) found += reg_regexec(&re, t.c_str()) == 0;
        double own = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; i++)
            for (const std::string &t : p.texts) ref_found += std::regex_search(t, ref);
        double other = seconds_since(t0);
        long n = static_cast<long>(kRounds) * static_cast<long>(p.texts.size());
        printf("%-26s %10ld %8.3f %12.0f %12.0f %6.2f%s\n", p.what, n, own, n / own, n / other, other / own,
               found == ref_found ? "" : "  (results differ)");
        reg_regfree(&re);
    }
    return 0;
}
