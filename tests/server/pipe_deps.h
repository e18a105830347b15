// pipe_deps.h: controls of the stand-in in pipe_deps.cpp, which takes the
// place of the external filter in the pipeline tests until its module is
// linked.
#pragma once

struct PipeDeps {
    int filter_code = 235;  // filter_isok's answer
    int filter_calls = 0;
};
extern PipeDeps pdeps;
