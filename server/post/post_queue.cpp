// post_queue.cpp: the ways out for a local post that is not simply stored:
// the local post queue, the mail to a moderator, the report to the site
// manager when the spam rules block a local post, and the mail that tells a
// poster what became of a post sent upstream (tell_user).
//
// Queue file local_N.itm (work area): optionally "To: %s" CR LF (the address
// for the SMTP feed), then the article bytes exactly as held in memory (CR LF
// lines, dots still doubled). The feed queue line pointing at it is
// "#local:N". The feed that sends it removes it (post_delete).
// Counter file local.cnt (work area): one line, the decimal number of the
// next queue file, LF; replaced through local.cnt.new and a rename.
// A queue file is created only where no file of that name exists: a number
// still held by an unsent post is skipped, never overwritten. So the first
// post of a run that finds the counter above 500 starts the numbers again at
// 1 without removing anything.
//
// moderators.conf (configuration directory), read afresh on every look-up:
// "pattern:address" lines, lower-cased; "%s" in the address stands for the
// group name with its dots turned into "-".
// postmod.tmp (work area) holds the mail being sent, rewritten for each one;
// spam.brief (work area) collects brief spam reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/sary.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/ctl/ctl.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/intake/pipe.h"
#include "server/overview/item.h"
#include "server/post/post.h"
#include "server/post/post_int.h"
#include "server/fetch/suck.h"

namespace {
constexpr int kClearAbove = 500;   // a run whose counter passed this starts again at 1
constexpr int kMaxSkip = 90000;    // queue numbers tried before giving up
constexpr int kPiece = 100;        // bytes per write of a queue file
constexpr long long kLocalMax = 100000000;  // larger queue files are taken as damaged
constexpr int kReportChars = 2000; // article characters in a spam report
constexpr int kConfirmField = 100; // fixed: characters of the status a confirmation keeps
constexpr int kConfirmText = 600;  // fixed: CONFIRM, the sender and the subject (599 characters)

int first_done;      // the first post of this run has been queued
int last_queued;     // the last post_local's queue line was taken
int last_number = -1;  // the number of the file the last post_local wrote
String localbuf;     // post_getlocal's result

int read_counter() {
    FILE *f = fopen(file_work("local.cnt"), "re");
    if (!f) return 0;
    char line[200] = "";
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    int n = 0;
    std::from_chars(line, line + strlen(line), n);
    return n < 0 ? 0 : n;
}

// A counter that cannot be written is only logged: the number may come
// round again, and the exclusive creation then skips it.
void write_counter(int n) {
    std::string path = file_work("local.cnt");
    std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "we");
    if (!f) {
        filemsg("post: Could not write %s\n", tmp.c_str());
        return;
    }
    fprintf(f, "%d\n", n);
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        filemsg("post: Could not write %s\n", path.c_str());
        unlink(tmp.c_str());
    }
}

// Writes the article into a new queue file, skipping numbers whose file
// still exists. The number written, or -1.
int write_next(String article, const char *to, int n) {
    for (int tries = 0; tries < kMaxSkip; tries++, n++) {
        const char *path = file_local(n);
        lib_createdir(path);
        dmsg("post: Posting item to file Length %d \n", str_len(article));
        if (str_write_to(article, path, to)) return n;
        if (errno != EEXIST) {
            emsg("post: Unable to write article file %s \n", path);
            return -1;
        }
    }
    emsg("post: Unable to write article file %s \n", file_local(n));
    return -1;
}

void replace_all(std::string &s, char from, char to) {
    for (char &c : s)
        if (c == from) c = to;
}

// The article split into its head (with the empty line) and its body.
void split_article(String article, std::string *head, std::string *body) {
    std::string all(str_s(article), static_cast<size_t>(str_len(article)));
    int at = post_body_start(article);
    size_t cut = at < 0 ? all.size() : static_cast<size_t>(at);
    *head = all.substr(0, cut);
    *body = all.substr(cut);
}

