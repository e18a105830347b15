// End-to-end tests of the gateways against the built server: a news-to-mail
// subscription mails an incoming article to an SMTP server of the test's own
// on 127.0.0.1; mail-to-news polls a POP3 server of the test's own and
// stores the mail; an external filter program refuses an article; a NoCeM
// notice has the articles it names cancelled and keeps an unseen one out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vopal_fixture.h"
#include "tests/server/line_peer.h"

namespace {

using e2e::Client;

// Every article and mail in these tests goes to one of these two groups, so a test that uses
// another group must add its line here.
const char kGroups[] =
    "VOPAL V4.0\n"
    "local.test 0 1 y c 0 0 0 0 0 0 1 0 0\n"
    "alt.nocem.misc 0 1 y c 0 0 0 0 0 0 2 0 0\n";

using testutil::now_date;

// The text comes back without the final dot, which ihave() adds. The body must therefore end in
// CRLF, or the dot would not stand on a line of its own, and a body line that starts with a dot
// must be passed in already doubled.
std::string article(const std::string &mid, const std::string &groups,
                    const std::string &subject = "hello", const std::string &body = "Hello.\r\n") {
    return "Path: peer.example!poster\r\nFrom: a@b.example\r\nNewsgroups: " + groups +
           "\r\nSubject: " + subject + "\r\nMessage-ID: " + mid + "\r\nDate: " + now_date() +
           "\r\n\r\n" + body;
}

// The constructor writes the settings, the group table and newsfeeds.conf but does not start the
// server. A test puts its further files in place and then calls up().
struct GatewayServer : e2e::Server {
    explicit GatewayServer(const std::string &extra,
                           const std::string &feeds = "site me\n\tgroups *\n")
        : Server("", "127.0.0.1:rpi:::*\n") {
        write_conf("BIND_OUT 127.0.0.1\n" + extra);
        testutil::write_file(dir.file("work/active.dat"), kGroups);
        put("newsfeeds.conf", feeds);
    }
    // Offers an article by IHAVE; the reply to the text (or to IHAVE).
    std::string ihave(Client &c, const std::string &mid, const std::string &text) {
        std::string r = c.ask("IHAVE " + mid);
        // Any answer but 335 means the text is not wanted, so it is returned and nothing more is
        // sent. The NoCeM test gets its 435 this way.
        if (r.rfind("335", 0) != 0) return r;
        c.send(text + ".\r\n");
        return c.line();
    }
    // The greeting is read here, so that the reply to the first command is not mistaken for it.
    bool connect(Client &c) { return c.open(port) && c.line().rfind("200", 0) == 0; }
};

// Polls every 50 ms on the calling thread, so done must bear being called many times.
bool wait_for(const std::function<bool()> &done, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and with seconds at 0 it is tested once.
    return done();
}

// An SMTP server taking every message: 250 to each command, 354 to DATA.
struct SmtpRelay : LinePeer {
    // True from DATA to the lone dot. It belongs to the relay and not to a connection, so it fits
    // one mail session at a time.
    bool in_data = false;
    SmtpRelay() : LinePeer("220 relay ready") {
        // The handler keeps this, so a relay has to stay where it was built.
        answer = [this](const std::string &line, bool *) -> std::string {
            if (in_data) {
                // SMTP answers a message once, after its final dot, so the lines of the text get
                // an empty answer. A text line that starts with a dot arrives doubled and does not
                // match.
                if (line != ".") return "";
                in_data = false;
                return "250 queued";
            }
            if (line == "DATA") {
                in_data = true;
                return "354 go ahead";
            }
            return "250 ok";
        };
    }
    // The gateway ends each message with RSET.
    bool sent_one() {
        // got() holds the message text as well as the commands, so a mailed line reading just RSET
        // would also count.
        std::vector<std::string> g = got();
        return std::find(g.begin(), g.end(), "RSET") != g.end();
    }
};

TEST(Gateways, SubscriptionMailsIncomingArticle) {
    SmtpRelay relay;
    // The site is named by the relay's address and its groups pattern excludes every group, so the
    // mail is due to the rule in tomail.conf and not to the feed's own groups.
    GatewayServer s("TOMAIL true\n", "site me\n\tgroups *\n\nsite 127.0.0.1:" +
                                         std::to_string(relay.port) + "\n\tsmtp\n\tgroups !*\n");
    s.put("tomail.conf", "group = local.test to = reader@mail.example\n");
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(s.connect(c));
    ASSERT_EQ(s.ihave(c, "<mailed@peer.example>",
                      article("<mailed@peer.example>", "local.test", "Mail me")),
              "235 article transferred ok\r\n");
    ASSERT_TRUE(wait_for([&] { return relay.sent_one(); }, 30)) << s.log();
    std::vector<std::string> got = relay.got();
    // The relay records lines in the order they came, and RSET follows the envelope, so the first
    // three entries exist by now. The message lines are searched for instead, since other headers
    // may stand between them.
    EXPECT_EQ(got[0], "HELO test.example");
    EXPECT_EQ(got[1], "MAIL FROM:<vopal-gateway@test.example>");
    EXPECT_EQ(got[2], "RCPT TO:<reader@mail.example>");
    for (const char *want :
         {"To: reader@mail.example", "Subject: Mail me", "X-Gateway-From: test.example", "Hello."})
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
    EXPECT_TRUE(s.log_has("tomail: Message sent ok to reader@mail.example local.test"));
}

// A reader's subscription names one plain mailbox: an address that would
// close the RCPT bracket and add ESMTP parameters is refused when given, and
// the relay sees only the plain one.
TEST(Gateways, ReaderSubscriptionTakesOnlyOnePlainMailbox) {
    SmtpRelay relay;
    GatewayServer s("TOMAIL true\nAUTH_NOSYSTEM true\n",
                    "site me\n\tgroups *\n\nsite 127.0.0.1:" + std::to_string(relay.port) +
                        "\n\tsmtp\n\tgroups !*\n");
    s.put("users.dat", "joe:pw:none:::staff\n");
    s.put("access.conf", "127.0.0.1:rpi:$lookup$::*\n");
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(s.connect(c));
    c.ask("AUTHINFO USER joe");
    ASSERT_EQ(c.ask("AUTHINFO PASS pw"), "281 Ok\r\n");
    EXPECT_EQ(c.ask("xtomail add group = local.test to = \"x@mail.example> NOTIFY=SUCCESS\""),
              "500 Invalid parameter (to)\r\n");
    EXPECT_EQ(c.ask("xtomail add group = local.test to = joe@mail.example"), "200 Rule added\r\n");
    // The article is fed only once the rule shows in the server's list; one that came before the
    // rule was in force would be mailed to nobody.
    ASSERT_TRUE(wait_for(
        [&] {
            return e2e::fcmd(c, s, "show_tomail").find("joe@mail.example local.test") !=
                   std::string::npos;
        },
        10))
        << s.log();
    ASSERT_EQ(s.ihave(c, "<sub@peer.example>", article("<sub@peer.example>", "local.test")),
              "235 article transferred ok\r\n");
    ASSERT_TRUE(wait_for([&] { return relay.sent_one(); }, 30)) << s.log();
    std::vector<std::string> rcpts;
    for (const std::string &l : relay.got())
        if (l.rfind("RCPT", 0) == 0) rcpts.push_back(l);
    // The whole list is compared, so a second recipient or anything after the bracket fails the
    // test.
    EXPECT_EQ(rcpts, std::vector<std::string>{"RCPT TO:<joe@mail.example>"});
}

// The second mail's header holds a bare CR: its line ends there, and the
// mail is posted (not refused and lost).
TEST(Gateways, PolledMailIsStored) {
    // Neither mail has a Newsgroups header; the group comes from the rule in getmail.conf. The
    // vector is declared before the peer because the peer's handler refers to it.
    const std::vector<std::string> mails = {
        "From: writer@mail.example\r\nTo: list@mail.example\r\nSubject: by mail\r\nDate: " +
            now_date() + "\r\nMessage-ID: <polled@mail.example>\r\n\r\nMailed text.\r\n",
        "From: writer@mail.example\r\nSubject: cut here\rX-Injected: yes\r\nDate: " + now_date() +
            "\r\nMessage-ID: <bare-cr@mail.example>\r\n\r\nMore text.\r\n"};
    LinePeer pop("+OK ready");
    pop.answer = [&](const std::string &line, bool *hangup) -> std::string {
        if (line.rfind("RETR ", 0) == 0) {
            // Mails are numbered from 1: "RETR 2" gives mails[1], and "RETR 3" gets -ERR. No other
            // answer states how many mails there are, so that -ERR is what ends the run. Text that
            // is no number reads as 0 and also gets -ERR.
            size_t n = static_cast<size_t>(atoi(line.c_str() + 5));
            return n >= 1 && n <= mails.size() ? "+OK\r\n" + mails[n - 1] + "." : "-ERR no more";
        }
        if (line == "QUIT") *hangup = true;
        return "+OK";
    };
    GatewayServer s("GETMAIL_AT * *\n");
    s.put("getmail.conf", "get pop = 127.0.0.1:" + std::to_string(pop.port) +
                              " user = u pass = pw group = local.test\n");
    chmod(s.dir.file("etc/getmail.conf").c_str(), 0600);
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(wait_for(
        [&] { return pop.nconnections() > 0 && s.log().find("Normal Close") != std::string::npos; },
        30))
        << s.log();
    std::vector<std::string> got = pop.got();
    // DELE takes the mail out of the mailbox, so from then on the server's copy is the only one.
    // The ARTICLE requests below check that both copies exist.
    for (const char *dele : {"DELE 1", "DELE 2"})
        EXPECT_NE(std::find(got.begin(), got.end(), dele), got.end()) << dele;
    Client c;
    ASSERT_TRUE(s.connect(c));
    std::string r = c.ask("ARTICLE <polled@mail.example>");
    ASSERT_EQ(r.rfind("220 ", 0), 0u) << r;
    std::string text = c.block();
    EXPECT_NE(text.find("Newsgroups: local.test\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Mailed text."), std::string::npos);
    r = c.ask("ARTICLE <bare-cr@mail.example>");
    ASSERT_EQ(r.rfind("220 ", 0), 0u) << r << s.log();
    text = c.block();
    // The stored line has two blanks after the colon and ends where the bare CR stood; what
    // followed the CR must not turn up anywhere, as a header or as text.
    EXPECT_NE(text.find("\r\nSubject:  cut here\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Injected"), std::string::npos) << text;
    EXPECT_EQ(s.log().find("PASS pw"), std::string::npos) << "the password stays out of the log";
}

// A POP3 server that drops the connection makes the poll go on to the next
// mailbox at once: the connection opened while the dropped one closes gets a
// number of its own and is read. A reader holds the lower channel numbers,
// so the dropped connection's is the lowest free one when it closes. (The
// rules run in the reverse of the file's order.)
TEST(Gateways, MailboxAfterADroppedConnectionIsPolledAtOnce) {
    // Set by the test while the dropper's handler waits on it in another thread, hence atomic. It
    // is declared before the dropper so that it outlives it.
    std::atomic<bool> drop{false};
    LinePeer dropper("+OK ready");
    dropper.answer = [&](const std::string &line, bool *hangup) -> std::string {
        if (line.rfind("RETR", 0) != 0) return "+OK";
        // Holds the reply to RETR until the reader is connected, then hangs up without answering.
        // The 30 s limit lets the handler end even if the test fails before setting drop.
        wait_for([&] { return drop.load(); }, 30);
        *hangup = true;
        return "";
    };
    std::string mail = "From: writer@mail.example\r\nSubject: second box\r\nDate: " + now_date() +
                       "\r\nMessage-ID: <second@mail.example>\r\n\r\nMailed text.\r\n";
    LinePeer pop("+OK ready");
    pop.answer = [&](const std::string &line, bool *hangup) -> std::string {
        if (line == "RETR 1") return "+OK\r\n" + mail + ".";
        if (line.rfind("RETR", 0) == 0) return "-ERR no more";
        if (line == "QUIT") *hangup = true;
        return "+OK";
    };
    GatewayServer s("GETMAIL_AT * *\n");
    // With the rules run from the last to the first, the dropper is polled first and the mailbox
    // with the mail after it.
    s.put("getmail.conf", "get pop = 127.0.0.1:" + std::to_string(pop.port) +
                              " user = u pass = pw group = local.test\n"
                              "get pop = 127.0.0.1:" +
                              std::to_string(dropper.port) +
                              " user = d pass = pw group = local.test\n");
    chmod(s.dir.file("etc/getmail.conf").c_str(), 0600);
    ASSERT_TRUE(s.up()) << s.log();
    auto asked_retr = [&] {
        // The peer records a line before it calls the handler, so RETR 1 shows here while its
        // answer is still held back.
        auto g = dropper.got();
        return std::find(g.begin(), g.end(), "RETR 1") != g.end();
    };
    ASSERT_TRUE(wait_for(asked_retr, 30)) << s.log();
    Client reader;
    ASSERT_TRUE(s.connect(reader));
    // The reader must be connected before this, and it stays open to the end, so that it occupies
    // its channel when the dropped connection closes.
    drop = true;
    // Well before the 300 s idle check that would otherwise end the wait.
    ASSERT_TRUE(wait_for([&] { return s.log().find("Normal Close") != std::string::npos; }, 30))
        << s.log();
    EXPECT_EQ(reader.ask("STAT <second@mail.example>").rfind("223 ", 0), 0u) << s.log();
}

TEST(Gateways, FilterProgramRefusesArticle) {
    // This server is never started. It lends a directory for the script, whose path must be known
    // before the real server's settings are written, and being declared first it is removed last.
    GatewayServer probe("");
    std::string script = probe.dir.file("filter.sh");
    // The script serves one article after another, so it clears bad after each verdict. The
    // shell's read leaves the CR on the line, which is why the end is compared with a dot and a
    // CR. The verdict is one line: 437 if any line held SPAM, else 200.
    testutil::write_file(
        script,
        "#!/bin/sh\ncr=$(printf '\\r')\nbad=0\nwhile IFS= read -r line; do\n"
        "  case \"$line\" in *SPAM*) bad=1;; esac\n"
        "  if [ \"$line\" = \".$cr\" ]; then\n"
        "    if [ $bad = 1 ]; then printf '437\\r\\n'; else printf '200\\r\\n'; fi\n"
        "    bad=0\n  fi\ndone\n");
    chmod(script.c_str(), 0700);
    GatewayServer s("FILTER_CMD " + script + "\n");
    ASSERT_TRUE(s.up()) << s.log();
    EXPECT_TRUE(s.log_has("Spawned Filter"));
    Client c;
    ASSERT_TRUE(s.connect(c));
    EXPECT_EQ(s.ihave(c, "<good@peer.example>", article("<good@peer.example>", "local.test")),
              "235 article transferred ok\r\n");
    std::string r =
        s.ihave(c, "<bad@peer.example>", article("<bad@peer.example>", "local.test", "SPAM here"));
    EXPECT_EQ(r.rfind("437 ", 0), 0u) << r;
    // The refused article must not be in the store either, while the one before it still is.
    EXPECT_EQ(c.ask("STAT <bad@peer.example>").rfind("430", 0), 0u);
    EXPECT_EQ(c.ask("STAT <good@peer.example>").rfind("223", 0), 0u);
}

TEST(Gateways, NocemNoticeNamesArticles) {
    GatewayServer s("NOCEM true\nNOCEM_SKIPPGP true\n");
    // The name here is the same as the Issuer line in the notice's body.
    s.put("nocem.conf", "hunter@nocem.example * yes\n");
    ASSERT_TRUE(s.up()) << s.log();
    Client c;
    ASSERT_TRUE(s.connect(c));
    ASSERT_EQ(s.ihave(c, "<victim@peer.example>", article("<victim@peer.example>", "local.test")),
              "235 article transferred ok\r\n");
    // The notice names one article the server already holds and one it has not seen, which makes
    // the 2 in the log lines below. The signature is just an x, and the notice is accepted with
    // NOCEM_SKIPPGP set.
    std::string body =
        "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\n@@BEGIN NCM HEADERS\r\nIssuer: "
        "hunter@nocem.example\r\n"
        "Type: spam\r\n@@BEGIN NCM BODY\r\n<victim@peer.example> local.test\r\n"
        "<future@peer.example> local.test\r\n@@END NCM BODY\r\n-----BEGIN PGP SIGNATURE-----\r\n"
        "x\r\n-----END PGP SIGNATURE-----\r\n";
    ASSERT_EQ(
        s.ihave(c, "<notice@nocem.example>",
                article("<notice@nocem.example>", "alt.nocem.misc", "@@NCM NoCeM notice", body)),
        "235 article transferred ok\r\n");
    // The notice is handled after its 235 reply, so the test waits for this line; offered sooner,
    // the future article could still be taken.
    ASSERT_TRUE(s.log_has("NoCem Processed 2", 25)) << s.log();
    EXPECT_TRUE(s.log_has(
        "NoCem: <notice@nocem.example> Accepted (hunter@nocem.example) type (spam) 2 qued"));
    EXPECT_EQ(s.ihave(c, "<future@peer.example>", article("<future@peer.example>", "local.test"))
                  .rfind("435", 0),
              0u)
        << "an id the notice named is refused when it arrives";
}

}  // namespace
