// front.cpp: the request front. Start-up order: signals, replay, root name
// and log name, the settings file, paths, debug, dump, the banned-address
// check, who the user is; then one branch (GET or POST), at most one
// handler, the end steps and exit. Dispatch is two tables, commands first,
// then pressed buttons, each tried in order.
#include "web/front.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/date.h"
#include "lib/nntp.h"
#include "lib/words.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/charset.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/ini.h"
#include "web/list.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/parts.h"
#include "web/post.h"
#include "web/search.h"
#include "web/tpl.h"
#include "web/user.h"
#include "web/xover.h"

extern char **environ;

namespace {
constexpr char kVersion[] = "1.0";
WebState state;

void follow_up() { f_follow(1); }
void login_with_output() { r_login(0); }
void showini() { display_info(nullptr); }

struct Route {
    const char *name;
    void (*handler)();
};
// Query field cmd, tested in this order.
const Route kCommands[] = {
    {"showini", showini},        {"raw", r_raw},
    {"xover", r_xover},          {"xthread", r_xthread},
    {"list", r_list},            {"xdebug", r_xdebug},
    {"listall", r_listall},      {"article", r_article},
    {"parts", r_parts},          {"post", f_post},
    {"search", f_search},        {"f_search", f_search},
    {"r_search", r_search},      {"r_subscribe", r_subscribe},
    {"r_find", r_find},          {"xsearch", r_find},
    {"f_find", f_find},          {"follow", follow_up},
    {"login", f_login},          {"showfile", r_showfile},
    {"r_login", login_with_output}, {"logout", r_logout},
    {"user", r_user},            {"f_config", f_config},
};
// Pressed buttons, tested after the commands, in this order.
const Route kButtons[] = {
    {"cmd_cancel", f_cancel},
    {"cmd_config", f_config},
    {"cmd_user", r_user},
    {"cmd_read", r_xover},
    {"cmd_grpsearch", r_grpsearch},
    {"cmd_logout", r_logout},
    {"cmd_unsub", r_unsub},
    {"cmd_latest", cmd_latest},
    {"cmd_related", cmd_related},
    {"cmd_up", cmd_up},
    {"cmd_down", cmd_down},
    {"cmd_search_up", cmd_search_up},
    {"cmd_search_down", cmd_search_down},
    {"cmd_tomail_add_thread", cmd_tomail_add_thread},
    {"cmd_tomail_add", cmd_tomail_add},
    {"cmd_tomail_del", cmd_tomail_del},
    {"cmd_post", f_post},
    {"cmd_find", f_find},
    {"cmd_follow", follow_up},
    {"cmd_login", f_login},
    {"cmd_next", cmd_next},
    {"cmd_last", cmd_last},
    {"cmd_thread_next", cmd_thread_next},
    {"cmd_thread_last", cmd_thread_last},
    {"cmd_catchup", r_catchup},
    {"xdebug", r_xdebug},
};

bool safe_tpl(const std::string &name) {
    return !name.empty() && name.find("..") == std::string::npos && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find(".tpl") != std::string::npos;
}

// Replay: dump.env as the environment; 0 when it cannot be opened.
bool replay() {
    FILE *f = fopen("dump.env", "r");
    if (!f) return false;
    std::vector<char> line(90001);
    while (fgets(line.data(), static_cast<int>(line.size()), f)) {
        line[strcspn(line.data(), "\n")] = 0;
        putenv(d_strdup(line.data()));
    }
    fclose(f);
    FILE *in = fopen("dump.in", "rb");
    if (in && atoi(mygetenv("CONTENT_LENGTH")) > 0) state.mystdin = in;
    else if (in) fclose(in);
    return true;
}

// The pair may hold a form's password (a login body), so both files are
// the owner's only; the web server's password variables are left out.
FILE *open_private(const char *name) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd < 0 ? nullptr : fdopen(fd, "wb");
}

void dump_request() {
    FILE *f = open_private("dump.env");
    if (f) {
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "AUTH_PASSWORD=", 14) != 0 && strncmp(*e, "HTTP_AUTHORIZATION=", 19) != 0)
                fprintf(f, "%s\n", *e);
        fclose(f);
    }
    FILE *o = open_private("dump.in");
    long long left = atoll(mygetenv("CONTENT_LENGTH"));
    char buf[8192];
    while (o && left > 0) {
        size_t n = fread(buf, 1, static_cast<size_t>(left < 8192 ? left : 8192), stdin);
        if (n == 0) break;
        fwrite(buf, 1, n, o);
        left -= static_cast<long long>(n);
    }
    if (o) fclose(o);
    out("Content-type: %s\n\n", content_type());
    out_s("Data dumped\n");
}

