// ini.h: the reader's own settings file. Its name follows the name under
// which the web server runs the program (SCRIPT_NAME /cgi-bin/news.cgi reads
// news.ini), so one installation can run differently configured copies. One
// line per setting: the key word, blanks, the value; "#" starts a comment.
// Values are read once per request and live until the process ends.
#pragma once

// The keys, in table order; the index of a key is its enumerator.
enum IniKey {
    I_HEADERS, I_XOVER_PRE, I_XOVER_POST, I_NEWSHOST, I_DEBUG, I_PAGESIZE, I_GROUPS, I_ALLOW, I_SORT, I_NOADVERT, I_SEARCH, I_CGI_PATH, I_TEMPLATES, I_POST_GROUPS, I_POST_USERS, I_LOG_FILE, I_SORT_REV, I_WRAP_POST, I_WRAP_TEXT, I_CONTENT_TYPE, I_ADD_MID, I_VOPALCTL_PASS, I_PRE_DISABLE, I_WORKAREA, I_POP_HOST, I_SORT_ORDER, I_AUTO_SUBSCRIBE, I_POST_DOMAIN, I_POST_REQUIRE_LOGIN, I_REQUIRE_LOGIN, I_WEB_LOGIN, I_POP_AUTHENT, I_LOGIN_TIMEOUT, I_ADD_BR, I_KEEP_FORMATING, I_POST_NOCACHE, I_SPACES, I_IGNORE_ADDRESS, I_FROM_IP, I_FROM_FORCE, I_REMOVE_NOCACHE, I_USER_CLEAR, I_GROUP_LIST, I_AUTH_NNTP, I_IGNORE_ID, I_FORMAT_HTML, I_LINK_ADD, I_NON_ASCII, I_USE_XACTIVE, I_DEFAULT_USER, I_POST_LOGIN, I_LATEST_PATH, I_FROM_NOCHECK, I_TOMAIL, I_DUMP, I_LATEST_IP, I_WEB_LOGIN_NOCHECK, I_ISTEXT_IMG, I_ISBINARY_IMG, I_ISBINARY_SIZE, I_USE_HOME, I_REMOVE_NAME, I_FROM_REMOTE_USER, I_FROM_OPTIONAL, I_SHOWINI, I_ALLOW_SCRIPT, I_ALLOW_FORM, I_ALLOW_JAVA, I_FROM_WEB_LOGIN, I_FROM_ALLOW_EMAIL, I_LOGIN_UTAG, I_LOGIN_COOKIE, I_SUBSCRIBE_MANUAL, I_ADD_HEADER, I_VAR_HEADER, I_POST_ANONYMOUS, I_USER_STRIP_DOMAIN, I_USER, I_PASS, I_NO_DOUBLE_SPACE, I_NO_MAILTO, I_NEXTLAST_REF, I_SORT_POST_DATE, I_POST_LOGIN_POST, I_POST_NOT_LOGGED_IN_ACTION, I_POST_REQUIRE_LOGIN_AFTER, I_WINDOW_DAYS, I_THREAD_NO_SUBJECT, I_XOVER_CHUNK, I_IP_BAN_FILE, I_DISABLE_REPLYTO, I_DISABLE_SENDER, I_LOGUSE, I_LOGGEDIN, I_CGI_ATTACH, I_UUENCODE_ATTACH, I_PAGE_EXACT, I_GROUP_DIR_GROUPS, I_GROUP_DIR_ITEMS, I_POST_LOG_FILE, I_UPLOAD_MAX, I_LAST
};
constexpr int kIniKeys = 101;  // fixed: the table of known keys (upload_max last)
static_assert(I_LAST == kIniKeys, "key table out of step");

void db_setscript(const char *script);  // path_script and the root name from SCRIPT_NAME
const char *ini_rootname();             // "vopalweb" when SCRIPT_NAME gives nothing
// Finds and reads the settings file (current directory, the program's
// directory, /etc); 1 when one was read. With none, writes the header and
// the two error lines.
int ini_read(const char *program);
// The three places looked at, in order; with show, each step is written as a
// table row of the showini page. Returns the index of the file found, -1.
int ini_locate(const char *program, int show, char paths[3][600]);
int ini_find(const char *key);          // index of a key (exact case), -1 when unknown
const char *ini_get(int index);         // the value, "" when unset
int ini_true(int index);                // the lower-cased value contains "true"
int ini_int(int index);                 // the value as a number, 0 when not one
void ini_set(int index, const char *value);  // replaces a value (tests and the front's overrides)
const char *ini_work(const char *name); // workarea (else templates), "/", name; static buffer
const char *ini_name(int index);        // the key word of an index
