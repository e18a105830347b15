// post.cpp: posting, the post/follow-up/cancel forms, and the re-flow
// routine. Every header line goes through tcp_printf, so no request value
// can bring a CR or LF into it; every body line that begins with "." is sent
// with the dot doubled.
#include "web/post.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/clock.h"
#include "lib/file.h"
#include "lib/nntp.h"
#include "web/article.h"
#include "web/cgi.h"
#include "web/charset.h"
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
// Limits of the re-flow, in bytes. WRPformat_wrap_output brings the asked width into the range 5
// to kWrapMax, and WRPgetindentlen stops counting quote marks once its count has reached
// kIndentMax.
constexpr int kWrapMax = 370, kLineMax = 380, kIndentMax = 196, kWordMax = 197;
// Name of the file that holds the encoded copy of an upload. The first temp_fname() call fills it
// in and later calls reuse it, so the writer and the reader get the same path.
std::string tmp_name;
int wrp_chan = -1;

// The cast to unsigned char matters: tolower is undefined for a negative char, which any byte
// above 127 would be where char is signed.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// One body line to the server, dot-stuffed.
void send_line(const std::string &line) {
    // A line that is just "." ends the article in NNTP, so a body line starting with a dot gets a
    // second one, which the receiving side takes off again: ".sig" goes out as "..sig".
    std::string l = (!line.empty() && line[0] == '.') ? "." + line : line;
    l += "\r\n";
    nntp_write_s(ws().chan, l.c_str(), static_cast<int>(l.size()));
}

// A text's lines to the server (LF, CR LF or CR ends a line).
void send_text(const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find_first_of("\r\n", at);
        if (e == std::string::npos) {
            send_line(text.substr(at));
            break;
        }
        send_line(text.substr(at, e - at));
        // CR LF counts as one line end, so at skips both bytes: in "a\r\nb" e is 1 and at becomes
        // 3. A lone CR or LF skips one byte, and "\n\n" therefore still yields an empty line.
        at = e + (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n' ? 2 : 1);
    }
}

// Sends a text file line by line through send_line, so dots are doubled here too. The 200-byte
// buffer suits the encoders above it: base64_encode writes lines of at most 60 characters and
// uuenc of at most 61. A line over 199 characters would be sent as several lines.
bool send_file(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[200];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        send_line(line);
    }
    fclose(f);
    return true;
}

void refuse_login(const char *msg) {
    do_content_force();
    do_login(msg);
}

// Decides whether the form may be shown. False means the login page has already been sent and the
// caller must just return. With I_POST_LOGIN_POST the form is shown even without a login, and
// require_login tells the template so.
bool login_gate() {
    if (!ini_true(I_POST_REQUIRE_LOGIN)) return true;
    user_read(utag());
    if (islogin()) return true;
    if (!ini_true(I_POST_LOGIN_POST)) {
        refuse_login("Sorry, you must login before posts can be accepted");
        return false;
    }
    var_set("require_login", "true");
    return true;
}

// Takes a form field that holds a comma-separated list of other field names, and copies every
// filled field into a template variable of the same name. With required set, the first empty field
// shows required.tpl and ends the check; otherwise empty fields are passed over and the result is
// true.
bool fields_required(const char *list_field, bool required) {
    std::string list = std::string(either_find(list_field)).substr(0, 400);
    // strtok writes into its buffer, which is why list is a copy. It also keeps its position in
    // global state, so nothing called in this loop may use strtok itself.
    for (char *t = strtok(list.data(), ","); t; t = strtok(nullptr, ",")) {
        const char *v = either_find(t);
        if (!v[0] && required) {
            var_set("missing", value_encode(t));
            tpl_show("required.tpl");
            return false;
        }
        if (v[0]) var_set(t, value_encode(v));
    }
    return true;
}

// Splits at commas, trims spaces around each name and drops empty entries: "a.b, c.d,,e.f " gives
// a.b, c.d and e.f.
std::vector<std::string> split_groups(const std::string &list) {
    std::vector<std::string> g;
    std::string l = list;
    for (char *t = strtok(l.data(), ","); t; t = strtok(nullptr, ",")) {
        std::string s = t;
        while (!s.empty() && s[0] == ' ') s.erase(0, 1);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        if (!s.empty()) g.push_back(s);
    }
    return g;
}

// The article's addresses: From and Sender.
bool addresses(std::string &from, std::string &sender) {
    std::string f = cut_eol(either_find("from")).substr(0, 200);
    std::string name = cut_eol(either_find("from_name")).substr(0, 200);
    // From here the order of the settings matters: I_FROM_REMOTE_USER replaces both addresses, and
    // the I_FROM_WEB_LOGIN step further down overrides whatever was built before it.
    if (ini_true(I_FROM_ALLOW_EMAIL)) name = cut_eol(mygetenv("REMOTE_USER"));
    if (ini_true(I_FROM_REMOTE_USER)) {
        from = sender = cut_eol(mygetenv("REMOTE_USER"));
    } else {
        sender = real_from(f.c_str());
        from = fix_email(f.c_str());
        if (!name.empty()) {
            sender = "\"" + name + "\" " + fix_email(real_from(f.c_str()).c_str());
            from = "\"" + name + "\" " + fix_email(f.c_str());
        }
        // The test is no more than a search for a dot anywhere in From, the display name included.
        // It does not apply when the address comes from REMOTE_USER.
        if (!ini_true(I_FROM_NOCHECK) && from.find('.') == std::string::npos) {
            zmsg("Sorry, invalid email address given in FROM field\n");
            return false;
        }
    }
    if (ini_true(I_FROM_WEB_LOGIN) && !ini_true(I_FROM_ALLOW_EMAIL)) {
        sender = "<" + cut_eol(mygetenv("REMOTE_USER")) + "@" + ini_get(I_POST_DOMAIN) + ">";
        var_set("from", value_encode(sender.c_str()));
        from = sender;
    }
    // A From of exactly "<@.>" passes the dot test above, and is replaced here by the Sender
    // address.
    if (from == "<@.>") from = sender;
    return true;
}

