// user.cpp: the user look-up chain, users.dat, the user cache and the
// authentication program.
// Before touching this file:
// - Passwords never reach a log line: the program's request is logged with
//   "***" in its place, a users.dat line is logged by its user name only,
//   and a failed system-account check names only the user.
// - Group names handed back by user_lookup live in out_groups (a deque, so
//   earlier names stay put while later ones are added) until the next call.
// - The users table has 4000 buckets by str_hash; each bucket lists its
//   entries in file order and is searched from the end, so a later line for
//   a name is tried first. USER_SLOW reads the file each time instead, where
//   the earlier line wins.
// - users.dat is written by lib/users.h (its creation and the swap of
//   users.replace); this file only reads it.
// - The authentication program is one child on two pipes; a request that
//   gets no answer within AUTH_TIMEOUT seconds stops it, and stopping waits
//   at most about two seconds before the child is killed.
#include "server/auth/auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/users.h"
#include "lib/words.h"
#include "server/auth/auth_int.h"
#include "server/auth/radius.h"

namespace {
constexpr int kFieldMax = 100;       // fixed: user and password copies
constexpr int kUsersLineMax = 590;        // fixed: characters of a users.dat line read
constexpr int kMinFields = 6;        // fixed: fields of a users.dat line
constexpr int kBuckets = 4000;       // fixed: users table buckets
constexpr int kCacheDefault = 1000;  // USER_CACHE when 0 or unset
constexpr int kGroupLineMax = 90000; // fixed: characters of a group file line
constexpr int kSpawnDefault = 30;    // AUTH_TIMEOUT when 0 or unset, seconds
constexpr int kPollMs = 10;          // fixed: the program's answer is polled this often
constexpr int kExitPolls = 100;      // polls for the answer to "exit"
constexpr int kAnswerMax = 2000;     // longest answer line of the program taken
constexpr int kRadiusAttr = 26;      // AUTH_RADIUS_ATTRIBUTE when 0 or unset


struct UEntry {
    std::string user, pass, groups;
};
std::vector<std::vector<UEntry>> utable;
int loaded;

// What users_idle2 saw of users.dat at its last reload.
struct Stamp {
    long long mtime_ns = 0, ctime_ns = 0, size = 0;
    unsigned long long ino = 0;
    int exists = 0;
    bool operator==(const Stamp &) const = default;
};
Stamp stamp;
int stamp_known;

struct UCache {
    std::string user, pass;
    int mb = 0;
    std::vector<std::string> groups;  // in insertion order; handed back reversed
    int used = 0;
};
std::vector<UCache> ucache;
int ring;
int cache_noop;    // the last look-up was a cache hit: the next store does nothing

int doneauth;
std::string users_ip;
std::deque<std::string> out_groups;

int spawn_pid;
int spawn_to = -1, spawn_from = -1;

// ---- Small helpers ------------------------------------------------------------------------------

std::string cut(const char *s, size_t n) { return std::string(s ? s : "").substr(0, n); }

void lower(std::string &s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}


int to_int(std::string_view s, int *out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

void add_group(char **groups, int *ngroups, int maxg, std::string_view name) {
    if (name.empty() || *ngroups >= maxg) return;
    out_groups.emplace_back(name);
    groups[(*ngroups)++] = out_groups.back().data();
}

// Splits text at any of the separators and appends each piece as a group.
int add_groups(char **groups, int *ngroups, int maxg, std::string_view text, const char *seps) {
    int before = *ngroups;
    while (!text.empty()) {
        size_t p = text.find_first_of(seps);
        add_group(groups, ngroups, maxg, text.substr(0, p));
        if (p == std::string_view::npos) break;
        text.remove_prefix(p + 1);
    }
    return *ngroups - before;
}

std::vector<std::string_view> split_colons(std::string_view line) {
    std::vector<std::string_view> f;
    for (;;) {
        size_t c = line.find(':');
        f.push_back(line.substr(0, c));
        if (c == std::string_view::npos) break;
        line.remove_prefix(c + 1);
    }
    return f;
}

// One line at a time, cut to max characters, the rest of a long line dropped.
int read_line(FILE *f, std::string &line, size_t max) {
    line.clear();
    int c;
    while ((c = getc(f)) != EOF && c != '\n')
        if (line.size() < max) line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) return 0;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return 1;
}

// ---- users.dat -----------------------------------------------------------------------------------

// One line as an entry; 0 for comments and lines too short (logged).
int parse_entry(const std::string &line, int number, UEntry *e) {
    if (!line.empty() && line[0] == '#') return 0;
    std::vector<std::string_view> f = split_colons(line);
    if (static_cast<int>(f.size()) < kMinFields) {
        // The line itself may hold a password: only its first field is shown.
        imsg("Ignoring line %d not enough colons %.100s\n", number, std::string(f[0]).c_str());
        return 0;
    }
    e->user = std::string(f[0]);
    if (!config_true(C_AUTH_CASE)) lower(e->user);
    e->pass = std::string(f[1]);
    e->groups = std::string(f[5]);
    return 1;
}

Stamp users_stamp(const char *path) {
    Stamp s;
    struct stat st;
    if (stat(path, &st) != 0) return s;
    s.exists = 1;
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.size = st.st_size;
    s.ino = st.st_ino;
    return s;
}

void ufast_reload() {
    const char *path = file_config("users.dat");
    FILE *f = fopen(path, "re");
    if (!f) {
        if (errno != ENOENT) emsg("Error reading %s\n", path);
        return;
    }
    imsg("Users.dat has changed, reloading into memory\n");
    utable.assign(kBuckets, {});
    std::string line;
    for (int n = 1; read_line(f, line, kUsersLineMax); n++) {
        UEntry e;
        if (!parse_entry(line, n, &e)) continue;
        int b = str_hash(e.user.c_str(), kBuckets);
        utable[b].push_back(std::move(e));
    }
    fclose(f);
    loaded = 1;
}

// The decision for one entry of the looked-up name: 1 accepted, 0 refused,
// -1 try the next entry.
int entry_result(const UEntry &e, const std::string &user, const std::string &pass, char **groups,
                 int *ngroups, int maxg) {
    int any = e.pass.empty() || e.pass == "*";
    int ok = pass_test(pass.c_str(), e.pass.c_str());
    if (!ok && !doneauth && !any) return -1;
    int first = *ngroups;
    int added = add_groups(groups, ngroups, maxg, e.groups, " ,\n");
    if (ok || doneauth) return 1;
    if (added) imsg("user: (%.100s) users.dat %.100s ...\n", user.c_str(), groups[first]);
    return 0;
}

int vopal_lookup_slow(const std::string &user, const std::string &pass, char **groups,
                      int *ngroups, int maxg) {
    FILE *f = fopen(file_config("users.dat"), "re");
    if (!f) return doneauth;
    std::string line;
    int result = -1;
    for (int n = 1; result < 0 && read_line(f, line, kUsersLineMax); n++) {
        UEntry e;
        if (parse_entry(line, n, &e) && e.user == user)
            result = entry_result(e, user, pass, groups, ngroups, maxg);
    }
    fclose(f);
    return result < 0 ? doneauth : result;
}

int ufast_lookup_fast(const std::string &user, const std::string &pass, char **groups,
                      int *ngroups, int maxg) {
    if (!loaded) ufast_reload();
    if (utable.empty()) return doneauth;
    const std::vector<UEntry> &bucket = utable[str_hash(user.c_str(), kBuckets)];
    for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
        if (it->user != user) continue;
        int r = entry_result(*it, user, pass, groups, ngroups, maxg);
        if (r >= 0) return r;
    }
    return doneauth;
}

