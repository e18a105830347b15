// Tests of the POP3 password check and the ident query, each against a
// server of the test's own on 127.0.0.1, with the main loop's passes
// running the outgoing channels.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/nntp.h"
#include "server/auth/auth.h"
#include "server/auth/auth_int.h"
#include "server/chan/chan.h"
#include "tests/server/auth_fixture.h"
#include "tests/server/line_peer.h"
#include "tests/server/peer_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Runs main-loop passes until done() holds or ms have gone by.
bool pump_until(const std::function<bool()> &done, int ms = 3000) {
    // The passes themselves are not to sleep. The pause of 2 ms in the loop gives the test servers
    // time to answer without keeping the processor busy.
    nntp_setsleep(0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        nntp_wait_pass();
        usleep(2000);
    }
    // Asks once more after the deadline, so a condition that the last pass fulfilled still counts.
    // The caller learns of a timeout only through this result.
    return done();
}

// A POP3 server that takes one password for everyone, answering PASS with
// the given text when it is wrong.
std::unique_ptr<LinePeer> pop_server(const std::string &password, std::string refusal = "-ERR bad") {
    auto s = std::make_unique<LinePeer>("+OK POP3 ready");
    // The texts are captured by copy, because the server goes on answering after this function and
    // its parameters are gone.
    s->answer = [password, refusal](const std::string &line, bool *hangup) -> std::string {
        if (line.compare(0, 5, "USER ") == 0) return "+OK";
        // substr(5) cuts off "PASS ", so the rest of the line is compared whole, and a password
        // may hold blanks.
        if (line.compare(0, 5, "PASS ") == 0) return line.substr(5) == password ? "+OK in" : refusal;
        if (line == "QUIT") {
            *hangup = true;
            return "+OK bye";
        }
        return "-ERR what";
    };
    return s;
}

// A news reader whose login is decided by the access rules and the mail server named in the
// settings. The login needs the main loop to run, since the POP3 query travels over a channel of
// its own while the reader waits.
struct PopReader {
    std::string got;
    std::unique_ptr<Peer> peer;
    PopReader(const std::string &rules, const char *from, const std::string &settings) {
        peer = std::make_unique<Peer>(rules, from, settings);
        // The POP3 channels come and go: the reader may have a lower slot
        // than the fixture guessed.
        for (int c = 0; c < nntp_nchan(); c++)
            if (nntp_chan(c) == peer->fd[0]) peer->ch = c;
        peer->conf.put("users.dat", "");  // nobody is known but to the mail server
        debug_lvl_set(D_INFO);
    }
    // Sends the login and waits for its answer.
    std::string login(const char *user, const char *pass, const std::string &more = "") {
        peer->send(std::string("AUTHINFO USER ") + user + "\r\n");
        // Takes the answer to USER out of the way, so that the first full line seen below belongs
        // to PASS.
        peer->replies();
        // The extra commands go out in the same write as PASS, so they are already waiting at the
        // server while the password is being checked.
        peer->send(std::string("AUTHINFO PASS ") + pass + "\r\n" + more);
        got.clear();
        // Ends at the first full line, or with extra commands once the "111 " of DATE has come as
        // well. After a timeout the caller gets whatever did arrive, and its comparison fails on
        // that.
        pump_until([&] {
            got += peer->replies();
            return got.find("\r\n") != std::string::npos && (more.empty() || got.find("111 ") != std::string::npos);
        });
        return got;
    }
};

// The port differs from run to run, so the setting is built from the running server. Each extra
// setting must end in a newline of its own.
std::string pop_settings(const LinePeer &s, const std::string &extra = "") {
    return "AUTH_NOSYSTEM true\nAUTH_POPHOST 127.0.0.1:" + std::to_string(s.port) + "\n" + extra;
}

const char *const kLookup = "*:rp:$lookup$::*\n";