void report_brief(String article, const char *reason) {
    const char *path = file_work("spam.brief");
    imsg("Reporting Spammer to brief log file %s %s\n", config_get(C_MANAGER), path);
    FILE *f = fopen(path, "ae");
    if (!f) {
        filemsg("Could not append to %s\n", path);
        return;
    }
    fprintf(f, "From: %.100s\n", post_one_line(get_ahead(article, "From:"), 100));
    fprintf(f, "Subj: %.100s\n", post_one_line(get_ahead(article, "Subject:"), 100));
    fprintf(f, "Newsgroups: %.100s\n", post_one_line(get_ahead(article, "Newsgroups:"), 100));
    fprintf(f, "Reason: %.100s\n\n", post_one_line(reason, 100));
    fprintf(f, "Date: %.100s\n", lib_email_date());
    fclose(f);
}

void report_mail(String article, const char *reason) {
    const char *manager = config_get(C_MANAGER);
    imsg("Reporting Spammer to %s\n", manager);
    std::string path = file_work("postmod.tmp");
    FILE *f = fopen(path.c_str(), "we");
    if (!f) {
        filemsg("Could not write %s\n", path.c_str());
        return;
    }
    imsg("Reporting Spammer2 to %s\n", manager);
    char subject[kPostText];
    lprintf(subject, sizeof subject, "Local Spammers post blocked %.80s",
            post_one_line(get_ahead(article, "From:"), 80));
    const char *from = *config_get(C_FROM) ? config_get(C_FROM) : manager;
    fprintf(f, "From: %s\nTo: %s\nDate: %s\nSubject: %s\n\n\n", from, manager, lib_email_date(),
            subject);
    fprintf(f, "The following LOCAL POST was blocked by the spam rules\n");
    fprintf(f, "    %.90s\n", post_one_line(reason, 90));
    fprintf(f, "You either have a local spammer who needs to be found\n");
    fprintf(f, "Or your spam rules, filter.dat etc may need adjusting \n");
    fprintf(f, "Examine vopal.in and vopal.log for more details\n");
    fprintf(f, "%s\n", msg_reason());
    fprintf(f, "Set spam_noreport true in vopal.conf to stop these emails\n");
    fprintf(f, "First 2000 characters of spam item follows\n\n");
    int n = str_len(article) < kReportChars ? str_len(article) : kReportChars;
    fwrite(str_s(article), 1, static_cast<size_t>(n), f);
    fprintf(f, "\n");
    fclose(f);
    lib_mail_file(manager, subject, path.c_str());
    imsg("Reporting Spammer3 to %s\n", manager);
}
// ---- Confirmation (an empty line of the built-in texts stands for the status)
// ---------------------------------------------------------------------------

// Only posts of this server are confirmed: a Path of at most 3 parts.
bool local_path(String head) {
    char path[201];
    ncpy(path, get_ahead(head, "Path:"), 200);
    char *parts[20];
    int n = token_split(path, parts, "!, \t\r\n", 20);
    if (n <= 3) return true;
    emsg("Confirm not sent as path suggests the post is not local %d\n", n);
    return false;
}

void add_file_or(String text, const char *name, const char *const *lines, const char *status) {
    const char *path = file_work(name);
    if (lib_exists(path)) {
        str_addfile(text, path);
        str_printf(text, "    %s\r\n", status);
        return;
    }
    for (const char *const *l = lines; *l; l++) {
        if (**l)
            str_addsn(text, *l);
        else
            str_printf(text, "    %s\r\n", status);
    }
}

