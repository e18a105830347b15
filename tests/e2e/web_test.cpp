// End-to-end tests of the web reader: the built vopalweb runs as a CGI
// program, with the environment a web server gives it, against the built
// server on 127.0.0.1 holding fixture articles: the group list page, an item
// listing, an article page, a post that reaches the server, and logins.
#if defined(VOPAL_BIN) && defined(VOPALWEB_BIN)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vopal_fixture.h"

namespace {

using e2e::Client;

// Written to work/active.dat before the server starts, so both groups exist when the first client
// connects. The item numbers the tests expect (2 and 3 for the fixtures, 4 for the next post)
// build on the local.test line.
const char kGroups[] =
    "VOPAL V4.0\n"
    "local.test 0 1 y c 0 0 0 0 0 0 1 0 0\n"
    "local.other 0 1 y c 0 0 0 0 0 0 2 0 0\n";

// The article files have to end with a line break, because setup() appends the closing dot
// directly to this text.
std::string fixture(const char *name) { return testutil::read_file(std::string(VOPAL_TEST_DATA) + "/web/" + name); }

// A server with two groups and the two fixture articles in local.test (the
// server numbers them 2 and 3); the reader's directory with its settings file.
struct WebSite {
    e2e::Server s;
    testutil::TempDir cgi;
    bool ok = false;
    std::string why;  // what went wrong in the set-up, with the server's log

    // With users, the server also takes logins from them (users.dat).
    explicit WebSite(const std::string &users = "") {
        // Both files have to be in place before setup() starts the server. With no users neither
        // is written, and the server runs with the settings the fixture gives it.
        if (!users.empty()) {
            s.put("users.dat", users);
            s.put("access.conf", "127.0.0.1:rp:$lookup$::*\n127.0.0.1:rp:::*\n");
        }
        ok = setup();
    }
    // Starts the server, posts the fixtures and then writes the reader's files, stopping at the
    // first step that fails. The outcome is kept in ok because ASSERT macros cannot be used in a
    // constructor; each test therefore begins with ASSERT_TRUE(w.ok).
    bool setup() {
        testutil::write_file(s.dir.file("work/active.dat"), kGroups);
        if (!s.up()) return failed("no server");
        Client c;
        if (!c.open(s.port)) return failed("no connection");
        if (std::string l = c.line(); l.rfind("200", 0) != 0) return failed("greeting " + l);
        // One connection posts the articles in turn, so the order of this list decides the
        // numbers: article1.txt becomes item 2 and article2.txt, its reply, item 3.
        for (const char *a : {"article1.txt", "article2.txt"}) {
            if (std::string l = c.ask("POST"); l.rfind("340", 0) != 0) return failed("POST " + l);
            // A dot alone on a line ends the article in NNTP; only then does the server send its
            // 240 answer, which the next line reads.
            c.send(fixture(a) + ".\r\n");
            if (std::string l = c.line(); l.rfind("240", 0) != 0) return failed(std::string(a) + " " + l);
        }
        // The reader's workarea. Tests look in here for stray uploads, spool files, login profiles
        // and hacker.log.
        mkdir(cgi.file("work").c_str(), 0700);
        // Has to come after s.up(), since the settings name the port the server runs on.
        ini("");
        return true;
    }
    // Records the reason with the server's log and returns false, so that setup() can fail in a
    // single return statement.
    bool failed(const std::string &what) {
        why = what + "\n" + s.log();
        return false;
    }
    // A member so that a test can point the reader at another template directory; the change takes
    // effect at the next ini() call. Its initialiser runs before the constructor's body, so
    // setup() already sees the value.
    std::string templates = VOPAL_WEB_TEMPLATES;
    // Replaces the whole file at every call, so extra lines from an earlier call are gone unless
    // passed again. Each extra line needs its own line break. The allow line is why local.test is
    // readable while alt.secret is refused in the tests below.
    void ini(const std::string &extra) const {
        testutil::write_file(cgi.file("news.ini"), "newshost 127.0.0.1:" + std::to_string(s.port) +
                                                       "\ntemplates " + templates + "\nworkarea " +
                                                       cgi.file("work") + "\nallow local.*\n" +
                                                       extra);
    }

