// End-to-end tests of the web manager: the built vmgrsvc on a free port of
// 127.0.0.1 running the built vmgrcgi for each request, in front of the
// built server: a login, the access page rewriting access.conf, a command
// reaching the server through its administrator channel, an article
// deleted only where its user manages every copy; and the built grpeditcgi
// editing one site's group patterns.
#if defined(VMGRSVC_BIN) && defined(VMGRCGI_BIN) && defined(GRPEDITCGI_BIN) && defined(VOPAL_BIN)
#include <gtest/gtest.h>
#include <md5.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/manager.h"
#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;
using e2e::Server;

using e2e::kAdmin;
using e2e::Manager;

class VmgrE2E : public ::testing::Test {
protected:
    Server s;
    Manager m{s};
    void SetUp() override {
        ASSERT_TRUE(s.up());
        ASSERT_TRUE(m.up());
    }
};

TEST_F(VmgrE2E, LoginOpensTheMenuAndAWrongPasswordIsChallenged) {
    std::string a = m.http("GET / HTTP/1.0\r\nAuthorization: Basic YWRtaW46bm8=\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u) << a;
    a = m.http("GET / HTTP/1.0\r\nAuthorization: Basic " + std::string(kAdmin) + "\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Content-type: text/html\r\nContent-length: "), std::string::npos);
    EXPECT_NE(a.find("name=\"cmd_feeds\""), std::string::npos) << a;
    EXPECT_NE(a.find("action=\"/\""), std::string::npos) << "forms post back to the script";
}