template <class F>
struct Defer {  // runs f on every way out of a scope
    F f;
    ~Defer() { f(); }
};
// The guide takes F by value, so a plain function name such as attach_done decays to a pointer
// that the struct can store.
template <class F>
Defer(F) -> Defer<F>;  // clang before 17 deduces no aggregate's arguments

// The upload and the encoded copy both go once the post is done with them,
// whether it sent them or not.
void attach_done() {
    unlink(temp_fname());
    attach_remove();
}

// Sends the upload as one MIME part: delimiter, part headers, empty line, then base64 lines read
// back from the temp file. False tells r_post to abandon the article, because the server has
// already received part of it.
bool attach_mime(const std::string &boundary) {
    // Declared first so that it covers each return below. In the last one send_file has finished
    // before the destructor removes the file it reads.
    Defer done{attach_done};
    send_line("");
    send_line("--" + boundary);
    // The file's name without the folders of the sender's machine.
    tcp_printf(ws().chan, "Content-Type: %s; name=\"%s\"", attach_type(), attach_justname());
    tcp_printf(ws().chan, "Content-Transfer-Encoding: base64");
    tcp_printf(ws().chan, "Content-Disposition: attachment; filename=\"%s\"", attach_justname());
    send_line("");
    FILE *in = fopen(either_find("attach"), "rb");
    // The output is opened only when the input could be opened, so in the failure branch in is the
    // one stream that may need closing.
    FILE *o = in ? fopen(temp_fname(), "w") : nullptr;
    if (!in || !o) {
        zmsg("temp attach file problem %s %s\n", temp_fname(), strerror(errno));
        zmsg("Unable to read attachment file");
        if (in) fclose(in);
        return false;
    }
    // base64_encode closes both streams itself. The close also flushes the output, which send_file
    // needs, since it opens the same path again.
    base64_encode(in, o);
    return send_file(temp_fname());
}

// Sends the upload as a uuencoded block inside the plain body: a begin line with mode and name,
// the lines from uuenc, then "end". It keeps to the same contract as attach_mime on failure and
// cleanup.
bool attach_uu() {
    Defer done{attach_done};
    send_line("");
    tcp_printf(ws().chan, "begin 600 %s", attach_justname());
    FILE *in = fopen(either_find("attach"), "rb");
    FILE *o = in ? fopen(temp_fname(), "w") : nullptr;
    if (!in || !o) {
        zmsg("temp file problem (uuencode) %s %s\n", temp_fname(), strerror(errno));
        zmsg("Unable to read attachment file");
        if (in) fclose(in);
        return false;
    }
    uuenc(in, o);
    // Unlike base64_encode, uuenc leaves its streams open. They must be closed before send_file,
    // or the last buffered lines would be missing from what it reads.
    fclose(in);
    fclose(o);
    bool ok = send_file(temp_fname());
    send_line("end");
    return ok;
}

// Sends the message field in one of two ways. With I_KEEP_FORMATING starting with "t" the text is
// re-flowed with its quote marks kept, and no template is applied. Otherwise do_wrap breaks long
// lines in place and a post template may then replace the text.
void body_text() {
    std::string msg = either_find("message");
    if (ini_get(I_KEEP_FORMATING)[0] == 't') {
        wrp_chan = ws().chan;
        WRPformat_wrap_output(WRPnntp_write_s, msg.c_str(), ini_int(I_WRAP_POST));
        return;
    }
    do_wrap(msg);
    std::string tname = either_find("template");
    // The template name comes from the request, so a name with "..", a slash or a backslash is
    // ignored and the message goes out without a template.
    if (!tname.empty() && tname.find("..") == std::string::npos && tname.find('/') == std::string::npos &&
        tname.find('\\') == std::string::npos) {
        var_set("message", msg.c_str());
        const char *t = post_template(tname.c_str());
        // A null result leaves the wrapped message as the text to send.
        if (t) msg = t;
    }
    send_text(msg);
}

// State of the re-flow between calls: wrp_line is the output line being built, wrp_prefix the
// quote marks it starts with, and wrp_words the words added since the last output.
// WRPformat_wrap_output sets all three at its start, so two runs must not be interleaved.
int wrp_words;
std::string wrp_line, wrp_prefix;

// Hands the current line to the sink without its trailing space, then starts the next one with the
// same prefix. A caller that changes wrp_prefix afterwards must set wrp_line again as well.
void WRPoutput(WrpOutput output) {
    std::string l = wrp_line;
    if (!l.empty() && l.back() == ' ') l.pop_back();
    output(l.c_str());
    wrp_line = wrp_prefix;
    wrp_words = 0;
}

void WRPprintword(WrpOutput output, const std::string &word, int width) {
    size_t need = wrp_line.size() + word.size();
    // The trailing space is not part of need. At width 10, "hello " plus "world" needs 11, so
    // "hello" is put out first; at width 11 both fit. The comparison with the prefix length keeps
    // a word wider than the line from causing a line that holds nothing but quote marks.
    if ((need > static_cast<size_t>(width) || need > kLineMax) && wrp_line.size() > wrp_prefix.size()) WRPoutput(output);
    wrp_line += word + " ";
    wrp_words++;
}
}  // namespace

