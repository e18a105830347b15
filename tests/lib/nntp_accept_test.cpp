// Tests of accepting clients: greeting and refusal lines byte for byte, the
// refusal bookkeeping, the user limit, relayed clients and the poison list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/nntp.h"
#include "tests/lib/net_fixture.h"
#include "tests/lib/net_hooks.h"

using namespace nettest;

namespace {

// Names the test addresses in the cache, so no case asks the name service.
void seed_names() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
    // The third argument marks the answer as a success, the fourth as a reverse one. Accepting a
    // client looks its address up in reverse, and a forward entry would not answer that.
    dns_add("client.example", &a, 1, 1);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    dns_add("localhost", &a, 1, 1);
}

// One client per row. The settings lines go into a fresh settings file, and setup runs on hooks
// that were just reset, so a row states only how it differs from the defaults. The connection
// itself is always loopback; addr is merely what the accept path is told.
struct GreetCase {
    const char *why;
    std::vector<std::string> settings;
    const char *addr;
    void (*setup)();
    const char *want;   // every byte the client receives before the server goes quiet
    bool kept;          // handed to the connection layer
};

// Compared byte for byte, so the double blank, the two commas and the blank before the line end
// matter. S0 follows hooks.slave, and 200 becomes 201 when posting is off.
const char *kGreet = "200 news.example VOPAL Version  5.6f3,, S0, posting OK \r\n";

// The lambdas capture nothing, which lets them convert to the plain function pointer in GreetCase;
// they can reach only globals such as hooks.
const GreetCase kGreetCases[] = {
    {"greeting, posting allowed", {}, "10.1.2.3", [] {}, kGreet, true},
    {"posting not allowed", {}, "10.1.2.3", [] { hooks.canpost = 0; },
     "201 news.example VOPAL Version  5.6f3,, S0, posting disabled \r\n", true},
    {"version hidden", {"HIDE_VERSION true"}, "10.1.2.3", [] {},
     "200 news.example VOPAL Version , S0, posting OK \r\n", true},
    {"welcome text replaces the line", {"WELCOME Hello there"}, "10.1.2.3", [] {},
     "200 Hello there,  5.6f3,, S0\r\n", true},
    {"process number of a set", {}, "10.1.2.3", [] { hooks.slave = 3; },
     "200 news.example VOPAL Version  5.6f3,, S3, posting OK \r\n", true},
    {"not in access.conf", {}, "10.1.2.3", [] { hooks.cantalk = 0; },
     "502 You have no permission to talk {},client.example Goodbye\r\n", false},
    {"not in access.conf, names off", {"NODNS true"}, "10.1.2.3", [] { hooks.cantalk = 0; },
     "502 You have no permission to talk, (reverse dns disabled, see nodns in vopal.conf) "
     "{},10.1.2.3 Goodbye\r\n",
     false},
    {"logoff text", {"NNTP_LOGOFF Go away now"}, "10.1.2.3", [] { hooks.cantalk = 0; },
     "502 Go away now {},client.example Goodbye\r\n", false},
    {"usage limit", {}, "10.1.2.3",
     [] {
         // With a limit text set, that text replaces the permission message, and the name moves
         // inside the braces.
         hooks.cantalk = 0;
         hooks.elimit = "Too many connections from you";
     },
     "502 Too many connections from you {client.example}, Goodbye\r\n", false},
    {"usage limit let in with LIMIT_CONNECTOK", {"LIMIT_CONNECTOK true"}, "10.1.2.3",
     [] {
         // The same kind of refusal as above, but the setting keeps the client. Posting is off as
         // well, so the greeting is 201.
         hooks.cantalk = 0;
         hooks.canpost = 0;
         hooks.elimit = "Too many";
     },
     "201 news.example VOPAL Version  5.6f3,, S0, posting disabled \r\n", true},
    {"local host let in without rules", {}, "127.0.0.1",
     [] {
         hooks.cantalk = 0;
         hooks.canpost = 0;
     },
     kGreet, true},
    {"local host with a usage limit", {}, "127.0.0.1",
     [] {
         // The exception for the local host does not cover a usage limit.
         hooks.cantalk = 0;
         hooks.elimit = "Limit";
     },
     "502 Limit {localhost}, Goodbye\r\n", false},
    {"feed-only peer while the disk is full", {}, "10.1.2.3",
     [] {
         // The refusal needs both conditions: a peer that may only feed, and no disk space.
         hooks.ihaveonly = 1;
         hooks.space = 0;
     },
     "400 Sorry, disk full, cannot take ihave feed just now, Goodbye client.example\r\n", false},
    {"disk full ignored with IHAVE_NOCLOSE", {"IHAVE_NOCLOSE true"}, "10.1.2.3",
     [] {
         hooks.ihaveonly = 1;
         hooks.space = 0;
     },
     kGreet, true},
    {"access by number", {"ACCESS_TWICE true"}, "10.1.2.3", [] {}, kGreet, true},
    // Last: the poison list lives for the process.
    {"poison reader refused after the greeting", {}, "10.1.2.3", [] { nntp_set_poison("10.1.2.3"); },
     "200 news.example VOPAL Version  5.6f3,, S0, posting OK \r\n"
     "502 You recently read a virus group that doesn't exist so we think you are a robot, try "
     "later\r\n",
     false},
};

