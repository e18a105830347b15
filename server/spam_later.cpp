// spam_later.cpp: stand-ins for what the rules commands call in the program
// feed module until it lands (declared in server/spam_later.h). Weak, in the
// stand-in archive, so that the real definitions win.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "server/chan.h"
#include "server/spam_later.h"

#define WEAK __attribute__((weak))

WEAK int chan_msg_n = -1;

WEAK int chan_msg(const char *fmt, ...) {
    char text[20002];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, 20000, fmt, ap);
    va_end(ap);
    text[strcspn(text, "\n")] = '\0';
    strcat(text, "\r\n");
    if (chan_msg_n >= 0 && chan_isopen(chan_msg_n)) chan_write_s(chan_msg_n, text);
    return 0;
}