TEST(Pop, PasswordPassesAtTheMailServer) {
    auto server = pop_server("secret");
    PopReader r(kLookup, "10.0.0.1", pop_settings(*server));
    EXPECT_EQ(r.login("joe", "secret"), "281 Ok\r\n");
    EXPECT_TRUE(chan_isauth(r.peer->ch));
    // The reader gets its 281 before the server need have seen QUIT, so the test waits for the
    // third line before it compares the list.
    pump_until([&] { return server->got().size() >= 3; });
    EXPECT_EQ(server->got(), (Lines{"USER joe", "PASS secret", "QUIT"}));
    // The pair that passed is answered from the cache.
    PopReader again(kLookup, "10.0.0.2", pop_settings(*server));
    // This reader comes from another address, so the cached answer depends on the name and
    // password. One connection in total shows the mail server was not asked again.
    EXPECT_EQ(again.login("joe", "secret"), "281 Ok\r\n");
    EXPECT_EQ(server->nconnections(), 1);
}

TEST(Pop, WrongPasswordFallsBackToTheAccessRules) {
    auto server = pop_server("secret");
    {
        PopReader r(kLookup, "10.0.0.1", pop_settings(*server));
        // Nothing follows the comma, because a wrong password brings no further reason. The full
        // queue, tested below, puts its reason there.
        EXPECT_EQ(r.login("joe", "guess"), "502 Authentication error, \r\n");
        EXPECT_FALSE(chan_isauth(r.peer->ch));
    }
    {
        // The rules know the user themselves.
        PopReader r("*:rp:joe:local:*\n", "10.0.0.3", pop_settings(*server));
        // The mail server would take only "secret", so "local" fails there and passes by the rule
        // that names joe.
        EXPECT_EQ(r.login("joe", "local"), "281 Ok\r\n");
    }
}

TEST(Pop, ServersThatRefuseASecondLoginStillSayYes) {
    // Such a server gives these answers when the mailbox is already in use, not because the
    // password is wrong, so they count as a yes. The server's real password is "never", so "any"
    // is sure to draw the refusal text.
    for (const char *answer : {"-ERR [IN-USE] already connected", "-ERR unable to get lock"}) {
        auto server = pop_server("never", answer);
        PopReader r(kLookup, "10.0.0.1", pop_settings(*server));
        EXPECT_EQ(r.login("joe", "any"), "281 Ok\r\n") << answer;
    }
}

TEST(Pop, DomainsChooseTheServerAndTheName) {
    auto server = pop_server("secret");
    std::string at = "127.0.0.1:" + std::to_string(server->port);
    struct {
        const char *why, *list, *domains, *user;
        const char *sent;  // the USER line the server got, "" for none
    } cases[] = {
        {"the server of the domain gets the name without it", "example.com=", "",
         "joe@example.com", "USER joe"},
        {"unless AUTH_POP_DOMAINS lists the domain", "example.com=", "example.*",
         "joe@example.com", "USER joe@example.com"},
        {"a server per domain", "other.org=10.255.255.1:1,example.com=", "", "joe@Example.COM",
         "USER joe"},
        {"a domain no entry names", "other.org=", "", "joe@example.com", ""},
    };
    for (auto &c : cases) {
        // The running server's address is added to the end of each list. "example.com=" thus
        // becomes a single entry, and the third case gets a second entry behind one for other.org
        // that must not be chosen.
        std::string list = c.list[0] ? std::string(c.list) + at : at;
        std::string extra = c.domains[0] ? std::string("AUTH_POP_DOMAINS ") + c.domains + "\n" : "";
        PopReader r(kLookup, "10.0.0.1",
                    "AUTH_NOSYSTEM true\nAUTH_POPHOST " + list + "\n" + extra);
        // One server serves all the cases and its list of lines keeps growing, so the first line
        // of this case is the one at the old size.
        size_t before = server->got().size();
        std::string reply = r.login(c.user, "secret");
        Lines got = server->got();
        if (!*c.sent) {
            EXPECT_EQ(got.size(), before) << c.why;
            EXPECT_EQ(reply, "502 Authentication error, \r\n") << c.why;
        } else {
            ASSERT_GT(got.size(), before) << c.why;
            EXPECT_EQ(got[before], c.sent) << c.why;
            EXPECT_EQ(reply, "281 Ok\r\n") << c.why;
        }
        // The first, second and last case log in with the same name and password. Left in a cache,
        // the pair would pass without the server being asked, and the last case would get 281 in
        // place of its refusal.
        pop_cache_freeall();
        user_cache_free();  // the rules' own cache remembers the logins that passed
    }
}