    // The outcome of one run: the exit code, or 128 plus the signal number if the reader was
    // killed (signal 11 gives 139), and everything it wrote to standard output, headers included.
    struct Reply {
        int status = -1;
        std::string out;
    };
    // Runs the reader once with the CGI variables given (and the body on
    // standard input), in the reader's directory.
    Reply run(std::map<std::string, std::string> env, const std::string &body = "") const {
        // emplace leaves a key that is already there, so these are defaults and a caller's own
        // REMOTE_ADDR or SCRIPT_NAME wins.
        env.emplace("SCRIPT_NAME", "/cgi-bin/news.cgi");
        env.emplace("REMOTE_ADDR", "127.0.0.1");
        // The method follows from the body: an empty one makes a GET without CONTENT_LENGTH,
        // anything else a POST with its exact byte count.
        env.emplace("REQUEST_METHOD", body.empty() ? "GET" : "POST");
        if (!body.empty()) env.emplace("CONTENT_LENGTH", std::to_string(body.size()));
        // Every run uses the same two files, so runs on one WebSite have to follow each other.
        // Files rather than pipes also mean that a large body or page cannot block either side.
        std::string in = cgi.file("stdin"), outf = cgi.file("stdout");
        testutil::write_file(in, body);
        pid_t pid = fork();
        if (pid == 0) {
            // Drops the test process's own environment, so the reader sees just the variables in
            // env.
            clearenv();
            for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            // O_TRUNC matters: without it a shorter page would be followed by the tail of the
            // previous run's output.
            int i = open(in.c_str(), O_RDONLY), o = open(outf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(i, 0);
            dup2(o, 1);
            // _exit and not exit, since the child is a copy of the test process and must not run
            // its exit handlers or flush its buffers a second time. 126 tells a failed chdir from
            // a failed exec.
            if (chdir(cgi.path.c_str()) != 0) _exit(126);
            execl(VOPALWEB_BIN, VOPALWEB_BIN, static_cast<char *>(nullptr));
            // Reached only when execl fails, as a successful one does not return; the test then
            // sees status 127.
            _exit(127);
        }
        Reply r;
        int st = 0;
        // The output file is read only after the child has ended, so the page is complete by then.
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = testutil::read_file(outf);
        return r;
    }
    // Sets QUERY_STRING over any value in env and passes no body, so the request is a GET. Other
    // variables, such as a different REMOTE_ADDR, go through to run().
    Reply get(const std::string &query, std::map<std::string, std::string> env = {}) const {
        env["QUERY_STRING"] = query;
        return run(env);
    }
};

// An empty part is found in any text; the upload cases below use that where they expect no
// particular page.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The login's token as the page's forms carry it, "" when they carry none.
std::string token_of(const std::string &page) {
    // Finds the first token field of the page and takes what stands up to the closing quote, so a
    // page with several forms yields the token of the first one.
    const std::string key = "name=\"token\" value=\"";
    size_t at = page.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return page.substr(at, page.find('"', at) - at);
}

// A POP3 server on 127.0.0.1 that knows one user (joe, secret) and serves a
// fixed number of connections, one at a time.
struct Pop3 {
    // Filled in by listen_loopback() in the constructor; tests put it in pop_host.
    int port = -1;
    int listener = -1;
    std::thread th;
    // connections has to cover the logins a test makes: after that many the thread ends, and a
    // further login would get no greeting.
    explicit Pop3(int connections) {
        // Bound at once: a port picked free and bound later can be taken
        // meanwhile by another test, whose server the reader would then ask.
        listener = netutil::listen_loopback(&port);
        // The thread works on this object's listener, so it starts only once the socket is
        // listening, and the destructor joins it before the members go away.
        th = std::thread([this, connections] {
            for (int i = 0; i < connections; i++) serve_one();
        });
    }
    ~Pop3() {
        // Wakes the thread if it still waits in accept() because fewer logins came than planned.
        // close() alone need not do that, and join() would then wait for good.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        th.join();
    }
    // Plays one POP3 login in fixed steps: greeting, USER, PASS, QUIT. The two answers are
    // independent, so an unknown user gets -ERR and the dialogue still goes on to the password.
    void serve_one() {
        int fd = accept(listener, nullptr, nullptr);
        // accept() fails once the destructor has shut the listener down; the remaining rounds of
        // the thread's loop then end at once in the same way.
        if (fd < 0) return;
        // Five seconds at most for each receive, so a client that falls silent cannot hold up the
        // thread and the join in the destructor.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Client c;
        c.fd = fd;
        c.send("+OK pop ready\r\n");
        // line() keeps the line ending, hence the CR LF in the comparisons below.
        std::string user = c.line();
        c.send(user == "USER joe\r\n" ? "+OK\r\n" : "-ERR no such user\r\n");
        std::string pass = c.line();
        c.send(pass == "PASS secret\r\n" ? "+OK logged in\r\n" : "-ERR wrong password\r\n");
        // Waits for the client's last line, or its hang-up, before the function ends, so the
        // reader can take the PASS answer first.
        c.line();  // QUIT
    }
};

TEST(WebE2E, GroupListPage) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    auto r = w.get("");
    EXPECT_EQ(r.status, 0);
    // rfind(text, 0) == 0 tests for a prefix: the header has to be the very first output, with
    // nothing before it.
    EXPECT_EQ(r.out.rfind("Content-type: text/html; charset=UTF-8\n\n", 0), 0u) << r.out;
    // The count of 2 comes from the articles setup() posted. The utag in the link is empty because
    // nobody is logged in.
    EXPECT_TRUE(has(r.out, "<a href=\"/cgi-bin/news.cgi?cmd=xover&group=local.test&utag=\">local.test</a> (2 items)"))
        << r.out;
    EXPECT_TRUE(has(r.out, ">local.other</a>"));
}

// With auth_nntp the reader logs in to the server as the logged-in user;
// a reader who is not logged in still reads and posts as before.
TEST(WebE2E, AuthNntpLeavesAnonymousReadersReading) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    w.ini("auth_nntp true\n");
    auto r = w.get("cmd=xover&group=local.test");
    EXPECT_TRUE(has(r.out, "<h2>local.test</h2>")) << r.out;
    // run() is called without QUERY_STRING here: the command and its fields are in the body,
    // form-coded, so %40 stands for the @ of the address.
    auto p = w.run({{"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                   "cmd=post&group=local.test&from=anon%40example.com&subject=anonymous&message=m");
    EXPECT_TRUE(has(p.out, "Your article was posted")) << p.out;
}

TEST(WebE2E, ItemListing) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    auto r = w.get("cmd=xover&group=local.test");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "<h2>local.test</h2>")) << r.out;
    // The fixture's subject contains markup, so this shows both that the link names the right item
    // and that the subject is escaped. The EXPECT_FALSE below covers the same markup left
    // unescaped anywhere on the page.
    EXPECT_TRUE(has(r.out, "cmd=article&group=local.test&item=2&utag=\">First &lt;b&gt;bold&lt;/b&gt; post</a>")) << r.out;
    EXPECT_TRUE(has(r.out, "item=3&utag=\">Re: First &lt;b&gt;bold&lt;/b&gt; post</a>")) << r.out;
    EXPECT_FALSE(has(r.out, "<b>bold"));
    // alt.secret does not match the allow line local.* that ini() writes.
    auto refused = w.get("cmd=xover&group=alt.secret");
    EXPECT_TRUE(has(refused.out, "Sorry, you are not permitted access to (alt.secret)")) << refused.out;
}

