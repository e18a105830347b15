// article.cpp: article display and attachment download. The article stays in
// the receive buffer (nntpc.h); the header pass leaves the cursor at the
// first body line, where the body renderer or the download writer goes on.
// Every text from the article reaches the page HTML-escaped, the body of an
// HTML article or part too: it is shown as its text, never as markup of the
// reader's page (script, applet and form tags are also neutralised in the
// fetched article, nobble_script, unless the settings allow all three).
#include "web/article.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/words.h"
#include "web/cgi.h"
#include "web/charset.h"
#include "web/decode.h"
#include "web/encode.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"
#include "web/post.h"
#include "web/tpl.h"
#include "web/user.h"
#include "web/xover.h"

namespace {
// boundary_add stops storing at this count, so a deeper boundary is not recognised by
// boundary_check. It also limits how many prefixes a line is compared with.
constexpr size_t kBounds = 200;  // nested boundaries kept

// What is known of the article being shown. The head loop of tpl_init_item fills it and the body
// renderers read it. article_reset and article_show_inline replace the whole object, so a new
// field needs a default that means "not seen".
struct Art {
    char subject[521] = "", from[521] = "", date[521] = "", mid[521] = "", refs[521] = "", org[521] = "";
    char groups[521] = "", posthost[521] = "", mime[521] = "", xhtml[521] = "", encoding[521] = "";
    char ctype[521] = "", authuser[521] = "";
    // Stored with its leading "--", as it stands on a boundary line; empty when the head named
    // none in quotes.
    std::string boundary;
    // Boundaries collected by boundary_add from part headers, for multiparts nested in a part;
    // also stored with the leading "--".
    std::vector<std::string> bounds;
    bool endbound = false;
    std::string attach_name = "attach.jpg";
    // While set, plain_line shows no lines. attachment_line sets it for every attachment it
    // accepts, not just for pictures.
    bool isimage = false;
    int item = 0;
    std::string charset;  // of a single-part body: the head's Content-Type names it
};
Art art;
// An item number that overrides the "item" of the query; -1 means none. article_force sets it, and
// fetch_article does so when it had to move to a neighbouring article.
int b_item = -1;
// Direction of the step when the asked article does not exist: nonzero goes to the one before it,
// 0 to the one after.
int isbackward;
// Set while article_show_inline runs: the article is then a piece of a larger page, so no
// Content-type header is sent, item.tpl is not shown, and the item and group come from the caller
// rather than the query.
bool inline_view;
// The group that the link builders put into every URL; it has to be set before any of them is
// called.
std::string cur_group;

// The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
// 127 become where char is signed.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The format must take exactly a string, a string, an int and a string, in the order script path,
// encoded group, item, utag, because it is not a literal the compiler can check. The result is cut
// at 1499 characters.
std::string link_of(const char *fmt, int item) {
    char b[1500];
    std::string g = cur_group;
    std::string ge = towww(g.data());
    snprintf(b, sizeof b, fmt, ws().path_script, ge.c_str(), item, utage());
    return b;
}

// Sets the links to the neighbours only where the group's range has one. With a range of 100 to
// 149, item 149 gets no item_next, and its item_last points to 148: "last" means the previous
// article here, as in NNTP.
void set_nav(int item, int first, int last) {
    if (item < last) var_set("item_next", link_of("%s?cmd=article&group=%s&item=%d&utag=%s", item + 1).c_str());
    if (item > first) var_set("item_last", link_of("%s?cmd=article&group=%s&item=%d&utag=%s", item - 1).c_str());
    var_set("item", int_str(item));
}

// The boundary parameter of a header line: "--" and the quoted value.
void take_boundary(const char *line) {
    const char *b = strstr(line, "boundary=");
    if (!b) b = strstr(line, "Boundary=");
    if (!b) return;
    const char *q = strchr(b, '"');
    // A value without quotes leaves art.boundary as it was; a missing closing quote takes the rest
    // of the line.
    if (!q) return;
    const char *e = strchr(q + 1, '"');
    art.boundary = "--" + std::string(q + 1, e ? e : q + 1 + strlen(q + 1));
}

bool text_page() { return strstr(content_type(), "text") != nullptr; }
// Either setting turns the pre element off. The opening and the closing tag both depend on this
// answer, or on a flag derived from it, so that they stay paired.
bool pre_off() { return strcmp(ini_get(I_PRE_DISABLE), "true") == 0 || strcmp(ini_get(I_FORMAT_HTML), "true") == 0; }

// With names removed by the settings, savename gives "" and the link ends in the slash.
std::string attach_link_base() { return std::string(ws().path_attach) + "/" + savename(art.attach_name); }

// The extension class of a file name: 2 image, 1 download, 0 none.
int classify(const std::string &name) {
    // Examples: "Photo.JPG" gives 2, "tools.zip" gives 1, while "readme" and "file." give 0
    // because nothing follows a dot.
    std::string n = lower(name);
    auto ends = [&](const char *e) { return n.size() >= strlen(e) && n.compare(n.size() - strlen(e), std::string::npos, e) == 0; };
    if (ends(".jpg") || ends(".jpeg") || ends(".gif")) return 2;
    size_t dot = n.rfind('.');
    return dot != std::string::npos && dot + 1 < n.size() ? 1 : 0;
}

// Works on a copy because towww is given a writable pointer.
std::string enc_group() {
    std::string g = cur_group;
    return towww(g.data());
}

// m is the number of postings and goes out as partmax. Only a yEnc picture is embedded in the
// page; the other cases become a link. The file name is encoded for the URL and escaped separately
// for the visible text.
void print_parts_link(const std::string &fname, int m, const char *base, bool yenc, int ycount, bool image) {
    std::string fe = lib_encode_more(fname.c_str());
    std::string be = lib_encode_more(base);
    std::string fv = value_encode(fname.c_str());
    if (yenc && image) {
        out("<img src=\"%s/%s?cmd=parts&ycount=%d&group=%s&item=%d&partmax=%d&subj=%s&utag=%s&/%s\">",
            ws().path_script, fe.c_str(), ycount, enc_group().c_str(), art.item, m, be.c_str(), utage(), fe.c_str());
    } else if (yenc) {
        out("<a href=\"%s/%s?cmd=parts&ycount=%d&group=%s&item=%d&partmax=%d&subj=%s&utag=%s&/%s\">Re-assemble "
            "multipart attachment: %s</a><p>",
            ws().path_script, fe.c_str(), ycount, enc_group().c_str(), art.item, m, be.c_str(), utage(), fe.c_str(),
            fv.c_str());
    } else {
        out("<a href=\"%s/%s?cmd=parts&group=%s&item=%d&partmax=%d&subj=%s&utag=%s&/%s\">Re-assemble multipart "
            "attachment: %s</a><p>",
            ws().path_script, fe.c_str(), enc_group().c_str(), art.item, m, be.c_str(), utage(), fe.c_str(), fv.c_str());
    }
}

// Running state of one body. The counters are written into the attachment links, where
// show_article_part reads the part and uucount back to find the same attachment, so both sides
// must count alike.
struct Body {
    bool multipart = false, qp = false, first_line = true, download = false;
    int uucount = 0, ycount = 0, part = 0;
    std::string attr;
};

// A "begin " or "=ybegin " line: counts it and, for an attachment, prints
// its link and marks an image or a download, so the display step leaves
// its lines out. A name without an extension is no attachment.
void attachment_line(Body &b, const char *line) {
    bool uu = strncmp(line, "begin ", 6) == 0;
    bool y = strncmp(line, "=ybegin ", 8) == 0;
    if (!uu && !y) return;
    std::string name;
    if (uu) {
        // Counted before the mode and the name are checked, since show_article_part counts its
        // begin lines without those checks.
        b.uucount++;
        std::string mode = get_word(line, 1);
        const char *rest = get_rest(line, 2);
        // The mode tells an attachment from prose: "begin 644 My Pic.JPG" passes and yields
        // "my_pic.jpg", while "begin 5 minutes early" has mode 5 and stays ordinary text.
        if (atoi(mode.c_str()) <= 99 || !rest[0]) return;
        name = lower(rest);
        for (char &c : name)
            if (c == ' ') c = '_';
    } else {
        b.ycount++;
        const char *n = strstr(line, " name=");
        // The yEnc name runs to the end of the line and may hold blanks, so it is not cut at the
        // first one. Without " name=" it is empty, which classify turns into 0, no attachment.
        name = n ? lower(n + 6) : "";
        while (!name.empty() && name.back() == ' ') name.pop_back();
        for (char &c : name)
            if (c == ' ') c = '_';
    }
    int kind = classify(name);
    // Leaves before art.isimage is set, so the lines that follow are still displayed.
    if (!kind) return;
    art.attach_name = str_sanitize(name.c_str());
    art.isimage = true;
    char base[600], fname[600];
    int part = 0, total = 0;
    std::string fv = value_encode(ini_true(I_NON_ASCII) ? rfc1522s(art.attach_name.c_str()) : art.attach_name.c_str());
    std::string lb = attach_link_base();
    if (y) {
        // Without part numbers in the subject the attachment is complete in this article: a
        // picture is embedded, anything else linked. part=100 makes the download search the whole
        // article.
        if (!parts_subject_yenc(art.subject, base, &part, &total)) {
            if (kind == 2)
                out("<img src=\"%s?ycount=%d&cmd=article&group=%s&item=%d&part=100&utag=%s\"><br>", lb.c_str(), b.ycount,
                    enc_group().c_str(), art.item, utage());
            else
                out("<a%s href=\"%s?ycount=%d&cmd=article&group=%s&item=%d&part=100&utag=%s&/%s\">%s</a><p>",
                    b.attr.c_str(), lb.c_str(), b.ycount, enc_group().c_str(), art.item, utage(),
                    lib_encode_more(art.attach_name.c_str()), fv.c_str());
        } else {
            // A picture split over several postings is offered as a link; only one with a total of
            // 1 is embedded.
            print_parts_link(art.attach_name, total, base, true, b.ycount, kind == 2 && total == 1);
        }
        if (kind == 1) b.download = true;
        return;
    }
    // In a MIME multipart the subject's numbering is ignored, and a total of 1 needs no
    // re-assembly; both go on to the direct link below.
    if (!b.multipart && parts_subject(art.subject, base, fname, &part, &total) && total > 1) {
        print_parts_link(art.attach_name, total, base, false, 0, false);
    } else {
        char partarg[40];
        // Inside a multipart the search is tied to the current part; otherwise 100 lets
        // show_article_part accept a begin line anywhere.
        snprintf(partarg, sizeof partarg, "part=%d", b.multipart ? b.part : 100);
        if (kind == 2)
            out("<img src=\"%s?uucount=%d&cmd=article&group=%s&item=%d&%s&utag=%s\"><br>", lb.c_str(), b.uucount,
                enc_group().c_str(), art.item, partarg, utage());
        else
            out("<a%s href=\"%s?uucount=%d&cmd=article&group=%s&item=%d&%s&utag=%s&/%s\">%s</a><p>", b.attr.c_str(),
                lb.c_str(), b.uucount, enc_group().c_str(), art.item, partarg, utage(),
                lib_encode_more(art.attach_name.c_str()), fv.c_str());
    }
    if (kind == 1) b.download = true;
}

// Handles one line of a body that is not multipart: first looks for an attachment, then decodes,
// converts and prints the line unless it belongs to one.
void plain_line(Body &b, const char *line) {
    // Only the first line with text is tested, so the re-assembly link is printed at most once.
    if (b.first_line && line[0]) {
        b.first_line = false;
        char base[600], fname[600];
        int part = 0, total = 0;
        bool numbered = parts_subject(art.subject, base, fname, &part, &total);
        // Recognises a later piece of a split posting, which has no begin line. A full uuencoded
        // line holds 45 bytes and its length character is 32 + 45 = 77, "M". The 2000-byte minimum
        // keeps a short note that happens to start with M readable. Setting isimage then hides the
        // encoded lines.
        if (numbered && ((line[0] == 'M' && str_len(instr()) > 2000) || strstr(art.ctype, "partial"))) {
            print_parts_link(fname, total, base, false, 0, false);
            art.isimage = true;
        }
    }
    // Must come before the test below, so that the begin line itself is hidden along with its
    // data.
    attachment_line(b, line);
    if (art.isimage || b.download) {
        // Closes a uuencoded picture. The "end" line is not shown either, because the return
        // follows in any case.
        if (strncmp(line, "end", 3) == 0) art.isimage = false;
        return;
    }
    // Decoded first, then from the article's charset into the page's.
    auto page = [](const std::string &bytes) { return charset_to_page(bytes, art.charset); };
    if (ini_get(I_KEEP_FORMATING)[0] == 't') {
        std::string t = page(b.qp ? decode_quote(line) : line);
        WRPformat_wrap_output(WRPtext_encode, t.c_str(), ini_int(I_WRAP_TEXT));
    } else if (b.qp) {
        // decode_quote runs in a statement of its own, so that decode_quote_eol, which is given no
        // line, is asked after it.
        std::string d = page(decode_quote(line));
        show_text(d.c_str(), decode_quote_eol());
    } else if (strstr(lower(art.encoding).c_str(), "base64")) {
        out_s(value_encode(page(text_page() ? decode_base64text(line) : decode_base64s(line)).c_str()));
    } else {
        show_text(page(line).c_str(), "\n");
    }
}

// What the headers of one part said. The object is replaced at each boundary, so nothing of one
// part carries over to the next.
struct PartFlags {
    bool rfc822 = false, text = false, image = false, html = false, base64 = false, qp = false, vcard = false, uu = false;
    bool open_pre = false;
    std::string charset;  // the part's own, from its headers
};

// Walks the body in two states, part headers and part content: a boundary line leads to the first,
// an empty line to the second. Pictures and encoded files are represented by links that carry the
// part number, and their content is skipped; text is decoded and shown.
void multipart_body(Body &b) {
    bool header = true;
    PartFlags pf;
    for (const char *l; (l = get_line());) {
        std::string line = l;
        // The head's boundary is looked for anywhere in the line, nested ones only at its start.
        // show_article_part uses the same test, and the two must stay the same or the part numbers
        // in the links point to other parts.
        bool is_bound = (!art.boundary.empty() && line.find(art.boundary) != std::string::npos) || boundary_check(l);
        if (is_bound) {
            // The pre element is closed before the flags are cleared, since open_pre is among
            // them.
            if (pf.open_pre) out_s("</pre>\n");
            pf = PartFlags();
            // Counts every boundary line, nested and closing ones included, so this is not the
            // number of real parts. The download counts in the same way.
            b.part++;
            header = true;
            continue;
        }
        if (header) {
            if (line.empty()) {
                // An embedded message has headers of its own after the empty line, so this one
                // empty line is swallowed and header reading goes on; the next one ends it.
                if (pf.rfc822) {
                    pf.rfc822 = false;
                    continue;
                }
                header = false;
                // A part counts as text when a header said "text/" or when nothing marked it as
                // something else, so a part without headers is shown. An HTML part also matches
                // "text/" and is shown as escaped text.
                pf.text = (!pf.image && !pf.base64 && !pf.html && !pf.uu) || pf.text;
                // "text/x-vcard" matched "text/" too; a card is offered as a link, not printed.
                if (pf.vcard) pf.text = false;
                if (pf.text && !pre_off()) {
                    out_s("<pre>\n");
                    pf.open_pre = true;
                }
                std::string g = enc_group();
                if (pf.image && !pf.uu) {
                    out("<img src=\"%s/%s?cmd=article&group=%s&item=%d&part=%d&utag=%s\"> <br>", ws().path_attach,
                        savename(art.attach_name).c_str(), g.c_str(), art.item, b.part, utage());
                } else if (pf.base64 || pf.vcard) {
                    std::string an = value_encode(art.attach_name.c_str());
                    out("<P><a%s href=\"%s/%s?cmd=article&group=%s&item=%d&part=%d&utag=%s&/%s\">%s</a><P>",
                        b.attr.c_str(), ws().path_attach, savename(art.attach_name).c_str(), g.c_str(), art.item, b.part,
                        utage(), lib_encode_more(art.attach_name.c_str()), an.c_str());
                }
                continue;
            }
            // Boundary, file name and charset are taken from the line as received, because a
            // boundary is compared with its case; only the type tests use the lower-case copy.
            boundary_add(l);
            std::string low = lower(line);
            if (low.find("message/rfc822") != std::string::npos) pf.rfc822 = true;
            if (low.find("text/") != std::string::npos) pf.text = true;
            if (low.find("image/") != std::string::npos) pf.image = true;
            if (low.find("text/html") != std::string::npos) pf.html = true;
            if (low.find("base64") != std::string::npos) pf.base64 = true;
            if (low.find("quoted-printable") != std::string::npos) pf.qp = true;
            if (low.find("text/x-vcard") != std::string::npos) pf.vcard = true;
            if (low.find("x-uuencode") != std::string::npos || low.find("x-uue") != std::string::npos) pf.uu = true;
            std::string n = get_attach_name(l);
            if (!n.empty()) art.attach_name = n;
            // Folded part headers come as lines of their own: the charset
            // may stand on a continuation line.
            if (std::string cs = charset_param(l); !cs.empty()) pf.charset = cs;
            continue;
        }
        if (pf.uu) {
            // Counting happens in a copy, so b.uucount stays as it was and the first begin line of
            // each part is linked with uucount=1. That fits show_article_part, which restarts its
            // count at each boundary.
            Body quiet = b;
            bool was = art.isimage;
            attachment_line(quiet, l);
            // attachment_line raises the flag to hide lines, but a uuencoded part hides its own
            // through the continue below, so the former value is put back.
            art.isimage = was;
            continue;
        }
        if (!pf.text) continue;
        if (pf.qp) {
            std::string d = charset_to_page(std::string(decode_quote(l)) + decode_quote_eol(), pf.charset);
            show_text(d.c_str(), "");
        } else if (pf.base64) {
            // No line end is added: the line breaks of the text are inside the base64 data, and
            // those of the encoding mean nothing.
            show_text(charset_to_page(decode_base64text(l), pf.charset).c_str(), "");
        } else {
            show_text(charset_to_page(l, pf.charset).c_str(), "\n");
        }
    }
    // Needed when the body ends without a closing boundary.
    if (pf.open_pre) out_s("</pre>\n");
}

// Expects the group to be selected already. The article is requested into the receive buffer,
// defused and then displayed from there.
void fetch_article(const char *group, int item, bool quit) {
    cur_group = group;
    if (!nntp_cmd("article %d", item)) {
        // Reply 423 means that the group has no article of this number, as after expiry or
        // cancelling; only then is a neighbour tried. Any other refusal is reported.
        if (strncmp(nntp_status(), "423", 3) != 0) {
            zmsg("News host not responding: %s", nntp_status());
            return;
        }
        // "last" and "next" move the server's current article and answer with its number, as in
        // "223 1024 ...", where word 1 is 1024. The following "article" without a number fetches
        // that one.
        if (!nntp_cmd("%s", isbackward ? "last" : "next")) {
            zmsg("News host not responding: %s", nntp_status());
            return;
        }
        item = atoi(get_word(nntp_status(), 1));
        if (!nntp_cmd("article")) {
            zmsg("News host not responding: %s", nntp_status());
            return;
        }
        var_set("item", int_str(item));
        set_real_item(item);
        // tpl_init_item prefers b_item to the query; without this line the page and its links
        // would carry the number that does not exist.
        b_item = item;
    }
    art.item = item;
    read_xover();
    // Has to run between fetching and showing: it rewrites the buffer and sets the cursor to the
    // start, from where the head is read.
    nobble_script();
    show_article();
    if (quit) nntp_cmd("quit");
}
}  // namespace

