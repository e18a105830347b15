// lib_interim.cpp: least working versions of the library routines listed in
// lib_interim.h; each goes when its library module lands.
#include "server/lib_interim.h"

void gstat_init(const char *, void (*)(const char *)) {}
void gstat_xadd(const char *, int) {}
void gstat_xsend() {}
void gstat_rewrite() {}

namespace {
int expire_mode;
}
int get_expire_mode() { return expire_mode; }
void set_expire_mode(int flag) { expire_mode = flag; }

void mem_flush() {}
