// list.cpp: group lists, latest items and template lookups. A failed group
// in the latest list is skipped and the next one tried.
#include "web/list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/words.h"
#include "web/cgi.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/tpl.h"
#include "web/user.h"
#include "web/xover.h"

namespace {
// Turns news server replies into group listings, latest items and single values for templates.
// r_listall requests a listing that show_vtier reads and show_dline turns into links, while
// tpl_show_latest fetches the newest articles of each chosen group and has tpl_set_latest_vars
// fill the variables its block uses. All of them share one server connection, its pending reply
// lines and the template variables. A reply therefore has to be consumed or cleared before the
// next command, and variables set before the text using them is expanded.
void print_form(const char *form) {
    tpl_write(tpl_replace_vars(form));
    out_s("\n");
}
}  // namespace

void r_list() {
    tpl_init();
    // Either login setting takes this branch, which ends before the server's opening message is
    // checked. An empty utag goes to the login form without asking islogin.
    if (ini_true(I_REQUIRE_LOGIN) || ws().web_login) {
        user_read(utag());
        if (utag()[0] && islogin()) r_user();
        else f_login();
        return;
    }
    if (!open_status()) {
        zmsg("Could not read opening message - %s", nntp_status());
        return;
    }
    tpl_show(var_find("top"));
}

void r_listall() {
    if (!news_ready("News host not responding: %s")) return;
    // Only the first word is sent, so "comp. x" asks for "comp."; the rest would otherwise reach
    // the server as a further xvlist argument.
    std::string prefix = cut_eol(query_find("group"));
    if (prefix.find_first_of(" \t") != std::string::npos) prefix = prefix.substr(0, prefix.find_first_of(" \t"));
    if (!nntp_cmd("xvlist %s", prefix.c_str())) {
        do_content();
        out_s("Sorry, this server does not support the nntp VTIER command<br>");
        out("Try VOPAL 2.5 or later or possibly you need to give your web server access to vopal with no password "
            "restrictions<br>%s<br>",
            value_encode(nntp_status()));
        return;
    }
    // The listing must be read in before the template is shown, since tpl_show_list takes its
    // lines from that pending reply.
    read_xover();
    tpl_show("list.tpl");
    nntp_cmd("quit");
}

void show_vtier() {
    for (const char *l; (l = get_line_nowrap());) {
        std::string line = l;
        show_dline(line.c_str());
    }
}

void tpl_show_list() { show_vtier(); }

void show_dline(const char *raw) {
    std::string line = raw;
    char *w[25];
    int n = token_split_words(line, w, 20);
    if (n < 2) return;
    std::string script = ws().path_script;
    std::string name, count;
    // Two line shapes arrive. "+ comp.lang 12" is a hierarchy, giving the name "comp.lang." and
    // count 12; the added dot lets its link serve as the next listall prefix. "comp.lang.c 900 1 y
    // 850" is a group, with its count in the fifth word. Missing counts become empty.
    bool hier = w[0][0] == '+';
    if (hier) {
        name = std::string(w[1]) + ".";
        count = n > 2 ? w[2] : "";
    } else {
        name = w[0];
        count = n > 4 ? w[4] : "";
    }
    var_set("grp_name", value_encode(name.c_str()));
    var_set("grp_nitems", value_encode(count.c_str()));
    // A name that is not allowed is left out without a message; a hierarchy is tested with its
    // trailing dot.
    if (!group_allow_silent(name.c_str())) return;
    std::string enc = lib_encode_more(name.c_str());
    char b[2000];
    if (hier) {
        snprintf(b, sizeof b, "%s?cmd=listall&group=%s&utag=%s", script.c_str(), enc.c_str(), utage());
        // With the setting empty a built-in list entry is written; otherwise the setting's own
        // text is the form, and grp_href must be set before print_form expands it.
        if (!ini_get(I_GROUP_DIR_GROUPS)[0]) {
            // Copied because value_encode is called again in the same argument list, so the line
            // does not depend on both results staying valid together.
            std::string nv = value_encode(name.c_str());
            out("<li><a href=\"%s\">%s.. %s groups</a> <br>", b, nv.c_str(), value_encode(count.c_str()));
        } else {
            var_set("grp_href", b);
            print_form(ini_get(I_GROUP_DIR_GROUPS));
        }
        return;
    }
    // A fourth word starting with "m" marks a moderated group; n is tested first because shorter
    // lines leave w[3] unset.
    const char *mod = n > 3 && w[3][0] == 'm' ? "(Moderated)" : "";
    snprintf(b, sizeof b, "%s?cmd=xover&group=%s&utag=%s%s", script.c_str(), enc.c_str(), utage(), token_link().c_str());
    if (!ini_get(I_GROUP_DIR_ITEMS)[0]) {
        std::string nv = value_encode(name.c_str());
        out("<li><a href=\"%s\">%s, %s items %s</a> <br>", b, nv.c_str(), value_encode(count.c_str()), mod);
    } else {
        var_set("grp_href", b);
        print_form(ini_get(I_GROUP_DIR_ITEMS));
    }
}

