// spawn.cpp: child processes and outgoing mail (see spawn.h).
//
// Every child is made with posix_spawn: the argument vector is built here in
// the parent, and the child only puts its descriptors in place (the given
// pipe ends or /dev/null on 0, 1 and 2, everything from 3 on closed),
// returns its signals to their defaults and executes the program. glibc
// reports a failed exec as posix_spawn's result, so the parent knows at once
// and never hands out the id of a child that could not run the program. The
// parent writes the spawn-log lines.
//
// The mail command reads "To: <recipient>" and then the message on its
// standard input; how it delivers is its own business.
#include "lib/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/hooks.h"
#include "lib/path.h"
#include "lib/str.h"

extern char **environ;

namespace {

constexpr size_t kArgMax = 100;      // argument vector entries, the closing null included
constexpr size_t kCmdMax = 200;      // characters of a detached command line that are used
constexpr size_t kSendmailMax = 399; // characters of the SENDMAIL command
constexpr size_t kMailNameMax = 200; // longest recipient, subject or file name of a mail

char error_text[200];

const char *set_error(int err) {
    snprintf(error_text, sizeof error_text, "%s", strerror(err));
    return error_text;
}

// ---- Starting -----------------------------------------------------------------

std::vector<std::string> split_words(const char *line, const char *seps, size_t most) {
    std::vector<std::string> words;
    const char *p = line ? line : "";
    while (*p) {
        p += strspn(p, seps);
        size_t n = strcspn(p, seps);
        if (!n) break;
        if (words.size() == most) {
            wmsg("spawn: more than %d words in {%.100s}, the rest left out\n",
                 static_cast<int>(most), line);
            break;
        }
        words.emplace_back(p, n);
        p += n;
    }
    return words;
}

// Keeps a pipe end off 0, 1 and 2, where the child's own descriptors go, so
// that putting them in place can never overwrite one with another.
int lift(int fd) {
    if (fd > 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = lift(fds[0]);
    fds[1] = lift(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    int err = errno;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    errno = err;
    return false;
}

// Runs words[0] with in_fd, out_fd and err_fd as standard input, output and
// error (-1: /dev/null). The process id, or -1 with errno set (a failed exec
// included).
int start_child(const std::vector<std::string> &words, char *const env[], int in_fd, int out_fd,
                int err_fd = -1) {
    if (words.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    char *empty_env[] = {nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    posix_spawnattr_t attr;
    spawn_attr_clean(&attr);

    fflush(nullptr);
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env ? env : empty_env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err) {
        errno = err;
        return -1;
    }
    return static_cast<int>(pid);
}

// Starts a detached child with the argument words; shown is how the spawn
// log names it. The process id, or -1.
int spawn_detached(const std::vector<std::string> &words, const char *shown) {
    log_spawn("About to vfork now %s\n", shown);
    log_spawn("Process created ok, now running (%s)\n", shown);
    log_spawn("Exec this command (%s)\n", shown);
    // What the program says on its standard error (a companion program that
    // cannot read its settings says so there) goes to the spawn log.
    int log = open(file_log("spawn.log"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) log = lift(log);
    int pid = start_child(words, spawn_env(), -1, -1, log);
    int err = errno;
    if (log >= 0) close(log);
    if (pid < 0) {
        if (err == EAGAIN || err == ENOMEM) emsg("fork failed %s\n", strerror(err));
        else log_spawn("lib_spawn: Error on exec %s %s\n", shown, strerror(err));
        return -1;
    }
    log_spawn("Fork completed %d\n", pid);
    return pid;
}

// A wait status as an exit status: 128 + signal number when a signal ended it.
int status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// Waits for one child, through interruptions; its exit status, or -1 when it
// is not a child of ours.
int wait_status(int pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return status_of(st);
}

// ---- Mail ---------------------------------------------------------------------

// Outside text for a header, a command's input or a log line: one line.
std::string one_line(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

bool too_long(const char *text) { return text && strlen(text) > kMailNameMax; }

// Header lines that name recipients for a command that reads them from the
// header (sendmail -t): the given recipient must be the only one.
bool is_recipient_line(const std::string &line) {
    static const char *const kNames[] = {"to:",        "cc:",        "bcc:",
                                         "resent-to:", "resent-cc:", "resent-bcc:"};
    for (const char *name : kNames)
        if (strncasecmp(line.c_str(), name, strlen(name)) == 0) return true;
    return false;
}

struct MailCommand {
    int pid = -1;
    FILE *in = nullptr;  // the command's standard input
};

bool open_mail_command(const char *command, MailCommand *mc) {
    int fds[2];
    if (!make_pipe(fds)) return false;
    mc->pid = start_child({"/bin/sh", "-c", command}, environ, fds[0], -1);
    close(fds[0]);
    if (mc->pid < 0 || !(mc->in = fdopen(fds[1], "w"))) {
        close(fds[1]);
        if (mc->pid > 0) wait_status(mc->pid);
        return false;
    }
    return true;
}

// Closes the command's input and waits for it: true when it ended with 0.
bool close_mail_command(MailCommand *mc) {
    bool ok = fclose(mc->in) == 0;
    return wait_status(mc->pid) == 0 && ok;
}

bool put_line(FILE *out, const std::string &line) {
    return fputs(line.c_str(), out) != EOF && fputc('\n', out) != EOF && fflush(out) == 0;
}

// Copies the message file's lines, each cut at its first CR or LF, leaving
// out the header's recipient lines and what continues them.
bool copy_message(FILE *file, FILE *out) {
    char *raw = nullptr;
    size_t room = 0;
    bool in_header = true, dropping = false, ok = true;
    while (ok && getline(&raw, &room, file) >= 0) {
        std::string line(raw, strcspn(raw, "\r\n"));
        if (in_header && line.empty()) in_header = false;
        if (in_header) {
            bool continued = line[0] == ' ' || line[0] == '\t';
            if (!continued) dropping = is_recipient_line(line);
            if (dropping) continue;
        }
        ok = put_line(out, line);
    }
    free(raw);
    return ok;
}

int mail_by_command(const char *to, const char *subject, const char *file) {
    char command[kSendmailMax + 1];
    snprintf(command, sizeof command, "%s", config_get(C_SENDMAIL));
    const std::string rcpt = one_line(to);
    imsgf("popen %.100s %.100s %.100s \n", rcpt.c_str(), one_line(subject).c_str(), command);
    MailCommand mc;
    if (!*command || !open_mail_command(command, &mc)) {
        imsgf("popen write failed\n");
        return 0;
    }
    if (!put_line(mc.in, "To: " + rcpt)) {
        close_mail_command(&mc);
        imsgf("popen write failed\n");
        return 0;
    }
    FILE *f = fopen(file, "re");
    if (!f) {
        fimsg("Couldn't find (%s)\n", file);
        close_mail_command(&mc);
        imsgf("popen write failed\n");
        return 0;
    }
    bool ok = copy_message(f, mc.in);
    fclose(f);
    ok = close_mail_command(&mc) && ok;
    imsgf(ok ? "popen finished successfully\n" : "popen write failed\n");
    return ok ? 1 : 0;
}

// USE_SMTP: the SMTP feed sends what the local post queue holds.
int mail_by_post(const char *to, const char *subject, const char *file) {
    String text = str_new();
    if (!str_read(text, file)) {
        imsg("mail: cannot read file (%s)\n", file);
        str_free(text);
        return 0;
    }
    const std::string rcpt = one_line(to);
    imsg("mail: post local to (%s) subj (%.200s) (%s)\n", to ? rcpt.c_str() : "NULL",
         one_line(subject).c_str(), file);
    int ok = lib_hooks.post_local(text, to ? rcpt.c_str() : nullptr, 1);
    str_free(text);
    return ok;
}

std::string mail_sender() {
    const char *from = config_get(C_MAIL_FROM);
    if (*from) return one_line(from);
    std::string s = "VOPAL@" + one_line(config_get(C_MYNAME));
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

void add_header(String msg, const char *name, const std::string &value) {
    str_addsn(msg, name);
    str_adds(msg, value.data(), static_cast<int>(value.size()));
    str_adds(msg, "\r\n", 2);
}

}  // namespace

void spawn_attr_clean(posix_spawnattr_t *attr) {
    posix_spawnattr_init(attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

char *const *spawn_env() {
    static std::string entry;
    static char *env[2];
    entry = std::string("VOPAL_CONFIG=") + get_dconfig();
    env[0] = entry.data();
    env[1] = nullptr;
    return env;
}

int lib_spawn(const char *cmdline, char *const env[], int *to_child, int *from_child,
              const char **error) {
    *to_child = *from_child = -1;
    int in[2], out[2];
    if (!make_pipe(in)) {
        *error = set_error(errno);
        return 0;
    }
    if (!make_pipe(out)) {
        *error = set_error(errno);
        close(in[0]);
        close(in[1]);
        return 0;
    }
    const std::vector<std::string> words = split_words(cmdline, " \r\n", kArgMax - 2);
    int pid = start_child(words, env, in[0], out[1]);
    int err = errno;
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        emsg("lib_spawn: Error on exec (%s) %s %s\n", words.empty() ? "" : words[0].c_str(),
             cmdline ? cmdline : "", strerror(err));
        *error = set_error(err);
        close(in[1]);
        close(out[0]);
        return -1;
    }
    *to_child = in[1];
    *from_child = out[0];
    return pid;
}

int lib_spawn_cmd(const char *cmdline) {
    char line[kCmdMax + 1];
    snprintf(line, sizeof line, "%s", cmdline ? cmdline : "");
    return spawn_detached(split_words(line, " \t", kArgMax - 1), line);
}

int lib_spawn_args(const char *const argv[]) {
    std::vector<std::string> words;
    std::string shown;
    for (int i = 0; argv && argv[i]; i++) {
        words.emplace_back(argv[i]);
        shown += (i ? " " : "") + words.back();
    }
    return spawn_detached(words, shown.c_str());
}

int spawn_write(int fd, const char *bytes, int n) {
    return static_cast<int>(write(fd, bytes, static_cast<size_t>(n)));
}

int spawn_read(int fd, char *buf, int n) {
    return static_cast<int>(read(fd, buf, static_cast<size_t>(n)));
}

int lib_sp_write(int fd, const char *text) {
    return spawn_write(fd, text, static_cast<int>(strlen(text)));
}

int spawn_read_timed(int fd, char *buf, int n, int seconds) {
    struct pollfd p = {fd, POLLIN, 0};
    const time_t until = time(nullptr) + (seconds > 0 ? seconds : 0);
    int r;
    // A signal (the server's reload flag) must not cut the wait short.
    do {
        const time_t left = until - time(nullptr);
        r = poll(&p, 1, left > 0 ? static_cast<int>(left) * 1000 : 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        filemsg("Spawn Select failed\n");
        return -1;
    }
    if (r == 0) {
        filemsg("Spawn Select failed2\n");
        return -1;
    }
    return spawn_read(fd, buf, n);
}

int lib_sp_bread(int fd, char *buf, int size) {
    int avail = 0;
    if (size < 2 || ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return 0;
    const int take = avail < size - 1 ? avail : size - 1;
    int have = static_cast<int>(strnlen(buf, static_cast<size_t>(size - 1)));
    if (have + take > size - 1) {
        wmsg("Error too many chars available %u, max %d, throwing some away.\n",
             static_cast<unsigned>(take), size);
        have = 0;
    }
    int got = spawn_read(fd, buf + have, take);
    if (got < 0) {
        buf[have] = 0;
        emsg("lib_sp_bread: error on read\n");
        return -1;
    }
    buf[have + got] = 0;
    if (got == 0) {
        wmsg("Only read %d of %d available\n", got, take);
        return 0;
    }
    if (buf[have + got - 1] != '\n') return 0;
    dmsg("lib_sp_bread() returning true.\n");
    return 1;
}

void spawn_close(int fd) {
    close(fd);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int lib_spawn_wait() { return 1; }

int lib_spawn_wait_finished(int pid, int *status) {
    int st = wait_status(pid);
    if (status) *status = st;
    return 1;
}

int spawn_isalive(int pid, int *status) {
    if (pid < 1) return 0;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0) return 1;
    if (r == pid && status) *status = status_of(st);
    return 0;
}

int spawn_release(int pid) {
    for (int i = 0; i < 10; i++) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) break;
        imsg("waitpid(%d) failed, this is normal (%s)\n", pid, strerror(errno));
        sleep(1);
    }
    return 1;
}

int spawn_kill(int pid) {
    imsg("spawn_kill(pid=%d) killing process\n", pid);
    if (!spawn_isalive(pid)) {
        imsg("it was already dead\n");
        return 1;
    }
    imsg("killing slave process, handle %d\n", pid);
    if (kill(pid, SIGKILL) != 0) wmsg("*** Warning *** kill(%d) Failed, %s\n", pid, strerror(errno));
    for (int i = 0; i < 25; i++) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return 1;
        imsg("waitpid(%d) failed, this is normal (%s)\n", pid, strerror(errno));
        sleep(2);
    }
    wmsg("** Process %d resisted killing\n", pid);
    return 1;
}

int spawn_kill_h(int pid) { return spawn_kill(pid); }

int lib_mail_msg(const char *to, const char *subject, const char *file) {
    if (too_long(to)) emsg("lib_mail To too long \n");
    if (too_long(subject)) emsg("lib_mail subj too long \n");
    if (too_long(file)) emsg("lib_mail fname too long \n");
    if (too_long(to) || too_long(subject) || too_long(file) || !file) return 0;
    String body = str_new();
    if (!str_read(body, file)) {
        str_free(body);
        return 0;
    }
    String msg = str_new();
    add_header(msg, "From: ", mail_sender());
    add_header(msg, "Subject: ", one_line(subject));
    add_header(msg, "To: ", one_line(to));
    add_header(msg, "Message-ID: ", lib_messageid());
    add_header(msg, "Date: ", lib_email_date());
    str_adds(msg, "\r\n", 2);
    str_add(msg, body);
    str_free(body);
    const std::string path = file_work("report2.tmp");
    unlink(path.c_str());
    int ok = str_write(msg, path.c_str());
    str_free(msg);
    if (!ok) {
        filemsg("Error writing %s \n", path.c_str());
        return 0;
    }
    if (!lib_mail_file(to, subject, path.c_str())) {
        emsg("vopal: Failed to email msg to manager\n");
        return 0;
    }
    return 1;
}

int lib_mail_file(const char *to, const char *subject, const char *file) {
    if (!file) return 0;
    if (config_true(C_USE_SMTP)) return mail_by_post(to, subject, file);
    return mail_by_command(to, subject, file);
}

int lib_mail_file2(const char *to, const char *subject, const char *file) {
    if (file && config_true(C_USE_SMTP)) return mail_by_post(nullptr, subject, file);
    return lib_mail_file(to, subject, file);
}