int vopal_lookup(const std::string &user, const std::string &pass, char **groups, int *ngroups,
                 int maxg) {
    std::string name = user;
    if (!config_true(C_AUTH_CASE)) lower(name);
    if (config_true(C_USER_SLOW)) return vopal_lookup_slow(name, pass, groups, ngroups, maxg);
    return ufast_lookup_fast(name, pass, groups, ngroups, maxg);
}

// ---- User cache -------------------------------------------------------------------------------

void cache_size() {
    if (!ucache.empty()) return;
    int n = atoi(config_get(C_USER_CACHE));
    ucache.resize(n > 0 ? n : kCacheDefault);
}

int user_cache_lookup(const std::string &user, const std::string &pass, char **groups,
                      int *ngroups, int maxg, int *mb) {
    cache_size();
    for (int i = 0; i < static_cast<int>(ucache.size()); i++) {
        const UCache &c = ucache[i];
        if (!c.used || strcasecmp(c.user.c_str(), user.c_str()) != 0) continue;
        if (!doneauth && c.pass != pass) continue;
        for (auto g = c.groups.rbegin(); g != c.groups.rend(); ++g)
            add_group(groups, ngroups, maxg, *g);
        if (mb) *mb = c.mb;
        imsg("Found user cache entry [%d]\n", i);
        cache_noop = 1;
        return 1;
    }
    cache_noop = 0;
    return 0;
}

