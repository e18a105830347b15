// xmit.cpp: the builtin NNTP and SMTP transmit jobs (xmit.h); the posting
// confirmation they ask for is post's (tell_user).
// Before touching this file:
// - A job runs on the upstream client's connection (fs.t) with the
//   client's helpers (fetch_int.h): its states are handled here, its replies
//   reach suck_check like any other status reply.
// - The article being sent is held in fs.xhead and fs.xbody; a local post
//   (group -2) is the whole post text in xhead and is sent alone.
// - Outcomes go to the outgoing-traffic log (outmsg). 435 and 437 drop an
//   article (neither put back nor marked done); an unexpected answer to
//   IHAVE or POST puts it back and ends the job; 436 (and 441 with
//   RETRY_441) put it back and go on.
// - A bad reply during an SMTP message skips to the next queue line: the
//   local post file stays for a later job.
#include "server/fetch/xmit.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/ctl/ctl.h"
#include "server/feed/feed.h"
#include "server/fetch/fetch_int.h"
#include "server/group/group.h"
#include "server/fetch/import.h"
#include "server/overview/item.h"
#include "server/post/post.h"
#include "server/fetch/sched.h"
#include "server/fetch/upclient.h"

namespace {
constexpr int kField = 100;     // Message-ID, From and Subject kept for log lines
constexpr int kLocalPost = -2;  // the batch reader's group index of a local post

int gg = -1, gnum;
int ispostonly;
int done_helo;
int toi;
std::string mid, from, subj;  // of the article being sent

int code() { return fs.nntp_err; }

const char *status_line() {
    static char buf[kStatusMax + 3];
    ncpy(buf, fs.nntp_status, kStatusMax + 1);
    buf[strcspn(buf, "\r\n")] = 0;
    return buf;
}

std::string field(String text, const char *name, int max) {
    std::string v = get_ahead(text, name);
    if (static_cast<int>(v.size()) > max) v.resize(max);
    return v;
}

void write_line(const char *fmt, const char *arg) {
    char line[kFetchText + 40];
    snprintf(line, sizeof line, fmt, arg);
    suck_write_s(fs.t, line);
}

// Opens the job's connection, dropping any other first; 0 (logged) failed.
bool open_job(const char *dest, const char *fail_fmt) {
    if (fs.isopen) client_close(1);
    if (client_open(dest)) return true;
    outmsg(fail_fmt, dest);
    fs.state = F_IDLE;
    return false;
}

// ---- NNTP job ---------------------------------------------------------------------

void st_feed() { fs.state = F_FEED_OPEN; }

void st_feed_open() {
    if (!*fs.gname) {
        fs.state = F_IDLE;
        return;
    }
    str_clearbig(fs.xhead);
    str_clearbig(fs.xbody);
    std::string dest = feed_toname(fs.gname);
    if (!open_job(dest.c_str(), "suck: Could not connect to %s \n")) return;
    ncpy(fs.cur_open, fs.gname, kFetchText - 1);
    suck_feeder_name(dest.c_str());
    fs.open_end = F_FEED_NEXT;
    await_reply(F_FEED_AUTHUSER, F_IDLE);
}

void st_feed_authuser() {
    if (!feed_posting()) {
        go_on(F_FEED_AUTHUSER2);
        return;
    }
    suck_write_s(fs.t, "mode reader\r\n");
    await_reply(F_FEED_AUTHUSER2, F_FEED_AUTHUSER2);
}

// After the login: a full upstream disk ends the job; a posting feed asks
// for reader mode before it posts.
void start_step() {
    if (fs.diskfull) {
        imsg("Closing connection as their disk is full\n");
        client_close(1);
        fs.diskfull = 0;
        fs.state = F_IDLE;
        return;
    }
    if (feed_posting()) {
        suck_write_s(fs.t, "mode reader\r\n");
        await_reply(fs.open_end, fs.open_end);
        return;
    }
    chan_setstate(fs.t, C_WAIT);
    go_on(fs.open_end);
}

void st_feed_authuser2() {
    if (fs.nntp_bad) outmsg("suck: Auth open failed %s \n", status_line());
    if (!*fs.cur_user) {
        start_step();
        return;
    }
    write_line("authinfo user %s\r\n", fs.cur_user);
    await_reply(F_FEED_AUTHPASS, F_FEED_AUTHPASS);
}

void st_feed_authpass() {
    if (code() != 381) outmsg("suck: Auth user failed %s \n", status_line());
    write_line("authinfo pass %s\r\n", fs.cur_pass);
    await_reply(F_FEED_MODE, F_FEED_MODE);
}

void st_feed_mode() {
    if (code() != 281) outmsg("suck: Auth pass failed %s \n", status_line());
    start_step();
}

// A posting feed's copy leaves out what names this server; HDR_REMOVE's
// headers go for every feed.
void strip_headers() {
    if (feed_posting()) {
        if (config_true(C_PATH_REMOVE)) remove_header(fs.xhead, "Path:");
        for (const char *h : {"NNTP-Posting-Host:", "X-Trace:", "Xref:"})
            remove_header(fs.xhead, h);
    }
    char names[kFetchText];
    ncpy(names, config_get(C_HDR_REMOVE), sizeof names - 1);
    char *w[50];
    int n = token_split(names, w, " \t:,", 50);
    for (int i = 0; i < n; i++) {
        std::string h = std::string(w[i]) + ":";
        remove_header(fs.xhead, h.c_str());
        imsg("suck: removed header (%s)\n", w[i]);
    }
}

// Loads the next queue line's article into xhead and xbody; 0 when it is
// missing (logged).
bool load_article() {
    String head = gg == kLocalPost ? post_getlocal(gnum) : item_head(gg, gnum);
    if (!head) {
        outmsg("suck: Item doesn't exist %d:%d \n", gg, gnum);
        return false;
    }
    str_copy(fs.xhead, head);
    strip_headers();
    String body = gg == kLocalPost ? post_getlocal(gnum) : item_body(gg, gnum);
    if (!body) {
        outmsg(
            "suck: Item body doesn't exist %d:%d (may need to delete *.feed,*.send* and fix "
            "newsfeeds.conf)\n",
            gg, gnum);
        return false;
    }
    str_copy(fs.xbody, body);
    mid = field(fs.xhead, "Message-ID:", 250);
    from = field(fs.xhead, "From:", kField);
    subj = field(fs.xhead, "Subject:", kField);
    return true;
}

void st_feed_next() {
    for (;;) {
        if (!feed_next(&gg, &gnum)) {
            go_on(F_FEED_CLOSE);
            return;
        }
        ispostonly = config_true(C_POSTONLY) || gg == kLocalPost;
        imsg("suck: feed_out item %d %d \n", gg, gnum);
        if (!load_article()) continue;
        if (feed_posting())
            suck_write_s(fs.t, "post\r\n");
        else
            write_line("ihave %s\r\n", mid.c_str());
        await_reply(F_FEED_SEND, F_FEED_SEND);
        return;
    }
}

void send_article() {
    suck_write_str(fs.t, fs.xhead);
    if (!ispostonly) {
        suck_write_s(fs.t, "\r\n");
        suck_write_str(fs.t, fs.xbody);
    }
    suck_write_s(fs.t, ".\r\n");
    await_reply(F_FEED_SEND2, F_FEED_SEND2);
}

void confirm_unless_success_only(bool first_only) {
    if (config_true(C_CONFIRM_SUCCESS)) return;
    if (first_only && !feed_firsttime()) return;
    tell_user(str_s(fs.xhead), str_s(fs.xbody), fs.nntp_status);
}

void st_feed_send() {
    int want = feed_posting() ? 340 : 335;
    if (code() == 435) {
        feed_stats_dup();
        outmsg("suck: Message rejected, duplicate? check your EXCLUDE setting {%s} %.100s\n",
               mid.c_str(), status_line());
        confirm_unless_success_only(false);
        go_on(F_FEED_NEXT);
    } else if (code() == 437) {
        feed_stats(0);
        outmsg("suck: Message rejected, upstream site didn't want it {%s} %.100s\n", mid.c_str(),
               status_line());
        confirm_unless_success_only(false);
        go_on(F_FEED_NEXT);
    } else if (code() == want) {
        send_article();
    } else {
        feed_stats(0);
        outmsg("suck: feedee not accepting posts {%s} (%s)\n", status_line(), fs.gname);
        feed_reque(0);
        confirm_unless_success_only(true);
        go_on(F_FEED_CLOSE);
    }
}

void st_feed_send2() {
    int want = feed_posting() ? 240 : 235;
    bool retry441 = config_true(C_RETRY_441);
    if (code() == 436 || (code() == 441 && retry441)) {
        if (code() == 441) imsg("Because retry_441 true is set will retry (%s)\n", status_line());
        feed_reque(1);
        outmsg("reque: {%s} {%s} {%s} remote err: %s\n", mid.c_str(), from.c_str(), subj.c_str(),
               status_line());
        confirm_unless_success_only(true);
        feed_stats(0);
    } else {
        if (code() == 441)
            imsg("Because retry_441 true is NOT set will not retry this post (%s)\n",
                 status_line());
        bool ok = code() == want;
        if (ok) {
            feed_stats(1);
            outmsg("ok: {%s} {%s} {%s} %s\n", mid.c_str(), from.c_str(), subj.c_str(), fs.gname);
            fs.nntp_status[strcspn(fs.nntp_status, "\r\n")] = 0;
            ncat(fs.nntp_status, " Success!!!", sizeof fs.nntp_status);
            tell_user(str_s(fs.xhead), str_s(fs.xbody), fs.nntp_status);
        } else {
            feed_stats(0);
            outmsg("reject: {%s} {%s} {%s} remote err: %s\n", mid.c_str(), from.c_str(),
                   subj.c_str(), status_line());
            confirm_unless_success_only(false);
        }
        feed_delete();
    }
    str_clearbig(fs.xbody);
    go_on(F_FEED_NEXT);
}

void st_feed_close() {
    imsg("suck: Feed Close \n");
    feed_end();
    client_close(1);
    fs.state = F_IDLE;
}

// ---- SMTP job ---------------------------------------------------------------------

void st_mail_open() {
    if (fs.isopen) client_close(1);
    if (!*fs.gname) {
        fs.state = F_IDLE;
        return;
    }
    // A feed named exactly like the site gives its destination, else port 25.
    std::string named = feed_toname(fs.gname);
    std::string dest = named != fs.gname ? named : std::string(fs.gname) + ":25";
    done_helo = 0;
    if (!open_job(dest.c_str(), "suck: MAIL: Could not connect to %s \n")) return;
    await_reply(F_MAIL_NEXT, F_IDLE);
}

void st_mail_next() {
    for (;;) {
        if (!feed_next(&gg, &gnum)) {
            go_on(F_MAIL_CLOSE);
            return;
        }
        imsg("suck: Feed Mailing local item %d:%d\n", gg, gnum);
        String post = post_getlocal(gnum);
        if (!post) {
            outmsg("suck: Mail item gone? %d:%d \n", gg, gnum);
            continue;
        }
        str_copy(fs.xhead, post);
        break;
    }
    if (done_helo) {
        go_on(F_MAIL_FROM);
        return;
    }
    write_line("HELO %s\r\n", config_get(C_MYNAME));
    await_reply(F_MAIL_FROM, F_MAIL_NEXT);
    done_helo = 1;
}

void st_mail_from() {
    toi = 0;
    const char *bounce = config_get(C_MAIL_BOUNCE);
    std::string sender = *bounce ? bounce : get_ahead(fs.xhead, "From:");
    write_line("MAIL FROM:%s\r\n", email_fix(sender.c_str()));
    await_reply(F_MAIL_RCPT, F_MAIL_NEXT);
}

void st_mail_rcpt() {
    std::string to = field(fs.xhead, "To:", 100);
    std::string rcpt = email_fixn(toi, to.c_str());
    if (rcpt.empty()) {
        go_on(F_MAIL_DATA);
        return;
    }
    imsg("Sending email to %s\n", rcpt.c_str());
    write_line("RCPT TO:%s\r\n", rcpt.c_str());
    toi++;
    await_reply(F_MAIL_RCPT, F_MAIL_NEXT);
}

void st_mail_data() {
    suck_write_s(fs.t, "DATA\r\n");
    await_reply(F_MAIL_SEND, F_MAIL_NEXT);
}

void st_mail_send() {
    suck_write_str(fs.t, fs.xhead);
    suck_write_s(fs.t, ".\r\n");
    await_reply(F_MAIL_SEND2, F_MAIL_NEXT);
}

void st_mail_send2() {
    outmsg("Email sent ok to {%s} \n", field(fs.xhead, "To:", 200).c_str());
    feed_stats(1);
    tell_user(str_s(fs.xhead), nullptr, fs.nntp_status);
    feed_delete();
    go_on(F_MAIL_NEXT);
}

void st_mail_close() {
    imsg("suck: mail: Closing mail connection\n");
    feed_end();
    if (fs.isopen) suck_write_s(fs.t, "QUIT\r\n");
    client_close(0);
    fs.state = F_IDLE;
}

typedef void (*StateFn)();
const StateFn kJobStates[] = {st_feed,          st_feed_open,  st_feed_authuser, st_feed_authuser2,
                              st_feed_authpass, st_feed_mode,  st_feed_next,     st_feed_send,
                              st_feed_send2,    st_feed_close, st_mail_open,     st_mail_next,
                              st_mail_from,     st_mail_rcpt,  st_mail_data,     st_mail_send,
                              st_mail_send2,    st_mail_close};
static_assert(sizeof kJobStates / sizeof kJobStates[0] == F_MAIL_CLOSE - F_FEED + 1,
              "one per state");

}  // namespace

void xmit_state(int state) {
    if (state >= F_FEED && state <= F_MAIL_CLOSE) kJobStates[state - F_FEED]();
}

int suck_dofeed(const char *site) {
    if (!feed_start(site)) return 0;
    fs.state = F_FEED;
    return 1;
}

int suck_domail(const char *site) {
    if (!feed_start(site)) return 0;
    fs.state = F_MAIL_OPEN;
    return 1;
}

const char *email_fixn(int n, const char *text) {
    static char buf[kFetchText];
    char copy[kFetchText];
    ncpy(copy, text ? text : "", sizeof copy - 1);
    char *save = nullptr;
    int i = 0;
    for (char *w = strtok_r(copy, ", \t\r\n", &save); w; w = strtok_r(nullptr, ", \t\r\n", &save)) {
        if (!strchr(w, '@')) continue;
        if (i++ == n) {
            ncpy(buf, email_fix(w), sizeof buf - 1);
            return buf;
        }
    }
    buf[0] = 0;
    return buf;
}
