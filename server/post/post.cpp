// post.cpp: the checks and the routing of one local post (post_article),
// in a fixed order: ident, post filter, post log, signature texts, poster
// identity, spammers, the Newsgroups list, the first header line, posting
// rights, group existence and moderation, approval, control verbs,
// distribution, quoted text, header rewrite, post record, route.
//
// Every refusal is one reply line on the posting channel (with the slave's
// prefix for a forwarded post) and one rejection in the accept and reject
// log (msg_reject, which also sets post_err through post_seterr); no refusal
// keeps state. Silent refusals (spammers, spam marks) answer 240 so that the
// poster cannot tell, and are logged as errors.
// A post forwarded by a slave skips the checks the slave already made
// (filter, logs, texts, spammers, rights) and keeps the slave's
// NNTP-Posting-Host. Files named after a posted group (post.<group>) are
// opened only once the group is known and its name is a legal group name.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/str.h"
#include "lib/vopal.h"
#include "lib/words.h"
#include "server/chan/chan.h"
#include "server/coord/coord.h"
#include "server/ctl/ctl.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hdr/hdrcache.h"
#include "server/hist/hist.h"
#include "server/overview/item.h"
#include "server/intake/pipe.h"
#include "server/auth/auth.h"
#include "server/post/post.h"
#include "server/post/post_int.h"
#include "server/rules/rules.h"
#include "server/proc/proc.h"
#include "server/pset/slave.h"
#include "server/fetch/suck.h"

