// Tests of the disk use summary: one line per group in group order, a
// cross-post counted in each of its groups, groups without articles at 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "lib/path.h"
#include "server/store/db.h"
#include "tests/server/expire_fixture.h"

namespace {

TEST_F(ExpireTest, DiskUseSummaryListsEveryGroup) {
    ASSERT_EQ(put("<d1@x>", 1, {{"misc.test", 2}}, 600000), 1);
    ASSERT_EQ(put("<d2@x>", 1, {{"misc.test", 3}, {"alt.test", 2}}, 400000), 1);
    db_flush2();
    long long misc = 0, alt = 0;
    for (auto &[num, m] : records("misc.test")) misc += m.len;
    for (auto &[num, m] : records("alt.test")) alt += m.len;
    EXPECT_EQ(cmd_du_all(0), 1);
    std::istringstream in(testutil::read_file(file_work("diskuse.all")));
    int lines = 0;
    for (std::string l; std::getline(in, l); lines++) {
        char want[400];
        std::string name = group_name(lines);
        long long bytes = name == "misc.test" ? misc : name == "alt.test" ? alt : 0;
        int n = name == "misc.test" ? 2 : name == "alt.test" ? 1 : 0;
        snprintf(want, sizeof want, "%8.2fmb %8d %s", bytes / 1000000.0, n, name.c_str());
        EXPECT_EQ(l, want);
    }
    EXPECT_EQ(lines, group_n());
    EXPECT_GT(misc, 1000000) << "the sizes are the records' own";
}

}  // namespace