void article_force(int item, int backward) {
    b_item = item;
    isbackward = backward;
}

void r_article() {
    int item = atoi(query_find("item"));
    if (require_login()) return;
    if (b_item >= 0) item = b_item;
    // The group may come by either way that either_find covers, and the settings decide in
    // group_allow whether it may be read, before the news server is contacted.
    std::string group = cut_eol(either_find("group"));
    if (!group_allow(group.c_str())) return;
    if (!news_ready("News host not responding: %s")) return;
    cur_group = group;
    if (!nntp_cmd("group %s", group.c_str())) {
        // Reply 480 asks for authentication, so the reader gets the login form instead of an
        // error.
        if (strncmp(nntp_status(), "480", 3) == 0) do_login("Authenticaton required to read news group");
        else zmsg("News host not responding to group: %s", nntp_status());
        return;
    }
    int first = 0, last = 0;
    // The code and the count are skipped: "211 50 100 149 comp.test" gives first 100 and last 149.
    // Both stay 0 when the reply does not parse.
    sscanf(nntp_status(), "%*d %*d %d %d", &first, &last);
    // The links are set before the fetch because fetch_article already prints the page.
    set_nav(item, first, last);
    fetch_article(group.c_str(), item, true);
}

void r_raw() {
    // The forced item wins over the query here too. Unlike fetch_article, a missing number is
    // reported as an error and no neighbour is tried.
    int item = b_item >= 0 ? b_item : atoi(query_find("item"));
    if (require_login()) return;
    std::string group = cut_eol(either_find("group"));
    if (!group_allow(group.c_str())) return;
    if (!open_status() || !do_authent()) {
        zmsg("News host authentication failed: %s", nntp_status());
        return;
    }
    // The second command is sent only when the group was accepted, and the message shows the reply
    // to the one that failed.
    if (!nntp_cmd("group %s", group.c_str()) || !nntp_cmd("article %d", item)) {
        zmsg("News host not responding: %s", nntp_status());
        return;
    }
    read_xover();
    show_raw();
    nntp_cmd("quit");
}

