// End-to-end tests of the web reader and the web manager in a real web
// server and a real browser: Debian's lighttpd runs the built vopalweb as a
// CGI program and passes the manager's pages on to the built vmgrsvc (which
// runs the built vmgrcgi), with the sample configuration web/lighttpd.conf,
// in front of the built server holding hostile articles; a headless Chromium
// loads the pages. What the page became is read back from the browser: no
// handler or script of an article ran, none is left in the page, every link
// has a harmless scheme, no article set a cookie, and a page of another site
// cannot make the manager, the reader or grpeditcgi (also run by lighttpd)
// change anything.
#if defined(VOPAL_BIN) && defined(VOPALWEB_BIN) && defined(VMGRSVC_BIN) && defined(VMGRCGI_BIN) && \
    defined(GRPEDITCGI_BIN)
#include "tests/e2e/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/manager.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/e2e/webserver.h"

namespace {

using e2e::Client;

const char kGroups[] =
    "VOPAL V4.0\n"
    "local.test 0 1 y c 0 0 0 0 0 0 1 0 0\n"
    "local.other 0 1 y c 0 0 0 0 0 0 2 0 0\n";

// Every payload, when it runs, leaves its name in window.__pwned or sets a
// cookie named pwned...; the page is then looked at for what is left of it.
struct Hostile {
    const char *why, *head, *body;
};
const Hostile kArticles[] = {
    {"markup after a byte of 128 or more", "Subject: eight bit\r\n",
     "caf\xe9 \x80<img src=x onerror=\"window.__pwned='8bit'\">\r\n"
     "\xff<script>window.__pwned='8bit-script'</script>\r\n"},
    {"markup inside an ISO-2022-JP run", "Subject: jis\r\n",
     "\x1b$B<img src=x onerror=\"window.__pwned='jis'\">\x1b(B\r\n"
     "\x1b$B<svg onload=\"window.__pwned='jis-open'\">\r\n"},
    {"an HTML article", "Subject: html\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n",
     "<img src=x onerror=\"window.__pwned='html'\">\r\n"
     "<iframe src=\"javascript:parent.__pwned='iframe'\"></iframe>\r\n"
     "<a id=\"jl\" href=\"javascript:window.__pwned='link'\">x</a>\r\n"
     "<svg onload=\"window.__pwned='svg'\"></svg><body onload=\"window.__pwned='body'\">\r\n"
     "<script>document.cookie='pwned_html=1; path=/'</script>\r\n"},
    {"URLs that try to leave their attribute", "Subject: links\r\n",
     "see http://x.example/\"/autofocus/onfocus=\"window.__pwned='url'\"/x=\" now\r\n"
     "and http://x.example/ftp:/onmouseover=window.__pwned=1// too\r\n"
     "and javascript:window.__pwned='js' and telnet://x.example\r\n"},
    {"hostile headers",
     "Subject: \xe9<img src=x onerror=\"window.__pwned='subject'\">\r\n"
     "Organization: \x80<svg onload=\"window.__pwned='org'\">\r\n",
     "plain\r\n"},
    {"an HTML part, a part that sets a cookie, an HTML attachment",
     "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n",
     "--BB\r\nContent-Type: text/html\r\n\r\n<img src=x onerror=\"window.__pwned='part'\">\r\n"
     "--BB\r\nContent-Type: text/html; name=\"page.html\"\r\nSet-Cookie: pwned_part=1; path=/\r\n"
     "Content-Transfer-Encoding: base64\r\n\r\n"
     // <script>document.cookie="pwned_download=1; path=/";window.__pwned="download"</script>
     "PHNjcmlwdD5kb2N1bWVudC5jb29raWU9InB3bmVkX2Rvd25sb2FkPTE7IHBhdGg9LyI7d2luZG93Ll9fcHduZWQ9\r\n"
     "ImRvd25sb2FkIjwvc2NyaXB0Pg==\r\n"
     "--BB\r\nContent-Type: image/svg+xml; name=\"p.svg\"\r\nContent-Transfer-Encoding: "
     "base64\r\n\r\n"
     // <svg xmlns="http://www.w3.org/2000/svg" onload="document.cookie='pwned_svg=1'"/>
     "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIG9ubG9hZD0iZG9jdW1lbnQuY29va2ll\r\n"
     "PSdwd25lZF9zdmc9MSciLz4=\r\n"
     "--BB--\r\n"},
};

// What is wrong with the page the browser shows: a payload that ran, an
// element that carries a handler, active elements, links of other schemes.
// "" when nothing is.
std::string page_faults(e2e::Browser &b) {
    return b.eval(R"((() => {
        const bad = [];
        if (window.__pwned !== undefined) bad.push('ran: ' + window.__pwned);
        for (const e of document.querySelectorAll('*'))
            for (const a of e.attributes)
                if (a.name.toLowerCase().startsWith('on')) bad.push('handler: ' + e.outerHTML.slice(0, 200));
        for (const e of document.querySelectorAll('script,iframe,object,embed,svg,img,frame,base,meta,style')) {
            // The reader's own pictures of image parts, fetched from itself.
            if (e.tagName === 'IMG' && new URL(e.src).origin === location.origin &&
                new URL(e.src).pathname.startsWith('/cgi-bin/news.cgi'))
                continue;
            bad.push('element: ' + e.outerHTML.slice(0, 200));
        }
        for (const l of document.querySelectorAll('[href],[src],[action]')) {
            const u = l.href || l.src || l.action || '';
            const scheme = String(u).split(':')[0].toLowerCase();
            if (!['http', 'https', 'ftp', 'news', 'mailto'].includes(scheme))
                bad.push('link: ' + l.outerHTML.slice(0, 200));
        }
        return bad.join('\n');
    })())");
}

