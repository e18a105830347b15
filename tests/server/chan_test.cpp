// Tests of the connection layer that need no sockets: the logged copy of a line.
#include "server/chan/chan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct MaskCase {
    const char *why, *line, *want;
};

// Shown lines are cut at 12 characters here.
TEST(Chan, LoggedCopyHidesPasswords) {
    const MaskCase cases[] = {
        {"authinfo pass", "AUTHINFO PASS hunter2\r\n", "AUTHINFO XXXXX"},
        {"authinfo user", "authinfo user joe", "authinfo XXXXX"},
        {"fcmd", "fcmd s3cret exit", "fcmd XXXXX"},
        {"fcmd_login", "fcmd_login 123456 status", "fcmd_login XXXXX"},
        {"xvauthent", "xvauthent joe pw", "xvauthent XXXXX"},
        {"xvrealip", "xvrealip 1.2.3.4 127.0.0.1 pw", "xvrealip XXXXX"},
        {"xvrealip2", "xvrealip2 1.2.3.4 127.0.0.1 pw 119 4000", "xvrealip2 XXXXX"},
        {"xvslave", "xvslave pw setslave 2", "xvslave XXXXX"},
        {"pop3 pass", "PASS hunter2\r\n", "PASS XXXXX"},
        {"leading blanks", "  authinfo pass x", "authinfo XXXXX"},
        {"other verbs shown", "group comp.lang.c", "group comp.l"},
        {"a longer verb is no secret verb", "fcmdx s3cret", "fcmdx s3cret"},
        {"short line whole", "date", "date"},
    };
    for (const MaskCase &c : cases) {
        char out[200];
        chan_logcopy(c.line, static_cast<int>(strlen(c.line)), 12, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.why;
    }
}

}  // namespace
