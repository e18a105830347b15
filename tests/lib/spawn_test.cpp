// Tests of child processes and mail: what reaches a child, what comes back,
// and what a mail command is given.
#include "lib/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "tests/lib/proc_hooks.h"
#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;

// Settings, log and work directories and small scripts in a temporary
// directory. Programs of this system ignore SIGPIPE; so does the test.
struct Site {
    testutil::TempDir dir;
    std::string conf = dir.file("vopal.conf");
    explicit Site(const std::string &extra = "") {
        // A write to a child that has already ended must come back as an error; with the default
        // action the signal would end the test process.
        signal(SIGPIPE, SIG_IGN);
        settings(extra);
    }
    // Rewrites the whole file and loads it again, so settings from an earlier call are lost and a
    // test has to repeat the ones it still needs, such as SENDMAIL. The work and log directories
    // are both the temporary one, which is why read() finds spawn.log and vopal.log there.
    void settings(const std::string &extra) {
        testutil::write_file(conf, "WORKAREA " + dir.path + "\nLOGDIR " + dir.path +
                                       "\nMYNAME News.Example\n" + extra);
        config_set_path(conf.c_str());
        config_load();
    }
    std::string script(const std::string &name, const std::string &body) const {
        std::string path = dir.file(name);
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string read(const std::string &name) const { return testutil::read_file(dir.file(name)); }
};

// Reads from the child until it closes its output or 5 seconds pass.
std::string read_all(int fd) {
    // The 5 seconds count for each read, so a child that keeps writing may take longer in all. End
    // of output and a timeout both end the loop and return what came so far.
    std::string out;
    char buf[512];
    int n;
    while ((n = spawn_read_timed(fd, buf, sizeof buf, 5)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A child on two pipes; closing its input at the end lets it finish.
struct Piped {
    // -1 marks an end that is closed. A test that closes one itself must store -1 too, or finish()
    // would close the number again, perhaps after it was reused.
    int in = -1, out = -1, pid = 0;
    explicit Piped(const std::string &cmdline, char *const env[] = nullptr) {
        const char *err = nullptr;
        pid = lib_spawn(cmdline.c_str(), env, &in, &out, &err);
    }
    // Closes both pipes before waiting: a child such as cat runs until its input ends, so waiting
    // first would hang. The result is the exit status, or -2 when there was no child to wait for;
    // clearing pid makes a second call, such as the destructor's, do nothing.
    int finish() {
        int status = -2;
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        in = out = -1;
        if (pid > 0) lib_spawn_wait_finished(pid, &status);
        pid = 0;
        return status;
    }
    ~Piped() { finish(); }
};

// poll also answers 1 when the other side hangs up, so true means that a read will not block, not
// that there is text.
bool wait_readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// Waits until the pipe holds n bytes to read.
bool wait_waiting(int fd, int n) {
    return testutil::wait_until([&] {
        int avail = 0;
        return ioctl(fd, FIONREAD, &avail) == 0 && avail == n;
    });
}

TEST(Spawn, PipesCarryArgumentsEnvironmentAndOutput) {
    Site site;
    std::string prog = site.script("show", "echo \"$#:$1:$2:$FOO\"\nread line\necho \"got $line\"\n");
    char foo[] = "FOO=bar";
    char *env[] = {foo, nullptr};
    // The double space, the CR and the final CR LF all separate arguments without making empty
    // ones, so the script counts two: one and two.
    Piped child(prog + "  one\rtwo\r\n", env);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(lib_sp_write(child.in, "hello\n"), 6);
    close(child.in);
    child.in = -1;
    EXPECT_EQ(read_all(child.out), "2:one:two:bar\ngot hello\n");
    EXPECT_EQ(child.finish(), 0);
}

TEST(Spawn, ProgramThatCannotRunIsAFailure) {
    Site site;
    testutil::write_file(site.dir.file("plain"), "not a program\n");
    chmod(site.dir.file("plain").c_str(), 0644);
    struct Row {
        const char *why;
        std::string line;
    } rows[] = {
        {"missing program", site.dir.file("missing")},
        {"not executable", site.dir.file("plain") + " arg"},
        {"empty command line", "  "},
    };
    for (const Row &r : rows) {
        // Both start at 7 so that the checks below prove a failed start sets them to -1.
        int in = 7, out = 7;
        const char *err = nullptr;
        EXPECT_EQ(lib_spawn(r.line.c_str(), nullptr, &in, &out, &err), -1) << r.why;
        EXPECT_EQ(in, -1) << r.why;
        EXPECT_EQ(out, -1) << r.why;
        ASSERT_NE(err, nullptr) << r.why;
        EXPECT_NE(std::string(err), "") << r.why;
        EXPECT_EQ(lib_spawn_cmd(r.line.c_str()), -1) << r.why;
    }
    EXPECT_NE(site.read("spawn.log").find("lib_spawn: Error on exec " + site.dir.file("missing")),
              std::string::npos);
}

TEST(Spawn, DetachedCommandsReportTheirExitStatus) {
    Site site;
    std::string prog = site.script("code", "exit $1\n");
    int pid = lib_spawn_cmd((prog + "\t3").c_str());
    ASSERT_GT(pid, 0);
    int status = -2;
    lib_spawn_wait_finished(pid, &status);
    EXPECT_EQ(status, 3);
    EXPECT_NE(site.read("spawn.log").find("Fork completed " + std::to_string(pid) + "\n"),
              std::string::npos);

    // In the script $$ is the shell's own process number, so the child dies by signal 9 and its
    // status is told as 128 + 9 = 137.
    pid = lib_spawn_cmd(site.script("selfkill", "kill -9 $$\n").c_str());
    ASSERT_GT(pid, 0);
    lib_spawn_wait_finished(pid, &status);
    EXPECT_EQ(status, 128 + SIGKILL);
    lib_spawn_wait_finished(pid, &status);
    EXPECT_EQ(status, -1) << "no longer a child";
}

// Every program the server starts reads the settings the server runs with:
// the settings file is named in its environment as VOPAL_CONFIG, made
// absolute, and what it says on its standard error reaches the spawn log.
TEST(Spawn, ChildrenGetTheSettingsFileAndTheirErrorsAreLogged) {
    Site site;
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    ASSERT_EQ(chdir(site.dir.path.c_str()), 0);
    // The relative name has to be made absolute here, while the working directory is still the
    // right one: the test goes back to the old directory before it starts the child, so a name
    // completed only then would point elsewhere.
    config_set_path("vopal.conf");  // as "vopal -config vopal.conf" gives it
    char here[4096];
    // Taken from getcwd and not from dir.path, since the two can differ in spelling when a
    // symbolic link is on the way.
    std::string whole = std::string(getcwd(here, sizeof here)) + "/vopal.conf";
    std::string prog = site.script("show", "echo \"$VOPAL_CONFIG\" > " + site.dir.file("env") +
                                               "\necho cannot read my settings >&2\nexit 1\n");
    EXPECT_EQ(chdir(was), 0);
    int pid = lib_spawn_cmd(prog.c_str());
    ASSERT_GT(pid, 0);
    int status = -2;
    lib_spawn_wait_finished(pid, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(site.read("env"), whole + "\n") << "the same file from any directory";
    EXPECT_NE(site.read("spawn.log").find("cannot read my settings"), std::string::npos) << site.read("spawn.log");

    Piped piped(site.script("piped", "echo \"$VOPAL_CONFIG\"\n"), spawn_env());
    ASSERT_GT(piped.pid, 0);
    EXPECT_EQ(read_all(piped.out), whole + "\n");
}

// A descriptor the server opened without close-on-exec (as another module
// might) must still not reach a child.
TEST(Spawn, ChildrenInheritNoStrayDescriptor) {
    Site site;
    int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    const std::string check = "if [ -e /proc/$$/fd/" + std::to_string(stray) +
                              " ]; then echo leaked; else echo clean; fi\n";
    Piped piped(site.script("piped", check));
    ASSERT_GT(piped.pid, 0);
    EXPECT_EQ(read_all(piped.out), "clean\n");
    piped.finish();

    std::string detached = site.script("detached", check + "ls /proc/$$/fd > " + site.dir.file("fds") + "\n");
    int pid = lib_spawn_cmd(detached.c_str());
    ASSERT_GT(pid, 0);
    lib_spawn_wait_finished(pid);
    // Stays open until both children have run; closed earlier, there would be nothing to inherit.
    close(stray);
    // 0, 1, 2 (all /dev/null), the script the shell reads, and ls's own listing.
    std::string fds = site.read("fds");
    EXPECT_EQ(fds.find(std::to_string(stray) + "\n"), std::string::npos) << fds;
}

TEST(Spawn, BreadGathersALineInPieces) {
    Site site;
    Piped cat("/bin/cat");
    ASSERT_GT(cat.pid, 0);
    const int in = cat.in, out = cat.out;
    // lib_sp_bread adds to the text already in the buffer, so the buffer has to begin as an empty
    // string. It answers 1 once the line feed is there and 0 until then.
    char buf[64] = "";
    EXPECT_EQ(lib_sp_bread(out, buf, sizeof buf), 0) << "nothing waiting";
    EXPECT_STREQ(buf, "");
    lib_sp_write(in, "abc");
    // cat needs a moment to copy the text back; without the wait the read could find the pipe
    // still empty.
    ASSERT_TRUE(wait_readable(out));
    EXPECT_EQ(lib_sp_bread(out, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(lib_sp_bread(out, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc") << "a call with nothing waiting keeps the text";
    lib_sp_write(in, "def\n");
    ASSERT_TRUE(wait_readable(out));
    EXPECT_EQ(lib_sp_bread(out, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "abcdef\n");

    char small[8] = "abcdef";  // 6 held, 7 fit: more than one new byte drops the old text
    lib_sp_write(in, "xyz\n");
    // All four bytes must be there at once: a lone x would still fit, 6 + 1 = 7, and be added to
    // the old text, while 6 + 4 = 10 does not fit and leaves xyz alone.
    ASSERT_TRUE(wait_waiting(out, 4));
    EXPECT_EQ(lib_sp_bread(out, small, sizeof small), 1);
    EXPECT_STREQ(small, "xyz\n");
}

TEST(Spawn, TimedReadGivesUpAfterItsTime) {
    Site site;
    Piped cat("/bin/cat");
    ASSERT_GT(cat.pid, 0);
    char buf[16];
    EXPECT_EQ(spawn_read_timed(cat.out, buf, sizeof buf, 1), -1);
}

TEST(Spawn, AliveTellsRunningFromEnded) {
    Site site;
    // For kill and waitpid, 0 and negative numbers can stand for process groups, so they must not
    // be taken for a living child.
    EXPECT_EQ(spawn_isalive(0), 0);
    EXPECT_EQ(spawn_isalive(-3), 0);
    EXPECT_EQ(spawn_isalive(getpid()), 0) << "not a child of this process";
    int pid = lib_spawn_cmd("/bin/sleep 30");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(spawn_isalive(pid), 1);
    EXPECT_EQ(spawn_kill(pid), 1);
    EXPECT_EQ(spawn_isalive(pid), 0);
    // waitpid answers -1 because the process has no such child any more; an ended child not yet
    // reaped would give its pid.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "spawn_kill must reap the child";
    EXPECT_EQ(spawn_kill(pid), 1) << "already dead";

    pid = lib_spawn_cmd("/bin/true");
    ASSERT_GT(pid, 0);
    int alive = 1;
    for (int i = 0; i < 200 && alive; i++) {
        alive = spawn_isalive(pid);
        if (alive) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "spawn_isalive must reap an ended child";
}

// ---- Mail ---------------------------------------------------------------------

struct MailSite : Site {
    // Takes the place of the mail command: the arguments go to args, joined by blanks, and
    // standard input goes to mail. The next send overwrites both, so a test reads them before
    // sending again.
    std::string capture = script("capture", "printf '%s\\n' \"$*\" > " + dir.file("args") +
                                                "\ncat > " + dir.file("mail") + "\n");
    explicit MailSite(const std::string &extra = "") {
        settings("SENDMAIL " + capture + "\n" + extra);
        debug_lvl_set(D_INFO);
    }
    bool logged(const std::string &text) const {
        emsg_flush();
        return read("vopal.log").find(text) != std::string::npos;
    }
    std::string message(const std::string &text) const {
        std::string path = dir.file("message");
        testutil::write_file(path, text);
        return path;
    }
};

TEST(Mail, CommandGetsTheRecipientAndTheMessageWithoutOtherRecipients) {
    MailSite site;
    // Of the header, To, the lower-case cc and Bcc go, the last with its folded line, while the
    // folded line of Subject stays. The recipient argument becomes the new To line at the top.
    // After the empty line nothing is dropped. CR LF becomes a plain line feed, and the last line
    // gets the one it lacks.
    std::string file = site.message(
        "To: old@example.org\r\n"
        "cc: copy@example.org\r\n"
        "Subject: test\r\n"
        "  folded subject\r\n"
        "Bcc: blind@example.org,\r\n"
        "  second@example.org\r\n"
        "From: poster@example.org\r\n"
        "\r\n"
        "To: a body line stays\r\n"
        "Cc: so does this one\r\n"
        "last line");
    EXPECT_EQ(lib_mail_file("mod@example.org", "subject", file.c_str()), 1);
    EXPECT_EQ(site.read("mail"),
              "To: mod@example.org\n"
              "Subject: test\n"
              "  folded subject\n"
              "From: poster@example.org\n"
              "\n"
              "To: a body line stays\n"
              "Cc: so does this one\n"
              "last line\n");
}

TEST(Mail, OutsideTextNeverStartsAHeaderLine) {
    MailSite site;
    // The inner Bcc: begins after 9 + 580 = 589 characters. If a long line were read in pieces and
    // a piece tested as a line of its own, that text could be taken for a header; all 610
    // characters must come out as one line.
    std::string long_subject = "Subject: " + std::string(580, 'x') + "Bcc: evil@example.org";
    std::string file = site.message(long_subject + "\r\nFrom: a\rBcc: cut@example.org\r\n\r\nbody\r\n");
    // The CR and the LF in the recipient become a blank each, which gives the two blanks in the
    // expected To line. In the From line the text after the bare CR is cut.
    EXPECT_EQ(lib_mail_file("mod@example.org\r\nBcc: evil@example.org", "s\nBcc: x", file.c_str()), 1);
    const std::string mail = site.read("mail");
    EXPECT_EQ(mail, "To: mod@example.org  Bcc: evil@example.org\n" + long_subject +
                        "\nFrom: a\n\nbody\n");

    ASSERT_EQ(lib_mail_msg("mod@example.org\nBcc: evil@example.org", "hi\r\nBcc: evil@example.org",
                           site.message("body\r\n").c_str()),
              1);
    const std::string msg = site.read("mail");
    EXPECT_EQ(msg.find("\nBcc:"), std::string::npos) << msg;
    EXPECT_NE(msg.find("\nSubject: hi  Bcc: evil@example.org\n"), std::string::npos) << msg;
}

TEST(Mail, CommandLineReachesTheShellUnchanged) {
    MailSite site;
    // %d must not be read as a format, and the quotes must reach the shell, which strips them and
    // passes two words as one argument. The exact match below also shows that the recipient is not
    // added to the command line.
    site.settings("SENDMAIL " + site.capture + " -f 100%d 'two words'\n");
    EXPECT_EQ(lib_mail_file("mod@example.org", "s", site.message("\r\nbody\r\n").c_str()), 1);
    EXPECT_EQ(site.read("args"), "-f 100%d two words\n");
}

TEST(Mail, FailuresOfTheCommandAreFailures) {
    MailSite site;
    std::string file = site.message("\r\nbody\r\n");
    struct Row {
        const char *why, *sendmail;
    } rows[] = {
        {"command ends with status 3", "/bin/sh -c 'cat >/dev/null; exit 3'"},
        {"command exits without reading", "/bin/false"},
        {"no such command", "/nonexistent/sendmail"},
        {"no command set", ""},
    };
    for (const Row &r : rows) {
        site.settings(std::string("SENDMAIL ") + r.sendmail + "\n");
        EXPECT_EQ(lib_mail_file("mod@example.org", "s", file.c_str()), 0) << r.why;
    }
    site.settings("SENDMAIL " + site.capture + "\n");
    EXPECT_EQ(lib_mail_file("mod@example.org", "s", site.dir.file("missing").c_str()), 0);
}

TEST(Mail, MessageGetsAFreshHeader) {
    MailSite site;
    // The file is all body here, so its To: line must survive, whereas lib_mail_file drops a To in
    // the header.
    std::string file = site.message("line one\nTo: not a header\n");
    ASSERT_EQ(lib_mail_msg("usenet@example.org", "Daily report", file.c_str()), 1);
    std::string mail = site.read("mail");
    const std::string head = "To: usenet@example.org\nFrom: vopal@news.example\nSubject: Daily report\n";
    ASSERT_EQ(mail.compare(0, head.size(), head), 0) << mail;
    EXPECT_NE(mail.find("\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(mail.find("\nDate: "), std::string::npos);
    const std::string tail = "\n\nline one\nTo: not a header\n";
    EXPECT_EQ(mail.compare(mail.size() - tail.size(), tail.size(), tail), 0) << mail;

    site.settings("SENDMAIL " + site.capture + "\nMAIL_FROM News Admin <news@example.org>\n");
    ASSERT_EQ(lib_mail_msg("usenet@example.org", "s", file.c_str()), 1);
    EXPECT_NE(site.read("mail").find("\nFrom: News Admin <news@example.org>\n"), std::string::npos);
}

TEST(Mail, MessageRefusesOverLongNames) {
    MailSite site;
    std::string file = site.message("body\n");
    const std::string n200(200, 'a'), n201(201, 'a');
    EXPECT_EQ(lib_mail_msg(n200.c_str(), n200.c_str(), file.c_str()), 1) << "200 is still taken";
    EXPECT_EQ(lib_mail_msg(n201.c_str(), "s", file.c_str()), 0);
    EXPECT_EQ(lib_mail_msg("a@b", n201.c_str(), file.c_str()), 0);
    EXPECT_TRUE(site.logged(": lib_mail subj too long \n"));
    EXPECT_EQ(lib_mail_msg("a@b", "s", (site.dir.path + "/" + n201).c_str()), 0);
    EXPECT_EQ(lib_mail_msg("a@b", "s", site.dir.file("missing").c_str()), 0);
}

TEST(Mail, SmtpModeQueuesALocalPost) {
    MailSite site("USE_SMTP true\n");
    std::string file = site.message("Subject: s\n\nbody\n");
    EXPECT_EQ(lib_mail_file("mod@example.org\r\n", "s", file.c_str()), 1);
    EXPECT_EQ(hook_post.calls, 1);
    EXPECT_TRUE(hook_post.had_to);
    EXPECT_EQ(hook_post.to, "mod@example.org  ");
    EXPECT_EQ(hook_post.text, "Subject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(hook_post.flag, 1);

    EXPECT_EQ(lib_mail_file2("mod@example.org", "s", file.c_str()), 1);
    EXPECT_FALSE(hook_post.had_to) << "the message's own header names the recipient";
    EXPECT_TRUE(site.logged(": mail: post local to (NULL) subj (s) (" + file + ")\n"));

    // A refused post still counts as a call, the third; the missing file after it fails before the
    // hook is reached, so the count stays at 3. The hook is global and goes on answering 0 until a
    // test sets it back.
    hook_post.answer = 0;
    EXPECT_EQ(lib_mail_file("mod@example.org", "s", file.c_str()), 0) << "queue not written";
    EXPECT_EQ(lib_mail_file("mod@example.org", "s", site.dir.file("missing").c_str()), 0);
    EXPECT_EQ(hook_post.calls, 3);
}

}  // namespace