// The test's world: the server with the hostile articles, the reader as
// news.cgi, the manager, lighttpd in front of both, and the browser.
class BrowserE2E : public ::testing::Test {
protected:
    e2e::Server s;
    e2e::Manager m{s};
    e2e::WebServer web{m.port};
    std::unique_ptr<e2e::Browser> b;
    std::vector<int> items;  // the hostile articles' numbers in local.test, in kArticles order

    void SetUp() override {
        if (!web.found()) GTEST_SKIP() << web.why;
        b = std::make_unique<e2e::Browser>();
        if (!b->found()) GTEST_SKIP() << b->why;
        ASSERT_TRUE(b->up()) << "chromium did not start\n" << b->log();
        testutil::write_file(s.dir.file("work/active.dat"), kGroups);
        // The manager's user admin (password secret) may also log in to the
        // server, and so to the reader.
        s.put("access.conf", "127.0.0.1:rp:$lookup$::*\n127.0.0.1:rp:::*\n");
        ASSERT_TRUE(s.up()) << s.log();
        ASSERT_TRUE(m.up()) << testutil::read_file(m.outfile);
        Client c;
        ASSERT_TRUE(c.open(s.port));
        c.line();
        int n = 2;  // the server numbers local.test from 2
        for (const Hostile &h : kArticles) {
            ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
            c.send(std::string("From: Mallory <m@example.com>\r\nNewsgroups: local.test\r\n") +
                   h.head + "\r\n" + h.body + ".\r\n");
            std::string r = c.line();
            ASSERT_EQ(r.substr(0, 3), "240") << h.why << ": " << r;
            items.push_back(n++);
        }
        std::error_code ec;
        std::filesystem::create_symlink(VOPALWEB_BIN, web.cgi_bin("news.cgi"), ec);
        ASSERT_FALSE(ec) << ec.message();
        mkdir(web.root.file("work").c_str(), 0700);
        reader_ini("");
        ASSERT_TRUE(web.up()) << web.why;
    }