TEST(WebE2E, ArticleDisplay) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    auto r = w.get("cmd=article&group=local.test&item=2");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Content-type: text/html; charset=UTF-8\n\n", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "<h2>First &lt;b&gt;bold&lt;/b&gt; post</h2>")) << r.out;
    EXPECT_TRUE(has(r.out, "From: Ann Example &lt;ann@example.com&gt;")) << r.out;
    EXPECT_TRUE(has(r.out, "Hello from Ann.")) << r.out;
    EXPECT_FALSE(has(r.out, "<script")) << r.out;
    EXPECT_TRUE(has(r.out, "<a href=\"http://www.example.com/page\">")) << r.out;
    auto refused = w.get("cmd=article&group=alt.secret&item=1");
    EXPECT_EQ(refused.out.rfind("Content-type: text/html; charset=UTF-8\n\nSorry, you are not permitted access to (alt.secret)", 0), 0u)
        << "the refusal comes after a header, though the article page writes its own\n" << refused.out;
    // The raw view hands out the article as it is, so it is served as plain text with nosniff,
    // which keeps a browser from treating its content as HTML.
    auto raw = w.get("cmd=raw&group=local.test&item=3");
    EXPECT_EQ(raw.out.rfind("Content-type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n\n", 0), 0u) << raw.out;
    // Item 3 is the reply; its References header names the message ID of item 2, on which the
    // thread and follow-up tests rely.
    EXPECT_TRUE(has(raw.out, "References: <web-one@test.example>")) << raw.out;
}

TEST(WebE2E, PostReachesTheServer) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    // The fields carry three awkward values: a subject that decodes to two lines, the second
    // looking like a Newsgroups header; a message with a lone dot as its second line; and a utag
    // of alice although nobody is logged in.
    auto r = w.run({{"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                   "cmd=post&group=local.test&from=carol%40example.com&from_name=Carol&utag=alice+x"
                   "&subject=Web+post%0D%0ANewsgroups%3A+local.other&message=Line+one%0D%0A.%0D%0ALine+three");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Your article was posted")) << r.out;
    EXPECT_TRUE(has(r.out, "240")) << r.out;
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    // The GROUP answer gives count, first and last: 3 articles, 2 to 4. Its first 12 characters
    // end with the "lo" of the group's name. The two fixtures make up the rest, so the post is
    // item 4.
    EXPECT_EQ(c.ask("GROUP local.test").substr(0, 12), "211 3 2 4 lo");
    ASSERT_EQ(c.ask("ARTICLE 4").substr(0, 3), "220");
    std::string art = c.block();
    EXPECT_TRUE(has(art, "From: \"Carol\" <carol@example.com>\r\n")) << art;
    EXPECT_TRUE(has(art, "Subject: Web post\r\n")) << "a value holding CR LF is cut, not a second header";
    EXPECT_TRUE(has(art, "Newsgroups: local.test\r\n")) << art;
    EXPECT_TRUE(has(art, "\r\nLine one\r\n..\r\nLine three\r\n")) << "the lone dot arrives dot-stuffed";
    EXPECT_TRUE(has(art, "X-User-Info: 127.0.0.1     \r\n")) << "a post without a login names no user\n" << art;
    // The name in an unproven utag must not get into the article, in whatever header.
    EXPECT_FALSE(has(art, "alice")) << art;
}

TEST(WebE2E, PostNamingAForbiddenGroupIsRefused) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    // group names a permitted group while newsgroups names a forbidden one, so checking group
    // alone would let the post through.
    auto r = w.run({{"CONTENT_TYPE", "application/x-www-form-urlencoded"}},
                   "cmd=post&group=local.test&newsgroups=alt.secret&from=c%40example.com&subject=s&message=m");
    EXPECT_TRUE(has(r.out, "Sorry, posting not allowed to group alt.secret")) << r.out;
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    // Still the two fixtures, 2 to 3. Asking the server directly shows that the refusal was more
    // than a message on the page.
    EXPECT_EQ(c.ask("GROUP local.test").substr(0, 12), "211 2 2 3 lo") << "nothing was posted";
}

TEST(WebE2E, UploadIsPostedAsABase64Part) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    std::string data;
    // As 7 and 256 have no common factor, i * 7 runs through every byte value in 256 steps. The
    // upload therefore contains NUL, CR, LF and other bytes that text handling could spoil.
    for (int i = 0; i < 3000; i++) data += static_cast<char>(i * 7);
    std::string body = "--BND\r\nContent-Disposition: form-data; name=\"cmd\"\r\n\r\npost\r\n"
                       "--BND\r\nContent-Disposition: form-data; name=\"group\"\r\n\r\nlocal.test\r\n"
                       "--BND\r\nContent-Disposition: form-data; name=\"from\"\r\n\r\nd@example.com\r\n"
                       "--BND\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nA file\r\n"
                       "--BND\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nSee the file.\r\n"
                       "--BND\r\nContent-Disposition: form-data; name=\"attach\"; filename=\"x/data.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--BND--\r\n";
    auto r = w.run({{"CONTENT_TYPE", "multipart/form-data; boundary=BND"}}, body);
    EXPECT_TRUE(has(r.out, "Your article was posted")) << r.out;
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    c.ask("GROUP local.test");
    ASSERT_EQ(c.ask("ARTICLE 4").substr(0, 3), "220");
    std::string art = c.block();
    EXPECT_TRUE(has(art, "Content-Type: multipart/mixed;\r\n\tboundary=\"-=_")) << art;
    // The form sent x/data.bin; only the last part of the path may appear in the article.
    EXPECT_TRUE(has(art, "Content-Disposition: attachment; filename=\"data.bin\"\r\n")) << art;
    EXPECT_TRUE(has(art, "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"))
        << "no folder of the sender's machine\n"
        << art;
    EXPECT_TRUE(has(art, "\r\nSee the file.\r\n")) << art;
    // The base64 lines, 60 characters each but the last, decode to the upload.
    size_t at = art.find("\r\n\r\n", art.find("filename=")) + 4;
    std::string b64;
    // Goes line by line until an empty line, where the line end is found at the start position
    // itself (e == at).
    for (size_t e; (e = art.find("\r\n", at)) != std::string::npos && e > at; at = e + 2) {
        std::string line = art.substr(at, e - at);
        // 4000 characters make 66 lines of 60 and one of 40. A short line is accepted only if a
        // blank line follows it directly.
        if (line.size() != 60) {
            EXPECT_EQ(art.substr(e + 2, 2), "\r\n") << "only the last line is short";
        }
        b64 += line;
    }
    // Base64 turns 3 bytes into 4 characters: 3000 / 3 * 4 = 4000, with no padding.
    EXPECT_EQ(b64.size(), 4000u);
    EXPECT_FALSE(has(testutil::read_file(w.cgi.file("news.log")), "problem"));
}