void identity() {
    snprintf(state.thisuser, sizeof state.thisuser, "%s", mygetenv("REMOTE_USER"));
    imsg("thisuser (%s)\n", state.thisuser);
    var_set("remote_user", value_encode(mygetenv("REMOTE_USER")));
    state.web_login = ini_true(I_WEB_LOGIN);
    if (ini_get(I_USER)[0]) snprintf(state.thisuser, sizeof state.thisuser, "%.100s", ini_get(I_USER));
    if (!state.thisuser[0] && state.web_login) {
        state.web_login = 0;
        imsg("web_login changed to false for this user as REMOTE_USER was not defined, you must configure your "
             "cgi to require logins for web_login to work\n");
    }
    snprintf(state.thispass, sizeof state.thispass, "%s", mygetenv("AUTH_PASSWORD"));
    if (!state.thispass[0])
        snprintf(state.thispass, sizeof state.thispass, "%s", decode_basic(mygetenv("HTTP_AUTHORIZATION")));
    if (ini_get(I_PASS)[0]) snprintf(state.thispass, sizeof state.thispass, "%.100s", ini_get(I_PASS));
    if (state.thispass[0]) imsg("web_login got password user=%s ***\n", state.thisuser);
}

bool connection_failed(bool quiet_header) {
    if (!quiet_header) do_content_force();
    out("Could not open connection to your news server (%s). \n", value_encode(ini_get(I_NEWSHOST)));
    out_s("It may be down at the moment, in which case you could try\n");
    out_s("again later.  Also check you have given the correct name in vopalweb.ini\n");
    if (ini_true(I_LOGUSE)) log_use(state.main_type, state.total_read);
    return false;
}

void finish() {
    if (etext()[0]) {
        state.skip_content = 0;
        show_error();
    }
    imsg("Program finished ok, etextlen = %d\n", static_cast<int>(strlen(etext())));
    if (ini_true(I_LOGUSE)) log_use(state.main_type, state.total_read);
    out_flush();
}

int get_branch(char **argv, int argc) {
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        for (char &c : a) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (a.rfind("-latest", 0) == 0) {
            state.dolatest = 1;
            if (i + 1 < argc) {
                std::string t = argv[i + 1];
                if (t.find('\\') == std::string::npos && safe_tpl(t)) snprintf(state.ltemplate, sizeof state.ltemplate, "%.590s", t.c_str());
            }
            break;
        }
    }
    if (state.dolatest && ini_get(I_LATEST_PATH)[0])
        snprintf(state.path_script, sizeof state.path_script, "%s", ini_get(I_LATEST_PATH));
    state.isquery = 1;
    std::string cmd = std::string(query_find("cmd")).substr(0, 200);
    imsg("Processing command (%.80s)\n", cmd.c_str());
    get_utag(query_find("utag"));
    snprintf(state.main_type, sizeof state.main_type, "%.100s", cmd.c_str());
    state.skip_content = cmd == "raw" || cmd == "article" || cmd == "parts" || ispressed("cmd_next") ||
                         ispressed("cmd_thread_next") || ispressed("cmd_thread_last") || ispressed("cmd_last") ||
                         state.dolatest;
    bool hold = cmd == "logout" || ispressed("cmd_logout");
    if (!state.skip_content && !hold) do_content();
    if (!open_news()) {
        connection_failed(cmd == "article" || ispressed("cmd_next") || ispressed("cmd_last"));
        return 0;
    }
    if (cmd == "latest" || state.dolatest) {
        std::string lt = query_find("ltemplate");
        if (safe_tpl(lt)) snprintf(state.ltemplate, sizeof state.ltemplate, "%s", lt.c_str());
        state.skip_content = 0;
        tpl_show(state.ltemplate);
        out_flush();
        return 0;
    }
    for (const Route &r : kCommands)
        if (cmd == r.name) {
            r.handler();
            finish();
            return 0;
        }
    for (const Route &r : kButtons)
        if (ispressed(r.name)) {
            r.handler();
            finish();
            return 0;
        }
    r_list();
    finish();
    return 0;
}

int post_branch() {
    imsg("Processing POST\n");
    if (ini_true(I_POST_NOCACHE)) out_s("Pragma: no-cache\nCache-Control: no-cache\n");
    form_get();
    if (upload_refused()) {
        do_content();
        zmsg("Sorry, the file sent is larger than this reader takes (%lld bytes at most)\n", upload_limit());
        finish();
        return 0;
    }
    std::string cmd = form_find("cmd");
    snprintf(state.main_type, sizeof state.main_type, "%.100s", cmd.c_str());
    if (cmd != "login" && cmd != "logout") do_content();
    if (!open_news()) {
        connection_failed(false);
        return 0;
    }
    get_utag(either_find("utag"));
    imsg("Post cmd (%s)\n", cmd.c_str());
    if (cmd == "post") r_post();
    else if (cmd == "login") r_login(0);
    else if (cmd == "logout") r_logout();
    else if (cmd == "config") r_config();
    else do_content();
    finish();
    return 0;
}
}  // namespace

