// vrobot_main.cpp: the mail-to-news robot's entry (tools/vrobot.h).
#include "tools/vrobot.h"

int main(int argc, char **argv) { return vrobot_main(argc, argv); }