void tpl_show_latest() {
    if (!open_status()) {
        zmsg("tpl_show_latest1: News host not responding: %s", nntp_status());
        return;
    }
    if (auth_username()[0] && !do_latest_authent()) {
        zmsg("tpl_show_latest2: News host authentication failed: %s", nntp_status());
        return;
    }
    int per = items_per_group() > 0 ? items_per_group() : 1;
    std::string block = std::string(tpl_block_latest()).substr(0, 6000);
    // The names are copied first because tpl_set_latest_vars calls tpl_set_group for each article,
    // and this loop must not depend on the group list while that happens.
    std::vector<std::string> names;
    for (const GINFO &g : groups()) names.push_back(g.name);
    for (const std::string &g : names) {
        if (!nntp_cmd("group %s", g.c_str())) {
            zmsg("tpl_show_latest3: News host not responding: %s", nntp_status());
            continue;
        }
        // Words count from 0, so the reply "211 40 1 60 comp.x" gives 60, the highest article
        // number. With per at 3 the loop asks for 60, 59 and 58.
        int last = atoi(get_word(nntp_status(), 3));
        for (int j = 0; j < per; j++) {
            int n = last - j;
            if (n < 0) {
                imsg("tpl_show_latest: no more items in %s\n", g.c_str());
                break;
            }
            // An article that cannot be fetched still uses up one of the per attempts, so gaps in
            // the numbering make the list shorter.
            if (!nntp_cmd("article %d", n)) {
                zmsg("tpl_show_latest4: News host not responding: %s", nntp_status());
                continue;
            }
            read_xover();
            tpl_set_latest_vars();
            // towww takes a writable buffer, so it gets a copy and the listed name stays intact
            // for the next commands.
            std::string gc = g;
            std::string ge = towww(gc.data());
            char b[1500];
            snprintf(b, sizeof b, "%s?cmd=xover&group=%s&utag=%s%s", ws().path_script, ge.c_str(), utage(),
                     token_link().c_str());
            // These are set after tpl_set_latest_vars, so the listed group's values are the last
            // ones stored before the block is expanded.
            var_set("group_ref", b);
            var_set("group", value_encode(g.c_str()));
            var_set("groupe", ge.c_str());
            var_set("item", int_str(n));
            snprintf(b, sizeof b, "%s?cmd=article&group=%s&item=%d&utag=%s", ws().path_script, ge.c_str(), n, utage());
            var_set("item_ref", b);
            tpl_write(tpl_replace_vars(block.c_str()));
            out_s("\n");
        }
    }
}

void tpl_set_latest_vars() {
    // Each starts empty, so a header the article lacks shows as empty text and not as the previous
    // article's value.
    char ng[521] = "", subject[521] = "", date[521] = "", mid[521] = "", from[521] = "", org[521] = "";
    char refs[521] = "", mime[521] = "", xhtml[521] = "", ctype[521] = "", enc[521] = "";
    for (const char *l; (l = get_line_head());) {
        // The empty line ends the header; the lines after it stay unread for the body loop below.
        if (!l[0]) break;
        head_get("newsgroups:", ng, l);
        head_get("subject:", subject, l);
        head_get("date:", date, l);
        head_get("message-id:", mid, l);
        head_get("from:", from, l);
        head_get("organization:", org, l);
        head_get("references:", refs, l);
        head_get("mime-version:", mime, l);
        head_get("x-html:", xhtml, l);
        head_get("content-type:", ctype, l);
        head_get("content-transfer-encoding:", enc, l);
    }
    // What follows on the page tests the article's groups. The item's own
    // links keep the listed group: the number is the article's number there.
    tpl_set_group(ng);
    std::string body = show_text_fn("");
    int lines = 0;
    for (const char *l; (l = get_line());) {
        // The limit is tested after a further line has been read, so the dots appear only when
        // text was left out: with a limit of 3, a three-line body has none and a fourth line
        // brings them. A limit of 0 or less means no line limit.
        if (body_lines() > 0 && lines >= body_lines()) {
            body += ini_true(I_FORMAT_HTML) ? "...<br>" : "...\n";
            break;
        }
        std::string t = show_text_fn(l);
        // The size is checked before adding, so a line that would take the text past 10000 bytes
        // is dropped whole.
        if (body.size() + t.size() > 10000) break;
        body += t;
        lines++;
    }
    // Either limit can leave lines unread; they must go, or the next command's reader would find
    // the rest of this article.
    get_line_clear();
    // A folded References header can contain line ends; they become blanks so that the value stays
    // on one line.
    std::string r = refs;
    for (char &c : r)
        if (c == '\r' || c == '\n') c = ' ';
    var_set("h_group", value_encode(ng));
    var_set("h_from", value_encode(from));
    var_set("h_from_trim", value_encode(h_from_trim(from).c_str()));
    var_set("h_from_email", value_encode(h_from_email(from).c_str()));
    var_set("h_references", value_encode(r.c_str()));
    var_set("h_subject", value_encode(subject[0] ? subject : "(No subject)"));
    var_set("h_organization", value_encode(org));
    var_set("h_date", value_encode(date));
    var_set("h_date_trim", value_encode(h_date_trim(date).c_str()));
    var_set("h_message-id", value_encode(mid));
    var_set("h_newsgroups", value_encode(ng));
    var_set("h_content-type", value_encode(ctype));
    // The body is stored without value_encode because show_text_fn has already put each line
    // through text_encode; a second pass would encode the markup too.
    var_set("body", body.c_str());
}