    void reader_ini(const std::string &extra) {
        testutil::write_file(web.cgi_bin("news.ini"),
                             "newshost 127.0.0.1:" + std::to_string(s.port) +
                                 "\ntemplates " VOPAL_WEB_TEMPLATES "\nworkarea " +
                                 web.root.file("work") + "\nallow local.*\n" + extra);
    }
    std::string reader(const std::string &query) { return web.url("/cgi-bin/news.cgi?" + query); }
    std::string article(int i, const std::string &more = "") {
        return reader("cmd=article&group=local.test&item=" +
                      std::to_string(items[static_cast<size_t>(i)]) + more);
    }
    std::string manager(const std::string &query) { return web.url("/vmgr/vmgrcgi.cgi?" + query); }
    // The cookie names the browser holds.
    std::string cookie_names() {
        std::string all = b->cookies(), names;
        for (size_t at = all.find("\"name\":\""); at != std::string::npos;
             at = all.find("\"name\":\"", at + 1))
            names += e2e::json_string(all.substr(at), "name") + " ";
        return names;
    }
    // Logs admin in through the reader's own login page; the page's text.
    std::string reader_login() {
        EXPECT_TRUE(b->load(reader("cmd=login")));
        EXPECT_TRUE(
            b->follow("document.querySelector('[name=user]').value = 'admin';"
                      "document.querySelector('[name=pass]').value = 'secret';"
                      "document.querySelector('[name=pass]').form.submit()"));
        return b->eval("document.body ? document.body.innerText : ''");
    }
    // The profile the reader keeps for admin, "" when there is none.
    std::string profile() {
        std::string all;
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(web.root.file("work"), ec))
            if (e.path().filename().string().rfind("admin", 0) == 0 && e.path().extension() == ".dat")
                all += testutil::read_file(e.path().string());
        return all;
    }
    // Loads the page and checks it; the page's text.
    std::string check(const std::string &url, const std::string &why) {
        EXPECT_TRUE(b->load(url)) << why << ": " << url;
        std::string faults = page_faults(*b);
        EXPECT_EQ(faults, "") << why << "\n" << b->dom();
        return b->eval("document.body ? document.body.innerText : ''");
    }
};

// 1: every byte of an article is escaped wherever the reader shows it.
TEST_F(BrowserE2E, ReaderPagesRunNothingOfAnArticle) {
    for (size_t i = 0; i < std::size(kArticles); i++) {
        std::string text = check(article(static_cast<int>(i)), kArticles[i].why);
        EXPECT_NE(text.find("window.__pwned"), std::string::npos)
            << kArticles[i].why << ": the payload is shown as text\n"
            << text;
    }
    std::string html = check(article(2), "an HTML article");
    EXPECT_NE(html.find("<img src=x onerror="), std::string::npos) << "shown as its text\n" << html;
    check(article(3), "links");
    std::string links =
        b->eval("JSON.stringify([...document.links].map(l => l.getAttribute('href')))");
    EXPECT_NE(
        links.find("http://x.example/\\\"/autofocus/onfocus=\\\"window.__pwned='url'\\\"/x=\\\""),
        std::string::npos)
        << "the whole URL, quotes and all, stays inside its href\n"
        << links;
    for (const char *q :
         {"cmd=xover&group=local.test", "cmd=xthread&group=local.test", "cmd=latest",
          "cmd=follow&group=local.test&item=6", "cmd=r_find&group=local.test&key=pwned"})
        check(reader(q), q);
    EXPECT_EQ(cookie_names(), "") << "no article sets a cookie";
}

// 2: a download carries the reader's own headers; HTML and SVG go out as
// downloads that the browser does not show.
TEST_F(BrowserE2E, AttachmentsSetNoCookieAndRunNothing) {
    for (int part : {2, 3}) {
        std::string url = article(5, "&part=" + std::to_string(part));
        std::string answer =
            web.http("GET " + url.substr(url.find("/cgi-bin")) + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Content-Transfer-Encoding"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Content-type: application/octet-stream\r\n"), std::string::npos)
            << answer;
        EXPECT_NE(answer.find("Content-Disposition: attachment; filename=\""), std::string::npos)
            << answer;
        EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(b->load(url));
        EXPECT_EQ(b->eval("String(window.__pwned)"), "undefined") << part;
    }
    check(article(5), "the page of the parts");
    EXPECT_EQ(cookie_names(), "") << "no part sets a cookie";
}