// An upload that no post takes is removed when its request ends, whatever
// the command and however it ends; one above upload_max is refused at once
// with a clear page, and nothing is posted.
TEST(WebE2E, UploadsDoNotStayBehind) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    // The cases below sit around this limit: 3000 bytes pass it and 4001 is one byte too many.
    w.ini("upload_max 4000\n");
    // Builds a multipart body from fields written like a query, followed by a file part of size
    // bytes. Values are copied as they stand, without percent decoding. For "x=1" no & is found,
    // so the whole text is one field and the loop ends after it.
    auto body = [](const std::string &fields, size_t size) {
        std::string b;
        for (size_t at = 0; at < fields.size();) {
            size_t amp = fields.find('&', at);
            std::string f = fields.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            at = amp == std::string::npos ? fields.size() : amp + 1;
            size_t eq = f.find('=');
            b += "--BND\r\nContent-Disposition: form-data; name=\"" + f.substr(0, eq) + "\"\r\n\r\n" +
                 f.substr(eq + 1) + "\r\n";
        }
        return b + "--BND\r\nContent-Disposition: form-data; name=\"attach\"; filename=\"a.bin\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n" + std::string(size, 'z') + "\r\n--BND--\r\n";
    };
    // One request that must leave no upload behind: what it shows, its form fields, the size of
    // its file and a text its page must contain. An empty page text asks for nothing.
    struct Case {
        const char *why, *fields;
        size_t size;
        const char *page;
    };
    const Case cases[] = {
        {"a login that fails", "cmd=login&user=nobody&pass=x&loginid=3", 3000, "<h2>Login</h2>"},
        {"no command", "x=1", 3000, ""},
        {"a post to a group allow refuses", "cmd=post&group=alt.secret&from=a@b.example&subject=s&message=m", 3000,
         "Sorry, posting not allowed to group alt.secret"},
        {"a post without a subject", "cmd=post&group=local.test&from=a@b.example&message=m", 3000, ""},
        {"an upload above upload_max", "cmd=post&group=local.test&from=a@b.example&subject=s&message=m", 4001,
         "Sorry, the file sent is larger than this reader takes (4000 bytes at most)"},
    };
    // The cases share one workarea, and the check for leftovers runs after each of them, so a
    // stray file is reported with the case that caused it.
    for (const Case &c : cases) {
        auto r = w.run({{"CONTENT_TYPE", "multipart/form-data; boundary=BND"}}, body(c.fields, c.size));
        EXPECT_EQ(r.status, 0) << c.why;
        EXPECT_TRUE(has(r.out, c.page)) << c.why << "\n" << r.out;
        std::string left;
        // Only names starting with "at" or "te" count as leftovers here; other files in the
        // workarea are left out of the check.
        for (auto &e : std::filesystem::directory_iterator(w.cgi.file("work")))
            if (e.path().filename().string().rfind("at", 0) == 0 || e.path().filename().string().rfind("te", 0) == 0)
                left += e.path().filename().string() + " ";
        EXPECT_EQ(left, "") << c.why;
    }
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    EXPECT_EQ(c.ask("GROUP local.test").substr(0, 12), "211 2 2 3 lo") << "nothing was posted";
}

TEST(WebE2E, FollowUpFormQuotesTheArticle) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    auto r = w.get("cmd=follow&group=local.test&item=2");
    // The subject lands inside an attribute value, so the markup in it has to be escaped there
    // too.
    EXPECT_TRUE(has(r.out, "name=\"subject\" value=\"Re: First &lt;b&gt;bold&lt;/b&gt; post\"")) << r.out;
    // The quoted text sits in the form as HTML, so the quote mark before each line is &gt;. The
    // line follows the attribution directly.
    EXPECT_TRUE(has(r.out, "Ann Example &lt;ann@example.com&gt; wrote:\n&gt;Hello from Ann.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "name=\"ref\" value=\" &lt;web-one@test.example&gt;\"")) << r.out;
}

TEST(WebE2E, ThreadsHierarchyAndHeaderSearch) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    auto t = w.get("cmd=xthread&group=local.test");
    EXPECT_TRUE(has(t.out, "<h2>local.test threads</h2>")) << t.out;
    // The thread has one row, for item 2, and its 2 counts the root together with item 3. The
    // reply gets no row of its own, as the next check shows.
    EXPECT_TRUE(has(t.out, "First &lt;b&gt;bold&lt;/b&gt; post</a></td><td>2</td>")) << "one root counting its reply\n" << t.out;
    EXPECT_FALSE(has(t.out, ">Re: First")) << t.out;
    // This request names its command in the field itself (cmd_related=1) and not in cmd, the way a
    // form's submit button does; cmd_next and cmd_catchup below work the same way.
    auto rel = w.get("cmd_related=1&viewitems=true&group=local.test&xrelated=2");
    EXPECT_TRUE(has(rel.out, "Hello from Ann.")) << rel.out;
    EXPECT_TRUE(has(rel.out, "And hello back.")) << rel.out;
    // Without a group the listing shows the top level, where both groups fold into local. with a
    // count of 2. Asking for group=local. then opens that level and lists the groups themselves.
    auto top = w.get("cmd=listall");
    EXPECT_TRUE(has(top.out, "cmd=listall&group=local.&utag=\">local... 2 groups</a>")) << top.out;
    auto lvl = w.get("cmd=listall&group=local.");
    EXPECT_TRUE(has(lvl.out, "cmd=xover&group=local.test&utag=\">local.test, 2 items </a>")) << lvl.out;
    auto find = w.get("cmd=r_find&group=local.test&key=hello");
    EXPECT_TRUE(has(find.out, "Items of local.test matching hello")) << find.out;
    // Starting from item 2, the next item is 3, so the page shown is the reply.
    auto next = w.get("cmd_next=1&group=local.test&xrelated=2");
    EXPECT_TRUE(has(next.out, "<h2>Re: First &lt;b&gt;bold&lt;/b&gt; post</h2>")) << next.out;
}

