// filter.cpp: the external article filter (see filter.h).
// Exchange per article: with FILTER_SYNC the sequence number "%09d\r\n",
// then the article bytes and ".\r\n"; the filter answers "NNN\r\n" (5 bytes)
// or, with sync, "SSSSSSSSS NNN\r\n" (15 bytes), read with one read. The
// sequence number counts from 1 in each process, across restarts.
// The pipe to the filter is non-blocking so that a filter that stops
// reading cannot hold the server for longer than the reply's time limit.
#include "server/rules/filter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/spawn.h"
#include "lib/vopal.h"

namespace {
constexpr int kWaitSeconds = 60;  // the reply's time limit, also for writing the article

int pid = 0, pin = 0, pout = 0;
int sync_n = 0;
int total = 0, nrej = 0;

void filter_start() {
    const char *cmd = config_get(C_FILTER_CMD);
    if (!*cmd) return;
    const char *error = "";
    int to = -1, from = -1;
    int p = lib_spawn(cmd, spawn_env(), &to, &from, &error);  // only the settings file
    if (p <= 0) {
        emsg("Spawn failed %.80s %.80s\n", cmd, error);
        return;
    }
    pid = p;
    pin = to;
    pout = from;
    fcntl(pin, F_SETFL, fcntl(pin, F_GETFL) | O_NONBLOCK);
    imsg("Spawned Filter (%.80s) pid=%d\n", cmd, pid);
}

// Writes all n bytes, waiting for room up to the time limit in all.
bool write_all(const char *bytes, int n) {
    int done = 0, waited_ms = 0;
    while (done < n) {
        ssize_t w = write(pin, bytes + done, static_cast<size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (waited_ms >= kWaitSeconds * 1000) return false;
        pollfd p{pin, POLLOUT, 0};
        poll(&p, 1, 100);
        waited_ms += 100;
    }
    return true;
}

int fail_write() {
    filemsg("filter: Could not write to filter\n");
    filter_close();
    return kFilterFailed;
}

// The leading decimal number of text (bounded by end); -1 when none.
int leading_number(const char *text, const char *end, const char **after) {
    int v = -1;
    auto r = std::from_chars(text, end, v);
    *after = r.ptr;
    return r.ec == std::errc() ? v : -1;
}

// Decimal bytes each followed by a blank, for the debug line.
void showbytes(const char *bytes, int n, char *out, int size) {
    int used = 0;
    out[0] = 0;
    for (int i = 0; i < n && used < size - 5; i++)
        used += snprintf(out + used, static_cast<size_t>(size - used), "%d ",
                         static_cast<unsigned char>(bytes[i]));
}
}  // namespace

void filter_init() { filter_start(); }

void filter_idle() {
    if (*config_get(C_FILTER_CMD) && pid <= 0) filter_start();
}

void filter_close() {
    if (pid <= 0) return;
    imsg("Closing down filter process\n");
    spawn_close(pin);
    spawn_close(pout);
    spawn_kill_h(pid);
    pid = pin = pout = 0;
}

int filter_isok(const char *text, int len) {
    bool sync = config_true(C_FILTER_SYNC);
    int max = atoi(config_get(C_SPAWN_FILTER_MAX));
    total++;
    if (pid <= 0) {
        imsg("filter: Filter dead so accepting message anyway\n");
        return kFilterNone;
    }
    if (max > 0 && len > max) return kFilterTooBig;
    dmsg("lib: filter_write %d bytes\n", len);
    sync_n++;
    if (sync) {
        char seq[32];
        snprintf(seq, sizeof seq, "%09d\r\n", sync_n);
        if (!write_all(seq, static_cast<int>(strlen(seq)))) return fail_write();
    }
    if (!write_all(text, len) || !write_all(".\r\n", 3)) return fail_write();
    int want = sync ? 15 : 5;
    char reply[32];
    int n = spawn_read_timed(pout, reply, want, kWaitSeconds);
    if (n < 0) n = 0;
    reply[n] = 0;
    imsg("filter: Response (%s) %d\n", reply, n);
    char shown[200];
    showbytes(reply, n, shown, sizeof shown);
    dmsg("lib: filter_read returned %d bytes (%.80s) \n", n, shown);
    if (n < 5) {
        filemsg("filter: Reading from filter failed\n");
        filter_close();
        return kFilterFailed;
    }
    const char *p = reply, *end = reply + n;
    if (sync) {
        int got = leading_number(p, end, &p);
        if (got != sync_n) {
            emsg("filter: SYNC LOST read (%s) wanted %d\n", reply, sync_n);
            filter_close();
            return kFilterFailed;
        }
        if (p >= end || *p != ' ') {
            emsg("filter: SYNC LOST no space after sync (%s) wanted %d nnn\n", reply, sync_n);
            filter_close();
            return kFilterFailed;
        }
        p++;
    }
    int code = leading_number(p, end, &p);
    if (code > 99) {
        if (code > 399) nrej++;
        return code;
    }
    emsg("filter: Bad response (%s) %d\n", reply, n);
    filter_close();
    return kFilterFailed;
}

int filter_total() { return total; }
int filter_nrej() { return nrej; }

void filter_reset() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (pin > 0) close(pin);
    if (pout > 0) close(pout);
    pid = pin = pout = 0;
    sync_n = total = nrej = 0;
}
