// End-to-end tests of the web manager's pages in a real browser, set up as
// the README sets it up: the built server, the built vmgrsvc (running the
// built vmgrcgi) behind Debian's lighttpd with web/lighttpd.conf, and a
// headless Chromium that fills in and sends the manager's own forms. What
// the page then says, and what the files and the running server then hold,
// is read back.
#if defined(VOPAL_BIN) && defined(VMGRSVC_BIN) && defined(VMGRCGI_BIN)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/browser.h"
#include "tests/e2e/manager.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/e2e/webserver.h"

namespace {

class MgrBrowserE2E : public ::testing::Test {
protected:
    e2e::Server s;
    e2e::Manager m{s};
    e2e::WebServer web{m.port};
    std::unique_ptr<e2e::Browser> b;

    void SetUp() override {
        if (!web.found()) GTEST_SKIP() << web.why;
        b = std::make_unique<e2e::Browser>();
        if (!b->found()) GTEST_SKIP() << b->why;
        ASSERT_TRUE(b->up()) << "chromium did not start\n" << b->log();
        ASSERT_TRUE(s.up()) << s.log();
        ASSERT_TRUE(m.up()) << testutil::read_file(m.outfile);
        ASSERT_TRUE(web.up()) << web.why;
        // The browser logs in as admin and keeps sending the login.
        ASSERT_TRUE(b->set_header("Authorization", std::string("Basic ") + e2e::kAdmin));
    }
    std::string manager(const std::string &query) { return web.url("/vmgr/vmgrcgi.cgi?" + query); }
    std::string text() { return b->eval("document.body ? document.body.innerText : ''"); }
    // Opens the page of the button, runs the script on it and presses the
    // button named submit; the page that answers, as text.
    std::string send(const std::string &page, const std::string &script, const std::string &submit) {
        EXPECT_TRUE(b->load(manager(page + "=x"))) << page;
        EXPECT_TRUE(b->follow(script + ";document.querySelector('[name=" + submit + "]').click()"))
            << page;
        return text();
    }
};

// A text field given a line end, as a form of another making could send it:
// the field becomes a text area holding the value.
std::string with_line_end(const std::string &field, const std::string &value) {
    return "(() => { const i = document.querySelector('[name=" + field +
           "]'); const t = document.createElement('textarea'); t.name = i.name; t.value = " +
           e2e::json_quote(value) + "; i.replaceWith(t); })()";
}

// A save that refuses any value writes nothing, the good values beside it
// included, and the page says only that nothing was saved; the reload,
// which saves first, is not sent.
TEST_F(MgrBrowserE2E, ASettingsSaveThatRefusesAValueWritesNothing) {
    const std::string good = "document.querySelector('[name=c_welcome]').value = 'Changed';";
    struct Case {
        const char *why, *page, *script, *submit;
    };
    const std::string port = with_line_end("c_port", "1119\nport 9");
    const std::string welcome = with_line_end("c_welcome", "hi\nlogdir /tmp");
    const std::string bind = with_line_end("c_bind_in", "127.0.0.1\r\nport 9");
    const std::string key =
        "(() => { const i = document.createElement('input'); i.name = 'c_bad key'; i.value = 'x'; "
        "document.querySelector('[name=c_port]').form.appendChild(i); })()";
    const std::string slaves = with_line_end("c_slave_n", "0\nport 9");
    const std::string suck = with_line_end("suck_site_1", "up.example\nport 9");
    const Case cases[] = {
        {"a line end in port", "cmd_config", port.c_str(), "config_save"},
        {"a line end in welcome", "cmd_config", welcome.c_str(), "config_save"},
        {"a line end in bind_in", "cmd_config", bind.c_str(), "config_save"},
        {"a bad key", "cmd_config", key.c_str(), "config_save"},
        {"the reload button", "cmd_config", port.c_str(), "config_reload"},
        {"the advanced page", "cmd_advanced", slaves.c_str(), "save_advanced"},
        {"the upstream servers page", "cmd_sucks", suck.c_str(), "save_sucks"},
    };
    for (const Case &c : cases) {
        std::string before = testutil::read_file(m.conf);
        std::string shown = send(c.page, (std::string(c.page) == "cmd_config" ? good : "") + c.script,
                                 c.submit);
        EXPECT_NE(shown.find("Refused the "), std::string::npos) << c.why << "\n" << shown;
        EXPECT_NE(shown.find("Settings not saved"), std::string::npos) << c.why << "\n" << shown;
        EXPECT_EQ(shown.find("have been saved"), std::string::npos) << c.why << "\n" << shown;
        EXPECT_EQ(shown.find("reloaded"), std::string::npos) << c.why << "\n" << shown;
        EXPECT_EQ(testutil::read_file(m.conf), before) << c.why;
    }
    std::string shown = send("cmd_config", good, "config_save");
    EXPECT_NE(shown.find("Settings have been saved"), std::string::npos) << shown;
    EXPECT_NE(testutil::read_file(m.conf).find("welcome Changed\n"), std::string::npos)
        << testutil::read_file(m.conf);
}

// Set up as the README says, the settings pages show and edit the file the
// server runs with, and the manager's Reload changes the running server.
TEST_F(MgrBrowserE2E, SettingsPagesEditTheFileTheServerRunsWith) {
    auto field = [&](const char *name) {
        return b->eval(std::string("document.querySelector('[name=") + name + "]').value");
    };
    ASSERT_TRUE(b->load(manager("cmd_config=x")));
    EXPECT_EQ(field("c_port"), std::to_string(s.port)) << b->dom();
    EXPECT_EQ(field("c_bind_in"), "127.0.0.1");
    EXPECT_EQ(field("c_myname"), "test.example");
    ASSERT_TRUE(b->load(manager("cmd_dir=x")));
    EXPECT_EQ(field("c_config"), s.dir.file("etc")) << b->dom();
    EXPECT_EQ(field("c_spool"), s.dir.file("spool"));
    ASSERT_TRUE(b->load(manager("cmd_advanced=x")));
    EXPECT_EQ(field("c_vmgrsvc_port"), std::to_string(m.port)) << b->dom();
    // A setting the server takes as true when it has no line keeps a false
    // one through a save of the page.
    testutil::write_file(m.conf, testutil::read_file(m.conf) + "GSTAT false\n");
    EXPECT_NE(send("cmd_advanced", "", "save_advanced").find("Settings have been saved"),
              std::string::npos);
    EXPECT_NE(testutil::read_file(m.conf).find("\nGSTAT false\n"), std::string::npos)
        << testutil::read_file(m.conf);

    std::string shown = send("cmd_config",
                             "document.querySelector('[name=c_welcome]').value = 'Managed here'",
                             "config_reload");
    EXPECT_NE(shown.find("reloaded"), std::string::npos) << "the server answered the reload\n"
                                                         << shown;
    e2e::Client c;
    ASSERT_TRUE(c.open(s.port));
    EXPECT_EQ(c.line().rfind("200 Managed here, ", 0), 0u) << "the running server greets anew";
    std::string conf = testutil::read_file(m.conf);
    EXPECT_EQ(conf.find("PORT " + std::to_string(s.port) + "\nBIND_IN 127.0.0.1\n"), 0u)
        << "the server's lines keep their place and spelling\n"
        << conf;
    size_t lines = 0;
    for (size_t at = 0; (at = conf.find("elcome ", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 1u) << conf;

    // The upstream servers go into the same file.
    shown = send("cmd_sucks",
                 "document.querySelector('[name=suck_site_1]').value = '127.0.0.1';"
                 "document.querySelector('[name=suck_groups_1]').value = 'local.*'",
                 "save_sucks");
    EXPECT_NE(shown.find("Settings have been saved"), std::string::npos) << shown;
    EXPECT_NE(testutil::read_file(m.conf).find("\nnntp_feeder 127.0.0.1 local.*\n"),
              std::string::npos)
        << testutil::read_file(m.conf);
}

// A logoff ends only the login that sent it, and only from that login's own
// page: a page of another site, which the browser sends with the login,
// ends nothing.
TEST_F(MgrBrowserE2E, ALogoffEndsOnlyItsOwnLogin) {
    s.put("users.dat", "admin:secret:full:*:Admin:\nother:pw:full:*:Other:\n");
    auto other_asks = [&] {
        return m.http("GET / HTTP/1.0\r\nAuthorization: Basic b3RoZXI6cHc=\r\n\r\n").substr(0, 15);
    };
    // A challenged load fails: the browser gave the credentials it holds.
    auto menu_shown = [&] {
        return b->load(manager("cmd_menu=x")) &&
               b->dom().find("name=\"cmd_feeds\"") != std::string::npos;
    };
    // The other site: lighttpd's pages, another origin than vmgrsvc's.
    testutil::write_file(web.root.file("htdocs/other.html"),
                         "<html><body><form id=f method=post action=\"http://127.0.0.1:" +
                             std::to_string(m.port) +
                             "/vmgr/logoff.cgi\"><input name=logoff value=x></form></body></html>");
    ASSERT_TRUE(b->load(web.url("/other.html"))) << b->last_error;
    ASSERT_TRUE(b->follow("document.getElementById('f').submit()"));
    EXPECT_NE(text().find("Refused a logoff"), std::string::npos) << b->dom();
    EXPECT_TRUE(menu_shown()) << "the login goes on\n" << b->dom();
    EXPECT_EQ(other_asks(), "HTTP/1.0 200 OK");

    // The manager's own button.
    ASSERT_TRUE(menu_shown());
    ASSERT_TRUE(b->follow("document.querySelector('[name=logoff]').click()"));
    EXPECT_NE(text().find("You have logged off"), std::string::npos) << b->dom();
    EXPECT_EQ(other_asks(), "HTTP/1.0 200 OK") << "another user's login goes on";
    EXPECT_FALSE(menu_shown()) << "the login that logged off is asked again\n" << b->last_error;
    EXPECT_TRUE(menu_shown()) << "and goes in with its password\n" << b->dom();
}

}  // namespace
#endif
