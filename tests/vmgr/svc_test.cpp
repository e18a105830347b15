// Tests of vmgrsvc's HTTP side: one request at a time through web_request
// on a socketpair, in a configuration directory with stand-in CGI programs
// that print their environment and input.
#include "vmgr/svc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/vmgr/vmgr_fixture.h"
#include "vmgr/mgrproto.h"
#include "vmgr/tcplib.h"

using namespace vmgr;

namespace {

using vmgrtest::MgrDir;

// A CGI stand-in: its environment on one line, then its input.
const char kEchoCgi[] =
    "#!/bin/sh\n"
    "printf 'Content-type: text/plain\\n\\n'\n"
    "echo \"S=$SCRIPT_NAME Q=$QUERY_STRING P=$PATH_INFO A=$XUSER_ACCESS W=$XUSER_WILD "
    "M=$REQUEST_METHOD U=$REMOTE_USER T=$XUSER_TOKEN\"\n"
    "cat\n";

struct Svc {
    MgrDir m;
    Svc() {
        m.put("users.dat", "admin:secret:full:comp.*:Admin:\nnobody:pw:none:*::\n");
        EXPECT_EQ(chdir(m.etc("").c_str()), 0);
        // Both names get the same echo program, so a test can ask for either one and read the
        // environment it was given.
        cgi("vmgr/vmgrcgi.cgi", kEchoCgi);
        cgi("vmgr/vmgrcgi.exe", kEchoCgi);
    }
    void cgi(const std::string &name, const std::string &text) {
        m.put(name, text);
        // A script is started through its #! line only when its file has the execute bit, so
        // writing the text alone would not be enough.
        chmod(m.etc(name).c_str(), 0755);
    }
    // Sends the request (and shuts the sending side when cut), serves it and
    // returns the whole answer.
    std::string ask(const std::string &request, bool cut = false) {
        // Everything runs in one thread: the request is written in full before web_request starts,
        // and the answer is read only after it returns. Both therefore have to fit into the socket
        // buffers; a test with a very large request or page would block here.
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        vmgrtest::FakeNntp::send_all(sv[0], request);
        // Shutting only the sending side gives the service an end of input while the answer can
        // still come back on the same socket.
        if (cut) shutdown(sv[0], SHUT_WR);
        web_request(sv[1], "127.0.0.1");
        // Must come before the reads: recv returns 0 only when the other end is closed, so with
        // sv[1] still open the loop below would wait forever.
        close(sv[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        close(sv[0]);
        return out;
    }
    // The stated length is computed from body, so requests built here are consistent; tests of a
    // wrong or cut length write their request by hand.
    static std::string post(const std::string &path, const std::string &body,
                            const char *cred = "YWRtaW46c2VjcmV0") {
        return "POST " + path + " HTTP/1.0\r\nAuthorization: Basic " + cred +
               "\r\nContent-type: application/x-www-form-urlencoded\r\nContent-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The token the service gives the login of cred, as the CGI sees it.
    std::string token(const char *cred = "YWRtaW46c2VjcmV0") {
        std::string a = ask(get("/", cred));
        size_t t = a.find(" T=");
        return t == std::string::npos ? "<none>" : a.substr(t + 3, a.find('\n', t) - t - 3);
    }
    static std::string get(const std::string &path, const char *cred = "YWRtaW46c2VjcmV0") {
        std::string r = "GET " + path + " HTTP/1.0\r\n";
        // A null cred leaves the Authorization line out altogether, which is how the tests make a
        // first, unauthenticated request.
        if (cred) r += std::string("Authorization: Basic ") + cred + "\r\n";
        return r + "\r\n";
    }
};

// The first empty line ends the header, so later ones stay part of the body. An answer without one
// counts as having an empty body.
std::string body_of(const std::string &answer) {
    size_t s = answer.find("\r\n\r\n");
    return s == std::string::npos ? "" : answer.substr(s + 4);
}

// 16 is the length of "Content-length: ", and atoi stops at the carriage return after the digits.
// The -1 for a missing header can equal no body size, so the comparisons with body_of fail instead
// of passing on an empty answer.
int content_length(const std::string &answer) {
    size_t p = answer.find("Content-length: ");
    return p == std::string::npos ? -1 : atoi(answer.c_str() + p + 16);
}

TEST(SvcAuth, ChallengeCarriesTheRealmAndACountedPage) {
    Svc s;
    std::string a = s.ask(Svc::get("/", nullptr));
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // file uses this form for its checks of the status line.
    EXPECT_EQ(a.rfind("HTTP/1.0 401 Unauthorized\r\nServer: VManager\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("WWW-Authenticate: Basic realm=\"vopal."), std::string::npos);
    EXPECT_NE(a.find(".0\"\r\n"), std::string::npos);
    EXPECT_EQ(content_length(a), static_cast<int>(body_of(a).size()));
    EXPECT_NE(a.find("Welcome to VOPAL Manager CGI"), std::string::npos);
    // The file is put in place after the first request, so the second one also shows that
    // reject.htm is picked up while the service is running.
    s.m.put("vmgr/reject.htm", "<p>go away</p>\n");
    a = s.ask(Svc::get("/", "YWRtaW46d3Jvbmc="));  // admin:wrong
    EXPECT_EQ(body_of(a), "<p>go away</p>\n");
}

TEST(SvcAuth, AccessNoneIsRefusedThoughThePasswordIsRight) {
    Svc s;
    std::string a = s.ask(Svc::get("/", "bm9ib2R5OnB3"));  // nobody:pw
    EXPECT_EQ(a.rfind("HTTP/1.0 401", 0), 0u) << a;
}

TEST(SvcAuth, LoopAndBreakinPagesYetTheRightPasswordPasses) {
    Svc s;
    bool loop = false, breakin = false;
    // The test does not fix the attempt at which each page appears, only that both appear
    // somewhere within 30 wrong passwords in a row.
    for (int i = 0; i < 30; i++) {
        std::string a = s.ask(Svc::get("/", "YWRtaW46d3Jvbmc="));
        loop = loop || a.find("Authentication loop detected") != std::string::npos;
        breakin = breakin || a.find("Breakin detection") != std::string::npos;
    }
    EXPECT_TRUE(loop);
    ASSERT_TRUE(breakin);
    std::string a = s.ask(Svc::get("/vmgr/vmgrcgi.cgi"));
    EXPECT_EQ(a.rfind("HTTP/1.0 200 OK", 0), 0u) << a;
    a = s.ask(Svc::get("/", nullptr));
    EXPECT_EQ(a.rfind("HTTP/1.0 401", 0), 0u) << "the counters were reset: " << a;
}

// The table pairs files that exist with requests that must fail all the same: vmgr/users.dat is
// really there and still gives 404. The upper-case .GIF shows that the type does not depend on the
// case of the ending. The length is checked on the 404 pages too.
TEST(SvcFiles, OnlyFilesOfVmgrAreServed) {
    Svc s;
    s.m.put("vmgr/page.htm", "<p>hi</p>");
    s.m.put("vmgr/pic.GIF", "GIF89a");
    s.m.put("vmgr/users.dat", "copy");
    struct Case {
        const char *path, *status, *type;
    } cases[] = {
        {"/vmgr/page.htm", "HTTP/1.0 200 OK", "text/html"},
        {"/vmgr/pic.GIF", "HTTP/1.0 200 OK", "image/gif"},
        {"/users.dat", "HTTP/1.0 404", "text/html"},
        {"/vmgr/users.dat", "HTTP/1.0 404", "text/html"},
        {"/etc/passwd", "HTTP/1.0 404", "text/html"},
        {"/vmgr/missing.htm", "HTTP/1.0 404", "text/html"},
    };
    for (const Case &c : cases) {
        std::string a = s.ask(Svc::get(c.path));
        EXPECT_EQ(a.rfind(c.status, 0), 0u) << c.path << "\n" << a;
        EXPECT_NE(a.find(std::string("Content-type: ") + c.type), std::string::npos) << c.path;
        EXPECT_EQ(content_length(a), static_cast<int>(body_of(a).size())) << c.path;
    }
    EXPECT_EQ(body_of(s.ask(Svc::get("/vmgr/page.htm"))), "<p>hi</p>");
    EXPECT_EQ(body_of(s.ask(Svc::get("/vmgr/<b>.htm"))), "Cannot find file (vmgr/&lt;b&gt;.htm)\n")
        << "the requested name is shown escaped";
}

// Only a part of the echoed line is compared, so each case names just the fields it is about. No
// x.cgi exists, so the echo in the ".." case comes from another program, with the requested path
// kept in SCRIPT_NAME. For path info, PATH_INFO holds the whole path and not only "/extra".
TEST(SvcCgi, EnvironmentOfTheRun) {
    Svc s;
    struct Case {
        const char *why, *path, *want;
    } cases[] = {
        {"the default CGI", "/", "S=/ Q= P= A=full W=comp.* M=GET U=admin"},
        {"a path with ..", "/vmgr/../x.cgi?y=1", "S=/vmgr/../x.cgi Q=y=1"},
        {"path info", "/vmgr/vmgrcgi.exe/extra?x=1",
         "S=/vmgr/vmgrcgi.exe Q=x=1 P=/vmgr/vmgrcgi.exe/extra"},
    };
    for (const Case &c : cases) {
        std::string a = s.ask(Svc::get(c.path));
        EXPECT_NE(a.find(c.want), std::string::npos) << c.why << "\n" << a;
    }
    std::string a = s.ask(Svc::get("/x/y.cgi"));
    EXPECT_EQ(a.rfind("HTTP/1.0 404", 0), 0u) << "CGIs outside vmgr/ never run";
}

// Each login gets a token of its own for the CGI, the same on every request
// of the login and a new one after its logoff.
TEST(SvcCgi, EachLoginHasItsToken) {
    Svc s;
    s.m.put("vmgr/logoff.htm", "bye");
    auto token = [&] { return s.token(); };
    std::string first = token();
    EXPECT_EQ(first.size(), 32u) << first;
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_EQ(token(), first) << "the same login keeps its token";
    s.ask(Svc::post("/vmgr/logoff.cgi", "vtoken=" + first));
    s.ask(Svc::get("/"));  // challenged once after the logoff
    std::string second = token();
    EXPECT_EQ(second.size(), 32u) << second;
    EXPECT_NE(second, first) << "a new login, a new token";
}

TEST(SvcCgi, OutputGetsAContentLengthOverItsBody) {
    Svc s;
    // The program ends its header with bare line feeds, yet the answer must carry CRLF and a
    // length that counts only the 3 bytes of "abc".
    s.cgi("vmgr/abc.cgi", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\nabc'\n");
    std::string a = s.ask(Svc::get("/vmgr/abc.cgi"));
    EXPECT_NE(a.find("\r\nContent-type: text/html\r\nContent-length: 3\r\n\r\nabc"),
              std::string::npos)
        << a;
    s.cgi("vmgr/silent.cgi", "#!/bin/sh\nexit 0\n");
    a = s.ask(Svc::get("/vmgr/silent.cgi"));
    EXPECT_NE(a.find("CGI did not respond correctly"), std::string::npos) << a;
}

TEST(SvcCgi, PostBodyReachesTheProgram) {
    Svc s;
    // The stated 11 bytes are exactly "cmd_menu=on"; the CRLF after them makes 13 sent. The echo
    // ends with its input, so the last 12 characters of the answer are the line feed of the
    // environment line and those 11 bytes.
    std::string req =
        "POST /vmgr/vmgrcgi.cgi HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"
        "Content-type: application/x-www-form-urlencoded\r\nContent-length: 11\r\n\r\n"
        "cmd_menu=on\r\n";
    std::string a = s.ask(req);
    EXPECT_NE(a.find("M=POST"), std::string::npos) << a;
    EXPECT_EQ(a.substr(a.size() - 12), "\ncmd_menu=on") << "the line end after it is dropped";
}

TEST(SvcCgi, CutPostGetsNoAnswerAndDoesNotHang) {
    Svc s;
    // 100 bytes are promised and 5 are sent. The cut tells the service that the other 95 will not
    // come; without it, it could go on waiting for them.
    std::string req =
        "POST /vmgr/vmgrcgi.cgi HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"
        "Content-length: 100\r\n\r\nshort";
    EXPECT_EQ(s.ask(req, true), "");
}

TEST(SvcCgi, ABodyPastTheBoundIsRefusedWithAPage) {
    Svc s;
    // The number does not fit in 32 bits, and the page must still show it unchanged. Only one body
    // byte is sent and the sending side stays open, so the refusal has to come from the header,
    // without waiting for the body.
    std::string a = s.ask(
        "POST /vmgr/vmgrcgi.cgi HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"
        "Content-length: 99999999999\r\n\r\nx");
    EXPECT_EQ(a.rfind("HTTP/1.0 413 ", 0), 0u) << a;
    EXPECT_NE(body_of(a).find("Refused a request of 99999999999 bytes"), std::string::npos) << a;
    EXPECT_EQ(content_length(a), static_cast<int>(body_of(a).size()));
}

TEST(SvcCgi, LogoffSendsItsPageAndTheNextRequestMeetsANewRealm) {
    Svc s;
    s.m.put("vmgr/logoff.htm", "bye");
    // The token is fetched before the logoff is sent, while the login still holds. The first
    // challenge of a run ends its realm in .0; after this logoff it ends in .1, and a browser
    // treats a changed realm as a new one to ask a password for.
    std::string a = s.ask(Svc::post("/vmgr/logoff.cgi", "vtoken=" + s.token()));
    EXPECT_EQ(body_of(a), "bye") << a;
    a = s.ask(Svc::get("/"));
    EXPECT_EQ(a.rfind("HTTP/1.0 401", 0), 0u) << a;
    EXPECT_NE(a.find(".1\"\r\n"), std::string::npos) << "realm number one higher";
}

// A logoff ends the login of the user who sent it, and only with that
// login's token in its form: a page of another site, which the browser
// sends with the login, ends nothing.
TEST(SvcCgi, ALogoffEndsOnlyItsOwnLoginAndOnlyWithItsToken) {
    const char *other = "b3RoZXI6cHc=";  // other:pw
    struct Case {
        const char *why;
        bool ends;
    };
    const Case cases[] = {
        {"with the login's token", true},        {"without a token", false},
        {"with another login's token", false},   {"with the token in the query", false},
        {"with a made-up token", false},
    };
    // Each round writes its own users.dat and fetches both tokens afresh, because the first case
    // ends admin's login and a token kept from before it would be stale.
    for (const Case &c : cases) {
        Svc s;
        s.m.put("users.dat", "admin:secret:full:*:Admin:\nother:pw:status:*::\n");
        s.m.put("vmgr/logoff.htm", "bye");
        std::string mine = s.token(), theirs = s.token(other);
        ASSERT_EQ(mine.size(), 32u);
        std::string why = c.why, path = "/vmgr/logoff.cgi", body;
        if (why == "with the login's token") body = "logoff=Log+off&vtoken=" + mine;
        if (why == "with another login's token") body = "vtoken=" + theirs;
        if (why == "with the token in the query") path += "?vtoken=" + mine;
        // Right in length but never handed out, so the refusal cannot come from the length alone.
        if (why == "with a made-up token") body = "vtoken=" + std::string(32, '0');
        std::string a = s.ask(Svc::post(path, body));
        if (c.ends)
            EXPECT_EQ(body_of(a), "bye") << c.why << "\n" << a;
        else
            EXPECT_NE(a.find("Refused a logoff that did not come from a manager page of this "
                             "login, so the login goes on"),
                      std::string::npos)
                << c.why << "\n" << a;
        EXPECT_EQ(s.ask(Svc::get("/", other)).rfind("HTTP/1.0 200 OK", 0), 0u)
            << c.why << ": another user's login goes on";
        EXPECT_EQ(s.token(other), theirs) << c.why;
        std::string next = s.ask(Svc::get("/"));
        EXPECT_EQ(next.rfind(c.ends ? "HTTP/1.0 401" : "HTTP/1.0 200 OK", 0), 0u)
            << c.why << "\n" << next;
        EXPECT_EQ(s.token() != mine, c.ends) << c.why << ": a new login, a new token";
    }
}

TEST(SvcDate, Rfc850FormWithATwoDigitYear) {
    // 1797811200 is 20808 whole days after the epoch. 20808 leaves 4 when divided by 7, and four
    // days after a Thursday is a Monday. The second check shows that a one-digit day gets no
    // leading zero.
    EXPECT_STREQ(lib_web_date(1797811200), "Monday, 21-Dec-26 00:00:00 GMT");
    EXPECT_STREQ(lib_web_date(0), "Thursday, 1-Jan-70 00:00:00 GMT");
}

}  // namespace

namespace {

TEST(SvcAuth, RemovedUserIsRefusedAtTheNextRequest) {
    Svc s;
    // The pair has to pass once before users.dat changes; otherwise the refusal below would say
    // nothing about a login already accepted.
    ASSERT_EQ(s.ask(Svc::get("/vmgr/vmgrcgi.cgi")).rfind("HTTP/1.0 200", 0), 0u);
    s.m.put("users.dat", "other:x:full:*::\n");
    EXPECT_EQ(s.ask(Svc::get("/vmgr/vmgrcgi.cgi")).rfind("HTTP/1.0 401", 0), 0u)
        << "the passed pair is looked up again once users.dat changed";
}

}  // namespace

namespace {

TEST(SvcAccess, OnlyThisHostUnlessTheSettingWidensIt) {
    struct Case {
        const char *why, *setting, *ip;
        int want;
    };
    const Case cases[] = {
        {"default: this host", "", "127.0.0.1", 1},
        {"default: no other", "", "10.0.0.1", 0},
        {"widened", "vmgrsvc_access 10.0.0.*\n", "10.0.0.1", 1},
        {"widened: this host still", "vmgrsvc_access 10.0.0.*\n", "127.0.0.1", 1},
        {"widened: not beyond it", "vmgrsvc_access 10.0.0.*\n", "10.0.1.1", 0},
    };
    for (const Case &c : cases) {
        MgrDir m(c.setting);
        // MgrDir only writes and loads the settings file; this call makes the service take
        // vmgrsvc_access from it, so it must follow in every round.
        svc_settings();
        EXPECT_EQ(svc_admits(c.ip), c.want) << c.why;
    }
}

// One connection to a listening socket of 127.0.0.1, served by new_request.
std::string through_listener(const std::string &request) {
    // Port 0 lets the system pick a free port, which getsockname then reads back. The connection
    // is completed by the listen queue, so connect and the send work before new_request accepts,
    // all in one thread.
    int l = tcp_listen(0, "127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    vmgrtest::FakeNntp::send_all(c, request);
    new_request(l);
    // A connection that stays open after its answer would block the loop for good; after 2 seconds
    // without data recv fails and what has arrived is returned.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(c, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    close(c);
    close(l);
    return out;
}

// The clock is a plain function pointer and can carry no state, so the time is kept here. The test
// sets it before installing fake_clock and moves it by hand.
time_t fake_now;
time_t fake_clock() { return fake_now; }

TEST(SvcAccess, AReportedClientLosesTheLineProtocolForTenMinutesButNotThePages) {
    Svc s;
    svc_settings();
    fake_now = 1000000;
    mgr_setclock(fake_clock);
    testutil::write_file(s.m.dir.file("work/vopalctl.pass"), "ctl pass\n");
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    ASSERT_EQ(mgr_new(sv[1], "127.0.0.1"), 1);
    vmgrtest::FakeNntp::send_all(sv[0], "login 1\r\n");
    mgr_read(1);
    char buf[200] = "";
    recv(sv[0], buf, sizeof buf - 1, 0);  // token and the wrong-login reply with the decoy
    std::string got = buf;
    // 19 is the length of "password incorrect ", so atoi below starts at the first digit of the
    // decoy. buf was zeroed and read one byte short, so it ends in a null and can become a string.
    size_t at = got.find("password incorrect ");
    ASSERT_NE(at, std::string::npos) << got;
    vmgrtest::FakeNntp::send_all(sv[0], "login " + std::to_string(atoi(got.c_str() + at + 19)) + "\r\n");
    mgr_read(1);
    close(sv[0]);
    ASSERT_TRUE(mgr_refused("127.0.0.1"));

    EXPECT_EQ(through_listener(Svc::get("/vmgr/vmgrcgi.cgi")).rfind("HTTP/1.0 200 OK\r\n", 0), 0u)
        << "the pages are served to the reported address";
    EXPECT_EQ(through_listener("xvopal 1\r\n"), "") << "no token for a manager channel";
    fake_now += 599;
    EXPECT_TRUE(mgr_refused("127.0.0.1"));
    fake_now += 1;
    EXPECT_FALSE(mgr_refused("127.0.0.1")) << "the block is over after 10 minutes";
    EXPECT_EQ(through_listener("xvopal 1\r\n").rfind("token ", 0), 0u);
}

}  // namespace
