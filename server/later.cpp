// later.cpp: stand-ins for the entries of later.h, one short function each.
// Start-up, shutdown and background jobs do nothing; look-ups find nothing;
// commands answer as their own code answers when the group, article or right
// asked for does not exist. Replace each when its module lands.
#include "server/later.h"

#include <fnmatch.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lib/conf.h"
#include "lib/emsg.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/ncmd.h"

namespace {
// Word n (0 first) of a line into out (at most size - 1 characters).
const char *nth_word(const char *line, int n, char *out, int size) {
    const char *p = line;
    for (int i = 0;; i++) {
        while (*p == ' ' || *p == '\t') p++;
        const char *w = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        if (i == n || !*p) {
            int len = i == n ? static_cast<int>(p - w) : 0;
            if (len > size - 1) len = size - 1;
            memcpy(out, w, len);
            out[len] = 0;
            return out;
        }
    }
}

void say(int ch, const char *text) { chan_write_s(ch, text); }

// The article look-up's failure when nothing is stored.
int no_article(int ch, const char *line) {
    char arg[200];
    nth_word(line, 1, arg, sizeof arg);
    if (arg[0] == '<') say(ch, "430 no such article found\r\n");
    else if (strchr(arg, ':')) say(ch, "411 no such group found\r\n");
    else say(ch, "412 no newsgroup has been selected\r\n");
    return 0;
}

// The overview and header commands' range look-up when nothing is stored.
int no_range(int ch, const char *line) {
    char arg[200];
    for (int i = 1; i < 4; i++) {
        nth_word(line, i, arg, sizeof arg);
        if (arg[0] == '<') {
            say(ch, "430 item not found\r\n");
            return 0;
        }
    }
    say(ch, "412 no newsgroup has been selected\r\n");
    return 0;
}

void transfer_denied(int ch) {
    char buf[600];
    snprintf(buf, sizeof buf, "480 transfer permission denied (%.200s)\r\n", chan_getipname(ch));
    say(ch, buf);
}
}  // namespace

// ---- Command sequence detector and timing profiler -----------------------------------
void seq_init(int) {}
int seq_next(int, int, int) { return 1; }
void stat_start(int) {}
void stat_end(int) {}
void stat_mutex(int) {}
void ncmd_settiming(int) {}

// ---- Program-supplied functions of the library (lib/vopal.h) ---------------------------
void chan_sendlog(const char *) {}
void post_seterr(const char *) {}
int post_local(STRING *, const char *, int) { return 0; }
const char *db_spool_dir(int) { return ""; }
int db_total_space() { return 0; }
const char *group_namelc_x(int, const char *, int) { return ""; }
int group_getgroupid(int) { return 0; }
void user_addrej(int) {}
int lib_checkspace() { return 1; }
const char *slave_port() { return ""; }

// ---- Line handlers of other input states ---------------------------------------------
int ncmd_getpost(int ch, const char *, int) { return chan_setstate(ch, C_CMD), 1; }
int ncmd_getihave(int ch, const char *, int) { return chan_setstate(ch, C_CMD), 1; }
int suck_getitem(const char *, int) { return 0; }
int suck_check(const char *, int) { return 0; }
int suck_getlist(const char *, int) { return 0; }
int suck_getitem_status(const char *, int) { return 0; }
int suck_getitem_next(const char *, int) { return 0; }
int suck_stream_next(const char *, int) { return 0; }
int suck_stream_item(const char *, int) { return 0; }
int suck_stream_group(const char *, int) { return 0; }
int suck_listgroup(const char *, int) { return 0; }
void live_read(int, const char *, int) {}
void id_read(int, const char *, int) {}
void pop_read(int, const char *, int) {}

// ---- Connection statistics, accounting, ident, POP3, usage ------------------------------
void cstat_init(int) {}
void cstat_addin(int, int) {}
void cstat_addout(int, int) {}
void cstat_log(int) {}
void chan_writelog(int, int, const char *, int) {}
void stats_feed(const char *, int, int, int, int, double, double, double) {}
void user_starttime(int) {}
void user_addinfo(int, int, int, int) {}
void user_record(int) {}
void id_ask(int) {}
void id_close(int) {}
void id_background() {}
void pop_init() {}
void pop_free(int) {}
void pop_backgnd() {}
int ncmd_pipe(int, int, const char *) { return 1; }
void ncmd_cleanup() {}
void mcount_clearchan(int) {}
int ml_login(int, const char *, const char *, int, int, int, char *, int) { return 1; }
void ml_logout(int) {}
void ml_idle() {}
void ml_flush() {}
int thin_start(int) { return 0; }
void thin_release() {}
void pf_clear() {}

