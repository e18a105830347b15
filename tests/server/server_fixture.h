// server_fixture.h: a settings file in a temporary directory for the server
// tests; CONFIG, WORKAREA and LOGDIR point into the directory.
#pragma once

#include <string>

#include "lib/conf.h"
#include "tests/testutil.h"

struct ServerConf {
    testutil::TempDir dir;
    std::string path = dir.file("vopal.conf");
    explicit ServerConf(const std::string &extra = "") { write(extra); }
    void write(const std::string &extra) {
        testutil::write_file(path, "CONFIG " + dir.path + "\nWORKAREA " + dir.path +
                                       "\nLOGDIR " + dir.path + "\nNODNS true\n" + extra);
        config_set_path(path.c_str());
        config_load();
    }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(dir.file(name), text);
    }
};