// ---- The post ------------------------------------------------------------------------------
namespace {
// What a post carries from the form to the server.
struct Post {
    // glist is the group field as sent, used for the log and the result page; ngline is what the
    // Newsgroups header will carry. The two can differ, see groups_ok.
    std::string glist, ngline, primary, from, sender, subject;
    // At most one of these is set, and both stay false without an attachment.
    bool mime = false, uu = false;
    char boundary[300] = "";
};

// Who may post: the login, the client address and the required fields;
// false when the page already says why not.
bool may_post(Post &p) {
    // The stored user must be read before islogin() is asked.
    user_read(utag());
    if ((ini_true(I_POST_REQUIRE_LOGIN) || ini_true(I_POST_REQUIRE_LOGIN_AFTER)) && !islogin()) {
        if (!ini_true(I_POST_LOGIN_POST)) {
            refuse_login("Sorry, you must login before posts can be accepted");
            return false;
        }
        var_set("require_login", "true");
    }
    // A post that goes out in a login's name (its Sender, and the user the
    // news server is told of) needs a page of that login; without a login
    // it is an anonymous post, as the settings allow.
    if ((ws().web_login || (utag()[0] && islogin_quiet())) && !login_acts()) return false;
    // Only the file this request's upload wrote may be attached: a path in
    // the field alone would let a form read (and remove) any file.
    std::string attach = either_find("attach");
    // An upload of three bytes or fewer counts as no attachment.
    bool has_attach = !attach.empty() && attach == attach_fname() && lib_length_file(attach.c_str()) > 3;
    p.uu = has_attach && ini_true(I_UUENCODE_ATTACH);
    p.mime = has_attach && !p.uu;
    if (ini_get(I_POST_USERS)[0] && !group_match(ini_get(I_POST_USERS), mygetenv("REMOTE_ADDR"))) {
        do_content();
        out("Sorry, you (%s) have no permission to post.\n<br>", value_encode(mygetenv("REMOTE_ADDR")));
        return false;
    }
    tpl_init();
    // From may be left out when the settings make it optional or when the address is taken from
    // REMOTE_USER. Subject is required in either case.
    bool from_optional = ini_true(I_FROM_OPTIONAL) || ini_true(I_FROM_REMOTE_USER);
    bool no_from = !from_optional && !either_find("from")[0];
    if (no_from || !either_find("subject")[0]) {
        var_set("missing", no_from ? "from" : "subject");
        tpl_show("required.tpl");
        return false;
    }
    // The optional fields are copied to the template only after the required ones have passed.
    return fields_required("required", true) && fields_required("optional", false);
}

// The groups: the group list and the Newsgroups line the article will
// carry. The fields newsgroups and primarygroup come from the form too, so
// their groups pass the same tests as the list (else a form could post
// where allow forbids).
bool groups_ok(Post &p) {
    p.glist = cut_eol(either_find("group")).substr(0, 590);
    std::vector<std::string> checked = split_groups(p.glist);
    p.primary = checked.empty() ? "" : checked[0];
    // Example: with group "a.b,c.d" and newsgroups "a.b,e.f", ngline becomes "a.b,e.f", while
    // checked ends up as a.b, c.d and e.f. A group has to pass even if it appears in just one of
    // the two fields.
    p.ngline = p.glist;
    // With crosspost set and replyall empty, the article goes to the primary group alone, although
    // the whole group list is still checked.
    if (either_find("crosspost")[0] && !either_find("replyall")[0]) {
        p.primary = cut_eol(either_find("primarygroup"));
        p.ngline = p.primary.substr(0, 400);
    } else if (either_find("newsgroups")[0]) {
        p.ngline = cut_eol(either_find("newsgroups"));
    }
    for (const std::string &g : split_groups(p.ngline))
        if (std::find(checked.begin(), checked.end(), g) == checked.end()) checked.push_back(g);
    if (!news_ready("News host not responding: %s")) return false;
    for (const std::string &g : checked) {
        if (!group_allow_silent(g.c_str())) {
            zmsg("Sorry, posting not allowed to group %.200s\n", g.c_str());
            return false;
        }
        if (ini_get(I_POST_GROUPS)[0] && !group_match(ini_get(I_POST_GROUPS), g.c_str())) {
            do_content();
            out("Sorry, posting is not permitted to (%s) \n<br>", value_encode(g.c_str()));
            return false;
        }
        // Selecting the group shows that the server accepts its name. This has to happen before
        // "post", after which the server expects article lines and no commands.
        if (!nntp_cmd("group %s", g.c_str())) {
            zmsg("News host not responding: %s", nntp_status());
            return false;
        }
    }
    return true;
}

// Writes the header after the server has accepted "post". Everything that adds a header line,
// add_custom_header included, must run before the first empty line, because that line ends the
// header.
void write_head(Post &p) {
    int ch = ws().chan;
    tcp_printf(ch, "From: %s", p.from.c_str());
    if (!ini_true(I_DISABLE_SENDER)) tcp_printf(ch, "Sender: %s", p.sender.c_str());
    if (!ini_true(I_DISABLE_REPLYTO)) tcp_printf(ch, "Reply-To: %s", p.from.c_str());
    p.subject = cut_eol(either_find("subject")).substr(0, 500);
    // News software has traditionally treated a subject starting with "cmsg" as a control message,
    // the form f_cancel uses on purpose. The prefix turns "cmsg cancel ..." into "x-cmsg cancel
    // ...", so an ordinary post cannot act as one.
    if (lower(p.subject).rfind("cms", 0) == 0) p.subject = "x-" + p.subject;
    tcp_printf(ch, "Subject: %s", p.subject.c_str());
    tcp_printf(ch, "Newsgroups: %s", p.ngline.c_str());
    if (strcmp(ini_get(I_ADD_MID), "true") == 0) {
        // The process id keeps two posts of the same second apart.
        tcp_printf(ch, "Message-ID: <%d.%d@%s>", static_cast<int>(lib_time()), static_cast<int>(getpid()),
                   newshost_name().c_str());
    }
    if (!ini_true(I_POST_ANONYMOUS)) {
        // The login the post comes from, never a name the request only
        // gave, and never the tag's key.
        tcp_printf(ch, "X-User-Info: %s %s %s %s %s ", mygetenv("REMOTE_ADDR"), mygetenv("REMOTE_HOST"),
                   mygetenv("REMOTE_IDENT"), mygetenv("REMOTE_USER"), islogin_quiet() ? utag_user() : "");
        const char *fw = mygetenv("X_FORWARDED_FOR")[0] ? mygetenv("X_FORWARDED_FOR") : mygetenv("HTTP_X_FORWARDED_FOR");
        if (fw[0]) tcp_printf(ch, "X-Forwarded-For: %s", fw);
    }
    std::string ref = cut_eol(either_find("ref"));
    if (!ref.empty()) tcp_printf(ch, "References: %s", ref.c_str());
    add_custom_header();
    // Built for every post, but used only when mime is set. write_body needs the same string for
    // the later parts and the closing delimiter.
    snprintf(p.boundary, sizeof p.boundary, "-=_%s%x", nntp_hostname(), static_cast<unsigned>(lib_time()));
    if (p.mime) {
        tcp_printf(ch, "MIME-Version: 1.0");
        tcp_printf(ch, "Content-Type: multipart/mixed;");
        tcp_printf(ch, "\tboundary=\"%s\"", p.boundary);
        // Ends the article header. The sentence that follows stands before the first delimiter,
        // where MIME readers ignore it.
        send_line("");
        send_line("This is a multi-part message in MIME format.");
        send_line("");
        send_line(std::string("--") + p.boundary);
        tcp_printf(ch, "Content-Type: text/plain");
        tcp_printf(ch, "Content-Transfer-Encoding: 7bit");
    }
    // Without MIME this line ends the article header; with MIME it ends the header of the text
    // part opened above. The second empty line already belongs to the text.
    send_line("");
    send_line("");
}

// The body, the upload and the signature; false when the upload failed.
bool write_body(const Post &p) {
    body_text();
    if ((p.mime && !attach_mime(p.boundary)) || (p.uu && !attach_uu())) return false;
    // The signature is kept as one line with escapes and is expanded here. cr_decode returns a
    // static buffer, so the result is copied at once.
    std::string sig = cr_decode(user_get("sig"));
    if (!sig.empty()) {
        // After an attachment part the signature needs a text part of its own, or it would be read
        // as more base64 data.
        if (p.mime) {
            send_line("");
            send_line(std::string("--") + p.boundary);
            tcp_printf(ws().chan, "Content-Type: text/plain");
            tcp_printf(ws().chan, "Content-Transfer-Encoding: 7bit");
        }
        send_line("");
        send_text(sig);
    }
    if (p.mime) {
        send_line("");
        // The two dashes after the boundary mark the end of the last part.
        send_line(std::string("--") + p.boundary + "--");
    }
    return true;
}

void posted(const Post &p) {
    var_set("post_status", value_encode(nntp_status()));
    // 240 is the NNTP reply for an article received. Any other status still shows posted.tpl, but
    // without ok and without a log entry.
    if (strncmp(nntp_status(), "240", 3) == 0) {
        var_set("ok", "TRUE");
        if (ws().post_log_file[0]) {
            time_t t = lib_time();
            char when[32];
            ctime_r(&t, when);
            // ctime_r ends its text with a line feed, which would split the log entry.
            when[strcspn(when, "\n")] = 0;
            post_log_do("%s User \"%s (%s)\", Subject \"%s\", Newsgroups \"%s\"", when, p.from.c_str(),
                        mygetenv("REMOTE_USER"), p.subject.c_str(), p.glist.c_str());
        }
    }
    if (p.glist.find(',') != std::string::npos) var_set("crosspost", "crosspost");
    var_set("primarygroup", value_encode(p.primary.c_str()));
    var_set("allgroups", value_encode(p.glist.c_str()));
    tpl_show("posted.tpl");
}
}  // namespace

