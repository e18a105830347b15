// user.h: logins, login tags and user profiles, and the user's group pages.
// A login tag ("user domain:key") travels in every link as the field utag
// (or in the HttpOnly cookie vopal_utoken) and names the user's profile: a
// small text file of key lines and subscribed groups, readable by its owner
// only because it may hold a news server password. The key is a secret
// drawn at each login and kept in the profile: whether a request counts as
// logged in is decided from the profile, and never without the key (the
// client address and the time-out are checked besides, as set).
// Each login also draws a random token, kept in the profile, that the
// reader's own pages carry (the field token): a request that changes the
// user's profile, posts for the user or logs the user out must bring it,
// so a page of another site cannot make a logged-in reader act.
#pragma once

#include <string>
#include <vector>

// One subscribed group. Only name, lasttime, upto and lastupto are stored.
// lasttime: the time a marker was last turned into a time, 0 for a new
// subscription, or the marker 1 (logout) or 2 (catch-up) itself.
struct GINFO {
    std::string name;
    int lasttime = 0, upto = 0, lastupto = 0, curupto = 0, total = 0;
};

// ---- The login tag -------------------------------------------------------------------
void get_utag(const char *tag);           // parses a tag into the parts below
void set_utag(const char *user, const char *domain);  // builds the tag after a login
const char *utag();                       // the tag (at most 200 characters)
const char *utage();                      // the tag with blanks as "+"
const char *udom();                       // its domain (post_domain, newshost when empty)
const char *guser();                      // its user name
const char *ukey();                       // its key
const char *utag_user();                  // the tag without its key: user, blank, domain

// ---- Logins ----------------------------------------------------------------------------
int islogin();                            // the request belongs to a logged-in user
// The same test without messages and without logging a web login in anew:
// a web login counts when the tag names the web server's user.
int islogin_quiet();
void r_login(int nooutput);               // the login handler
void f_login();                           // the login page
void do_login(const char *message);       // "login.tpl" with login_error
void set_id();                            // loginid: the id of the login form being shown
void r_logout();
// Checks a login against POP3 (or the news server with AUTHINFO when no POP3
// server is named); err (600 bytes) takes the reason on failure.
int pop_check(const char *user, const char *pass, const char *pop, char *err);

// ---- The login's token ---------------------------------------------------------------
// The token this request's pages carry: the profile's, when the request
// counts as logged in (one is drawn and stored when the profile has none);
// "" otherwise. Callee-owned, valid until the profile changes.
const char *page_token();
std::string token_link();                 // "&token=" and page_token(), or "" without one
// The request carries the login's token (field token, form first): always
// false when the profile holds none. Compared in constant time.
int token_given();
// A request that changes the user's state: true when it carries the token;
// otherwise the refusal goes to the error page and nothing may change.
int login_acts();

// ---- The profile ------------------------------------------------------------------------
std::string user_file(const char *name);  // the profile's path for a profile name
int user_read(const char *tag);           // at most once per request; 0 when nothing was read
int user_write(const char *tag);          // the whole file anew (mode 0600); 1/0
void user_set(const char *key, const char *value);
// The value of a key of the profile, when the request counts as logged in
// to it (islogin_quiet): the facts of a login are its own. "" when absent
// or when the request is not that login.
const char *user_get(const char *key);
void xuser_clear();                       // forgets the key entries (not the groups)
std::vector<GINFO> &groups();             // the subscribed groups
void user_reset();                        // forgets the profile and the tag (tests)

// ---- The user's group pages ---------------------------------------------------------------
void r_user();
void r_subscribe();
void r_unsub();
void r_catchup();
void f_config();
void r_config();
void r_grpsearch();
void group_add(const char *group);        // at most 900 subscriptions, no duplicates
void group_del(const char *group);
void group_fetch();                       // the numbers of every subscribed group
void group_fetchone(int index);
void tpl_show_groups();                   // %%begin_groups%% expander
void tpl_show_gsearch();                  // %%begin_gsearch%% expander
void tpl_show_group_list();               // %%begin_group_list%% expander