// 3: with login_utag any tag counts as logged in, yet a made-up one cancels
// nothing, even from a page of its own that carries its token.
TEST_F(BrowserE2E, AMadeUpTagCancelsNothing) {
    reader_ini("login_utag true\n");
    ASSERT_TRUE(b->load(reader("cmd=user&utag=+x")));
    std::string token = b->eval("document.querySelector('[name=token]').value");
    ASSERT_EQ(token.size(), 32u) << b->dom();
    std::string text = check(reader("cmd_cancel=1&group=local.test&item=" +
                                    std::to_string(items[0]) + "&utag=+x&token=" + token),
                             "a cancel with a made-up tag");
    EXPECT_NE(text.find("cannot delete article posted by another user"), std::string::npos) << text;
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    c.ask("GROUP local.test");
    EXPECT_EQ(c.ask("STAT " + std::to_string(items[0])).substr(0, 3), "223")
        << "the article is still there";
    EXPECT_EQ(c.ask("GROUP control.cancel").substr(0, 5), "211 0") << "no cancel was posted";
}

// A page of another site cannot make a logged-in reader change anything:
// its links and forms reach the reader with the login (here the login
// cookie, which the browser sends to the same site) but without the login's
// token, so nothing is subscribed, unsubscribed, marked read, changed in
// the profile, posted, cancelled or logged out, and the reader says so. The
// reader's own pages, in the same browser, do all of it.
TEST_F(BrowserE2E, OnlyTheReadersOwnPagesChangeAnything) {
    ASSERT_TRUE(b->set_header("Authorization", std::string("Basic ") + e2e::kAdmin));
    reader_ini("login_cookie true\n");
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    c.ask("AUTHINFO USER admin");
    ASSERT_EQ(c.ask("AUTHINFO PASS secret").substr(0, 3), "281");
    ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
    c.send("From: admin@example.com\r\nNewsgroups: local.test\r\nSubject: by admin\r\n\r\nmine\r\n.\r\n");
    ASSERT_EQ(c.line().substr(0, 3), "240");
    std::string mine = std::to_string(items.back() + 1);
    auto count = [&] {
        Client n;
        n.open(s.port);
        n.line();
        return n.ask("GROUP local.test") + " / " + n.ask("GROUP control.cancel");
    };
    ASSERT_NE(reader_login().find("Groups of admin"), std::string::npos) << b->dom();
    // Reading a group from the reader's own list subscribes to it.
    ASSERT_TRUE(b->load(reader("cmd=list")));
    ASSERT_TRUE(b->follow("[...document.links].find(l => l.textContent === 'local.test').click()"));
    ASSERT_NE(profile().find("group local.test "), std::string::npos) << profile();
    std::string before = profile(), articles = count();

    // The other site: vmgrsvc's pages, another origin than the reader's.
    std::string r = reader("");
    testutil::write_file(
        s.dir.file("etc/vmgr/other.html"),
        "<html><body>"
        "<img src=\"" + r + "cmd=r_subscribe&group=local.other\">"
        "<img src=\"" + r + "cmd=xover&group=local.other\">"
        "<img src=\"" + r + "cmd_unsub=1&unsub=local.test\">"
        "<img src=\"" + r + "cmd_catchup=1\">"
        "<img src=\"" + r + "cmd_cancel=1&group=local.test&item=" + mine + "\">"
        "<form id=config method=post action=\"" + r + "\"><input name=cmd value=config>"
        "<input name=conf_name value=Mallory><input name=conf_reply value=m@example.com></form>"
        "<form id=post method=post action=\"" + r + "\"><input name=cmd value=post>"
        "<input name=group value=local.test><input name=from value=m@example.com>"
        "<input name=subject value=forged><input name=message value=x></form>"
        "<form id=logout method=get action=\"" + r + "\"><input name=cmd value=logout></form>"
        "</body></html>");
    std::string other = "http://127.0.0.1:" + std::to_string(m.port) + "/vmgr/other.html";
    ASSERT_TRUE(b->load(other)) << b->last_error;
    EXPECT_EQ(profile(), before) << "no link of the other site changed the profile";
    EXPECT_EQ(count(), articles) << "nothing was cancelled";
    for (const char *form : {"config", "post", "logout"}) {
        ASSERT_TRUE(b->load(other)) << b->last_error;
        ASSERT_TRUE(b->follow(std::string("document.getElementById('") + form + "').submit()"));
        EXPECT_NE(b->dom().find("did not come from a page of your login, so nothing was changed"),
                  std::string::npos)
            << form << "\n"
            << b->dom();
        EXPECT_EQ(profile(), before) << form;
        EXPECT_EQ(count(), articles) << form << ": nothing was posted";
    }
    ASSERT_TRUE(b->load(reader("cmd=user")));
    EXPECT_NE(b->dom().find("Groups of admin"), std::string::npos) << "still logged in\n" << b->dom();

    // The reader's own pages.
    ASSERT_TRUE(b->follow("document.querySelector('[name=cmd_catchup]').click()"));
    EXPECT_NE(b->dom().find("0 new"), std::string::npos) << b->dom();
    ASSERT_TRUE(b->load(reader("cmd=f_config")));
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=conf_name]').value = 'Admin Two';"
                  "document.querySelector('[name=conf_name]').form.submit()"));
    EXPECT_NE(profile().find("name Admin Two\n"), std::string::npos) << profile();
    ASSERT_TRUE(b->load(reader("cmd=post&group=local.test")));
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=from]').value = 'admin@example.com';"
                  "document.querySelector('[name=subject]').value = 'own';"
                  "document.querySelector('[name=message]').value = 'from the form';"
                  "document.querySelector('[name=subject]').form.submit()"));
    EXPECT_NE(b->dom().find("Your article was posted"), std::string::npos) << b->dom();
    ASSERT_TRUE(b->load(reader("cmd=article&group=local.test&item=" + mine)));
    ASSERT_TRUE(b->follow("document.querySelector('[name=cmd_cancel]').click()"));
    EXPECT_NE(b->dom().find("cancelled"), std::string::npos) << b->dom();
    ASSERT_TRUE(b->load(reader("cmd=user")));
    ASSERT_TRUE(b->follow("document.querySelector('[name=cmd_unsub]').click()"));
    EXPECT_EQ(profile().find("group local.test "), std::string::npos) << profile();
    ASSERT_TRUE(b->follow("document.querySelector('[name=cmd_logout]').click()"));
    EXPECT_NE(b->dom().find("<h2>Login</h2>"), std::string::npos) << b->dom();
    ASSERT_TRUE(b->load(reader("cmd=user")));
    EXPECT_EQ(b->dom().find("Groups of admin"), std::string::npos) << "logged out\n" << b->dom();
}