namespace {
constexpr int kErr = 200;            // fixed: post_err buffer; 100 characters kept
constexpr int kMaxWords = 200;       // Newsgroups words looked at
constexpr int kMaxGroups = 100;      // groups one post may name
constexpr int kMaxGroupName = 150;   // characters of one group name
constexpr int kGroupsText = 10000;   // Newsgroups value read (as the pipeline reads it)
constexpr int kPiece = 589;          // characters per line read from a text file
constexpr int kQuotedMin = 35;       // body lines below which quoting is not tested
constexpr int kFilterSeconds = 30;   // longest run of the post filter
constexpr long long kPostLogMax = 100000000;  // post.log size without POST_LOG_SIZE

char post_err[kErr] = "posting failed, sorry";
int nsilent;
PostState ps;

// What one post carries from step to step.
struct Post {
    char groups_text[kGroupsText];  // Newsgroups value, lower case, split in place
    char *words[kMaxWords + 5];
    int n = 0;                      // groups named
    char control[kPostText];        // Control (or "cmsg " Subject), lower case
    char control_raw[kPostText];    // the same in its received case
    int moderated = 0;              // still to be sent to the moderator
    int force_upstream = 0;         // goes upstream even without a matching posting feed
};

void reply(int ch, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(int ch, const char *fmt, ...) {
    char line[kPostText];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line - 2, fmt, ap);  // room for the CR LF however long
    va_end(ap);
    strcat(line, "\r\n");
    chan_write_slave(ch, line);
}

// A refusal whose reply (without its code) is also the logged reason.
int refuse(int ch, const char *text) {
    reply(ch, "%s", text);
    msg_reject("%s", text + (strlen(text) > 4 ? 4 : 0));
    return 0;
}

const char *header(String article, const char *name, int max) {
    static char buf[kPostText];
    return ncpy(buf, get_ahead(article, name), max < kPostText - 1 ? max : kPostText - 1);
}

bool contains(const char *text, const char *word) { return strstr(text, word) != nullptr; }

// Each line of a text file, in pieces of at most 589 characters, without
// its line end, with a leading dot doubled as the article holds it.
template <class F> bool each_line(const char *path, F fn) {
    FILE *f = fopen(path, "re");
    if (!f) return false;
    char buf[kPiece + 1], line[kPiece + 3];
    while (fgets(buf, sizeof buf, f)) {
        buf[strcspn(buf, "\n")] = 0;
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\r') buf[n - 1] = 0;
        lprintf(line, sizeof line, "%s%s", buf[0] == '.' ? "." : "", buf);
        fn(line);
    }
    fclose(f);
    return true;
}

void add_text_line(String s, const char *line) {
    str_addsn(s, line);
    str_adds(s, "\r\n", 2);
}

// ---- Steps 1 to 4: start, filter, post log, signature texts ------------------------

void begin(int ch, String article, const char *prefix) {
    id_check(ch);
    ps.this_mid[0] = 0;
    ps.ispostonly = config_true(C_POSTONLY);
    ps.isxslave = prefix && *prefix;
    ncpy(ps.xtoslave, prefix ? prefix : "", kPostText - 1);
    ps.add_approved[0] = ps.newdist[0] = 0;
    ps.xismod = 0;
    imsg("Local post %d bytes\n", str_len(article));
}

void log_post(String article) {
    if (!config_true(C_POST_LOG)) return;
    std::string name = file_log("post.log");
    const char *path = name.c_str();
    FILE *f = fopen(path, "abe");
    if (!f) {
        imsg("Couldn't append to post.log\n");
    } else {
        fputs("---VOPAL Posted Article Begins---\r\n", f);
        fwrite(str_s(article), 1, static_cast<size_t>(str_len(article)), f);
        fclose(f);
    }
    long long size = lib_length_file(path);
    long long limit = post_setting_int(C_POST_LOG_SIZE);
    if (limit > 0 && size >= limit) emsg_rotate_file(path);
    else if (limit <= 0 && size > kPostLogMax) {
        if (config_true(C_LOG_ONEFILE)) unlink(path);
        else emsg_rotate_file(path);
    }
}

// The signature file: post.<first group> (with POST_ADD_GROUP, for a known
// group with a legal name), else the POST_ADD file.
std::string signature_file(String article) {
    if (config_true(C_POST_ADD_GROUP)) {
        char first[kPostText];
        ncpy(first, get_ahead(article, "Newsgroups:"), 200);
        strlwr(first);
        first[strcspn(first, ",")] = 0;
        str_trimtabs(first);
        if (group_nameok(first) && group_find(first) >= 0) {
            char name[kPostText];
            lprintf(name, sizeof name, "post.%.200s", first);
            std::string path = file_config(name);
            if (lib_exists(path.c_str())) return path;
        }
    }
    return post_addfile();
}

void add_signature(String article) {
    if (post_add_block(chan_getuser(ps.pchan))) return;
    std::string path = signature_file(article);
    const char *s = str_s(article);
    bool has_sep = strstr(s, "\n-- ") || strstr(s, "\n--\r") || strstr(s, "\n--\n");
    each_line(path.c_str(), [&](const char *line) {
        if (has_sep && strncmp(line, "-- ", 3) == 0) return;
        add_text_line(article, line);
    });
}

// post.pre goes between the header and the body. Article lines are copied
// whole: cutting them would store the post damaged.
void add_pre(String article) {
    const char *path = file_config("post.pre");
    if (!lib_exists(path)) return;
    int body = post_body_start(article);
    if (body < 0) return;
    String out = str_new();
    str_adds(out, str_s(article), body);
    each_line(path, [&](const char *line) { add_text_line(out, line); });
    str_add_rest(out, article, body);
    str_copy(article, out);
    str_free(out);
}

// ---- Steps 5 to 9: identity, spammers, the group list, first line, rights -----------

void identify(int ch, String article, Post *p) {
    ncpy(ps.nntp_host, chan_getipname(ch), kPostText - 1);
    ncpy(ps.nntp_hostipnum, chan_getipnum(ch), kPostText - 1);
    if (!strchr(ps.nntp_host, '.') || config_true(C_POSTING_HOST_NUMBER))
        ncpy(ps.nntp_host, ps.nntp_hostipnum, kPostText - 1);
    msg_from(ps.nntp_host);
    post_seterr("posting failed, sorry");
    ncpy(p->groups_text, get_ahead(article, "Newsgroups:"), kGroupsText - 1);
    strlwr(p->groups_text);
    ncpy(ps.cur_user, chan_getuser(ch), kPostText - 1);
    ncpy(ps.cur_email, email_fix(header(article, "From:", kPostText - 1)), kPostText - 1);
}

int spammer(int ch) {
    if (!ps.cur_user[0] || !user_isspammer(strip_domain(ps.cur_user))) return 0;
    const char *path = file_config("spammers.dat");
    emsg("User (%s) found in %s, silently rejecting post\n", ps.cur_user, path);
    msg_reject("User (%s) found in %s, silently rejecting post", ps.cur_user, path);
    reply(ch, "240 article posted ok");
    return 1;
}

int split_groups(int ch, Post *p) {
    p->n = token_split(p->groups_text, p->words, ", \t\n", kMaxWords + 5);
    if (p->n > kMaxGroups) {
        emsg("post: Posting failed, too many newsgroups %d\n", p->n);
        return refuse(ch, "441 limit of 100 news groups in one article");
    }
    for (int i = 0; i < p->n; i++) {
        if (!p->words[i]) {
            emsg("post: Posting failed, NULL news group, please report internal bug %d\n", i);
            return refuse(ch, "441 Internal bug related to news group list");
        }
        int len = static_cast<int>(strlen(p->words[i]));
        if (len > kMaxGroupName) {
            emsg("post: Posting failed, News group name too long %d bytes\n", len);
            return refuse(ch, "441 News group name too long");
        }
    }
    return 1;
}

int first_header_ok(int ch, String article) {
    char first[81];
    ncpy(first, str_s(article), 80);
    char *blank = strchr(first, ' ');
    char *colon = strchr(first, ':');
    if (!blank || !colon || blank > colon) return 1;
    emsg("post: Posting failed, Space in header\n");
    return refuse(ch, "441 Space in first header");
}

int rights_ok(int ch, Post *p) {
    for (int i = 0; i < p->n; i++) {
        const char *g = p->words[i];
        if (i == 0) msg_group(g);
        if (!chan_canpostgrp(ch, g)) {
            char text[kPostText];
            if (config_true(C_POST_PROT_PINE) && ps.cur_user[0])
                lprintf(text, sizeof text, "440 you do not have posting access to {%s}", g);
            else if (*config_get(C_POST_PROT_MSG))
                lprintf(text, sizeof text, "480 %s {%s}", config_get(C_POST_PROT_MSG), g);
            else
                lprintf(text, sizeof text, "480 you do not have posting access to {%s}", g);
            return refuse(ch, text);
        }
        if (hdr_matchgroup(g)) ps.ispostonly = p->force_upstream = 1;
    }
    return 1;
}

// ---- Steps 10 to 14: control text, groups, approval, control verbs --------------------

void read_control(String article, Post *p) {
    ncpy(p->control, get_ahead(article, "Control:"), kPostText - 1);
    const char *subject = get_ahead(article, "Subject:");
    if (!p->control[0] && strncmp(subject, "cmsg ", 5) == 0) ncpy(p->control, subject + 5, 500);
    ncpy(p->control_raw, p->control, kPostText - 1);
    strlwr(p->control);
}

int groups_exist(int ch, Post *p) {
    int moderated = 0;
    for (int i = 0; i < p->n; i++) {
        int g = group_find(p->words[i]);
        if (g < 0) {
            if (config_true(C_POST_NONGROUPS)) continue;
            if (config_true(C_POST_NEWGROUP) && contains(p->control, "newgroup")) continue;
            emsg("post: Cannot crosspost to nonexistent group %s set post_nongroups true to enable\n",
                 p->words[i]);
            char text[kPostText];
            lprintf(text, sizeof text,
                    "441 cannot crosspost to nonexistent group (%s) see vopal.log for details",
                    p->words[i]);
            return refuse(ch, text);
        }
        if (group_ismod(g)) {
            moderated = 1;
            ps.modgrp = g;
        }
    }
    ps.xismod = p->moderated = moderated;
    dmsg("post: Moderated flag is %d\n", moderated);
    feed_posttest(p->words, p->n);
    return 1;
}

// The bare address of a mail address text, lower case (fix_address).
std::string bare_address(const char *text, int max) {
    char buf[kPostText];
    ncpy(buf, text, max < kPostText - 1 ? max : kPostText - 1);
    strlwr(buf);
    return fix_address(buf);
}

// The login of the post's reader: the channel's for a local post; for a
// post a slave forwarded, the one the slave wrote (its rewrite drops any a
// reader supplied), in the hidden form the header holds.
std::string login_user(String article) {
    if (!ps.isxslave) return ps.cur_user;
    return unhide_user(get_ahead(article, "X-Authenticated-User:"));
}

// APPROVE_AUTHORIZED: the logged-in user is the group's moderator. A channel
// without a login never matches, even when the moderator address is empty.
void approve_authorized(String article, Post *p, int *unauthorized) {
    const char *configured = post_mod_recipient(ps.modgrp);
    std::string login = login_user(article);
    std::string user = bare_address(lib_strip_domain(login.c_str()), 100);
    std::string mod = lib_strip_domain(bare_address(configured, 500).c_str());
    if (!login.empty() && user == mod) {
        imsg("Adding approved header for post from local authorized moderator %s\n", configured);
        // A forwarded post got its Approved line from the slave already.
        if (!ps.isxslave) lprintf(ps.add_approved, kPostText, "Approved: %.580s\r\n", configured);
        p->moderated = 0;
    } else {
        imsg("Unauthorized post (%s)!=(%s) sending to moderator \n", user.c_str(), mod.c_str());
        *unauthorized = 1;
    }
}

void approve(String article, Post *p) {
    if (!p->moderated) return;
    int unauthorized = 0;
    if (config_true(C_APPROVE_AUTHORIZED)) approve_authorized(article, p, &unauthorized);
    if (!ps.ispostonly && !unauthorized && strlen(get_ahead(article, "Approved:")) > 3)
        p->moderated = 0;
    if (!p->moderated || !config_true(C_APPROVED_AUTO)) return;
    std::string mod = bare_address(post_mod_recipient(ps.modgrp), 500);
    std::string from = bare_address(get_ahead(article, "From:"), kPostText - 1);
    if (mod == from) {
        imsg("Adding approved header for post from local moderator %s\n", mod.c_str());
        lprintf(ps.add_approved, kPostText, "Approved: %.580s\r\n", mod.c_str());
        p->moderated = 0;
    } else {
        imsg("Post to moderated group from (%s) moderator (%s) \n", from.c_str(), mod.c_str());
    }
}

int blocked(int ch, const char *verb) {
    emsg("post: Blocked local control message (%s) to enable add to vopal.conf post_%s true\n", verb,
         verb);
    char text[kPostText];
    lprintf(text, sizeof text,
            "441 sorry control (%s) not enabled, ask news manager to enable, see vopal.log for "
            "instructions",
            verb);
    return refuse(ch, text);
}

// The head of the article whose message-id the text holds (from its first
// "<" to the next ">"), with the log line of a cancel that finds none; null
// when there is none. The head stays the store's.
String target_head(const char *text) {
    const char *lt = strchr(text, '<');
    const char *gt = lt ? strchr(lt, '>') : nullptr;
    if (!gt) return nullptr;
    char mid[kPostText];
    int len = static_cast<int>(gt - lt + 1);
    ncpy(mid, lt, len < kPostText - 1 ? len : kPostText - 1);
    int g = -1, num = 0;
    if (!hist_find(mid, &g, &num)) {
        imsg("cancel: no such message so can't match sender %.100s\n", mid);
        return nullptr;
    }
    String head = item_head(g, num);
    if (!head) imsg("cancel: no such message body so can't match sender %.100s\n", mid);
    return head;
}

// Whether the article the text names was posted under the login: 1 it was,
// 0 under another one or not found, -1 it carries no login (posted without
// one, or under STRIP_AUTH).
int same_login(const char *target, const std::string &login) {
    String head = target_head(target);
    if (!head) return 0;
    std::string theirs = get_ahead(head, "X-Authenticated-User:");
    if (theirs.empty()) return -1;
    if (theirs != login) {
        imsg("cancel: Login didn't match (%s) (%s)\n", theirs.c_str(), login.c_str());
        return 0;
    }
    imsg("cancel: Login matched (%s)\n", login.c_str());
    return 1;
}

// The poster's login as the header rewrite writes it into an article, so
// that it compares with the login an earlier post of the same user carries;
// "" without a login.
std::string login_as_written(String article) {
    if (ps.isxslave) return get_ahead(article, "X-Authenticated-User:");
    return ps.cur_user[0] ? hide_user(strip_domain(ps.cur_user)) : "";
}

// The reader may own the article the text names (a cancel's Control value
// or a Supersedes value): a logged-in reader, one posted under the same
// login; a reader without a login (and a logged-in one for an article that
// carries no login), one from the same host with the same Sender or From.
// For a local post the host is the channel's: a posted NNTP-Posting-Host
// would let anyone claim any host.
bool may_own(String article, const char *target, const std::string &login) {
    if (!login.empty()) {
        int same = same_login(target, login);
        if (same >= 0) return same == 1;
    }
    ncpy(ps.cur_sender, email_fix(header(article, "Sender:", kPostText - 1)), kPostText - 1);
    char host[kPostText];
    const char *posted = ps.isxslave ? get_ahead(article, "NNTP-Posting-Host:") : "";
    ncpy(host, *posted ? posted : ps.nntp_host, 100);
    return post_is_sender(target, ps.cur_email, ps.cur_sender, host);
}

// POST_CANCEL_OWNER: a reader's cancel or Supersedes is carried out only for
// an article that reader may own, with or without a login.
int owner_ok(int ch, String article, const char *target, const char *verb, const char *verbs) {
    std::string login = login_as_written(article);
    if (!may_own(article, target, login)) {
        emsg("post: Blocked local %s message because user not authorized and not sender, "
             "post_cancel_authorized is true\n",
             verb);
        char text[kPostText];
        lprintf(text, sizeof text,
                "441 sorry %s blocked, authentication required for %s or must be sender", verb,
                verbs);
        return refuse(ch, text);
    }
    if (login.empty())
        imsg("%s: user not logged in, but message sent by same person so cancelling\n", verb);
    return 1;
}

int cancel_ok(int ch, String article, Post *p) {
    int isauthed = ps.isxslave && *get_ahead(article, "X-Authenticated-User:");
    bool has_user = ps.cur_user[0] || isauthed;
    bool cancel = contains(p->control, "cancel");
    if (config_true(C_POST_CANCEL_OWNER) && !is_slave()) {
        imsg("cancel: isauthed %d user (%s)\n", isauthed, ps.cur_user);
        return !cancel || owner_ok(ch, article, p->control_raw, "cancel", "cancels");
    }
    if (config_true(C_POST_CANCEL_OWNER)) return 1;
    if (!config_true(C_POST_CANCEL) && cancel) return blocked(ch, "cancel");
    if (config_true(C_POST_CANCEL_AUTHORIZED) && !has_user && cancel) {
        emsg("post: Blocked local cancel message because user not authorized, "
             "post_cancel_authorized is true\n");
        return refuse(ch, "441 sorry cancel blocked, authentication required for cancels");
    }
    return 1;
}

// A Supersedes cancels the article it names, so it passes the owner test
// of cancels.
int supersedes_ok(int ch, String article) {
    std::string target = get_ahead(article, "Supersedes:");
    if (target.empty()) return 1;
    if (!config_true(C_POST_SUPERSEDES)) return blocked(ch, "supersedes");
    if (!config_true(C_POST_CANCEL_OWNER) || is_slave()) return 1;
    return owner_ok(ch, article, target.c_str(), "supersedes", "supersedes");
}

int control_ok(int ch, String article, Post *p) {
    if (!supersedes_ok(ch, article)) return 0;
    if (contains(p->control, "sendsys") && !config_true(C_POST_SENDSYS)) return blocked(ch, "sendsys");
    if (contains(p->control, "version") && !config_true(C_POST_VERSION)) return blocked(ch, "version");
    if (!cancel_ok(ch, article, p)) return 0;
    if (contains(p->control, "newgroup") && !config_true(C_POST_NEWGROUP))
        return blocked(ch, "newgroup");
    if (contains(p->control, "rmgroup") && !config_true(C_POST_RMGROUP)) return blocked(ch, "rmgroup");
    return 1;
}

// ---- Steps 15 to 18: distribution, quoting, rewrite, post record ------------------------

void choose_distribution(Post *p) {
    ps.newdist[0] = 0;
    if (!lib_exists(file_config("distrib.conf"))) return;
    int best = -1;
    for (int i = 0; i < p->n; i++) {
        char dist[kPostText];
        int prio = -1;
        if (distrib_find(p->words[i], dist, &prio) && prio > best) {
            best = prio;
            ncpy(ps.newdist, dist, kPostText - 1);
        }
    }
}

int quotes_ok(int ch, String article) {
    ps.nlines = body_lines(article);
    double limit = strtod(config_get(C_POST_QUOTED_LIMIT), nullptr);
    int min = post_setting_int(C_POST_QUOTED_MIN);
    if (min == 0) min = kQuotedMin;
    if (!(limit > 0) || ps.nlines <= min) return 1;
    int quoted = quoted_lines(article);
    double ratio = static_cast<double>(quoted) / ps.nlines;
    if (ratio <= limit) return 1;
    char text[kPostText];
    if (*config_get(C_POST_QUOTED_MESSAGE))
        lprintf(text, sizeof text, "%s %d/%d %2.2f, limit is %2.2f", config_get(C_POST_QUOTED_MESSAGE),
                quoted, ps.nlines, ratio, limit);
    else
        lprintf(text, sizeof text,
                "Ratio of lines starting with > to normal lines too high %d/%d %2.2f, limit is %2.2f",
                quoted, ps.nlines, ratio, limit);
    imsg("%s\n", text);
    reply(ch, "441 %s", text);
    msg_reject("%s", text);
    return 0;
}

// Parts above the fifth of a long multi-part post give their count back.
void multipart_credit(String article) {
    char base[kPostText], name[101];
    int part = 0, total = 0;
    if (!parts_subject(header(article, "Subject:", kPostText - 1), base, name, &part, &total)) return;
    imsg("Found multi part message %d/%d \n", part, total);
    if (part <= 5) return;
    pf_addone(ps.nntp_hostipnum, -1);
    if (ps.cur_user[0]) pf_addone(ps.cur_user, -1);
}

int rewrite(int ch, String article) {
    if (!ps.isxslave) multipart_credit(article);
    post_head_keep_host(ps.isxslave);
    String newhead = post_replace(article);
    post_head_keep_host(0);
    if (!newhead) {
        dmsg("post: replace didn't like that message \n");
        reply(ch, "441 %s", post_err);
        msg_reject("Replace failed, %s", post_err);
        return 0;
    }
    if (!head_replace(article, newhead)) {
        dmsg("post: message had no body \n");
        reply(ch, "441 no body found");
        msg_reject("Most likely it had no body");
        return 0;
    }
    ncpy(ps.this_mid, get_ahead(article, "Message-ID:"), kPostText - 1);
    return 1;
}

std::string untab(const char *text) {
    std::string s = text;
    for (char &c : s)
        if (c == '\t') c = ' ';
    return s;
}

void record_post(String article) {
    if (!config_true(C_POST_REC)) return;
    FILE *f = fopen(file_log("post.rec"), "ae");
    if (!f) {
        imsg("Couldn't append to post.rec\n");
        return;
    }
    std::string mid = untab(get_ahead(article, "Message-ID:"));
    std::string from = untab(get_ahead(article, "From:"));
    std::string subject = untab(get_ahead(article, "Subject:"));
    std::string groups = untab(get_ahead(article, "Newsgroups:"));
    fprintf(f, "%s\t%s\t%s:%s:%s\t%s\t%s\t%s\t\n", lib_now(), mid.c_str(), ps.cur_user,
            chan_getipname(ps.pchan), ps.nntp_hostipnum, from.c_str(), subject.c_str(),
            groups.c_str());
    fclose(f);
}

// ---- Step 19: route --------------------------------------------------------------------

int route_upstream(int ch, String article, Post *p) {
    if (!feed_posttest(p->words, p->n) && !p->force_upstream) {
        imsg("Not posting upstream because groups don't match feed rule (probably local groups) or "
             "no posting feed\n");
        reply(ch, "441 article didn't match groups in feed rule, or not posting feed");
        msg_reject("article didn't match groups in feed rule, or not posting feed");
        return 1;
    }
    int written = post_local(article, nullptr, 0);
    if (written && !post_local_queued()) {
        // A queue file that no feed will send would be a post answered 240
        // and lost: it is taken back and the post refused.
        post_delete(post_local_last());
        post_seterr("posting failed, no feed to send it upstream");
    }
    if (!written || !post_local_queued()) {
        reply(ch, "441 %s", post_err);
        msg_reject("Post internal failed: %s", post_err);
        return 0;
    }
    dmsg("post: Article posted to slave posting mechanism \n");
    msg_ok("Posted to internal posting feed");
    feed_doit_if();
    reply(ch, "240 article posted ok");
    return 1;
}

int route_store(int ch, String article) {
    feed_setpost(1);
    int ok = item_suck(article);
    feed_setpost(0);
    if (ok) {
        reply(ch, "240 article posted ok");
        feed_doit_if();
        return 1;
    }
    imsg("post: posting failed, %s \n", post_err);
    if (is_silent()) {
        nsilent++;
        emsg("Silently rejecting post (%s) (%s)\n", header(article, "Subject:", 200), post_err);
        reply(ch, "240 article posted ok");
    } else if (config_true(C_POST_IGNOREDUP) && contains(post_err, "Already")) {
        reply(ch, "240 %s", post_err);
    } else {
        reply(ch, "441 %s", post_err);
    }
    return 0;
}

int route_moderator(int ch, String article, Post *p) {
    feed_setpost(1);
    std::string mid = get_ahead(article, "Message-ID:");
    std::string path = get_ahead(article, "Path:");
    int ok = feed_me(mid.c_str(), "", p->words, nullptr, path.c_str(), str_len(article), article);
    if (ok && *config_get(C_FILTER_CMD) && filter_isok(str_s(article), str_len(article)) >= 400)
        ok = 0;
    if (!ok) {
        if (is_silent()) {
            nsilent++;
            reply(ch, "240 article posted ok");
            emsg("Silently rejected message %.100s %.100s\n", mid.c_str(),
                 header(article, "Subject:", 100));
        } else {
            reply(ch, "441 %s", post_err);
        }
        feed_setpost(0);
        return 0;
    }
    feed_setpost(0);
    if (!post_moderated(article)) {
        reply(ch, "441 %s", post_err);
        msg_reject("Post moderated failed: %s", post_err);
        return 0;
    }
    reply(ch, "240 article posted ok");
    msg_ok("Post moderated succeeded");
    feed_doit_if();
    return 1;
}

int route(int ch, String article, Post *p) {
    if (is_reader()) return readonly_post(ch, article);
    if (is_slave()) {
        imsg("Posting to Master vopal process\n");
        if (!slave_post(ch, article)) {
            emsg("slave: Slave not connected to master, cannot post messages\n");
            reply(ch, "441 posting failed - slave not connected to master, report to news admin");
        }
        return 1;
    }
    if (config_true(C_POSTONLY_IHAVE)) p->force_upstream = 1;
    if (ps.ispostonly) return route_upstream(ch, article, p);
    dmsg("post: It is a local post  (maybe as well) \n");
    if (!p->moderated) return route_store(ch, article);
    return route_moderator(ch, article, p);
}

// Runs the filter command and waits for it, at most kFilterSeconds.
bool run_filter_command(const char *cmd) {
    imsg("post_spawn (%s)\n", cmd);
    int pid = lib_spawn_cmd(cmd);
    if (pid < 0) return false;
    for (int i = 0; i < kFilterSeconds * 100 && spawn_isalive(pid); i++) lib_msleep(10);
    if (spawn_isalive(pid)) {
        emsg("post_spawn: filter still running after %d seconds, stopped\n", kFilterSeconds);
        spawn_kill(pid);
        return false;
    }
    imsg("post_spawn_returned\n");
    return true;
}

// Replaces the article by the filter's output file (empty when there is none).
void read_filter_output(String article, const char *path) {
    str_setlen(article, 0);
    FILE *f = fopen(path, "rbe");
    if (!f) {
        imsg("post_spawn did not create an output file\n");
        return;
    }
    char buf[kPostText];
    size_t n;
    while ((n = fread(buf, 1, kPostText - 1, f)) > 0) {
        if (str_len(article) + static_cast<int>(n) > conf_item_max()) {
            imsg("post_spawn output larger than %d bytes\n", conf_item_max());
            str_setlen(article, 0);
            break;
        }
        str_adds(article, buf, static_cast<int>(n));
    }
    fclose(f);
}
}  // namespace

