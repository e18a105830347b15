// feed_env.h: a temporary settings file and directory tree for the feeder
// daemons' tests: work, config, log and spool directories under one temp
// directory, named by VOPAL_CONFIG and loaded with ini_load.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/testutil.h"
#include "vfeed/ini.h"
#include "vfeed/lib.h"
#include "vfeed/msg.h"

namespace feedtest {

using namespace vfeed;

// What fill writes to a stream.
inline std::string capture(void (*fill)(FILE *)) {
    char *text = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    fill(m);
    fclose(m);
    std::string s(text, len);
    free(text);
    return s;
}

struct FeedEnv {
    testutil::TempDir dir;
    std::string work, config, logdir, spool;

    // extra: more settings lines, each ending in "\n".
    explicit FeedEnv(const std::string &extra = "", int kind = LIB_VFEED) {
        LibProgram p{kind, nullptr, nullptr, nullptr, 0};
        lib_program(p);
        work = dir.file("work");
        config = dir.file("config");
        logdir = dir.file("log");
        spool = dir.file("spool");
        for (const std::string &d : {work, config, logdir, spool}) mkdir(d.c_str(), 0755);
        settings("workarea " + work + "\nconfig " + config + "\nlogdir " + logdir + "\nspool " +
                 spool + "\n" + extra);
        imsg_open();
    }
    ~FeedEnv() { imsg_close(); }

    void settings(const std::string &text) const {
        std::string path = dir.file("vopal.conf");
        testutil::write_file(path, text);
        setenv("VOPAL_CONFIG", path.c_str(), 1);
        ini_load();
    }
    std::string log() const {
        imsg_flush();
        return testutil::read_file(logdir + "/" + (lib_isvudp() ? "vudp.log" : "vfeed.log"));
    }
    // A fixture file of tests/data/vfeed copied to path.
    static void copy_data(const std::string &name, const std::string &path) {
        testutil::write_file(path,
                             testutil::read_file(std::string(VOPAL_TEST_DATA) + "/vfeed/" + name));
    }
    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
};

}  // namespace feedtest
