// search.h: the full-text search ("xvsearch"), the header search of one
// group ("xvfind"), mail subscriptions to groups and threads ("xtomail"),
// and the command that shows a template by name.
#pragma once

void f_search();            // "search.tpl"
void f_find();              // "xsearch.tpl"
void r_search();
void cmd_search_up();
void cmd_search_down();
long form_date(const char *text);  // a day offset as a time; 0 for none
void tpl_init_sbar(int from, int to, int total, const char *key);
void r_find();
void r_showfile();
void cmd_tomail_add_thread();
void cmd_tomail_add();
void cmd_tomail_del();