TEST(NetAccept, GreetingAndRefusalLines) {
    for (const GreetCase &c : kGreetCases) {
        NetEnv env(c.settings);
        // The hooks are global and keep their values and counters from row to row, so they are
        // reset before setup changes them; otherwise newchans would add up over the table.
        hooks = NetHooks{};
        seed_names();
        c.setup();
        nntp_setsleep(0);
        int peer = -1;
        int ch = accept_client(&peer, c.addr);
        // Even a refused client holds a channel at this point, because its refusal line still has
        // to go out.
        ASSERT_GE(ch, 0) << c.why;
        EXPECT_EQ(read_for(peer, 500), c.want) << c.why;
        // newchans tells whether the connection layer was handed the client: once if kept, not at
        // all if refused.
        EXPECT_EQ(hooks.newchans, c.kept ? 1 : 0) << c.why;
        if (!c.kept) {
            // The refused client is closed once its line went out.
            nntp_wait_pass();
            EXPECT_TRUE(peer_closed(peer)) << c.why;
            EXPECT_FALSE(nntp_isopen(ch)) << c.why;
        }
        close(peer);
    }
}

TEST(NetAccept, AccessByNumberSkipsTheNameLookup) {
    NetEnv env({"ACCESS_TWICE true"});
    seed_names();
    int peer = -1;
    int ch = accept_client(&peer, "10.1.2.3");
    // The cache does hold client.example for this address, so finding the number here shows that
    // the name was not looked up.
    EXPECT_STREQ(hooks.ipname[ch], "10.1.2.3");
}

TEST(NetAccept, UnknownNameFallsBackToTheAddress) {
    NetEnv env({"NODNS true"});
    int peer = -1;
    int ch = accept_client(&peer, "10.1.2.3");
    // No names are seeded, and NODNS rules a lookup out, so the address takes the place of the
    // name.
    EXPECT_STREQ(hooks.ipname[ch], "10.1.2.3");
}

TEST(NetAccept, RefusedClientsInputIsNeverDispatched) {
    NetEnv env;
    seed_names();
    hooks.cantalk = 0;
    nntp_setsleep(0);
    int peer = -1;
    int ch = accept_client(&peer, "10.1.2.3");
    send_all(peer, "authinfo user someone\r\n");
    // Three passes give the loop the chance to read the waiting command. The read counter must
    // stay at 0 while the channel gets closed.
    for (int i = 0; i < 3 && nntp_isopen(ch); i++) nntp_wait_pass();
    EXPECT_EQ(hooks.reads, 0);
    EXPECT_FALSE(nntp_isopen(ch));
}

TEST(NetAccept, AccessRulesRereadAfterTheFirst29Refusals) {
    NetEnv env;
    seed_names();
    hooks.cantalk = 0;
    for (int i = 0; i < 31; i++) {
        int peer = -1;
        accept_client(&peer, "10.1.2.3");
        close(peer);
    }
    // Two of the 31 refusals cause no re-read of the access rules, while each of the 31 is still
    // recorded as a rejection.
    EXPECT_EQ(hooks.access_reads, 29);
    EXPECT_EQ(hooks.addrejs, 31);
}

TEST(NetAccept, UsersBeyondTheTableSizeAreRefusedAfterTheGreeting) {
    NetEnv env({"NODNS true"});
    // With a table size of 5, the clients on channels 0 to 3 stay. The one on channel 4 gets the
    // greeting and then the 502 line, which makes four new channels in the connection layer.
    nntp_set_dtable(5);
    std::vector<int> peers;
    for (int i = 0; i < 5; i++) {
        int peer = -1;
        int ch = accept_client(&peer);
        EXPECT_EQ(ch, i);
        peers.push_back(peer);
    }
    EXPECT_EQ(read_line(peers[3]), kGreet);
    // Nothing may follow the greeting of the last client kept.
    EXPECT_EQ(read_for(peers[3], 100), "");
    EXPECT_EQ(read_for(peers[4], 500),
              std::string(kGreet) + "502 Sorry only 5 simultaneous users permitted, try later\r\n");
    EXPECT_EQ(hooks.newchans, 4);
}

