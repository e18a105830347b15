// cgi.cpp: CGI input. Both tables hold at most 1000 fields; later fields are
// dropped. A query field over 400 characters is taken for an attack: the
// request is refused and logged in hacker.log in the work directory. The
// upload file is created exclusively under a fresh name; the request that
// created it removes it at its end (an exit handler, so a time-out's exit
// does too), unless the post already did.
#include "web/cgi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "web/front.h"
#include "web/ini.h"
#include "web/msg.h"
#include "web/nntpc.h"

namespace {
constexpr size_t kFields = 1000;  // fixed: the tables' size
constexpr size_t kQueryField = 400;
// Tuning: the largest upload that, base64 or uuencoded beside a text field
// of 65600 characters, still fits an article of the server's default size
// limit (ITEM_MAX 1000000 bytes).
constexpr long long kUploadMax = 650000;
struct Field {
    std::string name, val;
};
std::vector<Field> query, form;
int forced_item;
std::string a_type, a_name, tmpname;
std::string item_text;
bool upload_made;   // this request created the file named tmpname
bool too_big;       // an upload went past the limit

void remove_upload() {
    if (upload_made) unlink(tmpname.c_str());
    upload_made = false;
}

int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" to blank, then %XX to its byte.
std::string unescape(const std::string &in) {
    std::string o;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '+') {
            o += ' ';
        } else if (c == '%' && i + 2 < in.size() && hexv(in[i + 1]) >= 0 && hexv(in[i + 2]) >= 0) {
            o += static_cast<char>(hexv(in[i + 1]) * 16 + hexv(in[i + 2]));
            i += 2;
        } else {
            o += c;
        }
    }
    return o;
}

void add(std::vector<Field> &t, const std::string &field) {
    std::string d = unescape(field);
    size_t eq = d.find('=');
    Field f{eq == std::string::npos ? d : d.substr(0, eq), eq == std::string::npos ? "" : d.substr(eq + 1)};
    if (t.size() < kFields) t.push_back(std::move(f));
}

const char *find(const std::vector<Field> &t, const char *name) {
    for (const Field &f : t)
        if (f.name == name) return f.val.c_str();
    return "";
}

// Multipart: the value after name= (quoted, or up to a blank, ";" or ",").
std::string param(const std::string &line, const char *key) {
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    return get_quote(line.c_str() + at + strlen(key));
}

struct Mime {
    std::string name, text, pending_crlf;
    FILE *file = nullptr;
    bool header = false;
    bool dropping = false;  // the rest of an upload past the limit is read and dropped
    long long written = 0;  // bytes of the upload in the file
};

void cgi_addvar(Mime &m) {
    if (m.name.empty()) return;
    std::string t = m.text;
    if (t.size() >= 2) t.resize(t.size() - 2);
    imsg("cgi_addvar(%.40s) = len %d (%.40s)\n", m.name.c_str(), static_cast<int>(t.size()), t.c_str());
    if (form.size() < kFields) form.push_back({m.name, t});
    m.name.clear();
    m.text.clear();
}

void end_part(Mime &m) {
    if (m.file) {
        fclose(m.file);
        m.file = nullptr;
        m.text = tmpname + "\r\n";
        m.pending_crlf.clear();
    }
    if (m.dropping) {
        // The refused upload leaves no field behind.
        m.dropping = false;
        m.name.clear();
        m.text.clear();
    }
    cgi_addvar(m);
    m.header = true;
}

// One piece of an upload into its file, the CR LF at its end held back for
// the next piece of the part. Past the limit the file is removed at once
// and the rest of the part is dropped.
void upload_piece(Mime &m, const std::string &piece) {
    size_t n = piece.size();
    bool crlf = n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == '\n';
    if (crlf) n -= 2;
    if (m.written + static_cast<long long>(m.pending_crlf.size() + n) > upload_limit()) {
        wmsg("cgi: upload %s refused: larger than %lld bytes\n", a_name.c_str(), upload_limit());
        fclose(m.file);
        m.file = nullptr;
        remove_upload();
        m.pending_crlf.clear();
        m.dropping = true;
        too_big = true;
        return;
    }
    fwrite(m.pending_crlf.data(), 1, m.pending_crlf.size(), m.file);
    fwrite(piece.data(), 1, n, m.file);
    m.written += static_cast<long long>(m.pending_crlf.size() + n);
    m.pending_crlf = crlf ? "\r\n" : "";
}