void show_raw() {
    // The article as received, under the charset its head names when ASCII
    // is itself in it, else the one its bytes show.
    std::string text(str_s(instr()), static_cast<size_t>(str_len(instr())));
    std::string charset;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Both forms of the empty line end the head, "\n" and "\r\n"; a content-type line in the
        // body is therefore not considered.
        if (line.empty() || line == "\r") break;
        if (strncasecmp(line.c_str(), "content-type:", 13) == 0) charset = charset_param(line.c_str());
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (!charset_ascii_safe(charset)) charset = charset_of_bytes(text);
    // Marks the page's header as sent; attachment_head tests the same flag before it prints its
    // own.
    ws().done_content = 1;
    out("Content-type: text/plain; charset=%s\nX-Content-Type-Options: nosniff\n\n", charset.c_str());
    out_bytes(text.data(), text.size());
}

void show_article() {
    int part = atoi(query_find("part"));
    // A query with a part asks for a download instead of a page. It is ignored for an inline
    // article, since the query belongs to the surrounding page.
    if (part >= 1 && !inline_view) {
        show_article_part(part);
        return;
    }
    tpl_init_item();
    // Offers cancelling only to the logged-in author. It must follow tpl_init_item, which reads
    // the authenticated user from the head, and an article without that header never qualifies.
    if (utag()[0] && art.authuser[0] && strcmp(guser(), art.authuser) == 0 && islogin()) var_set("cancel", "cancel");
    if (!inline_view) tpl_show("item.tpl");
}

