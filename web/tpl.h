// tpl.h: the template engine. Every page is a template file of the
// administrator's, read line by line: whole-line directives switch between
// normal output, collected blocks that a handler repeats once per entry, and
// skipped conditional branches; inline references (%%name%%) are replaced by
// the request's variables. The reader owns the variables and directives.
#pragma once

#include <string>

// ---- Paths and the page --------------------------------------------------------------
const char *file_tpl(const char *name);   // templates (else headers), tpl sub-directory, name
void tpl_show(const char *name);          // writes a whole page
// Runs a template and returns its text (callee-owned until the next call);
// null when the file cannot be opened.
const char *post_template(const char *name);
void tpl_init();                          // standard variables; profile read; state reset
std::string tpl_replace(const char *line);      // the line processor: the text to write
std::string tpl_replace_vars(const char *line); // inline references replaced
void tpl_show_file(const char *name);     // the include directive
// The text with the hidden field of the login's token (variable token) after
// every form tag that sends to the reader itself, so that the administrator's
// own templates carry it too; unchanged without a token and while a
// template runs into an article's text.
std::string tpl_token_forms(const std::string &text);
void tpl_write(const std::string &text);  // writes page text through tpl_token_forms
void tpl_set_buttons();                   // paging links of the listing pages
const char *tpl_indenton(int depth);      // "" for other depths or unset ones
const char *tpl_indentoff(int depth);

// ---- Variables ----------------------------------------------------------------------------
void var_set(const char *name, const char *value);  // a copy cut to 60000; null does nothing
const char *var_find(const char *name);   // stored, e_ENV, cookie_NAME (these escaped), else ""
const char *get_cookie(const char *name); // from HTTP_COOKIE (or COOKIE); static buffer
// Makes the group the current one of the page (what %%ifgroup%% tests) in
// place of the request's field group, for the rest of the request.
void tpl_set_group(const char *group);

// ---- Collected blocks and directive values --------------------------------------------------
const char *tpl_block_item();    // lines between %%begin_item%% and %%end_item%%
const char *tpl_block_groups();  // of the groups, gsearch and group_list blocks
const char *tpl_block_latest();  // of %%begin_list%%
const char *auth_username();
int body_lines();
int items_per_group();
const char *tplname();
void tpl_reset();                // forgets variables and state (tests)
