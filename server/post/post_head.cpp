// post_head.cpp: the header a local post is stored and sent with. Walks the
// posted header, refuses obsolete and repeated headers, drops the lines the
// server owns or the site strips, and appends the server's own lines; also
// the body line count (used for Lines here and by the acceptance pipeline)
// and the hiding of user names in X-Authenticated-User.
//
// The walk works on a copy of the posted header, so that the growing new
// header can never move the bytes it reads; only the "Message-ID" spelling
// fix is written back into the article, by offset.
// The state of the post (channel, user, hosts, moderation, approval,
// distribution, body lines) is the one post_article set up (post_int.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/proc/proc.h"
#include "server/feed/feed.h"
#include "server/post/post.h"
#include "server/post/post_int.h"

namespace {
constexpr int kAddressText = 600;  // fixed: email_fix's text and answer (599 characters)
enum HeadFlag { HOTHER, HADD, HREP, HREQ, HOBS, HSTRIP };
enum HeadRow { HPATH, HNNTP, HMID, HDATE, HLINES, HORG, HDIST };

struct HeadRule {
    const char *name;  // with its colon
    int flag;
};
// Row order is fixed: it is the order of the "Required header missing" test.
HeadRule head[] = {
    {"Path:", HADD},           {"NNTP-Posting-Host:", HREP}, {"Message-ID:", HADD},
    {"Date:", HADD},           {"Lines:", HADD},             {"Organization:", HADD},
    {"Distribution:", HADD},   {"Posting-Version:", HOBS},   {"Relay-Version:", HOBS},
    {"Posted:", HOBS},         {"Received:", HOBS},          {"Date-Received:", HOBS},
    {"From:", HREQ},           {"Newsgroups:", HREQ},        {"Subject:", HREQ},
};
constexpr int kRows = sizeof head / sizeof head[0];
constexpr int kFirstChecked = HLINES;  // rows tested for HREQ after the walk

int hset[30];          // rows seen in this post
String newhead;        // the new header, reused by every call

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-_.";
constexpr int kAlpha = 39;           // fixed: characters of the hiding alphabet
constexpr char kOutside = '_';       // what a character outside it becomes
static_assert(sizeof kAlphabet - 1 == kAlpha, "39 characters");

bool has_user() { return post_state().cur_user[0] != 0; }

// 1 when the line begins with the name, case ignored.
bool begins(std::string_view line, const char *name) {
    size_t n = strlen(name);
    return line.size() >= n && strncmpnc(line.data(), name, static_cast<int>(n)) == 0;
}

// The header name of a line (text before its colon), at most 99 characters.
std::string line_name(std::string_view line) {
    size_t c = line.find(':');
    std::string_view n = line.substr(0, c == std::string_view::npos ? line.size() : c);
    return std::string(n.substr(0, 99));
}

bool same_name(std::string_view line, const char *name) {
    return strcmpnc(line_name(line).c_str(), name) == 0;
}

void add_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void add_line(const char *fmt, ...) {
    char buf[kPostText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    str_addsn(newhead, buf);
    str_adds(newhead, "\r\n", 2);
}

String refuse(const char *why) {
    post_seterr(why);
    return nullptr;
}

// Step 2 of the walk: the table rows. Returns the refusal text or null.
const char *table_row(std::string_view line, bool *drop) {
    for (int i = 0; i < kRows; i++) {
        if (!begins(line, head[i].name)) continue;
        if (head[i].flag == HOBS) return "cannot post, obsolete headers found";
        if (hset[i]) return "cannot post, duplicate header";
        hset[i] = 1;
        if (head[i].flag == HREP) *drop = true;
        if (i == HORG && config_true(C_ORG_REPLACE)) {
            *drop = true;
            hset[i] = 0;
        }
        return nullptr;
    }
    return nullptr;
}

bool in_strip_list(std::string_view line) {
    const char *list = config_get(C_POST_STRIP);
    if (!*list) return false;
    std::string copy(list);
    std::string name = line_name(line);
    for (char *w = strtok(copy.data(), " \t:,"); w; w = strtok(nullptr, " \t:,"))
        if (strcmpnc(w, name.c_str()) == 0) {
            dmsg("post: post_strip removing (%s)\n", name.c_str());
            return true;
        }
    return false;
}

// Steps 3 and 4 of the walk: the lines the site's settings drop.
bool settings_drop(std::string_view line, bool dropped) {
    const PostState &ps = post_state();
    bool drop = dropped || in_strip_list(line);
    if (same_name(line, "X-Authenticated-User") && (has_user() || config_true(C_STRIP_AUTH)))
        drop = true;
    if (same_name(line, "From") && !ps.xismod && has_user() && config_true(C_POST_FROM_ADDUSER))
        drop = true;
    if (same_name(line, "Date") && config_true(C_POST_FORCE_DATE)) drop = true;
    if (*config_get(C_POST_FROM) &&
        (same_name(line, "From") || same_name(line, "Reply-to") || same_name(line, "Sender")))
        drop = true;
    if (same_name(line, "Path") && config_true(C_STRIP_PATH)) drop = true;
    if (!ps.isxslave && same_name(line, "X-Trace")) {
        if (!drop) imsg("Removing X-Trace header which should not be on post\n");
        drop = true;
    }
    // A local poster never supplies the login: the server writes its own.
    if (!ps.isxslave && same_name(line, "X-Authenticated-User")) {
        if (!drop) imsg("Removing X-Authenticated-User header, strip_auth_posts \n");
        drop = true;
    }
    return drop;
}

// The walk over the posted header (copy hdr, starting at offset 0 of the
// article). Returns the refusal text or null.
const char *walk(String article, std::string &hdr) {
    bool run = false;  // inside the continuation lines of a dropped line
    size_t pos = 0;
    while (pos < hdr.size()) {
        size_t lf = hdr.find('\n', pos);
        size_t end = lf == std::string::npos ? hdr.size() : lf + 1;
        std::string_view line(hdr.data() + pos, end - pos);
        if (line.size() >= 2 && line[0] == '\r' && line[1] == '\n') break;  // end of header
        if (begins(line, "message-id") && memcmp(line.data(), "Message-ID", 10) != 0) {
            memcpy(hdr.data() + pos, "Message-ID", 10);
            memcpy(str_s(article) + pos, "Message-ID", 10);
        }
        bool cont = line[0] == ' ' || line[0] == '\t';
        if (!cont) run = false;
        bool drop = false;
        if (!cont)
            if (const char *why = table_row(line, &drop)) return why;
        if (!cont) drop = settings_drop(line, drop);
        if (line.size() < 2 || line[line.size() - 2] != '\r' || line[line.size() - 1] != '\n')
            return "cannot post, no body found";
        if (!cont && !drop && config_true(C_FIX_RE) && begins(line, "Subject: ")) {
            std::string rest(line.substr(9));
            add_line("Subject: %.200s", fix_subj_odp(rest.c_str()));
        } else if (drop) {
            imsg("Removing line from header %.20s\n", std::string(line.substr(0, 20)).c_str());
            run = true;
        } else if (!run) {
            str_adds(newhead, line.data(), static_cast<int>(line.size()));
        }
        pos = end;
    }
    return nullptr;
}

bool hides_host() {
    return config_true(C_STRIP_POSTING_HOST) || (config_true(C_STRIP_POSTING_HOST_AUTH) && has_user());
}
bool shows_original() {
    return !config_true(C_POST_NO_ORIGINAL_HOST) && !config_true(C_ANON_POSTING_HOST);
}

void add_path() {
    if (post_state().ispostonly && !config_true(C_POSTONLY_IHAVE)) return;
    bool set = *config_get(C_PATH_POST) != 0;
    if (!config_true(C_STRIP_PATH)) {
        if (hset[HPATH]) return;
        if (set) add_line("Path: %s", get_path_post());
        else add_line("Path: ");
    } else if (set) {
        add_line("Path: %s", get_path_post());
    }
}

void add_hosts() {
    const PostState &ps = post_state();
    if (!ps.isxslave) {
        if (hset[HNNTP])
            emsg("Posting host already set, this user may be attempting a spam or other...,%s\n",
                 ps.nntp_host);
        if (config_true(C_ANON_POSTING_HOST)) add_line("NNTP-Posting-Host: %s", dom_ini_get(C_MYNAME));
        else if (!hides_host()) add_line("NNTP-Posting-Host: %s", ps.nntp_host);
    }
    if ((feed_thisposting() || config_true(C_NNTP_XPOSTING)) && shows_original())
        add_line("X-Original-NNTP-Posting-Host: %s", ps.nntp_host);
}

void add_identity() {
    PostState &ps = post_state();
    if (!hset[HMID]) {
        ncpy(ps.this_mid, lib_messageid(), kPostText - 1);
        add_line("Message-ID: %s", ps.this_mid);
    }
    if (*config_get(C_POST_FROM)) add_line("From: %s", config_get(C_POST_FROM));
    if (!ps.xismod && has_user() && config_true(C_POST_FROM_ADDUSER))
        add_line("From: \"%s\" %s", ps.cur_user, ps.cur_email);
    if (!hset[HDATE] || config_true(C_POST_FORCE_DATE)) add_line("Date: %s", lib_strdate());
}

void add_trace() {
    const PostState &ps = post_state();
    if (ps.isxslave || hides_host() || config_true(C_POST_NOTRACE)) return;
    const char *who = config_true(C_XTRACE_IPNAME) ? ps.nntp_host : ps.nntp_hostipnum;
    std::string date = lib_strdate();
    add_line("X-Trace: %s %d %s (%s)", lib_hostnamex(), static_cast<int>(lib_gmtime()), who,
             date.c_str());
    if (feed_thisposting() && shows_original())
        add_line("X-Original-Trace: %s, %s", date.c_str(), ps.nntp_host);
}

void add_site_lines() {
    const PostState &ps = post_state();
    if (ps.add_approved[0]) str_addsn(newhead, ps.add_approved);
    if (!hset[HDIST] && ps.newdist[0]) add_line("Distribution: %s", ps.newdist);
    const char *org = dom_ini_get(C_ORG);
    if (!hset[HORG] && *org) add_line("Organization: %s", org);
    if (!hset[HLINES]) add_line("Lines: %d", ps.nlines);
    if (config_true(C_PIDENT)) add_line("XPident: %s", chan_getid(ps.pchan));
    if (!config_true(C_STRIP_AUTH) && has_user())
        add_line("X-Authenticated-User: %s", hide_user(strip_domain(ps.cur_user)));
    if (ps.isxslave) return;
    static const int keys[] = {C_POST_ADDHEAD1, C_POST_ADDHEAD2, C_POST_ADDHEAD3, C_POST_ADDHEAD4,
                               C_POST_ADDHEAD5};
    for (int key : keys)
        if (*dom_ini_get(key)) add_line("%s", dom_ini_get(key));
}

// The per-position shift of the hiding scramble: a linear congruential
// sequence seeded by the key, so the same key always gives the same text.
int shift_at(unsigned key, int i) {
    unsigned s = key;
    for (int k = 0; k <= i; k++) s = s * 1103515245u + 12345u;
    return static_cast<int>((s >> 16) % kAlpha);
}

unsigned hide_key() { return static_cast<unsigned>(post_setting_int(C_HIDE_KEY)); }

int alpha_index(char c) {
    const char *p = strchr(kAlphabet, c);
    return p && c ? static_cast<int>(p - kAlphabet) : -1;
}
}  // namespace

void post_head_keep_host(int on) { head[HNNTP].flag = on ? HADD : HREP; }

String post_replace(String article) {
    if (!newhead) newhead = str_new();
    str_setlen(newhead, 0);
    memset(hset, 0, sizeof hset);
    std::string hdr(str_s(article), static_cast<size_t>(str_len(article)));
    if (const char *why = walk(article, hdr)) return refuse(why);
    add_path();
    add_hosts();
    add_identity();
    add_trace();
    add_site_lines();
    str_adds(newhead, "\r\n", 2);
    for (int i = kFirstChecked; i < kRows; i++) {
        if (head[i].flag != HREQ || hset[i]) continue;
        char why[200];
        lprintf(why, sizeof why, "Required header missing {%s}", head[i].name);
        return refuse(why);
    }
    return newhead;
}

const char *hide_user(const char *user) {
    static char out[kPostText];
    unsigned key = hide_key();
    if (!key) return ncpy(out, user, kPostText - 1);
    char *p = out;
    *p++ = '$';
    *p++ = '$';
    for (int i = 0; user[i] && p < out + kPostText - 1; i++) {
        char c = user[i] >= 'A' && user[i] <= 'Z' ? static_cast<char>(user[i] - 'A' + 'a') : user[i];
        int x = alpha_index(c);
        if (x < 0) x = alpha_index(kOutside);
        *p++ = kAlphabet[(x + shift_at(key, i)) % kAlpha];
    }
    *p = 0;
    return out;
}

const char *unhide_user(const char *text) {
    static char out[kPostText];
    unsigned key = hide_key();
    if (!key || strncmp(text, "$$", 2) != 0) return ncpy(out, text, kPostText - 1);
    char *p = out;
    for (int i = 0; text[i + 2] && p < out + kPostText - 1; i++) {
        int x = alpha_index(text[i + 2]);
        if (x < 0) x = alpha_index(kOutside);
        *p++ = kAlphabet[(x - shift_at(key, i) + kAlpha) % kAlpha];
    }
    *p = 0;
    return out;
}

const char *get_path_post() {
    static char buf[kPostText + 20];
    ncpy(buf, config_get(C_PATH_POST), kPostText - 1);
    if (strchr(buf, '!') || strstr(buf, "not-for-mail") || !strchr(buf, '.')) return buf;
    strcat(buf, "!not-for-mail");
    return buf;
}

const char *fix_subj_odp(const char *subject) {
    static char buf[202];
    ncpy(buf, subject, 200);
    buf[strcspn(buf, "\n")] = 0;
    buf[strcspn(buf, "\r")] = 0;
    char *at = mystrstrnc(buf, "odp:");
    if (at) {
        at[0] = 'R';
        at[1] = 'e';
        at[2] = ':';
        memmove(at + 3, at + 4, strlen(at + 4) + 1);
    }
    return buf;
}

const char *email_fix(const char *text) {
    static char buf[kAddressText];
    char copy[kAddressText];
    ncpy(copy, text ? text : "", sizeof copy - 1);
    char *save = nullptr;
    for (char *w = strtok_r(copy, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save)) {
        if (w[0] == '<') {
            ncpy(buf, w, sizeof buf - 1);
            return buf;
        }
        if (strchr(w, '@')) {
            snprintf(buf, sizeof buf, "<%s>", w);
            return buf;
        }
    }
    snprintf(buf, sizeof buf, "<>");
    return buf;
}