void article_show_inline(const char *group, int item) {
    inline_view = true;
    // Several articles may be shown in one page; without a fresh object, a header missing in this
    // one would keep the value of the one before.
    art = Art();
    cur_group = group;
    if (nntp_cmd("article %d", item)) {
        art.item = item;
        read_xover();
        nobble_script();
        // The order is fixed: this reads the head and leaves the cursor at the body, where
        // tpl_show_item continues. If the article cannot be fetched, nothing is printed.
        tpl_init_item();
        tpl_show_item();
    }
    inline_view = false;
}

// Prepares the template variables: first the links, which need only group and item, then the head
// of the article line by line, and last the values derived from several or cleaned-up fields.
void tpl_init_item() {
    if (!inline_view) {
        int item = b_item >= 0 ? b_item : atoi(query_find("item"));
        art.item = item;
        cur_group = cut_eol(either_find("group"));
        out("Content-type: %s\n\n", content_type());
        ws().done_content = 1;
    }
    std::string g = cur_group;
    var_set("group", value_encode(g.c_str()));
    var_set("groupe", towww(g.data()));
    var_set("item", int_str(art.item));
    const char *forms[][2] = {{"b_related", "%s?cmd=xover&group=%s&related=%d&utag=%s"},
                              {"b_follow", "%s?cmd=follow&group=%s&item=%d&utag=%s"},
                              {"item_raw", "%s?cmd=raw&group=%s&item=%d&utag=%s"}};
    for (auto &f : forms) var_set(f[0], link_of(f[1], art.item).c_str());
    // A listing subscribes from a page of the login: its links carry the token.
    var_set("b_related", (var_find("b_related") + token_link()).c_str());
    char b[1000];
    std::string ge = enc_group();
    snprintf(b, sizeof b, "%s?cmd=xover&group=%s&utag=%s%s", ws().path_script, ge.c_str(), utage(), token_link().c_str());
    var_set("b_recent", b);
    snprintf(b, sizeof b, "%s?cmd=xthread&group=%s&utag=%s%s", ws().path_script, ge.c_str(), utage(), token_link().c_str());
    var_set("b_trecent", b);
    // The format depends on the reader: one with a utag is led to the user page, one without to
    // the general list. Both take the same two arguments.
    snprintf(b, sizeof b, utage()[0] ? "%s?cmd=user&utag=%s" : "%s?cmd=list&utag=%s", ws().path_script, utage());
    var_set("b_topgroups", b);
    snprintf(b, sizeof b, "%s?cmd=listall&utag=%s", ws().path_script, utage());
    var_set("b_allgroups", b);
    snprintf(b, sizeof b, "%s?cmd=post&group=%s&utag=%s", ws().path_script, ge.c_str(), utage());
    var_set("b_post", b);
    std::string vh = ini_get(I_VAR_HEADER);
    std::vector<std::string> wanted;
    // strtok writes into vh, which is why the setting is copied first. Commas and blanks both
    // separate, and empty entries do not occur, so w.back() below is valid.
    for (char *t = strtok(vh.data(), ", "); t; t = strtok(nullptr, ", ")) wanted.emplace_back(t);
    for (const char *l; (l = get_line_head());) {
        if (!l[0]) {
            // Set only at the end of the head, when the content type is known, and before body200,
            // whose text is converted with it.
            art.charset = charset_param(art.ctype);
            var_set("body200", value_encode(charset_to_page(get_body_n(200), art.charset).c_str()));
            break;
        }
        for (const std::string &w : wanted)
            if (strncasecmp(l, w.c_str(), w.size()) == 0) {
                char v[521] = "";
                head_get(lower(w).c_str(), v, l);
                // The variable keeps the spelling of the setting without its colon: "X-Mailer:"
                // becomes "h_X-Mailer".
                std::string name = "h_" + w.substr(0, w.size() - (w.back() == ':' ? 1 : 0));
                if (v[0]) var_set(name.c_str(), value_encode(v));
            }
        head_get("subject:", art.subject, l);
        head_get("date:", art.date, l);
        head_get("message-id:", art.mid, l);
        head_get("from:", art.from, l);
        head_get("organization:", art.org, l);
        head_get("references:", art.refs, l);
        head_get("newsgroups:", art.groups, l);
        head_get("mime-version:", art.mime, l);
        head_get("x-html:", art.xhtml, l);
        head_get("content-type:", art.ctype, l);
        head_get("content-transfer-encoding:", art.encoding, l);
        head_get("nntp-posting-host:", art.posthost, l);
        head_get("x-authenticated-user:", art.authuser, l);
        std::string n = get_attach_name(l);
        if (!n.empty()) art.attach_name = n;
        take_boundary(l);
    }
    if (!art.xhtml[0] && strstr(lower(art.ctype).c_str(), "text/html")) snprintf(art.xhtml, sizeof art.xhtml, "%s", art.ctype);
    std::string space;
    std::string gl = art.groups;
    for (char *t = strtok(gl.data(), ", "); t; t = strtok(nullptr, ", ")) {
        // Rebuilds the group list with a blank after each comma: "a.b,c.d" becomes "a.b, c.d". It
        // stops once the text exceeds 300 characters, and a name that would take it beyond about
        // 500 is left out.
        if (space.size() + strlen(t) > 500) break;
        if (!space.empty()) space += ", ";
        space += t;
        if (space.size() > 300) break;
    }
    std::string refs = art.refs;
    // Line breaks from a folded header become blanks, so the references stand on one line.
    for (char &c : refs)
        if (c == '\r' || c == '\n') c = ' ';
    var_set("h_from", value_encode(art.from));
    var_set("h_from_trim", value_encode(h_from_trim(art.from).c_str()));
    var_set("h_from_email", value_encode(h_from_email(art.from).c_str()));
    var_set("h_from_noquotes", value_encode(trim_quotes(art.from).c_str()));
    var_set("h_references", value_encode(refs.c_str()));
    var_set("h_subject", value_encode(art.subject[0] ? art.subject : "(No subject)"));
    var_set("h_organization", value_encode(art.org));
    var_set("h_date", value_encode(art.date));
    var_set("h_date_numeric", value_encode(h_date_numeric(art.date).c_str()));
    var_set("h_message-id", value_encode(art.mid));
    var_set("h_newsgroups", value_encode(art.groups));
    var_set("h_newsgroups_space", value_encode(space.c_str()));
    var_set("h_content-type", value_encode(art.ctype));
    var_set("h_nntp-posting-host", value_encode(art.posthost));
}

