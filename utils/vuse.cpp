// vuse.cpp: the usage report's entry; the report itself is in use.cpp.
#include <cstdio>

#include "utils/use.h"

int main(int argc, char **argv) { return vuse_main(argc, argv, stdout); }