TEST(Pop, ServerListFromAFile) {
    auto server = pop_server("secret");
    AuthEnv env;
    // The setting holds a file name here in place of a host. The file has a comment line, which is
    // skipped, and words after the address, which must not become part of it.
    env.put("pophosts", "# servers\nexample.com=127.0.0.1:" + std::to_string(server->port) +
                            " the mail host\n");
    PopReader r(kLookup, "10.0.0.1", "AUTH_NOSYSTEM true\nAUTH_POPHOST " + env.file("pophosts") + "\n");
    EXPECT_EQ(r.login("joe@example.com", "secret"), "281 Ok\r\n");
}

TEST(Pop, CommandsAfterTheLoginWaitForItsAnswer) {
    auto server = pop_server("secret");
    PopReader r(kLookup, "10.0.0.1", pop_settings(*server));
    std::string got = r.login("joe", "secret", "DATE\r\n");
    // "281 Ok" with its CRLF is 8 characters long, so the next reply has to start at position 8.
    ASSERT_EQ(got.substr(0, 8), "281 Ok\r\n") << got;
    EXPECT_EQ(got.substr(8, 4), "111 ") << "DATE ran after the login, not before it";
}

TEST(Pop, AReaderThatLeavesGetsNothingAndTheNextCheckRuns) {
    auto slow = std::make_unique<LinePeer>("+OK hello");
    std::atomic<int> held{1};
    // Holds back the answer to USER for as long as the test wants, which keeps the first check
    // unfinished while its reader leaves and a second one lines up.
    slow->answer = [&held](const std::string &line, bool *hangup) -> std::string {
        if (line.compare(0, 5, "USER ") == 0) {
            while (held) usleep(1000);  // the first reader leaves meanwhile
            return "+OK";
        }
        if (line.compare(0, 5, "PASS ") == 0) return "+OK";
        *hangup = true;
        return "+OK bye";
    };
    PopReader first(kLookup, "10.0.0.1", pop_settings(*slow));
    first.peer->send("AUTHINFO USER joe\r\nAUTHINFO PASS a\r\n");
    // Waits until the server has the first USER line, so that the check is really under way when
    // the reader goes.
    pump_until([&] { return !slow->got().empty(); });
    Peer second(kLookup, "10.0.0.2", pop_settings(*slow));
    second.conf.put("users.dat", "");
    second.send("AUTHINFO USER ann\r\nAUTHINFO PASS b\r\n");
    second.replies();
    int ch = first.peer->ch;
    close(first.peer->fd[1]);
    // Marks the end as closed already, so that the fixture does not close the number again after
    // something else may have taken it.
    first.peer->fd[1] = -1;
    // The server may answer only after the reader's channel is gone, or the test would not show
    // what becomes of an answer with no one to take it.
    pump_until([&] { return !chan_isopen(ch); });
    held = 0;
    std::string got;
    pump_until([&] {
        got += second.replies();
        return got.find("281") != std::string::npos;
    }, 5000);
    // The whole text is compared, so the second reader gets its own answer and nothing from the
    // check that was left behind.
    EXPECT_EQ(got, "281 Ok\r\n");
    Lines lines = slow->got();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "USER ann"), lines.end());
}

TEST(Pop, AFullQueueRefusesAtOnce) {
    LinePeer mute;  // takes the connection and never says a word
    Peer p(kLookup, "10.0.0.1", pop_settings(mute));
    // The queue takes 501 lookups and refuses the next. The channel numbers from 2000 up only fill
    // it, while the refused lookup uses a real channel, so that its reply can be read.
    for (int i = 0; i < 501; i++) ASSERT_EQ(pop_quelookup(2000 + i, "joe", "pw"), 1) << i;
    EXPECT_EQ(pop_quelookup(p.ch, "ann", "pw"), 0);
    EXPECT_EQ(p.replies(), "502 Authentication error, pop server not responding\r\n");
}

