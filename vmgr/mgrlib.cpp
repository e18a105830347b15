// mgrlib.cpp: the manager library core (see mgrlib.h): settings table,
// paths, control password, start script, the manager's login, glob lists
// and password forms.
//
// Keys compare without case, as the server reads them (its file spells
// them in capitals, the manager's forms in small letters).
//
// Writing the settings back (m_write_vopal) copies the file line by line
// into vopal.new: comments and key-less lines pass; a key written earlier
// in this pass is dropped (duplicates collapse into the first line); a key
// not in the table passes, a key with no value too; any other gets the
// table's value under the file's own spelling of the key, or goes when
// that is empty. Table entries not yet
// written follow at the end. vopal.conf is kept as vopal.old (a second
// link) and the new text renamed over vopal.conf, so it is never missing.
//
// users.dat is written only through lib/users.h, which each load places in
// the configuration directory the table names; the login reads it here.
#include "vmgr/mgrlib.h"

#include <fcntl.h>
#include <md5.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/hooks.h"
#include "lib/match.h"
#include "lib/spawn.h"
#include "vmgr/mgredit.h"

namespace vmgr {

namespace {
constexpr int kMaxSyms = 1000;     // fixed: size of the settings table
constexpr int kLineRead = 498;     // fixed: settings and users.dat lines are read this long
constexpr int kPathSetting = 299;  // fixed: directory settings are cut here
constexpr int kPassMax = 499;      // fixed: the control password's line is cut here
constexpr int kReasonMax = 300;    // fixed: the start script's output kept in the reason
constexpr int kStartWait = 120;    // a tuning choice: seconds the start script may take

struct Sym {
    std::string name, value;
};
std::vector<Sym> syms;
bool loaded, changed;

// Key and value of a settings line; false when it defines nothing.
bool parse_setting(std::string_view line, std::string *key, std::string *value) {
    size_t k = line.find_first_of(" \t\r\n");
    *key = std::string(line.substr(0, k));
    if (key->empty() || (*key)[0] == '#' || k == std::string_view::npos) return false;
    std::string_view v = line.substr(k + 1);
    size_t s = v.find_first_not_of(" \t");
    if (s == std::string_view::npos) return false;
    v = v.substr(s);
    v = v.substr(0, v.find_first_of("\r\n"));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return false;
    *value = std::string(v);
    return true;
}

// Lines of a file, each read at most max characters at a time, as fgets.
bool read_lines(const char *path, int max, std::vector<std::string> *lines) {
    FILE *f = fopen(path, "re");
    if (!f) return false;
    std::vector<char> buf(static_cast<size_t>(max) + 1);
    while (fgets(buf.data(), max + 1, f)) lines->push_back(buf.data());
    fclose(f);
    return true;
}

const char *join_path(int which, const char *setting, const char *name) {
    static char out[3][1000];
    std::string dir(sym_find(setting));
    if (dir.size() > kPathSetting) dir.resize(kPathSetting);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    snprintf(out[which], sizeof out[which], "%s%s", dir.c_str(), name);
    return out[which];
}

const char *logn(const char *base, const char *kind, int age, int process) {
    static char name[200];
    char a[16] = "", p[16] = "";
    if (age > 0) snprintf(a, sizeof a, "%d", age);
    if (process > 0) snprintf(p, sizeof p, "_%d", process);
    snprintf(name, sizeof name, "%s%s.%.20s%s", base, a, kind, p);
    return file_log(name);
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void put(char *out, int size, const std::string &text) { snprintf(out, size, "%s", text.c_str()); }

int to_int(std::string_view text) {
    int n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// sym_true without its log line.
bool setting_true(const char *name) {
    std::string v = lower(sym_find(name));
    return v.find("true") != std::string::npos || v.find("on") != std::string::npos;
}

void place_users() {
    users_place(sym_find("config"), sym_find("spool"), setting_true("vmgrcgi_access_strict"));
}
}  // namespace

// ---- Settings ----------------------------------------------------------------------------

int m_read_vopal() {
    std::vector<std::string> lines;
    const char *path = file_vopal("vopal.conf");
    if (!read_lines(path, kLineRead, &lines)) {
        emsg("Could not open for read (%.400s) (%.400s)", path, strerror(errno));
        place_users();
        return 0;
    }
    std::string key, value;
    for (const std::string &l : lines)
        if (parse_setting(l, &key, &value)) sym_set(key.c_str(), value.c_str());
    loaded = true;
    changed = false;
    place_users();
    return 1;
}

void sym_set(const char *name, const char *value) {
    int i = sym_findi(name);
    if (i >= 0)
        syms[static_cast<size_t>(i)].value = value ? value : "";
    else if (syms.size() < kMaxSyms)
        syms.push_back({name, value ? value : ""});
    changed = true;
}

const char *sym_find(const char *name) {
    int i = sym_findi(name);
    return i < 0 ? "" : syms[static_cast<size_t>(i)].value.c_str();
}

int sym_findi(const char *name) {
    for (size_t i = 0; i < syms.size(); i++)
        if (strcasecmp(syms[i].name.c_str(), name) == 0) return static_cast<int>(i);
    return -1;
}

int sym_true(const char *name) {
    imsg("sym true (%.400s) (%.400s) \n", name, lower(sym_find(name)).c_str());
    return setting_true(name);
}

const char *sym_findd(const char *name) {
    if (sym_findi(name) >= 0) return sym_find(name);
    if (fvar_true(name)) return fvar_find(name);
    return "(default)";
}

void sym_clear() {
    syms.clear();
    loaded = changed = false;
}

int m_write_vopal() {
    if (!loaded) return 0;
    if (!changed) return 1;
    std::string path = file_vopal("vopal.conf"), tmp = path + ".tmp", old = file_vopal("vopal.old");
    std::vector<std::string> lines;
    if (!read_lines(path.c_str(), kLineRead, &lines)) {
        emsg("Couldn't READ %.400s", path.c_str());
        return 0;
    }
    std::string text, key, value;
    std::vector<bool> written(syms.size());
    for (const std::string &l : lines) {
        if (!parse_setting(l, &key, &value)) key = l.substr(0, l.find_first_of(" \t\r\n"));
        // A line whose key the table lacks passes; so does a key with no
        // value, which the server reads as present and empty (its default
        // then does not apply), unless the table now gives it a value or
        // has emptied it.
        int i = key.empty() || key[0] == '#' ? -1 : sym_findi(key.c_str());
        if (i < 0) {
            text += l;
            continue;
        }
        if (written[static_cast<size_t>(i)]) continue;
        written[static_cast<size_t>(i)] = true;
        // The line keeps the key as the file spells it.
        const Sym &s = syms[static_cast<size_t>(i)];
        if (!s.value.empty()) text += key.substr(0, 400) + " " + s.value.substr(0, 400) + "\n";
    }
    for (size_t i = 0; i < syms.size(); i++)
        if (!written[i] && !syms[i].value.empty())
            text += syms[i].name.substr(0, 400) + " " + syms[i].value.substr(0, 400) + "\n";
    // The old copy is a second link, so vopal.conf itself is never missing.
    unlink(old.c_str());
    if (link(path.c_str(), old.c_str()) != 0) imsg("No copy %.400s kept\n", old.c_str());
    // The file may hold passwords: a mode the operator narrowed is kept.
    int mode = file_mode_or(path.c_str(), 0644);
    if (!mgr_replace_file(path.c_str(), text.data(), static_cast<int>(text.size()), mode)) {
        emsg("Rename failed %.400s-%.400s ", tmp.c_str(), path.c_str());
        return 0;
    }
    fix_owner(path.c_str());
    changed = false;
    return 1;
}

const char *file_vopal(const char *name) {
    static char out[1000];
    const char *conf = getenv("VOPAL_CONFIG");
    std::string path = conf && *conf ? conf : "/etc/vopal.conf";
    if (strcmp(name, "vopal.conf") != 0) {
        size_t slash = path.rfind('/');
        path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
    }
    snprintf(out, sizeof out, "%s", path.c_str());
    return out;
}

// ---- Paths ---------------------------------------------------------------------------------

const char *file_config(const char *name) { return join_path(0, "config", name); }
const char *file_work(const char *name) { return join_path(1, "workarea", name); }
const char *file_log(const char *name) { return join_path(2, "logdir", name); }
const char *file_logn(const char *kind, int age, int process) {
    return logn("vopal", kind, age, process);
}
const char *file_elogn(const char *kind, int age, int process) {
    return logn("expire", kind, age, process);
}

// ---- Control password and the server's start ----------------------------------------------

int m_vopalctl_pass(char *out) {
    const char *path = file_work("vopalctl.pass");
    imsg("Reading control password from %.400s\n", path);
    out[0] = 0;
    FILE *f = fopen(path, "re");
    if (!f) {
        f_error("Couldn't read (%.400s) (%.400s) \n", path, strerror(errno));
        return 0;
    }
    char line[kPassMax + 2] = "";
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    if (!got || !line[0]) {
        f_error("Couldn't read (%.400s) (%.400s) \n", path, "empty file");
        return 0;
    }
    snprintf(out, kPassMax + 1, "%s", line);
    return 1;
}

int m_start_vopal(char *reason) {
    const char *name = to_int(sym_find("slave_n")) > 0 ? "vmulti_start.sh" : "vopal_start.sh";
    std::string script = file_config(name);
    imsg("Spawn (%.400s)\n", script.c_str());
    reason[0] = 0;
    // The script runs directly, no shell: its path is one word.
    int to = -1, from = -1;
    const char *err = "";
    int pid = lib_spawn(script.c_str(), environ, &to, &from, &err);
    if (pid <= 0) {
        snprintf(reason, kMgrMessage, "popen failed (%.400s) (%.400s) \n", script.c_str(), err);
        return 0;
    }
    close(to);
    // The server the script starts may keep the script's output open for
    // good, so the output is read only until the script itself has ended.
    std::string out;
    char buf[kLineRead + 1];
    int status = -1, st = 0;
    bool ended = false;
    for (int waited = 0; !ended && waited < kStartWait;) {
        pollfd p{from, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        int n = r > 0 ? spawn_read(from, buf, kLineRead) : 0;
        if (n > 0 && out.size() <= kReasonMax) out.append(buf, static_cast<size_t>(n));
        if (n > 0) continue;
        if (waitpid(pid, &st, n < 0 || r > 0 ? 0 : WNOHANG) == pid) ended = true;
        if (r == 0) waited++;
    }
    close(from);
    if (ended) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    snprintf(reason, kMgrMessage, "%.400s", out.c_str());
    if (status != 0) {
        snprintf(reason, kMgrMessage, "pclose failed (%.400s), maybe vopal is already running? \n",
                 !ended          ? "the script did not end"
                 : status == 127 ? "the script could not be run"
                                 : "exit status not zero");
        return 0;
    }
    sleep(1);
    imsg("Spawn completed %d\n", status);
    return 1;
}

// ---- Users file ---------------------------------------------------------------------------

int user_isok(const char *user, const char *password, char *access, char *groups) {
    put(access, kMgrField, "none");
    groups[0] = 0;
    std::string path = file_config("users.dat");
    std::vector<std::string> lines;
    if (!read_lines(path.c_str(), kLineRead, &lines)) {
        if (errno == ENOENT) users_create(1);
        return 0;
    }
    for (const std::string &l : lines) {
        std::vector<std::string> f = users_fields(l);
        if (f.size() < 4) {
            imsg("Skipping line with only %d tokens %.400s", static_cast<int>(f.size()), l.c_str());
            continue;
        }
        if (f[0] != user) continue;
        // As the server reads users.dat: unless auth_case is set, the typed
        // password counts in lower case too (the form every user add stores).
        if (pass_test(password, f[1].c_str()) ||
            (!sym_true("auth_case") && pass_test(lower(password).c_str(), f[1].c_str()))) {
            put(access, kMgrField, chomp(f[2]));
            put(groups, kMgrField, chomp(f[3]));
            return 1;
        }
        imsg("Wrong password for user (%.400s) \n", user);
    }
    return 0;
}

int pass_test(const char *typed, const char *stored) {
    if (!*stored) return sym_true("user_blank_ok");
    if (strcmp(stored, "*") == 0) return 0;
    if (strncmp(stored, "$1", 2) != 0) return strcmp(typed, stored) == 0;
    const char *dot = strchr(stored, '.');
    if (!dot) return 0;
    int salt = to_int(std::string_view(stored + 2, static_cast<size_t>(dot - stored - 2)));
    int hash = -1;
    std::string_view h(dot + 1);
    if (h.empty() ||
        std::from_chars(h.data(), h.data() + h.size(), hash).ptr != h.data() + h.size())
        return 0;
    return pass_hash(salt, typed) == hash;
}

// ---- Files -----------------------------------------------------------------------------------

long long file_mtime(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
}

int file_mode_or(const char *path, int fallback) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int>(st.st_mode & 0777) : fallback;
}

int mgr_replace_file(const char *path, const char *text, int length, int mode) {
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return 0;
    fchmod(fd, static_cast<mode_t>(mode));
    int off = 0;
    while (off < length) {
        ssize_t n = write(fd, text + off, static_cast<size_t>(length - off));
        if (n <= 0) break;
        off += static_cast<int>(n);
    }
    bool ok = off == length && close(fd) == 0;
    if (off != length) close(fd);
    if (!ok || rename(tmp.c_str(), path) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return 0;
    }
    return 1;
}

// ---- Matching and password forms ----------------------------------------------------------

int group_match(const char *list, const char *subject) {
    std::string s = lower(std::string(subject).substr(0, 499));
    std::string l = std::string(list).substr(0, 9999);
    int result = 0;
    size_t pos = 0;
    for (;;) {
        size_t c = l.find(',', pos);
        std::string pat = l.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        bool refuse = !pat.empty() && pat[0] == '!';
        if (refuse) pat.erase(0, 1);
        if (!pat.empty() && match_wild(pat.c_str(), s.c_str())) result = refuse ? 0 : 1;
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return result;
}


int lib_hash(const char *password, int token) {
    std::string text = std::to_string(token) + ":" + password;
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    uint8_t d[MD5_DIGEST_LENGTH];
    MD5Final(d, &ctx);
    return (d[0] << 16) | (d[1] << 8) | d[2];
}

int mgr_random() {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        r = static_cast<uint32_t>(lib_time() ^ getpid());
    return static_cast<int>(r & 0x7fffffff);
}

// ---- The library's hooks -------------------------------------------------------------

namespace {
constexpr int kLogText = 4000;  // fixed: a message is formatted into this many bytes

// The library's message calls at the manager's levels; the traffic logs go nowhere.
int to_mgr_log(int kind, int saved_errno, const char *fmt, va_list ap) {
    int level;
    char prefix[300] = "";
    switch (kind) {
        case LK_EMSG:
            level = D_ERROR;
            break;
        case LK_WMSG:
        case LK_WMSGF:
            level = D_WARN;
            break;
        case LK_IMSG:
        case LK_IMSGF:
            level = D_INFO;
            break;
        case LK_DMSG:
            level = D_DEBUG;
            break;
        case LK_FILEMSG:
            level = D_ERROR;
            snprintf(prefix, sizeof prefix, "File error: %s ", strerror(saved_errno));
            break;
        case LK_FIMSG:
            level = D_INFO;
            snprintf(prefix, sizeof prefix, "(%s) ", strerror(saved_errno));
            break;
        default:
            return 0;
    }
    char text[kLogText];
    int n = snprintf(text, sizeof text, "%s", prefix);
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    mgr_log(level, text);
    return 1;
}

void fatal_stop(const char *reason, const char *, int) {
    mgr_log(D_ERROR, reason ? reason : "fatal stop");
    exit(1);
}
int no_local_post(STRING *, const char *, int) { return 0; }
const char *no_domain_setting(int) { return ""; }
}  // namespace

void mgr_hooks_init() {
    LibHooks h{};
    h.log = to_mgr_log;
    h.exit = fatal_stop;
    h.post_local = no_local_post;
    h.dom_ini_get = no_domain_setting;
    lib_hooks_set(h);
}

}  // namespace vmgr
