// xover.h: the listing pages of one newsgroup (items, thread roots, the
// items related to one article, a thread with bodies) and the order,
// threading and row variables of their item block. Overview lines are
// fetched in numbered ranges into the overview table (at most 1801 entries),
// paged backwards and forwards through the group.
#pragma once

#include <string>
#include <vector>

// One listed item.
struct XEntry {
    int item = 0;
    std::string subject, subjectsrt, from, date, lines, bytes, ref, mid;
    int titems = 0;
    std::string score = "NONE", group = "NONE";  // search hits: score and "group:number"
    double f = 0;     // sort key
    int fi = 0;       // parent index (thread order)
    int depth = 0;
};

// The listing state of the request.
struct Listing {
    std::string group;
    int group_from = 0, group_to = 0;  // the group's first and last article
    int gfrom = 0, gto = 0, gmax = 30; // the range shown and the page size in use
    int origfrom = 0, origto = 0;      // the range of a threads page
    int rootonly = 0, viewitems = 0, xrelated = 0;
    int page_from = -1;                // a start set by a button (-1: none)
    int goingup = 0, no_up_button = 0, lastxover = 0;
    int search_result = 0;             // rows are search hits: unordered, group from the hit
};
Listing &listing();
std::vector<XEntry> &xtable();        // the overview table
std::vector<XEntry> &xtable_all();    // every fetched line of a threads page

// ---- Handlers ---------------------------------------------------------------------------
void r_xover();
void r_xthread();
void cmd_up();
void cmd_down();
void cmd_latest();
void cmd_related();
void cmd_next();
void cmd_last();
void cmd_thread_next();
void cmd_thread_last();
int require_login();                  // 1 when the page must stop (login page shown)

// ---- The overview table ----------------------------------------------------------------------
void show_xline(const char *line);    // one overview line into the table
int xover_add(const XEntry &e);       // 1 when stored
int xover_add_all(const XEntry &e);
const char *lib_nore(const char *subject);  // lower case, one "re:" and one blank removed
void estimate_thread_counts();
void sort_the_xover();                // by article number

// ---- Order, threading and row variables ------------------------------------------------------
void tpl_show_group();                // the item block once per entry
int srt_order();                      // 1 subject, 2 date, 0 thread
int ref_depth(const char *refs);      // 1 + words, at most 9
int ref_find(const char *refs);       // listed entry with one of the ids (last first), -1
int subj_cmp(const char *a, const char *b);  // 1 when alike in their first 30 characters
long long date_tonum(const char *date);
std::string do_spaces(int n);
std::string show_kbytes(long long bytes);
std::string h_from_email(const char *from);
std::string h_from_trim(const char *from);
std::string h_trim(const char *text, size_t n);
std::string h_date_trim(const char *date);
std::string h_date_numeric(const char *date);
const char *month_n(const char *month);
void xover_reset();                   // empties the tables and the state (tests)