void mime_header(Mime &m, const std::string &piece) {
    std::string low = piece;
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool cont = piece[0] == ' ' || piece[0] == '\t';
    if (!cont && low.find("content-type: ") != std::string::npos) {
        std::string t = piece.size() > 14 ? piece.substr(14) : "";
        a_type = t.substr(0, t.find_first_of(";\r\n"));
    }
    if (!cont && low.rfind("content-disposition", 0) != 0) return;
    std::string n = param(piece, "name=");
    if (!n.empty()) m.name = n;
    if (low.find("filename=") != std::string::npos) {
        a_name = param(piece, "filename=");
        if (!m.file && !a_name.empty()) {
            const char *path = attach_fname();
            int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                emsg("Cannot create (%s) (%s)\n", path, strerror(errno));
            } else {
                static bool at_end;
                if (!at_end) atexit(remove_upload);
                at_end = true;
                upload_made = true;
                m.file = fdopen(fd, "wb");
                m.written = 0;
            }
        }
    }
}

void form_get_mime(const char *ctype, long long left) {
    std::string bound = param(ctype, "boundary=");
    if (bound.empty()) {
        imsg("Can't find boundary in mime contents %s", ctype);
        bound = "none";
    }
    std::string delim = "--" + bound;
    Mime m;
    FILE *in = ws().mystdin ? ws().mystdin : stdin;
    std::string piece;
    while (left > 0) {
        piece.clear();
        int c = 0;
        while (left > 0 && piece.size() < 400 && (c = fgetc(in)) != EOF) {
            left--;
            piece += static_cast<char>(c);
            if (c == '\n') break;
        }
        if (piece.empty()) break;
        if (piece.compare(0, delim.size(), delim) == 0) {
            end_part(m);
        } else if (m.header) {
            if (piece == "\r\n") m.header = false;
            else mime_header(m, piece);
        } else if (m.file) {
            upload_piece(m, piece);
        } else if (m.dropping) {
        } else if (!m.name.empty() && m.text.size() < 65601) {
            m.text += piece;
        }
        if (c == EOF) break;
    }
    if (m.file) fclose(m.file);
    imsg("cl = %d\n", static_cast<int>(left));
}
}  // namespace

