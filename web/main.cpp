// main.cpp: the vopalweb program; the request front does the work.
#include "web/front.h"

int main(int argc, char **argv) { return web_main(argc, argv); }