TEST(Pop, CacheCanBeEmptied) {
    auto server = pop_server("secret");
    PopReader r(kLookup, "10.0.0.1", pop_settings(*server));
    ASSERT_EQ(r.login("joe", "secret"), "281 Ok\r\n");
    // The result tells whether the name was in the cache: 0 for ann, who never logged in, and 1
    // for joe. After that joe's login needs a second connection.
    EXPECT_EQ(pop_cache_freeone("ann"), 0);
    EXPECT_EQ(pop_cache_freeone("joe"), 1);
    PopReader again(kLookup, "10.0.0.2", pop_settings(*server));
    EXPECT_EQ(again.login("joe", "secret"), "281 Ok\r\n");
    EXPECT_EQ(server->nconnections(), 2) << "asked the server again";
}

// ---- Ident -------------------------------------------------------------------------------------

// A reader on a real TCP connection from 127.0.0.1, so that it has ports.
struct TcpReader {
    int client = -1, ch = -1;
    TcpReader() {
        int port = 0;
        // The listener serves for one connection. The connect succeeds before accept is called
        // because the system queues it, so a single thread can do both ends.
        int l = netutil::listen_loopback(&port);
        client = netutil::connect_to(port);
        int server = accept(l, nullptr, nullptr);
        close(l);
        nntp_accept(server, "127.0.0.1", "127.0.0.1");
        for (int c = 0; c < nntp_nchan(); c++)
            if (nntp_chan(c) == server) ch = c;
    }
    // Closes the client end only. The other end was handed to nntp_accept and belongs to its
    // channel.
    ~TcpReader() { close(client); }
    int local_port() const {
        // The client's port is picked by the system at connect time, so it has to be asked for,
        // and ntohs turns it into the host's byte order.
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(client, reinterpret_cast<sockaddr *>(&a), &n);
        return ntohs(a.sin_port);
    }
};

// An open channel in the state C_ID_READ is a query still waiting for its answer. The tests use
// this to know when a query is over.
bool ident_channel_open() {
    for (int c = 0; c < nntp_nchan(); c++)
        if (chan_isopen(c) && chan_getstate(c) == C_ID_READ) return true;
    return false;
}

struct IdentEnv {
    AuthEnv env;
    LinePeer server;
    explicit IdentEnv(const std::string &settings = "")
        : env("NODNS true\n" + settings) {
        env.put("access.conf", "127.0.0.1:rp:::*\n");
        access_read();
        // The flag is shared by all the tests in the process, so nntp_startup runs once however
        // many environments are made.
        static bool started = false;
        if (!started) nntp_startup();
        started = true;
        // Sends the queries to this test's own server, whose port is new for each environment.
        id_setport(server.port);
    }
};

TEST(Ident, AnswersAreReadIntoTheChannel) {
    struct {
        const char *why, *answer, *ident;
    } cases[] = {
        {"RFC 1413 form", "%d , %d : USERID : UNIX : stjohns", " stjohns"},
        {"without blanks", "%d,%d:USERID:UNIX:joe", "joe"},
        {"a user id holding a colon", "%d , %d : USERID : OTHER,US-ASCII :a:b", "a:b"},
        {"an error answer", "%d , %d : ERROR : NO-USER", "Unknown"},
        {"nonsense", "hello there", "Unknown"},
    };
    // The id is everything after the third colon, taken as it stands: the blank in " stjohns"
    // stays, and so does the colon in "a:b". An answer in any other form gives "Unknown".
    for (auto &c : cases) {
        IdentEnv e;
        std::string pattern = c.answer;
        e.server.answer = [pattern](const std::string &line, bool *hangup) {
            int r = 0, l = 0;
            sscanf(line.c_str(), "%d , %d", &r, &l);
            char buf[200];
            // Puts the two ports of the query back into the answer, in the same order. The pattern
            // without places for them simply ignores the numbers.
            snprintf(buf, sizeof buf, pattern.c_str(), r, l);
            *hangup = true;
            return std::string(buf);
        };
        TcpReader reader;
        ASSERT_GE(reader.ch, 0);
        id_ask(reader.ch);
        // Both conditions are needed: no query channel is open before the query starts either, and
        // a received question does not yet mean that its answer was read.
        pump_until([&] { return !e.server.got().empty() && !ident_channel_open(); });
        EXPECT_EQ(std::string(chan_getid(reader.ch)), c.ident) << c.why;
        EXPECT_EQ(e.server.got().size(), 1u) << c.why;
    }
}

