// ini.cpp: finding and reading the reader's settings file. The value table
// holds copies made when the file is read; a later line for a key replaces
// the earlier value.
#include "web/ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <string>

#include "web/front.h"
#include "web/msg.h"

namespace {
// Finds the settings file for the name the program runs under and serves its values by index.
// ini_read first has db_setscript derive the root name, which place needs to build paths;
// ini_locate then picks the first of three places that opens, and read_line stores each value in
// ini_values, which the getters read. This table and the IniKey enum must keep the same order: the
// static_assert checks only the enum's length, so a word moved on one side alone would shift
// settings to wrong keys. The closing nullptr lies outside the kIniKeys range that ini_find
// searches.
const char *const ini_names[kIniKeys + 1] = {
    "headers", "xover_pre", "xover_post", "newshost", "debug", "pagesize", "groups", "allow", "sort", "noadvert", "search", "cgi_path", "templates", "post_groups", "post_users", "log_file", "sort_rev", "wrap_post", "wrap_text", "content_type", "add_mid", "vopalctl_pass", "pre_disable", "workarea", "pop_host", "sort_order", "auto_subscribe", "post_domain", "post_require_login", "require_login", "web_login", "pop_authent", "login_timeout", "add_br", "keep_formating", "post_nocache", "spaces", "ignore_address", "from_ip", "from_force", "remove_nocache", "user_clear", "group_list", "auth_nntp", "ignore_id", "format_html", "link_add", "non_ascii", "use_xactive", "default_user", "post_login", "latest_path", "from_nocheck", "tomail", "dump", "latest_ip", "web_login_nocheck", "istext_img", "isbinary_img", "isbinary_size", "use_home", "remove_name", "from_remote_user", "from_optional", "showini", "allow_script", "allow_form", "allow_java", "from_web_login", "from_allow_email", "login_utag", "login_cookie", "subscribe_manual", "add_header", "var_header", "post_anonymous", "user_strip_domain", "user", "pass", "no_double_space", "no_mailto", "nextlast_ref", "sort_post_date", "post_login_post", "post_not_logged_in_action", "post_require_login_after", "window_days", "thread_no_subject", "xover_chunk", "ip_ban_file", "disable_replyto", "disable_sender", "loguse", "loggedin", "cgi_attach", "uuencode_attach", "page_exact", "group_dir_groups", "group_dir_items", "post_log_file", "upload_max", nullptr};
std::string ini_values[kIniKeys];
char rootname[600] = "vopalweb";

// The path of place i: the current directory, the program's directory, /etc.
void place(int i, const char *program, char *path) {
    // Each path must have room for 600 bytes, the size the snprintf calls assume. With root name
    // "news", place 0 is "news.ini", place 2 "/etc/news.ini", and a program "/srv/cgi/news.cgi"
    // gives place 1 "/srv/cgi/news.ini".
    if (i == 0) {
        snprintf(path, 600, "%s.ini", rootname);
        return;
    }
    if (i == 2) {
        snprintf(path, 600, "/etc/%s.ini", rootname);
        return;
    }
    std::string dir = program ? program : "";
    size_t cut = dir.find_last_of("/\\");
    dir = cut == std::string::npos ? "" : dir.substr(0, cut);
    snprintf(path, 600, "%s/%s.ini", dir.c_str(), rootname);
}

// One line: key, then the value after the one character that ended the key,
// trailing blanks and tabs removed.
void read_line(char *line) {
    // Text past 580 characters is dropped. The buffer must be longer than that whatever the line's
    // length; ini_read passes 4001 bytes.
    line[580] = 0;
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    // The key runs to the first blank, tab or line end. The test of *p is needed because strchr
    // also matches the terminating zero, which would carry the scan past the buffer.
    char *k = p;
    while (*p && !strchr(" \t\r\n", *p)) p++;
    if (p == k || *k == '#') return;
    std::string key(k, p);
    int idx = ini_find(key.c_str());
    if (idx < 0) {
        // The header has to go out before the message text; the unknown line is then skipped and
        // reading goes on with the next one.
        do_content();
        out_s("\r\n\r\n");
        emsg("Unknown ini file setting {%s} \n", key.c_str());
        return;
    }
    // A key without a value leaves an earlier value in place instead of clearing it.
    if (!*p || *p == '\r' || *p == '\n') return;
    // Only one separator is skipped, so "pagesize", two blanks and "50" stores " 50"; ini_int
    // passes over such leading blanks itself.
    std::string value(p + 1);
    while (!value.empty() && strchr(" \t\r\n", value.back())) value.pop_back();
    if (value.empty()) return;
    ini_values[idx] = value;
}
}  // namespace

