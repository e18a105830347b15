// list.h: the reader's entry pages (the top page, the browsable group
// hierarchy through "xvlist", the latest items of a list of groups), the two
// lookups templates can make anywhere (%%nitems:G%% and %%lastxhdr:H:G%%),
// and the copying of the request's "gl_" fields into page variables.
#pragma once

#include <string>

void r_list();              // cmd=list and the default page
void r_listall();           // cmd=listall: one level of the hierarchy
void show_vtier();          // every line of the "xvlist" answer
void show_dline(const char *line);
void tpl_show_list();       // %%end_dir%%
void tpl_show_latest();     // %%end_list%%
void tpl_set_latest_vars(); // the variables of the article in the receive buffer
std::string show_text_fn(const char *line);
std::string tpl_get_nitems(const char *group);
std::string tpl_get_lastxhdr(const char *spec);  // "header:group"
void tpl_set_gl();