void write_confirmation(String head, const char *body, const char *rcpt, const char *sender,
                        bool success, const char *kept) {
    const char *path = file_work("confirm.tmp");
    unlink(path);
    char status[kConfirmField + 1];
    ncpy(status, kept, kConfirmField);
    status[strcspn(status, "\r\n")] = 0;
    char subject[kConfirmText];
    snprintf(subject, sizeof subject, "News Posting %s {%s}", success ? "Succeeded" : "Failed",
             status);
    String text = str_new();
    str_printf(text, "From: %s\r\nSubject: %s\r\nTo: %s\r\nDate: %s\r\n\r\n", sender, subject, rcpt,
               lib_email_date());
    static const char *const ok[] = {
        "Dear user, your recent usenet post has been successfully sent upstream\r\n",
        "The status returned from the upstream site was:\r\n", "",
        "A copy of the headers of the posted message follows\r\n\r\n", nullptr};
    static const char *const bad[] = {
        "Dear user, your recent usenet post was NOT sent upstream\r\n",
        "The status returned from the upstream site was:\r\n",
        "",
        "A copy of the headers of the posted message follows\r\n\r\n",
        "Please contact your local news administrator for further advice\r\n\r\n",
        nullptr};
    add_file_or(text, success ? "upstream.ok" : "upstream.bad", success ? ok : bad, status);
    str_add(text, head);
    str_addsn(text, "\r\n");
    if (body && config_true(C_CONFIRM_BODY)) str_addsn(text, body);
    if (str_write(text, path)) lib_mail_file2(rcpt, subject, path);
    str_free(text);
}
}  // namespace

const char *post_mod_recipient(int g) {
    static char address[kPostText];
    std::string pattern = mod_address(g >= 0 ? group_name(g) : "");
    std::string name = g >= 0 ? group_name(g) : "";
    replace_all(name, '.', '-');
    size_t at = pattern.find("%s");
    if (at != std::string::npos) pattern.replace(at, 2, name);
    return ncpy(address, pattern.c_str(), kPostText - 1);
}

int post_local(String article, const char *to, int ismod) {
    int counter = read_counter();
    if (!first_done && counter > kClearAbove) {
        imsgf("post: Restarting local post numbers at 1 (counter %d), queued files kept\n",
              counter);
        counter = 1;
    }
    first_done = 1;
    last_queued = 0;
    int n = last_number = write_next(article, to, counter);
    if (n < 0) return 0;
    write_counter(n + 1);
    char groupnum[40];
    lprintf(groupnum, sizeof groupnum, "#local:%d", n);
    last_queued = feed_local(groupnum, ismod) ? 1 : 0;
    if (last_queued) dmsg("post: local post succeded it seems\n");
    else imsg("post: Local post failed for some reason\n");
    return 1;
}

int post_local_queued() { return last_queued; }
int post_local_last() { return last_number; }

const char *file_local(int n) {
    static char path[300];
    lprintf(path, sizeof path, "%slocal_%d.itm", config_getu(C_WORKAREA), n);
    return path;
}

int post_delete(int n) {
    unlink(file_local(n));
    return 1;
}

String post_getlocal(int n) {
    const char *path = file_local(n);
    if (!localbuf) localbuf = str_new();
    str_setlen(localbuf, 0);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size > kLocalMax) {
        filemsg("Can't read {%s} \n", path);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    int size = static_cast<int>(st.st_size);
    str_expand(localbuf, size + 1);
    int got = 0;
    while (got < size) {
        ssize_t r = read(fd, str_s(localbuf) + got, static_cast<size_t>(size - got));
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    close(fd);
    if (got != size) {
        filemsg("Can't read {%s} \n", path);
        return nullptr;
    }
    str_setlen(localbuf, got);
    return localbuf;
}

int str_write_to(String article, const char *path, const char *to) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) return 0;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(path);
        return 0;
    }
    bool ok = true;
    if (to) ok = fprintf(f, "To: %s\r\n", post_one_line(to, kPostText - 1)) > 0;
    const char *s = str_s(article);
    int len = str_len(article);
    for (int at = 0; ok && at < len; at += kPiece) {
        int n = len - at < kPiece ? len - at : kPiece;
        dmsg("post: Writing buffer %d bytes \n", n);
        ok = fwrite(s + at, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        int saved = errno == EEXIST ? EIO : errno;  // a failed write is not a taken number
        unlink(path);
        errno = saved;
        return 0;
    }
    return 1;
}