// "/cgi-bin/news.cgi" is kept whole as path_script, while the part after the last slash, cut at
// its first dot, gives the root name "news". A null script, a trailing slash or a name such as
// ".cgi" leaves nothing and falls back to "vopalweb".
void db_setscript(const char *script) {
    const char *s = script ? script : "";
    snprintf(ws().path_script, sizeof ws().path_script, "%.599s", s);
    const char *base = s;
    for (const char *p = s; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    snprintf(rootname, sizeof rootname, "%.599s", base);
    char *dot = strchr(rootname, '.');
    if (dot) *dot = 0;
    if (!rootname[0]) strcpy(rootname, "vopalweb");
}

const char *ini_rootname() { return rootname; }

int ini_locate(const char *program, int show, char paths[3][600]) {
    // All three paths are filled before any is tried, because ini_read names each of them when
    // none opens.
    for (int i = 0; i < 3; i++) place(i, program, paths[i]);
    for (int i = 0; i < 3; i++) {
        if (i == 1) {
            imsg("ini file not in working dir, searching in path {%s} \n", program ? program : "");
            imsg("Looking in (%s) for ini file\n", paths[1]);
            if (show) {
                out("<tr><td>ini file not in working dir, searching in path {%s}</tr></td>\n",
                    page_safe(program ? program : ""));
                out("<tr><td>Looking in (%s) for ini file</tr></td>\n", page_safe(paths[1]));
            }
        }
        if (i == 2) {
            imsg("Last resort, looking in (%s) for ini file\n", paths[2]);
            if (show) out("<tr><td>Last resort, looking in (%s) for ini file</tr></td>\n", page_safe(paths[2]));
        }
        FILE *f = fopen(paths[i], "r");
        if (f) {
            fclose(f);
            return i;
        }
    }
    return -1;
}

int ini_read(const char *program) {
    db_setscript(getenv("SCRIPT_NAME"));
    char paths[3][600];
    int found = ini_locate(program, 0, paths);
    if (found < 0) {
        out("Content-type: %s\n\n", content_type());
        // The header was written directly here, so the flag must be set or a later do_content
        // would send a second one.
        ws().done_content = 1;
        emsg("Unable to find ini file in <br> {%s} \n", paths[0]);
        emsg("Also looked in {%s} <br> and {%s} <br>\n", paths[1], paths[2]);
        return 0;
    }
    FILE *f = fopen(paths[found], "r");
    if (!f) return 0;
    char line[4001];
    while (fgets(line, sizeof line, f)) read_line(line);
    fclose(f);
    return 1;
}

int ini_find(const char *key) {
    for (int i = 0; i < kIniKeys; i++)
        if (strcmp(ini_names[i], key) == 0) return i;
    return -1;
}

const char *ini_get(int index) {
    // An unknown key's -1 from ini_find can be passed straight in and reads as unset. The pointer
    // refers to the stored string, so it should not be kept across an ini_set of the same index.
    return index >= 0 && index < kIniKeys ? ini_values[index].c_str() : "";
}

int ini_true(int index) {
    std::string v = ini_get(index);
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // may hold.
    for (char &c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return v.find("true") != std::string::npos;
}

int ini_int(int index) {
    const char *v = ini_get(index);
    while (*v == ' ' || *v == '\t') v++;
    int n = 0;
    // from_chars does not skip blanks, hence the loop above. It stops at the first non-digit, so
    // "20 lines" gives 20, and n stays 0 for text or a number too large for int.
    std::from_chars(v, v + strlen(v), n);
    return n;
}

void ini_set(int index, const char *value) {
    if (index >= 0 && index < kIniKeys) ini_values[index] = value ? value : "";
}

const char *ini_work(const char *name) {
    static char buf[600];
    const char *dir = ini_get(I_WORKAREA)[0] ? ini_get(I_WORKAREA) : ini_get(I_TEMPLATES);
    // The next call overwrites the buffer, so a caller needing two paths must copy the first. A
    // result over 599 characters is cut.
    snprintf(buf, sizeof buf, "%s/%s", dir, name);
    return buf;
}

const char *ini_name(int index) { return index >= 0 && index < kIniKeys ? ini_names[index] : ""; }
