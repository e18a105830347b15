// Tests of the virtual domains: loading domain.conf and choosing a domain by
// the local address a channel was reached on.
#include "server/proc/proc.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/nntp.h"
#include "server/chan/chan.h"
#include "tests/server/server_fixture.h"

namespace {

// The cases below depend on this layout: only the first domain has a post_add, the third has no ip
// line, and the second and fourth share 10.0.0.2.
const char *kDomains =
    "# two sites share the post_add of the first\n"
    "domain news.one.example\n"
    "ip 10.0.0.1\n"
    "organization The First One\n"
    "post_add X-One: yes\n"
    "welcome Welcome to one\n"
    "domain news.two.example\n"
    "ip 10.0.0.2\n"
    "org Two Ltd\n"
    "domain news.noip.example\n"
    "org Never Chosen\n"
    "domain news.three.example\n"
    "ip 10.0.0.2\n";

// Selects the domain of a fresh channel reached on the address.
void select_on(int ch, const char *local) {
    // Forgets the channel's remembered domain first: dom_setdom keeps one that is already set, so
    // without this a reused channel would ignore the new address.
    chan_setdom(ch, nullptr);
    nntp_setlocalip(ch, local);
    dom_setdom(ch);
}

TEST(Domain, SettingsOfTheChosenDomain) {
    // The main settings are what a lookup falls back on when no domain is chosen or the chosen one
    // lacks the key.
    ServerConf conf("MYNAME main.example\nORG Main Org\nPOST_ADD X-Main: 1\n");
    conf.put("domain.conf", kDomains);
    dom_reload();
    struct Case {
        const char *why, *local;
        int key;
        const char *want;
    } cases[] = {
        {"first domain's name", "10.0.0.1", C_MYNAME, "news.one.example"},
        {"first domain's org", "10.0.0.1", C_ORG, "The First One"},
        {"first domain's welcome", "10.0.0.1", C_WELCOME, "Welcome to one"},
        {"same ip: the later domain wins", "10.0.0.2", C_MYNAME, "news.three.example"},
        {"post_add carries over", "10.0.0.2", C_POST_ADD, "X-One: yes"},
        {"org does not carry over", "10.0.0.2", C_ORG, "Main Org"},
        {"no domain: main settings", "10.0.0.9", C_MYNAME, "main.example"},
        {"no domain: main post_add", "10.0.0.9", C_POST_ADD, "X-Main: 1"},
    };
    for (const Case &c : cases) {
        select_on(5, c.local);
        EXPECT_STREQ(dom_ini_get(c.key), c.want) << c.why;
    }
}

TEST(Domain, ChannelKeepsItsDomainUntilReload) {
    ServerConf conf("MYNAME main.example\n");
    conf.put("domain.conf", kDomains);
    dom_reload();
    select_on(7, "10.0.0.1");
    nntp_setlocalip(7, "10.0.0.9");  // the remembered domain stays
    dom_setdom(7);
    EXPECT_STREQ(dom_ini_get(C_MYNAME), "news.one.example");
    unlink(conf.dir.file("domain.conf").c_str());
    dom_reload();  // missing file: no domains, channels forget theirs
    EXPECT_EQ(chan_getdom(7), nullptr);
    dom_setdom(7);
    EXPECT_STREQ(dom_ini_get(C_MYNAME), "main.example");
}

}  // namespace
