// front.h: the request front of vopalweb. Owns the state of the one request
// (who the user is, which command runs, whether the Content-type header has
// gone out, the news server channel), the page output stream, the start-up
// order, the dispatch of commands and buttons, the error page, the usage
// record and the two diagnostic pages. The handlers live in the other web/
// modules; each page writer calls do_content before its first output.
#pragma once

#include <cstddef>
#include <cstdio>

#define WEB_PRINTF(f, a) __attribute__((format(printf, f, a)))

// The state of the request; one process serves one request.
struct WebState {
    char main_type[101] = "misc";  // command word of the usage record
    char thisuser[600] = "";       // user the web server authenticated (or setting user)
    char thispass[600] = "";       // that user's password; never logged
    int web_login = 0;             // trust the web server's login
    int skip_content = 0;          // the handler writes its own headers
    int done_content = 0;          // the Content-type header has gone out
    int chan = -1;                 // the one news server connection
    char path_script[600] = "";    // URL path of this program in generated links
    char path_attach[600] = "";    // URL path in attachment links
    char ltemplate[600] = "latest.tpl";
    int dolatest = 0;
    int isquery = 0;               // a GET request
    FILE *mystdin = nullptr;       // where the POST body is read from
    int dodebug = 0, pre_disable = 0, format_html = 0;
    char log_file[600] = "";
    char post_log_file[600] = "";
    long long total_read = 0;      // bytes read from the news server
    int error_shown = 0;           // an error page went out already
    FILE *out = nullptr;           // the page (standard output unless a test sets it)
};
WebState &ws();

// ---- Page output -------------------------------------------------------------
void out(const char *fmt, ...) WEB_PRINTF(1, 2);  // formatted text to the page
void out_s(const char *text);                     // a text as it is
void out_bytes(const char *bytes, size_t n);      // bytes (downloads)
void out_flush();

// ---- Headers -------------------------------------------------------------------
// The pages' type: setting content_type, else "text/html", and for a text
// type the pages' charset (UTF-8) in place of any the setting names.
const char *content_type();
int page_size();             // setting pagesize, 30 when unset or 0
void do_content();           // "Content-type: %s\n\n" once, unless skip_content
void do_content_force();     // the same after clearing skip_content

// ---- Request helpers -------------------------------------------------------------
int ispressed(const char *button);      // a query field (or name.x) of that name is non-empty
const char *decode_basic(const char *value);  // password of a Basic value; static buffer
int ip_banned(const char *addr);        // the address is in the setting ip_ban_file
void show_error();                      // the error page for the collected error text
void log_use(const char *function, long long bytes);  // one line in vopalweb.rec
void display_info(const char *program); // the showini page
void r_xdebug();                        // settings into the error text
char *d_strdup(const char *text);       // a copy that lives until the process ends
int open_news();                        // opens the connection to newshost; 1/0

// ---- The program ---------------------------------------------------------------------
int web_main(int argc, char **argv);    // exit status: 0 after any page, 1 when banned