void tpl_show_item() {
    Body b;
    std::string la = ini_get(I_LINK_ADD);
    // A setting with a percent sign is refused and logged; b.attr then stays empty and the links
    // are printed without the addition.
    if (la.find('%') != std::string::npos) {
        emsg("tpl_show_item: vopalweb.ini LINK_ADD setting invalid remove %%%%\n");
    } else if (!la.empty()) {
        // The leading blank is needed because the text is printed directly after the letter of the
        // anchor tag. At most 500 characters are used.
        b.attr = " " + la.substr(0, 500);
    }
    b.qp = lower(art.encoding).find("quoted") != std::string::npos;
    // Needs both a MIME-Version header and a quoted boundary; otherwise the body is treated as a
    // single text.
    b.multipart = art.mime[0] && !art.boundary.empty();
    // The whole body is one encoded file, so a single image link stands for it. part=99 tells
    // show_article_part to decode the body without looking for parts.
    if (!b.multipart && lower(art.encoding).find("base64") != std::string::npos && !text_page()) {
        out("<img src=\"%s/%s?cmd=article&group=%s&item=%d&part=99&utag=%s\"><br>", ws().path_attach,
            savename(art.attach_name).c_str(), enc_group().c_str(), art.item, utage());
        return;
    }
    if (b.multipart) {
        multipart_body(b);
        return;
    }
    bool pre = !pre_off();
    if (pre) out_s("<pre>\n");
    for (const char *l; (l = get_line());) {
        std::string line = l;
        plain_line(b, line.c_str());
    }
    if (pre) out_s("</pre>\n");
}

