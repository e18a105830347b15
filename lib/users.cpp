// users.cpp: the one writer of users.dat (see users.h).
// Before touching this file:
// - The file may hold plain passwords an operator wrote by hand, so every
//   file it writes is mode 0600 from its creation: users.new is created so
//   and renamed over users.dat (never seen half written), an add appends
//   with O_APPEND.
// - Lines are read and copied whole, however long: a line of any other
//   user comes out of a rewrite byte for byte.
// - A line belongs to a user when it has four fields or more and the first
//   equals the name; the line end stays in the last field, and a ':' ending
//   the file's last line adds no field.
// - A line holding the header text is an old header wherever it stands; a
//   rewrite drops it and writes kUsersHeader at the top.
#include "lib/users.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/emsg.h"
#include "lib/words.h"

const char kUsersHeader[] =
    "#user:password:manager access(none,full):managed groups:full name:usergroups\n";

namespace {
constexpr char kHeaderText[] = "user:password:manager access(none,full):managed groups";
constexpr size_t kUserFields = 4;  // fixed: fewer fields are no user's line
constexpr size_t kFindFields = 6;  // fixed: user_find looks only at complete lines

std::string config_dir, spool_dir;
int strict_delete;
bool owner_looked, owner_known;
struct stat spool_st;

std::string users_file(const char *name) {
    std::string p = config_dir;
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

// Every line of the file with its line end (the last may lack one).
bool read_whole(const std::string &path, std::vector<std::string> *lines) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return false;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, f)) > 0) lines->emplace_back(buf, static_cast<size_t>(len));
    free(buf);
    fclose(f);
    return true;
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool is_header(const std::string &line) { return line.find(kHeaderText) != std::string::npos; }

void put(char *out, int size, const std::string &text) { snprintf(out, size, "%s", text.c_str()); }

bool write_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// text as the whole new users.dat, through users.new.
bool replace_users(const std::string &path, const std::string &tmp, const std::string &text) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);  // an older users.new may have had another mode
    // On disk before the rename, so a crash leaves the old file or the whole new one.
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

// Appends line to users.dat; a last line left without its end by a hand
// edit gets one first, so the new line does not join it.
bool append_line(const std::string &path, const std::string &line) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    bool ok = (last == '\n' || write_all(fd, "\n")) && write_all(fd, line);
    if (close(fd) != 0) ok = false;
    return ok;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// users.replace moved to users.temp, or an earlier users.temp reused; false
// when there is nothing to install.
bool stage_replacement(const std::string &rep, const std::string &tmp) {
    if (!exists(tmp)) {
        if (!exists(rep)) return false;
        imsg("Found new users.replace file\n");
        if (rename(rep.c_str(), tmp.c_str()) != 0) {
            emsg("users: Rename to %s failed\n", tmp.c_str());
            return false;
        }
        return true;
    }
    struct stat st;
    if (stat(tmp.c_str(), &st) == 0 && st.st_size == 0) {
        imsg("Removing zero size %s file\n", tmp.c_str());
        unlink(tmp.c_str());
        return false;
    }
    imsg("Found old %s file, trying to use it again\n", tmp.c_str());
    return true;
}
}  // namespace

void users_place(const char *config, const char *spool, int strict) {
    config_dir = config ? config : "";
    spool_dir = spool ? spool : "";
    strict_delete = strict;
    owner_looked = owner_known = false;
}

std::vector<std::string> users_fields(const std::string &line) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t c = line.find(':', pos);
        f.push_back(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    if (!line.empty() && line.back() == ':') f.pop_back();  // a separator at the end adds none
    return f;
}

// A ':' would add fields, a line end a whole line.
int users_field_ok(const char *text) {
    for (const char *p = text; *p; p++)
        if (*p == ':' || static_cast<unsigned char>(*p) < 0x20) return 0;
    return 1;
}