TEST(NetAccept, RelayedClientGreetingAndRefusal) {
    NetEnv env;
    seed_names();
    int peer = -1;
    int ch = accept_client(&peer);
    // The welcome for a relayed client differs from the direct greeting: it has single blanks and
    // commas and ends in the local address set here.
    nntp_setlocalip(ch, "10.0.0.9");
    EXPECT_STREQ(nntp_getwelcome(ch), "200 news.example VOPAL 5.6f3, S0, posting OK 10.0.0.9\r\n");
    hooks.canpost = 0;
    nntp_set_hide_ver(1);
    EXPECT_STREQ(nntp_getwelcome(ch), "201 news.example VOPAL S0, posting disabled 10.0.0.9\r\n");
    // Discards the direct greeting, so that the next read sees nothing but the refusal.
    read_for(peer, 200);

    hooks.cantalk = 0;
    // Giving the channel its real client address runs the access check again. The name now comes
    // from the cache, and the refusal goes out while the channel is merely marked as closing.
    nntp_setip(ch, "10.1.2.3");
    EXPECT_STREQ(hooks.ipnum[ch], "10.1.2.3");
    EXPECT_EQ(read_for(peer, 500), "502 You have no permission to talk {client.example}, Goodbye\r\n");
    EXPECT_TRUE(nntp_isclosing(ch));
}

TEST(NetAccept, RelayedGreetingWithWelcomeText) {
    NetEnv env({"WELCOME Hi"});
    int peer = -1;
    int ch = accept_client(&peer);
    // A welcome text replaces the whole line, so neither the posting state nor a local address
    // appears.
    EXPECT_STREQ(nntp_getwelcome(ch), "200 Hi, 5.6f3, S0\r\n");
}

struct PoisonCase {
    const char *why;
    const char *ask;
    int want;
};

TEST(NetAccept, PoisonListMatchesWholeAddresses) {
    NetEnv env;
    nntp_set_poison("1.2.3.4");
    nntp_set_poison("5.6.7.8");
    const std::string too_long(101, '9');
    nntp_set_poison(too_long.c_str());
    const PoisonCase cases[] = {
        {"first address", "1.2.3.4", 1},
        {"second address", "5.6.7.8", 1},
        {"longer address sharing a prefix", "1.2.3.45", 0},
        {"shorter address inside another", "2.3.4", 0},
        {"over-long address was ignored", too_long.c_str(), 0},
    };
    for (const PoisonCase &c : cases) EXPECT_EQ(nntp_ispoison(c.ask), c.want) << c.why;
}

TEST(NetAccept, PoisonListStartsAgainWhenFull) {
    NetEnv env;
    char addr[32];
    for (int i = 0; i < 30; i++) {
        snprintf(addr, sizeof addr, "10.0.0.%d", i);
        nntp_set_poison(addr);
    }
    EXPECT_FALSE(nntp_ispoison("10.0.0.0"));
    EXPECT_TRUE(nntp_ispoison("10.0.0.29"));
}

// Last: refusals count for the life of the process (the re-read test above
// counts them from the start). A limit refusal leaves the rule's rights in
// place, so its text alone decides.
TEST(NetAccept, UsageLimitRefusesAClientTheRulesLetIn) {
    // cantalk stays at 1 in both rows. In the second the client is met by its number, yet the
    // refusal still names client.example.
    const GreetCase cases[] = {
        {"direct client", {}, "10.1.2.3",
         [] { hooks.elimit = "Too many connections: a_10.1.2.3 2, limit is 1 (area)"; },
         "502 Too many connections: a_10.1.2.3 2, limit is 1 (area) {client.example}, Goodbye\r\n",
         false},
        {"met by number", {"ACCESS_TWICE true"}, "10.1.2.3",
         [] { hooks.elimit = "Too many connections: 10.1.2.3 2, limit is 1"; },
         "502 Too many connections: 10.1.2.3 2, limit is 1 {client.example}, Goodbye\r\n", false},
    };
    for (const GreetCase &c : cases) {
        NetEnv env(c.settings);
        hooks = NetHooks{};
        seed_names();
        c.setup();
        int peer = -1;
        accept_client(&peer, c.addr);
        EXPECT_EQ(read_for(peer, 500), c.want) << c.why;
        EXPECT_EQ(hooks.newchans, 0) << c.why;
        close(peer);
    }
    NetEnv env;
    hooks = NetHooks{};
    seed_names();
    int peer = -1;
    int ch = accept_client(&peer);
    read_for(peer, 200);
    // The limit is set only after the client was accepted, so the refusal must come from the check
    // in nntp_setip.
    hooks.elimit = "Too many connections: a_10.1.2.3 2, limit is 1 (area)";
    nntp_setip(ch, "10.1.2.3");
    EXPECT_EQ(read_for(peer, 500),
              "502 Too many connections: a_10.1.2.3 2, limit is 1 (area) {client.example}, Goodbye\r\n")
        << "relayed client";
    EXPECT_TRUE(nntp_isclosing(ch));
    close(peer);
    hooks = NetHooks{};
}

}  // namespace
