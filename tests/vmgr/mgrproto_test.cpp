// Tests of the remote-manager line protocol: the token and the login
// proof, the decoy that reports a guessing client, files fetched and
// replaced with their dots, refused names, and statistics only for
// logged-in channels.
#include "vmgr/mgrproto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/gstat.h"
#include "tests/vmgr/vmgr_fixture.h"

using namespace vmgr;

namespace {

using vmgrtest::MgrDir;

// The client end of one manager channel. The constructor gives the other end of a socket pair to
// mgr_new and reads the token it greets with. Client and manager run in the same thread, so
// nothing is answered until mgr_read is called for the slot. The test names the slot itself, 1 for
// the first channel and 2 for the second, because mgr_new returns just success.
struct Remote {
    int fd = -1, slot = 0;
    std::string pending;
    int token = 0;

    Remote(const char *ip, int slot_no) : slot(slot_no) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        fd = sv[0];
        // After three seconds without data recv fails and line() reports a closed channel, so a
        // missing answer fails the test instead of hanging it.
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(mgr_new(sv[1], ip), 1);
        std::string t = line();
        EXPECT_EQ(t.rfind("token ", 0), 0u) << t;
        token = atoi(t.c_str() + 6);
    }
    ~Remote() { close(fd); }
    std::string line() {
        for (;;) {
            // One recv may bring several lines or a part of one. What follows the first line end
            // stays in pending for the next call.
            size_t e = pending.find("\r\n");
            if (e != std::string::npos) {
                std::string l = pending.substr(0, e);
                pending.erase(0, e + 2);
                return l;
            }
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    std::string say(const std::string &l) {
        vmgrtest::FakeNntp::send_all(fd, l + "\r\n");
        // The manager has to handle the command before the answer is read, or line() would wait
        // until its timeout.
        mgr_read(slot);
        return line();
    }
    bool quiet() {
        char c;
        // A closed channel does not count as quiet, because recv then returns 0 and not a negative
        // number.
        return pending.empty() && recv(fd, &c, 1, MSG_DONTWAIT) < 0;
    }
};

struct Proto {
    MgrDir m{"vmgrsvc_debug false\n"};
    Proto() {
        // The line end in the file is not part of the password: the proof in login() is computed
        // from the text without it.
        testutil::write_file(m.dir.file("work/vopalctl.pass"), "ctl pass\n");
        EXPECT_EQ(chdir(m.etc("").c_str()), 0);
    }
    bool login(Remote &r) {
        // The password itself is not sent. The client answers with its hash over the token of this
        // channel, so the proof changes with the token.
        return r.say("login " + std::to_string(lib_hash("ctl pass", r.token))) ==
               "+ok password correct";
    }
};

TEST(MgrProto, WrongLoginShowsTheDecoyAndTheDecoyIsReported) {
    Proto p;
    Remote r("10.0.0.12", 1);
    std::string a = r.say("login 1");
    ASSERT_EQ(a.rfind("-err password incorrect ", 0), 0u) << a;
    // The prefix checked above is 24 characters long, so the rest of the line is the decoy.
    std::string decoy = a.substr(24);
    EXPECT_EQ(r.say("get vopal.conf 0"), "-err not authorized");
    // A client that sends the decoy back as its proof gives itself away. Its channel is closed,
    // its address is refused from then on, and the attempt is logged.
    EXPECT_EQ(r.say("login " + decoy),
              "-err your hacking attempt is being reported to the authorities");
    EXPECT_EQ(r.line(), "<closed>");
    EXPECT_TRUE(mgr_refused("10.0.0.12"));
    EXPECT_TRUE(mgr_refused("10.0.0.1")) << "a part of a listed address is refused too";
    EXPECT_FALSE(mgr_refused("10.0.0.2"));
    EXPECT_NE(testutil::read_file(p.m.etc("vmgrsvc_hacker.log"))
                  .find("User from ip 10.0.0.12 attempted to hack into vmgrsvc at "),
              std::string::npos);
}

TEST(MgrProto, GetSendsDoubledDotsAndThenUsesTheCache) {
    Proto p;
    // A line with a single dot ends a transfer, so the one inside the file must travel as two
    // dots.
    p.m.put("control.conf", "one\n.\nthree\n");
    Remote r("127.0.0.1", 1);
    ASSERT_TRUE(p.login(r));
    std::string ok = r.say("get control.conf 0");
    ASSERT_EQ(ok.rfind("+ok ", 0), 0u) << ok;
    EXPECT_NE(ok.find(" control.conf sending " + p.m.etc("control.conf")), std::string::npos);
    EXPECT_EQ(r.line(), "one");
    EXPECT_EQ(r.line(), "..");
    EXPECT_EQ(r.line(), "three");
    EXPECT_EQ(r.line(), ".");
    // The modification time stands between the 4 characters of the +ok prefix and the next blank.
    // Sent back, it tells the manager that the client's copy is current, whereas 0 asked for the
    // whole file.
    std::string mtime = ok.substr(4, ok.find(' ', 4) - 4);
    EXPECT_EQ(r.say("get control.conf " + mtime), "=usecached control.conf");
    EXPECT_EQ(r.say("get passwd 0"), "-err Cannot get that file (passwd)");
}

TEST(MgrProto, PutReplacesTheFileWholeAndRestoresDots) {
    Proto p;
    p.m.put("expire.conf", "old\n");
    Remote r("127.0.0.1", 1);
    ASSERT_TRUE(p.login(r));
    // The command and the whole upload are sent at once, and the single mgr_read below must take
    // them to the closing dot.
    vmgrtest::FakeNntp::send_all(r.fd, "put expire.conf\r\nnew\r\n..\r\nend\r\n.\r\n");
    mgr_read(1);
    EXPECT_EQ(r.line(), "+ok send (" + p.m.etc("expire.conf") + ")");
    std::string saved = r.line();
    EXPECT_NE(saved.find(" expire.conf Saved ("), std::string::npos) << saved;
    EXPECT_EQ(p.m.get("expire.conf"), "new\n.\nend\n");
    vmgrtest::FakeNntp::send_all(r.fd, "put expire.conf\r\n.\r\n");
    mgr_read(1);
    // This passes over the invitation to send, so that the next line read is the result.
    r.line();
    EXPECT_NE(r.line().find("Saved"), std::string::npos);
    EXPECT_EQ(p.m.get("expire.conf"), "new\n.\nend\n") << "an empty upload keeps the file";
    EXPECT_EQ(r.say("put passwd"), "-err Cannot put that file (passwd)");
    EXPECT_EQ(r.say("frob"), "-err Unknown command (frob)");
}

TEST(MgrProto, PutOfUsersDatGoesThroughItsWriter) {
    Proto p;
    p.m.put("users.dat", "old:x:none:*::\n");
    // The wide mode is set on purpose: the 0600 found afterwards must then come from the writer
    // and not from the old file.
    chmod(p.m.etc("users.dat").c_str(), 0644);
    Remote r("127.0.0.1", 1);
    ASSERT_TRUE(p.login(r));
    vmgrtest::FakeNntp::send_all(r.fd, "put users.dat\r\nann:x:full:*:Ann:\r\n.\r\n");
    mgr_read(1);
    EXPECT_EQ(r.line(), "+ok send (" + p.m.etc("users.dat") + ")");
    std::string saved = r.line();
    EXPECT_NE(saved.find(" users.dat Saved ("), std::string::npos) << saved;
    EXPECT_EQ(p.m.get("users.dat"), "ann:x:full:*:Ann:\n");
    struct stat st;
    ASSERT_EQ(stat(p.m.etc("users.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access(p.m.etc("users.dat_").c_str(), F_OK), 0) << "no stray temporary file";
}

TEST(MgrProto, BrokenUploadLeavesTheOldFile) {
    Proto p;
    p.m.put("expire.conf", "old\n");
    Remote r("127.0.0.1", 1);
    ASSERT_TRUE(p.login(r));
    vmgrtest::FakeNntp::send_all(r.fd, "put expire.conf\r\npartial\r\n");
    // Ending the stream before the closing dot marks the upload as incomplete. The line already
    // received must not reach the file.
    shutdown(r.fd, SHUT_WR);
    mgr_read(1);
    EXPECT_EQ(p.m.get("expire.conf"), "old\n");
}

TEST(MgrProto, StatisticsGoOnlyToLoggedInChannels) {
    Proto p;
    std::string prefix = p.m.dir.file("work/gstat");
    gstat_init(prefix.c_str(), imsg);
    FILE *f = fopen((prefix + ".dat").c_str(), "ab");
    ASSERT_TRUE(f);
    // One value is recorded before the channels open, so that there is a statistic to send.
    ASSERT_EQ(gstat_add_f("bytes_in", 5, f), 1);
    fclose(f);
    Remote in("127.0.0.1", 1), out("127.0.0.1", 2);
    ASSERT_TRUE(p.login(in));
    // The test makes the once-a-second call itself. The logged-in channel gets a line with the
    // name and then one with the values, while the other gets nothing.
    mgr_second();
    EXPECT_EQ(in.line(), ":gn:0:bytes_in:");
    EXPECT_EQ(in.line().rfind(":gs: ", 0), 0u);
    EXPECT_TRUE(out.quiet());
}

}  // namespace