WebState &ws() { return state; }

// ---- Page output -------------------------------------------------------------------------
void out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(state.out ? state.out : stdout, fmt, ap);
    va_end(ap);
}
void out_s(const char *text) { fputs(text ? text : "", state.out ? state.out : stdout); }
void out_bytes(const char *bytes, size_t n) { fwrite(bytes, 1, n, state.out ? state.out : stdout); }
void out_flush() {
    if (fflush(state.out ? state.out : stdout) != 0) imsg("Flush failed %s\n", strerror(errno));
}

// ---- Headers ---------------------------------------------------------------------------------
const char *content_type() {
    // The pages are UTF-8 whatever the setting names: a text type says so.
    static std::string type;
    type = ini_get(I_CONTENT_TYPE)[0] ? ini_get(I_CONTENT_TYPE) : "text/html";
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (type.rfind("text/", 0) == 0) type += std::string("; charset=") + kPageCharset;
    return type.c_str();
}

int page_size() {
    int n = ini_int(I_PAGESIZE);
    return n > 0 ? n : 30;
}

void do_content() {
    if (state.skip_content || state.done_content) return;
    imsg("do_content called and shown \n");
    out("Content-type: %s\n\n", content_type());
    state.done_content = 1;
}

void do_content_force() {
    state.skip_content = 0;
    do_content();
}

// ---- Request helpers ---------------------------------------------------------------------------
int ispressed(const char *button) {
    if (query_find(button)[0]) return 1;
    std::string x = std::string(button) + ".x";
    return query_find(x.c_str())[0] != 0;
}

const char *decode_basic(const char *value) {
    static char pass[201];
    pass[0] = 0;
    const char *b = strstr(value ? value : "", "Basic");
    if (!b) return pass;
    size_t n = strlen(b);
    if (n > 200 || n <= 7) return pass;
    char decoded[700];
    int len = decode_base64(b + 6, decoded);
    if (len < 0 || len >= 600) return pass;
    decoded[len] = 0;
    const char *colon = strchr(decoded, ':');
    if (colon) snprintf(pass, sizeof pass, "%.200s", colon + 1);
    return pass;
}

int ip_banned(const char *addr) {
    const char *file = ini_get(I_IP_BAN_FILE);
    if (!file[0]) return 0;
    FILE *f = fopen(file, "r");
    if (!f) {
        imsg("couldn't access ip ban file '%.200s' (%.200s)\n", file, strerror(errno));
        return 0;
    }
    char line[591];
    int banned = 0;
    while (!banned && fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        line[strcspn(line, "\r\n \t")] = 0;
        if (strcmp(line, addr) == 0) {
            imsg("refusing access to banned ip (%.200s)\n", addr);
            banned = 1;
        }
    }
    fclose(f);
    return banned;
}

void show_error() {
    do_content_force();
    const char *name = strstr(etext(), "423") ? "missing.tpl" : "error.tpl";
    const char *path = file_tpl(name);
    FILE *f = fopen(path, "r");
    if (!f || state.error_shown) {
        if (f) fclose(f);
        std::string text = page_safe(etext());
        out("%s<br>Not found (%s)", text.c_str(), page_safe(path));
        return;
    }
    fclose(f);
    state.error_shown = 1;
    std::string text = page_safe(etext());
    tpl_init();
    var_set("error", text.c_str());
    tpl_show(name);
}

void log_use(const char *function, long long bytes) {
    FILE *f = fopen("vopalweb.rec", "a");
    if (!f) return;
    fprintf(f, "%d %d bytes. Function: %s  Process: %d\n", static_cast<int>(lib_time()), static_cast<int>(bytes),
            function && function[0] ? function : "misc", static_cast<int>(getpid()));
    fclose(f);
}

