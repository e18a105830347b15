// svc.cpp: vmgrsvc's HTTP side (see svc.h).
//
// Authentication state lives for the life of the process: gotauth counts
// authentication rounds since the last success (an Authorization header
// and a challenge each raise it), badauth failed requests (one is
// forgiven per 600 quiet seconds); together they choose the loop and
// break-in pages. A correct password always passes and resets both. The
// last user and password that passed are cached, so a browser's repeated
// requests do not reread users.dat.
//
// The CGI runs without a shell, with an environment built here (the
// request's CGI variables, the user's rights, and a few of the service's
// own variables); its output is collected until it ends, and its header
// part is sent with a Content-length counted over the body.
#include "vmgr/svc.h"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/spawn.h"
#include "vmgr/cgilib.h"
#include "vmgr/mgrlib.h"
#include "vmgr/mgrproto.h"
#include "vmgr/tcplib.h"

namespace vmgr {

namespace {
constexpr int kDefaultPort = 7119;
constexpr int kHeaderLine = 1000;            // fixed: header lines of at most 999 characters
constexpr size_t kFileMax = 900;             // fixed: requested file and query string
constexpr size_t kScriptMax = 999;           // fixed: script name
constexpr size_t kCredMax = 200;             // fixed: user name and password
constexpr size_t kEnvValue = 400;            // fixed: environment values are cut here
constexpr size_t kCgiNameMax = 100;          // fixed: longer CGI names get no answer
constexpr int kFilePiece = 999;              // fixed: static files go out in pieces of this size
constexpr int kQuietForgive = 600;           // fixed: seconds after which badauth falls by one
constexpr int kBreakin = 11;                 // fixed: badauth from which the break-in page shows
constexpr int kSilentMax = 600;              // fixed: seconds of CGI silence before giving up
constexpr long kBodyMax = 16 * 1024 * 1024;  // a tuning choice: larger bodies are refused
constexpr int kRequestTime = 10;  // a tuning choice: seconds a whole request may take to arrive
constexpr int kSendTime = 20;     // a tuning choice: seconds an answer may take to be taken
constexpr int kChannelRead = 60;  // a tuning choice: seconds a manager channel may stall a read

// The service's own variables handed to the CGI after the request's. The
// first names are those of the platforms the manager was first written
// for (spelt as they were); VOPAL_CONFIG and TZ let the CGI read the same
// settings file and show the same local time as the service.
constexpr const char *kPassEnv[] = {"Path",
                                    "COMPUTERNAME",
                                    "ComSpec",
                                    "Cpu",
                                    "HOMEDRIVE",
                                    "HOMEPATH",
                                    "NUMBER_OF_PROCESSORS",
                                    "OS",
                                    "Os2LibPath",
                                    "PATHEXT",
                                    "PRCOESSOR_ARCHITECTURE",
                                    "PRCOESSOR_IDENTIFIER",
                                    "PRCOESSOR_LEVEL",
                                    "PRCOESSOR_REVISION",
                                    "SystemDrive",
                                    "SystemRoot",
                                    "TEMP",
                                    "TMP",
                                    "USERDOMAIN",
                                    "USERNAME",
                                    "USERPROFILE",
                                    "WINDIR",
                                    "VOPAL_CONFIG",
                                    "TZ"};

struct Request {
    std::string file, query, fullpath, script, method, ctype, user, pass;
    long clen = 0;
    bool needauth = true, mgr = false, post = false;
};
Request req;
int sk_now = -1;  // the request's socket
std::string ip_now;
// Requests are served one at a time, so each has a whole time to arrive
// and another to be sent: a client that drips its bytes or does not read
// holds the service no longer than that.
int request_time = kRequestTime, send_time = kSendTime;
long long read_until, send_until;  // tcp_now_ms deadlines; send_until 0 until the answer starts
bool send_late;                    // the answer was given up

bool debug;
std::string access_list;
int port = kDefaultPort;

int gotauth, badauth, authn;
time_t last_request;
// Users whose login a logoff ended: the next request of each is challenged
// with a new realm, so the browser asks for the password again.
std::set<std::string> logged_off;

// The token of each user's login, drawn at the login's first request and
// given to the CGI, which puts it in every form and refuses changes that
// do not carry it. A logoff ends the login and its token.
std::map<std::string, std::string> tokens;

std::string login_token(const std::string &user) {
    std::string &t = tokens[user];
    if (t.empty()) {
        unsigned char r[16];
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return "";
        char hex[sizeof r * 2 + 1];
        for (size_t i = 0; i < sizeof r; i++) snprintf(hex + 2 * i, 3, "%02x", r[i]);
        t = hex;
    }
    return t;
}

struct LastCheck {
    std::string user, pass, access, wild;
    bool ok = false;
    long long users_mtime = 0;  // users.dat as it was when the pair passed
} last;

bool contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Every byte of an answer goes out here, within the answer's time.
bool send_bytes(const char *data, size_t len) {
    if (send_late) return false;
    if (!send_until) send_until = tcp_now_ms() + send_time * 1000LL;
    if (xsocket_write_by(sk_now, data, static_cast<int>(len), send_until)) return true;
    if (errno == ETIMEDOUT) {
        imsg("Closing %.80s: the answer was not taken within %d seconds\n", ip_now.c_str(),
             send_time);
        send_late = true;
    }
    return false;
}

bool send_text(const std::string &text) { return send_bytes(text.data(), text.size()); }

void read_late() {
    imsg("Closing %.80s: the request did not arrive within %d seconds\n", ip_now.c_str(),
         request_time);
}

std::string date_line() { return std::string("Date: ") + lib_web_date(lib_time()) + "\r\n"; }

// A whole answer: status line, the fixed header lines and a counted body.
void send_page(const char *status, const std::string &body, const char *type = "text/html") {
    std::string head = std::string(status) + "Server: VManager\r\nMIME-version: 1.0\r\n" +
                       date_line() + "Content-type: " + type + "\r\n" +
                       "Content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    send_text(head + body);
}

void ref_set(std::string text) {
    text = text.substr(0, text.find(' '));
    size_t q = text.find('?');
    if (q != std::string::npos) {
        req.query = text.substr(q + 1).substr(0, kFileMax);
        text.erase(q);
    }
    req.file = text.substr(0, kFileMax);
    size_t exe = req.file.find(".exe/");
    if (exe != std::string::npos) {
        req.fullpath = req.file;
        req.file.erase(exe + 4);
    }
    req.script = req.file.substr(0, kScriptMax);
    if (!req.file.empty() && req.file[0] == '/') req.file.erase(0, 1);
    if (contains(req.file, "..")) req.file.clear();
}

// users.dat's modification time in nanoseconds, 0 when it is missing.
long long users_stamp() {
    struct stat st;
    if (stat(file_config("users.dat"), &st) != 0) return 0;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A pair that passed is not looked up again until users.dat changes, so a
// user removed or given a new password is refused from the next request.
bool xuser_isok(const std::string &user, const std::string &pass) {
    long long mtime = users_stamp();
    if (last.ok && last.user == user && last.pass == pass && last.users_mtime == mtime) return true;
    last.user = user;
    last.pass = pass;
    last.users_mtime = mtime;
    char access[kMgrField], groups[kMgrField];
    last.ok = user_isok(user.c_str(), pass.c_str(), access, groups);
    last.access = access;
    last.wild = groups;
    imsg("User lookup (%.80s) access (%.80s) status %.80s\n", user.c_str(), access,
         last.ok ? "ok" : "failed");
    std::string la = lower(last.access);
    if (la == "none" || la.empty()) last.ok = false;
    return last.ok;
}

void basic_auth(const std::string &rest) {
    gotauth++;
    size_t b = rest.find("Basic");
    if (b == std::string::npos || rest.size() - b > kCredMax) return;
    std::string code = rest.size() >= b + 6 ? rest.substr(b + 6) : "";
    std::vector<unsigned char> out(code.size() + 4);
    int n = decode_base64(code.c_str(), out.data());
    if (n < 0 || n > 999) return;
    std::string pair(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
    size_t colon = pair.find(':');
    std::string user = pair.substr(0, colon).substr(0, kCredMax);
    std::string pass = colon == std::string::npos ? "" : pair.substr(colon + 1).substr(0, kCredMax);
    req.user = user;
    req.pass = pass;
    req.needauth = !xuser_isok(user, pass);
}

void web_head(const std::string &line) {
    std::string lc = lower(line);
    imsg("<-- %.200s\n", lc.rfind("authorization:", 0) == 0 ? "Authorization:" : line.c_str());
    size_t blank = line.find(' ');
    if (blank == std::string::npos) return;
    std::string word = lc.substr(0, blank), rest = line.substr(blank + 1);
    if (word == "get" || word == "post") {
        req.method = word == "get" ? "GET" : "POST";
        req.post = word == "post";
        ref_set(rest);
    } else if (word == "xvopal") {
        req.mgr = true;
    } else if (word == "content-length:") {
        size_t s = rest.find_first_not_of(' ');
        long n = 0;
        if (s != std::string::npos) std::from_chars(rest.data() + s, rest.data() + rest.size(), n);
        req.clen = n;
    } else if (word == "content-type:") {
        req.ctype = rest.substr(0, 999);
    } else if (word == "authorization:") {
        basic_auth(rest);
    }
}

void auth_page() {
    const char *status = nullptr, *message = nullptr;
    if (badauth >= kBreakin) {
        status = "HTTP/1.0 200 OK\r\n";
        message =
            "Breakin detection, details logged, please wait at least 10 minutes before "
            "attempting again<br>\n";
    } else if (gotauth == 5) {
        status = "HTTP/1.0 500 OK\r\n";
        message = "Authentication loop detected, press retry and enter correct password <br>\n";
    } else if (gotauth >= 9) {
        status = "HTTP/1.0 200 OK\r\n";
        message = "Authentication loop detected, try closing and opening netscape <br>\n";
    }
    if (message) {
        gotauth = 0;
        send_page(status,
                  std::string("<html><body><h3>\r\n") + message + "</h3></body></html>\r\n");
        return;
    }
    gotauth++;
    badauth++;
    char realm[600];
    snprintf(realm, sizeof realm, "WWW-Authenticate: Basic realm=\"vopal.%.400s.%d\"\r\n",
             tcp_hostname(), authn);
    std::string head = std::string("HTTP/1.0 401 Unauthorized\r\nServer: VManager\r\n") +
                       "MIME-version: 1.0\r\n" + date_line() + "Content-type: text/html\r\n" +
                       realm;
    std::string page;
    FILE *f = fopen("vmgr/reject.htm", "re");
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) page.append(buf, n);
        fclose(f);
        send_text(head + "\r\n" + page);
        return;
    }
    page =
        "<html><body><h3>\r\n"
        "Welcome to VOPAL Manager CGI, you must add one entry to the file users.dat by hand, "
        "here is an example:<br>\n"
        "<pre>\nvopal:yourpassword:full:*:Full Name:\n"
        "</pre>This information can be modified later in the file users.dat<br>\n"
        "Or use the 'users' manager page via VMGRCGI, press RELOAD once you have modified "
        "users.dat<p>\n"
        "</h3></body></html>\r\n";
    send_text(head + "Content-length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
}

// Names the service serves or runs: inside vmgr/, relative, no "..".
bool inside_vmgr(const std::string &name) {
    return name.rfind("vmgr/", 0) == 0 && !contains(name, "..");
}

void not_found(const std::string &name) {
    char body[600];
    snprintf(body, sizeof body, "Cannot find file (%.400s)\n", value_encode(name.c_str()));
    std::string head = std::string("HTTP/1.0 404 Object not found\r\nServer: VManager\r\n") +
                       "MIME-version: 1.0\r\n" + date_line() +
                       "Content-length: " + std::to_string(strlen(body)) +
                       "\r\nContent-type: text/html\r\n\r\n";
    send_text(head + body);
}

void web_file(const std::string &name) {
    imsg("Requested File (%.80s)\n", name.c_str());
    FILE *f = nullptr;
    if (inside_vmgr(name) && !contains(name, "users.dat")) f = fopen(name.c_str(), "re");
    if (!f) {
        not_found(name);
        return;
    }
    std::string ln = lower(name), type = "text/html";
    if (contains(ln, ".gif")) type = "image/gif";
    if (contains(ln, ".jpeg") || contains(ln, ".jpg")) type = "image/jpeg";
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    std::string head = std::string("HTTP/1.0 200 OK\r\nServer: VManager\r\nMIME-version: 1.0\r\n") +
                       date_line() + "Content-type: " + type.substr(0, 400) + "\r\n" +
                       "Content-length: " + std::to_string(size) + "\r\n\r\n";
    bool ok = send_text(head);
    char buf[kFilePiece];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) ok = send_bytes(buf, n);
    fclose(f);
}

std::string env_entry(const char *name, const std::string &value) {
    return std::string(name) + "=" + value.substr(0, kEnvValue);
}

std::vector<std::string> cgi_env() {
    std::vector<std::string> env = {
        env_entry("REMOTE_USER", req.user),
        env_entry("QUERY_STRING", req.query),
        env_entry("CONTENT_LENGTH", std::to_string(req.clen)),
        env_entry("CONTENT_TYPE", req.ctype),
        env_entry("REQUEST_METHOD", req.method),
        env_entry("PATH_INFO", req.fullpath),
        env_entry("SCRIPT_NAME", req.script),
        env_entry("XUSER_ACCESS", last.access),
        env_entry("XUSER_WILD", last.wild),
        env_entry("XUSER_TOKEN", login_token(req.user)),
    };
    for (const char *name : kPassEnv) env.push_back(env_entry(name, mygetenv(name)));
    return env;
}

// The request body, exactly clen bytes; false when the connection ended first.
bool read_body(std::string *body) {
    while (static_cast<long>(body->size()) < req.clen) {
        imsg("Reading post data (%d) bytes %d/%d\n", static_cast<int>(req.clen - body->size()),
             static_cast<int>(body->size()), static_cast<int>(req.clen));
        char buf[4096];
        size_t want = std::min(sizeof buf, static_cast<size_t>(req.clen) - body->size());
        int n = socket_read_by(sk_now, buf, static_cast<int>(want), read_until);
        if (n == -3) read_late();
        if (n <= 0) {
            imsg("Didn't get entire message %d/%d\n", static_cast<int>(body->size()),
                 static_cast<int>(req.clen));
            return false;
        }
        body->append(buf, static_cast<size_t>(n));
        if (static_cast<long>(body->size()) < req.clen)
            imsg("Didn't get entire message %d/%d\n", static_cast<int>(body->size()),
                 static_cast<int>(req.clen));
    }
    // Some browsers send a line end after the body.
    char extra[2];
    for (int i = 0; i < 2 && tcp_waitfor(sk_now, 100); i++)
        if (socket_read_by(sk_now, extra, 1, read_until) <= 0) break;
    return true;
}

// The form body carries the token of this login (the query does not
// count: a link on another site can name any query).
bool body_has_token(const std::string &body) {
    auto it = tokens.find(req.user);
    if (it == tokens.end() || it->second.empty()) return false;
    const std::string &token = it->second;
    for (size_t at = 0; at <= body.size();) {
        size_t amp = body.find('&', at);
        if (amp == std::string::npos) amp = body.size();
        std::string pair = body.substr(at, amp - at);
        at = amp + 1;
        if (pair.rfind("vtoken=", 0) != 0) continue;
        return same_token(pair.c_str() + 7, token.c_str());
    }
    return false;
}

// A logoff ends the login of the user who sent it, and only from a page
// of that login: a page of another site, sent with the browser's login,
// ends nothing.
void logoff(const std::string &body) {
    if (!body_has_token(body)) {
        imsg("Refused a logoff of %.80s without the login's token\n", req.user.c_str());
        send_page("HTTP/1.0 403 Forbidden\r\n",
                  "<html><body><h3>\r\nRefused a logoff that did not come from a manager page of "
                  "this login, so the login goes on\r\n</h3></body></html>\r\n");
        return;
    }
    logged_off.insert(req.user);
    tokens.erase(req.user);
    imsg("Found logoff, sending page\n");
    web_file("vmgr/logoff.htm");
}

// The program's output until it ends (or stays silent too long).
std::string collect(int pid, int from) {
    std::string out;
    int silent = 0;
    for (;;) {
        pollfd p{from, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            imsg("An error occured %s\n", strerror(errno));
            break;
        }
        if (r == 0) {
            imsg("No process available yet\n");
            if (++silent >= kSilentMax) {
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        silent = 0;
        char buf[kFilePiece];
        int n = spawn_read(from, buf, sizeof buf);
        if (n <= 0) {
            imsg("Spawned Process exited normally\n");
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void cgi_answer(const std::string &out, const std::string &path, const std::string &error) {
    std::string head =
        std::string("HTTP/1.0 200 OK\r\nServer: VManager\r\nMIME-version: 1.0\r\n") + date_line();
    if (out.empty()) {
        char body[1200];
        snprintf(body, sizeof body,
                 "<html>CGI did not respond correctly, it probably exited abnormally or the file "
                 "may not exist or have +x access (%.400s) (%.400s)</html>\n",
                 path.c_str(), error.c_str());
        send_text(head + "Content-type: text/html\r\nContent-length: " +
                  std::to_string(strlen(body)) + "\r\n\r\n" + body);
        return;
    }
    size_t sep = out.find("\r\n\r\n"), seplen = 4;
    if (sep == std::string::npos) {
        sep = out.find("\n\n");
        seplen = 2;
    }
    if (sep == std::string::npos) {
        send_text(head + out);
        return;
    }
    std::string body = out.substr(sep + seplen);
    imsg("Content-length: %d\n", static_cast<int>(body.size()));
    imsg("Sending to socket  %d/%d\n", static_cast<int>(body.size()), static_cast<int>(out.size()));
    send_text(head + out.substr(0, sep) + "\r\nContent-length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
}

void web_cgi(const std::string &name) {
    if (req.clen < 0 || req.clen > kBodyMax) {
        imsg("Refused a request body of %ld bytes\n", req.clen);
        char body[300];
        snprintf(body, sizeof body,
                 "<html><body><h3>\r\nRefused a request of %ld bytes: the manager takes at most "
                 "%ld\r\n</h3></body></html>\r\n",
                 req.clen, kBodyMax);
        send_page("HTTP/1.0 413 Request Entity Too Large\r\n", body);
        return;
    }
    if (name.size() > kCgiNameMax) return;
    if (!inside_vmgr(name)) {
        not_found(name);
        return;
    }
    imsg("cgi (%.90s) \n", name.c_str());
    std::vector<std::string> env = cgi_env();
    std::string body;
    if (req.clen > 0 && !read_body(&body)) return;
    if (req.post && contains(name, "logoff")) {
        logoff(body);
        return;
    }
    char cwd[1000];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::string path = std::string(cwd) + "/" + name;
    imsg("Spawn %.100s\n", path.c_str());
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int to = -1, from = -1;
    const char *error = "";
    int pid = lib_spawn(path.c_str(), envp.data(), &to, &from, &error);
    if (pid <= 0) {
        imsg("Could not spawn %.80s %.80s\n", path.c_str(), error);
        char page[1500];
        snprintf(page, sizeof page,
                 "<html><body>Could not create process %.400s (%.400s)<br>\n"
                 "The address should name vmgr/vmgrcgi.exe on port 7119 of the manager's "
                 "host</body></html>\n",
                 value_encode(path.c_str()), error);
        send_text(std::string("HTTP/1.0 200 OK\r\nServer: VManager\r\nMIME-version: 1.0\r\n") +
                  date_line() + "Content-type: text/html\r\n\r\n" + page);
        return;
    }
    imsg("Writing post data to process %d bytes\n", static_cast<int>(body.size()));
    for (size_t off = 0; off < body.size();) {
        int n = spawn_write(to, body.data() + off, static_cast<int>(body.size() - off));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    spawn_close(to);
    std::string out = collect(pid, from);
    spawn_close(from);
    lib_spawn_wait_finished(pid);
    cgi_answer(out, path, error);
}
}  // namespace

void svc_settings() {
    debug = sym_true("vmgrsvc_debug");
    std::string a = std::string(sym_find("vmgrsvc_access")).substr(0, 400);
    // Only this host unless the setting names others: the manager edits
    // the server's files and starts programs.
    access_list = a.empty() ? std::string("127.0.0.1") : a + ",127.0.0.1";
    int p = 0;
    std::string ps = sym_find("vmgrsvc_port");
    std::from_chars(ps.data(), ps.data() + ps.size(), p);
    port = p > 0 ? p : kDefaultPort;
    auto seconds = [](const char *key, int fallback) {
        int n = 0;
        std::string v = sym_find(key);
        std::from_chars(v.data(), v.data() + v.size(), n);
        return n > 0 ? n : fallback;
    };
    request_time = seconds("vmgrsvc_request_time", kRequestTime);
    send_time = seconds("vmgrsvc_send_time", kSendTime);
}

void svc_reset() {
    gotauth = badauth = authn = 0;
    last_request = 0;
    logged_off.clear();
    last = LastCheck{};
    tokens.clear();
}

int svc_port() { return port; }
int svc_admits(const char *ip) { return group_match(access_list.c_str(), ip); }
int svc_debug() { return debug; }

void new_request(int listener) {
    if (!tcp_waitfor(listener, 1000)) return;
    int sk = tcp_accept(listener);
    if (sk < 0) return;
    std::string ip = tcp_lastip();
    if (!svc_admits(ip.c_str())) {
        imsg("Connect from disabled address %.400s (vmgrsvc_access=%.400s)\n", ip.c_str(),
             access_list.c_str());
        close(sk);
        return;
    }
    printf("Connect ok %.400s %.400s\n", access_list.c_str(), ip.c_str());
    close_on_exec(sk);
    if (!web_request(sk, ip.c_str())) {
        // The answer had its time; closing waits for nothing more.
        linger off{1, 0};
        if (send_late) setsockopt(sk, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close(sk);
    } else if (mgr_refused(ip.c_str())) {
        // A reported client loses the line protocol for a while, not the pages.
        imsg("Connect from hacker address %.400s \n", ip.c_str());
        close(sk);
    } else {
        // A manager channel reads whole lines, each within a stall limit.
        tcp_setblockraw(sk, 1);
        timeval tv{kChannelRead, 0};
        setsockopt(sk, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        tcp_setlinger(sk);
        mgr_new(sk, ip.c_str());
    }
}

int web_request(int sk, const char *ip) {
    req = Request{};
    sk_now = sk;
    ip_now = ip;
    tcp_setblockraw(sk, 0);
    read_until = tcp_now_ms() + request_time * 1000LL;
    send_until = 0;
    send_late = false;
    time_t now = lib_time();
    if (now - last_request > kQuietForgive && badauth > 0) badauth--;
    last_request = now;
    char line[kHeaderLine];
    for (;;) {
        errno = 0;
        if (!tcp_readln_by(sk, line, sizeof line, read_until)) {
            // A request cut short of its time is answered as it stands.
            if (errno != ETIMEDOUT) break;
            read_late();
            return 0;
        }
        if (!line[0]) break;
        web_head(line);
        if (req.mgr) return 1;
    }
    if (logged_off.erase(req.user)) {
        req.needauth = true;
        authn++;
    }
    if (req.needauth) {
        auth_page();
        return 0;
    }
    badauth = gotauth = 0;
    if (req.file.empty()) req.file = "vmgr/vmgrcgi.cgi";
    if (contains(req.file, ".exe") || contains(req.file, ".cgi")) {
        imsg("Run web_cgi (%.400s) \n", req.file.c_str());
        web_cgi(req.file);
    } else {
        imsg("Return file  (%.400s) \n", req.file.c_str());
        web_file(req.file);
    }
    return 0;
}

const char *lib_web_date(time_t t) {
    static char out[100];
    static const char *kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
    static const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&t, &tm);
    snprintf(out, sizeof out, "%s, %d-%s-%02d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
             kMonths[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

}  // namespace vmgr
