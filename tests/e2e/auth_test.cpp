// End-to-end tests of reader logins on the built server: AUTHINFO against
// users.dat and against an authentication program, the 480, 481, 482, 381,
// 281 and 502 replies, the wrong-password hold, a POP3 check with a command
// sent behind the login, the connection limit per user, and the log
// keeping every password out.
#ifdef VOPAL_BIN
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/vopal_fixture.h"
#include "tests/server/line_peer.h"

namespace {

using e2e::Client;
using e2e::Server;

// The pattern covers all of 127.0.0.*, so a test can connect from several loopback addresses under
// one rule, and $lookup$ makes each of them log in first.
const char *const kLookup = "127.0.0.*:rp:$lookup$::*\n";
// The answer to DATE before a login. Tests ask for it again after a refused login to show that the
// refusal left the connection locked.
const char *const kGate = "480 User and password still required, authinfo command\r\n";

// A connected client with its greeting read. Clients that are to fail a
// password apart come from addresses of their own: the hold after a wrong
// password is per address.
std::unique_ptr<Client> reader(const Server &s, const char *from = "127.0.0.1") {
    auto c = std::make_unique<Client>();
    // A null pointer means the connection failed, so callers check it before use.
    if (!c->open(s.port, from)) return nullptr;
    c->line();
    return c;
}

std::string login(Client &c, const std::string &user, const std::string &pass) {
    // The reply to USER is dropped; a name that was refused shows only in the reply to PASS.
    c.ask("AUTHINFO USER " + user);
    return c.ask("AUTHINFO PASS " + pass);
}

TEST(AuthE2E, UsersFileLogin) {
    Server s("AUTH_NOSYSTEM true\nPASS_TIMEOUT 1\n", kLookup);
    s.put("users.dat", "joe:pw:none:::staff\n");
    ASSERT_TRUE(s.up());
    auto c = reader(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ask("DATE"), kGate);
    EXPECT_EQ(c->ask("AUTHINFO SIMPLE"), "481 bad authinfo param\r\n");
    EXPECT_EQ(c->ask("AUTHINFO PASS pw"), "482 USER required\r\n");
    EXPECT_EQ(c->ask("AUTHINFO USER joe"), "381 PASS required\r\n");
    EXPECT_EQ(c->ask("AUTHINFO PASS wrong"), "502 Authentication error \r\n");
    // The right password is refused as well while the one-second hold of PASS_TIMEOUT lasts;
    // otherwise a client could go on guessing without waiting.
    EXPECT_EQ(c->ask("AUTHINFO PASS pw"), "502 Too many attempts in 1 seconds - try later\r\n");
    EXPECT_EQ(c->ask("DATE"), kGate);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // USER is not sent again: the name given before the two refused attempts still stands once the
    // hold is over.
    EXPECT_EQ(c->ask("AUTHINFO PASS pw"), "281 Ok\r\n");
    EXPECT_EQ(c->ask("DATE").substr(0, 4), "111 ");
}

TEST(AuthE2E, AuthenticationProgram) {
    Server s("AUTH_NOSYSTEM true\n", kLookup);
    // With no user in the file, a 281 can come only from the program.
    s.put("users.dat", "");
    std::string script = s.dir.file("etc/check.sh"), log = s.dir.file("requests.txt");
    // The script appends each request line to a file and answers "+" with a group for ann's right
    // password, "-no" for anything else. The blank before the star in its pattern ends the
    // password, so "secret2" would not match; the star takes the address.
    testutil::write_file(script, "#!/bin/sh\nwhile read line; do\n  printf '%s\\n' \"$line\" >> " +
                                     log + "\n  case \"$line\" in\n    \"check ann secret \"*) "
                                     "printf '+ groups=\"staff\"\\n' ;;\n    *) printf -- '-no\\n' ;;\n"
                                     "  esac\ndone\n");
    chmod(script.c_str(), 0700);
    // The settings are written a second time because the script's path lies in the server's own
    // directory, which is known only once s exists.
    s.write_conf("AUTH_NOSYSTEM true\nAUTH_SPAWN " + script + "\n");
    ASSERT_TRUE(s.up());
    auto c = reader(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(login(*c, "ann", "wrong"), "502 Authentication error \r\n");
    auto d = reader(s, "127.0.0.2");
    EXPECT_EQ(login(*d, "ann", "secret"), "281 Ok\r\n");
    EXPECT_EQ(d->ask("DATE").substr(0, 4), "111 ");
    // The "exit" request is sent at shutdown, so the file is complete only after the server has
    // stopped.
    s.stop();
    EXPECT_EQ(testutil::read_file(log),
              "check ann wrong 127.0.0.1\ncheck ann secret 127.0.0.2\nexit\n")
        << "the program is asked once per look-up and told to exit at shutdown";
    std::string text = s.log();
    EXPECT_NE(text.find("spawn: Sent ->check ann *** 127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(AuthE2E, PopCheckHoldsTheCommandsBehindIt) {
    LinePeer pop("+OK ready");
    // Plays the mail server: any user is taken, one password is right, and any other command gets
    // a last reply and a hang-up.
    pop.answer = [](const std::string &line, bool *hangup) -> std::string {
        if (line.compare(0, 4, "USER") == 0) return "+OK";
        if (line.compare(0, 4, "PASS") == 0) return line == "PASS mailpw" ? "+OK" : "-ERR no";
        *hangup = true;
        return "+OK bye";
    };
    // Debug logging of channel traffic and of the POP check is switched on, so the search for the
    // password at the end covers the most talkative log.
    Server s("AUTH_NOSYSTEM true\nLOGLVL debug\nDEBUG chan_read:chan_write:pop\n"
             "AUTH_POPHOST 127.0.0.1:" + std::to_string(pop.port) + "\n",
             kLookup);
    s.put("users.dat", "");
    ASSERT_TRUE(s.up());
    auto c = reader(s);
    ASSERT_TRUE(c);
    // The three commands go out in one write, so DATE is already waiting while the mail server is
    // being asked. Run too early, it would get the 480 reply instead of 111.
    c->send("AUTHINFO USER joe\r\nAUTHINFO PASS mailpw\r\nDATE\r\n");
    EXPECT_EQ(c->line(), "381 PASS required\r\n");
    EXPECT_EQ(c->line(), "281 Ok\r\n");
    EXPECT_EQ(c->line().substr(0, 4), "111 ") << "DATE ran once the login was answered";
    auto d = reader(s, "127.0.0.2");
    EXPECT_EQ(login(*d, "joe", "other"), "502 Authentication error, \r\n");
    EXPECT_EQ(d->ask("DATE"), kGate);
    s.stop();
    EXPECT_EQ(s.log().find("mailpw"), std::string::npos) << s.log();
}

TEST(AuthE2E, ConnectionsPerUser) {
    testutil::set_local_time(12, 0);  // away from the grace minutes after midnight
    Server s("AUTH_NOSYSTEM true\n", "127.0.0.*:rp:$lookup$::*:users=1\n");
    s.put("users.dat", "joe:pw:none:::staff\nann:pw:none:::staff\n");
    ASSERT_TRUE(s.up());
    auto first = reader(s), second = reader(s, "127.0.0.2"), other = reader(s, "127.0.0.3");
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(login(*first, "joe", "pw"), "281 Ok\r\n");
    // The count in the refusal includes the attempt itself: joe has one login, this would be the
    // second, and the limit is 1. All three connections were already open, so it is the login that
    // counts here, not the connection.
    EXPECT_EQ(login(*second, "joe", "pw"),
              "502 Authentication error Too many connections: joe 2, limit is 1 (area)\r\n");
    EXPECT_EQ(second->ask("DATE"), kGate);
    EXPECT_EQ(login(*other, "ann", "pw"), "281 Ok\r\n") << "other users have their own count";
    EXPECT_EQ(first->ask("QUIT").substr(0, 4), "205 ");
    // The server's close of its channel, seen here, comes before it takes
    // the next connection.
    EXPECT_TRUE(first->closed_by_peer());
    second->shut();
    auto third = reader(s, "127.0.0.4");
    EXPECT_EQ(login(*third, "joe", "pw"), "281 Ok\r\n") << "the counts fall as connections close";
    s.stop();
    std::string users = testutil::read_file(s.dir.file("log/users.log"));
    EXPECT_NE(users.find(" joe Too many connections: joe 2, limit is 1 (area)"),
              std::string::npos)
        << users;
}

// One limit to try: why labels the failures, options goes into the last field of the access rule,
// and refusal is the whole line the second client must get in place of a greeting.
struct AtConnect {
    const char *why, *options, *first_from, *second_from, *refusal;
};

TEST(AuthE2E, ConnectionLimitsRefuseAtConnect) {
    testutil::set_local_time(12, 0);  // away from the grace minutes after midnight
    // The first case uses two addresses, so only the count for the whole rule can reach 2. The
    // second uses one address twice, and its refusal names that address and not the area.
    const AtConnect cases[] = {
        {"connections in the rule's area", "users=1", "127.0.0.1", "127.0.0.2",
         "502 Too many connections: a_127.0.0.* 2, limit is 1 (area) {127.0.0.2}, Goodbye\r\n"},
        {"connections of one address", "con=1", "127.0.0.2", "127.0.0.2",
         "502 Too many connections: 127.0.0.2 2, limit is 1 {127.0.0.2}, Goodbye\r\n"},
    };
    for (const AtConnect &c : cases) {
        Server s("", std::string("127.0.0.*:rp:::*:") + c.options + "\n");
        ASSERT_TRUE(s.up()) << c.why;
        // The start-up's probe counts until the server has seen it close.
        std::unique_ptr<Client> first;
        // Up to 50 tries with 50 ms between them give the server about 2.5 seconds. A refused
        // client is reset, so the pointer stays null if every try fails and the check below
        // reports it.
        for (int i = 0; i < 50 && !first; i++) {
            first = std::make_unique<Client>();
            if (!first->open(s.port, c.first_from) || first->line().substr(0, 4) != "200 ") {
                first.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(first) << c.why;
        Client second;
        ASSERT_TRUE(second.open(s.port, c.second_from)) << c.why;
        EXPECT_EQ(second.line(), c.refusal) << c.why;
        EXPECT_TRUE(second.closed_by_peer()) << c.why << ": refused, not served";
        EXPECT_EQ(first->ask("DATE").substr(0, 4), "111 ") << c.why;
        EXPECT_EQ(first->ask("QUIT").substr(0, 4), "205 ") << c.why;
        // The third client may connect only after this close has been seen; before it, the first
        // connection could still be counted and the newcomer refused.
        EXPECT_TRUE(first->closed_by_peer()) << c.why;
        Client third;
        ASSERT_TRUE(third.open(s.port, c.second_from)) << c.why;
        EXPECT_EQ(third.line().substr(0, 4), "200 ") << c.why << ": the counts fall as clients leave";
    }
}

}  // namespace
#endif
