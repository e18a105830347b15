// pipe_deps.cpp: a stand-in for the external filter as the pipeline tests
// need it, until its module is in the tree. Weak, so the real function takes
// its place once it is linked. Controls are in pipe_deps.h.
#include "tests/server/pipe_deps.h"

#include "server/pipedeps.h"

PipeDeps pdeps;

__attribute__((weak)) int filter_isok(const char *, int) {
    pdeps.filter_calls++;
    return pdeps.filter_code;
}
