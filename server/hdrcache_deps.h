// hdrcache_deps.h: what the header cache's links take from the upstream site
// table, which is built elsewhere. hdrcache_standins.cpp holds a weak least
// version until that module lands.
#pragma once

// Copies site n's host, user and password (at most 100 characters each)
// into the caller's buffers of 101 bytes; empty texts for an unset site.
void suck_info(int n, char *host, char *user, char *pass);
