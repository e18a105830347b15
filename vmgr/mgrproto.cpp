// mgrproto.cpp: the remote-manager line protocol (see mgrproto.h).
//
// Login: "login <n>" where n is lib_hash(control password, token). A wrong
// proof costs a second and counts; after 100 wrong ones every login is
// refused until the service restarts. The decoy number, drawn at the first
// login attempt, is shown in every wrong-login reply: a client that sends
// it back is guessing, and is reported (vmgrsvc_hacker.log); its address
// may open no manager channel for the next 10 minutes. The block stays on
// this protocol: the address's HTTP requests are served as before.
//
// put writes the upload to the path with "_" appended and renames it over
// the file only when the whole upload arrived and at least one line came,
// so a broken transfer leaves the old file untouched.
#include "vmgr/mgrproto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/gstat.h"
#include "vmgr/mgrlib.h"
#include "vmgr/tcplib.h"

namespace vmgr {

namespace {
constexpr int kLine = 999;           // fixed: a client line's longest text
constexpr int kWordMax = 100;        // fixed: the command word's longest text
constexpr int kArgMax = 999;         // fixed: an argument's longest text
constexpr int kWrongMax = 100;       // fixed: wrong logins before all are refused
constexpr int kGetPiece = 989;       // fixed: a sent file is read this long at a time
constexpr int kPutLine = 400;        // fixed: an uploaded line is cut here
constexpr size_t kRefusedMax = 200;  // fixed: the refused list is emptied past this
constexpr time_t kBlockSeconds = 600;  // a tuning choice: how long a reported client waits

struct Chan {
    int sk = -1;
    int token = 0;
    bool logged = false;
    long long pos = 0;
    std::string ip;
};
Chan chans[kMgrSlots];
int used = 1;  // slots ever used; only grows
int wrong;
int decoy = -1;
// Reported clients, each with the time it was reported; the texts together
// are kept as short as the classic "++address" list.
struct Refused {
    std::string ip;
    time_t when;
};
std::vector<Refused> refused;
time_t (*clock_fn)() = lib_time;
int sending_slot;  // the channel gstat_send's lines go to

struct FileName {
    const char *name;
    int where;  // 0 settings file, 1 configuration directory, 2 log directory, 3 work area
};
constexpr FileName kFiles[] = {
    {"vopal.conf", 0},      {"newsfeeds.conf", 1}, {"access.conf", 1},
    {"moderators.conf", 1}, {"expire.conf", 1},    {"control.conf", 1},
    {"users.dat", 1},       {"vopal.log", 2},      {"filter.dat", 3},
};

void close_chan(int slot) {
    Chan &c = chans[slot];
    if (c.sk >= 0) close(c.sk);
    c = Chan{};
}

void fail(int slot, const char *what) {
    imsg("%s", what);
    imsg("Closing manager channel %d", slot);
    close_chan(slot);
}

void report_hacker(int slot) {
    const std::string &ip = chans[slot].ip;
    FILE *f = fopen(file_config("vmgrsvc_hacker.log"), "ae");
    if (f) {
        time_t now = lib_time();
        char when[64];
        ctime_r(&now, when);
        fprintf(f, "User from ip %s attempted to hack into vmgrsvc at %s\n", ip.c_str(), when);
        fclose(f);
    }
    size_t held = 0;
    for (const Refused &r : refused) held += 2 + r.ip.size();
    if (held > kRefusedMax) refused.clear();
    refused.push_back({ip, clock_fn()});
}

// Reads a decimal number; -1 when the text is not one.
long long number(const std::string &text) {
    long long n = -1;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    return r.ec == std::errc() ? n : -1;
}

// 0 when the channel must close.
int mgr_login(int slot, const std::string &arg) {
    Chan &c = chans[slot];
    if (decoy < 0) decoy = mgr_random();
    long long n = number(arg);
    if (n == decoy || wrong > kWrongMax) {
        tcp_printf(c.sk, "%s",
                   n == decoy ? "-err your hacking attempt is being reported to the authorities\r\n"
                              : "-err your hacking attempt is being reported to the authorities "
                                "- restart vmgrsvc to fix\r\n");
        report_hacker(slot);
        return 0;
    }
    char pass[kMgrField];
    if (m_vopalctl_pass(pass) && n == lib_hash(pass, c.token)) {
        imsg("Password correct\n");
        wrong = 0;
        c.logged = true;
        return tcp_printf(c.sk, "+ok password correct\r\n");
    }
    sleep(1);
    imsg("Manager login on channel %d: password incorrect\n", slot);
    wrong++;
    return tcp_printf(c.sk, "-err password incorrect %d\r\n", decoy);
}

// 0 when the channel broke.
int mgr_get_file(int slot, const std::string &name, const std::string &mtime) {
    int sk = chans[slot].sk;
    std::string path = mgr_realname(name.c_str());
    if (path.empty()) return tcp_printf(sk, "-err Cannot get that file (%.400s)\r\n", name.c_str());
    long long mt = file_mtime(path.c_str());
    if (number(mtime) == mt) return tcp_printf(sk, "=usecached %.400s\r\n", name.c_str());
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return tcp_printf(sk, "-err Cannot get that file (%.400s) (%.400s)\r\n", name.c_str(),
                          strerror(errno));
    int ok = tcp_printf(sk, "+ok %lld %.400s sending %.400s\r\n", mt, name.c_str(), path.c_str());
    tcp_setblockraw(sk, 1);
    char buf[kGetPiece + 1];
    while (ok && fgets(buf, sizeof buf, f)) {
        size_t len = strcspn(buf, "\n");
        buf[len] = 0;
        ok = tcp_printf_silent(sk, "%s\r\n", strcmp(buf, ".") == 0 ? ".." : buf);
    }
    fclose(f);
    return ok && tcp_printf(sk, ".\r\n");
}

// 0 when the channel broke.
int mgr_put_file(int slot, const std::string &name) {
    int sk = chans[slot].sk;
    std::string path = mgr_realname(name.c_str());
    if (path.empty()) return tcp_printf(sk, "-err Cannot put that file (%.400s)\r\n", name.c_str());
    std::string tmp = path + "_";
    int mode = file_mode_or(path.c_str(), 0644);
    // users.dat is gathered in memory and handed whole to its one writer.
    bool users = name == "users.dat";
    char *held = nullptr;
    size_t held_len = 0;
    int fd = users ? -1 : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    FILE *f = users ? open_memstream(&held, &held_len) : fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        imsg("Cannot write file %.90s %.90s", tmp.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return tcp_printf(sk, "-err Cannot put that file (%.400s) %.400s\r\n", tmp.c_str(),
                          strerror(errno));
    }
    tcp_setblockraw(sk, 1);
    if (!tcp_printf(sk, "+ok send (%.400s)\r\n", path.c_str())) {
        fclose(f);
        free(held);
        return 0;
    }
    char line[kLine + 1];
    int lines = 0;
    bool write_failed = false;
    for (;;) {
        if (!tcp_readln(sk, line, sizeof line)) {
            imsg("Failedc closing");
            fclose(f);
            free(held);
            return 0;
        }
        if (strcmp(line, ".") == 0) break;
        const char *text = strcmp(line, "..") == 0 ? "." : line;
        if (!write_failed && fprintf(f, "%.*s\n", kPutLine, text) < 0) {
            imsg("Failed writing %.400s", strerror(errno));
            write_failed = true;
        }
        lines++;
    }
    bool closed = fclose(f) == 0 && !write_failed;
    std::string text = held ? std::string(held, held_len) : std::string();
    free(held);
    if (closed && lines == 0) {
        imsg("Blank remote configuration file encountered when trying to update '%.400s'\n",
             path.c_str());
        if (!users) unlink(tmp.c_str());
    } else if (!closed ||
               !(users ? users_write(text, "users.dat_") : rename(tmp.c_str(), path.c_str()) == 0)) {
        int e = errno;
        imsg("Failed saving file %.400s", path.c_str());
        if (!users) unlink(tmp.c_str());
        return tcp_printf(sk, "-err error saving (%.400s) %.400s\r\n", path.c_str(), strerror(e));
    } else if (!users) {
        fix_owner(path.c_str());
    }
    return tcp_printf(sk, "+ok %lld %.400s Saved (%.400s)\r\n", file_mtime(path.c_str()),
                      name.c_str(), path.c_str());
}

void send_line(const char *line) {
    Chan &c = chans[sending_slot];
    if (c.sk < 0) return;
    if (!tcp_printf_silent(c.sk, "%s\r\n", line)) {
        imsg("Send fn failed chan=%d (%.80s) \n", sending_slot, tcperror());
        close_chan(sending_slot);
    }
}

std::string word(const char *line, size_t *pos, size_t max) {
    std::string s(line);
    size_t b = s.find_first_not_of(" \r\n", *pos);
    if (b == std::string::npos) {
        *pos = s.size();
        return "";
    }
    size_t e = s.find_first_of(" \r\n", b);
    *pos = e == std::string::npos ? s.size() : e;
    return s.substr(b, *pos - b).substr(0, max);
}
}  // namespace

void mgr_set_listener(int sk) { chans[0].sk = sk; }

int mgr_slots(int *socks) {
    for (int i = 0; i < kMgrSlots; i++) socks[i] = chans[i].sk;
    return used;
}

int mgr_new(int sk, const char *ip) {
    int slot = -1;
    for (int i = 1; i < used && slot < 0; i++)
        if (chans[i].sk < 0) slot = i;
    if (slot < 0 && used < kMgrSlots) slot = used++;
    if (slot < 0) {
        imsg("No free manager channel for %.80s\n", ip);
        close(sk);
        return 0;
    }
    Chan &c = chans[slot];
    c.sk = sk;
    c.ip = ip;
    c.token = mgr_random();
    c.logged = false;
    c.pos = 0;
    if (!tcp_printf(sk, "token %d\r\n", c.token)) {
        close_chan(slot);
        return 0;
    }
    return 1;
}

void mgr_read(int slot) {
    Chan &c = chans[slot];
    char line[kLine + 1];
    if (!tcp_readln(c.sk, line, sizeof line)) {
        imsg("Mgr read failed, closing connection");
        close_chan(slot);
        return;
    }
    imsg("Manager command %.90s\n", strncmp(line, "login", 5) == 0 ? "login" : line);
    size_t pos = 0;
    std::string cmd = word(line, &pos, kWordMax);
    for (char &ch : cmd)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    std::string a1 = word(line, &pos, kArgMax), a2 = word(line, &pos, kArgMax);
    if (cmd == "quit") {
        close_chan(slot);
        return;
    }
    if (cmd == "login") {
        if (!mgr_login(slot, a1)) fail(slot, "mgr_login failed");
        return;
    }
    if (!c.logged) {
        if (!tcp_printf(c.sk, "-err not authorized\r\n")) close_chan(slot);
        sleep(1);
        return;
    }
    int ok = 1;
    const char *what = "mgr reply failed";
    if (cmd == "get") {
        ok = mgr_get_file(slot, a1, a2);
        what = "mgr_get_file failed";
    } else if (cmd == "put") {
        ok = mgr_put_file(slot, a1);
        what = "mgr_put_file failed\n";
    } else if (cmd == "start") {
        char reason[kMgrMessage];
        ok = m_start_vopal(reason) ? tcp_printf(c.sk, "+ok Vopal Started\r\n")
                                   : tcp_printf(c.sk, "-err %.400s\r\n", reason);
    } else {
        imsg("unknown command (%.90s)", cmd.c_str());
        ok = tcp_printf(c.sk, "-err Unknown command (%.400s)\r\n", cmd.c_str());
    }
    if (!ok) fail(slot, what);
}

void mgr_second() {
    for (int i = 1; i < used; i++) {
        if (chans[i].sk < 0 || !chans[i].logged) continue;
        sending_slot = i;
        gstat_send(&chans[i].pos, send_line);
    }
}

int mgr_refused(const char *ip) {
    time_t now = clock_fn();
    std::erase_if(refused, [&](const Refused &r) { return now - r.when >= kBlockSeconds; });
    if (!*ip) return 0;
    for (const Refused &r : refused)
        if (r.ip.find(ip) != std::string::npos) return 1;
    return 0;
}

void mgr_reset() {
    for (int i = 1; i < kMgrSlots; i++) close_chan(i);
    used = 1;
    wrong = 0;
    decoy = -1;
    refused.clear();
}

void mgr_setclock(time_t (*now)()) { clock_fn = now ? now : lib_time; }

const char *mgr_realname(const char *name) {
    static std::string out;
    out.clear();
    for (const FileName &f : kFiles) {
        if (strcmp(f.name, name) != 0) continue;
        switch (f.where) {
            case 0:
                out = file_vopal("vopal.conf");
                break;
            case 1:
                out = file_config(name);
                break;
            case 2:
                out = file_log(name);
                break;
            default:
                out = file_work(name);
                break;
        }
    }
    return out.c_str();
}

}  // namespace vmgr