// ---- Other methods ------------------------------------------------------------------------------

int external_lookup(const std::string &user, const std::string &pass, char **groups, int *ngroups,
                    int maxg) {
    imsg("Looking up user (%s) via external routine\n", user.c_str());
    char buf[kAnswerMax] = "";
    if (!vopalauth(user.c_str(), pass.c_str(), buf, sizeof buf)) return 0;
    add_groups(groups, ngroups, maxg, buf, "\n,");
    return 1;
}

int radius_lookup(const std::string &user, const std::string &pass, char **groups, int *ngroups,
                  int maxg, int *mb) {
    const char *host = config_get(C_AUTH_RADIUS_HOST);
    if (!*host) return 0;
    imsg("Looking up user (%s) via radius (%s)\n", user.c_str(), host);
    const char *secret = config_get(C_AUTH_RADIUS_SECRET);
    if (!*secret) {
        emsg("radius: Lookup failed, you must define auth_radius_secret in vopal.conf\n");
        return 0;
    }
    int attr = atoi(config_get(C_AUTH_RADIUS_ATTRIBUTE));
    if (attr <= 0) attr = kRadiusAttr;
    static char text[kRadTextSize];
    if (!rad_lookup(user.c_str(), pass.c_str(), host, secret, attr, text)) {
        imsg("radius: Lookup failed for %s\n", user.c_str());
        return 0;
    }
    imsg("radius: Lookup succeeded for %s %s\n", user.c_str(), text);
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t p = rest.find_first_of("\n,");
        std::string_view tok = rest.substr(0, p);
        add_group(groups, ngroups, maxg, tok);
        int v = 0;
        if (tok.substr(0, 3) == "mb=" && mb && to_int(tok.substr(3), &v)) *mb = v;
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p + 1);
    }
    return 1;
}

// Words on the program's line are separated by blanks: a word that holds a
// blank or a control byte, or is empty, would shift or split the fields.
int line_word_ok(const std::string &w) {
    if (w.empty()) return 0;
    for (unsigned char c : w)
        if (c <= ' ' || c == 0x7f) return 0;
    return 1;
}

int spawn_start(const char *cmd) {
    const char *error = "";
    int pid = lib_spawn(cmd, spawn_env(), &spawn_to, &spawn_from, &error);
    if (pid <= 0) {
        emsg("Spawn failed %s\n", error);
        spawn_to = spawn_from = -1;
        return 0;
    }
    spawn_pid = pid;
    imsg("spawn: Created process %d, %s\n", pid, cmd);
    return 1;
}