// A login is held by the key its tag carries. Another client at the
// login's address (here every client, as behind a NAT, a proxy or
// lighttpd's host) that knows only the user's name sees none of the
// login's preferences and no token of it, and what it posts goes out in
// nobody's name.
TEST_F(BrowserE2E, ALoginCannotBeBorrowedByItsName) {
    reader_ini("auth_nntp true\n");
    ASSERT_NE(reader_login().find("Groups of admin"), std::string::npos) << b->dom();
    ASSERT_TRUE(b->follow("document.querySelector('[name=cmd_config]').click()"));
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=conf_name]').value = 'Admin Private';"
                  "document.querySelector('[name=conf_reply]').value = 'private@example.com';"
                  "document.querySelector('[name=conf_name]').form.submit()"));
    ASSERT_NE(profile().find("name Admin Private\n"), std::string::npos) << profile();
    std::string before = profile();

    e2e::Browser other;
    ASSERT_TRUE(other.up()) << other.log();
    std::string item = std::to_string(items[0]);
    const std::vector<std::string> pages = {"cmd=user", "cmd=f_config", "cmd=post&group=local.test",
                                            "cmd=follow&group=local.test&item=" + item,
                                            "cmd=article&group=local.test&item=" + item};
    for (const std::string &q : pages) {
        for (const char *tag : {"admin+", "admin+127.0.0.1", "admin+:1"}) {
            ASSERT_TRUE(other.load(reader(q + "&utag=" + tag))) << q;
            std::string dom = other.dom();
            EXPECT_EQ(dom.find("Groups of admin"), std::string::npos) << q << " " << tag << "\n" << dom;
            EXPECT_EQ(dom.find("Admin Private"), std::string::npos) << q << " " << tag << "\n" << dom;
            EXPECT_EQ(dom.find("private@example.com"), std::string::npos) << q << " " << tag << "\n" << dom;
            EXPECT_EQ(other.eval("String(document.querySelectorAll('[name=token]').length)"), "0")
                << q << " " << tag << "\n" << dom;
        }
    }
    ASSERT_TRUE(other.load(reader("cmd=post&group=local.test&utag=admin+")));
    other.follow(
        "document.querySelector('[name=from]').value = 'someone@example.com';"
        "document.querySelector('[name=subject]').value = 'borrowed';"
        "document.querySelector('[name=message]').value = 'x';"
        "document.querySelector('[name=subject]').form.submit()");
    EXPECT_EQ(profile(), before) << "the other client changed nothing of the login";
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    c.ask("GROUP local.test");
    for (int n = items.back() + 1; n <= items.back() + 5; n++) {
        if (c.ask("HEAD " + std::to_string(n)).substr(0, 3) != "221") continue;
        std::string head = c.block();
        EXPECT_EQ(head.find("admin"), std::string::npos) << "an article in admin's name\n" << head;
    }
}

