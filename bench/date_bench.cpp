// date_bench: how fast parsedate reads Date header values, next to the C
// library's strptime + timegm reading the same texts.
// Models: expiry and history passes that parse the Date of every article;
// the inputs are the header shapes real feeds carry (weekday or not, numeric
// or named zones, comments, two-digit years, missing seconds).
// Nothing in the settings moves the figures. Usage: date_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/date.h"

namespace {

const char *const kInputs[] = {
    "Tue, 15 Dec 2026 11:36:15 -0500 (EST)",
    "15 Dec 2026 16:36:15 GMT",
    "Mon, 3 Jun 2002 10:22:33 +0200 (CEST)",
    "Wed, 12 Feb 97 14:33:12 EST",
    "Sun, 14 Jul 96 09:00:00 PDT",
    "3 Jun 2002 10:22 +0200",
    "Thu, 13 Feb 1969 23:32 -0330 (Newfoundland Time)",
    "Sun, 06 Nov 1994 08:49:37 GMT",
};
constexpr int kInputCount = sizeof kInputs / sizeof kInputs[0];

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void row(const char *what, long long n, double secs, double ref_secs) {
    printf("%-34s %10lld %8.3f s %12.0f /s  x%.2f of reference\n", what, n, secs, n / secs,
           ref_secs / secs);
}

volatile long long sink;

// The reference: one strptime with the format the text's first character
// calls for, then timegm and the numeric zone strptime read.
time_t reference_parse(const char *text) {
    struct tm tm = {};
    const char *fmt = (text[0] >= '0' && text[0] <= '9') ? "%d %b %Y %H:%M:%S %z"
                                                          : "%a, %d %b %Y %H:%M:%S %z";
    if (!strptime(text, fmt, &tm)) return 0;
    return timegm(&tm) - tm.tm_gmtoff;
}

}  // namespace

int main(int argc, char **argv) {
    long long rounds = argc > 1 ? atoll(argv[1]) : 200000;
    if (rounds < 1) rounds = 1;
    setenv("TZ", "UTC0", 1);
    tzset();
    long long n = rounds * kInputCount;

    double t0 = now();
    for (long long r = 0; r < rounds; r++)
        for (int i = 0; i < kInputCount; i++) sink = sink + reference_parse(kInputs[i]);
    double ref = now() - t0;

    t0 = now();
    for (long long r = 0; r < rounds; r++)
        for (int i = 0; i < kInputCount; i++) sink = sink + parsedate(kInputs[i]);
    double got = now() - t0;

    row("strptime+timegm (reference)", n, ref, ref);
    row("parsedate", n, got, ref);
    return 0;
}
