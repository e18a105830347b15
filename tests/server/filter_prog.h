// filter_prog.h: a small external filter program for the tests of the
// pipeline and the transit commands: a shell script that answers every
// article with the three digits in answer.txt beside it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/testutil.h"

// Writes dir/filter.sh and returns its path, for FILTER_CMD.
inline std::string filter_script(const std::string &dir) {
    signal(SIGPIPE, SIG_IGN);  // as in the server: a filter gone away gives a write error
    std::string path = dir + "/filter.sh";
    testutil::write_file(path,
                         "#!/bin/sh\ncr=$(printf '\\r')\nwhile IFS= read -r line; do\n"
                         "  if [ \"$line\" = \".$cr\" ]; then read -r code < " +
                             dir + "/answer.txt; printf '%s\\r\\n' \"$code\"; fi\ndone\n");
    chmod(path.c_str(), 0700);
    return path;
}

// The code the filter gives from now on.
inline void filter_answer(const std::string &dir, int code) {
    char text[16];
    snprintf(text, sizeof text, "%03d\n", code);
    testutil::write_file(dir + "/answer.txt", text);
}
