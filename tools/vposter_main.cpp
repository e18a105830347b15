// vposter_main.cpp: the directory poster's entry. Its log is the tools' log
// (toollog.h); the rest of what the library asks of its program keeps the
// library's defaults, whose fatal stop prints "Crashing" and ends.
#include "tools/toollog.h"
#include "tools/vposter.h"

int main(int argc, char **argv) {
    toollog_init();
    return vposter_main(argc, argv);
}
