// auth_fixture.h: what the tests of the login and usage-limit modules share:
// a settings file in a temporary directory with the log at information
// level, the log text, a local clock set through TZ, and a small
// authentication program written as a shell script.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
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

// Makes the local time hh:mm (the seconds as now) for everything that asks
// localtime from here on, by choosing the zone offset.
inline void set_local_time(int hh, int mm) {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int offset = (hh * 60 + mm) - (utc.tm_hour * 60 + utc.tm_min);  // minutes east of UTC
    while (offset > 720) offset -= 1440;
    while (offset <= -720) offset += 1440;
    // POSIX offsets count west of UTC: "LOC-05:30" is five and a half hours east.
    int west = -offset;
    char tz[40];
    snprintf(tz, sizeof tz, "LOC%c%02d:%02d", west < 0 ? '-' : '+', abs(west) / 60, abs(west) % 60);
    setenv("TZ", tz, 1);
    tzset();
}
