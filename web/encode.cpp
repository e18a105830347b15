// encode.cpp: encoders and matchers of the reader. Every byte that reaches
// a page is escaped, whatever comes before it, after the text has been
// made UTF-8 (charset.h), in which no byte of a wider character is ever a
// "<", ">", "&" or double quote. The link maker runs on text that is
// already escaped, so a "<" in it can only open a tag of its own.
#include "web/encode.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/match.h"
#include "lib/words.h"
#include "web/charset.h"
#include "web/decode.h"
#include "web/ini.h"

namespace {
int qp_soft;  // the last decoded quoted-printable line ended in a soft break

// Copies one character of multi-byte text at p into o; the bytes taken.
size_t copy_wide(const char *p, size_t left, std::string &o) {
    o += p[0];
    if (left > 1) {
        o += p[1];
        return 2;
    }
    return 1;
}

std::string lower(const char *text, size_t max) {
    std::string s(text, strnlen(text, max));
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

char *lib_encode(char *text) {
    for (char *p = text; *p; p++)
        if (*p == ' ' || *p == '\t') *p = '+';
    return text;
}

const char *lib_encode_more(const char *text) {
    static std::string o;
    if (!text) return "";
    if (strlen(text) > 600) return text;
    o.clear();
    for (const char *p = text; *p && p - text < 1000; p++) {
        switch (*p) {
            case '&': o += "%26"; break;
            case '#': o += "%23"; break;
            case ' ': o += '+'; break;
            case '+': o += "%2b"; break;
            case '|': o += "%7c"; break;
            case '%': o += "%25"; break;
            case '"': o += "%22"; break;
            // Not in the classic set, but a value must never close the
            // attribute or open a tag of the link it is placed in.
            case '<': o += "%3c"; break;
            case '>': o += "%3e"; break;
            case '\'': o += "%27"; break;
            default: o += *p;
        }
    }
    return o.c_str();
}

const char *towww(char *text) {
    static std::string o;
    lib_encode(text);
    o.clear();
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (*p == '+' || *p == '&' || *p == '"' || *p == '<' || *p == '>' || *p == '\'' || c < 32) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(*p));
            o += hex;
        } else {
            o += *p;
        }
    }
    return o.c_str();
}

std::string value_encode_s(const char *text) {
    std::string o;
    if (!text) return o;
    // What reaches a page is UTF-8: text already converted passes as it
    // is, text of no charset is converted here, before it is escaped.
    std::string t = page_text(std::string(text, strnlen(text, 2000)));
    for (size_t i = 0; i < t.size(); i++) {
        switch (t[i]) {
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '&': o += "&amp;"; break;
            case '"': o += "&#34;"; break;
            default: o += t[i];
        }
    }
    return o;
}

const char *value_encode(const char *text) {
    static std::string o;
    o = value_encode_s(text);
    return o.c_str();
}

const char *text_encode(const char *text) {
    static std::string o;
    // The double quote is escaped too: a URL of the text becomes a link
    // attribute, which it must not close.
    std::string escaped = value_encode_s(text);
    std::string wrapped = wrap_encode(escaped.c_str());
    o = ref_encode(wrapped.c_str());
    return o.c_str();
}

const char *wrap_encode(const char *text) {
    static std::string o;
    int width = ini_int(I_WRAP_TEXT);
    int add_br = ini_true(I_ADD_BR);
    if (width <= 0) {
        o = text;
        return o.c_str();
    }
    o.clear();
    size_t len = strnlen(text, 2000);
    int count = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (add_br && (c == '\n' || i == len - 1)) o += "<br>";
        if (c == '\r' || c == '\n') count = 0;
        if ((c == ' ' || c == '\t') && count > width) {
            if (add_br) o += "<br>";
            o += '\n';
            count = 0;
        } else {
            o += c;
        }
        count++;
    }
    return o.c_str();
}

namespace {
// A word of the text ends at a blank, a tab, a line end or a "<" (which,
// the text being escaped, opens a tag made here).
bool word_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<'; }

// Past the markup at text[at]: a link made by an earlier pass as a whole,
// any other tag to its ">".
size_t past_markup(const std::string &text, size_t at) {
    size_t end = text.compare(at, 2, "<a") == 0 ? text.find("</a>", at) : text.find('>', at);
    if (end == std::string::npos) return text.size();
    return end + (text[end] == '>' ? 1 : 4);
}

// Calls fn(from, to) for each word of the text outside markup; fn returns
// where the walk goes on, or npos to stop it.
template <class F>
void each_word(std::string &text, F fn) {
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            i = past_markup(text, i);
        } else if (word_end(text[i])) {
            i++;
        } else {
            size_t to = i;
            while (to < text.size() && !word_end(text[to])) to++;
            i = fn(i, to);
        }
    }
}

bool wide_before(const std::string &text, size_t at) {
    return at > 0 && static_cast<unsigned char>(text[at - 1]) >= 128;
}
}  // namespace

