// slave_later.cpp: least versions of the entries of slave_later.h. The
// coordination files (server/roserv.cpp) now supply readonly_xhit, which
// the header still declares alone: roserv.h clashes with the process set's
// own names.
#include "server/slave_later.h"

#define WEAK __attribute__((weak))

