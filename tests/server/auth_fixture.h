// auth_fixture.h: what the tests of the login and usage-limit modules share:
// a settings file in a temporary directory with the log at information
// level, the log text, and a small authentication program written as a
// shell script.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "lib/emsg.h"
#include "lib/vopal.h"
#include "tests/server/server_fixture.h"

struct AuthEnv {
    ServerConf conf;
    explicit AuthEnv(const std::string &settings = "") {
        write(settings);
        // A checker that went away must give a write error, as in the server.
        signal(SIGPIPE, SIG_IGN);
    }
    void write(const std::string &settings) {
        conf.write("BIND_OUT 127.0.0.1\nAUTH_NOSYSTEM true\n" + settings);
        debug_lvl_set(D_INFO);
    }
    std::string file(const std::string &name) const { return conf.dir.file(name); }
    void put(const std::string &name, const std::string &text) const { conf.put(name, text); }
    std::string log() const {
        emsg_flush();
        return testutil::read_file(file("vopal.log"));
    }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }

    // A program that appends each request line to requests.txt and answers
    // with the first line of answer.txt (both in the directory); it runs
    // with an empty environment, so every path is spelt out.
    std::string program() const {
        std::string path = file("auth.sh");
        testutil::write_file(path, "#!/bin/sh\nwhile read line; do\n  printf '%s\\n' \"$line\" >> " +
                                       file("requests.txt") + "\n  /usr/bin/head -n 1 " +
                                       file("answer.txt") + "\ndone\n");
        chmod(path.c_str(), 0700);
        return path;
    }
};