TEST(WebE2E, LatestPage) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    auto r = w.get("cmd=latest");
    EXPECT_EQ(r.out.rfind("Content-type: text/html; charset=UTF-8\n\n", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "<h2>Latest in local.test</h2>")) << r.out;
    size_t reply = r.out.find("item=3&utag=\">Re: First &lt;b&gt;bold&lt;/b&gt; post</a>");
    size_t first = r.out.find("item=2&utag=\">First &lt;b&gt;bold&lt;/b&gt; post</a>");
    EXPECT_NE(reply, std::string::npos) << r.out;
    // This check is needed for the comparison below: a missing item would give npos, the largest
    // value, and reply < first would hold without any order being shown.
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_LT(reply, first) << "newest first";
    EXPECT_TRUE(has(r.out, "And hello back.")) << r.out;
}

// Each latest item makes the article's Newsgroups value the current group,
// which the template's later %%ifgroup%% lines test.
TEST(WebE2E, LatestItemsNewsgroupsBecomeTheCurrentGroup) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
    // A crosspost with local.other named first. The page lists it under local.test, so the listed
    // group and the article's own Newsgroups value differ.
    c.send(
        "From: e@example.com\r\nNewsgroups: local.other,local.test\r\nSubject: "
        "both\r\n\r\nx\r\n.\r\n");
    ASSERT_EQ(c.line().substr(0, 3), "240");
    testutil::TempDir tpl;
    std::filesystem::copy(VOPAL_WEB_TEMPLATES, tpl.path,
                          std::filesystem::copy_options::overwrite_existing);
    // One item per group means that only the newest article, the crosspost, is listed. The same
    // local.other* test stands before and after the list, so its result shows whether the list
    // changed the current group.
    testutil::write_file(
        tpl.file("latest.tpl"),
        "%%groups_to_show%%local.test%%\n%%items_per_group%%1%%\n<html><body>\n"
        "%%ifgroup%%local.other*%%\nbefore: other\n%%endif%%\n"
        "%%begin_list%%\n<h3>%%h_subject%% in %%group%%</h3>\n%%end_list%%\n"
        "%%ifgroup%%local.other*%%\nafter: other\n%%endif%%\n"
        "%%ifgroup%%local.test%%\nafter: the listed group\n%%endif%%\n</body></html>\n");
    // ini() reads templates when it writes the file, so the settings have to be written again
    // after the change.
    w.templates = tpl.path;
    w.ini("");
    auto r = w.get("cmd=latest");
    EXPECT_TRUE(has(r.out, "<h3>both in local.test</h3>"))
        << "the item's links keep the listed group\n"
        << r.out;
    EXPECT_FALSE(has(r.out, "before: other")) << r.out;
    EXPECT_TRUE(has(r.out, "after: other")) << r.out;
    // After the list the current group is the whole value "local.other,local.test". That matches
    // local.other* but not the plain pattern local.test.
    EXPECT_FALSE(has(r.out, "after: the listed group")) << r.out;
}

TEST(WebE2E, LoginThroughPop3) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    // Three connections for the three logins of this test: the good one, the one with an extra pop
    // field and the one with a wrong password. The other requests use the tag and do not log in.
    Pop3 pop(3);
    w.ini("pop_host 127.0.0.1:" + std::to_string(pop.port) + "\n");
    std::map<std::string, std::string> env{{"CONTENT_TYPE", "application/x-www-form-urlencoded"}};
    auto r = w.run(env, "cmd=login&user=joe&pass=secret&loginid=6");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Set-Cookie: vopal_user=joe; expires=", 0), 0u) << r.out;
    // The login's tag: joe, no domain, and the key drawn for this login.
    const std::string cookie = "Set-Cookie: vopal_utoken=joe+:";
    size_t at = r.out.find(cookie);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The key is what stands between the cookie's fixed beginning and the next semicolon.
    std::string key = r.out.substr(at + cookie.size(), r.out.find(';', at) - at - cookie.size());
    EXPECT_EQ(key.size(), 32u) << r.out;
    const std::string tag = "joe+:" + key;
    EXPECT_TRUE(has(r.out, "utag=" + tag + "\"")) << "the page's links carry the tag\n" << r.out;
    // Every login cookie is kept from scripts and from other sites' requests.
    auto cookies_guarded = [](const std::string &page) {
        int n = 0;
        for (size_t at = page.find("Set-Cookie: "); at != std::string::npos; at = page.find("Set-Cookie: ", at + 1)) {
            std::string line = page.substr(at, page.find('\n', at) - at);
            const std::string guard = "; HttpOnly; SameSite=Lax";
            if (line.size() < guard.size() || line.compare(line.size() - guard.size(), guard.size(), guard) != 0)
                return -1;
            n++;
        }
        return n;
    };
    EXPECT_EQ(cookies_guarded(r.out), 2) << r.out;
    EXPECT_TRUE(has(r.out, "<h2>Groups of joe</h2>")) << r.out;
    EXPECT_FALSE(has(r.out, "secret"));
    struct stat st {};
    bool found = false;
    // The login's profile is kept in a folder named after the first two letters of the user: joe
    // goes to jo.
    std::string dir = w.cgi.file("work/jo");
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        EXPECT_FALSE(has(testutil::read_file(e.path()), "secret")) << "no password without auth_nntp";
        // Without this flag an empty folder would pass, as the checks in the loop would not run at
        // all.
        found = true;
    }
    EXPECT_TRUE(found);
    // The same request again from the same address is a logged-in user.
    auto user = w.get("cmd=user&utag=" + tag);
    EXPECT_TRUE(has(user.out, "<h2>Groups of joe</h2>")) << user.out;
    // The tag without its key is just the user name, which anyone could type; it must not open the
    // user's page.
    EXPECT_FALSE(has(w.get("cmd=user&utag=joe+").out, "Groups of joe")) << "the user's name is no login";
    auto elsewhere = w.get("cmd=user&utag=" + tag, {{"REMOTE_ADDR", "127.0.0.2"}}).out;
    EXPECT_FALSE(has(elsewhere, "Groups of joe"));
    EXPECT_EQ(token_of(elsewhere), "") << "the login's token is shown to the login only\n" << elsewhere;
    // Every form of the login's pages carries its token.
    std::string token = token_of(r.out);
    ASSERT_EQ(token.size(), 32u) << r.out;
    // The token stays the same from page to page during a login, so the one taken here serves for
    // the requests below.
    EXPECT_EQ(token_of(user.out), token);
    // Subscriptions: the group shows on the user's page with its count;
    // after a catch-up nothing is new.
    EXPECT_TRUE(has(w.get("cmd=r_subscribe&group=local.test&utag=" + tag).out, "nothing was changed"));
    auto sub = w.get("cmd=r_subscribe&group=local.test&utag=" + tag + "&token=" + token);
    // Both fixtures are unread at first, hence 2 new of 2. The catch-up below brings the new count
    // to 0.
    EXPECT_TRUE(has(sub.out, ">local.test</a></td><td>2 new</td><td>2</td>")) << sub.out;
    auto caught = w.get("cmd_catchup=1&utag=" + tag + "&token=" + token);
    EXPECT_TRUE(has(caught.out, ">local.test</a></td><td>0 new</td>")) << caught.out;
    auto out = w.get("cmd=logout&utag=" + tag + "&token=" + token);
    // Logging out sends both cookies again with empty values, which replaces the ones the browser
    // holds.
    EXPECT_EQ(out.out.rfind("Set-Cookie: vopal_utoken=; expires=", 0), 0u) << out.out;
    EXPECT_TRUE(has(out.out, "Set-Cookie: vopal_user=; expires=")) << out.out;
    EXPECT_EQ(cookies_guarded(out.out), 2) << out.out;
    EXPECT_TRUE(has(out.out, "<h2>Login</h2>")) << out.out;
    // The old tag must stop working on the reader's side as well, since a copy of it may live on
    // in links and not just in the cookie.
    EXPECT_FALSE(has(w.get("cmd=user&utag=" + tag).out, "Groups of joe")) << "logged out";
    for (auto &e : std::filesystem::directory_iterator(w.cgi.file("work/jo")))
        EXPECT_FALSE(has(testutil::read_file(e.path()), token)) << "the logout ended the token";
    // A POP3 field the check did not use (pop_host names the server) names
    // no profile of its own: the login is joe's, whatever was typed there.
    auto typed = w.run(env, "cmd=login&user=joe&pass=secret&loginid=7&pop=x_");
    EXPECT_TRUE(has(typed.out, "<h2>Groups of joe</h2>")) << typed.out;
    std::vector<std::string> profiles;
    for (auto &e : std::filesystem::directory_iterator(w.cgi.file("work/jo")))
        profiles.push_back(e.path().filename().string());
    // An exact comparison: one file and no other. The second login used joe's existing profile and
    // did not make another from the typed x_.
    EXPECT_EQ(profiles, std::vector<std::string>{"joe_.dat"});
    // A wrong password.
    auto bad = w.run(env, "cmd=login&user=joe&pass=wrong&loginid=5");
    EXPECT_TRUE(has(bad.out, "<h2>Login</h2>")) << bad.out;
    EXPECT_TRUE(has(bad.out, "<b>Login to POP server failed -ERR wrong password</b>")) << bad.out;
    EXPECT_FALSE(has(bad.out, "Set-Cookie")) << "no cookie for a failed login\n" << bad.out;

    std::string log = testutil::read_file(w.cgi.file("news.log"));
    EXPECT_FALSE(has(log, "secret"));
}