// The login name cookie is the name of a login that succeeded, and a
// logout takes it away with the login.
TEST_F(BrowserE2E, TheLoginNameCookieFollowsTheLogin) {
    ASSERT_NE(reader_login().find("Groups of admin"), std::string::npos) << b->dom();
    EXPECT_NE(cookie_names().find("vopal_user "), std::string::npos) << b->cookies();
    ASSERT_TRUE(b->follow("document.querySelector('[name=cmd_logout]').click()"));
    EXPECT_NE(b->dom().find("<h2>Login</h2>"), std::string::npos) << b->dom();
    EXPECT_EQ(cookie_names().find("vopal_user"), std::string::npos) << "after the logout\n" << b->cookies();
    ASSERT_TRUE(b->load(reader("cmd=login")));
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=user]').value = 'admin';"
                  "document.querySelector('[name=pass]').value = 'wrong';"
                  "document.querySelector('[name=pass]').form.submit()"));
    EXPECT_NE(b->dom().find("<h2>Login</h2>"), std::string::npos) << b->dom();
    EXPECT_EQ(cookie_names().find("vopal_user"), std::string::npos) << "a failed login\n" << b->cookies();
}

// Every page says it is UTF-8, and the text of each article reaches it in
// UTF-8, converted from the charset its article, part or encoded word
// names (8-bit text of none as Windows-1252, ISO-2022-JP by its escapes);
// a byte that does not convert shows as U+FFFD, never as markup.
TEST_F(BrowserE2E, ArticleTextShowsInItsOwnCharset) {
    struct Shown {
        const char *why, *head, *body;
        std::vector<std::string> texts;  // as JavaScript string literals
    };
    const std::vector<Shown> articles = {
        {"a UTF-8 body and a subject of words in two charsets",
         "Subject: =?utf-8?Q?Caf=C3=A9?= =?iso-8859-1?Q?na=EFve?=\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n",
         "Caf\xc3\xa9 au lait, 20 \xe2\x82\xac\r\n",
         {"Caf\\u00e9 na\\u00efve", "Caf\\u00e9 au lait, 20 \\u20ac"}},
        {"a Latin-1 body", "Subject: latin\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n",
         "Gr\xfc\xdf" "e\r\n", {"Gr\\u00fc\\u00dfe"}},
        {"an ISO-2022-JP body", "Subject: =?iso-2022-jp?B?GyRCRnxLXDhsGyhC?=\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=iso-2022-jp\r\n",
         "\x1b$BF|K\\8l\x1b(B\r\n", {"\\u65e5\\u672c\\u8a9e"}},
        {"8-bit text of no charset, in the head too", "Subject: caf\xe9 \xe0 la carte\r\n",
         "d\xe9j\xe0 vu\r\n", {"caf\\u00e9 \\u00e0 la carte", "d\\u00e9j\\u00e0 vu"}},
        {"quoted-printable Latin-1", "Subject: qp\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "na=EFve\r\n", {"na\\u00efve"}},
        {"parts of two charsets, one in base64",
         "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"CC\"\r\n",
         "--CC\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n\xe9t\xe9\r\n"
         "--CC\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "R3LDvMOfZQ==\r\n--CC--\r\n",
         {"\\u00e9t\\u00e9", "Gr\\u00fc\\u00dfe"}},
        {"a Latin-2 body, which no guess would read", "Subject: l2\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=iso-8859-2\r\n", "\xb3\xf3" "d\xbc\r\n",
         {"\\u0142\\u00f3d\\u017a"}},
        {"a byte UTF-8 cannot hold, before markup",
         "Subject: bad\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n",
         "x\xff<b onmouseover=\"window.__pwned='ff'\">y</b>\r\n", {"x\\ufffd<b onmouseover="}},
    };
    Client c;
    ASSERT_TRUE(c.open(s.port));
    c.line();
    int n = items.back() + 1;
    for (const Shown &a : articles) {
        ASSERT_EQ(c.ask("POST").substr(0, 3), "340");
        c.send(std::string("From: Ann <a@example.com>\r\nNewsgroups: local.test\r\n") + a.head + "\r\n" + a.body +
               ".\r\n");
        ASSERT_EQ(c.line().substr(0, 3), "240") << a.why;
        check(reader("cmd=article&group=local.test&item=" + std::to_string(n++)), a.why);
        EXPECT_EQ(b->eval("document.characterSet"), "UTF-8") << a.why;
        for (const std::string &t : a.texts)
            EXPECT_EQ(b->eval("String(document.body.innerText.includes('" + t + "'))"), "true")
                << a.why << ": " << t << "\n" << b->dom();
    }
    check(reader("cmd=follow&group=local.test&item=" + std::to_string(items.back() + 7)), "the follow-up form");
    EXPECT_EQ(b->eval("String(document.querySelector('textarea').value.includes('>\\u0142\\u00f3d\\u017a'))"),
              "true")
        << b->dom();
    check(reader("cmd=xover&group=local.test"), "the listing");
    EXPECT_EQ(b->eval("document.characterSet"), "UTF-8");
    EXPECT_EQ(b->eval("String(document.body.innerText.includes('caf\\u00e9 \\u00e0 la carte'))"), "true")
        << b->dom();
}

// A page of another site cannot make grpeditcgi save a site's groups, even
// with the site's password in its form: a save needs the token of the page
// the program showed after a login. That page, in the same browser, saves.
TEST_F(BrowserE2E, OnlyGrpeditsOwnPageSaves) {
    ASSERT_TRUE(b->set_header("Authorization", std::string("Basic ") + e2e::kAdmin));
    std::error_code ec;
    std::filesystem::create_symlink(GRPEDITCGI_BIN, web.cgi_bin("grpedit.cgi"), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string groups = web.root.file("down.grp");
    testutil::write_file(web.cgi_bin("setfeed.ini"), "newsfeeds " + web.root.file("feeds.conf") +
                                                         "\nsite down.example s3cret\n");
    testutil::write_file(web.root.file("feeds.conf"),
                         "site me\n\tgroups *\nsite down.example\n\tgroups " + groups + "\n");
    testutil::write_file(groups, "*\n");
    std::string g = web.url("/cgi-bin/grpedit.cgi");
    testutil::write_file(
        s.dir.file("etc/vmgr/other.html"),
        "<html><body><form id=f method=post action=\"" + g + "?cmd=getinfo\">"
        "<input name=site value=down.example><input name=pass value=s3cret>"
        "<input name=data value=alt.*><input name=action value=Save></form></body></html>");
    ASSERT_TRUE(b->load("http://127.0.0.1:" + std::to_string(m.port) + "/vmgr/other.html"))
        << b->last_error;
    ASSERT_TRUE(b->follow("document.getElementById('f').submit()"));
    EXPECT_NE(b->dom().find("Refused a save that did not come from the page this program showed"),
              std::string::npos)
        << b->dom();
    EXPECT_EQ(testutil::read_file(groups), "*\n") << "nothing was saved";
    ASSERT_TRUE(b->load(g));
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=site]').value = 'down.example';"
                  "document.querySelector('[name=pass]').value = 's3cret';"
                  "document.querySelector('[name=action]').click()"));
    EXPECT_EQ(b->dom().find("s3cret"), std::string::npos) << "no password in the page\n" << b->dom();
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=data]').value = 'comp.*\\n!comp.test';"
                  "document.querySelector('[name=action]').click()"));
    EXPECT_NE(b->dom().find("Information has been saved."), std::string::npos) << b->dom();
    EXPECT_EQ(testutil::read_file(groups), "comp.*\n!comp.test");
}