int user_add(const char *user, const char *password, const char *fullname, const char *usergroups,
             const char *access, const char *groups, char *message) {
    for (const char *field : {user, fullname, usergroups, access, groups})
        if (!users_field_ok(field)) {
            snprintf(message, kMgrMessage,
                     "Refused: a field holding ':' or control characters for user %.400s\n", user);
            return 0;
        }
    if (!*user) {
        snprintf(message, kMgrMessage, "No user name given\n");
        return 0;
    }
    char old[kMgrMessage] = "";
    user_del(user, old, "", message);
    std::string field = old;
    if (*password) {
        std::string lower = password;
        const char *stored = pass_encrypt(strlwr(lower.data()));
        if (!stored) {
            snprintf(message, kMgrMessage, "No random salt for the password of %.400s\n", user);
            return 0;
        }
        field = stored;
    }
    std::string path = users_file("users.dat");
    char line[3000];
    snprintf(line, sizeof line, "%.400s:%.400s:%.400s:%.400s:%.400s:%.400s\n", user, field.c_str(),
             access, *groups ? groups : "*", fullname, usergroups);
    if (!users_append(line)) {
        snprintf(message, kMgrMessage, "Could not write %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    snprintf(message, kMgrMessage, "User %.400s successfully added to users.dat file\n", user);
    return 1;
}

int user_del(const char *user, char *old_password, const char *groups, char *message) {
    std::string path = users_file("users.dat"), tmp = users_file("users.new");
    std::vector<std::string> lines;
    if (!read_whole(path, &lines)) {
        snprintf(message, kMgrMessage, "Could not read %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    bool found = false;
    std::string text = kUsersHeader;
    for (std::string &l : lines) {
        if (is_header(l)) continue;
        std::vector<std::string> f = users_fields(l);
        if (f.size() >= kUserFields && f[0] == user) {
            found = true;
            if (!strict_delete || !*groups || chomp(f[3]) == groups) {
                snprintf(message, kMgrMessage, "User %.400s deleted\n", user);
                snprintf(old_password, kMgrMessage, "%s", f[1].c_str());
                continue;
            }
            snprintf(message, kMgrMessage, "Cannot delete (%.400s) does not match (%.400s)\n",
                     groups, chomp(f[3]).c_str());
        }
        if (l.back() != '\n') l += '\n';  // a line after it must not join it
        text += l;
    }
    if (!found) {
        snprintf(message, kMgrMessage, "User %.400s does not exist\n", user);
        return 0;
    }
    if (!replace_users(path, tmp, text)) {
        snprintf(message, kMgrMessage, "Could not write %.400s %.400s \n", tmp.c_str(),
                 strerror(errno));
        return 0;
    }
    fix_owner(path.c_str());
    return 1;
}

int user_find(const char *pattern, char *user, char *fullname, char *usergroups, char *access,
              char *groups, char *message) {
    std::string path = users_file("users.dat");
    std::vector<std::string> lines;
    if (!read_whole(path, &lines)) {
        snprintf(message, kMgrMessage, "Could not read %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    std::string lp = pattern;
    strlwr(lp.data());
    auto holds = [&lp](std::string field) { return strstr(strlwr(field.data()), lp.c_str()); };
    for (int pass = 0; pass < 2; pass++)
        for (const std::string &l : lines) {
            if (is_header(l)) continue;
            std::vector<std::string> f = users_fields(chomp(l));
            if (f.size() < kFindFields) continue;
            if (pass == 0 ? f[0] != pattern : !holds(f[0]) && !holds(f[4])) continue;
            put(user, kMgrField, f[0]);
            put(access, kMgrField, f[2]);
            put(groups, kMgrField, f[3]);
            put(fullname, kMgrField, f[4]);
            put(usergroups, kMgrField, f[5]);
            return 1;
        }
    snprintf(message, kMgrMessage, "User %.400s does not exist\n", pattern);
    return 0;
}

int users_write(const std::string &text, const char *temp) {
    std::string path = users_file("users.dat");
    if (!replace_users(path, users_file(temp), text)) return 0;
    fix_owner(path.c_str());
    return 1;
}

int users_append(const std::string &lines) {
    std::string path = users_file("users.dat");
    if (!append_line(path, lines)) return 0;
    fix_owner(path.c_str());
    return 1;
}

void fix_owner(const char *path) {
    if (!owner_looked) {
        owner_looked = true;
        int e = stat(spool_dir.c_str(), &spool_st) != 0 ? errno
                : S_ISDIR(spool_st.st_mode)             ? 0
                                                        : ENOTDIR;
        owner_known = e == 0;
        if (!owner_known) imsg("VOPAL cant stat %.400s %.400s\n", spool_dir.c_str(), strerror(e));
    }
    if (owner_known && chown(path, spool_st.st_uid, spool_st.st_gid) != 0 && geteuid() == 0)
        imsg("Could not give %.400s the owner of the spool: %.400s\n", path, strerror(errno));
    if (strstr(path, "users.dat")) chmod(path, 0600);
}

int users_create(int with_manager) {
    std::string path = users_file("users.dat");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    bool ok = true;
    if (with_manager) {
        // A password nobody knows, so that no built-in password ever opens
        // the manager; without randomness the user is locked ("*").
        uint32_t r = 0;
        const char *stored = nullptr;
        if (getrandom(&r, sizeof r, 0) == static_cast<ssize_t>(sizeof r))
            stored = pass_encrypt(std::to_string(r & 0x7fffffff).c_str());
        ok = write_all(fd, std::string("vopal:") + (stored ? stored : "*") + ":full::::\n");
    }
    if (close(fd) != 0) ok = false;
    // The server creates it as the spool's owner already; the manager may
    // run as another user.
    if (with_manager) fix_owner(path.c_str());
    return ok;
}

int users_install(const char *replacement) {
    std::string dat = users_file("users.dat"), rep = users_file(replacement);
    std::string tmp = users_file("users.temp"), old = users_file("users.old");
    if (!stage_replacement(rep, tmp)) return 0;
    if (unlink(old.c_str()) != 0 && errno != ENOENT) emsg("Unable to remove (%s) \n", old.c_str());
    if (!exists(tmp)) {
        emsg("The file %s disappeared\n", tmp.c_str());
        return 0;
    }
    // users.dat is never missing: the old file stays as a second link.
    if (link(dat.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        emsg(
            "users: Rename to %s failed, will try again shortly, probably it's being used just "
            "now\n",
            old.c_str());
        return 0;
    }
    if (rename(tmp.c_str(), dat.c_str()) != 0) {
        emsg(
            "users: Rename of %s failed, will try again shortly, probably it's being used just "
            "now\n",
            tmp.c_str());
        return 0;
    }
    chmod(dat.c_str(), 0600);  // it holds passwords
    imsg("users: users.dat successfully updated\n");
    return 1;
}
