// spam_later.h: what the spam filter and the rules commands call in modules
// that are not in the tree yet, declared by the names those modules give
// them. Each declaration gives way to its module's header when that lands;
// the stand-ins the server links meanwhile are in server/spam_later.cpp.
#pragma once

// ---- Program feeds: the administrator's connection of a rules command -------------------
extern int chan_msg_n;  // channel of the administrator command in progress, -1 none
// Formats a message, cuts it at its first LF and writes it with CR LF to
// chan_msg_n. 0.
int chan_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
