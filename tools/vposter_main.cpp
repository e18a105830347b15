// vposter_main.cpp: the directory poster's entry and its answers to the server
// functions that the common library calls (the rest are the shared tools'
// answers, tools/tool_hooks.cpp, whose vopal_exit prints "Crashing" and ends).
#include "tools/vposter.h"

int main(int argc, char **argv) { return vposter_main(argc, argv); }

int lib_findfile(const char *) { return 0; }
int lib_msec() { return 1; }
const char *group_name(int) { return "(none)"; }
