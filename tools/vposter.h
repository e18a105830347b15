// vposter.h: the directory poster. Watches one directory and hands each file
// that arrives in it to an NNTP server: single articles (*.itm, written for
// example by vrobot) are posted with POST, rnews batches (*.bag, such as
// pushout -uucp writes) are offered article by article with IHAVE. A file is
// removed once delivered; an article being posted, or one that failed, waits
// under its .tmp name, an invalid batch under its .failed name.
// One thread, blocking sockets, one connection per pass that finds work.
#pragma once

#include "lib/str.h"

struct PosterOpts {
    char to[300];      // server: host, optionally ":port"
    char dir[600];
    char conf[600];    // -c: the settings file; without it none is read
    int once;
    long long max_size;  // largest article posted (bytes)
};
extern PosterOpts vp;

int vposter_args(int argc, char **argv);  // options into vp; 0 when there were none
void vposter_log_open();                  // the log in the directory, named after the server
const char *vposter_log_name();           // its path; static
int vposter_main(int argc, char **argv);  // the program: passes until stopped (or -once)
int wild_send();                          // one pass; the number of files handled
// Per file, on an open connection (ch); 0 when the connection was lost.
int send_item(int ch, const char *path);
int send_bag(int ch, const char *path);