int query_parse(const char *text) {
    std::string q(text, strnlen(text, 9000));
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t amp = q.find('&', start);
        fields.push_back(q.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    for (size_t i = 0; i < fields.size(); i++) {
        std::string d = unescape(fields[i]);
        size_t eq = d.find('=');
        std::string name = eq == std::string::npos ? d : d.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : d.substr(eq + 1);
        if (name.size() > kQueryField || val.size() > kQueryField) return 0;
        if (i + 1 == fields.size() && !name.empty() && name[0] == '/') {
            val = name.substr(1);
            name = "fname";
        }
        if (query.size() < kFields) query.push_back({name, val});
    }
    return 1;
}

int query_get() {
    const char *q = getenv("QUERY_STRING");
    if (!q) return 0;
    if (!query_parse(q)) {
        log_hacker();
        out_flush();
        exit(0);
    }
    return 1;
}

void form_get() {
    const char *cl = getenv("CONTENT_LENGTH");
    if (!cl) return;
    long long left = atoll(cl);
    std::string ctype(mygetenv("CONTENT_TYPE"), strnlen(mygetenv("CONTENT_TYPE"), 599));
    imsg("Form content (%s)\n", ctype.c_str());
    std::string low = ctype;
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (low.find("multipart/form-data") != std::string::npos) {
        form_get_mime(ctype.c_str(), left);
        return;
    }
    FILE *in = ws().mystdin ? ws().mystdin : stdin;
    std::string field;
    int c;
    while (left > 0 && (c = fgetc(in)) != EOF) {
        left--;
        if (c == '&') {
            add(form, field);
            field.clear();
        } else {
            field += static_cast<char>(c);
        }
    }
    if (!field.empty()) add(form, field);
}

const char *query_find(const char *name) {
    if (forced_item > 0 && strcmp(name, "item") == 0) {
        item_text = std::to_string(forced_item);
        return item_text.c_str();
    }
    return find(query, name);
}
const char *form_find(const char *name) { return find(form, name); }
int form_has(const char *name) {
    for (const Field &f : form)
        if (f.name == name) return 1;
    return 0;
}
const char *either_find(const char *name) { return form_has(name) ? form_find(name) : query_find(name); }
const char *mygetenv(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}
void set_real_item(int item) { forced_item = item; }
int real_item() { return forced_item; }
const char *query_name(int i) { return i >= 0 && static_cast<size_t>(i) < query.size() ? query[i].name.c_str() : nullptr; }
const char *query_val(int i) { return i >= 0 && static_cast<size_t>(i) < query.size() ? query[i].val.c_str() : nullptr; }
const char *form_name(int i) { return i >= 0 && static_cast<size_t>(i) < form.size() ? form[i].name.c_str() : nullptr; }
const char *form_val(int i) { return i >= 0 && static_cast<size_t>(i) < form.size() ? form[i].val.c_str() : nullptr; }

const char *attach_fname() {
    if (tmpname.empty()) {
        char mask[600];
        snprintf(mask, sizeof mask, "%s", ini_work("atXXXXXX"));
        imsg("attach_fname_mask(%s)\n", mask);
        // mkstemp in place of mktemp: the name is reserved by creating the
        // file, and the upload then opens it afresh.
        int fd = mkstemp(mask);
        if (fd >= 0) {
            close(fd);
            unlink(mask);
            tmpname = mask;
        } else {
            tmpname = "attach.tmp";
        }
        imsg("attach_fname_result(%s)\n", tmpname.c_str());
    }
    return tmpname.c_str();
}
void attach_remove() { remove_upload(); }
int upload_refused() { return too_big; }
long long upload_limit() {
    int n = ini_int(I_UPLOAD_MAX);
    return n > 0 ? n : kUploadMax;
}
const char *attach_type() { return a_type.c_str(); }
const char *attach_showname() { return a_name.c_str(); }
const char *attach_justname() {
    static std::string s;
    size_t cut = a_name.find_last_of("/\\");
    s = cut == std::string::npos ? a_name : a_name.substr(cut + 1, 200);
    return s.c_str();
}

void log_hacker() {
    do_content_force();
    emsg("Hacker attempted to abuse this system, details being logged\n");
    out_s("<html><h3>Fatal error occured, this appears to be a hacking attempt, your details are now "
          "being logged for the system administrator, we suggest you contact the adminstrator to "
          "explain your actions</h3></html>\n");
    FILE *f = fopen(ini_work("hacker.log"), "a");
    if (!f) return;
    time_t t = lib_time();
    char when[32];
    fprintf(f, "Possible hacking attempt at %s", ctime_r(&t, when));
    fprintf(f, "remote_addr %s\n", mygetenv("REMOTE_ADDR"));
    fprintf(f, "remote_host %s\n", mygetenv("REMOTE_HOST"));
    fprintf(f, "remote_ident %s\n", mygetenv("REMOTE_IDENT"));
    fprintf(f, "remote_user %s\n", mygetenv("REMOTE_USER"));
    fprintf(f, "Hackers query string was %s\n", mygetenv("QUERY_STRING"));
    fprintf(f, "\n\n");
    fclose(f);
}

void cgi_reset() {
    query.clear();
    form.clear();
    forced_item = 0;
    remove_upload();
    too_big = false;
    tmpname.clear();
    a_type.clear();
    a_name.clear();
}