TEST(Ident, QueryNamesTheReadersPortThenOurs) {
    IdentEnv e;
    TcpReader reader;
    id_ask(reader.ch);
    pump_until([&] { return !e.server.got().empty(); });
    int local = 0, remote = 0;
    ASSERT_EQ(nntp_getports(reader.ch, &local, &remote), 1);
    // The ident server runs on the reader's machine, so its own port, the remote one seen from
    // here, comes first.
    EXPECT_EQ(e.server.got(), (Lines{std::to_string(remote) + " , " + std::to_string(local)}));
    EXPECT_EQ(remote, reader.local_port());
}

TEST(Ident, QueriesTimeOut) {
    IdentEnv e("IDENT_TIMEOUT 1\n");
    TcpReader reader;
    id_ask(reader.ch);
    pump_until([&] { return !e.server.got().empty(); });
    // No passes run during this sleep, which is longer than the limit of 1 second, so it is the
    // id_background call that finds the query overdue.
    usleep(2100 * 1000);
    id_background();
    EXPECT_TRUE(e.env.logged("pidentd: Lookup timed out"));
    EXPECT_EQ(id_check(reader.ch), 0) << "nothing left to wait for";
    EXPECT_STREQ(chan_getid(reader.ch), "Unknown");
}

TEST(Ident, PostWaitsBrieflyForTheAnswer) {
    IdentEnv e;
    e.server.answer = [](const std::string &line, bool *) {
        // The answer is not there yet when id_check is called, and no passes run in between, so
        // id_check itself has to wait for it. The second call gives 0, since nothing is pending
        // any more.
        usleep(100 * 1000);
        return line + " : USERID : UNIX : poster";
    };
    TcpReader reader;
    id_ask(reader.ch);
    pump_until([&] { return !e.server.got().empty(); });
    EXPECT_EQ(id_check(reader.ch), 1);
    EXPECT_STREQ(chan_getid(reader.ch), " poster");
    EXPECT_EQ(id_check(reader.ch), 0);
}

TEST(Ident, NoAnswerBeforeAPostClosesTheQuery) {
    IdentEnv e;
    TcpReader reader;
    id_ask(reader.ch);
    pump_until([&] { return !e.server.got().empty(); });
    // The server stays silent, so id_check gives up after its own short wait, returns 0 and closes
    // the query, and the post can go on.
    EXPECT_EQ(id_check(reader.ch), 0);
    EXPECT_TRUE(e.env.logged("pidentd: id_check, no response so closing link"));
}

TEST(Ident, AQueryNeverClosesAChannelThatIsNoLongerItsOwn) {
    IdentEnv e("IDENT_TIMEOUT 1\n");
    e.server.answer = [](const std::string &, bool *hangup) {
        *hangup = true;  // hangs up without a word
        return std::string();
    };
    TcpReader reader;
    id_ask(reader.ch);
    int ic = -1;
    // Finds the channel the query runs on, so that its slot can be followed after it closes.
    for (int c = 0; c < nntp_nchan(); c++)
        if (c != reader.ch && chan_getstate(c) == C_ID_READ) ic = c;
    ASSERT_GE(ic, 0);
    pump_until([&] { return !chan_isopen(ic); });
    // The slot goes to the next connection before the query's deadline.
    TcpReader next;
    // If the new reader got another slot, the rest would prove nothing, so the test stops here in
    // that case.
    ASSERT_EQ(next.ch, ic) << "the freed slot is taken again";
    usleep(2100 * 1000);
    // The old query's deadline has passed by now. Acting on the remembered slot number alone would
    // close the new reader's connection.
    id_background();
    EXPECT_TRUE(chan_isopen(next.ch)) << "the new connection is left alone";
}

TEST(Ident, NoIdentServer) {
    IdentEnv e;
    id_setport(1);  // nothing listens there
    TcpReader reader;
    id_ask(reader.ch);
    // A refused connection is only logged. The reader keeps its channel and the id "Unknown", so a
    // host without ident can still be served.
    pump_until([&] { return e.env.logged("not serious"); }, 1000);
    EXPECT_STREQ(chan_getid(reader.ch), "Unknown");
    EXPECT_TRUE(chan_isopen(reader.ch));
}

}  // namespace
