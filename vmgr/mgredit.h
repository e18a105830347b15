// mgredit.h: the manager's editors of newsfeeds.conf and access.conf.
// newsfeeds.conf is read one feed block at a time into a table of
// variables and written back in place; access.conf is read into a table of
// typed entries and regenerated whole, keeping its two hand-written parts
// and, in their places, the log-off rules the access page does not show.
// What the two files mean to the server belongs to the server; this module
// fixes only what the manager reads and writes.
//
// A feed block begins at a line whose first word is "site" and runs to the
// next such line; blocks are numbered from 1. Within a block each line is a
// variable: its first word is the name, the rest after one separator the
// value; a line ending in "\" is joined with the next, whose leading white
// space is skipped.
//
// Both files are rewritten through a new file renamed over the old one;
// errors go to the page (f_error, mgrlib.h). Single-threaded.
#pragma once

namespace vmgr {

// ---- Feeds ---------------------------------------------------------------------------
int feeds_read();               // site list, once per run; 0 when unreadable
void feeds_clear();             // forgets the site list and the tables (a new run)
int feeds_n();                  // sites in the list
const char *feeds_name(int i);  // i from 0; "" outside the list
void feed_read(int n);          // the variables of block n (none when there is no block n)
void fvar_add(const char *name, const char *value);  // appends (null value: "")
const char *fvar_find(const char *name);             // first value, "" when absent
int fvar_true(const char *name);                     // 1 when present
int fvar_del(const char *name);                      // removes the first; 1 when removed
// Replaces the first value or appends; "(default)" removes the variable.
void fvar_set(const char *name, const char *value);
int fvar_n();                  // variables in the table
const char *fvar_name(int i);  // "" outside the table
const char *fvar_value(int i);
void feed_write(int n);  // the table as block n, appended when block n does not exist
void feed_del(int n);    // removes block n
// The rule editor's rows: one per accept or reject variable, then three
// empty rows; the text stays valid until the next call.
const char *feed_getrules();

// ---- Access rules ------------------------------------------------------------------------
// Entry types.
enum {
    ACC_MANUAL1 = 0,  // a line of manual part 1, p1 as written
    ACC_MANUAL2 = 1,  // a line of manual part 2 or a rule naming a user without password
    ACC_DOMAIN = 2,   // p1 address pattern, p2 groups, xread access words, rest
    ACC_USER = 3,     // p1 user, p2 password (moved to users.dat once)
    ACC_PROT = 4,     // p1 groups pattern, p2 users [",groups=" user groups], xread flags, rest address
    ACC_IHAVE = 5,    // p1 address pattern, p2 groups, rest options
    ACC_CLEARED = 6,  // never written
    ACC_KEPT = 7,     // a log-off rule outside the manual parts, p1 as written, kept in its place
};
constexpr int kAccMessage = 1000;  // message buffers of access_read and access_write

// Reads access.conf into the table (a fresh table each call); moves the
// passwords of its rules into users.dat the first time (users.cvt marks
// it) and keeps the first file seen as access.v45. 1 on success.
int access_read(char *message);
// Regenerates access.conf; 1, or 0 with a message (then nothing is written),
// also when a kept log-off rule cannot keep its place among the others.
int access_write(char *message);
// The position of an equal entry (type, p1, p2), else of the new one.
int access_add(int type, const char *p1, const char *p2);
int access_add2(int type, const char *p1, const char *p2, const char *xread, const char *rest);
// A rule of the access page's row n (the position of the entry the row
// showed): it takes the place in the file of that entry when access_clear
// cleared one of its type there, keeping what the row does not show (an
// IHAVE rule's groups and options, a protected-groups rule's flags and
// address); else it is added as by access_add2. The position of an equal
// entry (type, p1, p2) when there is one.
int access_put(int n, int type, const char *p1, const char *p2, const char *xread,
               const char *rest);
int access_n();
// Fields of entry i (callee-owned, valid until the table changes); 0 outside.
int access_get(int i, const char **p1, const char **p2, int *type);
int access_get2(int i, const char **p1, const char **p2, int *type, const char **xread,
                const char **rest);
void access_clear();  // domain, protected-group and IHAVE entries become cleared
int access_requires();
void access_setrequires(int flag);

}  // namespace vmgr
