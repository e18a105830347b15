// fetch_fixture.h: the group-test work area with a group table loaded from
// active.dat lines, for the tests of the fetch engine's queues, site table,
// group list and pull queues.
#pragma once

#include <string>
#include <vector>

#include "server/fetch/fetch_int.h"
#include "server/fetch/sched.h"
#include "server/fetch/upclient.h"
#include "server/fetch/updq.h"
#include "tests/server/group_fixture.h"

class FetchTest : public GroupTest {
protected:
    // Loads the groups (active.dat lines, header added); the group count.
    int load(const std::string &lines) {
        put("active.dat", "VOPAL V4.0\n" + lines);
        group_read();
        return group_n();
    }
    // Settings lines, then the site table rebuilt from them.
    void sites(std::vector<std::string> extra) {
        settings(std::move(extra));
        suck_load();
    }
    // Every entry taken off the update queue in the client's order, as
    // "name pri site" (pri from the entry's kind: 10 NNTP job, 11 SMTP job, else 0/1).
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (const char *n = suck_getnext()) {
            std::string kind = fs.isafeed ? "nntp" : fs.isamail ? "smtp" : "group";
            out.push_back(std::string(n) + " " + kind + " " + std::to_string(fs.pop_feed));
        }
        return out;
    }
};
