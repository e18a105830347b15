// vrobot.h: the mail-to-news robot. Turns one mail message (standard input or
// -file) into one news article: rewrites the headers for news, puts it in
// the -g group and leaves it as news_N.itm in the -dir directory, where
// vposter posts it. A mail it refuses (a control message, a mail that has
// already passed a gateway) or cannot store is kept there as fail_N.dud.
// Uses only the C and C++ libraries; one run per mail.
#pragma once

#include <string>

struct RobotOpts {
    std::string dir, approved, file, group, name, admin, from, subject, trace;
    int any = 0, mungeid = 0, fixcross = 0, remove_reply = 0, dotstuff = 0, ignore_inreplyto = 0;
    int has_dir = 0;
};

// Reads the command line and the environment (FROM, TO) into o. 1 to go
// on; 0 when the program is to end with status 0 (usage printed).
int vrobot_args(int argc, char **argv, RobotOpts *o);
void vrobot_log_open(const RobotOpts &o);  // the log "dir/G.log"
void vrobot_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The mail as lines ending in LF (CR, LF and CR LF all end a line; with
// dotstuff a line "." ends it). With a trace path every raw line is also
// appended there. 1 when something was read.
int article_read(FILE *in, const RobotOpts &o, int stop_at_dot, std::string *text);
// Rewrites the mail for news into out (lines ending in CR LF). 1 to store
// it; 0 when it is refused, with *save_original 1 when the mail is to be
// saved as it was read (a control message), 0 when as rewritten (a loop).
int article_munge(const RobotOpts &o, const std::string &mail, std::string *out, int *save_original);
// Stores the article as the next free news_N.itm: 1 stored. A file that
// cannot be created makes it a failure file: 0 kept so, -1 in no file.
int article_send(const RobotOpts &o, const std::string &text);
int article_save(const RobotOpts &o, const std::string &text);  // fail_N.dud; 1 written
// The program; its exit status: 0 once the mail is in a file (or the usage
// was printed), 1 when -file cannot be read, 75 (EX_TEMPFAIL) when the
// mail could be stored in no file.
int vrobot_main(int argc, char **argv);