void ref_encode_mail(std::string &text, size_t room) {
    if (ini_true(I_NO_MAILTO)) return;
    each_word(text, [&](size_t from, size_t to) {
        bool at_sign = false;
        for (size_t a = from; a < to && !at_sign; a++) at_sign = text[a] == '@' && !wide_before(text, a);
        if (!at_sign) return to;
        if (to - from > 400 || text.size() * 2 > room) return std::string::npos;
        std::string word = text.substr(from, to - from);
        if (word.find("http") != std::string::npos) return to;
        std::string link = "<a href=\"mailto:" + word + "\">" + word + "</a>";
        text.replace(from, to - from, link);
        return from + link.size();
    });
}

void ref_encode_url(const char *prefix, std::string &text, size_t room) {
    const char *add = ini_get(I_LINK_ADD);
    std::string attr = add[0] ? std::string(" ") + add : "";
    size_t plen = strlen(prefix);
    each_word(text, [&](size_t from, size_t to) {
        size_t at = from;
        while (at + plen <= to && (text.compare(at, plen, prefix) != 0 || wide_before(text, at))) at++;
        if (at + plen > to) return to;
        if (to - at > 400 || text.size() + 500 > room) return std::string::npos;
        std::string word = text.substr(at, to - at);
        std::string link = "<a" + attr + " href=\"" + word + "\">" + word + "</a>";
        text.replace(at, to - at, link);
        return at + link.size();
    });
}

const char *ref_encode(const char *text) {
    static std::string o;
    o.assign(text, strnlen(text, 4000));
    if (o.find('\033') != std::string::npos) return o.c_str();
    ref_encode_mail(o, 4000);
    // Only schemes that a browser fetches or hands to a news or mail
    // program; never one that runs something.
    for (const char *prefix : {"http:", "https:", "ftp:", "news:"}) ref_encode_url(prefix, o, 4000);
    return o.c_str();
}

const char *head_decode(const char *value) { return value; }

const char *decode_base64s(const char *text) {
    static std::string o;
    o.assign(strlen(text) + 4, '\0');
    int n = decode_base64(text, o.data());
    o.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return o.c_str();
}

const char *decode_base64text(const char *text) {
    static std::string o;
    std::string raw = decode_base64s(text);
    o.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        bool eol = c == '\r' || c == '\n';
        if (eol && i + 1 < raw.size() && (raw[i + 1] == '\r' || raw[i + 1] == '\n')) {
            o += '\n';
            i++;
        } else {
            o += eol ? '\n' : c;
        }
    }
    return o.c_str();
}

int hexbyte(const char *two) {
    auto v = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
    };
    return v(two[0]) * 16 + v(two[1]);
}

const char *decode_quote(const char *line) {
    static std::string o;
    o.clear();
    qp_soft = 0;
    size_t len = strlen(line);
    for (size_t i = 0, steps = 0; i < len && steps < 2000; steps++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 128) {
            i += copy_wide(line + i, len - i, o);
        } else if (c == '=' && i + 1 == len) {
            qp_soft = 1;
            i++;
        } else if (c == '=' && (line[i + 1] == '\r' || line[i + 1] == '\n')) {
            i++;
            o += line[i++];
            if (i >= len) qp_soft = 1;
        } else if (c == '=' && i + 2 < len + 1 && line[i + 2] && line[i + 2] != '\r' && line[i + 2] != '\n') {
            o += static_cast<char>(hexbyte(line + i + 1));
            i += 3;
        } else {
            o += line[i++];
        }
    }
    return o.c_str();
}

const char *decode_quote_eol() { return qp_soft ? "" : "\n"; }

int group_match(const char *patterns, const char *name) {
    std::string n = lower(name, 599);
    std::string list(patterns, strnlen(patterns, 9999));
    int result = 0;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string pat = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool neg = !pat.empty() && pat[0] == '!';
        if (neg) pat.erase(0, 1);
        if (!pat.empty() && match_wild(pat.c_str(), n.c_str())) result = neg ? 0 : 1;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return result;
}

const char *pad_right(const char *text, int width) {
    static char buf[600];
    snprintf(buf, sizeof buf, "%-*.*s", width < 599 ? width : 599, 599, text);
    return buf;
}

const char *int_str(int n) {
    static char buf[600];
    snprintf(buf, sizeof buf, "%d", n);
    return buf;
}

std::string blanks_to_plus(const std::string &text) {
    std::string s = text;
    for (char &c : s)
        if (c == ' ' || c == '\t') c = '+';
    return s;
}

std::string cut_eol(const char *text) {
    if (!text) return "";
    return std::string(text, strcspn(text, "\r\n"));
}

int token_split_words(std::string &line, char **words, int max) {
    return token_split(line.data(), words, " \t\r\n", max + 5);
}

std::string link_value(const std::string &text) {
    std::string o;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '\t') {
            o += '+';
        } else if (u < 32 || strchr("&#%\"<>'+", c)) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", u);
            o += hex;
        } else {
            o += c;
        }
    }
    return o;
}

std::string cookie_value(const std::string &text, size_t max) {
    std::string o;
    for (char c : text) {
        if (c == ' ' || c == '\t') o += '+';
        else if (static_cast<unsigned char>(c) >= 32 && c != ';' && c != ',' && c != 127) o += c;
    }
    return o.substr(0, max);
}
