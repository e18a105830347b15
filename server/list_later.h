// list_later.h: entries of modules that the listing commands call but that
// are not in the tree yet: the usage limits and per-group usage counts of the
// login layer, and the overview format list of the overview database.
// server/list_later.cpp holds the least version of each, weak, so that the
// owning module's definition replaces it as soon as it lands; an entry leaves
// this file when its module's header arrives.
#pragma once

int ml_add(int ch, int items, int bytes, char *reason);  // 1 allowed; 0 with reason (600 bytes)
int group_used(int ch, int g, int num, int bytes);       // counts a read; 1
void item_xover_fmt(int ch);  // LIST OVERVIEW.FMT lines and ".\r\n" to a channel