// ---- Users and authentication ------------------------------------------------------------
int user_lookup(const char *, const char *, char **, int *, int, const char *, int, int *) {
    return 0;
}
void user_cache_add(const char *, const char *, char **, int, int) {}
int user_doneauth() { return 0; }
void users_touch() {}
void users_idle() {}
void users_idle2() {}
void spawn_exit() {}

// ---- Group table, articles, overview ---------------------------------------------------------
// Comma list of case-insensitive globs; '!' or '@' negates; the last pattern
// that matches decides.
int group_match(const char *patterns, const char *name) {
    if (!patterns || !name) return 0;
    int result = 0;
    const char *p = patterns;
    while (*p) {
        const char *e = strchr(p, ',');
        size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        char pat[101];
        if (n > 100) n = 100;
        memcpy(pat, p, n);
        pat[n] = 0;
        int neg = pat[0] == '!' || pat[0] == '@';
        if (pat[0] && fnmatch(pat + neg, name, FNM_CASEFOLD) == 0) result = !neg;
        if (!e) break;
        p = e + 1;
    }
    return result;
}
int group_find(const char *) { return -1; }
int group_n() { return 0; }
int group_new(const char *, const char *, const char *, const char *) { return 0; }
void group_read() {}
void group_write() {}
void group_names_write() {}
void group_used_flush() {}
void group_backgnd() {}
void group_read_changed() {}
void group_write_nread() {}
void group_times_flush() {}
void group_write_changed() {}
void active_catchup() {}
int diskuse_get() { return 0; }
void diskuse_flush() {}
void item_init() {}
void item_flush() {}
void item_xover_reset() {}
void xov_total_find() {}
void wcache_init() {}
void wcache_write_all() {}
void wcache_shrink() {}
void xidle_do() {}
void xidle_do_file() {}
void split_find() {}
void expire_load() {}
void expire_pile_load() {}
void spam_postage() {}

// ---- Store, history, overview hash files ------------------------------------------------------
void db_malloc_groups() {}
void db_init() {}
void db_exit() {}
void db_reload() {}
void db_idle() {}
void db_idle_slow() {}
void db_flush() {}
void db_do_later() {}
void db_cancel_backgnd() {}
void db_sort_bk() {}
void db_srt_flush() {}
void db_kill_lost_bkgnd() {}
int db_ispile() { return 0; }
void dbi_setmap(int) {}
void fx_setmax(int) {}
void dbi_setfx(int) {}
void idx_write_flush(const char *) {}
void out_flush() {}
void bsort_idle() {}
void hist_init() {}
void hist_flush() {}
void hist_close() {}
void hist_catchup() {}
void hist_freechan(int) {}
void xhash_init(const char *) {}
void xhash_close() {}
const char *hist_status() { return nullptr; }
const char *hist_status_s() { return nullptr; }
const char *group_status() { return nullptr; }
long long fx_total() { return 0; }

// ---- Feeds, fetching, pulls, multi-part, header cache -------------------------------------------
void feed_load() {}
void feed_reload() {}
void feed_exit() {}
void feed_flush() {}
void feed_flushuucp() {}
void feed_flushuucp2() {}
void feed_idle() {}
int feed_flushsite(const char *) { return 0; }
void vfilter_emsg(void (*)(const char *)) {}
void suck_load() {}
void suck_update_groups_nq(int) {}
int suck_expire_only() {
    imsg("expirer: expire processing started\n");
    imsg("expirer: expire processing done!\n");
    return 1;
}
void suck_expire() {}
void suck_expire_exit() {}
int spawn_expire_dieing(const char *) { return 1; }
void suck_convert() {}
void suck_sched() {}
void suck_idle() {}
void suck_posts() {}
void suck_client_step() {}
void uucp_suck() {}
void live_idle() {}
void live_send_chunk(int ch) { ncmd_end_answer(ch); }
void pull_init() {}
void pull_idle() {}
void part_init() {}
void part_index_rewrite() {}
void hcache_init() {}
void hque_bkgnd() {}
void ras_hangup() {}

