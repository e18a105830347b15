// hdrcache_standins.cpp: a weak least version of the upstream site look-up
// the header cache's links need (hdrcache_deps.h); the site table's own
// definition replaces it when it is linked.
// Site 0 is NNTP_FEEDER, site n (1..29) NNTP_SUCK<n+1>; a site line is
// "host patterns user password"; site 0 defaults its login to NNTP_USER and
// NNTP_PASS.
#include <cstdio>

#include "lib/conf.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/hdrcache_deps.h"

__attribute__((weak)) void suck_info(int n, char *host, char *user, char *pass) {
    host[0] = user[0] = pass[0] = 0;
    if (n < 0 || n > 29) return;
    const char *line = config_get(n == 0 ? C_NNTP_SUCK1 : C_NNTP_SUCK2 + (n - 1));
    snprintf(host, 101, "%.100s", get_wordnolf(line, 0));
    snprintf(user, 101, "%.100s", get_wordnolf(line, 2));
    snprintf(pass, 101, "%.100s", get_wordnolf(line, 3));
    if (n == 0 && host[0] && !user[0]) {
        snprintf(user, 101, "%.100s", config_get(C_NNTP_USER));
        snprintf(pass, 101, "%.100s", config_get(C_NNTP_PASS));
    }
}