void tpl_show_item_image() {
    // part=200 asks the download to find the first part whose headers mention a picture.
    out("<img src=\"%s/%s?cmd=article&group=%s&item=%d&part=200&utag=%s\"><br>", ws().path_attach,
        savename(art.attach_name).c_str(), enc_group().c_str(), art.item, utage());
}

// Copies the text and puts each element that is not allowed inside an HTML comment. The note opens
// the comment, the element follows without its first "<", and its closing tag is copied before the
// comment is closed. Matching ignores case.
std::string nobble_text(const std::string &t) {
    bool scripts = ini_true(I_ALLOW_SCRIPT), java = ini_true(I_ALLOW_JAVA), forms = ini_true(I_ALLOW_FORM);
    if (scripts && java && forms) return t;
    struct Tag {
        const char *open, *close, *note;
        bool allowed;
    };
    const Tag tags[] = {{"<script", "</script>", "\nscript tag removed\n <!--- ", scripts},
                        {"<app", "</applet>", "\napp tag removed\n <!--- ", java},
                        {"<form", "</form>", "\nform tag removed\n <!--- ", forms}};
    std::string o;
    // The element being commented out. Other tags are not looked for until its own closing tag is
    // met; if that never comes, the rest of the text stays behind the opened comment.
    const Tag *inside = nullptr;
    for (size_t i = 0; i < t.size();) {
        if (!inside) {
            const Tag *hit = nullptr;
            for (const Tag &tag : tags)
                if (!tag.allowed && strncasecmp(t.c_str() + i, tag.open, strlen(tag.open)) == 0) hit = &tag;
            if (hit) {
                o += hit->note;
                i++;  // the "<" is dropped; the rest of the tag follows inside the comment
                inside = hit;
                continue;
            }
        } else if (strncasecmp(t.c_str() + i, inside->close, strlen(inside->close)) == 0) {
            o.append(t, i, strlen(inside->close));
            o += "\n <!--- --->\n";
            i += strlen(inside->close);
            inside = nullptr;
            continue;
        }
        o += t[i++];
    }
    return o;
}

void nobble_script() {
    web::String s = instr();
    std::string t(str_s(s), static_cast<size_t>(str_len(s)));
    std::string o = nobble_text(t);
    // The buffer is written only when something changed.
    if (o.size() != t.size() || o != t) str_copys(s, o.data(), static_cast<int>(o.size()));
    // Needed even when the text is unchanged, since the head must be read from the first line.
    set_line_pos(0);
}

// Keeps only the last path component, and of it only letters, digits, dots and underscores:
// "dir/My pic-1.jpg" becomes "Mypic1.jpg". The result may be empty, as for "dir/", and callers
// must allow for that.
std::string str_sanitize(const char *name) {
    std::string o;
    for (const char *p = name; *p; p++) {
        if (*p == '/' || *p == '\\') {
            o.clear();
            continue;
        }
        if (isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '_') o += *p;
    }
    return o;
}

std::string get_attach_name(const char *line) {
    if (strncasecmp(line, "content-", 8) != 0) return "";
    // Also finds the end of "filename=", so Content-Type and Content-Disposition lines are both
    // served.
    const char *n = strstr(line, "name=");
    if (!n) return "";
    n += 5;
    while (*n == ' ') n++;
    bool quoted = *n == '"';
    if (quoted) n++;
    // A quoted value ends at the next quote and may hold blanks, an unquoted one at the first
    // blank. Then filename="a b.jpg" gives "ab.jpg".
    std::string v(n, strcspn(n, quoted ? "\"" : " "));
    std::string s = str_sanitize(v.c_str());
    // "" is reserved for "this line names no file"; a name with no usable character gets a
    // substitute instead.
    return s.empty() ? "noname.jpg" : s;
}

std::string savename(const std::string &name) { return ini_true(I_REMOVE_NAME) ? "" : name; }

void boundary_add(const char *line) {
    const char *b = strstr(line, "boundary=");
    if (!b) b = strstr(line, "Boundary=");
    if (!b) b = strstr(line, "BOUNDARY=");
    if (!b || art.bounds.size() >= kBounds) return;
    b += 9;
    // An unquoted value ends at a semicolon or blank, so a following parameter is not taken along.
    std::string v = *b == '"' ? std::string(b + 1, strcspn(b + 1, "\"")) : std::string(b, strcspn(b, "; "));
    // An empty value is dropped: it would be stored as "--" alone and turn every line that starts
    // with two dashes into a boundary.
    if (!v.empty()) art.bounds.push_back("--" + v);
}