// With login_utag any tag counts as logged in; a cancel still needs the
// article's own poster: a made-up tag with no user in it, or another user,
// cancels nothing.
TEST(WebE2E, CancelNeedsTheArticlesOwnPoster) {
    // One server user, joe with the password pw, so that an article can be posted under a login
    // the server itself has checked.
    WebSite w("joe:pw:none:::\n");
    ASSERT_TRUE(w.ok) << w.why;
    w.ini("login_utag true\n");
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    // The login comes before the post because the server then marks the article with
    // X-Authenticated-User: joe, the poster that the cancel is checked against.
    c.ask("AUTHINFO USER joe");
    ASSERT_EQ(c.ask("AUTHINFO PASS pw").substr(0, 3), "281");
    ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
    c.send("From: joe@example.com\r\nNewsgroups: local.test\r\nSubject: by joe\r\n\r\nmine\r\n.\r\n");
    ASSERT_EQ(c.line().substr(0, 3), "240");
    ASSERT_EQ(c.ask("GROUP local.test").substr(0, 12), "211 3 2 4 lo");
    ASSERT_EQ(c.ask("HEAD 4").substr(0, 3), "221");
    ASSERT_TRUE(has(c.block(), "X-Authenticated-User: joe\r\n"));
    struct Case {
        const char *why, *query;
        bool cancelled;
    };
    // The order matters: the last case really cancels item 4, so the refused attempts on it have
    // to come first.
    const Case cases[] = {
        {"no user in the tag, no poster in the article", "cmd_cancel=1&group=local.test&item=2&utag=+x", false},
        {"no user in the tag", "cmd_cancel=1&group=local.test&item=4&utag=+x", false},
        {"another user", "cmd_cancel=1&group=local.test&item=4&utag=ann+", false},
        {"the poster", "cmd_cancel=1&group=local.test&item=4&utag=joe+", true},
    };
    for (const Case &k : cases) {
        // A tag that counts as logged in by itself gets a token on its first page.
        std::string q = k.query;
        // utag has to be the last field of each query, because everything after it is taken as the
        // tag; 6 is the length of "&utag=".
        std::string tag = q.substr(q.find("&utag=") + 6);
        std::string token = token_of(w.get("cmd=user&utag=" + tag).out);
        EXPECT_EQ(token.size(), 32u) << k.why;
        // A valid token goes with every attempt, so a refusal comes from the check of the poster
        // and not from a missing token.
        auto r = w.get(q + "&token=" + token);
        EXPECT_EQ(has(r.out, "cannot delete article posted by another user"), !k.cancelled) << k.why << "\n" << r.out;
        EXPECT_EQ(has(r.out, "240"), k.cancelled) << k.why << "\n" << r.out;
    }
}

