// vopal_start.cpp: the privileged starter's entry; the starter is start.cpp.
#include "utils/start.h"

int main(int argc, char **argv) { return start_main(argc, argv); }