// ---- Administration, gateways, filter, full-text index -------------------------------------------
int ncmd_cmd(int ch, const char *) {
    say(ch, "481 Cannot access vopalctl.pass, check vopal.conf and file protections ..\r\n");
    say(ch, "281 Completed\r\n");
    return 1;
}
int ncmd_login(int ch, const char *line) { return ncmd_cmd(ch, line); }
void filter_init() {}
void filter_close() {}
void filter_idle() {}
void nocem_load() {}
void nocem_background() {}
void fts_init(const char *, int) {}
void fts_background() {}
void fts_reload() {}
void tomail_init() {}
void getmail_init() {}
void getmail_update() {}
void tomail_nntp_cmd(const char *, const char *, String) {}

// ---- Read-only servers, process set, disk guard ---------------------------------------------------
const char *check_master_command() { return nullptr; }
void do_master_command(const char *) {}
void readonly_check() {}
void readonly_readxhit() {}
void readonly_readsetcached() {}
void readonly_unpause() {}
int slave_islink(int) { return 0; }
int slave_nregistered() { return 0; }
void slave_open() {}
void slave_closing(int) {}
void slave_flushsnd() {}
void slave_checkpause() {}
void slave_isopen() {}
int lib_ispause() { return 0; }
int lib_pused() { return 0; }
void lib_recheck_space() {}
void chan_purge() {}
void chan_purge2() {}
void chan_purge_ihave() {}
void stats_show_changes() {}

// ---- Long-answer steps: nothing is listed yet, so each step ends its answer ------------------------
void xover_finish(int ch) { ncmd_end_answer(ch); }
void xhdr_finish(int ch) { ncmd_end_answer(ch); }
void ncmd_body_finish(int ch) { ncmd_end_answer(ch); }
void ncmd_list_finish(int ch) { ncmd_end_answer(ch); }
void ncmd_list_names_finish(int ch) { ncmd_end_answer(ch); }
void ncmd_newgroups_finish(int ch) { ncmd_end_answer(ch); }
void ncmd_newnews_finish(int ch, const char *) { ncmd_end_answer(ch); }
void ncmd_hdr_finish(int ch, int) { ncmd_end_answer(ch); }
void delay_finish(int ch) { ncmd_end_answer(ch); }

