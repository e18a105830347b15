// manager.h: the built vmgrsvc for the end-to-end tests, in front of a
// running server, set up as the README sets it up: it runs with the
// server's own settings file (named by VOPAL_CONFIG), which gains its port,
// and finds the built vmgrcgi and the templates under the server's
// etc/vmgr; one user admin (password secret) with full rights, on a free
// port of 127.0.0.1 (where the tests keep it bound).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"

namespace e2e {

inline constexpr const char kAdmin[] = "YWRtaW46c2VjcmV0";  // admin:secret

struct Manager {
    Server &s;
    int port = free_port();
    std::string conf, outfile;  // the settings file the manager runs with (the server's); its output
    pid_t pid = -1;

    // extra: more lines of the settings, for the manager.
    explicit Manager(Server &srv, const std::string &extra = "") : s(srv) {
        conf = s.conf;
        outfile = s.dir.file("vmgrsvc.out");
        testutil::write_file(conf, testutil::read_file(conf) + "VMGRSVC_PORT " +
                                       std::to_string(port) + "\nvmgrsvc_bind 127.0.0.1\n" + extra);
        std::string vmgr = s.dir.file("etc/vmgr");
        std::filesystem::create_directories(vmgr);
        std::error_code ec;
        std::filesystem::copy(VMGR_TEMPLATES, vmgr,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing,
                              ec);
        std::filesystem::create_symlink(VMGRCGI_BIN, vmgr + "/vmgrcgi.cgi", ec);
        s.put("users.dat", "admin:secret:full:*:Admin:\n");
    }
    ~Manager() { end_child(pid, SIGTERM); }
    bool up() {
        pid = fork();
        if (pid == 0) {
            int out = ::open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("VOPAL_CONFIG", conf.c_str(), 1);
            execl(VMGRSVC_BIN, VMGRSVC_BIN, "-nodetach", static_cast<char *>(nullptr));
            _exit(127);
        }
        return port_answers(port, pid, 5000);
    }
    // One HTTP request; the whole answer.
    std::string http(const std::string &request) { return http_exchange(port, request); }
    // The login's token, as the menu page's form carries it.
    std::string token() {
        std::string page =
            http("GET / HTTP/1.0\r\nAuthorization: Basic " + std::string(kAdmin) + "\r\n\r\n");
        const std::string key = "name=\"vtoken\" value=\"";
        size_t at = page.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return page.substr(at, page.find('"', at) - at);
    }
    // A form sent as the manager's own pages send it, with the login's token.
    std::string post(const std::string &form, bool with_token = true) {
        std::string body = with_token ? "vtoken=" + token() + "&" + form : form;
        return http("POST /vmgr/vmgrcgi.cgi HTTP/1.0\r\nAuthorization: Basic " +
                    std::string(kAdmin) +
                    "\r\nContent-type: application/x-www-form-urlencoded\r\nContent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    }
};

}  // namespace e2e