std::string show_text_fn(const char *line) {
    std::string o;
    if (ini_true(I_FORMAT_HTML)) {
        // In this mode lines flow together, joined by a blank. A line of nothing but blanks starts
        // a paragraph, and one beginning with ">" gets a break first so that quoted lines stay
        // apart. Otherwise each line keeps its own line end.
        if (line[strspn(line, " \t\r\n")] == 0) return "<p>\n";
        if (line[0] == '>') o = "<br>\n";
        o += text_encode(line);
        o += " ";
    } else {
        o = std::string(text_encode(line)) + "\n";
    }
    return o.substr(0, 9999);
}

// Asks for the article count: "211 40 1 60 comp.x" gives "40". A name containing blanks, a failed
// command or a count over 19 characters gives an empty text. The group command also changes the
// group selected on the shared connection.
std::string tpl_get_nitems(const char *group) {
    std::string g = cut_eol(group);
    if (g.find_first_of(" \t") != std::string::npos || !open_status()) return "";
    if (!nntp_cmd("group %s", g.c_str())) {
        zmsg("News host not responding: %s", nntp_status());
        return "";
    }
    if (strcmp(get_word(nntp_status(), 0), "211") != 0) return "";
    std::string n = get_word(nntp_status(), 1);
    return n.size() <= 19 ? n : "";
}

// The argument is header, colon, group: "subject:comp.x" selects comp.x, takes its last number,
// say 60, and sends "xhdr subject 60". Without a colon the result is empty.
std::string tpl_get_lastxhdr(const char *spec) {
    const char *colon = strchr(spec, ':');
    if (!colon || !open_status()) return "";
    std::string header(spec, colon), group = cut_eol(colon + 1);
    if (!nntp_cmd("group %s", group.c_str())) {
        zmsg("News host not responding: %s", nntp_status());
        return "";
    }
    if (strcmp(get_word(nntp_status(), 0), "211") != 0 || !get_word(nntp_status(), 3)[0]) return "";
    int last = atoi(get_word(nntp_status(), 3));
    if (!nntp_cmd("xhdr %s %d", header.c_str(), last) || strncmp(nntp_status(), "221 ", 4) != 0) {
        zmsg("News host not responding2: %s", nntp_status());
        return "";
    }
    read_xover();
    const char *l = get_line_nowrap();
    std::string v;
    // The reply line "60 Re: hello" yields "Re: hello", the text after the first blank. A leading
    // dot is the end mark of a reply without entries and leaves the value empty.
    if (l && l[0] != '.') {
        const char *sp = strchr(l, ' ');
        if (sp) v = std::string(sp + 1).substr(0, 599);
    }
    get_line_clear();
    return value_encode(v.c_str());
}

void tpl_set_gl() {
    auto copy = [](const char *name, const char *val) {
        // Only names starting with "gl_" are taken over; without this test a request field could
        // replace any other template variable.
        if (strncmp(name, "gl_", 3) != 0) return;
        var_set(name, value_encode(val));
        // The second variable, named with "_r", holds the value's first 590 bytes passed through
        // blanks_to_plus, beside the plain one.
        std::string r = blanks_to_plus(std::string(val).substr(0, 590));
        var_set((std::string(name) + "_r").c_str(), value_encode(r.c_str()));
    };
    // Form fields go first, so a query field of the same name replaces the posted value.
    for (int i = 0; form_name(i); i++) copy(form_name(i), form_val(i));
    for (int i = 0; query_name(i); i++) copy(query_name(i), query_val(i));
}