PostState &post_state() { return ps; }

int post_setting_int(int key) {
    const char *v = config_get(key);
    int n = 0;
    std::from_chars(v, v + strlen(v), n);
    return n;
}

const char *post_one_line(const char *text, int max) {
    static char buf[kPostText];
    ncpy(buf, text ? text : "", max < kPostText - 1 ? max : kPostText - 1);
    for (char *c = buf; *c; c++)
        if (*c == '\r' || *c == '\n') *c = ' ';
    return buf;
}

// ---- Posting one article ----------------------------------------------------------------

int post_article(int ch, String article, const char *prefix) {
    static Post p;  // large; one post at a time
    p.n = 0;
    p.moderated = p.force_upstream = 0;
    begin(ch, article, prefix);
    if (!ps.isxslave && post_spawn_filter(article) && str_len(article) == 0) {
        imsg("post_spawn_filter rejected message\n");
        return refuse(ch, "441 rejected by external filter");
    }
    if (!ps.isxslave) log_post(article);
    ps.pchan = ch;
    if (!ps.isxslave) {
        add_signature(article);
        add_pre(article);
    }
    identify(ch, article, &p);
    if (!ps.isxslave && spammer(ch)) return 1;
    if (!split_groups(ch, &p) || !first_header_ok(ch, article)) return 0;
    if (!ps.isxslave && !rights_ok(ch, &p)) return 0;
    read_control(article, &p);
    if (!groups_exist(ch, &p)) return 0;
    approve(article, &p);
    read_control(article, &p);
    if (!control_ok(ch, article, &p)) return 0;
    choose_distribution(&p);
    if (!quotes_ok(ch, article) || !rewrite(ch, article)) return 0;
    if (!ps.isxslave) record_post(article);
    return route(ch, article, &p);
}