void r_post() {
    Post p;
    // The checks run in this order and stop at the first failure, with its message already on the
    // page. None of them may move below "post", since groups_ok sends commands of its own.
    if (!may_post(p) || !groups_ok(p) || !addresses(p.from, p.sender)) return;
    if (!nntp_cmd("post")) {
        zmsg("Post status bad %s\n", nntp_status());
        return;
    }
    write_head(p);
    if (!write_body(p)) {
        // No closing dot: the connection is dropped, so that the server
        // throws the half-sent article away instead of posting it without
        // its attachment. The error text tells the user.
        nntp_doclose(ws().chan);
        ws().chan = -1;
        return;
    }
    int ch = ws().chan;
    // The dot alone on its line ends the article. The last body line already had its CR LF, so the
    // leading one here adds an empty line before the dot.
    nntp_write_s(ch, "\r\n.\r\n", 5);
    // Pushes out what is still waiting before the reply is read. The count puts an upper limit on
    // the rounds.
    for (int i = 0; i < 10000 && nntp_isbusy(ch); i++) nntp_write_now(ch);
    read_status();
    // posted reads nntp_status(), so it comes before "quit", which brings a reply of its own.
    posted(p);
    nntp_cmd("quit");
}

// Adds one header described by the I_ADD_HEADER setting: the header name with colon and space, a
// comma, then the names of form fields. For "Trace: ,a,b" with a=1 and b=2 it sends "X-Trace: 12",
// the values joined without a separator. A malformed setting is reported through wmsg and the post
// goes on without the header.
void add_custom_header() {
    std::string spec = ini_get(I_ADD_HEADER);
    if (spec.empty()) return;
    size_t comma = spec.find(',');
    if (comma == std::string::npos) {
        wmsg("add_custom_header: malformed add_header line in vopalweb.ini - correct syntax is 'header_add "
             "X-Custom-Header-Name: ,variable[,variable] (%.200s)'\n",
             spec.c_str());
        return;
    }
    std::string head = spec.substr(0, comma);
    size_t colon = head.find(':');
    if (colon == std::string::npos) {
        wmsg("add_custom_header: add_header header line must contain a ':' '%.200s'\n", head.c_str());
        return;
    }
    if (head.find(':', colon + 1) != std::string::npos) {
        wmsg("add_custom_header: add_header header line can't contain more than one colon character ':' '%.200s'\n",
             head.c_str());
        return;
    }
    if (colon + 1 >= head.size() || head[colon + 1] != ' ') {
        wmsg("add_custom_header: add_header header colon must be followed by space '%.200s'\n", head.c_str());
        return;
    }
    std::string text;
    bool any = false;
    std::string rest = spec.substr(comma + 1);
    for (char *t = strtok(rest.data(), ","); t; t = strtok(nullptr, ",")) {
        std::string v = cut_eol(either_find(t));
        if (v.empty()) continue;
        text += v;
        any = true;
    }
    // When all named fields are empty the header is left out rather than sent without a value.
    if (!any) return;
    text = text.substr(0, 400);
    tcp_printf(ws().chan, "%s%s%s", head[0] == 'X' ? "" : "X-", head.c_str(), text.c_str());
}

