// Tests of the process set's links on channels of the real connection layer:
// registration and the master-link gate, look-ups and their answers and
// time-outs, forwarded posts, broadcasts, the front end's lines and the
// shutdown of a set. The other end of each link is a socket pair or a
// listening socket of the test on 127.0.0.1.
#include "server/pset/slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "lib/emsg.h"
#include "lib/path.h"
#include "server/chan/chan.h"
#include "server/proc/proc.h"
#include "server/pset/pset_int.h"
#include "tests/server/peer_fixture.h"

namespace {

// The value is shared by all tests of the process and is not reset between them. Tests move it
// forward by a difference and must not rely on its absolute value.
long fake_now = 1000000;
long fake_clock() { return fake_now; }

// The connection layer closes a channel in two steps; a peer's hang-up
// takes both.
void hang_up(int ch) {
    chan_close(ch);
    nntp_doclose(ch);
}

// Both sides of a set build on this fixture: it holds the settings, the control password and the
// clock that the tests move by hand. Derived fixtures then choose whether the process under test
// is the master or a slave.
struct SlaveTest : ::testing::Test {
    PeerConf conf{"127.0.0.1:rp:::*\n10.0.0.1:rp:::*\n", "SLAVE_N 2\nLOGLVL info\nSLAVE_BYFILE false\n"};
    std::string pw;
    void SetUp() override {
        debug_lvl_set(D_INFO);
        const char *p = conf_getpass();
        // The check must come before the assignment, since building a std::string from a null
        // pointer is undefined.
        ASSERT_TRUE(p);
        pw = p;
        slave_setclock(fake_clock);
    }
    // Without this the fake clock would stay installed for tests that run later in the same
    // process.
    void TearDown() override { slave_setclock(nullptr); }
    // Messages may still be buffered, so they are flushed before the file is read; otherwise a
    // check that something was not logged could pass too early.
    std::string log() const {
        emsg_flush();
        return testutil::read_file(conf.conf.dir.file("vopal.log"));
    }
    bool logged(const std::string &t) const { return log().find(t) != std::string::npos; }
    // A link from a slave process, registered with the password.
    void registers(PeerLink &link, int num) {
        link.ask("xvslave " + pw + " setslave " + std::to_string(num));
    }
};

// The process under test is the master here, and the peers play its slaves and its front end.
struct MasterTest : SlaveTest {
    void SetUp() override {
        // The override replaces the base version, so it has to call it: the password and the clock
        // are set there.
        SlaveTest::SetUp();
        slave_set(0);
    }
};

TEST_F(MasterTest, RegistrationOpensTheLinkVerbs) {
    PeerLink stranger("127.0.0.1");
    EXPECT_EQ(stranger.ask("xhlookup 5 <a@b>"), "500 command not recognized\r\n")
        << "no link verb before registration";
    // The password is checked before the channel becomes a link: after a wrong one the channel is
    // no link, and neither the wrong nor the right password shows up in the log.
    stranger.ask("xvslave wrongpass setslave 1");
    EXPECT_FALSE(slave_islink(stranger.ch));
    EXPECT_TRUE(logged("slave: xvslave password failed on channel"));
    EXPECT_FALSE(logged("wrongpass")) << "no password in the log";
    EXPECT_FALSE(logged(pw));

    PeerLink link("127.0.0.1");
    registers(link, 1);
    EXPECT_TRUE(slave_islink(link.ch));
    EXPECT_EQ(slave_nregistered(), 1);
    EXPECT_TRUE(is_master());
    EXPECT_EQ(chan_gettimeout(link.ch), 31536000);
    // The pid in this message is the number sent with setslave, 1 here.
    EXPECT_TRUE(logged("slave: Connection from slave on port " + std::to_string(link.ch) + ", pid=1\n"));
    // The verb refused above now works. The answer repeats the request's number and message-ID so
    // that the asker can match it; "$unknown$ 0" stands in place of group and article number when
    // the article is not found.
    EXPECT_EQ(link.ask("xhlookup 5 <nobody@here>"), "xhresult 5 <nobody@here> $unknown$ 0\r\n");
    EXPECT_FALSE(logged(pw));
}

TEST_F(MasterTest, ALostSlaveFreesItsEntryForTheNext) {
    {
        PeerLink a("127.0.0.1"), b("127.0.0.1");
        registers(a, 1);
        registers(b, 2);
        EXPECT_EQ(slave_nregistered(), 2);
        hang_up(b.ch);  // the last slot, so the next connection takes it
        EXPECT_EQ(slave_nregistered(), 1);
        EXPECT_TRUE(logged("slave: Lost connection from SLAVE on channel " + std::to_string(b.ch)));
        // The count goes 2, 1, 2 and stays at 2. Closing the channel gives up the entry, and a
        // second setslave on the same channel finds the entry it already has.
        PeerLink c("127.0.0.1");
        registers(c, 3);
        EXPECT_EQ(slave_nregistered(), 2) << "the new slave takes the free entry";
        registers(c, 3);
        EXPECT_EQ(slave_nregistered(), 2) << "registering twice keeps one entry";
    }
}

TEST_F(MasterTest, BroadcastsWaitForTheTickUnlessTheBufferFills) {
    PeerLink link("127.0.0.1");
    registers(link, 1);
    // Reading here discards what registration sent, so the comparisons below see broadcasts alone.
    link.replies();
    slave_bucket(7, 2, 0);
    // The status 200 is no plain ASCII character and would garble the line, so the slaves are sent
    // "y" in its place.
    slave_fixgroup(-1, 1, 9, 9, 'c', 200);
    EXPECT_EQ(link.replies(), "") << "small broadcasts wait";
    // The two waiting lines leave together and in the order they were made. The password prefix
    // stands before the first, and xactive follows without one.
    slave_flushsnd();
    EXPECT_EQ(link.replies(), "xvslave " + pw + " xbucket 7 2 0\r\nxactive 0 1 9 9 c y\r\n")
        << "a status outside 32..127 is sent as y";
    // The length is chosen to pass the limit: "newgroup ", a name of 151 characters, " y 100" and
    // the line end make 168 bytes, so ten lines hold 1680 bytes even without a password prefix.
    std::string name(150, 'g');
    for (int i = 0; i < 10; i++) slave_group_new((name + std::to_string(i)).c_str(), "me", "y", "", 100 + i);
    std::string got = link.replies();
    EXPECT_GT(got.size(), 1500u) << "past 1500 bytes the buffer goes at once";
    EXPECT_NE(got.find("xvslave " + pw + " newgroup " + name + "0 y 100\r\n"), std::string::npos);
    EXPECT_EQ(got.back(), '\n') << "whole lines only";
    slave_flushsnd();
    std::string rest = link.replies();
    // The last group may have left with the full buffer or with the later flush, so both parts are
    // searched together.
    EXPECT_NE((got + rest).find(name + "9 y 109\r\n"), std::string::npos);
    // With the switch at 0 the change is dropped and not kept for later: the flush that follows
    // sends nothing.
    slave_setfixgroup(0);
    slave_fixgroup(-1, 1, 2, 2, 'c', 'y');
    slave_flushsnd();
    EXPECT_EQ(link.replies(), "") << "the administrator switched group changes off";
}

TEST_F(MasterTest, ForwardedPostWhilePausedIsRefusedAndItsTextDropped) {
    PeerLink link("127.0.0.1");
    registers(link, 1);
    link.replies();
    // The reason given here comes back in the refusal sent to the poster.
    cmd_pause(1, "disk full");
    // The 9 is the reader's channel on the slave. The answer begins with "xvpost 9", which is how
    // the slave finds the reader to pass it to.
    std::string got = link.ask("xvtakethis 9 <p1@x> 10.0.0.5 127.0.0.1");
    EXPECT_EQ(got, "xvpost 9 441 Sorry Paused, try later (disk full) \r\n");
    // The slave sends the article without waiting for the answer, so the refused text still
    // arrives. Until the lone dot the master has to swallow it, or a body line such as "date"
    // would run as a command.
    EXPECT_EQ(link.ask("date"), "") << "the article's lines are not commands";
    link.ask(".");
    cmd_pause(0, "");
    EXPECT_EQ(link.ask("date").substr(0, 4), "111 ") << "after the dot, commands again";
}

TEST_F(MasterTest, ForwardedPostIsAnsweredForTheReaderChannel) {
    PeerLink link("127.0.0.1");
    registers(link, 1);
    link.replies();
    // For the length of one post the link stands in for the reader: it holds the reader's channel,
    // 12, and takes on the reader's address.
    link.ask("xvtakethis 12 <p2@x> 10.0.0.5 127.0.0.1");
    EXPECT_EQ(chan_getpostchan(link.ch), 12);
    EXPECT_TRUE(chan_getpostslave(link.ch));
    EXPECT_STREQ(chan_getipnum(link.ch), "10.0.0.5") << "the reader's address";
    EXPECT_TRUE(logged("xvtakethis from user (10.0.0.5) interface (127.0.0.1)"));
    std::string answer = link.ask("Newsgroups: misc.test\r\nSubject: s\r\nFrom: a@b\r\n\r\nbody\r\n.");
    // Just the routing prefix is compared; whether the article is accepted does not matter to this
    // test.
    EXPECT_EQ(answer.rfind("xvpost 12 ", 0), 0u) << answer;
    // Once answered, the link is tied to no reader.
    EXPECT_EQ(chan_getpostchan(link.ch), -1);
}

TEST_F(MasterTest, ForwardedPostWithAReaderChannelOutsideTheTable) {
    PeerLink link("127.0.0.1");
    registers(link, 1);
    link.replies();
    // The largest int, a number past the table and a negative one must each leave the post channel
    // at -1.
    for (const char *rch : {"2147483647", "3000", "-1"}) {
        link.ask(std::string("xvtakethis ") + rch + " <p3@x> 10.0.0.5 127.0.0.1");
        EXPECT_EQ(chan_getpostchan(link.ch), -1) << rch;
        // The dot ends the article, so that the next xvtakethis is read as a command and not as
        // text.
        link.ask(".");
    }
}

TEST_F(MasterTest, FrontEndLinesNeedTheControlPassword) {
    PeerLink relayed("127.0.0.1");
    // The line gives the client's address, the local address, the password and two ports. The
    // address of the connection changes once the password is right.
    relayed.ask("xvrealip2 10.9.8.7 127.0.0.1 wrong 119 4000");
    EXPECT_STREQ(chan_getipnum(relayed.ch), "127.0.0.1") << "a wrong password changes nothing";
    EXPECT_TRUE(logged("sent a wrong control password"));
    // The text searched for is the password with the port after it, as it stood in the line, so a
    // copy of the line in the log would be found.
    EXPECT_FALSE(logged("wrong 119")) << "the line is not logged whole";
    std::string greeting = relayed.ask("xvrealip2 10.0.0.1 127.0.0.1 " + pw + " 119 4000");
    EXPECT_STREQ(chan_getipnum(relayed.ch), "10.0.0.1");
    EXPECT_TRUE(nntp_ismulti(relayed.ch));
    EXPECT_EQ(greeting.substr(0, 4), "200 ") << "xvrealip2 sends the greeting again";
    EXPECT_TRUE(logged("pident: lclip=127.0.0.1 rmtip=10.0.0.1 lport=119 rport=4000"));
    EXPECT_TRUE(logged("Multi link from (10.0.0.1) to (127.0.0.1)"));
    PeerLink quiet("127.0.0.1");
    // The older form carries no ports and sets the address silently, while xvrealip2 answers with
    // a new greeting.
    EXPECT_EQ(quiet.ask("xvrealip 10.0.0.1 127.0.0.1 " + pw), "") << "xvrealip: no greeting";
    EXPECT_STREQ(chan_getipnum(quiet.ch), "10.0.0.1");
    EXPECT_FALSE(logged(pw));
}

TEST_F(MasterTest, FrontEndControlLinkOnlyFromLoopback) {
    PeerLink far("10.0.0.1");
    // The request from another host gets no answer and is not remembered as the front end's
    // channel.
    EXPECT_EQ(far.ask("xvmulti"), "") << "no answer from elsewhere";
    EXPECT_EQ(slave_vmulti_chan(), -1);
    PeerLink near("127.0.0.1");
    EXPECT_EQ(near.ask("xvmulti"), "Hi there vmulti, nice to hear from you\r\n");
    EXPECT_EQ(slave_vmulti_chan(), near.ch);
    // The number must be forgotten on hang-up: channel numbers are used again, and lines for the
    // front end would otherwise reach the next connection.
    hang_up(near.ch);
    EXPECT_EQ(slave_vmulti_chan(), -1);
}

TEST_F(MasterTest, ShutdownTellsTheFrontEndAndTheSlavesInOrder) {
    PeerLink fe("127.0.0.1"), link("127.0.0.1");
    fe.ask("xvmulti");
    registers(link, 1);
    link.replies();
    slave_shutdown();
    // The front end is told not to restart before it is told to shut down, and the order of the
    // lines is part of the check. The slave gets just the shutdown line.
    EXPECT_EQ(fe.replies(), "xvslave " + pw + " norestart\r\nxvslave " + pw + " shutdown\r\n");
    EXPECT_EQ(link.replies(), "xvslave " + pw + " shutdown\r\n");
    EXPECT_EQ(testutil::read_file(conf.conf.dir.file("vmulti.exit")), "shutting requested");
    EXPECT_TRUE(logged("Waiting for slaves to exit...\n"));
}

// ---- The slave side ----------------------------------------------------------------------

// A master of the test on 127.0.0.1: the slave's link connects to it.
struct FakeMaster {
    // The accepted socket stays at -1 until received() first finds a connection waiting.
    int lsock = -1, sock = -1;
    int port = 0;
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Once
    // listen has run, the kernel completes connections by itself, so the slave can connect in this
    // same thread before anyone accepts.
    FakeMaster() {
        lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lsock, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(lsock, 5);
    }
    ~FakeMaster() {
        if (sock >= 0) close(sock);
        close(lsock);
    }
    // What the slave sent so far, pushing its queued output out first.
    std::string received(int link) {
        // The connection is accepted on the first call, after a wait of at most two seconds; with
        // no connection the result is empty.
        if (sock < 0) {
            pollfd p{lsock, POLLIN, 2000};
            if (poll(&p, 1, 2000) <= 0) return "";
            sock = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::string out;
        // Output may need several rounds to leave the queue, so each round flushes and then reads.
        // The loop ends after 50 ms without data, on a closed or failed socket, or after 20
        // rounds.
        for (int i = 0; i < 20; i++) {
            nntp_write_flush(link);
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            char buf[8192];
            ssize_t n = read(sock, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// The process under test is slave 1 here, and its link leads to the listening socket above.
struct SlaveSide : SlaveTest {
    FakeMaster master;
    int link = -1;
    void SetUp() override {
        SlaveTest::SetUp();
        // The port is known only at run time, so the settings are written again before the link
        // opens. This replaces the fixture's extra lines, which is why SLAVE_N is repeated.
        conf.conf.write("SLAVE_N 2\nSLAVE_PORTS " + std::to_string(master.port) +
                        "\nMASTER_ADDRESS 127.0.0.1\n");
        slave_set(1);
        // The channel table starts with the first peer: before the link opens.
        PeerLink first("127.0.0.1");
        hang_up(first.ch);
        slave_open();
        // The link's channel is found by asking each channel in turn. It stays -1 when no link was
        // opened, so tests that depend on it check it first.
        for (int ch = 0; ch < chan_nchan(); ch++)
            if (slave_islink(ch)) link = ch;
    }
};

TEST_F(SlaveSide, PortsFollowTheSetting) {
    EXPECT_EQ(std::string(slave_portn(0)), std::to_string(master.port));
    // Ports count up from SLAVE_PORTS, and this process is slave 1, so its own port is the base
    // plus 1. With the default base, index 2 gives 7500 + 2 = 7502.
    EXPECT_EQ(std::string(slave_port()), std::to_string(master.port + 1));
    // A set of one process counts as no set.
    conf.conf.write("SLAVE_N 1\n");
    EXPECT_STREQ(slave_portn(0), "") << "no set, no ports";
    conf.conf.write("SLAVE_N 3\n");
    EXPECT_STREQ(slave_portn(2), "7502") << "7500 when SLAVE_PORTS is unset";
}

TEST_F(SlaveSide, RegistersAndForwardsALookUp) {
    ASSERT_GE(link, 0);
    // The registration line is the first thing on the link. Reading it here also keeps it out of
    // the comparison with the look-up below.
    EXPECT_EQ(master.received(link), "xvslave " + pw + " setslave 1\r\n");
    EXPECT_TRUE(logged("Opening connection to master 127.0.0.1:" + std::to_string(master.port)));
    EXPECT_FALSE(logged(pw));
    PeerLink reader("10.0.0.1");
    reader.ask("head <art1@site>");
    EXPECT_TRUE(nntp_getpending(reader.ch)) << "the reader waits for the master";
    // The number sent is the reader's channel, which the master returns in its answer.
    EXPECT_EQ(master.received(link), "xhlookup " + std::to_string(reader.ch) + " <art1@site>\r\n");
    // The answer is handed straight to the handler and does not travel through the master's
    // socket.
    slave_xhresult(link, ("xhresult " + std::to_string(reader.ch) + " <art1@site> $unknown$ 0").c_str());
    EXPECT_EQ(reader.replies(), "430 no such article found\r\n");
    EXPECT_FALSE(nntp_getpending(reader.ch));
}

TEST_F(SlaveSide, AnAnswerRunsTheCommandAgainLocally) {
    PeerLink reader("10.0.0.1");
    reader.ask("article <art2@site>");
    // The answer names a group and number, so the slave repeats the command with them. The group
    // does not exist, and the 411 proves the second run: an unknown article would have given 430.
    slave_xhresult(link, ("xhresult " + std::to_string(reader.ch) + " <art2@site> no.such.group 5").c_str());
    EXPECT_EQ(reader.replies(), "411 no such group found\r\n")
        << "the command ran again as \"article no.such.group:5\"";
    EXPECT_FALSE(nntp_getpending(reader.ch));
}

struct TimeoutCase {
    const char *why;
    const char *command;
    const char *answer;
};

TEST_F(SlaveSide, RequestsTimeOutWhenTheMasterIsSilent) {
    const TimeoutCase cases[] = {
        {"look-up after 30 seconds", "stat <slow@site>", "430 no such article found\r\n"},
    };
    for (const TimeoutCase &c : cases) {
        PeerLink reader("10.0.0.1");
        reader.ask(c.command);
        // Exactly 30 seconds is still in time; the request ends at 31.
        fake_now += 30;
        ncmd_timeout(reader.ch);
        EXPECT_EQ(reader.replies(), "") << c.why << ": not before the deadline";
        fake_now += 1;
        ncmd_timeout(reader.ch);
        EXPECT_EQ(reader.replies(), c.answer) << c.why;
        EXPECT_FALSE(nntp_getpending(reader.ch));
        EXPECT_TRUE(logged("slave: request type 4 timed out, master not responding"));
    }
}

TEST_F(SlaveSide, LateAnswersAnswerNothing) {
    PeerLink reader("10.0.0.1");
    reader.ask("head <old@site>");
    fake_now += 31;
    // This sweep over the channels ends the request, where the test above calls ncmd_timeout for
    // one channel.
    chan_purge2();
    EXPECT_EQ(reader.replies(), "430 no such article found\r\n");
    reader.ask("head <new@site>");
    // Both requests came from the same channel, so the channel number alone cannot tell them
    // apart; the message-ID has to match too. The stale answer is logged, and the newer request
    // goes on waiting.
    slave_xhresult(link, ("xhresult " + std::to_string(reader.ch) + " <old@site> misc.test 3").c_str());
    EXPECT_EQ(reader.replies(), "") << "the old answer must not answer the new request";
    EXPECT_TRUE(nntp_getpending(reader.ch));
    EXPECT_TRUE(logged("Got response for timed out request on chan " + std::to_string(reader.ch)));
    slave_xhresult(link, ("xhresult " + std::to_string(reader.ch) + " <new@site> $unknown$ 0").c_str());
    EXPECT_EQ(reader.replies(), "430 no such article found\r\n");
}

TEST_F(SlaveSide, ForwardedPostGetsTheMastersAnswer) {
    // Registration is read off first, so the text collected later starts with the post.
    master.received(link);
    PeerLink reader("10.0.0.1");
    String art = str_new();
    // The article already has its leading dot doubled. It must go out unchanged, with the closing
    // dot line added by the slave.
    str_copysn(art, "Message-ID: <post1@site>\r\nSubject: x\r\n\r\n..dotted\r\n");
    ASSERT_EQ(slave_post(reader.ch, art), 1);
    // The article is freed before the link's output is collected, so slave_post must not keep a
    // pointer into it.
    str_free(art);
    std::string sent = master.received(link);
    // After the verb come the reader's channel, the message-ID taken from the article's header,
    // the reader's address and the local one. The db_flush line follows the article's closing dot.
    EXPECT_EQ(sent, "xvtakethis " + std::to_string(reader.ch) +
                        " <post1@site> 10.0.0.1 127.0.0.1\r\nMessage-ID: <post1@site>\r\nSubject: "
                        "x\r\n\r\n..dotted\r\n.\r\nxvslave " + pw + " db_flush\r\n");
    EXPECT_TRUE(nntp_getpending(reader.ch));
    // The verb and the channel number are cut off, and the rest becomes the reader's answer.
    slave_xvpost(link, ("xvpost " + std::to_string(reader.ch) + " 240 article posted ok\r\n").c_str());
    EXPECT_EQ(reader.replies(), "240 article posted ok\r\n");
    EXPECT_TRUE(logged("Got post response from [" + std::to_string(reader.ch) + "] 240 article posted ok"));
    // The first answer ended the wait, so a second one for the same channel is logged and dropped.
    slave_xvpost(link, ("xvpost " + std::to_string(reader.ch) + " 240 again").c_str());
    EXPECT_EQ(reader.replies(), "") << "no post waits any more";
    EXPECT_TRUE(logged("Got response for timed out post on chan " + std::to_string(reader.ch)));
}

TEST_F(SlaveSide, PostTimesOutAfterFiveMinutes) {
    PeerLink reader("10.0.0.1");
    String art = str_new();
    str_copysn(art, "Message-ID: <post2@site>\r\n\r\nb\r\n");
    slave_post(reader.ch, art);
    str_free(art);
    // A post waits longer than a look-up: it is still open at 299 seconds and over at 299 + 2 =
    // 301.
    fake_now += 299;
    chan_purge2();
    EXPECT_EQ(reader.replies(), "");
    fake_now += 2;
    chan_purge2();
    EXPECT_EQ(reader.replies(), "441 post failed, master did not respond\r\n");
}

TEST_F(SlaveSide, AClosedReaderLeavesNoRequestForTheNextConnection) {
    // The number is kept outside the block because the reader is gone by the time it is needed.
    int ch;
    {
        PeerLink reader("10.0.0.1");
        reader.ask("head <gone@site>");
        ch = reader.ch;
        hang_up(ch);
    }
    PeerLink next("10.0.0.1");
    // The test means something only if the new connection really gets the old number, so it stops
    // here otherwise.
    ASSERT_EQ(next.ch, ch);
    // Nothing was asked on this connection, so the answer to the closed reader's request must not
    // reach it.
    slave_xhresult(link, ("xhresult " + std::to_string(ch) + " <gone@site> $unknown$ 0").c_str());
    EXPECT_EQ(next.replies(), "");
}

TEST_F(SlaveSide, AReaderOnALostLinksChannelNeverGetsTheLinksLines) {
    ASSERT_GE(link, 0);
    master.received(link);
    hang_up(link);  // the master went away (or never listened)
    PeerLink reader("10.0.0.1");
    ASSERT_EQ(reader.ch, link) << "the reader takes the link's channel number";
    // The link test must follow the connection and not the bare number, or the reader would be
    // taken for the master.
    EXPECT_EQ(slave_islink(reader.ch), 0);
    String art = str_new();
    str_copysn(art, "Message-ID: <post3@site>\r\n\r\nb\r\n");
    // The post cannot go out on the remembered channel, which is now the reader itself. A new link
    // is opened, and the empty reply below shows that neither the article nor the password line
    // went to the reader.
    EXPECT_EQ(slave_post(reader.ch, art), 1) << "the link is opened again for the post";
    str_free(art);
    EXPECT_EQ(reader.replies(), "");
    EXPECT_TRUE(logged("Slave channel to master closed, trying to re-open"));
}

TEST_F(SlaveSide, UnknownGroupIdInAGroupChange) {
    // A group number this slave does not know is logged with the advice to restart.
    slave_xactive(link, "xactive 4242 1 5 5 c y");
    EXPECT_TRUE(logged("slave: invalid gid 4242, restart slaves"));
}

}  // namespace
