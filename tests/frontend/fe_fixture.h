// fe_fixture.h: a settings file for the front end in a temporary directory
// (CONFIG, WORKAREA and LOGDIR point into it), read by the front end's own
// reader, with its log open there and a control password in place.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/fe_conf.h"
#include "frontend/fe_route.h"
#include "tests/testutil.h"

struct FeConf {
    testutil::TempDir dir;
    std::string path = dir.file("vopal.conf");
    explicit FeConf(const std::string &extra = "") {
        testutil::write_file(dir.file("vopalctl.pass"), "secretpw42\n");
        load(extra);
    }
    ~FeConf() { vmulti::emsg_close(); }
    void load(const std::string &extra) {
        testutil::write_file(path, "CONFIG " + dir.path + "\nWORKAREA " + dir.path + "\nLOGDIR " +
                                       dir.path + "\n" + extra);
        vmulti::config_clear();
        vmulti::route_reset();
        ASSERT_TRUE(vmulti::config_read_file(path.c_str()));
        vmulti::emsg_close();
        vmulti::emsg_open();
    }
    void put(const std::string &name, const std::string &text) const {
        testutil::write_file(dir.file(name), text);
    }
    std::string log() const {
        vmulti::emsg_flush();
        return testutil::read_file(dir.file("vmulti.log"));
    }
    bool logged(const std::string &t) const { return log().find(t) != std::string::npos; }
};
