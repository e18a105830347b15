// use.h: the usage report vuse. Totals the daily reader usage logs
// (u_YYYYMMDD.log, written by the server) by user, newsgroup or client
// address, with the detail names under each total, and prints the sorted
// table. Reads only the files named on its command line; changes nothing.
#pragma once

#include <cstdio>

// Runs one report: vuse [-by word] [-sort word] [-detail] file ...
// Everything, the table and every complaint about the command line or a
// file, goes to out. Returns the exit status, which is always 0.
int vuse_main(int argc, char **argv, FILE *out);