void post_seterr(const char *text) { ncpy(post_err, text ? text : "", 100); }
const char *post_geterr() { return post_err; }
int post_nsilent() { return nsilent; }
const char *post_this_mid() { return ps.this_mid; }
void post_setmodgrp(int g) { ps.modgrp = g; }

void chan_write_slave(int ch, const char *text) {
    char line[kPostText];
    lprintf(line, sizeof line, "%s%s", ps.xtoslave, text);
    size_t n = strlen(line), t = strlen(text);
    // A reply cut to fit still ends its line.
    if (t >= 2 && text[t - 2] == '\r' && text[t - 1] == '\n' && n >= 2 && line[n - 1] != '\n')
        memcpy(line + n - 2, "\r\n", 2);
    chan_write_s(ch, line);
}

// ---- Supporting checks ----------------------------------------------------------------

int distrib_find(const char *group, char *dist, int *prio) {
    *prio = -1;
    dist[0] = 0;
    FILE *f = fopen(file_config("distrib.conf"), "re");
    if (!f) return 0;
    char line[592];
    int found = 0;
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#') continue;
        char *w[10];
        if (token_split(line, w, ": \r\n", 10) < 3) continue;
        int p = 0;
        std::from_chars(w[0], w[0] + strlen(w[0]), p);
        if (!group_match(w[1], group) || p < *prio) continue;
        *prio = p;
        ncpy(dist, w[2], kPostText - 1);
        found = 1;
    }
    fclose(f);
    return found;
}