// ---- Command handlers ------------------------------------------------------------------------------
// Logins are checked against access.conf alone until the users file, POP3
// and the other look-ups arrive.
int ncmd_authinfo(int ch, const char *line) {
    char what[201], arg[100];
    nth_word(line, 1, what, sizeof what);
    nth_word(line, 2, arg, sizeof arg);
    if (strcasecmp(what, "user") == 0) {
        chan_setuser(ch, arg);
        chan_setauth(ch, 0);
        say(ch, "381 PASS required\r\n");
    } else if (strcasecmp(what, "pass") == 0) {
        if (!*chan_getuser(ch)) {
            say(ch, "482 USER required\r\n");
            return 1;
        }
        chan_setpass(ch, arg);
        if (chan_check(ch, arg)) {
            say(ch, "281 Ok\r\n");
        } else {
            char buf[600];
            snprintf(buf, sizeof buf, "502 Authentication error %.200s\r\n", chan_reason());
            say(ch, buf);
        }
    } else {
        say(ch, "481 bad authinfo param\r\n");
    }
    return 1;
}
int ncmd_xvauthent(int ch, const char *) { return say(ch, "502 Authentication error\r\n"), 1; }
int ncmd_group(int ch, const char *) {
    chan_setgrp(ch, -1);
    say(ch, "411 no such news group\r\n");
    return 0;
}
int ncmd_listgroup(int ch, const char *) { return say(ch, "412 no such newsgroup\r\n"), 0; }
int ncmd_article(int ch, const char *line) { return no_article(ch, line); }
int ncmd_head(int ch, const char *line) { return no_article(ch, line); }
int ncmd_body(int ch, const char *line) { return no_article(ch, line); }
int ncmd_stat(int ch, const char *line) { return no_article(ch, line); }
int ncmd_next(int ch, const char *) { return say(ch, "412 no newsgroup has been selected\r\n"), 0; }
int ncmd_last(int ch, const char *) { return say(ch, "412 no newsgroup has been selected\r\n"), 0; }
int ncmd_xvarticle(int ch, const char *line) { return no_article(ch, line); }
int ncmd_list(int ch, const char *line) {
    char kind[40];
    nth_word(line, 1, kind, sizeof kind);
    if (!kind[0] || strcasecmp(kind, "active") == 0) {
        say(ch, "215 list of newsgroups follows\r\n");
        cmd_complete(ch, 0, 0, 0, 0, M_LIST);
        ncmd_list_finish(ch);
    } else if (strcasecmp(kind, "newsgroups") == 0) {
        say(ch, "503 That list is not available at this site, sorry.\r\n");
    } else {
        say(ch, "501 command syntax error (or un-implemented option)\r\n");
    }
    return 1;
}
int ncmd_newgroups(int ch, const char *) {
    return say(ch, "231 list of new newsgroups follows\r\n.\r\n"), 1;
}
int ncmd_newnews(int ch, const char *) {
    return say(ch, "230 list of new articles by message-id follows\r\n.\r\n"), 1;
}
int ncmd_xgtitle(int ch, const char *) { return say(ch, "282 list follows\r\n.\r\n"), 1; }
int ncmd_xover(int ch, const char *line) { return no_range(ch, line); }
int ncmd_xhdr(int ch, const char *line) { return no_range(ch, line); }
int ncmd_xpat(int ch, const char *line) { return no_range(ch, line); }
int ncmd_xvfind(int ch, const char *line) { return no_range(ch, line); }
int ncmd_vsearch(int ch, const char *) {
    return say(ch, "229 Matches: 0, Individuals: \r\n.\r\n"), 1;
}
int ncmd_vtier(int ch, const char *) { return say(ch, "215 vtier follows\r\n.\r\n"), 1; }
int ncmd_ihave(int ch, const char *) {
    if (!chan_canihave(ch)) transfer_denied(ch);
    else say(ch, "436 transfer failed - try again later\r\n");
    return 1;
}
int ncmd_check(int ch, const char *line) {
    if (!chan_canihave(ch)) return transfer_denied(ch), 1;
    char mid[200], buf[600];
    nth_word(line, 1, mid, sizeof mid);
    snprintf(buf, sizeof buf, "431 %s try again later (disk full) \r\n", mid);
    say(ch, buf);
    return 1;
}
// The article that follows is read and dropped: nothing can store it yet.
int ncmd_takethis(int ch, const char *line) {
    char mid[200], buf[600];
    nth_word(line, 1, mid, sizeof mid);
    chan_setwaitdot(ch, 1);
    if (!chan_canihave(ch)) return transfer_denied(ch), 1;
    snprintf(buf, sizeof buf, "431 %.199s transfer failed - try again later (store not ready)\r\n",
             mid);
    say(ch, buf);
    return 1;
}
int ncmd_xreplic(int ch, const char *line) { return ncmd_ihave(ch, line); }
int ncmd_xvtakethis(int ch, const char *) { return chan_setwaitdot(ch, 1), 1; }
int ncmd_post(int ch, const char *) {
    if (!chan_canpost(ch)) say(ch, "440 posting not allowed\r\n");
    else say(ch, "441 Sorry Paused, try later (store not ready) \r\n");
    return 1;
}
int slave_xcmd(int ch, const char *) {
    emsg("slave: xvslave password failed on channel %d (no control password)\n", ch);
    return 1;
}
int slave_xhlookup(int, const char *) { return 1; }
int slave_xhresult(int, const char *) { return 1; }
int slave_xactive(int, const char *) { return 1; }
int slave_xvpost(int, const char *) { return 1; }
int slave_xvrealip(int ch, const char *) {
    emsg("slave: front end on channel %d sent a wrong control password\n", ch);
    return 1;
}
int slave_xvrealip2(int ch, const char *line) { return slave_xvrealip(ch, line); }
int slave_xvmulti(int ch) {
    say(ch, "Hi there vmulti, nice to hear from you\r\n");
    imsg("slave: Connection from vmulti on port %d\n", ch);
    chan_settimeout(ch, 31536000);
    return 1;
}
