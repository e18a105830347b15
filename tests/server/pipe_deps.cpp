// pipe_deps.cpp: stand-ins for the overview layer and the external filter as
// the pipeline tests need them, until those modules are in the tree. Every
// one is weak, so the real function takes its place once it is linked.
// Controls and records are in pipe_deps.h.
#include "tests/server/pipe_deps.h"

#include <string>

#include "lib/str.h"
#include "server/pipedeps.h"

#define WEAK __attribute__((weak))

PipeDeps pdeps;

WEAK void item_set_last_len(int) {}
WEAK String xover_make(String, int) {
    static String line = str_new();
    str_copysn(line, "xover\r\n");
    return line;
}
WEAK void item_xover_write_cached(int g, int num, String, int) {
    pdeps.overview.push_back(std::to_string(g) + ":" + std::to_string(num));
}
WEAK int filter_isok(const char *, int) {
    pdeps.filter_calls++;
    return pdeps.filter_code;
}