int boundary_check(const char *line) {
    for (const std::string &b : art.bounds)
        if (strncmp(line, b.c_str(), b.size()) == 0) {
            art.endbound = strncmp(line + b.size(), "--", 2) == 0;
            return 1;
        }
    return 0;
}

// In HTML format lines flow together: a blank line becomes a paragraph, a quoted line starts on a
// new row, others are joined by a blank, and eol is not used. Otherwise the text keeps its lines
// and eol is added.
void show_text(const char *text, const char *eol) {
    if (ws().format_html) {
        if (text[strspn(text, " \t\r\n")] == 0) {
            out_s("<p>\n");
            return;
        }
        if (text[0] == '>') out_s("<br>\n");
        out("%s ", text_encode(text));
        return;
    }
    out("%s%s", text_encode(text), eol);
}

std::string get_body_n(int n) {
    const char *t = str_s(instr());
    int len = str_len(instr());
    // Reads from the cursor without moving it, so the body can still be rendered from its start.
    // One line end is skipped, in either form.
    int p = get_line_pos();
    if (p < len && t[p] == '\r') p++;
    if (p < len && t[p] == '\n') p++;
    if (p >= len) return "";
    return std::string(t + p, static_cast<size_t>(std::min(n, len - p)));
}

// Removes every double quote, not just an enclosing pair.
std::string trim_quotes(const char *text) {
    std::string o;
    for (const char *p = text; *p; p++)
        if (*p != '"') o += *p;
    return o;
}

void article_reset() {
    art = Art();
    b_item = -1;
    isbackward = 0;
}

// ---- Attachment download --------------------------------------------------------------------
// The response carries headers of the reader's own making only: no header
// line of the article or the part is copied (a part could set a cookie on
// the reader's site, or announce an encoding of bytes already decoded). A
// type that a browser could run as a page of the reader's site goes out as
// a download of application/octet-stream; only plain pictures and plain
// text are shown inline, and nosniff keeps the browser to that type.

const char *content_part_type(const char *line) {
    struct Row {
        const char *ext, *type;
    };
    static const Row rows[] = {{".gif", "image/GIF"},
                               {".zip", "application/x-zip-compressed"},
                               {".exe", "application/octet-stream"},
                               {".doc", "application/octet-stream"},
                               {".xls", "application/octet-stream"},
                               {".com", "application/octet-stream"},
                               {".txt", "text/plain"},
                               {".ini", "text/plain"},
                               {".jpg", "image/JPEG"},
                               {".htm", "text/html"},
                               {".jpeg", "image/JPEG"}};
    // The first row that occurs anywhere in the line wins, so "a.txt.zip" is a zip file. The
    // comparison is case-sensitive; show_article_part passes the line in lower case.
    for (const Row &r : rows)
        if (strstr(line, r.ext)) return r.type;
    return "application/octet-stream";
}

void do_content_part(const char *line) { out("Content-type: %s\n", content_part_type(line)); }

void attachment_head(const std::string &type, const std::string &name, const std::string &bytes) {
    // Reduces the type to its bare name for the list below: " Image/JPEG; name=x" becomes
    // "image/jpeg".
    std::string t = lower(type.substr(0, type.find(';')));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    size_t b = t.find_first_not_of(" \t");
    t = b == std::string::npos ? "" : t.substr(b);
    static const char *kInline[] = {"image/gif", "image/jpeg", "image/png", "image/bmp", "text/plain"};
    bool shown = false;
    for (const char *k : kInline) shown = shown || t == k;
    std::string charset;
    if (t == "text/plain") {
        // Plain text is shown under a charset in which ASCII is itself, the
        // one it names or, naming none, the one its bytes show; text of any
        // other (UTF-7, UTF-16, a name no one knows) could hold markup that
        // a browser reads in it, and goes out as a download.
        bool named = lower(type).find("charset=") != std::string::npos;
        charset = named ? charset_param(type.c_str()) : charset_of_bytes(bytes);
        if (named && !charset_ascii_safe(charset)) shown = false;
    }
    std::string sent = shown ? t : "application/octet-stream";
    if (shown && !charset.empty()) sent += "; charset=" + charset;
    std::string file = str_sanitize(name.c_str());
    // Leading dots go, so ".profile" is offered as "profile"; a name of dots alone becomes empty
    // and gets the default.
    file.erase(0, file.find_first_not_of('.'));
    if (file.empty()) file = "attachment";
    if (!ws().done_content) {
        out("Content-type: %s\n", sent.c_str());
        out("Content-Disposition: %s; filename=\"%s\"\n", shown ? "inline" : "attachment", file.c_str());
        out_s("X-Content-Type-Options: nosniff\n");
    }
    ws().done_content = 1;
    // The length is that of the decoded bytes, so the whole attachment must be decoded before this
    // is called. The empty line ends the header.
    out("Content-length: %d\n\n", static_cast<int>(bytes.size()));
}

namespace {
// The article's head for a download: its boundary and, for the whole body
// (W 0) or on the boundary's line, its content type and file name.
void part_head(int W, bool image_search, std::string &ctype, std::string &bound, std::string &name) {
    for (const char *l; (l = image_search ? get_line_nowrap() : get_line_head());) {
        if (!l[0]) break;
        bool is_type = strncasecmp(l, "content-type:", 13) == 0;
        // Skips the 13 characters of "content-type:" and one blank if there is one.
        if (W == 0 && is_type) ctype = l + 13 + (l[13] == ' ');
        if (W == 0 && strncasecmp(l, "content-", 8) == 0 && strstr(l, "name=")) name = get_attach_name(l);
        const char *b = strstr(l, "boundary=");
        if (!b) b = strstr(l, "Boundary=");
        if (!b) continue;
        const char *q = strchr(b, '"');
        const char *e = q ? strchr(q + 1, '"') : nullptr;
        if (q && e) bound = "--" + std::string(q + 1, e);
        if (is_type) ctype = l + 13 + (l[13] == ' ');
    }
}

// The file name of a "begin" line (after its mode) or of a "=ybegin" line.
std::string begin_name(const std::string &line) {
    if (line.rfind("=ybegin", 0) == 0) {
        size_t n = line.find(" name=");
        return n == std::string::npos ? "" : line.substr(n + 6);
    }
    return get_rest(line.c_str(), 2);
}
}  // namespace

