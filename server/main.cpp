// main.cpp: the vopal program's entry; the server itself is in server.cpp.
#include "server/core/server.h"

int main(int argc, char **argv) { return vopal_main(argc, argv); }