// Waits for a whole answer line; 1 got it, 0 time-out, -1 read error.
int spawn_answer(char *buf, int size, int seconds) {
    buf[0] = 0;
    long long deadline = lib_mono_ms() + static_cast<long long>(seconds) * 1000;
    for (;;) {
        int r = lib_sp_bread(spawn_from, buf, size);
        if (r != 0) return r;
        if (lib_mono_ms() >= deadline) return 0;
        usleep(kPollMs * 1000);
    }
}

// The value after key (as in "mb=12") anywhere in the answer, -1 when absent.
int answer_number(const std::string &a, const char *key) {
    size_t p = a.find(key);
    if (p == std::string::npos) return -1;
    return atoi(a.c_str() + p + strlen(key));
}

int spawn_lookup(const std::string &user, const std::string &pass, char **groups, int *ngroups,
                 int maxg) {
    const char *cmd = config_get(C_AUTH_SPAWN);
    if (!*cmd) return 0;
    imsg("Looking up user (%s) via spawned program (%s)\n", user.c_str(), cmd);
    std::string ip = users_ip.empty() ? "0.0.0.0" : users_ip;
    if (!line_word_ok(user) || !line_word_ok(pass) || !line_word_ok(ip)) {
        wmsg("spawn: refused a user name, password or address that is empty or holds blanks or "
             "control characters\n");
        return 0;
    }
    if (spawn_pid <= 0 && !spawn_start(cmd)) return 0;
    char limits[100] = "";
    if (config_true(C_AUTH_SPAWN_LIMITS)) {
        int units = 0, cons = 0;
        ml_get_current(user.c_str(), &units, &cons);
        snprintf(limits, sizeof limits, " ksent=%d con=%d", units / 10, cons);
    }
    std::string line = "check " + user + " " + pass + " " + ip + limits + "\n";
    std::string shown = "check " + user + " *** " + ip + limits;
    imsg("spawn: Sent ->%.100s\n", shown.c_str());
    users_ip.clear();
    char answer[kAnswerMax];
    int timeout = atoi(config_get(C_AUTH_TIMEOUT));
    if (timeout <= 0) timeout = kSpawnDefault;
    int got = -1;
    if (lib_sp_write(spawn_to, line.c_str()) == static_cast<int>(line.size()))
        got = spawn_answer(answer, sizeof answer, timeout);
    else
        answer[0] = 0;
    if (got != 1) {
        if (got == 0)
            imsg("spawn: No response for %d seconds, resetting spawn process\n", timeout);
        imsg("spawn: response %s\n", answer);
        emsg("spawn: Error with auth module, closing it\n");
        spawn_exit();
        return 0;
    }
    imsg("spawn: response %s", answer);
    std::string a(answer);
    lower(a);
    if (a.compare(0, 5, "-dead") == 0) {
        imsg("spawn: closing auth module %s", answer);
        spawn_exit();
        return 0;
    }
    if (a.empty() || a[0] != '+') {
        imsg("auth_spawn: failed (%s)\n", a.c_str());
        return 0;
    }
    size_t g = a.find("groups=\"");
    if (g != std::string::npos) {
        size_t open = g + 8, close = a.find('"', open);
        if (close == std::string::npos) {
            imsg("auth_spawn: failed (%s)\n", a.c_str());
            return 0;
        }
        add_groups(groups, ngroups, maxg, std::string_view(a).substr(open, close - open), "\n,");
    }
    chan_setlimits(answer_number(a, "mb="), answer_number(a, "con="), answer_number(a, "speed="));
    return 1;
}

void unix_groups(const std::string &user, char **groups, int *ngroups, int maxg) {
    const char *path = config_get(C_AUTH_GROUPFILE);
    if (!*path) return;
    FILE *f = fopen(path, "re");
    if (!f) {
        imsg("Could not read %s\n", path);
        return;
    }
    std::string line;
    while (*ngroups < maxg && read_line(f, line, kGroupLineMax)) {
        std::vector<std::string_view> fields = split_colons(line);
        if (fields.size() < 4) continue;
        std::string_view members = fields[3];
        while (!members.empty()) {
            size_t c = members.find(',');
            if (members.substr(0, c) == user) {
                add_group(groups, ngroups, maxg, fields[0]);
                break;
            }
            if (c == std::string_view::npos) break;
            members.remove_prefix(c + 1);
        }
    }
    fclose(f);
}

