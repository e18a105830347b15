// seq.h: the command sequence detector. With DETECT_SUCK set, each reader's
// commands are matched against two fixed patterns of robots that copy whole
// groups article by article; a connection that completes one is reported
// once, in the error log and in seq.log in the log directory, and nothing
// else happens to it. The reader commands report every command as a step.
// Main thread under M_MAIN.
#pragma once

// Steps (values fixed).
enum SeqStep {
    S_MODE, S_GROUP, S_STAT, S_ARTICLE, S_NEXT, S_XOVER, S_XHDR, S_BODY, S_HEAD, S_OTHER, S_END
};

// One entry of a pattern: the step, how often in a row it must come (0: any
// number of times, at least once) and whether the command has arguments.
struct Slist {
    int cmd;
    int rep;
    int hasargs;
};

// Match state of one pattern on one connection.
struct Seq {
    int ngot;    // repetitions of the current entry so far
    int upto;    // the current entry
    int failed;  // the pattern can no longer match
};

void seq_init(int ch);                            // new connection: states zeroed
int seq_next(int ch, int step, int hasargs);      // reports one command; 1
int seq_check(Seq *state, const Slist *pattern, int step, int hasargs);  // 1 when completed
int seq_log(const char *user, const char *host, const char *addr);  // one seq.log line; 1/0
