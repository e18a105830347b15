// cgilib.cpp: the manager CGI's input tables and encoders (see cgilib.h).
//
// A query or form pair is decoded before it is split at its first "=", as
// the browsers' forms are read: "+" becomes a blank and %XX that byte (a
// "%" without two hexadecimal digits stays as it is). The encoders return
// whole results however long the text: a value cut short here would be
// saved back cut by the next form.
#include "vmgr/cgilib.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/emsg.h"

namespace vmgr {

namespace {
constexpr size_t kQueryMax = 9000;           // fixed: QUERY_STRING is cut here
constexpr size_t kPairMax = 1000;            // fixed: a longer query pair stops the parsing
constexpr size_t kFormFindMax = 800;         // fixed: form_find's longest value
constexpr size_t kTrueLook = 990;            // fixed: form_true looks at this many characters
constexpr size_t kBoundaryMax = 990;         // fixed: the multipart boundary's length
constexpr size_t kMimeLine = 400;            // fixed: multipart lines are read this long
constexpr size_t kMimeText = 3000;           // fixed: a multipart text field's longest value
constexpr size_t kAttachName = 100;          // fixed: the attachment's name
constexpr long kBodyMax = 16 * 1024 * 1024;  // a tuning choice: larger bodies are cut
constexpr long kUploadMax = 1000000;         // a tuning choice: the default upload limit

struct Pair {
    std::string name, value;
};
std::vector<Pair> query, form;
std::string attach_type, attach_name, attach_file;
bool form_cut;    // a form pair found no room, or the body was cut
bool upload_cut;  // a file part passed upload_max and was not kept
long upload_max = kUploadMax;

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Pair split_pair(const std::string &decoded) {
    size_t eq = decoded.find('=');
    if (eq == std::string::npos) return {decoded, ""};
    return {decoded.substr(0, eq), decoded.substr(eq + 1)};
}

void add(std::vector<Pair> &table, Pair p) {
    if (table.size() < kCgiPairs)
        table.push_back(std::move(p));
    else if (&table == &form)
        form_cut = true;
}

// The value after key= in a header line: quoted up to the closing quote,
// else up to a blank, ";" or line end.
std::string header_value(const std::string &line, const char *key, size_t max) {
    size_t k = line.find(key);
    if (k == std::string::npos) return "";
    size_t s = k + strlen(key);
    size_t e;
    if (s < line.size() && line[s] == '"') {
        s++;
        e = line.find('"', s);
    } else {
        e = line.find_first_of(" ;\r\n", s);
    }
    return line.substr(s, e == std::string::npos ? std::string::npos : e - s).substr(0, max);
}

// The name= of a content-disposition line (not the one inside filename=).
std::string field_name(const std::string &line) {
    for (size_t k = line.find("name="); k != std::string::npos; k = line.find("name=", k + 1))
        if (k == 0 || line[k - 1] == ' ' || line[k - 1] == ';' || line[k - 1] == '\t')
            return header_value(line.substr(k), "name=", 999);
    return "";
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The run's attachment file, opened for writing (truncated when an
// earlier part of the run made it); null when it cannot be.
FILE *open_attach() {
    if (attach_file.empty()) {
        char tmpl[] = "vmgXXXXXX";
        int fd = mkstemp(tmpl);
        attach_file = fd >= 0 ? tmpl : "attach.tmp";
        if (fd >= 0) {
            fchmod(fd, 0600);
            FILE *f = fdopen(fd, "w");
            if (!f) close(fd);
            return f;
        }
    }
    return fopen(attach_file.c_str(), "we");
}

// The multipart reader: parts between boundary lines become form pairs;
// a part with a file name is written to the run's attachment file.
void form_get_mime(FILE *in, const std::string &type, long length) {
    size_t b = type.find("boundary=");
    if (b == std::string::npos) {
        imsg("Can't find boundary in mime contents %.80s", type.c_str());
        return;
    }
    std::string boundary = header_value(type, "boundary=", kBoundaryMax);
    std::string next = "--" + boundary + "\r\n", last = "--" + boundary + "--\r\n";
    bool headers = false, have_part = false, is_file = false, held_crlf = false;
    std::string name, text;
    FILE *file = nullptr;
    long written = 0;  // bytes of this part in the file
    auto end_part = [&]() {
        if (have_part && !name.empty()) {
            std::string v = is_file ? attach_name : text;
            if (!is_file && v.size() > 1) v.resize(v.size() - 2);
            add(form, {name, v});
        }
        if (file) fclose(file);
        file = nullptr;
        name.clear();
        text.clear();
        is_file = held_crlf = false;
    };
    char buf[kMimeLine + 1];
    while (length > 0) {
        size_t n = 0;
        int c;
        while (n < kMimeLine && length > 0 && (c = fgetc(in)) != EOF) {
            buf[n++] = static_cast<char>(c);
            length--;
            if (c == '\n') break;
        }
        if (n == 0) break;
        std::string line(buf, n);
        if (line == next || line == last) {
            end_part();
            if (line == last) break;
            headers = have_part = true;
            continue;
        }
        if (headers) {
            if (line == "\r\n") {
                headers = false;
                continue;
            }
            std::string lc = lower(line);
            if (lc.rfind("content-type: ", 0) == 0) {
                attach_type = line.substr(14, line.find_first_of(";\r\n", 14) - 14);
            } else if (lc.rfind("content-disposition:", 0) == 0 || lc[0] == ' ' || lc[0] == '\t') {
                std::string nm = field_name(line);
                if (!nm.empty()) name = nm;
                if (lc.find("filename=") != std::string::npos) {
                    attach_name = header_value(line, "filename=", kAttachName);
                    is_file = true;
                    // One file per part, however many header lines name one.
                    if (!file) file = open_attach();
                    written = 0;
                }
            }
            continue;
        }
        if (file) {
            bool was_held = held_crlf;
            held_crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
            size_t body = line.size() - (held_crlf ? 2 : 0);
            long n = static_cast<long>(body) + (was_held ? 2 : 0);
            // Past the limit the part is not kept: the rest is read and dropped.
            if (written + n > upload_max) {
                upload_cut = true;
                fclose(file);
                file = nullptr;
                continue;
            }
            if (was_held) fputs("\r\n", file);
            fwrite(line.data(), 1, body, file);
            written += n;
        } else if (is_file) {
            continue;
        } else if (text.size() + line.size() <= kMimeText) {
            text += line;
        }
    }
    end_part();
}

const Pair *find(const std::vector<Pair> &table, const char *name) {
    for (const Pair &p : table)
        if (p.name == name) return &p;
    return nullptr;
}

std::string escape(const char *text, bool quote) {
    std::string out;
    for (const char *p = text; *p; p++) {
        char c = *p;
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"' && quote)
            out += "&#34;";
        else
            out += c;
    }
    return out;
}
}  // namespace

// ---- Input -------------------------------------------------------------------------------

const char *mygetenv(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

void query_get() {
    std::string q = std::string(mygetenv("QUERY_STRING")).substr(0, kQueryMax);
    size_t pos = 0;
    while (pos <= q.size() && !q.empty()) {
        size_t amp = q.find('&', pos);
        std::string raw = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::string pair = decode(raw);
        if (pair.size() > kPairMax) {
            if (!query.empty()) query.pop_back();
            break;
        }
        add(query, split_pair(pair));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
}

void form_get() { form_get_from(stdin); }

void form_get_from(FILE *in) {
    const char *cl = getenv("CONTENT_LENGTH");
    if (!cl) return;
    long length = strtol(cl, nullptr, 10);
    if (length <= 0) return;
    if (length > kBodyMax) {
        length = kBodyMax;
        form_cut = true;
    }
    std::string type = mygetenv("CONTENT_TYPE");
    if (type.find("multipart/form-data") != std::string::npos) {
        form_get_mime(in, type, length);
        return;
    }
    std::string body;
    int c;
    while (static_cast<long>(body.size()) < length && (c = fgetc(in)) != EOF)
        body += static_cast<char>(c);
    size_t pos = 0;
    for (;;) {
        size_t amp = body.find('&', pos);
        std::string raw =
            body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!raw.empty()) {
            Pair p = split_pair(decode(raw));
            std::string v;
            for (size_t i = 0; i < p.value.size(); i++)
                if (!(p.value[i] == '\r' && i + 1 < p.value.size() && p.value[i + 1] == '\n'))
                    v += p.value[i];
            p.value = v;
            add(form, p);
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
}

void cgi_clear() {
    query.clear();
    form.clear();
    form_cut = upload_cut = false;
    attach_type.clear();
    attach_name.clear();
    attach_file.clear();
    upload_max = kUploadMax;
}

void form_set_upload_max(long bytes) { upload_max = bytes > 0 ? bytes : kUploadMax; }
long form_upload_max() { return upload_max; }
int form_upload_refused() { return upload_cut; }

void form_done() {
    if (!attach_file.empty()) unlink(attach_file.c_str());
    attach_file.clear();
}

const char *query_find(const char *name) {
    const Pair *p = find(query, name);
    return p ? p->value.c_str() : "";
}

const char *form_find(const char *name) {
    const Pair *p = find(form, name);
    if (!p) return query_find(name);
    return p->value.size() > kFormFindMax ? "" : p->value.c_str();
}

const char *form_find_big(const char *name) {
    const Pair *p = find(form, name);
    return p ? p->value.c_str() : query_find(name);
}

const char *form_findi(const char *name, int i) {
    std::string n = std::string(name) + "_" + std::to_string(i);
    return form_find(n.c_str());
}

int form_true(const char *name) {
    return lower(std::string(form_find(name)).substr(0, kTrueLook)).find("on") != std::string::npos;
}

int form_truei(const char *name, int i) {
    std::string n = std::string(name) + "_" + std::to_string(i);
    return form_true(n.c_str());
}

int form_incomplete() { return form_cut; }

int form_n() { return static_cast<int>(form.size()); }

int form_get_pair(int i, char *name, char *value) {
    if (i < 0 || i >= form_n()) return 0;
    snprintf(name, 1000, "%.999s", form[static_cast<size_t>(i)].name.c_str());
    snprintf(value, 1000, "%.999s", form[static_cast<size_t>(i)].value.c_str());
    return 1;
}

const char *form_attach_file() { return attach_file.c_str(); }

// ---- Encoders ----------------------------------------------------------------------------

const char *value_encode(const char *text) {
    static std::string out;
    out = escape(text, true);
    return out.c_str();
}

const char *text_encode(const char *text) {
    static std::string out;
    out = escape(text, false);
    return out.c_str();
}

const char *towww(const char *text) {
    static std::string out;
    out.clear();
    for (const char *p = text; *p; p++) {
        if (*p == ' ')
            out += '+';
        else if (*p == '+')
            out += "%2b";
        else if (*p == '&')
            out += "%26";
        else
            out += *p;
    }
    return out.c_str();
}

int decode_base64(const char *text, unsigned char *out) {
    static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int n = 0, bits = 0, acc = 0;
    for (const char *p = text; *p; p++) {
        if (*p == '=') break;
        if (*p == '\r' || *p == '\n') continue;
        const char *a = strchr(kAlpha, *p);
        if (!a) return -1;
        acc = (acc << 6) | static_cast<int>(a - kAlpha);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>((acc >> bits) & 0xff);
        }
    }
    return n;
}

int same_token(const char *a, const char *b) {
    size_t na = strlen(a), nb = strlen(b);
    unsigned diff = na == nb ? 0 : 1;
    for (size_t k = 0; k < na && k < nb; k++)
        diff |= static_cast<unsigned char>(a[k] ^ b[k]);
    return diff == 0;
}

void cgi_unescape(char *text) {
    std::string d = decode(text);
    memcpy(text, d.c_str(), d.size() + 1);
}

}  // namespace vmgr
