// testutil.h: small helpers shared by the test programs.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it at scope end.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vopal-test-XXXXXX";
        char *p = mkdtemp(tmpl);
        if (!p) {
            // Going on would run the test in /tmp itself and remove all of
            // it at scope end.
            perror("TempDir: mkdtemp");
            abort();
        }
        path = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// Moves into an empty folder of its own under /tmp; the folder of the call
// before is removed, and the last one when the program ends. A reset for
// programs whose modules write files into the current folder (hermetic.h
// has put back the starting folder before resets run).
inline void enter_fresh_folder() {
    static std::unique_ptr<TempDir> dir;
    dir = std::make_unique<TempDir>();
    if (chdir(dir->path.c_str()) != 0) perror("enter_fresh_folder: chdir");
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The time t as an RFC 5322 date in GMT ("Mon, 21 Dec 2026 16:22:28 GMT").
inline std::string gmt_date(time_t t) {
    char buf[100];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The current time as an RFC 5322 date in GMT.
inline std::string now_date() { return gmt_date(time(nullptr)); }

// Polls the condition every 5 ms until it holds or the seconds have passed;
// whether it held. A test waits with it for what another thread or process
// does, never for a fixed time: the deadline only bounds a failing run, so
// it is generous enough for a sanitizer build on a busy machine.
template <class F>
bool wait_until(F cond, int seconds = 30) {
    for (time_t end = time(nullptr) + seconds;;) {
        if (cond()) return true;
        if (time(nullptr) > end) return false;
        usleep(5000);
    }
}

// Whether the process has ended: gone, or a zombie its parent has not reaped.
inline bool process_ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 2, " Z") == 0;
}

// CPU seconds (user and system) a process has used, 0 when it is gone.
inline double cpu_seconds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return 0;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a process spends over some seconds while it should only wait: its CPU
// seconds and the growth of a byte count the caller reads (its logs on disk).
struct Spent {
    double cpu;
    long long bytes;
};
template <class Bytes>
Spent spent_over(pid_t pid, int seconds, Bytes bytes) {
    double cpu0 = cpu_seconds(pid);
    long long bytes0 = bytes();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return {cpu_seconds(pid) - cpu0, bytes() - bytes0};
}

// True once any of the texts is in what log() returns, looked at every 50 ms
// for at most ms.
template <class Log>
bool shows_any(Log log, std::initializer_list<const char *> texts, int ms = 20000) {
    for (int waited = 0;; waited += 50) {
        std::string now = log();
        for (const char *t : texts)
            if (now.find(t) != std::string::npos) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Makes the local time hh:mm (the seconds as now) for this process and the
// programs it starts from here on, by choosing the zone offset in TZ.
inline void set_local_time(int hh, int mm) {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    int offset = (hh * 60 + mm) - (utc.tm_hour * 60 + utc.tm_min);  // minutes east of UTC
    while (offset > 720) offset -= 1440;
    while (offset <= -720) offset += 1440;
    // POSIX offsets count west of UTC: "LOC-05:30" is five and a half hours east.
    int west = -offset;
    char tz[40];
    snprintf(tz, sizeof tz, "LOC%c%02d:%02d", west < 0 ? '-' : '+', abs(west) / 60, abs(west) % 60);
    setenv("TZ", tz, 1);
    tzset();
}

// Size and change time of the index files a program without a folder for
// them would write in "/": a test compares the text before and after.
inline std::string root_index_files() {
    std::string seen;
    for (const char *f :
         {"/words.fts", "/groups.fts", "/point.fts", "/switch.fts", "/flush.do", "/hash1.fts"}) {
        std::error_code no_size, no_time;
        auto size = std::filesystem::file_size(f, no_size);
        auto when = std::filesystem::last_write_time(f, no_time);
        seen += no_size || no_time ? "- "
                                   : std::to_string(size) + "@" +
                                         std::to_string(when.time_since_epoch().count()) + " ";
    }
    return seen;
}

}  // namespace testutil
