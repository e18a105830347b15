// main.cpp: the vopalweb program; the request front does the work.
#include "web/front.h"
#include "web/msg.h"

int main(int argc, char **argv) {
    msg_hooks_init();
    return web_main(argc, argv);
}