// Picks the address in a fixed order: REMOTE_USER if the setting asks for it, then the logged-in
// user, then the address passed in. A user name that contains "@" is returned as it is; otherwise
// the domain comes from I_POST_DOMAIN, or from udom() if that is empty.
std::string real_from(const char *address) {
    if (ini_true(I_FROM_REMOTE_USER)) return mygetenv("REMOTE_USER");
    std::string u = guser();
    if (!u.empty() && islogin()) {
        if (u.find('@') != std::string::npos) return u.substr(0, 500);
        return "<" + u + "@" + (ini_get(I_POST_DOMAIN)[0] ? ini_get(I_POST_DOMAIN) : udom()) + ">";
    }
    return address;
}

// Returns the first word that contains "@" in angle brackets, dropping any name around it: "Joe
// <a@b>" gives "<a@b>". Text without such a word comes back unchanged.
std::string fix_email(const char *text) {
    std::string s = text;
    for (char *t = strtok(s.data(), "<> \t\n"); t; t = strtok(nullptr, "<> \t\n"))
        if (strchr(t, '@')) return std::string("<") + t + ">";
    return text;
}

void stripeol(char *text) { text[strcspn(text, "\r\n")] = 0; }

// Looks at no more than 3000 bytes. CR and LF are replaced one for one, so a CR LF becomes two
// spaces.
std::string eoltospace(const char *text) {
    std::string s(text, strnlen(text, 3000));
    for (char &c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

const char *temp_fname() {
    if (tmp_name.empty()) {
        char mask[600];
        snprintf(mask, sizeof mask, "%s", ini_work("teXXXXXX"));
        // mkstemp creates the file as well as choosing the name, so no other process can be given
        // the same one. The descriptor is closed because the users of the name open it again with
        // fopen.
        int fd = mkstemp(mask);
        if (fd >= 0) {
            close(fd);
            tmp_name = mask;
        } else {
            tmp_name = "attach2.tmp";
        }
    }
    return tmp_name.c_str();
}

void post_log_do(const char *fmt, ...) {
    char line[5000];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had. An entry that is too long is
    // reported, and then still written, cut to 4999 bytes.
    if (n >= static_cast<int>(sizeof line)) wmsg("FATAL, POST_LOG ENTRY ERROR TOO LONG\n");
    FILE *f = fopen(ws().post_log_file, "a");
    if (!f) {
        perror(ws().post_log_file);
        return;
    }
    fprintf(f, "%s\n", line);
    fclose(f);
}

// Writes each block of up to 45 bytes as a length character followed by four characters per three
// bytes. A full block starts with "M", since 45 + 32 is 77. The three bytes of "Cat" become
// "#0V%T". The caller keeps both streams and sends the begin and end lines.
int uuenc(FILE *in, FILE *o) {
    unsigned char b[45];
    size_t n;
    auto enc = [](int c) { return static_cast<char>((c & 63) + 32); };
    while ((n = fread(b, 1, sizeof b, in)) > 0) {
        fputc(enc(static_cast<int>(n)), o);
        for (size_t i = 0; i < n; i += 3) {
            // A short last group is filled with zero bytes and still gives four characters; the
            // length character tells the decoder how many bytes are real.
            int c1 = b[i], c2 = i + 1 < n ? b[i + 1] : 0, c3 = i + 2 < n ? b[i + 2] : 0;
            fputc(enc(c1 >> 2), o);
            fputc(enc(((c1 << 4) & 48) | (c2 >> 4)), o);
            fputc(enc(((c2 << 2) & 60) | (c3 >> 6)), o);
            fputc(enc(c3 & 63), o);
        }
        fputc('\n', o);
    }
    // A line of length zero marks the end of the data, ahead of the "end" line.
    fputc(enc(0), o);
    fputc('\n', o);
    return 1;
}

// Encodes the whole input and closes both streams, so the caller must not touch them afterwards.
// Each group of three bytes gives four characters, and a short last group is padded: "Ma" becomes
// "TWE=".
int base64_encode(FILE *in, FILE *o) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char b[3];
    size_t n;
    int col = 0;
    while ((n = fread(b, 1, 3, in)) > 0) {
        int v = b[0] << 16 | (n > 1 ? b[1] << 8 : 0) | (n > 2 ? b[2] : 0);
        char q[4] = {a[(v >> 18) & 63], a[(v >> 12) & 63], n > 1 ? a[(v >> 6) & 63] : '=', n > 2 ? a[v & 63] : '='};
        fwrite(q, 1, 4, o);
        col += 4;
        if (col >= 60) {
            fputc('\n', o);
            col = 0;
        }
        if (n < 3) break;
    }
    if (col) fputc('\n', o);
    fclose(in);
    fclose(o);
    return 1;
}

// Turns a text into one line: LF becomes backslash and n, CR is dropped. Backslashes are doubled
// so that cr_decode can tell a typed backslash followed by n from a line end. The result lives in
// a static buffer that the next call overwrites, and input past about 5000 bytes of output is
// ignored.
const char *cr_encode(const char *text) {
    static std::string o;
    o.clear();
    for (const char *p = text; *p && o.size() < 4999; p++) {
        if (*p == '\r') continue;
        if (*p == '\n') o += "\\n";
        else if (*p == '\\') o += "\\\\";
        else o += *p;
    }
    return o.c_str();
}

const char *cr_decode(const char *text) {
    static std::string o;
    o.clear();
    for (const char *p = text; *p && o.size() < 4999; p++) {
        if (*p != '\\') {
            o += *p;
            continue;
        }
        p++;
        if (*p == 'n') o += '\n';
        else if (*p == '\\') o += '\\';
        else if (!*p) break;
    }
    return o.c_str();
}

// ---- Forms -----------------------------------------------------------------------------------------
namespace {
// Headers of the article last read by show_article1. f_follow, tpl_quote_body and f_cancel take
// their values from here, so show_article1 has to run before them.
char h_subject[521], h_date[521], h_from[521], h_ref[521], msgid[521], h_groups[521], h_ctype[521], h_mime[521];
char h_authuser[521];
std::string mimeboundary;

// Checks access, connects, selects the group and asks for the article, in that order, because an
// article number has a meaning only within the selected group. After true, show_article1 can take
// the lines; after false, the error is already on the page.
bool fetch_for_form(const char *group, int item) {
    if (!group_allow_silent(group)) {
        zmsg("Cannot read that group");
        return false;
    }
    if (!news_ready("News host not happy %s")) return false;
    if (ini_true(I_POST_LOGIN) && group_readonly(group)) {
        refuse_login("Sorry, you must login before posts can be accepted");
        return false;
    }
    if (!nntp_cmd("group %s", group)) {
        zmsg("News host group: %s", nntp_status());
        return false;
    }
    if (!nntp_cmd("article %d", item)) {
        zmsg("News host article failed: %s", nntp_status());
        return false;
    }
    read_xover();
    return true;
}

// Falls back to xrelated when item is empty. If neither holds a number, atoi gives 0.
int form_item() {
    const char *i = query_find("item");
    return atoi(i[0] ? i : query_find("xrelated"));
}
}  // namespace

void f_post() { f_follow(0); }

void f_follow(int follow) {
    if (!login_gate()) return;
    std::string group = cut_eol(query_find("group"));
    if (follow) {
        if (!fetch_for_form(group.c_str(), form_item())) return;
    } else if (ini_true(I_POST_LOGIN)) {
        if (!group_allow_silent(group.c_str())) {
            zmsg("Cannot read that group");
            return;
        }
        // The read-only test needs a server that answers. If the connection or the authentication
        // fails, the form for a new post is still shown.
        if (open_status() && do_authent() && group_readonly(group.c_str())) {
            refuse_login("Sorry, you must login before posts can be accepted");
            return;
        }
    }
    if (!group.empty() && !group_allow(group.c_str())) return;
    tpl_init();
    if (follow) {
        show_article1();
        std::string s = h_subject;
        if (lower(s).find("re:") == std::string::npos) s = "Re: " + s;
        if (ini_true(I_NON_ASCII)) s = rfc1522s(s.c_str());
        // Overwrites the plain subject that show_article1 has just set.
        var_set("h_subject", value_encode(s.c_str()));
        if (strchr(h_groups, ',')) var_set("crosspost", "crosspost");
    } else {
        var_set("h_subject", "");
    }
    user_read(utag());
    std::string name = user_get("name"), reply = user_get("reply");
    if (ini_true(I_NON_ASCII)) {
        name = rfc1522s(name.c_str());
        reply = rfc1522s(reply.c_str());
    }
    // Without a stored reply address the form is filled from the login. I_FROM_FORCE leaves the
    // field empty instead.
    if (reply.empty() && !ini_true(I_FROM_FORCE)) reply = real_from("");
    if (ini_true(I_FROM_WEB_LOGIN)) {
        reply = std::string(mygetenv("REMOTE_USER")) + "@" + ini_get(I_POST_DOMAIN);
        name = mygetenv("REMOTE_USER");
    }
    var_set("from_name", value_encode(name.c_str()));
    var_set("from", value_encode(reply.c_str()));
    tpl_show(follow ? "follow.tpl" : "post.tpl");
    if (follow) nntp_cmd("quit");
}

// Reads the header up to the empty line and leaves the body for tpl_quote_body. The buffers are
// cleared first, so a header this article lacks shows as empty and not with an earlier value.
void show_article1() {
    h_subject[0] = h_date[0] = h_from[0] = h_ref[0] = msgid[0] = h_groups[0] = h_ctype[0] = h_mime[0] = h_authuser[0] = 0;
    mimeboundary.clear();
    for (const char *l; (l = get_line());) {
        if (!l[0]) break;
        head_get("content-type:", h_ctype, l);
        head_get("mime-version:", h_mime, l);
        // Searched in every header line, not just Content-Type, because the parameter often stands
        // on a folded continuation line. The 10 skips the text boundary=" itself.
        const char *b = strstr(l, "boundary=\"");
        if (b) mimeboundary = std::string(b + 10, strcspn(b + 10, "\"")).substr(0, 500);
        head_get("subject:", h_subject, l);
        head_get("date:", h_date, l);
        head_get("from:", h_from, l);
        head_get("references:", h_ref, l);
        head_get("message-id:", msgid, l);
        head_get("newsgroups:", h_groups, l);
        head_get("x-authenticated-user:", h_authuser, l);
    }
    if (!h_subject[0]) snprintf(h_subject, sizeof h_subject, "(No subject)");
    var_set("h_subject", value_encode(h_subject));
    var_set("h_from", value_encode(h_from));
    var_set("h_date", value_encode(h_date));
    var_set("h_date_numeric", value_encode(h_date_numeric(h_date).c_str()));
    var_set("h_message-id", value_encode(msgid));
    var_set("h_from_trim", value_encode(h_from_trim(h_from).c_str()));
    var_set("h_from_email", value_encode(h_from_email(h_from).c_str()));
    // A follow-up refers to the article's own references plus its message id, which is what keeps
    // the thread together.
    std::string refs = eoltospace((std::string(h_ref) + " " + msgid).c_str());
    var_set("h_references", value_encode(refs.c_str()));
    var_set("h_newsgroups", value_encode(h_groups));
    std::string trim = h_groups;
    if (trim.size() >= 58) trim = trim.substr(0, 58) + "...";
    var_set("h_newsgroups_trim", value_encode(trim.c_str()));
}

void tpl_quote_body() {
    std::string who = cut_eol(h_from);
    if (ini_true(I_NON_ASCII)) who = rfc1522s(who.c_str());
    out("%s wrote:\n", value_encode(who.c_str()));
    // The quoted text in the page's charset: the article's, or a part's
    // once its Content-Type line has passed.
    std::string charset = charset_param(h_ctype);
    // In this mode the rest of the body is re-flowed as one text, without the filtering of
    // attachments done below.
    if (ini_get(I_KEEP_FORMATING)[0] == 't') {
        std::string rest(str_s(instr()) + get_line_pos(), static_cast<size_t>(str_len(instr()) - get_line_pos()));
        rest = charset_to_page(rest, charset);
        WRPformat_wrap_output(WRPcomment_write_s, rest.c_str(), ini_int(I_WRAP_TEXT));
        return;
    }
    bool b64 = false, uu = false, yenc = false, skip_next = false;
    for (const char *l; (l = get_line_nowrap());) {
        std::string line = l;
        std::string low = lower(line);
        if (skip_next) {
            skip_next = false;
            continue;
        }
        if (b64) {
            if (line.size() == 1) b64 = false;
            continue;
        }
        if (uu) {
            if (low == "end") uu = false;
            continue;
        }
        if (yenc) {
            if (line.rfind("=yend", 0) == 0) yenc = false;
            continue;
        }
        if (low.rfind("content-transfer-encoding: base64", 0) == 0) {
            b64 = true;
            continue;
        }
        // A full uuencoded line is "M" plus 60 characters. This catches such lines where no begin
        // line came first, as in the later articles of a split binary; 62 allows for one extra
        // character.
        if (line[0] == 'M' && (line.size() == 61 || line.size() == 62)) continue;
        // Three digits and a space are required so that prose starting with "begin " is not
        // mistaken for an attachment. The length test comes first and covers the indexes after it.
        if (line.rfind("begin ", 0) == 0 && line.size() > 10 && isdigit(static_cast<unsigned char>(line[6])) &&
            isdigit(static_cast<unsigned char>(line[7])) && isdigit(static_cast<unsigned char>(line[8])) && line[9] == ' ') {
            uu = true;
            continue;
        }
        if (line.rfind("=ybegin ", 0) == 0) {
            yenc = true;
            continue;
        }
        if (low.rfind("content-transfer-encoding:", 0) == 0 || low.rfind("content-type:", 0) == 0 ||
            low.rfind("content-disposition:", 0) == 0) {
            if (low.rfind("content-type:", 0) == 0) charset = charset_param(line.c_str());
            // A header line that ends in a semicolon continues on the next line, which must then
            // be dropped too.
            if (!line.empty() && line.back() == ';') skip_next = true;
            continue;
        }
        if (line == "This is a multi-part message in MIME format.") continue;
        if (!mimeboundary.empty() && line.find(mimeboundary) != std::string::npos) continue;
        // The quote marks and line breaks go in before value_encode, so the wrap counts real
        // characters and not the length of entities.
        out("%s\n", value_encode(quote_encode(charset_to_page(line, charset).c_str()).c_str()));
    }
}

// Prefixes ">" and breaks at a space or tab once more than w characters are on the line. With
// I_WRAP_TEXT at 80, w is 72, so the break comes at the first blank after at least 73 characters.
// Words are not split, and at most 2000 bytes of the line are used.
std::string quote_encode(const char *line) {
    int w = ini_int(I_WRAP_TEXT) - 8;
    if (ini_int(I_WRAP_TEXT) <= 0) w = 1000;
    std::string o = ">";
    int count = 0;
    for (const char *p = line; *p && p - line < 2000; p++) {
        if ((*p == ' ' || *p == '\t') && count > w) {
            o += "\n>";
            count = 0;
            continue;
        }
        o += *p;
        count++;
    }
    return o;
}

void f_cancel() {
    user_read(utag());
    if (!utag()[0] || !islogin()) {
        refuse_login("Sorry, you must login before posts can be cancelled");
        return;
    }
    // Being logged in is not enough: the request must also pass login_acts(), as a post in a
    // login's name does in may_post.
    if (!login_acts()) return;
    std::string group = cut_eol(query_find("group"));
    int item = form_item();
    if (!fetch_for_form(group.c_str(), item)) return;
    tpl_init();
    show_article1();
    // An empty name never owns an article: with login_utag any tag counts
    // as logged in, and an article without X-Authenticated-User has none.
    if (!guser()[0] || strcmp(guser(), h_authuser) != 0) {
        zmsg("User %s cannot delete article posted by another user.\n", guser());
        return;
    }
    std::string from = h_from, groups = h_groups, subject = h_subject, id = msgid;
    if (!nntp_cmd("post")) {
        zmsg("Post status bad %s\n", nntp_status());
        return;
    }
    int ch = ws().chan;
    tcp_printf(ch, "From: %s", from.c_str());
    tcp_printf(ch, "Sender: %s", from.c_str());
    tcp_printf(ch, "Reply-To: %s", from.c_str());
    tcp_printf(ch, "Newsgroups: %s", groups.c_str());
    // The cancel is announced both in the subject and in the Control header, with the same message
    // id.
    tcp_printf(ch, "Subject: cmsg cancel %s", id.c_str());
    tcp_printf(ch, "Control: cancel %s", id.c_str());
    send_line("");
    tcp_printf(ch, "Cancelling message %s by vopalweb", id.c_str());
    // The line before it is already complete, so the dot alone is enough to end the article.
    nntp_write_s(ch, ".\r\n", 3);
    read_status();
    std::string g = group;
    var_set("item", int_str(item));
    var_set("messageid", value_encode(id.c_str()));
    var_set("from", value_encode(from.c_str()));
    var_set("group", value_encode(group.c_str()));
    var_set("groupe", towww(g.data()));
    var_set("subject", value_encode(subject.c_str()));
    var_set("response", value_encode(nntp_status()));
    if (strncmp(nntp_status(), "240", 3) == 0) var_set("cancelled", "yes");
    tpl_show("cancel.tpl");
    nntp_cmd("quit");
}

// ---- Re-flow ---------------------------------------------------------------------------------------
int WRPgetindentlen(const char *line) {
    // Counts the leading quote marks, each with at most one space after it: "> > text" gives 4.
    // Reading line[n + 1] stays inside the string, because line[n] is then ">" and not the
    // terminator.
    int n = 0;
    while (n < kIndentMax) {
        if (line[n] == '>' && line[n + 1] == ' ') n += 2;
        else if (line[n] == '>') n += 1;
        else break;
    }
    return n;
}

std::string WRPgetindentonline(const char *line) { return std::string(line, static_cast<size_t>(WRPgetindentlen(line))); }

// Re-flows text by collecting words across source lines and passing finished lines to output.
// Lines with the same quote depth are joined into one paragraph, and the quote marks are repeated
// at the start of every line produced.
void WRPformat_wrap_output(WrpOutput output, const char *text, int width) {
    if (width > kWrapMax) width = kWrapMax;
    if (width < 5) width = 5;
    const char *p = text;
    wrp_prefix = WRPgetindentonline(p);
    int prevlen = static_cast<int>(wrp_prefix.size());
    p += prevlen;
    wrp_line = wrp_prefix;
    wrp_words = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p && *p != '\r' && *p != '\n') {
            size_t n = strcspn(p, " \t\r\n");
            std::string word(p, n < kWordMax ? n : kWordMax);
            p += n;
            WRPprintword(output, word, width);
            continue;
        }
        if (!*p) break;
        char first = *p++;
        if ((*p == '\r' || *p == '\n') && !(first == '\n' && *p == '\r')) p++;
        if (!*p) break;
        int len = WRPgetindentlen(p);
        std::string prefix(p, static_cast<size_t>(len));
        p += len;
        bool empty = *p == '\r' || *p == '\n' || !*p;
        // The collected line is put out when the quote length changes, when the next line is
        // empty, or when no word has been collected. For "a", an empty line and "b", divided by CR
        // LF, the second rule puts out "a" and the third puts out the empty line, so the
        // paragraphs stay apart.
        if (len != prevlen || empty || wrp_words == 0) {
            WRPoutput(output);
            wrp_prefix = prefix;
            wrp_line = prefix;
        }
        prevlen = len;
    }
    // Puts out what the last source line left in wrp_line.
    WRPoutput(output);
}