TEST(WebE2E, MultiPartBinaryIsReassembled) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    // In "#86)C" the # is a length of 3 (35 - 32), and the four characters stand for 24, 22, 9 and
    // 35, which join to the bytes "abc". The line with the single backquote has length 0 and ends
    // the data.
    const char *parts[] = {"begin 644 data.txt\r\n#86)C\r\n", "#86)C\r\n`\r\nend\r\n"};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
        c.send("From: e@example.com\r\nNewsgroups: local.test\r\nSubject: Files data.txt (" + std::to_string(i + 1) +
               "/2)\r\n\r\n" + parts[i] + ".\r\n");
        ASSERT_EQ(c.line().substr(0, 3), "240");
    }
    // The posts are items 4 and 5. subj is their common subject up to the bracket with the part
    // number, and partmax the number of parts.
    auto r = w.get("cmd=parts&group=local.test&item=4&partmax=2&subj=Files+data.txt+&fname=data.txt");
    // Compared as a whole, so nothing may stand before the header or after the data. Each part
    // gives 3 bytes, 6 together.
    EXPECT_EQ(r.out, "Content-type: application/octet-stream\n"
                     "Content-Disposition: attachment; filename=\"data.txt\"\n"
                     "X-Content-Type-Options: nosniff\nContent-length: 6\n\nabcabc")
        << r.out;
    // Only the number in the request is too large here; the refusal does not depend on 501 parts
    // being there.
    auto many = w.get("cmd=parts&group=local.test&item=4&partmax=501&subj=x");
    EXPECT_TRUE(has(many.out, "Too many parts 501")) << many.out;
}

namespace {
// Standard uuencode lines (45 bytes each, the last one shorter), each ended
// by CR LF; and base64 lines of 76 characters.
std::vector<std::string> uu_lines(const std::string &data) {
    // Maps 6 bits to a printable character by adding 32. Zero becomes a backquote because it would
    // otherwise be a space, which is easily lost at the end of a line.
    auto enc = [](int v) { return static_cast<char>(v ? (v & 63) + 32 : '`'); };
    std::vector<std::string> lines;
    for (size_t at = 0; at < data.size(); at += 45) {
        // The first character holds the number of real bytes and is taken before the padding: a
        // full chunk of 45 gives M (77), a last chunk of 10 gives * (42).
        std::string chunk = data.substr(at, 45), l(1, enc(static_cast<int>(chunk.size())));
        // Rounds up to a multiple of 3 with zero bytes, so 10 becomes 12; a decoder drops the
        // extra ones by the length character.
        chunk.resize((chunk.size() + 2) / 3 * 3, '\0');
        for (size_t i = 0; i < chunk.size(); i += 3) {
            // Through unsigned char, since a plain char above 127 may be negative and would spoil
            // the shifts below.
            int a = static_cast<unsigned char>(chunk[i]), b = static_cast<unsigned char>(chunk[i + 1]),
                c = static_cast<unsigned char>(chunk[i + 2]);
            l += {enc(a >> 2), enc(((a << 4) | (b >> 4)) & 63), enc(((b << 2) | (c >> 6)) & 63), enc(c & 63)};
        }
        lines.push_back(l + "\r\n");
    }
    return lines;
}
std::vector<std::string> base64_lines(const std::string &data) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string all;
    for (size_t i = 0; i < data.size(); i += 3) {
        // The last group may have only 1 or 2 bytes. The missing ones count as zero in v, and =
        // takes the place of their characters.
        size_t n = std::min<size_t>(3, data.size() - i);
        int v = static_cast<unsigned char>(data[i]) << 16 | (n > 1 ? static_cast<unsigned char>(data[i + 1]) << 8 : 0) |
                (n > 2 ? static_cast<unsigned char>(data[i + 2]) : 0);
        all += {a[(v >> 18) & 63], a[(v >> 12) & 63], n > 1 ? a[(v >> 6) & 63] : '=', n > 2 ? a[v & 63] : '='};
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < all.size(); at += 76) lines.push_back(all.substr(at, 76) + "\r\n");
    return lines;
}
// yEnc lines of 128 characters at most, the critical bytes escaped.
std::vector<std::string> yenc_lines(const std::string &data) {
    std::vector<std::string> lines;
    std::string l;
    for (char b : data) {
        // Adds 42 modulo 256. Four results cannot stand in a line as they are: byte 214 gives 0,
        // for example, and is written as = followed by 64, the @ sign.
        unsigned char e = static_cast<unsigned char>(b + 42);
        if (e == 0 || e == '\n' || e == '\r' || e == '=') {
            l += '=';
            e = static_cast<unsigned char>(e + 64);
        }
        l += static_cast<char>(e);
        // Tested after the byte is complete, so an escape sign and its character stay on the same
        // line.
        if (l.size() >= 128) {
            lines.push_back(l + "\r\n");
            l.clear();
        }
    }
    if (!l.empty()) lines.push_back(l + "\r\n");
    return lines;
}
// Joins the lines from "from" up to but not including "to". A "to" beyond the end just means the
// rest, which is why callers can pass 99 or 300 without knowing the exact count.
std::string join(const std::vector<std::string> &lines, size_t from, size_t to) {
    std::string o;
    for (size_t i = from; i < to && i < lines.size(); i++) o += lines[i];
    return o;
}
}  // namespace