int user_isspammer(const char *user) {
    char name[201];
    ncpy(name, user, 200);
    strlwr(name);
    FILE *f = fopen(file_config("spammers.dat"), "re");
    if (!f) return 0;
    char line[kPostText];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        strlwr(line);
        line[strcspn(line, "#")] = 0;
        char *w = strtok(line, " \t\r\n");
        found = w && strcmp(w, name) == 0;
    }
    fclose(f);
    return found;
}

int post_add_block(const char *user) {
    const char *path = config_get(C_POST_ADD_BLOCK);
    if (!*path) return 0;
    FILE *f = fopen(path, "re");
    if (!f) {
        filemsg("Could not read (%s)\n", path);
        return 0;
    }
    char line[kPostText];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char *w = strtok(line, " \r\n\t");
        found = w && strcmp(w, user) == 0;
    }
    fclose(f);
    return found;
}

const char *post_addfile() {
    static char path[201];
    const char *own = dom_ini_get(C_POST_ADD);
    ncpy(path, *own ? own : file_config("post.add"), 200);
    return path;
}

int post_spawn_filter(String article) {
    const char *prog = config_get(C_POST_SPAWN);
    if (!*prog) return 0;
    std::string in = file_work("posttmp.in");
    std::string out = file_work("posttmp.out");
    unlink(out.c_str());
    FILE *f = fopen(in.c_str(), "wbe");
    if (!f) {
        filemsg("Could not write file (%s)\n", in.c_str());
        return 0;
    }
    size_t len = static_cast<size_t>(str_len(article));
    bool whole = fwrite(str_s(article), 1, len, f) == len;
    if (fclose(f) != 0) whole = false;
    if (!whole) {
        filemsg("Could not write file completely (%s)\n", in.c_str());
        return 0;
    }
    char cmd[301];
    lprintf(cmd, sizeof cmd, "%s %s %s", prog, in.c_str(), out.c_str());
    if (!run_filter_command(cmd)) {
        str_setlen(article, 0);  // a filter that did not finish has not passed the post
        return 1;
    }
    read_filter_output(article, out.c_str());
    return 1;
}

