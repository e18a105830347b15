// mgr_later.cpp: users.dat routines for vopalctl (see mgr_later.h).
// users.new is created mode 0600 and renamed over users.dat, so the file is
// never seen half written and never readable by others. Passwords are
// stored through the library's pass_encrypt, as the server checks them.
#include "tools/mgr_later.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/path.h"

// Rewrites the user list users.dat for adding and deleting users. user_add is a delete followed by
// an append: it calls user_del, which copies the other users' lines to users.new and renames that
// over users.dat, and takes the old password field from it. Both finish with fix_owner, so that a
// file written by root still goes to the spool's owner. Callers pass in the message buffer, of
// kMgrMessage bytes, that receives the outcome as text.
const char kUsersHeader[] =
    "#user:password:manager access(none,full):managed groups:full name:usergroups\n";

namespace {
// The header line's text, which marks a line as a header wherever it stands.
constexpr char kHeaderText[] = "user:password:manager access(none,full):managed groups";

// The fields of a users.dat line, split at ':'.
int split_fields(const std::string &line, std::string *fields, int max) {
    // Only the first n entries are set; later ones keep what an earlier line left, so callers test
    // the count first. "a:b" gives 2, an empty text 1 with an empty field. A line end stays in the
    // last field.
    int n = 0;
    size_t pos = 0;
    while (n < max) {
        size_t c = line.find(':', pos);
        fields[n++] = line.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return n;
}

}  // namespace


void fix_owner(const char *path) {
    const char *spool = config_get(C_SPOOL);
    struct stat st;
    if (stat(spool, &st) != 0 || !S_ISDIR(st.st_mode)) {
        emsg("VOPAL cant stat %.400s %.400s\n", spool, strerror(errno));
        return;
    }
    // Giving a file to another owner commonly needs root, so a failure is reported only when
    // running as root.
    if (chown(path, st.st_uid, st.st_gid) != 0 && geteuid() == 0)
        emsg("Could not give %.400s the owner of the spool: %.400s\n", path, strerror(errno));
    if (strstr(path, "users.dat")) chmod(path, 0600);
}

int user_del(const char *user, char *old_password, char *message) {
    std::string path = file_config("users.dat"), tmp = file_config("users.new");
    FILE *in = fopen(path.c_str(), "re");
    if (!in) {
        snprintf(message, kMgrMessage, "Could not read %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        snprintf(message, kMgrMessage, "Could not write %.400s %.400s \n", tmp.c_str(),
                 strerror(errno));
        // Here fdopen failed, so no stream owns the descriptor and it must be closed by itself.
        if (fd >= 0) close(fd);
        fclose(in);
        return 0;
    }
    fputs(kUsersHeader, out);
    bool found = false;
    std::string fields[6];
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, in)) > 0) {
        std::string line(buf, static_cast<size_t>(len));
        if (line.find(kHeaderText) != std::string::npos) continue;
        // Lines with fewer than four fields are copied through even when the name matches.
        // Repeated lines of the user are all dropped, and the last one's password remains in
        // old_password.
        if (split_fields(line, fields, 6) >= 4 && fields[0] == user) {
            found = true;
            snprintf(old_password, kMgrMessage, "%s", fields[1].c_str());
            snprintf(message, kMgrMessage, "User %.400s deleted\n", user);
            continue;
        }
        fputs(line.c_str(), out);
    }
    free(buf);
    fclose(in);
    // fclose writes out what is still buffered, so a full disk may show only here; users.dat is
    // then left as it was.
    bool written = fclose(out) == 0;
    if (!found || !written) {
        if (!found) snprintf(message, kMgrMessage, "User %.400s does not exist\n", user);
        unlink(tmp.c_str());
        return 0;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        snprintf(message, kMgrMessage, "Could not write %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        unlink(tmp.c_str());
        return 0;
    }
    fix_owner(path.c_str());
    return 1;
}

int user_add(const char *user, const char *password, const char *fullname, const char *usergroups,
             const char *access, const char *groups, char *message) {
    char old[kMgrMessage] = "";
    // The result is not needed: for a new user nothing is found and old stays empty, so field
    // starts out empty too.
    user_del(user, old, message);
    std::string field = old;
    if (*password) {
        std::string lower = password;
        // Only A to Z are changed, so Secret9 is stored as the hash of secret9.
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const char *stored = pass_encrypt(lower.c_str());
        if (!stored) {
            snprintf(message, kMgrMessage, "No random salt for the password of %.400s\n", user);
            return 0;
        }
        field = stored;
    }
    std::string path = file_config("users.dat");
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        snprintf(message, kMgrMessage, "Could not write %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        if (fd >= 0) close(fd);
        return 0;
    }
    // An empty group list becomes *. User joe with access none, no groups, the name Joe B and no
    // usergroups ends as "joe:", the password field, then ":none:*:Joe B:".
    fprintf(f, "%.400s:%.400s:%.400s:%.400s:%.400s:%.400s\n", user, field.c_str(), access,
            *groups ? groups : "*", fullname, usergroups);
    if (fclose(f) != 0) {
        snprintf(message, kMgrMessage, "Could not write %.400s %.400s \n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    fix_owner(path.c_str());
    snprintf(message, kMgrMessage, "User %.400s successfully added to users.dat file\n", user);
    return 1;
}
