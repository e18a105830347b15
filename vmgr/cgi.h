// cgi.h: the manager CGI vmgrcgi's front: the start of a run, the dispatch
// of a request's fields and buttons to one page, the user's rights, the
// page frame and collected errors, the template language, and sending
// administrator commands to the server. The editor pages are cgipages.h,
// browsing and logs cgibrowse.h.
//
// A run is one request and one page, written to the page stream (standard
// output unless a test sets another). The user's rights come from the
// manager service in XUSER_ACCESS (access words separated by blanks,
// commas or "+": full, status, vopalctl, start, killitem, addusers,
// anyuser, access, config, feed, filter, or an administrator verb) and
// XUSER_WILD (the newsgroups the user may manage).
//
// Administrator commands go to the server as "fcmd" lines on an NNTP
// connection opened with the hashed login ("fcmd_login" and pass_hash of
// the connection's hash code and the control password), so the password
// itself never crosses the connection.
#pragma once

#include <cstdio>

#include "lib/emsg.h"

namespace vmgr {

// ---- The run -------------------------------------------------------------------------
// One whole run: settings, request, dispatch, errors; the exit status (0).
int cgi_run(const char *program_path);
FILE *cgi_out();                                           // the page stream
void cgi_set_out(FILE *f);                                 // tests: write the page elsewhere
void cgi_printf(const char *fmt, ...) VOPAL_PRINTF(1, 2);  // to the page stream
void cgi_puts(const char *text);                           // the text as it is
const char *cgi_script();                                  // SCRIPT_NAME, the action of every form
const char *cgi_dir();     // the CGI's directory (templates and the debug log)
const char *cgi_access();  // the user's access list
const char *cgi_wild();    // the user's managed groups
// The hidden field that carries this login's token (XUSER_TOKEN, from the
// manager service), to be written inside every form; "" without a token.
// Requests that change files or the server are refused without it.
const char *form_token();

// ---- Rights ------------------------------------------------------------------------------
// The access list holds the right (stats_in, stats_out, stats, showusers
// and showdisks count as status) or "full"; refusals go to the errors.
int cando(const char *right);
int cando2(const char *right);    // the same test, no aliases, no message
int cangroup(const char *group);  // the user manages the group; refusals to the errors
// For killitem, cancel and cancelitem, which act on an article in every group it lies
// in: the user manages each group of the article's Xref line (asked of the
// server), with cangroup's refusal otherwise; an article whose head cannot
// be read is refused. 1 for every other command and for full rights.
int canarticle(const char *command);
int cgi_full();                   // the access list is "full"

// ---- Page frame and errors ------------------------------------------------------------
void f_header();                // "Content-type: text/html\n\n", once per run
void f_top(const char *title);  // header, title, the menu bar form, the title line
void f_end();                   // "</body> </html>\n"
void f_status(const char *fmt, ...) VOPAL_PRINTF(1, 2);  // a whole "Status of Action" page
const char *f_errors();                                  // the errors collected so far

// ---- Templates --------------------------------------------------------------------------
void tpl_show(const char *name);              // the template file of the CGI's directory, filled in
void tpl_replace_vars(char *line, int size);  // %%name%% references in place
void var_set(const char *name, const char *value);  // null value: ignored
const char *var_find(const char *name);             // null when unset
const char *menu_bar();                             // menubar.htm, or the built-in buttons

// ---- Server commands ------------------------------------------------------------------
void t_command(const char *word);  // the command of a tell_ button, with its page
// Sends one administrator command and writes its answer, HTML-escaped, in
// "<pre>" on the page; failures go to the page or the errors.
void vopalctl(const char *command);
// Opens an NNTP connection to the server with every right (the hashed
// login and admin_tool): the socket, or -1 with the reason in the errors
// (host and port text on the page). greeting gets the first line (1000
// bytes). for_command: the page text of vopalctl for a failed connect.
int news_open(char *greeting, int for_command = 0);
// One reply line (CR LF removed) into line (1000 bytes); 0 on time-out,
// end of connection or error.
int readln(int sk, char *line);

}  // namespace vmgr