int post_is_sender(const char *control, const char *from, const char *sender, const char *host) {
    String head = target_head(control);
    if (!head) return 0;
    std::string theirs = get_ahead(head, "NNTP-Posting-Host:");
    if (theirs != host) {
        imsg("cancel: nntp-posting-host didn't match (%s) (%s)\n", theirs.c_str(), host);
        return 0;
    }
    std::string their_sender = email_fix(get_ahead(head, "Sender:"));
    std::string their_from = email_fix(get_ahead(head, "From:"));
    if (their_sender == sender && their_sender != "<>") {
        imsg("cancel: Sender matched (%s)\n", sender);
        return 1;
    }
    if (their_from == from && their_from != "<>") {
        imsg("cancel: From matched (%s)\n", from);
        return 1;
    }
    imsg("cancel: Sender didn't match (%.100s) (%.100s)  (%.100s) (%.100s)\n", their_sender.c_str(),
         their_from.c_str(), sender, from);
    return 0;
}

int quoted_lines(String article) {
    const char *s = str_s(article);
    int len = str_len(article);
    int at = post_body_start(article);
    if (at < 0) return 0;
    int n = 0;
    for (int i = at; i < len;) {
        if (s[i] == '>' || s[i] == '|') n++;
        const char *lf = static_cast<const char *>(memchr(s + i, '\n', static_cast<size_t>(len - i)));
        if (!lf) break;
        i = static_cast<int>(lf - s) + 1;
    }
    return n;
}

const char *strip_domain(const char *user) {
    if (!config_true(C_AUTH_STRIP_DOMAIN)) return user;
    return lib_strip_domain(user);
}

const char *lib_strip_domain(const char *text) {
    static char buf[201];
    ncpy(buf, text, 200);
    buf[strcspn(buf, "@")] = 0;
    return buf;
}

void post_reset() {
    snprintf(post_err, sizeof post_err, "%s", "posting failed, sorry");
    nsilent = 0;
    ps = PostState{};
    post_queue_reset();
}