// A series in parts reassembles to exactly its file, whatever text stands
// around the data in its parts; a series that cannot be put together whole
// (data missing or damaged) is refused, never sent damaged.
TEST(WebE2E, MultiPartSeriesIsWholeOrRefused) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    std::string data;
    // The i / 45 term moves each 45-byte uuencode line on by 60 from the one before (45 * 7 + 1 =
    // 316, less 256). Neighbouring lines therefore differ, and a lost one changes the file. 9010
    // bytes make 200 full lines and one of 10 bytes, 201 in all.
    for (int i = 0; i < 9010; i++) data += static_cast<char>((i * 7 + i / 45) & 255);
    std::vector<std::string> uu = uu_lines(data), b64 = base64_lines(data);
    // Cut at 4505, half of 9010, to agree with the =ypart ranges below, which count from 1: 1 to
    // 4505 and 4506 to 9010.
    std::vector<std::string> y1 = yenc_lines(data.substr(0, 4505)), y2 = yenc_lines(data.substr(4505));
    std::string ybegin1 = "=ybegin part=1 line=128 size=9010 name=tool.bin\r\n=ypart begin=1 end=4505\r\n",
                ybegin2 = "=ybegin part=2 line=128 size=9010 name=tool.bin\r\n=ypart begin=4506 end=9010\r\n";
    std::string b64head = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // A two-part series: name goes into the subject and keeps the series in this one group apart;
    // one and two are the article bodies; whole tells whether the file must come out intact or be
    // refused.
    struct Case {
        const char *why, *name;
        std::string one, two;
        bool whole;
    };
    const Case cases[] = {
        {"a text line before part 2's data", "A", "begin 644 tool.bin\r\n" + join(uu, 0, 100),
         "part 2 of tool.bin\r\n\r\n" + join(uu, 100, 201) + "`\r\nend\r\n-- \r\nsig\r\n", true},
        {"a base64 series whose part 2 has header lines", "B", b64head + join(b64, 0, 60),
         "part 2 of tool.bin\r\n" + join(b64, 60, 300) + "\r\n-- \r\nPaul\r\n", true},
        {"no end line", "C", "begin 644 tool.bin\r\n" + join(uu, 0, 100), join(uu, 100, 201), false},
        {"a data line lost in part 2", "D", "begin 644 tool.bin\r\n" + join(uu, 0, 100),
         join(uu, 100, 150) + "lost line\r\n" + join(uu, 151, 201) + "`\r\nend\r\n", false},
        {"a base64 line damaged in part 2", "E", b64head + join(b64, 0, 60),
         join(b64, 60, 100) + "QUJD*QUJD\r\n" + join(b64, 101, 300), false},
        {"a yEnc series with text around its data", "G", "text first\r\n" + ybegin1 + join(y1, 0, 99) + "=yend\r\n",
         "part 2 of tool.bin\r\n" + ybegin2 + join(y2, 0, 99) + "=yend\r\n-- \r\nPaul\r\n", true},
        {"a yEnc series with a line lost", "H", ybegin1 + join(y1, 0, 99) + "=yend\r\n",
         ybegin2 + join(y2, 0, 10) + join(y2, 11, 99) + "=yend\r\n", false},
        {"the parts in the wrong order", "F", "begin 644 tool.bin\r\n" + join(uu, 100, 201),
         join(uu, 0, 100) + "`\r\nend\r\n", false},
    };
    Client c;
    ASSERT_TRUE(c.open(w.s.port));
    c.line();
    // Raised with every post so that it keeps step with the server's numbering; each series is
    // asked for by the number of its first part.
    int item = 4;  // the fixture articles are 2 and 3
    for (const Case &k : cases) {
        int first = item;
        // Goes over pointers to the two bodies so that the address tells which part it is, for the
        // (1/2) or (2/2) in the subject.
        for (const std::string *part : {&k.one, &k.two}) {
            ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
            c.send(std::string("From: e@example.com\r\nNewsgroups: local.test\r\nSubject: Series ") + k.name +
                   " tool.bin (" + (part == &k.one ? "1" : "2") + "/2)\r\n\r\n" + *part + ".\r\n");
            ASSERT_EQ(c.line().substr(0, 3), "240") << k.why;
            item++;
        }
        // A yEnc series is recognised by its =ybegin line, and its request carries ycount=1 in
        // addition.
        bool yenc = k.one.find("=ybegin") != std::string::npos;
        auto r = w.get("cmd=parts&group=local.test&item=" + std::to_string(first) + "&partmax=2&subj=Series+" +
                       k.name + "+tool.bin+&fname=tool.bin" + (yenc ? "&ycount=1" : ""));
        if (k.whole) {
            std::string head = "Content-length: 9010\n\n";
            // The data starts right after this last header line and its blank line. Comparing the
            // whole rest of the output also catches extra bytes after the file.
            size_t at = r.out.find(head);
            EXPECT_NE(at, std::string::npos) << k.why << "\n" << r.out.substr(0, 300);
            EXPECT_TRUE(at != std::string::npos && r.out.substr(at + head.size()) == data)
                << k.why << ": the file is not the one posted";
        } else {
            EXPECT_TRUE(has(r.out, "Cannot reassemble tool.bin whole")) << k.why << "\n" << r.out.substr(0, 300);
            // A refused series must not have begun a download: once the length header is out, the
            // browser would save whatever follows as the file.
            EXPECT_FALSE(has(r.out, "Content-length")) << k.why;
        }
    }
    // Looked at after all the series, so it covers those sent whole as well as those refused
    // halfway.
    std::string left;
    for (auto &e : std::filesystem::directory_iterator(w.cgi.file("work")))
        if (e.path().filename().string().rfind("parts_", 0) == 0) left += e.path().filename().string();
    EXPECT_EQ(left, "") << "no spool file stays";
}

TEST(WebE2E, BannedAddressGetsTheBannedPage) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    // The first line names the address run() uses by default, but behind a comment sign; the last
    // request of this test shows that it bans nobody.
    testutil::write_file(w.cgi.file("ban.txt"), "# 127.0.0.1 not this line\n127.0.0.9 the bad one\n");
    w.ini("ip_ban_file " + w.cgi.file("ban.txt") + "\n");
    auto r = w.get("cmd=xover&group=local.test", {{"REMOTE_ADDR", "127.0.0.9"}});
    // A banned address gets a readable page, yet the reader ends with status 1, while the refusals
    // in the tests above leave 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "The address 127.0.0.9 may not use this service.")) << r.out;
    EXPECT_EQ(w.get("cmd=xover&group=local.test").status, 0);
}

TEST(WebE2E, OverlongQueryIsRefusedAndNoSettingsFile) {
    WebSite w;
    ASSERT_TRUE(w.ok) << w.why;
    // A group name of 401 characters, far beyond a real one. The attempt is answered with a page
    // and also noted in hacker.log in the workarea.
    auto r = w.get("cmd=xover&group=" + std::string(401, 'a'));
    EXPECT_TRUE(has(r.out, "this appears to be a hacking attempt")) << r.out;
    EXPECT_TRUE(has(testutil::read_file(w.cgi.file("work/hacker.log")), "Possible hacking attempt at "));
    // The settings file is named after the script: other.cgi looks for other.ini, which this
    // directory does not have, as ini() writes only news.ini. The reader says so on a page and
    // still ends with status 0.
    auto none = w.run({{"SCRIPT_NAME", "/cgi-bin/other.cgi"}, {"QUERY_STRING", ""}});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(has(none.out, "Unable to find ini file in <br> {other.ini}")) << none.out;
}

}  // namespace
#endif
