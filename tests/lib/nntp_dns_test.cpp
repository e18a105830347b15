// Tests of the host name cache. No case reaches the name service: answers come
// from the cache, from dotted numbers, or from /etc/hosts ("localhost").
#include <gtest/gtest.h>

#include <string>

#include "lib/nntp.h"
#include "lib/str.h"
#include "tests/lib/net_fixture.h"

using namespace nettest;

namespace {

sockaddr_in addr_of(const char *text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::string text_of(const sockaddr_in &a) {
    char buf[32];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// Takes the count from the first line of the report. If that heading ever changes, -1 comes back
// instead of a number that could pass for an empty cache.
int entries() {
    int n = -1;
    sscanf(str_s(nntp_show_dns()), "DNS caching, entries %d", &n);
    return n;
}

TEST(NetDns, DottedNumberResolvesToItselfAndIsCached) {
    NetEnv env;
    sockaddr_in a{};
    ASSERT_EQ(nntp_getaddr("10.20.30.40", &a), 1);
    EXPECT_EQ(text_of(a), "10.20.30.40");
    EXPECT_EQ(entries(), 1);
    // The second request is answered from the entry made by the first, so the count stays at 1.
    ASSERT_EQ(nntp_getaddr("10.20.30.40", &a), 1);
    EXPECT_EQ(entries(), 1);
}

TEST(NetDns, AutodialCachesNothing) {
    NetEnv env({"AUTODIAL true"});
    sockaddr_in a{};
    ASSERT_EQ(nntp_getaddr("10.20.30.40", &a), 1);
    EXPECT_EQ(text_of(a), "10.20.30.40");
    // The address is resolved as usual; only the entry is missing.
    EXPECT_EQ(entries(), 0);
}

TEST(NetDns, BadInputIsNotLookedUp) {
    NetEnv env;
    sockaddr_in a{};
    EXPECT_EQ(nntp_getaddr(nullptr, &a), 0);
    EXPECT_EQ(nntp_getaddr("", &a), 0);
    // Looks like a dotted number, but 999 is out of range. It is refused outright and leaves no
    // failure entry behind.
    EXPECT_EQ(nntp_getaddr("999.1.1.1", &a), 0);
    EXPECT_EQ(entries(), 0);
}

TEST(NetDns, ForwardAnswerIsCached) {
    NetEnv env;
    sockaddr_in a{};
    ASSERT_EQ(nntp_getaddr("localhost", &a), 1);
    EXPECT_EQ(text_of(a), "127.0.0.1");
    ASSERT_EQ(nntp_getaddr("localhost", &a), 1);
    EXPECT_EQ(entries(), 1);
}

TEST(NetDns, ForwardFailureIsCachedForOpenRetryMinutes) {
    NetEnv env({"OPEN_RETRY 2"});
    sockaddr_in none{};
    xtime_now = 5000000;
    // Plants a failed forward answer. OPEN_RETRY 2 keeps it for 120 seconds: at 119 it still
    // answers, at 120 the name is asked again.
    dns_add("localhost", &none, 0, 0);
    sockaddr_in a{};
    EXPECT_EQ(nntp_getaddr("localhost", &a), 0);
    xtime_now += 119;
    EXPECT_EQ(nntp_getaddr("localhost", &a), 0);
    EXPECT_EQ(entries(), 1);
    xtime_now += 1;  // two minutes old: asked again
    EXPECT_EQ(nntp_getaddr("localhost", &a), 1);
    // The new answer is added beside the expired entry rather than replacing it.
    EXPECT_EQ(entries(), 2);
}

TEST(NetDns, ReverseFailureIsCachedForTwelveHours) {
    NetEnv env;
    xtime_now = 5000000;
    sockaddr_in lo = addr_of("127.0.0.1");
    // A failed reverse answer has no name. It holds for 43200 seconds: after 43199 it still
    // answers, one second later the address is asked again.
    dns_add("", &lo, 0, 1);
    char name[100] = "untouched";
    EXPECT_EQ(nntp_getname(name, &lo), 0);
    // A cached failure empties the caller's buffer, whereas NODNS leaves it as it was.
    EXPECT_STREQ(name, "");
    xtime_now += 43199;
    EXPECT_EQ(nntp_getname(name, &lo), 0);
    EXPECT_EQ(entries(), 1);
    xtime_now += 1;
    EXPECT_EQ(nntp_getname(name, &lo), 1);
    EXPECT_STREQ(name, "localhost");
    EXPECT_EQ(entries(), 2);
}

TEST(NetDns, ReverseNameThatResolvesBackIsAccepted) {
    NetEnv env({"DNS_CHECK true"});
    sockaddr_in lo = addr_of("127.0.0.1");
    char name[100];
    EXPECT_EQ(nntp_getname(name, &lo), 1);
    EXPECT_STREQ(name, "localhost");
    // Checking that the name leads back to the address adds no second entry.
    EXPECT_EQ(entries(), 1);
}

TEST(NetDns, SuccessIsGoodForSevenDays) {
    NetEnv env;
    xtime_now = 5000000;
    sockaddr_in a = addr_of("10.1.2.3");
    int e = dns_add("client.example", &a, 1, 1);
    // Seven days are 604800 seconds, so this is the last second in which the entry counts as good.
    xtime_now += 604799;
    EXPECT_TRUE(dns_ageok(e));
    xtime_now += 1;
    EXPECT_FALSE(dns_ageok(e));
}

TEST(NetDns, NoDnsLeavesTheNameAlone) {
    NetEnv env({"NODNS true"});
    sockaddr_in lo = addr_of("127.0.0.1");
    char name[100] = "untouched";
    EXPECT_EQ(nntp_getname(name, &lo), 0);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(entries(), 0);
}

TEST(NetDns, ForwardAndReverseAnswersNeverAnswerEachOther) {
    NetEnv env;
    // A peer whose reverse name claims a trusted host must not make that name
    // resolve to the peer's address...
    sockaddr_in peer = addr_of("10.9.9.9");
    dns_add("trusted.example", &peer, 1, 1);
    EXPECT_EQ(dns_find_name("trusted.example"), -1);
    // ... and a name looked up forward does not name its address in reverse.
    sockaddr_in other = addr_of("10.8.8.8");
    dns_add("peer.example", &other, 1, 0);
    EXPECT_EQ(dns_find_addr(&other), -1);
    // Both entries can be found in their own direction, so the misses above come from the
    // direction and not from missing entries.
    EXPECT_GE(dns_find_addr(&peer), 0);
    EXPECT_GE(dns_find_name("peer.example"), 0);
}

TEST(NetDns, FullTableReplacesTheOldestEntriesInTurn) {
    NetEnv env;
    sockaddr_in a = addr_of("10.0.0.1");
    char name[32];
    // Goes two past the end of the table. Entry 400 lands in slot 0 and 401 in slot 1, overwriting
    // h0 and h1, while h2 stays in slot 2.
    for (int i = 0; i < kDnsCache + 2; i++) {
        snprintf(name, sizeof name, "h%d.example", i);
        int e = dns_add(name, &a, 1, 0);
        EXPECT_EQ(e, i % kDnsCache) << name;
    }
    EXPECT_EQ(dns_find_name("h0.example"), -1);
    EXPECT_EQ(dns_find_name("h1.example"), -1);
    EXPECT_EQ(dns_find_name("h2.example"), 2);
    EXPECT_EQ(dns_find_name("h400.example"), 0);
    EXPECT_EQ(dns_find_name("h401.example"), 1);
    EXPECT_EQ(entries(), kDnsCache);
}

TEST(NetDns, ClearedCacheMatchesNothing) {
    NetEnv env;
    sockaddr_in a = addr_of("10.0.0.1");
    dns_add("x.example", &a, 1, 0);
    dns_add("y.example", &a, 1, 1);
    dns_clear();
    EXPECT_EQ(dns_find_name("x.example"), -1);
    EXPECT_EQ(dns_find_addr(&a), -1);
    sockaddr_in zero{};
    EXPECT_EQ(dns_find_addr(&zero), -1);
}

TEST(NetDns, ReportLinesForTheAdministrator) {
    NetEnv env;
    xtime_now = 5000000;
    sockaddr_in a = addr_of("10.1.2.3");
    dns_add("client.example", &a, 1, 1);
    // Five seconds between the two entries give the ages 5 and 0 in the report.
    xtime_now += 5;
    sockaddr_in b = addr_of("10.4.5.6");
    dns_add("", &b, 0, 1);
    EXPECT_STREQ(str_s(nntp_show_dns()),
                 "DNS caching, entries 2 \r\n"
                 "[0] ok=1 age=5 client.example = 10.1.2.3 \r\n"
                 "[1] ok=0 age=0 (unknown) = 10.4.5.6 \r\n");
}

struct NumberCase {
    const char *text;
    int want;
};

// A line end or a blank may follow the fourth part; a fifth part or a letter makes it no number.
TEST(NetDns, DottedNumberTest) {
    const NumberCase cases[] = {
        {"10.1.2.3", 1},     {"10.1.2.3\r\n", 1}, {"10.1.2.3 rest", 1}, {"10.1.2", 0},
        {"10.1.2.3.4", 0},   {"host.example", 0}, {"10.1.2.x", 0},      {"", 0},
    };
    for (const NumberCase &c : cases) EXPECT_EQ(nntp_isnumber(c.text), c.want) << c.text;
}

}  // namespace
