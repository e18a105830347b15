// vopalsrt.cpp: the bucket sorter's entry; the sorter itself is in srt.cpp.
#include "utils/srt.h"

int main(int argc, char **argv) { return srt_main(argc, argv); }