int unix_lookup(const std::string &user, const std::string &pass) {
    passwd pw, *pwp = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) {
        imsg("Account doesn't exist (%s)\n", user.c_str());
        return 0;
    }
    std::string stored = pw.pw_passwd ? pw.pw_passwd : "";
    spwd sp, *spp = nullptr;
    std::vector<char> sbuf(16384);
    if (getspnam_r(user.c_str(), &sp, sbuf.data(), sbuf.size(), &spp) == 0 && spp)
        stored = sp.sp_pwdp ? sp.sp_pwdp : "";
    if (stored.empty()) {
        imsg("No password for (%s) \n", user.c_str());
        return 0;
    }
    static crypt_data data;
    memset(&data, 0, sizeof data);
    const char *c = crypt_r(pass.c_str(), stored.c_str(), &data);
    if (!c || stored != c) {
        imsg("Password failed for user (%s), you might need to run vopal as root to access the "
             "shadow password file \n",
             user.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

// ---- The chain ------------------------------------------------------------------------------

int user_lookup(const char *user, const char *pass, char **groups, int *ngroups, int maxg,
                const char *ip, int skipcache, int *mb) {
    out_groups.clear();
    std::string u = cut(user, kFieldMax), p = cut(pass, kFieldMax);
    if (ip && *ip) users_ip = ip;
    int usecache = !skipcache && !*config_get(C_PIPE_USE) && !config_true(C_AUTH_SPAWN_IP) &&
                   !config_true(C_AUTH_SKIP_CACHE);
    if (usecache && user_cache_lookup(u, p, groups, ngroups, maxg, mb)) {
        imsg("Lookup user %s via Cache worked\n", u.c_str());
        return 1;
    }
    if (vopal_lookup(u, p, groups, ngroups, maxg)) {
        imsg("Lookup user %s via vopal_lookup(users.dat) worked\n", u.c_str());
        return 1;
    }
    if (bdb_lookup()) return 1;
    if (config_true(C_AUTH_EXTERN) && external_lookup(u, p, groups, ngroups, maxg)) return 1;
    imsg("Lookup user %s via radius\n", u.c_str());
    if (radius_lookup(u, p, groups, ngroups, maxg, mb)) return 1;
    if (spawn_lookup(u, p, groups, ngroups, maxg)) return 1;
    users_ip.clear();
    unix_groups(u, groups, ngroups, maxg);
    if (config_true(C_AUTH_NOSYSTEM)) return 0;
    imsg("Lookup user via unix password database\n");
    return unix_lookup(u, p);
}

void user_set_ipx(const char *address) { users_ip = address ? address : ""; }

void auth_setok(int flag) { doneauth = flag ? 1 : 0; }
int user_doneauth() { return doneauth; }

// ---- Stored passwords ---------------------------------------------------------------------------


int pass_test(const char *typed, const char *stored) {
    if (!stored || !*stored) return config_true(C_USER_BLANK_OK);
    if (strcmp(stored, "*") == 0) return 0;
    if (strncmp(stored, "$1", 2) == 0) {
        std::string_view s(stored + 2);
        size_t dot = s.find('.');
        int salt = 0, hash = 0;
        if (dot == std::string_view::npos || !to_int(s.substr(0, dot), &salt) ||
            !to_int(s.substr(dot + 1), &hash))
            return 0;
        return pass_hash(salt, typed ? typed : "") == hash;
    }
    if (!typed) return 0;
    if (strcmp(typed, stored) == 0) return 1;
    return !config_true(C_AUTH_CASE) && strcasecmp(typed, stored) == 0;
}

// ---- Users file -----------------------------------------------------------------------------

// The writer takes the file names from the settings at each call, so a
// reload that moves CONFIG is followed.
void users_touch() {
    users_place(config_get(C_CONFIG), config_get(C_SPOOL), 0);
    users_create(0);
}

void users_idle2() {
    Stamp now = users_stamp(file_config("users.dat"));
    if (stamp_known && now == stamp) return;
    ufast_reload();
    stamp = now;
    stamp_known = 1;
}

void users_idle() {
    users_place(config_get(C_CONFIG), config_get(C_SPOOL), 0);
    if (!users_install("users.replace")) return;
    ufast_reload();
    stamp = users_stamp(file_config("users.dat"));
    stamp_known = 1;
}

// ---- User cache -----------------------------------------------------------------------------

void user_cache_add(const char *user, const char *pass, char **groups, int ngroups, int mb) {
    if (cache_noop) {
        cache_noop = 0;
        return;
    }
    cache_size();
    int n = static_cast<int>(ucache.size()), at = -1;
    for (int i = 0; i < n && at < 0; i++)
        if (ucache[i].used && strcasecmp(ucache[i].user.c_str(), user) == 0) at = i;
    if (at < 0) {
        at = ring;
        ring = (ring + 1) % n;
    }
    UCache &c = ucache[at];
    c = UCache{};
    c.used = 1;
    c.user = user ? user : "";
    c.pass = pass ? pass : "";
    c.mb = mb;
    for (int i = 0; i < ngroups; i++)
        if (groups[i]) c.groups.emplace_back(groups[i]);
    imsg("Replacing user cache entry [%d] %s\n", at, c.user.c_str());
}

void user_cache_free() {
    for (UCache &c : ucache) c = UCache{};
    ring = 0;
    cache_noop = 0;
}

int user_cache_free_single(const char *user) {
    for (int i = 0; i < static_cast<int>(ucache.size()); i++) {
        if (!ucache[i].used || strcasecmp(ucache[i].user.c_str(), user) != 0) continue;
        imsg("Freeing user_cache entry %d\n", i);
        ucache[i] = UCache{};
        return 1;
    }
    return 0;
}

// ---- Authentication program and hooks -------------------------------------------------------

void spawn_exit() {
    if (spawn_pid <= 0) return;
    if (lib_sp_write(spawn_to, "exit\n") > 0) {
        char buf[kAnswerMax] = "";
        for (int i = 0; i < kExitPolls && lib_sp_bread(spawn_from, buf, sizeof buf) == 0; i++)
            usleep(kPollMs * 1000);
    }
    // Plain closes: the child is reaped below, never by someone else first,
    // so its process id cannot be handed to another process under us.
    close(spawn_to);
    close(spawn_from);
    spawn_to = spawn_from = -1;
    imsg("killing process %d\n", spawn_pid);
    kill(spawn_pid, SIGTERM);
    int r = 0;
    for (int i = 0; i < kExitPolls && (r = waitpid(spawn_pid, nullptr, WNOHANG)) == 0; i++)
        usleep(kPollMs * 1000);
    if (r == 0) {  // it ignores SIGTERM: the server does not wait on it
        kill(spawn_pid, SIGKILL);
        r = waitpid(spawn_pid, nullptr, 0);
    }
    if (r != spawn_pid) imsg("waitpid returned %d for pid=%d\n", r, spawn_pid);
    spawn_pid = 0;
}

int vopalauth(const char *, const char *, char *buffer, int size) {
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
}

int bdb_lookup() { return 0; }

void user_reset() {
    utable.clear();
    loaded = 0;
    stamp = Stamp{};
    stamp_known = 0;
    ucache.clear();
    ring = cache_noop = doneauth = 0;
    users_ip.clear();
    out_groups.clear();
    if (spawn_pid > 0) {
        kill(spawn_pid, SIGKILL);
        waitpid(spawn_pid, nullptr, 0);
    }
    if (spawn_to >= 0) close(spawn_to);
    if (spawn_from >= 0) close(spawn_from);
    spawn_pid = 0;
    spawn_to = spawn_from = -1;
}
