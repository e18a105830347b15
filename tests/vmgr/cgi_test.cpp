// Tests of the manager CGI: whole runs of cgi_run with a request in the
// environment and on standard input, the page read back. The pages that
// talk to the news server meet a scripted server on 127.0.0.1.
#include "vmgr/cgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/vmgr/vmgr_fixture.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgredit.h"
#include "vmgr/mgrlib.h"

using namespace vmgr;

namespace {

using vmgrtest::FakeNntp;
using vmgrtest::MgrDir;

constexpr const char kPass[] = "ctlsecret";
constexpr const char kToken[] = "0123456789abcdef0123456789abcdef";  // the login's, from vmgrsvc

// One manager installation in a directory of its own, and the means to send requests to it.
// Several calls of post on one object see the files that the earlier ones left, which the tests
// use to save on one page and read back on another.
struct CgiRun {
    MgrDir m;
    // Its initial value calls m.etc, so m has to stay declared before it.
    std::string cgi_dir = m.etc("vmgr");

    // The templates are copied into the run's own directory, so a test may overwrite help.htm
    // there without touching the source tree. The settings text becomes the configuration that the
    // tests read back through m.conf.
    explicit CgiRun(const std::string &settings = "") : m(settings, false) {
        std::error_code ec;
        std::filesystem::copy(VOPAL_TEST_DATA "/../../vmgr/templates", cgi_dir,
                              std::filesystem::copy_options::overwrite_existing |
                                  std::filesystem::copy_options::recursive,
                              ec);
        testutil::write_file(m.dir.file("work/vopalctl.pass"), std::string(kPass) + "\n");
    }
    bool token = true;  // the form carries the login's token, as forms of the manager's pages do
    std::string type;   // the body's content type, when it is not URL-encoded
    // Runs one POST request with the form body; the page.
    std::string post(const std::string &form, const char *access = "full", const char *wild = "*",
                     const char *query = "") {
        // The token goes in front of the form as one more URL-encoded field. A test that sends its
        // own vtoken, or a body that is not URL-encoded, has to set token to false first.
        std::string body = token ? std::string("vtoken=") + kToken + "&" + form : form;
        // The environment belongs to the whole test process and outlives one call, so each
        // variable is set anew for every request, and CONTENT_TYPE is removed when type is empty.
        // Otherwise the multipart type of one test would reach the next.
        setenv("REQUEST_METHOD", "POST", 1);
        setenv("QUERY_STRING", query, 1);
        setenv("XUSER_ACCESS", access, 1);
        setenv("XUSER_WILD", wild, 1);
        setenv("XUSER_TOKEN", kToken, 1);
        setenv("SCRIPT_NAME", "/vmgr/vmgrcgi.cgi", 1);
        setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
        if (type.empty())
            unsetenv("CONTENT_TYPE");
        else
            setenv("CONTENT_TYPE", type.c_str(), 1);
        std::string in = m.dir.file("body.txt");
        testutil::write_file(in, body);
        // The body is read from a file put in place of descriptor 0, so its size does not matter;
        // with a pipe a long body could block the writer, as nobody reads until cgi_run starts.
        // Descriptor 0 of the test process stays replaced after the call.
        int fd = open(in.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        FILE *out = tmpfile();
        cgi_set_out(out);
        cgi_run((cgi_dir + "/vmgrcgi.cgi").c_str());
        // The page was written through the same stream that reads it back, so it has to be flushed
        // and rewound before the first fread.
        fflush(out);
        rewind(out);
        std::string page;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) page.append(buf, n);
        fclose(out);
        return page;
    }
};

// A server that answers the hashed login and one command.
std::string command_server(const std::string &line) {
    if (line == "fcmd_login") return "388 4242 is hash code\r\n";
    // This test must come before the one for the "fcmd " prefix, because the line "fcmd <proof>
    // admin_tool" matches both and would otherwise be answered as if it were the command itself.
    if (line.find(" admin_tool") != std::string::npos) return "";
    // The answer holds <, > and & so that a page that failed to escape it would show.
    if (line.rfind("fcmd ", 0) == 0) return "Status <ok> & fine\r\n281 Completed\r\n";
    return "500 what\r\n";
}

// Points the manager at the scripted server's port on the loopback address.
std::string server_settings(int port) {
    return "port " + std::to_string(port) + "\nbind_in 127.0.0.1\n";
}

TEST(CgiFront, NoRecognisedFieldShowsTheMenuWithOneHeader) {
    CgiRun r;
    std::string page = r.post("nothing=1");
    EXPECT_EQ(page.rfind("Content-type: text/html\n\n", 0), 0u);
    // The search starts at 5 to pass over the header found at position 0; a second one would show
    // up as text inside the page.
    EXPECT_EQ(page.find("Content-type", 5), std::string::npos);
    EXPECT_NE(page.find("name=\"cmd_feeds\""), std::string::npos) << page;
    EXPECT_NE(page.find("action=\"/vmgr/vmgrcgi.cgi\""), std::string::npos);
}

TEST(CgiFront, CommandGoesWithTheHashedLoginAndItsAnswerEscaped) {
    FakeNntp srv(command_server);
    CgiRun r(server_settings(srv.port));
    std::string page = r.post("tell_status=Status", "status+vopalctl");
    EXPECT_NE(page.find("<title>vopalctl status    </title>"), std::string::npos) << page;
    // The server ends its lines with CR LF, the page with LF alone.
    EXPECT_NE(page.find("Status &lt;ok&gt; &amp; fine\n281 Completed\n"), std::string::npos)
        << page;
    // The proof is the password hashed with 4242, the number the server gave in its 388 answer.
    // The same proof goes with admin_tool and with the command itself, and the expected text fixes
    // the order: login, admin_tool, command, QUIT.
    std::string proof = std::to_string(pass_hash(4242, kPass));
    EXPECT_NE(srv.seen.find("fcmd_login\nfcmd " + proof + " admin_tool\nfcmd " + proof +
                            " status \nQUIT\n"),
              std::string::npos)
        << srv.seen;
    EXPECT_EQ(srv.seen.find(kPass), std::string::npos) << "the password never crosses";
}

TEST(CgiFront, CommandRights) {
    // Each case is one form sent by a user with the given rights and groups. want is a piece of
    // the page, and sent tells whether the server may see a login at all. In the forms + stands
    // for a blank, %0d%0a for a line end and %3C, %40, %3E for <, @ and >, so the checks have to
    // work on the decoded fields. The access list joins its rights with +, and the user's groups
    // are patterns joined by commas, with ! for refused ones.
    struct Case {
        const char *why, *form, *access, *wild, *want;
        bool sent;
    } cases[] = {
        {"newgroup outside the managed groups", "tell_newgroup=x&newgroup_p1=alt.x", "full+x",
         "comp.*",
         "Sorry you don't have manager access to group (alt.x), your group access is (comp.*)",
         false},
        {"verb not in the list", "tell_rmgroup=x&rmgroup_p1=comp.x", "status", "*",
         "Sorry you don't have manager access to perform that action (rmgroup). Your access list "
         "is (status)",
         false},
        {"misc verb in the list", "tell_misc=x&misc_p1=status", "status", "*", "281 Completed",
         true},
        {"misc killgroup outside the groups", "tell_misc=x&misc_p1=killgroup+alt.x", "vopalctl",
         "comp.*", "Sorry you don't have manager access to group", false},
        {"a group with a second word", "tell_newgroup=x&newgroup_p1=comp.a+comp.b", "vopalctl",
         "comp.*", "Sorry we don't like that kind of thing", false},
        {"a line end in a command", "tell_misc=x&misc_p1=status%0d%0afcmd+x+shutdown", "full", "*",
         "A command may not hold line ends", false},
        // Every group a command names is checked on its own.
        {"a list with one group outside", "tell_killgroup=x&killgroup_p1=comp.a,alt.x", "vopalctl",
         "comp.*", "manager access to group (alt.x)", false},
        {"a list inside, with a refusing item", "tell_killgroup=x&killgroup_p1=comp.a,comp.b,!alt.x",
         "vopalctl", "comp.*", "281 Completed", true},
        {"misc: the group in the second field", "tell_misc=x&misc_p1=killgroup&misc_p2=alt.x",
         "vopalctl", "comp.*", "manager access to group (alt.x)", false},
        {"misc delete_thread outside", "tell_misc=x&misc_p1=delete_thread+alt.x+%3Cid%40x%3E",
         "vopalctl", "comp.*", "manager access to group (alt.x)", false},
        {"delete_thread by its own right", "tell_delete_thread=x&delete_thread_p1=alt.x",
         "delete_thread", "comp.*", "manager access to group (alt.x)", false},
        {"a thread moved to a group outside",
         "tell_misc=x&misc_p1=move_thread+comp.a+alt.x+%3Cid%40x%3E", "vopalctl", "comp.*",
         "manager access to group (alt.x)", false},
        {"a pattern wider than the user's", "tell_killgroup=x&killgroup_p1=comp*", "vopalctl",
         "comp.*", "manager access to group (comp*)", false},
        {"a pattern inside the user's", "tell_rmgroup=x&rmgroup_p1=comp.lang.*", "vopalctl",
         "comp.*", "281 Completed", true},
        {"a pattern that holds a refused group", "tell_rmgroup=x&rmgroup_p1=comp.*", "vopalctl",
         "comp.*,!comp.secret", "manager access to group (comp.*)", false},
        {"no pattern: every group", "tell_purgegroups=x", "vopalctl", "comp.*",
         "manager access to group (*)", false},
        // Each field is one word of the command in its place.
        {"a second word in newgroup's flag", "tell_newgroup=x&newgroup_p1=comp.x&newgroup_p2=y+alice",
         "full", "*", "Refused the command newgroup: its field 2 holds more than one word", false},
        {"an empty flag before the creator", "tell_newgroup=x&newgroup_p1=comp.x&newgroup_p3=alice",
         "full", "*", "Refused the command newgroup: its field 2 is empty before a filled one",
         false},
        {"a description of several words",
         "tell_newgroup=x&newgroup_p1=comp.x&newgroup_p2=m&newgroup_p3=alice&newgroup_p4=Two+words",
         "full", "*", "281 Completed", true},
        {"an empty group name before the flag", "tell_newgroup=x&newgroup_p1=&newgroup_p2=y", "full",
         "*", "Refused the command newgroup: its field 1 is empty before a filled one", false},
        {"an empty newgroup", "tell_newgroup=x&newgroup_p1=", "full", "*",
         "Refused the command newgroup: it needs a group name", false},
        {"an empty rmgroup", "tell_rmgroup=x&rmgroup_p1=", "full", "*",
         "Refused the command rmgroup: it needs a group name", false},
        {"rmgroup alone as another command", "tell_misc=x&misc_p1=rmgroup", "full", "*",
         "Refused the command rmgroup: it needs a group name", false},
    };
    // The table goes by what a command can reach, not by how it is spelled. comp* is refused to a
    // user of comp.* because it also matches names such as compx; comp.* is refused when the
    // user's own list excludes comp.secret; and purgegroups without a pattern counts as *. The
    // same group check holds whether the command comes from its own fields or as free text through
    // misc.
    for (const Case &c : cases) {
        FakeNntp srv(command_server);
        CgiRun r(server_settings(srv.port));
        std::string page = r.post(c.form, c.access, c.wild);
        EXPECT_NE(page.find(c.want), std::string::npos) << c.why << "\n" << page;
        // A refused command must not even start the login, so the absence of fcmd_login shows that
        // the decision was made before the server was asked.
        EXPECT_EQ(srv.seen.find("fcmd_login") != std::string::npos, c.sent) << c.why;
    }
}

// The articles of a server with local.test and local.other: 5 lies in
// local.test alone, 6 also in local.other (its Xref line folded), the
// message-id <x@y> in both, 7 is missing; then the command's answer.
std::string article_server(const std::string &line) {
    if (line == "fcmd_login") return "388 4242 is hash code\r\n";
    if (line.find(" admin_tool") != std::string::npos) return "";
    if (line.rfind("fcmd ", 0) == 0) return "Deleting it\r\n281 Completed\r\n";
    if (line == "GROUP local.test") return "211 3 5 7 local.test\r\n";
    if (line == "HEAD 5") return "221 5 <a@y>\r\nXref: test.example local.test:5\r\n.\r\n";
    // The second group stands on a continuation line that starts with a tab. A reader that took
    // the Xref line alone would see local.test only and let the removal through.
    if (line == "HEAD 6")
        return "221 6 <b@y>\r\nNewsgroups: local.test\r\nXref: test.example local.test:6\r\n"
               "\tlocal.other:3\r\n.\r\n";
    // Asked by message-id, the server gives 0 as the article number, so the groups can be learnt
    // only from the Xref line.
    if (line == "HEAD <x@y>")
        return "221 0 <x@y>\r\nXref: test.example local.other:4 local.test:8\r\n.\r\n";
    return "423 no such article\r\n";
}

// killitem and cancel reach every group the article lies in: the user must
// manage each of them, not only the group the command names.
TEST(CgiFront, AnArticleIsRemovedOnlyFromTheUsersOwnGroups) {
    struct Case {
        const char *why, *form, *access, *wild, *want;
        bool sent;
    };
    const char *outside = "manager access to group (local.other)";
    // In most cases the user manages local.test, while article 6 and <x@y> also lie in
    // local.other, so the refusal names a group that appears nowhere in the form. The pattern
    // *,!local.other means every group but that one. For the missing article the groups cannot be
    // known, and the command is refused rather than sent unchecked. The last case has an empty
    // group list and passes on the right full alone.
    const Case cases[] = {
        {"in the user's group alone", "tell_killitem=x&killitem_p1=local.test&killitem_p2=5",
         "killitem", "local.test", "281 Completed", true},
        {"cross-posted outside", "tell_killitem=x&killitem_p1=local.test&killitem_p2=6", "killitem",
         "local.test", outside, false},
        {"the delete button", "cmd_delete=x&group=local.test&item=6", "killitem", "local.test",
         outside, false},
        {"the cancel button", "cmd_cancel=x&group=local.test&item=6", "killitem", "local.test",
         outside, false},
        {"misc killitem", "tell_misc=x&misc_p1=killitem+local.test+6", "killitem", "local.test",
         outside, false},
        {"a cancel", "tell_cancel=x&cancel_p1=local.test&cancel_p2=6", "cancel", "local.test",
         outside, false},
        {"by message-id", "tell_killitem=x&killitem_p1=%3Cx%40y%3E", "killitem", "*,!local.other",
         outside, false},
        {"a cancel made from history", "tell_cancelitem=x&cancelitem_p1=%3Cx%40y%3E", "cancelitem",
         "*,!local.other", outside, false},
        {"misc cancelitem", "tell_misc=x&misc_p1=cancelitem+%3Cx%40y%3E", "cancelitem", "*,!local.other",
         outside, false},
        {"a cancel made from history in the user's groups", "tell_cancelitem=x&cancelitem_p1=%3Cx%40y%3E",
         "cancelitem", "*", "281 Completed", true},
        {"a missing article", "tell_killitem=x&killitem_p1=local.test&killitem_p2=7", "killitem",
         "local.test", "Could not read the article (local.test 7), so nothing was sent", false},
        {"every group the user's", "tell_killitem=x&killitem_p1=local.test&killitem_p2=6",
         "killitem", "local.*", "281 Completed", true},
        {"full rights", "cmd_delete=x&group=local.test&item=6", "full", "", "281 Completed", true},
    };
    for (const Case &c : cases) {
        FakeNntp srv(article_server, 2);
        CgiRun r(server_settings(srv.port));
        std::string page = r.post(c.form, c.access, c.wild);
        EXPECT_NE(page.find(c.want), std::string::npos) << c.why << "\n" << page;
        // The groups of an article come from the server itself, so a refused request has talked to
        // it too. The test therefore looks for the removing commands, with blanks around them, and
        // not for a login.
        bool sent = srv.seen.find(" killitem ") != std::string::npos ||
                    srv.seen.find(" cancel ") != std::string::npos ||
                    srv.seen.find(" cancelitem ") != std::string::npos;
        EXPECT_EQ(sent, c.sent) << c.why << "\n" << srv.seen;
    }
}

// A request that changes files or the server carries, in its form body, the
// token the manager service gave the login; every form of the pages holds it.
TEST(CgiFront, ChangesNeedTheLoginsToken) {
    struct Case {
        const char *why, *form, *query;
        bool token, done, refused;
    };
    // The other token differs from the right one in its last character alone. The last two cases
    // send an empty body with everything in the query: there the token does not count, since it
    // has to be in the form body. The command in the query is not carried out and gives no refusal
    // message, while the settings save is refused by name.
    const Case cases[] = {
        {"a command with the token", "tell_status=Status", "", true, true, false},
        {"a command without it", "tell_status=Status", "", false, false, true},
        {"a command with another token",
         "tell_status=Status&vtoken=0123456789abcdef0123456789abcdee", "", false, false, true},
        {"a command and its token in the query", "",
         "tell_status=Status&vtoken=0123456789abcdef0123456789abcdef", false, false, false},
        {"a settings save named by the query", "",
         "config_save=Save&c_port=120&vtoken=0123456789abcdef0123456789abcdef", false, false, true},
    };
    for (const Case &c : cases) {
        FakeNntp srv(command_server);
        CgiRun r(server_settings(srv.port));
        r.token = c.token;
        std::string page = r.post(c.form, "full", "*", c.query);
        EXPECT_EQ(page.find("281 Completed") != std::string::npos, c.done) << c.why << "\n" << page;
        EXPECT_EQ(srv.seen.find("fcmd_login") != std::string::npos, c.done) << c.why;
        EXPECT_EQ(
            page.find("Refused a change that did not come from a manager page of this login") !=
                std::string::npos,
            c.refused)
            << c.why;
        // The configuration is checked after every case, though only the last one asks for port
        // 120.
        EXPECT_EQ(testutil::read_file(r.m.conf).find("port 120"), std::string::npos) << c.why;
    }
    CgiRun r;
    // These requests carry no token, as they change nothing. The value in the pages' forms comes
    // from XUSER_TOKEN, which post sets in either case.
    r.token = false;
    r.m.put("access.conf", "*:read,post:$lookup$:$lookup$:comp.*\n");
    std::string field = std::string("<input type=hidden name=\"vtoken\" value=\"") + kToken + "\">";
    for (const char *form : {"cmd_menu=Menu", "cmd_access=Access", "edit_expire=Edit"}) {
        std::string page = r.post(form);
        size_t forms = 0, fields = 0;
        for (size_t at = page.find("<form"); at != std::string::npos;
             at = page.find("<form", at + 1))
            forms++;
        for (size_t at = page.find(field); at != std::string::npos; at = page.find(field, at + 1))
            fields++;
        // Without this check a page with no form at all would pass the comparison below as 0 equal
        // to 0.
        EXPECT_GT(forms, 0u) << form << "\n" << page;
        EXPECT_EQ(fields, forms)
            << "a page that only shows needs no token, but each of its forms carries it: " << form
            << "\n"
            << page;
    }
}

// The multipart body of a form: its fields, then one file part.
std::string multipart(const std::vector<std::pair<std::string, std::string>> &fields,
                      const std::string &file) {
    // Each part opens with "--" and the boundary, and the last line closes the body with two more
    // dashes. The CR LF before a boundary belongs to the boundary, not to the value, so a file of
    // 500 bytes arrives as 500 bytes.
    std::string b;
    for (const auto &[name, value] : fields)
        b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
             "\r\n";
    return b + "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" +
           file + "\r\n--XyZ--\r\n";
}

// No page takes an upload: its file goes when the request ends, whatever
// the request was; one past the limit makes the request do nothing.
TEST(CgiFront, AnUploadGoesWhenTheRequestEnds) {
    struct Case {
        const char *why;
        std::vector<std::pair<std::string, std::string>> fields;
        size_t size;
        const char *want;
    };
    // The limit is set to 1000 below, so 500 bytes pass it and 2000 do not. The third case carries
    // the right token, so its refusal can come only from the size.
    const Case cases[] = {
        {"a page that only shows", {{"cmd_menu", "Menu"}}, 500, "name=\"cmd_feeds\""},
        {"a change without the token", {{"config_save", "Save"}, {"c_port", "120"}}, 500,
         "Refused a change that did not come from a manager page"},
        {"a change past the upload limit",
         {{"vtoken", kToken}, {"config_save", "Save"}, {"c_port", "120"}},
         2000,
         "Refused an upload of more than 1000 bytes (the setting vmgrcgi_upload_max), so nothing "
         "was done"},
    };
    for (const Case &c : cases) {
        CgiRun r("port 119\nvmgrcgi_upload_max 1000\n");
        // With token left on, post would put an URL-encoded field in front of the first boundary
        // and spoil the multipart body. The case that needs the token lists it among its fields.
        r.token = false;
        r.type = "multipart/form-data; boundary=XyZ";
        std::string page = r.post(multipart(c.fields, std::string(c.size, 'x')));
        EXPECT_NE(page.find(c.want), std::string::npos) << c.why << "\n" << page;
        EXPECT_EQ(testutil::read_file(r.m.conf).find("port 120"), std::string::npos) << c.why;
        // The check looks in the test's working directory for names that start with "vmg"; one
        // left there means that a file outlived its request.
        for (auto &e : std::filesystem::directory_iterator("."))
            EXPECT_NE(e.path().filename().string().rfind("vmg", 0), 0u)
                << c.why << ": " << e.path() << " is left";
    }
}

TEST(CgiFront, ProcessOfASetIsAddressedByItsPort) {
    FakeNntp srv(command_server);
    // The list holds the base port, and the process number of the form is added to it. The base is
    // set 2 below the scripted server: if that listens on 40007, the base is 40005 and slave_n=2
    // leads back to 40007.
    CgiRun r("slave_n 3\nslave_ports " + std::to_string(srv.port - 2) + "\nbind_in 127.0.0.1\n");
    std::string page = r.post("tell_status=Status&slave_n=2", "full");
    EXPECT_NE(page.find("281 Completed"), std::string::npos) << page;
}

TEST(CgiFront, UnreachableServerIsSaidOnThePage) {
    int port = 0;
    {
        // The scripted server is used to learn a port number that was free a moment ago. Once the
        // block has ended, nothing of this test listens there any more, and the manager's
        // connection must fail.
        FakeNntp closed([](const std::string &) { return std::string(); });
        port = closed.port;
        int s = socket(AF_INET, SOCK_STREAM, 0);  // take the one connection it serves
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(s);
    }
    CgiRun r(server_settings(port));
    std::string page = r.post("tell_status=Status");
    EXPECT_NE(page.find("Cannot connect to host (127.0.0.1:" + std::to_string(port) + ")"),
              std::string::npos)
        << page;
}

TEST(CgiTemplates, DirectivesPrefixAndReplacements) {
    CgiRun r("myname a\"b<c\nflag true\n");
    // tpl is not set in the first request, so the %%else%% branch is taken. The blank line after
    // %%endif%% does not reach the page: the expected text has "B" and "C" on neighbouring lines.
    // The setting flag is true, so t_flag gives "checked" and f_flag gives nothing, and an unknown
    // name is replaced by an empty text.
    testutil::write_file(r.cgi_dir + "/help.htm",
                         "%%ifdef%%tpl%%\nA\n%%else%%\nB\n%%endif%%\n\n"
                         "C %%version%% %%c_myname%% [%%t_flag%%|%%f_flag%%] %%unset%%.\n");
    mkdir((r.cgi_dir + "/ab").c_str(), 0700);
    testutil::write_file(r.cgi_dir + "/ab/help.htm", "%%ifdef%%tpl%%\nA\n%%else%%\nB\n%%endif%%\n");
    std::string page = r.post("cmd_help=Help");
    // The value of myname holds a quote and a <, which must come out escaped, as such values also
    // stand inside attributes.
    EXPECT_NE(page.find("\nB\nC 1.0b a&#34;b&lt;c [checked|] .\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("\nA\n"), std::string::npos);
    // tpl names a directory below the templates, and its help.htm is used in place of the main
    // one. With tpl now set, the same %%ifdef%% takes its first branch.
    page = r.post("cmd_help=Help&tpl=ab");
    EXPECT_NE(page.find("\nA\n"), std::string::npos) << page;
    // The names try a parent directory, a dot, an absolute path and an excessive length. The line
    // with the version stands in the main help.htm and not in that of ab, so finding it shows
    // which of them was used.
    for (const char *bad : {"../x", "abc.d", "/etc", "toolongname"}) {
        page = r.post(std::string("cmd_help=Help&tpl=") + bad);
        EXPECT_NE(page.find("\nC 1.0b"), std::string::npos) << bad << " must be ignored";
    }
}

TEST(CgiTemplates, SelfReferenceEnds) {
    // The setting's value is its own placeholder, so each replacement brings the same text back.
    // Replacing until none is left would never end; the expected page still holds the placeholder.
    CgiRun r("loop %%c_loop%%\n");
    testutil::write_file(r.cgi_dir + "/help.htm", "x %%c_loop%% y\n");
    std::string page = r.post("cmd_help=Help");
    EXPECT_NE(page.find("x %%c_loop%% y"), std::string::npos) << "the replacement is bounded";
}

TEST(CgiPages, SettingsSaveWithTruelist) {
    CgiRun r("gstat true\nx 1\nport 119\n");
    // A browser sends nothing for an unticked box, so truelist names the switches the page held.
    // Neither gstat nor x is sent as ticked: the prefix t_ makes the line of gstat disappear from
    // the file, while n_ makes x be written as false. The remaining fields show a changed, a
    // default and a new setting.
    std::string page = r.post(
        "config_save=Save&truelist=t_gstat,n_x&c_port=120&c_myname=%28default%29&c_welcome=hi",
        "config");
    EXPECT_NE(page.find("Settings have been saved, remember to do a Reload"), std::string::npos)
        << page;
    std::string conf = testutil::read_file(r.m.conf);
    EXPECT_EQ(conf.find("gstat"), std::string::npos) << conf;
    EXPECT_NE(conf.find("x false\n"), std::string::npos);
    EXPECT_NE(conf.find("port 120\n"), std::string::npos);
    EXPECT_NE(conf.find("welcome hi\n"), std::string::npos);
    EXPECT_EQ(conf.find("myname"), std::string::npos) << "(default) sets nothing";
}

// A save that refuses any value writes nothing, the good values beside it
// included, and does not say it saved; the reload that saves first is not
// sent.
TEST(CgiPages, ASaveThatRefusesAValueWritesNothing) {
    // One character more than the 400 that a value may have.
    const std::string long_value(401, 'w');
    struct Case {
        const char *why;
        std::string form, refusal;
    };
    // Every form but a few also holds a good port=120, before or after the bad value, so that a
    // save which wrote the fields one by one would leave a trace. %0a and %0d are line ends that
    // would start a setting of their own in the file, as "port 9" after bind_in, and %23 is the #
    // of a comment.
    const Case cases[] = {
        {"a line end in port", "config_save=Save&c_welcome=hi&c_port=120%0aport+9",
         "Refused the setting port"},
        {"a line end in welcome", "config_save=Save&c_port=120&c_welcome=hi%0d%0asecond",
         "Refused the setting welcome"},
        {"a line end in bind_in, last", "config_save=Save&c_port=120&c_bind_in=1.2.3.4%0dport+9",
         "Refused the setting bind_in"},
        {"a key holding a blank", "config_save=Save&c_port=120&c_my+key=x",
         "Refused the setting my key: not a setting name"},
        {"a key that starts a comment", "config_save=Save&c_port=120&s_%23x=1",
         "Refused the setting #x"},
        {"a key in the truelist with a line end", "config_save=Save&c_port=120&truelist=t_a%0ab",
         "Refused the setting a"},
        {"a value the file cannot hold whole", "config_save=Save&c_port=120&c_welcome=" + long_value,
         "a value longer than 400 characters"},
        {"the advanced page", "save_advanced=Save&c_port=120&c_slave_n=1%0aport+9",
         "Refused the setting slave_n"},
        {"the reload, which saves first", "config_reload=Reload&c_port=120&c_welcome=a%0ab",
         "Refused the setting welcome"},
        {"an upstream server with a line end", "save_sucks=Save&c_port=120&suck_site_1=a%0aport+9",
         "Refused the upstream server of row 1"},
        {"an upstream server with two words", "save_sucks=Save&suck_site_2=b&suck_groups_2=comp.*+alt.*",
         "Refused the upstream server of row 2"},
        {"an upstream save with a bad setting beside it",
         "save_sucks=Save&suck_site_1=b&c_welcome=a%0ab", "Refused the setting welcome"},
    };
    for (const Case &c : cases) {
        // A server is running and reachable, so its silence in the check below is due to the
        // refused save and not to a failed connection, also for config_reload.
        FakeNntp srv(command_server);
        CgiRun r(server_settings(srv.port) + "welcome old\nnntp_feeder up.example * u p\n");
        std::string before = testutil::read_file(r.m.conf);
        std::string page = r.post(c.form, "config");
        EXPECT_NE(page.find(c.refusal), std::string::npos) << c.why << "\n" << page;
        EXPECT_NE(page.find("Settings not saved, " + r.m.conf + " is unchanged"), std::string::npos)
            << c.why << "\n" << page;
        EXPECT_EQ(page.find("have been saved"), std::string::npos) << c.why << "\n" << page;
        // The whole text is compared, so that neither the order, nor the old welcome line, nor the
        // upstream server may have changed.
        EXPECT_EQ(testutil::read_file(r.m.conf), before) << c.why;
        EXPECT_EQ(srv.seen, "") << c.why << ": nothing reached the server";
    }
}

// The words of an upstream server are read back by place.
TEST(CgiPages, UpstreamRowsKeepTheirWordsInPlace) {
    CgiRun r;
    // A row without groups gets *, since an empty place would move the words after it. Row 2 has a
    // password but no user: written out, "lonely" would stand in the user's place and be read back
    // as one, so the line ends after the groups.
    r.post("save_sucks=Save&suck_site_1=a.example&suck_user_1=u&suck_pass_1=p"
           "&suck_site_2=b.example&suck_pass_2=lonely",
           "config");
    std::string conf = testutil::read_file(r.m.conf);
    EXPECT_NE(conf.find("nntp_feeder a.example * u p\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("nntp_suck2 b.example *\n"), std::string::npos) << conf;
}

TEST(CgiPages, SettingsNeedTheConfigRight) {
    CgiRun r("port 119\n");
    std::string page = r.post("config_save=Save&c_port=120", "status");
    // The right the page asks for is named in the message, and the old port shows that the refusal
    // came before the write.
    EXPECT_NE(page.find("Sorry you don't have manager access to perform that action (config)"),
              std::string::npos);
    EXPECT_NE(testutil::read_file(r.m.conf).find("port 119"), std::string::npos);
}

TEST(CgiPages, UpstreamServersRowsAndSave) {
    CgiRun r("nntp_feeder up.example * u1 pw1\nnntp_suck2 two.example comp.* u2 pw2\n");
    // nntp_feeder fills row 1 and nntp_suck2 row 2; with two empty rows above these the page
    // reaches suck_site_4.
    std::string page = r.post("cmd_sucks=Sucks", "config");
    EXPECT_NE(page.find("name=\"suck_site_1\" size=25 value=\"up.example\""), std::string::npos);
    EXPECT_NE(page.find("suck_site_4"), std::string::npos) << "two empty rows above row 2";
    EXPECT_EQ(page.find("pw1"), std::string::npos) << "passwords are not shown";
    // The page never shows a password, so an empty password field has to mean "unchanged": pw2 is
    // taken over from the file. Row 1 is not in the form at all, and its server is removed.
    r.post(
        "save_sucks=Save&suck_site_2=two.example&suck_groups_2=comp.*&suck_user_2=u2"
        "&suck_pass_2=",
        "config");
    std::string conf = testutil::read_file(r.m.conf);
    EXPECT_NE(conf.find("nntp_suck2 two.example comp.* u2 pw2\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("nntp_feeder"), std::string::npos);
}

TEST(CgiPages, FeedSaveWritesRulesAndTheBlock) {
    CgiRun r;
    r.m.put("newsfeeds.conf", "site me\n\tgroups *\nsite peer\n\tgroups comp.*\n\tposting\n");
    // feedn counts the site blocks from 1, so 2 is peer. The block is written anew from the form:
    // fields with (default) give no line, posting is dropped because the form does not send it,
    // and a rule of type (none) is left out whatever its other fields hold. The block of me before
    // it must stay as it was.
    std::string page = r.post(
        "feed_set=Save&feedn=2&c_site=peer&c_groups=alt.*&c_live_nchan=%28default%29"
        "&c_uucp_dir=%28default%29&c_maxcross=%28default%29&c_maxsize=%28default%29"
        "&c_exclude=%28default%29&c_type=live&rule_type_0=accept&rule_head_0=Subject"
        "&rule_rest_0=spam*&rule_type_1=(none)&rule_head_1=x&rule_rest_1=y",
        "feed");
    EXPECT_NE(page.find("Feed peer has been modified"), std::string::npos) << page;
    EXPECT_EQ(r.m.get("newsfeeds.conf"),
              "site me\n\tgroups *\nsite peer\n\tgroups alt.*\n\ttype live\n"
              "\taccept Subject \"spam*\"\n");
    // Reading the saved block back shows that the quotes around spam* belong to the file and are
    // taken off again for the form.
    page = r.post("feed_mod_2=Modify", "feed");
    EXPECT_NE(page.find("value=\"alt.*\""), std::string::npos) << page;
    EXPECT_NE(page.find("name=\"rule_rest_0\" size=20 value=\"spam*\""), std::string::npos);
}

TEST(CgiPages, FeedValueWithALineEndIsRefused) {
    CgiRun r;
    r.m.put("newsfeeds.conf", "site me\n\tgroups *\n");
    // Decoded, the groups value is two lines, and the second, "site evil", would begin a new feed
    // in the file.
    r.post("feed_set=Save&feedn=1&c_site=me&c_groups=*%0asite+evil&c_type=me", "feed");
    EXPECT_EQ(r.m.get("newsfeeds.conf"), "site me\n\tgroups *\n");
}

TEST(CgiPages, StrictModeGivesNewUsersNoneAndTheCreatorsGroups) {
    CgiRun r("vmgrcgi_access_strict true\n");
    // The form asks for Full and for every group. In strict mode the entry gets None as its
    // rights, and the groups are comp.*, those of the user who adds it, whatever the form said.
    std::string page = r.post(
        "cmd_user_add=Add&username=newbie&password=Pw&fullname=New&usergroups=all&access=Full"
        "&access_wild=*",
        "status+addusers", "comp.*");
    EXPECT_NE(page.find("User newbie successfully added"), std::string::npos) << page;
    std::string u = r.m.get("users.dat");
    EXPECT_NE(u.find(":None:comp.*:New:comp.*\n"), std::string::npos) << u;
}

TEST(CgiPages, NoUserGrantsRightsHeLacks) {
    CgiRun r;
    // The right to add users does not by itself allow handing out Full. The second request grants
    // Status, which the adding user holds, and goes through.
    std::string page = r.post("cmd_user_add=Add&username=x&password=p&access=Full", "addusers");
    EXPECT_NE(page.find("Sorry you cannot give rights you do not have yourself"),
              std::string::npos);
    EXPECT_EQ(r.m.get("users.dat"), "");
    page = r.post("cmd_user_add=Add&username=x&password=p&access=Status", "status+addusers");
    // The name is followed by a hash marked $1, not by the password as typed.
    EXPECT_NE(r.m.get("users.dat").find("x:$1"), std::string::npos) << page;
}

TEST(CgiPages, AccessPageAndSave) {
    CgiRun r;
    r.m.put("access.conf", "*:read,post:$lookup$:$lookup$:comp.*\n");
    std::string page = r.post("cmd_access=Access", "access");
    EXPECT_NE(page.find("name=\"dom_name_0\" value=\"*\""), std::string::npos) << page;
    EXPECT_NE(page.find("name=\"dom_name_1\" value=\"\""), std::string::npos) << "an empty row";
    // The three kinds of rows share one numbering: 0 is a reading rule, 1 a feed, 2 a protected
    // group. Reading without posting is written as "read," with its comma. The protected row
    // becomes a rule for every address, with its users and user groups in one field and the group
    // name in lower case.
    page = r.post(
        "cmd_access_save=Save&dom_name_0=10.*&dom_read_0=ON&dom_groups_0=*&dom_rest_0="
        "&ihave_name_1=feed.example&prot_ngroups_2=local.*&prot_users_2=ann&prot_ugroups_2=Staff",
        "access");
    EXPECT_NE(page.find("Access settings saved succesfully"), std::string::npos) << page;
    std::string text = r.m.get("access.conf");
    EXPECT_NE(text.find("10.*:read,:$lookup$:$lookup$:*:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("feed.example:ihave:::*\n"), std::string::npos);
    EXPECT_NE(text.find("*:read,post:ann,groups=staff::local.*:add\n"), std::string::npos);
}

// A save that refuses any value writes nothing and says which value it
// refused: access.conf never grants less than the form held.
TEST(CgiPages, AccessSaveWithARefusedValueWritesNothing) {
    std::string many = "cmd_access_save=Save&dom_name_0=10.*&dom_read_0=ON&dom_groups_0=*";
    // Builds a form of 1000 feed rows. The case below cuts off its head at the first ihave_name,
    // because the loop puts the same opening fields in front of every case.
    for (int i = 1; i <= 1000; i++) many += "&ihave_name_" + std::to_string(i) + "=h" + std::to_string(i);
    struct Case {
        const char *why;
        std::string form, want;
    };
    // The colon separates the fields of a rule and the line end separates rules, so either of them
    // inside a value would change what the file grants. The message shows the decoded value, which
    // is why the expected text holds a real line end. The two rules for 10.* differ in their
    // rights, reading in row 0 and posting in row 1, but have the same address and groups.
    const Case cases[] = {
        {"a ':' in an address", "&dom_name_1=a:b&dom_groups_1=*",
         "Refused a rule holding ':' or line ends (a:b)"},
        {"a line end in the options", "&dom_name_1=b&dom_groups_1=*&dom_rest_1=x%0Ay",
         "Refused a rule holding ':' or line ends (x\ny)"},
        {"a ':' in the options", "&dom_name_1=b&dom_groups_1=*&dom_rest_1=x:y",
         "Refused a rule holding ':' or line ends (x:y)"},
        {"a ':' in protected users", "&prot_ngroups_1=local.*&prot_users_1=a:b",
         "Refused a rule holding ':' or line ends (a:b)"},
        {"a value longer than the file keeps", "&dom_name_1=b&dom_groups_1=" + std::string(401, 'g'),
         "Refused a value longer than 400 characters (gggg"},
        {"two rules for one address and groups", "&dom_name_1=10.*&dom_post_1=ON&dom_groups_1=*",
         "Refused a second rule for the same addresses and groups (10.*)"},
        {"more fields than the manager reads", many.substr(many.find("&ihave_name_1=")),
         "Refused a form with more fields than the manager reads"},
    };
    const std::string before = "*:read,post:$lookup$:$lookup$:comp.*\nold.example:ihave:::*\n";
    for (const Case &c : cases) {
        CgiRun r;
        r.m.put("access.conf", before);
        // Row 0 is valid in each case, so an unchanged file shows that a good row is not written
        // beside a refused one.
        std::string page =
            r.post("cmd_access_save=Save&dom_name_0=10.*&dom_read_0=ON&dom_groups_0=*" + c.form, "access");
        EXPECT_NE(page.find(c.want), std::string::npos) << c.why << "\n" << page;
        EXPECT_NE(page.find("Access settings not saved, access.conf is unchanged"), std::string::npos) << c.why;
        EXPECT_EQ(page.find("saved succesfully"), std::string::npos) << c.why;
        EXPECT_EQ(r.m.get("access.conf"), before) << c.why;
    }
}

// A save keeps the meaning of every rule the form did not change: a log-off
// rule, which the page does not show, stays in its place among the others
// (the server lets later rules override earlier ones); a rule without
// rights keeps none. When a log-off rule cannot keep its place in the
// regenerated file, nothing is written.
TEST(CgiPages, AccessSaveKeepsWhatTheFormDidNotChange) {
    // file is access.conf before the save and form the rows sent back. Each text in want must be
    // in the new file and none in absent; with saved false the old file has to remain. shown is
    // looked for on the page before the save, and its default, an empty text, is found in any
    // page.
    struct Case {
        const char *why, *file, *form;
        std::vector<const char *> want, absent;
        bool saved;
        const char *shown = "";  // what the page shows of the file
    };
    // Row numbers follow the rules' places in the file, and a log-off rule uses up a number though
    // it has no row: with it in second place the feed after it is ihave_name_2. One rule can also
    // fill two rows, as 10.* with the flags ri does: a feed in row 0 and a reader in row 1.
    // Removing a rule means leaving its row out of the form.
    const Case cases[] = {
        {"a rule that reads and feeds: its reading part does not post", "10.*:ri:::comp.*\n",
         "ihave_name_0=10.*&dom_name_1=10.*&dom_read_1=ON&dom_groups_1=comp.*",
         {"## IHAVE FEEDS\n10.*:ihave:::comp.*\n", "10.*:read,:::comp.*:\n"},
         {"post,"},
         true,
         "name=\"dom_post_1\" value=\"ON\" >"},
        {"an IHAVE rule keeps its groups and options", "peer.example:ihave:::comp.*:con=3\n",
         "ihave_name_0=peer.example",
         {"## IHAVE FEEDS\npeer.example:ihave:::comp.*:con=3\n"},
         {},
         true},
        {"a protected-groups rule keeps its address and flags", "10.*:read:ann::local.*:add\n",
         "prot_ngroups_0=local.*&prot_users_0=ann",
         {"## PROTECTED GROUPS\n10.*:read:ann::local.*:add\n"},
         {"*:read,post:ann"},
         true},
        {"a log-off rule keeps its place", "10.*:read,post:::*\n10.0.0.5:logoff:::*\npeer.example:ihave:::*\n",
         "dom_name_0=10.*&dom_read_0=ON&dom_post_0=ON&dom_groups_0=*&ihave_name_2=peer.example",
         {"10.*:read,post,:::*:\n10.0.0.5:logoff:::*\n", "## IHAVE FEEDS\npeer.example:ihave:::*\n"},
         {},
         true},
        {"an edited row keeps its place before it", "10.*:read:::*\n10.0.0.5:logoff:::*\n",
         "dom_name_0=10.*&dom_read_0=ON&dom_post_0=ON&dom_groups_0=local.*",
         {"10.*:read,post,:::local.*:\n10.0.0.5:logoff:::*\n"},
         {"10.*:read:"},
         true},
        {"any flag l is a log-off", "10.*:read:::*\nx.example:lurk:::*\n", "dom_name_0=10.*&dom_read_0=ON&dom_groups_0=*",
         {"10.*:read,:::*:\nx.example:lurk:::*\n"},
         {"x.example:lurk:$lookup$"},
         true},
        {"a log-off rule before every rule takes nothing away", "*:logoff:::*\n10.*:read:::*\n",
         "dom_name_1=10.*&dom_read_1=ON&dom_groups_1=*",
         {"## DEFAULT RULE\n*:logoff:::*\n\n"},
         {"*:logoff:::*\n\n## BEGIN MANUAL PART1 - Anything here will be preserved \n*:logoff"},
         true},
        {"the rules before it removed by the form: it comes first",
         "10.*:read:::*\n10.0.0.5:logoff:::*\n11.*:read:::*\n", "dom_name_2=11.*&dom_read_2=ON&dom_groups_2=*",
         {"## BEGIN MANUAL PART1 - Anything here will be preserved \n10.0.0.5:logoff:::*\n", "11.*:read,:::*:\n"},
         {"10.*:read"},
         true},
        {"a rule without rights keeps none", "10.9.*::::*:con=2\n", "dom_name_0=10.9.*&dom_groups_0=*&dom_rest_0=con=2",
         {"10.9.*::::*:con=2\n"},
         {"read,post"},
         true},
        {"a new row without rights grants none", "10.*:read:::*\n",
         "dom_name_0=10.*&dom_read_0=ON&dom_groups_0=*&dom_name_1=10.9.*&dom_groups_1=*",
         {"10.9.*::::*:\n", "10.9.*::$lookup$:$lookup$:*:\n"},
         {"10.9.*:read,post"},
         true},
        {"a log-off rule that cannot keep its place",
         "peer.example:ihave:::*\npeer.example:logoff:::*\n10.*:read:::*\n",
         "ihave_name_0=peer.example&dom_name_2=10.*&dom_read_2=ON&dom_groups_2=*",
         {},
         {},
         false},
    };
    for (const Case &c : cases) {
        CgiRun r;
        r.m.put("access.conf", c.file);
        std::string shown = r.post("cmd_access=Access", "access");
        // The user cannot see the log-off rule on the page, which is why the save has to carry it
        // over by itself.
        EXPECT_EQ(shown.find("logoff"), std::string::npos) << c.why << ": no row for it\n" << shown;
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.why << "\n" << shown;
        std::string page = r.post(std::string("cmd_access_save=Save&") + c.form, "access");
        std::string text = r.m.get("access.conf");
        if (!c.saved) {
            EXPECT_NE(page.find("cannot keep its place among the rules the manager writes; move it "
                                "into a manual part"),
                      std::string::npos)
                << c.why << "\n"
                << page;
            EXPECT_EQ(text, c.file) << c.why << ": nothing written";
            // Nothing was written, so the checks of the new text and the second write do not apply
            // to this case.
            continue;
        }
        EXPECT_NE(page.find("Access settings saved succesfully"), std::string::npos) << c.why << "\n" << page;
        // The pieces in want mostly span several lines, so that they fix the order of neighbouring
        // rules or the section they stand in, and not just their presence.
        for (const char *w : c.want) EXPECT_NE(text.find(w), std::string::npos) << c.why << "\n" << text;
        for (const char *a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.why << "\n" << text;
        char message[kAccMessage];
        // Reads the saved file and writes it again without a form. An identical text means that
        // repeated saves neither move rules between sections nor add lines such as a second copy
        // of a kept log-off rule.
        ASSERT_EQ(access_read(message), 1) << c.why << message;
        ASSERT_EQ(access_write(message), 1) << c.why << message;
        EXPECT_EQ(r.m.get("access.conf"), text) << c.why << ": read and written again, the same file";
    }
}

TEST(CgiPages, WholeFileSaveWritesLfLineEndsByRename) {
    CgiRun r;
    r.m.put("expire.conf", "old\n");
    // The text holds all the line ends a form may bring: CR LF after a and c, a lone CR after b.
    // Each becomes one LF and none is doubled.
    std::string page = r.post("save_expire.conf=Save&message=a%0d%0ab%0dc%0d%0a", "config");
    EXPECT_NE(page.find("has been saved, remember to do a Reload"), std::string::npos) << page;
    EXPECT_EQ(r.m.get("expire.conf"), "a\nb\nc\n");
    page = r.post("edit_expire=Edit", "config");
    // The line end right after the tag is not part of the text: HTML drops one at the start of a
    // textarea. Without it a file that begins with an empty line would lose that line at each
    // save.
    EXPECT_NE(page.find("<textarea name=\"message\" cols=80 rows=24>\na\nb\nc\n</textarea>"),
              std::string::npos)
        << page;
    // The same user may save expire.conf with the config right, so the right needed depends on the
    // file named in the button.
    page = r.post("save_filter.dat=Save&message=x", "config");
    EXPECT_NE(page.find("(filter)"), std::string::npos) << "filter.dat needs the filter right";
}

std::string group_server(const std::string &line) {
    if (line == "fcmd_login") return "388 7 is hash code\r\n";
    if (line.rfind("fcmd ", 0) == 0) return "";
    if (line == "GROUP g.x") return "211 250 1 250 g.x\r\n";
    if (line.rfind("XOVER ", 0) == 0) {
        // atoi stops at the dash, so "XOVER 151-" gives 151 and the answer runs from there to 250.
        // The subjects hold < and > for the page to escape.
        int from = atoi(line.c_str() + 6);
        std::string out = "224 overview follows\r\n";
        for (int i = from; i <= 250; i++)
            out +=
                std::to_string(i) + "\tSubject <" + std::to_string(i) + ">\tauthor@x\tdate\t\t\r\n";
        return out + ".\r\n";
    }
    return "500 what\r\n";
}

TEST(CgiBrowse, GroupListingPagesAHundredAtATime) {
    FakeNntp srv(group_server);
    CgiRun r(server_settings(srv.port));
    // Without a start the listing shows the last hundred: 250 - 100 + 1 = 151 to 250. The two
    // links lie 99 away from the first line shown, at 151 - 99 = 52 and 151 + 99 = 250.
    std::string page = r.post("cmd_group=List&group=g.x", "status", "g.*");
    EXPECT_NE(page.find("Listing of group g.x, 250 items from 1 to 250"), std::string::npos)
        << page;
    EXPECT_NE(page.find("start=52\">Page Up"), std::string::npos) << page;
    EXPECT_NE(page.find("start=250\">Page Down"), std::string::npos);
    EXPECT_NE(page.find("cmd=item&amp;item=151&amp;group=g.x\">151</a> "), std::string::npos);
    EXPECT_NE(page.find("Subject &lt;151&gt;"), std::string::npos);
    // 150 would be the first line too many. The request seen by the server starts at 151 as well,
    // so the older articles are not fetched and then thrown away.
    EXPECT_EQ(page.find(">150<"), std::string::npos);
    EXPECT_NE(srv.seen.find("XOVER 151-"), std::string::npos);
}

TEST(CgiBrowse, GroupOutsideTheManagedOnesListsNothing) {
    CgiRun r;
    std::string page = r.post("cmd_group=List&group=alt.x", "status", "g.*");
    EXPECT_NE(page.find("Sorry you don't have manager access to group (alt.x)"), std::string::npos);
    EXPECT_NE(page.find("Access not permitted to that group"), std::string::npos);
}

TEST(CgiBrowse, LogSearchKeepsTheLastMatchingLines) {
    CgiRun r;
    std::string log;
    // The odd lines hold "Error", which gives five matches: 1, 3, 5, 7 and 9. With log_lines=3 the
    // last three remain, in the order of the file. The search asks for ERROR, so it must not
    // depend on case.
    for (int i = 1; i <= 10; i++)
        log += "line " + std::to_string(i) + (i % 2 ? " Error <x>\n" : " fine\n");
    testutil::write_file(r.m.dir.file("log/vopal.log"), log);
    std::string page =
        r.post("log_search=Search&log_string=ERROR&log_lines=3&log_last=0", "status");
    EXPECT_NE(
        page.find(
            "<pre>line 5 Error &lt;x&gt;\nline 7 Error &lt;x&gt;\nline 9 Error &lt;x&gt;\n</pre>"),
        std::string::npos)
        << page;
    page = r.post("log_search=Search&log_string=nothing", "status");
    EXPECT_NE(page.find("No lines found matching"), std::string::npos);
}

TEST(CgiBrowse, TailReachesOnlyTheLast5000Bytes) {
    CgiRun r;
    // The log is 11 + 6000 + 11 = 6022 bytes long, so its last 5000 begin at byte 1022, within the
    // long line. 100 lines are asked for and the file has three, so it is the byte limit and not
    // the line count that keeps the first line out.
    std::string log = "first line\n" + std::string(6000, 'x') + "\nlast line\n";
    testutil::write_file(r.m.dir.file("log/vopal.log"), log);
    std::string page = r.post("cmd_tail=Tail&log_last=100", "status");
    EXPECT_EQ(page.find("first line"), std::string::npos);
    EXPECT_NE(page.find("last line"), std::string::npos) << page;
}

}  // namespace
