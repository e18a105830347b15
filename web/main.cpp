// main.cpp: the vopalweb program; the request front does the work.
#include "lib/conf.h"
#include "web/front.h"
#include "web/msg.h"

int main(int argc, char **argv) {
    msg_hooks_init();
    // The reader's settings are its own file (ini.h); the server's, which
    // the library's calls ask for, all read as unset, with no file read.
    config_load_empty();
    return web_main(argc, argv);
}