// The number selects the mode: 99 decodes the whole body, 100 looks for a uuencoded or yEnc file
// anywhere, 200 looks for the first picture part, and any other is a part number as counted by
// multipart_body. The chosen data is collected completely and then sent with its header.
void show_article_part(int wanted) {
    int W = wanted;
    bool image_search = W == 200;
    // Inside this function 0 stands for the whole body: part also starts at 0, so the test part ==
    // W holds from the first line.
    if (W == 99) W = 0;
    std::string ctype, bound, name;
    int uucount_wanted = atoi(query_find("uucount"));
    std::string decoded;
    decoded.reserve(std::max<size_t>(500000, static_cast<size_t>(str_len(instr()))));
    part_head(W, image_search, ctype, bound, name);
    if (image_search && !ctype.empty()) W = 0;
    bool body = image_search || W == 0;
    // A whole body without a content type is taken to be a JPEG picture.
    if (W == 0 && ctype.empty()) {
        ctype = "image/jpeg";
        if (name.empty()) name = "test.jpg";
    }
    int part = 0, uucount = 0;
    // A whole body starts directly with data; in the other modes the lines are read as headers
    // until an empty line.
    bool uu = false, yenc = false, header = W != 0, rfc822 = false, vcard = false;
    char buf[1200];
    for (const char *raw; (raw = get_line_nowrap());) {
        std::string line = raw;
        if (uu) {
            // Data ends at "end" or at a lone backquote, the line of length zero. The loop is left
            // altogether, because one response carries one attachment.
            if (line.rfind("end", 0) == 0 || line == "`") break;
            // The decoder fills buf and returns the byte count; as an argument it is evaluated
            // before append reads the buffer.
            if (!line.empty()) decoded.append(buf, static_cast<size_t>(decode_uu(line.c_str(), buf)));
            continue;
        }
        if (yenc) {
            if (line.rfind("=yend", 0) == 0) break;
            decoded.append(buf, static_cast<size_t>(ydecode(line.c_str(), static_cast<int>(std::min<size_t>(line.size(), 600)), buf)));
            continue;
        }
        // Tested before headers and boundaries, so an encoded file is found even where the state
        // says header, as in an article without parts.
        if (line.rfind("begin", 0) == 0) {
            uucount++;
            // Without a uucount in the query the first begin line is meant. With uucount=2 the
            // first is only counted and the second starts the decoding.
            if ((W == 100 || part == W || part == W + 1) && uucount == std::max(1, uucount_wanted)) {
                uu = true;
                // The type follows from the file name and replaces whatever the headers said.
                ctype = content_part_type(lower(line).c_str());
                name = begin_name(line);
            }
            continue;
        }
        if (line.rfind("=ybegin", 0) == 0) {
            if (line.find(" name=") == std::string::npos) break;
            yenc = true;
            ctype = content_part_type(lower(begin_name(line)).c_str());
            name = begin_name(line);
            continue;
        }
        bool is_bound = (!bound.empty() && line.find(bound) != std::string::npos) || boundary_check(line.c_str());
        if (header && !is_bound) {
            boundary_add(line.c_str());
            std::string low = lower(line);
            if (low.find("message/rfc822") != std::string::npos) rfc822 = true;
            if (image_search && (low.find("jpeg") != std::string::npos || low.find("jpg") != std::string::npos ||
                                 low.find("image") != std::string::npos || low.find("gif") != std::string::npos)) {
                // Fixes the wanted part at the first header line that mentions a picture. The same
                // line then passes the part == W test below, so its type and name are still picked
                // up.
                W = part;
                image_search = false;
            }
            if (line.empty()) {
                // As in multipart_body: the headers of an embedded message follow this empty line.
                if (rfc822) {
                    rfc822 = false;
                    continue;
                }
                header = false;
                if (part == W) body = true;
                continue;
            }
            if (part == W) {
                // The part's own header lines choose the type and the name;
                // none of them is sent.
                if (low.find("text/x-vcard") != std::string::npos) vcard = true;
                // The content is uuencoded, not base64, so the function switches to the search for
                // a begin line.
                if (low.find("x-uue") != std::string::npos) W = 100;
                if (low.rfind("content-type:", 0) == 0) ctype = line.substr(13);
                if (low.rfind("content-", 0) == 0 && low.find("name=") != std::string::npos)
                    name = get_attach_name(line.c_str());
            }
            continue;
        }
        // body is cleared so that nothing is decoded until the headers of the wanted part have
        // ended.
        if (is_bound) {
            part++;
            header = true;
            uucount = 0;
            body = false;
            continue;
        }
        if (!body || part != W) continue;
        if (line.empty()) continue;
        // A card is passed on line by line as it is, since the rest of this path expects base64.
        if (vcard) {
            decoded += line + "\n";
            continue;
        }
        int n = decode_base64(line.c_str(), buf);
        // A damaged line is logged, at most 100 characters of it, and left out; the lines after it
        // are still decoded.
        if (n < 0) {
            emsg("Base 64 encoding is corrupt {%s} \n", line.substr(0, 100).c_str());
            continue;
        }
        decoded.append(buf, static_cast<size_t>(n));
    }
    // Called only now because the header needs the length and, for plain text that names no
    // charset, the bytes themselves.
    attachment_head(ctype.empty() ? "application/octet-stream" : ctype, name, decoded);
    out_bytes(decoded.data(), decoded.size());
    out_flush();
}
