// list_later.cpp: the least version of each entry of list_later.h. Weak: the
// owning module's definition replaces it without any change here.
// Until then usage limits allow and count nothing, and the overview format is
// the fixed list of the standard fields.
#include "server/list_later.h"

#include "server/chan.h"

#define WEAK __attribute__((weak))

WEAK int ml_add(int, int, int, char *reason) {
    if (reason) reason[0] = '\0';
    return 1;
}

WEAK int group_used(int, int, int, int) { return 1; }

WEAK void item_xover_fmt(int ch) {
    static const char *const kFields[] = {"Subject:\r\n",    "From:\r\n",  "Date:\r\n",
                                          "Message-ID:\r\n", "References:\r\n", "Bytes:\r\n",
                                          "Lines:\r\n"};
    for (const char *f : kFields) chan_write_buff(ch, f);
    chan_write_buff(ch, ".\r\n");
    chan_write_flush(ch);
}