void display_info(const char *program) {
    if (!state.done_content) {
        out("Content-Type: text/html; charset=%s\n\n", kPageCharset);
        state.done_content = 1;
    }
    if (!ini_true(I_SHOWINI)) {
        out_s("showini currently disabled - to enable add 'showini true' setting in vopalweb.ini<br>\n");
        return;
    }
    out_s("<html>\n<head>\n");
    out("<title>vopalweb %s settings</title>\n", kVersion);
    out_s("</head>\n<body>\n");
    out("<h2>vopalweb %s settings</h2><hr>\n", kVersion);
    out_s("<table border=1>\n");
    char paths[3][600];
    int found = ini_locate(program, 1, paths);
    if (found >= 0) {
        out_s("<tr><td><h2>vopalweb.ini</h2></tr></td>\n<tr><td>\n");
        FILE *f = fopen(paths[found], "r");
        char line[4001];
        while (f && fgets(line, sizeof line, f)) {
            std::string key = get_word(line, 0);
            if (key == "vopalctl_pass" || key == "pass") continue;
            line[strcspn(line, "\r\n")] = 0;
            out("%.200s<br>\n", value_encode(line));
        }
        if (f) fclose(f);
        out_s("</tr></td>\n");
    } else {
        out("<tr><td>Unable to find ini file in <br> {%s}\n</tr></td>", value_encode(paths[0]));
        std::string p1 = value_encode(paths[1]);
        out("<tr><td>Also looked in {%s} <br> and {%s}</tr></td>\n", p1.c_str(), value_encode(paths[2]));
    }
    out_s("<tr><td><h2>environment variables</h2></tr></td>\n<tr><td>\n");
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "AUTH_PASSWORD=", 14) == 0 || strncmp(*e, "HTTP_AUTHORIZATION=", 19) == 0) continue;
        out("%.200s<br>\n", value_encode(*e));
    }
    out_s("</tr></td>\n<tr><td>To disable remove 'showini true' from vopalweb.ini</tr></td>\n");
    out_s("</table>\n</body>\n</html>\n");
}

void r_xdebug() {
    zmsg("Debugging info %d %s<br>\n", state.dodebug ? 1 : 0, state.log_file);
    for (int i = 0; i < kIniKeys; i++) {
        if (i == I_VOPALCTL_PASS || i == I_PASS || !ini_get(i)[0]) continue;
        zmsg("Config (%s) = (%s) <br>\n", ini_name(i), ini_get(i));
    }
}

char *d_strdup(const char *text) {
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (!p) {
        out_s("Crashing\n");
        exit(1);
    }
    memcpy(p, text, n);
    return p;
}

int open_news() {
    state.chan = nntp_open(ini_get(I_NEWSHOST));
    if (state.chan < 0) return 0;
    nntp_setblock(state.chan, 1);
    return 1;
}

// ---- The program ---------------------------------------------------------------------------------
int web_main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGFPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGABRT, SIG_IGN);
    bool is_replay = argc == 2 && strcmp(argv[1], "-test") == 0;
    if (is_replay && !replay()) return 0;
    db_setscript(getenv("SCRIPT_NAME"));
    snprintf(state.log_file, sizeof state.log_file, "%s.log", ini_rootname());
    if (!ini_read(argv[0])) {
        out_flush();
        return 0;
    }
    if (ini_get(I_CGI_PATH)[0]) snprintf(state.path_script, sizeof state.path_script, "%s", ini_get(I_CGI_PATH));
    snprintf(state.path_attach, sizeof state.path_attach, "%s", state.path_script);
    if (ini_get(I_CGI_ATTACH)[0]) snprintf(state.path_attach, sizeof state.path_attach, "%.100s", ini_get(I_CGI_ATTACH));
    if (ini_get(I_LOG_FILE)[0]) snprintf(state.log_file, sizeof state.log_file, "%s", ini_get(I_LOG_FILE));
    snprintf(state.post_log_file, sizeof state.post_log_file, "%s", ini_get(I_POST_LOG_FILE));
    state.dodebug = strstr(ini_get(I_DEBUG), "true") != nullptr;
    if (!is_replay && strstr(ini_get(I_DUMP), "true")) {
        dump_request();
        out_flush();
        return 0;
    }
    state.pre_disable = strcmp(ini_get(I_PRE_DISABLE), "true") == 0;
    if (strcmp(ini_get(I_FORMAT_HTML), "true") == 0) state.pre_disable = state.format_html = 1;
    if (!state.dodebug) emsg_reset();
    imsg("VOPALWEB version %s\n", kVersion);
    nntp_startup();
    nntp_alwaysblock();
    if (ip_banned(mygetenv("REMOTE_ADDR"))) {
        var_set("ip", value_encode(mygetenv("REMOTE_ADDR")));
        tpl_show("banned.tpl");
        out_flush();
        return 1;
    }
    identity();
    std::string method = mygetenv("REQUEST_METHOD");
    for (char &c : method) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    query_get();
    return method == "post" ? post_branch() : get_branch(argv, argc);
}
