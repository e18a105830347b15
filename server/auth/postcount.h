// postcount.h: three small services around reader activity: the post
// counters of postip.dat (posts per client address or user name, shared by
// all processes of a set, read by the posting limits), the wide-area link that
// reports logins and logouts to a master server counting a user's logins over
// several servers, and the usage pipe that hands one line per reader event to
// the program named by PIPE_USE.
// Main thread under M_MAIN. postip.dat is opened and closed by every call, so
// that the processes of a set always see each other's counts.
#pragma once

// ---- Post counters (postip.dat in the work area) ----------------------------------
// 1000 records of 28 bytes: a NUL-terminated name of at most 22 characters
// (empty: a free record) and a little-endian int32 count.
void pf_clear();                            // start-up: 1000 empty records
// Adds delta (0 reads, may be negative) to the count of an address or user
// name, never below 0, and returns the new count. A name not in the file takes
// the next record of this process's stripe with the count max(delta, 0).
// Names are compared on their first 22 characters, as they are stored. 1 when
// the file cannot be opened (nothing is counted).
int pf_addone(const char *name, int delta);
void pf_age(int n);                         // every count lowered by n, never below 0
void pf_show(int ch);                       // " [%d] %d %.80s" lines for the administrator

// ---- Usage pipe and wide-area link ------------------------------------------------
// Reports a reader event ("login", "logout", "article", "body", "xhdr", "list",
// "xover", "post") with the bytes sent or posted: to the wide-area master for
// login and logout, and as one line to the usage pipe. Always 1.
int ncmd_pipe(int ch, int bytes, const char *event);
// Sends "fcmd <password> <command>" to the wide-area master, opening the link
// when it is closed (at most one attempt a minute). 1 when sent.
int ncmd_widearea_send(const char *command);
// Line callback of the wide-area link; a negative length: the link closed.
int wide_read(int ch, const char *line, int len);
// 1 when the master reported the channel's user as connected elsewhere: the
// reader then got "505 Already connected on host (...)" and the channel is
// closed. ARTICLE and BODY ask this first and stop on 1.
int ncmd_iswronghost(int ch);
void ncmd_cleanup();                        // shutdown: "exit" to the usage pipe, then closes it
void postcount_reset();  // as at start (tests): no stripe position, link or usage pipe