int post_moderated(String article) {
    const char *mid = get_ahead(article, "Message-ID:");
    if (strstr(mid, kPlaceholderMid)) {
        emsg("Ooops, thats a fake downloading message, %s I wont send that to the moderator\n", mid);
        return 1;
    }
    std::string address = post_mod_recipient(post_state().modgrp);
    const char *path = file_work("postmod.tmp");
    unlink(path);
    if (!str_write(article, path)) return 0;
    std::string subject = post_one_line(get_ahead(article, "Subject:"), kPostText - 1);
    wmsg("post: Mail file to {%s} subj {%s} \n", address.c_str(), subject.c_str());
    if (feed_smtp()) return post_local(article, address.c_str(), 1) && post_local_queued();
    if (!lib_mail_file(address.c_str(), subject.c_str(), path)) return 0;
    std::string head, body;
    split_article(article, &head, &body);
    tell_user(head.c_str(), body.c_str(), "Mailed to moderator");
    return 1;
}

const char *mod_address(const char *group) {
    static char answer[kPostText];
    ncpy(answer, config_get(C_MANAGER), kPostText - 1);
    const char *path = file_config("moderators.conf");
    if (!lib_exists(path)) return answer;
    Sary rules = s_alloc();
    s_read(rules, path);
    for (int i = 0; i < s_len(rules); i++) {
        char *line = strlwr(s_line(rules, i));
        if (line[0] == '#' || line[0] == ' ') continue;
        char *words[95];
        if (token_split(line, words, ": \t\n", 95) != 2) continue;
        if (!group_match(words[0], group)) continue;
        ncpy(answer, words[1], kPostText - 1);
        break;
    }
    s_free(rules);
    return answer;
}

void report_spammer(String article, const char *reason) {
    if (config_true(C_SPAM_NOREPORT)) return;
    if (config_true(C_SPAM_REPORT_BRIEF)) report_brief(article, reason);
    else report_mail(article, reason);
}

void post_queue_reset() {
    first_done = last_queued = 0;
    last_number = -1;
}

// ---- The posting confirmation --------------------------------------------------------

void tell_user(const char *head, const char *body, const char *status) {
    char kept[kConfirmField + 1];
    ncpy(kept, status ? status : "", kConfirmField);
    char confirm[kConfirmText];
    ncpy(confirm, config_get(C_CONFIRM), sizeof confirm - 1);
    strlwr(confirm);
    if (!*confirm) return;
    if (strlen(confirm) < 3) {
        emsg("Confirm setting must be at least 3 characters long {%s}\n", confirm);
        return;
    }
    String h = str_new();
    str_addsn(h, head ? head : "");
    if (!local_path(h)) {
        str_free(h);
        return;
    }
    char rcpt[201];
    const char *reply = get_ahead(h, "Reply-To:");
    ncpy(rcpt, *reply ? reply : get_ahead(h, "From:"), 200);
    strlwr(rcpt);
    fix_address(rcpt);
    char sender[kConfirmText];
    const char *mf = config_get(C_MAIL_FROM);
    if (*mf)
        ncpy(sender, mf, sizeof sender - 1);
    else
        snprintf(sender, sizeof sender, "%s@%s", "VOPAL", config_get(C_MYNAME));
    if (!*mf) strlwr(sender);
    if (strstr(rcpt, sender)) {
        imsg("Don't confirm our own messages\n");
        str_free(h);
        return;
    }
    int c = atoi(kept);
    bool success = (c >= 200 && c <= 399) || kept[0] == '+' || strstr(kept, "moderator");
    wmsg("suck: Confirmation %s post to {%s} \n", success ? "Successful" : "Failed", rcpt);
    if (group_match(confirm, rcpt))
        write_confirmation(h, body, rcpt, sender, success, kept);
    else
        wmsg("suck: Confirmation not sent, wild didn't match {%s} \n", confirm);
    str_free(h);
}
