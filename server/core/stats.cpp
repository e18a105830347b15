// stats.cpp: the status report and the manager report.
// Before touching this file:
// - Report layouts are read by operators and the manager service: the
//   lines below are fixed.
#include "server/core/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf.h"
#include "lib/date.h"
#include "lib/emsg.h"
#include "lib/nntp.h"
#include "lib/path.h"
#include "lib/spawn.h"
#include "lib/thread.h"
#include "lib/vopal.h"
#include "server/chan/chan.h"
#include "server/store/db.h"
#include "server/expire/expire.h"
#include "server/feed/feed.h"
#include "server/group/group.h"
#include "server/hist/hist.h"
#include "server/mail/mail.h"
#include "server/mpart/mpart.h"
#include "server/ncmd/ncmd.h"
#include "server/rules/rules.h"
#include "server/overview/item.h"
#include "server/proc/proc.h"
#include "server/fetch/suck.h"

namespace {
constexpr const char *kVersion = "5.6f3";   // fixed: the server's version text
constexpr const char *kSystem = "Linux";    // the system the server is built for

// Holds the text of the latest status report. It is created on first use and then kept, so a
// caller of vopal_status must not free it, and the next call overwrites what the last one
// returned.
String status_str;

// Creates *s the first time and afterwards only cuts it back to length 0, so repeated reports work
// in the same String.
String reuse(String *s) {
    if (!*s) *s = str_new();
    str_setlen(*s, 0);
    return *s;
}

// Null and empty text are both skipped, which lets a subsystem with nothing to say add no line.
void add_text(String s, const char *text) {
    if (text && *text) str_addsn(s, text);
}

// The step goes through "%s", so a percent sign in it is never read as a format.
void mark(const char *step) { imsg("%s", step); }
}  // namespace

// ---- Reports ---------------------------------------------------------------------------

String vopal_status() {
    // Comes first because lib_status, further down, prints the last measurement.
    lib_checkspace();
    String s = reuse(&status_str);
    str_printf(s, "System: %s\r\n", kSystem);
    String feeds = feed_status();
    if (feeds) str_add(s, feeds);
    imsg("vopal_status 1\n");
    str_add(s, chan_status());
    if (db_ispile()) {
        imsgf("db_pile_status\n");
        add_text(s, db_pile_status());
        imsgf("db_pile_status_done\n");
        str_addsn(s, "\r\n");
    }
    add_text(s, expire_status());
    str_add(s, suck_status());
    add_text(s, nntp_getstatus());
    imsg("vopal_status 2\n");
    add_text(s, db_status());
    add_text(s, hist_status());
    add_text(s, lib_status());
    // Kept in a variable because it is needed twice: as text here, and after the two mail statuses
    // to decide whether a blank line follows them.
    const char *bsort = bsort_status();
    add_text(s, bsort);
    add_text(s, tomail_status());
    add_text(s, getmail_status());
    if (bsort && *bsort) str_addsn(s, "\r\n");
    add_text(s, xidle_status());
    add_text(s, group_status());
    add_text(s, filter_status());
    add_text(s, expire_err());
    add_text(s, get_recent());
    add_text(s, pull_status());
    add_text(s, part_status());
    add_text(s, db_rerun_status());
    // One nonzero count is enough to print both, so the line can show a 0 for the other.
    if (lib_nthread() > 0 || thout_n() > 0)
        str_printf(s, "Input threads running %d, output threads %d\r\n", lib_nthread(), thout_n());
    if (ncmd_nwrong() > 0)
        str_printf(s, "Number of incorrect message id's retrieved %d\n", ncmd_nwrong());
    imsg("vopal_status 3\n");
    return s;
}

void vopal_manager_report(const char *subject) {
    if (!subject) subject = "";
    imsg("Generating vopal manager report (%.200s)\n", subject);
    // A subject containing "Pausing" or "Starting", in exactly that case, skips the setting below,
    // so those reports go out even when reports are turned off.
    if (!strstr(subject, "Pausing") && !strstr(subject, "Starting")) {
        char report[101];
        // Works on a copy of at most 100 characters, because the loop below lowercases it in
        // place.
        snprintf(report, sizeof report, "%s", config_get(C_REPORT));
        for (char &c : report)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Matches substrings: "No", "FALSE" and also "none" turn the report off, while an empty
        // value leaves it on.
        if (strstr(report, "no") || strstr(report, "false")) {
            imsg("report: disabled in vopal.conf, set report true to enable\n");
            return;
        }
    }
    imsg("Generating Manager Report {%.200s}\n", subject);
    char to[101];
    snprintf(to, sizeof to, "%s", config_get(C_MANAGER));
    String m = str_new();
    // Without a configured sender the address is built from the server's own name, as VOPAL@name.
    const char *from = config_get(C_MAIL_FROM);
    if (*from) str_printf(m, "From: %.300s\r\n", from);
    else str_printf(m, "From: %s@%.300s\r\n", "VOPAL", config_get(C_MYNAME));
    str_printf(m, "Subject: %.300s\r\n", subject);
    str_printf(m, "To: %s\r\n", to);
    str_printf(m, "Date: %s\r\n", lib_email_date());
    str_printf(m, "Message-ID: %.300s\r\n", lib_messageid());
    // This empty line ends the mail headers; everything appended after it is body text.
    str_addsn(m, "\r\n");
    str_printf(m, "%.300s Version %s, %s \r\n", config_get(C_MYNAME), "VOPAL", kVersion);
    mark("Status step 2\n");
    str_add(m, vopal_status());
    str_addsn(m, "\r\n");
    mark("Status step 3\n");
    str_add(m, stats_show_in());
    str_addsn(m, "\r\n");
    mark("Status step 4\n");
    String out = feed_out();
    if (out) str_add(m, out);
    mark("Status step 5\n");
    String reads = stats_groups_read("");
    if (reads) str_add(m, reads);
    mark("Status step 6\n");
    if (config_true(C_REPORT_BUCKETS)) add_text(m, db_showdbn());
    mark("Status step 7\n");
    std::string tmp = file_work("report.tmp");
    // Removes a report left from an earlier run, so the fopen below creates a new file instead of
    // truncating the old one.
    unlink(tmp.c_str());
    std::string brief = file_work("spam.brief");
    // The file's text is appended by byte count and the file is then deleted, so each brief
    // appears in one report. If it cannot be opened, the section is simply left out.
    if (FILE *b = fopen(brief.c_str(), "re")) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, b)) > 0) str_adds(m, buf, static_cast<int>(got));
        fclose(b);
        unlink(brief.c_str());
    }
    mark("Status step 8\n");
    FILE *f = fopen(tmp.c_str(), "we");
    // Counts as written only if the open, the full-length fwrite and the fclose all succeed. The
    // fclose matters because buffered data may reach the disk only then, and a failure there must
    // also stop the mailing.
    bool written = f && fwrite(str_s(m), 1, str_len(m), f) == static_cast<size_t>(str_len(m));
    if (f && fclose(f) != 0) written = false;
    if (!written) filemsg("Error writing %s \n", tmp.c_str());
    mark("Report finished\n");
    if (written && !lib_mail_file2(to, subject, tmp.c_str()))
        emsg("vopal: Failed to email report to manager\n");
    // Unlike the status String, m belongs to this function and is freed whether or not the mail
    // went out.
    str_free(m);
}