// The manager's pages show articles, listings, settings and files of the
// server escaped too.
TEST_F(BrowserE2E, ManagerPagesRunNothingOfWhatTheyShow) {
    ASSERT_TRUE(b->set_header("Authorization", std::string("Basic ") + e2e::kAdmin));
    s.put("access.conf",
          "*:read,post:$lookup$:$lookup$:\"><img src=x onerror=\"window.__pwned='access'\">\n");
    s.put("expire.conf", "</textarea><img src=x onerror=\"window.__pwned='file'\">\n");
    for (size_t i = 0; i < std::size(kArticles); i++)
        check(manager("cmd=item&group=local.test&item=" + std::to_string(items[i])),
              kArticles[i].why);
    check(manager("cmd=group&group=local.test"), "the group listing");
    check(manager("cmd=group&group=%3Cimg+src%3Dx+onerror%3Dwindow.__pwned%3D1%3E"),
          "a hostile group name");
    check(manager("cmd_access=Access"), "the access page");
    check(manager("edit_expire=Edit"), "the file editor");
    EXPECT_NE(b->eval("document.querySelector('textarea').value").find("</textarea><img"),
              std::string::npos)
        << "the file is shown whole, as text";
    EXPECT_EQ(cookie_names(), "");
}

// A page of another site cannot make the manager change anything: its
// request lacks the login's token, though the browser sends the login. The
// manager's own page, in the same browser, can.
TEST_F(BrowserE2E, OnlyTheManagersOwnPagesChangeAnything) {
    ASSERT_TRUE(b->set_header("Authorization", std::string("Basic ") + e2e::kAdmin));
    s.put("access.conf", "127.0.0.1:read,post:::*\n");
    std::string before = testutil::read_file(s.dir.file("etc/access.conf"));
    // The other site: the reader's server, another origin than vmgrsvc's.
    testutil::write_file(
        web.root.file("htdocs/other.html"),
        "<html><body><form id=f method=post action=\"http://127.0.0.1:" + std::to_string(m.port) +
            "/vmgr/vmgrcgi.cgi\"><input name=cmd_access_save value=Save>"
            "<input name=dom_name_0 value=10.*><input name=dom_read_0 value=ON>"
            "<input name=dom_groups_0 value=*></form></body></html>");
    ASSERT_TRUE(b->load(web.url("/other.html"))) << b->last_error;
    ASSERT_TRUE(b->follow("document.getElementById('f').submit()"));
    EXPECT_NE(b->dom().find("Refused a change that did not come from a manager page"),
              std::string::npos)
        << b->dom();
    EXPECT_EQ(testutil::read_file(s.dir.file("etc/access.conf")), before) << "nothing was written";
    ASSERT_TRUE(b->load(manager("cmd_access=Access")));
    ASSERT_TRUE(
        b->follow("document.querySelector('[name=dom_name_1]').value = '10.9.*';"
                  "document.querySelector('[name=dom_groups_1]').value = 'local.*';"
                  "document.querySelector('[name=dom_read_1]').checked = true;"
                  "document.querySelector('[name=cmd_access_save]').click()"));
    EXPECT_NE(b->dom().find("Access settings saved succesfully"), std::string::npos) << b->dom();
    std::string after = testutil::read_file(s.dir.file("etc/access.conf"));
    EXPECT_NE(after.find("10.9.*:read,:$lookup$:$lookup$:local.*:"), std::string::npos) << after;
}

}  // namespace
#endif