TEST_F(VmgrE2E, AccessPageRewritesAccessConf) {
    std::string a = m.post(
        "cmd_access_save=Save&dom_name_0=127.0.0.1&dom_read_0=ON&dom_post_0=ON&dom_groups_0=*"
        "&ihave_name_1=peer.example");
    EXPECT_NE(a.find("Access settings saved succesfully"), std::string::npos) << a;
    std::string text = testutil::read_file(s.dir.file("etc/access.conf"));
    EXPECT_EQ(text.rfind("## DO NOT EDIT BY HAND except between the manual parts\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("127.0.0.1:read,post,:$lookup$:$lookup$:*:\n"), std::string::npos);
    EXPECT_NE(text.find("## IHAVE FEEDS\npeer.example:ihave:::*\n"), std::string::npos);
    EXPECT_EQ(testutil::read_file(s.dir.file("etc/access.v45")), "127.0.0.1:rp:::*\n")
        << "the hand-made file is kept";
    a = m.post("cmd_access=Access");
    EXPECT_NE(a.find("name=\"ihave_name_"), std::string::npos);
    EXPECT_NE(a.find("value=\"peer.example\""), std::string::npos) << a;
}

TEST_F(VmgrE2E, AChangeWithoutTheLoginsTokenIsRefused) {
    std::string before = testutil::read_file(s.dir.file("etc/access.conf"));
    std::string a =
        m.post("cmd_access_save=Save&dom_name_0=10.*&dom_read_0=ON&dom_groups_0=*", false);
    EXPECT_NE(a.find("Refused a change that did not come from a manager page of this login"),
              std::string::npos)
        << a;
    EXPECT_EQ(testutil::read_file(s.dir.file("etc/access.conf")), before);
    // A button named in a link's query: a page of another site could hold it.
    a = m.http("GET /vmgr/vmgrcgi.cgi?cmd_stop=Stop HTTP/1.0\r\nAuthorization: Basic " +
               std::string(kAdmin) + "\r\n\r\n");
    EXPECT_NE(a.find("Refused a change"), std::string::npos) << a;
    Client c;
    ASSERT_TRUE(c.open(s.port)) << "the server still runs";
    EXPECT_EQ(c.line().substr(0, 3), "200");
}

TEST_F(VmgrE2E, CommandReachesTheServerThroughItsAdministratorChannel) {
    std::string a = m.post("tell_status=Status");
    EXPECT_NE(a.find("<title>vopalctl status    </title>"), std::string::npos) << a;
    EXPECT_NE(a.find("281 Completed"), std::string::npos) << a;
    std::string pass = testutil::read_file(s.dir.file("work/vopalctl.pass"));
    pass = pass.substr(0, pass.find_first_of(" \t\r\n"));
    ASSERT_FALSE(pass.empty());
    EXPECT_EQ(a.find(pass), std::string::npos);
    EXPECT_EQ(testutil::read_file(m.outfile).find(pass), std::string::npos);
    a = m.post("tell_misc=x&misc_p1=rmgroup+x");
    EXPECT_NE(a.find("281 Completed"), std::string::npos) << "full rights hold every verb";
}

// A user who manages local.test alone deletes an article of it, but not one
// cross-posted to local.other as well: the server would delete that copy too.
TEST(VmgrKill, AnArticleIsDeletedOnlyWhereTheUserManagesEveryCopy) {
    Server s;
    Manager m{s};
    testutil::write_file(s.dir.file("work/active.dat"),
                         "VOPAL V4.0\nlocal.test 0 1 y c 0 0 0 0 0 0 1 0 0\n"
                         "local.other 0 1 y c 0 0 0 0 0 0 2 0 0\n");
    s.put("users.dat", "admin:secret:full:*:Admin:\nkiller:pw:killitem:local.test:Killer:\n");
    ASSERT_TRUE(s.up()) << s.log();
    ASSERT_TRUE(m.up());
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    for (const char *groups : {"local.test", "local.test,local.other"}) {
        ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
        c.send(std::string("From: a@example.com\r\nNewsgroups: ") + groups +
               "\r\nSubject: s\r\n\r\nx\r\n.\r\n");
        ASSERT_EQ(c.line().substr(0, 3), "240");
    }
    std::string first = c.ask("GROUP local.test");
    ASSERT_EQ(first.substr(0, 4), "211 ") << first;
    int lo = atoi(first.c_str() + 6), hi = lo + 1;  // "211 2 LO HI"
    std::string other = c.ask("GROUP local.other");
    ASSERT_EQ(other.substr(0, 6), "211 1 ") << other;
    std::string copy = std::to_string(atoi(other.c_str() + 6));
    const std::string login = "Authorization: Basic a2lsbGVyOnB3\r\n";  // killer:pw
    std::string page = m.http("GET / HTTP/1.0\r\n" + login + "\r\n");
    const std::string key = "name=\"vtoken\" value=\"";
    size_t at = page.find(key);
    ASSERT_NE(at, std::string::npos) << page;
    at += key.size();
    std::string token = page.substr(at, page.find('"', at) - at);
    auto del = [&](int item) {
        std::string body = "vtoken=" + token + "&cmd_delete=x&group=local.test&item=" + std::to_string(item);
        return m.http("POST /vmgr/vmgrcgi.cgi HTTP/1.0\r\n" + login +
                      "Content-type: application/x-www-form-urlencoded\r\nContent-length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    std::string a = del(hi);
    EXPECT_NE(a.find("manager access to group (local.other)"), std::string::npos) << a;
    c.ask("GROUP local.other");
    EXPECT_EQ(c.ask("STAT " + copy).substr(0, 3), "223") << "the cross-post is there";
    c.ask("GROUP local.test");
    EXPECT_EQ(c.ask("STAT " + std::to_string(hi)).substr(0, 3), "223") << "and so is the article";
    a = del(lo);
    EXPECT_NE(a.find("281 Completed"), std::string::npos) << a;
    EXPECT_EQ(c.ask("STAT " + std::to_string(lo)).substr(0, 3), "423") << "deleted";
}

// vmgrsvc serves one request at a time, so each request has a time to
// arrive and its answer a time to be taken: a client that drips its header
// bytes, or asks for a long answer and does not read it, holds the service
// only that long, and another operator's request is answered meanwhile.
TEST(VmgrSlowClient, AnotherOperatorIsServedMeanwhile) {
    struct Case {
        const char *why, *request, *started;  // what the holder sends; the log line once it is served
        bool drips;
    };
    const Case cases[] = {
        {"a client dripping its header", "GET / HTTP/1.0\r\nX-Slow: ", "<-- GET / HTTP/1.0", true},
        {"a client not reading a long answer",
         "GET /vmgr/big.htm HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n",
         "Requested File (vmgr/big.htm)", false},
    };
    for (const Case &c : cases) {
        Server s;
        Manager m{s, "vmgrsvc_debug true\nvmgrsvc_request_time 2\nvmgrsvc_send_time 2\n"};
        // More than the sockets between the two can hold.
        testutil::write_file(s.dir.file("etc/vmgr/big.htm"), std::string(64 << 20, 'x'));
        ASSERT_TRUE(s.up()) << s.log();
        ASSERT_TRUE(m.up()) << testutil::read_file(m.outfile);
        Client holder;
        ASSERT_TRUE(holder.open(m.port));
        int rcv = 1;  // the holder's receive buffer as small as it gets
        setsockopt(holder.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        holder.send(c.request);
        std::atomic<bool> done{false};
        std::thread drip([&] {
            while (c.drips && !done) {
                holder.send("x");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (testutil::read_file(m.outfile).find(c.started) == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(testutil::read_file(m.outfile).find(c.started), std::string::npos)
            << c.why << "\n" << testutil::read_file(m.outfile);
        // The other operator waits as long as it takes, up to a generous deadline.
        Client other;
        ASSERT_TRUE(other.open(m.port));
        timeval tv{30, 0};
        setsockopt(other.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        other.send("GET / HTTP/1.0\r\nAuthorization: Basic " + std::string(kAdmin) + "\r\n\r\n");
        EXPECT_EQ(other.line(), "HTTP/1.0 200 OK\r\n") << c.why;
        done = true;
        drip.join();
    }
}

// The remote manager's login proof, as the service computes it: MD5 of the
// token, ':' and the control password, its first three bytes.
int proof(int token, const std::string &pass) {
    std::string text = std::to_string(token) + ":" + pass;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    uint8_t d[MD5_DIGEST_LENGTH];
    MD5Final(d, &ctx);
    return (d[0] << 16) | (d[1] << 8) | d[2];
}

TEST_F(VmgrE2E, RemoteManagerChannelSharesThePortWithHttp) {
    s.put("control.conf", "# rules\n.\n");
    Client c;
    ASSERT_TRUE(c.open(m.port));
    c.send("xvopal remote\r\n");
    std::string token = c.line();
    ASSERT_EQ(token.rfind("token ", 0), 0u) << token;
    EXPECT_EQ(c.ask("get control.conf 0"), "-err not authorized\r\n");
    std::string pass = testutil::read_file(s.dir.file("work/vopalctl.pass"));
    pass = pass.substr(0, pass.find_first_of("\r\n"));
    EXPECT_EQ(c.ask("login " + std::to_string(proof(atoi(token.c_str() + 6), pass))),
              "+ok password correct\r\n");
    std::string ok = c.ask("get control.conf 0");
    EXPECT_EQ(ok.rfind("+ok ", 0), 0u) << ok;
    EXPECT_EQ(c.block(), "# rules\r\n..\r\n.\r\n");
    std::string a =
        m.http("GET / HTTP/1.0\r\nAuthorization: Basic " + std::string(kAdmin) + "\r\n\r\n");
    EXPECT_EQ(a.rfind("HTTP/1.0 200 OK", 0), 0u) << "HTTP is served beside the open channel";
    c.send("quit\r\n");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(VmgrGrpEdit, SiteSavesItsGroupPatterns) {
    testutil::TempDir d;
    testutil::write_file(d.file("setfeed.ini"),
                         "newsfeeds ./newsfeeds.conf\nsite down.example s3cret\n");
    testutil::write_file(d.file("newsfeeds.conf"),
                         "site me\n\tgroups *\nsite down.example\n\tgroups ./down.grp\n");
    testutil::write_file(d.file("down.grp"), "*\n");
    auto post = [&](const std::string &form) {
        return e2e::run_prog({GRPEDITCGI_BIN},
                             e2e::env_with({"REQUEST_METHOD=POST", "QUERY_STRING=cmd=getinfo",
                                            "SCRIPT_NAME=grpedit",
                                            "CONTENT_LENGTH=" + std::to_string(form.size())}),
                             d.path, form);
    };
    // The save comes from the page a login shows, with its token.
    std::string page = post("site=down.example&pass=s3cret&action=Enter").text;
    const std::string key = "name=\"token\" value=\"";
    size_t at = page.find(key);
    ASSERT_NE(at, std::string::npos) << page;
    at += key.size();
    std::string token = page.substr(at, page.find('"', at) - at);
    e2e::Proc p = post("site=down.example&token=" + token + "&action=Save&data=comp.*%0D%0A%21comp.test");
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.text.find("Information has been saved."), std::string::npos) << p.text;
    EXPECT_EQ(testutil::read_file(d.file("down.grp")), "comp.*\n!comp.test");
    e2e::Proc wrong =
        e2e::run_prog({GRPEDITCGI_BIN},
                      e2e::env_with({"REQUEST_METHOD=POST", "QUERY_STRING=cmd=getinfo",
                                     "SCRIPT_NAME=grpedit", "CONTENT_LENGTH=40"}),
                      d.path, "site=down.example&pass=nope&action=Save");
    EXPECT_NE(wrong.text.find("Incorrect Password"), std::string::npos);
    EXPECT_EQ(testutil::read_file(d.file("down.grp")), "comp.*\n!comp.test");
}

}  // namespace
#endif
