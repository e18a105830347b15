// webserver.h: Debian's lighttpd for the end-to-end tests, run with the
// sample configuration web/lighttpd.conf (the one the README gives) in a
// temporary folder in place of /srv/news and on free ports of 127.0.0.1:
// the reader as the CGI program cgi-bin/news.cgi, the manager's pages passed
// on to a vmgrsvc. lighttpd is found on PATH or in /usr/sbin, or named by
// the environment variable VOPAL_LIGHTTPD; it runs in the foreground and is
// stopped at the end.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/browser.h"
#include "tests/e2e/prog_run.h"
#include "tests/e2e/vopal_fixture.h"
#include "tests/testutil.h"

namespace e2e {

class WebServer {
public:
    testutil::TempDir root;  // in place of /srv/news
    int port = free_port();
    std::string why;  // why it is not there, when it is not

    // mgr_port: the port of the vmgrsvc the manager's pages go to.
    explicit WebServer(int mgr_port) : mgr_port_(mgr_port) {
        bin_ = find_program("VOPAL_LIGHTTPD", {"lighttpd"}, {"/usr/sbin", "/sbin"});
        if (bin_.empty())
            why =
                "lighttpd is not installed (Debian package lighttpd; make test installs it as "
                "root)";
        for (const char *d : {"htdocs", "cgi-bin"}) mkdir(root.file(d).c_str(), 0755);
    }
    ~WebServer() { stop(); }
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    bool found() const { return !bin_.empty(); }
    std::string cgi_bin(const std::string &name) const { return root.file("cgi-bin/" + name); }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string error_log() const { return testutil::read_file(root.file("error.log")); }

    // Writes the configuration from the sample and starts lighttpd; true once
    // it answers on its port.
    bool up() {
        std::string conf = testutil::read_file(VOPAL_TEST_DATA "/../../web/lighttpd.conf");
        if (conf.empty()) return failed("no web/lighttpd.conf");
        replace(conf, "/srv/news", root.path);
        replace(conf, "server.port          = 8080",
                "server.port          = " + std::to_string(port));
        replace(conf, "\"port\" => 7119", "\"port\" => " + std::to_string(mgr_port_));
        // The sanitizer build's programs must not stop to report leaks.
        conf += "setenv.add-environment = (\"ASAN_OPTIONS\" => \"detect_leaks=0\")\n";
        testutil::write_file(root.file("lighttpd.conf"), conf);
        pid_ = fork();
        if (pid_ == 0) {
            int out = ::open(root.file("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::string f = root.file("lighttpd.conf");
            execl(bin_.c_str(), bin_.c_str(), "-D", "-f", f.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (port_answers(port, pid_)) return true;
        end_child(pid_, SIGKILL);
        pid_ = -1;
        return failed("lighttpd does not answer");
    }

    // One HTTP/1.0 request; the whole answer.
    std::string http(const std::string &request) const { return http_exchange(port, request); }

private:
    std::string bin_;
    int mgr_port_;
    pid_t pid_ = -1;

    bool failed(const std::string &what) {
        why = what + "\n" + testutil::read_file(root.file("stdout.txt")) + error_log();
        return false;
    }
    static void replace(std::string &s, const std::string &from, const std::string &to) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    void stop() {
        end_child(pid_, SIGTERM);
        pid_ = -1;
    }
};

}  // namespace e2e
