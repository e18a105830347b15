// browser.h: a headless Chromium for the end-to-end tests, driven through
// its DevTools protocol over a pipe (--remote-debugging-pipe: commands go in
// on descriptor 3, answers and events come out on descriptor 4, each a JSON
// text ended by a NUL byte). A test loads pages of the programs under test,
// then reads back what the page became (its DOM, by expressions run in it)
// and the cookies the browser holds. The browser is found as chromium on
// PATH, or named by the environment variable VOPAL_CHROMIUM; it runs with a
// fresh profile of its own, reaches no network of its own accord, and is
// killed with its profile at the end. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/e2e/prog_run.h"
#include "tests/testutil.h"

namespace e2e {

// The path of a program found on PATH (or named by the variable env when it
// is set), "" when there is none.
inline std::string find_program(const char *env, const std::vector<std::string> &names,
                                const std::vector<std::string> &also = {}) {
    const char *named = getenv(env);
    if (named && *named) return access(named, X_OK) == 0 ? named : "";
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    std::vector<std::string> dirs;
    for (size_t at = 0;;) {
        size_t colon = path.find(':', at);
        dirs.push_back(path.substr(at, colon == std::string::npos ? colon : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    for (const std::string &d : also) dirs.push_back(d);
    for (const std::string &n : names)
        for (const std::string &d : dirs) {
            std::string p = d + "/" + n;
            struct stat st;
            if (!d.empty() && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(p.c_str(), X_OK) == 0)
                return p;
        }
    return "";
}

// A text as a JSON string, quotes included.
inline std::string json_quote(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// The string value of the first "key":"..." in a JSON text, unescaped
// (\uXXXX of ASCII only, which is all the tests ask for); "" when absent.
inline std::string json_string(const std::string &msg, const std::string &key) {
    std::string k = "\"" + key + "\":\"";
    size_t at = msg.find(k);
    if (at == std::string::npos) return "";
    std::string o;
    for (size_t i = at + k.size(); i < msg.size(); i++) {
        char c = msg[i];
        if (c == '"') break;
        if (c != '\\' || i + 1 >= msg.size()) {
            o += c;
            continue;
        }
        char e = msg[++i];
        switch (e) {
            case 'n':
                o += '\n';
                break;
            case 't':
                o += '\t';
                break;
            case 'r':
                o += '\r';
                break;
            case 'b':
                o += '\b';
                break;
            case 'f':
                o += '\f';
                break;
            case 'u':
                if (i + 4 < msg.size()) {
                    o +=
                        static_cast<char>(strtol(msg.substr(i + 1, 4).c_str(), nullptr, 16) & 0x7f);
                    i += 4;
                }
                break;
            default:
                o += e;
        }
    }
    return o;
}

class Browser {
public:
    std::string why;  // why the browser is not there, when it is not

    Browser() {
        std::string bin = find_program("VOPAL_CHROMIUM", {"chromium", "chromium-browser"});
        if (bin.empty()) {
            why =
                "chromium is not installed (Debian package chromium; make test installs it as "
                "root)";
            return;
        }
        start(bin);
    }
    ~Browser() { stop(); }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    bool found() const { return !bin_.empty(); }   // the program exists
    bool up() const { return !session_.empty(); }  // it runs and a page is open

    // Headers every request of the page carries from now on (for instance
    // the Basic credentials a browser keeps for a site once it logged in).
    bool set_header(const std::string &name, const std::string &value) {
        return ok(call("Network.setExtraHTTPHeaders",
                       "{\"headers\":{" + json_quote(name) + ":" + json_quote(value) + "}}", true));
    }

    // Loads the URL and waits for its load event (a download, which the
    // browser refuses, has none). false, with the reason in last_error,
    // when the page could not be loaded.
    bool load(const std::string &url, int ms = 20000) {
        events_.clear();
        last_error = "";
        std::string r = call("Page.navigate", "{\"url\":" + json_quote(url) + "}", true);
        if (!ok(r)) {
            last_error = r.empty() ? "no answer" : r;
            return false;
        }
        if (r.find("\"isDownload\":true") != std::string::npos) return true;
        std::string error = json_string(r, "errorText");
        if (error == "net::ERR_ABORTED") return true;  // a download, refused
        if (!error.empty()) {
            last_error = error;
            return false;
        }
        return wait_loaded(json_string(r, "loaderId"), ms);
    }
    std::string last_error;

    // Runs the expression in the page; its value as text (the expression
    // should give a string; JSON.stringify the rest).
    std::string eval(const std::string &expr) {
        std::string r =
            call("Runtime.evaluate",
                 "{\"expression\":" + json_quote(expr) + ",\"returnByValue\":true}", true);
        return json_string(r, "value");
    }

    // Runs the expression, which sends a form or follows a link, and waits
    // for the page it leads to.
    bool follow(const std::string &expr, int ms = 20000) {
        drain();
        events_.clear();
        eval(expr);
        return wait_loaded("", ms);
    }

    // What the page shows: its whole markup after its scripts ran.
    std::string dom() { return eval("document.documentElement.outerHTML"); }

    // Every cookie the browser holds, HttpOnly ones too, as the JSON answer.
    std::string cookies() { return call("Storage.getCookies", "{}", false); }

    // The browser's own log, for failure messages.
    std::string log() const { return testutil::read_file(profile_.file("chromium.log")); }

private:
    std::string bin_;
    testutil::TempDir profile_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 1;
    std::string pending_, session_;
    std::deque<std::string> events_;

    static bool ok(const std::string &reply) {
        return !reply.empty() && reply.find("\"error\":{") == std::string::npos;
    }

    void start(const std::string &bin) {
        bin_ = bin;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> args = {bin,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile_.file("profile"),
                                         "--remote-debugging-pipe"};
        // The sandbox cannot start as root; as any other user it stays on.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("about:blank");
        std::string logfile = profile_.file("chromium.log");
        pid_ = fork();
        if (pid_ == 0) {
            // Out of the way of 3 and 4 first, then onto them.
            int r = fcntl(in[0], F_DUPFD, 10), w = fcntl(out[1], F_DUPFD, 10);
            dup2(r, 3);
            dup2(w, 4);
            int log = open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) return;
        call("Browser.setDownloadBehavior", "{\"behavior\":\"deny\"}", false);
        std::string target = json_string(
            call("Target.createTarget", "{\"url\":\"about:blank\"}", false), "targetId");
        if (target.empty()) return;
        std::string attached =
            call("Target.attachToTarget",
                 "{\"targetId\":" + json_quote(target) + ",\"flatten\":true}", false);
        session_ = json_string(attached, "sessionId");
        if (session_.empty()) return;
        call("Page.enable", "{}", true);
        call("Network.enable", "{}", true);
    }

    void stop() {
        if (pid_ > 0) {
            if (to_ >= 0) call("Browser.close", "{}", false, 3000);
            end_child(pid_, 0);
            pid_ = -1;
        }
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
    }

    // One message from the browser, "" when none came in time.
    std::string read_message(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nul = pending_.find('\0');
            if (nul != std::string::npos) {
                std::string m = pending_.substr(0, nul);
                pending_.erase(0, nul + 1);
                return m;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || from_ < 0) return "";
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) {
                close(from_);
                from_ = -1;
                return "";
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // Sends one command and waits for its answer; events met meanwhile are
    // kept for wait_event. "" when no answer came.
    std::string call(const std::string &method, const std::string &params, bool in_page,
                     int ms = 20000) {
        if (to_ < 0 || (in_page && session_.empty())) return "";
        int id = next_id_++;
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_quote(method) +
                          ",\"params\":" + params;
        if (in_page) msg += ",\"sessionId\":" + json_quote(session_);
        msg += "}";
        msg.push_back('\0');
        for (size_t off = 0; off < msg.size();) {
            ssize_t n = write(to_, msg.data() + off, msg.size() - off);
            if (n <= 0) return "";
            off += static_cast<size_t>(n);
        }
        std::string want = "{\"id\":" + std::to_string(id) + ",";
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            std::string m = read_message(static_cast<int>(left.count()));
            if (m.empty()) return "";
            if (m.rfind(want, 0) == 0) return m;
            if (m.find("\"method\":") != std::string::npos) events_.push_back(m);
        }
    }

    // Events already sent are read and forgotten.
    void drain() {
        for (std::string m; !(m = read_message(0)).empty();) {
        }
    }

    // Waits for the main frame to navigate (to the loader named, when one
    // is) and then for that document's load event: a load event of the page
    // before it does not count.
    bool wait_loaded(const std::string &loader, int ms) {
        auto is = [&](const std::string &m, const char *method) {
            return m.find(std::string("\"method\":\"") + method + "\"") != std::string::npos &&
                   m.find(session_) != std::string::npos;
        };
        bool navigated = false;
        auto step = [&](const std::string &m) {
            if (!navigated && is(m, "Page.frameNavigated") &&
                m.find("\"parentId\"") == std::string::npos &&
                (loader.empty() || m.find(loader) != std::string::npos))
                navigated = true;
            return navigated && is(m, "Page.loadEventFired");
        };
        for (const std::string &m : events_)
            if (step(m)) return true;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::string m = read_message(static_cast<int>(left.count()));
            if (m.empty()) return false;
            if (step(m)) return true;
        }
    }
};

}  // namespace e2e
