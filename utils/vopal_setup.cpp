// vopal_setup.cpp: the installer's entry; the installer is setup.cpp.
#include "utils/setup.h"

int main(int argc, char **argv) { return setup_main(argc, argv); }