// These sinks share the WrpOutput signature and get a line without its end; each adds its own, CR
// LF towards the server and LF towards the page.
void WRPnntp_write_s(const char *line) { send_line(line); }
void WRPcomment_write_s(const char *line) { out("> %s\n", value_encode(line)); }
void WRPtext_encode(const char *line) {
    // Every byte escaped, the text UTF-8 first: the re-wrapped body is
    // article text like any other.
    std::string o, t = page_text(line);
    // The size is tested before a whole entity is added, so the limit cannot cut one in half.
    for (const char *p = t.c_str(); *p && o.size() < 2400; p++) {
        switch (*p) {
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '&': o += "&amp;"; break;
            case '\r':
            case '\n': break;
            default: o += *p;
        }
    }
    out("%s\n", o.c_str());
}

// Breaks long lines in place by turning a blank into LF, so the length of the text stays the same
// and no word is split. With I_WRAP_POST at 72, the first space or tab met with a count above 74
// is replaced. Zero or less turns wrapping off.
void do_wrap(std::string &text) {
    int w = ini_int(I_WRAP_POST);
    if (w <= 0) return;
    int count = 0;
    for (char &c : text) {
        if (c == '\r' || c == '\n') count = 0;
        else if ((c == ' ' || c == '\t') && count > w + 2) {
            c = '\n';
            count = 0;
            continue;
        }
        count++;
    }
}
