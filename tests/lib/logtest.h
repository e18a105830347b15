// logtest.h: a settings file in a temporary directory for the log, path and
// trace tests, and readers for what the log wrote.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "tests/testutil.h"

namespace logtest {

// A temporary directory holding the settings file and the log, work and
// configuration directories of one test.
struct Site {
    testutil::TempDir dir;
    std::string logdir = dir.file("log");
    std::string work = dir.file("work");

    Site() {
        mkdir(logdir.c_str(), 0700);
        mkdir(work.c_str(), 0700);
    }
    // Writes the settings file with the directories and extra lines, then
    // (re)loads it.
    void settings(const std::string &extra = "") {
        std::string conf = dir.file("vopal.conf");
        testutil::write_file(conf, "LOGDIR " + logdir + "\nWORKAREA " + work + "\nCONFIG " +
                                       dir.path + "\n" + extra);
        config_set_path(conf.c_str());
        config_load();
    }
    std::string log(const std::string &name) const { return logdir + "/" + name; }
    std::string read(const std::string &name) const { return testutil::read_file(log(name)); }
    bool exists(const std::string &name) const {
        struct stat st;
        return stat(log(name).c_str(), &st) == 0;
    }
};

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size() - 1;
        out.push_back(text.substr(at, nl - at + 1));
        at = nl + 1;
    }
    return out;
}

// The line with its leading day-and-time stamp checked and removed; "" when
// the line does not start with one.
inline std::string unstamped(const std::string &line) {
    // " 5 11:36:15": a day of month led by a blank or a digit, then hh:mm:ss.
    static const char kShape[] = "Dd dd:dd:dd";
    if (line.size() < 11) return "";
    for (int i = 0; i < 11; i++) {
        char c = line[i], k = kShape[i];
        bool ok = k == 'd'   ? (c >= '0' && c <= '9')
                  : k == 'D' ? (c == ' ' || (c >= '1' && c <= '3'))
                             : c == k;
        if (!ok) return "";
    }
    return line.substr(11);
}

// Everything a file holds, each line without its stamp.
inline std::vector<std::string> unstamped_lines(const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &l : lines_of(text)) out.push_back(unstamped(l));
    return out;
}

}  // namespace logtest
