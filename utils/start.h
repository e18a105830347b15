// start.h: the privileged starter vopal_start. Run as root, it binds the
// NNTP port, repairs the ownership of the news system's files, becomes the
// user and group that own the spool directory, detaches from the terminal
// and executes vopal (or, with "-vmulti", vmulti) from the configuration
// directory with "-p" and the bound socket's descriptor, so that the server
// adopts the socket. No log file of its own: progress goes to standard
// output, failures to syslog as "vopal_start" (facility LOG_DAEMON).
#pragma once

#include <sys/types.h>

// The value of key (given in lower case) in the settings file conf: the word
// after the first line whose first word, lower-cased, is key; lines are read
// in pieces of at most 99 characters. "" when the key is absent; "dmy" (after
// printing the system error with the path) when conf cannot be opened. The
// file is read anew on every call; the result is one word (cut at the first
// blank) in a static buffer that the next call overwrites.
const char *getconfig(const char *conf, const char *key);

// Gives the entries of every data and program directory named by conf to
// uid and gid, the programs that run as root back to root (mode 0700), and
// the password files vopalctl.pass and users.dat to uid and gid with mode
// 0600. Symbolic links are changed themselves, never followed. Failures are
// printed and passed over.
void fix_prot(const char *conf, uid_t uid, gid_t gid);

// The program: vopal_start [-vmulti] [-conf file] [-forground] [args ...]
// Executes the server and does not return when the start succeeds; the
// return value is the exit status otherwise (0 for the parent that has
// detached the server, 1 for a failure).
int start_main(int argc, char **argv);
