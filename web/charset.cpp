// charset.cpp: conversion of article text to the page's UTF-8 with glibc's
// iconv. A converter is opened for each text and closed after it (glibc
// keeps the conversion modules loaded, so that costs little), which leaves
// no state between texts: a stateful charset such as ISO-2022-JP starts
// each text in its initial state, as its lines do in mail and news.
#include "web/charset.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool has_8bit(const std::string &t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) >= 128) return true;
    return false;
}

// The length of the UTF-8 sequence at t[i] when it is a valid one (no
// overlong form, no surrogate, nothing above U+10FFFF); 0 when it is not,
// and -1 when the text ends inside a sequence that was valid so far.
int utf8_sequence(const std::string &t, size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) return 1;
    int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!n) return 0;
    for (int k = 1; k < n; k++) {
        if (i + static_cast<size_t>(k) >= t.size()) return -1;
        unsigned char d = static_cast<unsigned char>(t[i + static_cast<size_t>(k)]);
        if ((d & 0xC0) != 0x80) return 0;
        if (k == 1 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
                       (c == 0xF4 && d > 0x8F)))
            return 0;
    }
    return n;
}

// Valid UTF-8, or UTF-8 (a wide character before shows it) but for a
// sequence cut at the very end, as a text shortened to a byte count is:
// the text, with that tail replaced. false for anything else (a Latin-1
// text may end in a byte that opens a UTF-8 sequence).
bool as_utf8(const std::string &t, std::string &out) {
    bool wide = false;
    for (size_t i = 0; i < t.size();) {
        int n = utf8_sequence(t, i);
        if (n == 0 || (n < 0 && !wide)) return false;
        if (n < 0) {
            out = t.substr(0, i) + kReplacement;
            return true;
        }
        wide = wide || n > 1;
        i += static_cast<size_t>(n);
    }
    out = t;
    return true;
}

// A charset name as iconv is given it: letters, digits and ._:- only, so
// no option or path of iconv's own can ride on an article's name.
bool plain_name(const std::string &cs) {
    if (cs.empty() || cs.size() > 60) return false;
    for (char c : cs)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._:-", c)) return false;
    return true;
}

// Converts with iconv; false when iconv does not know the charset. Each
// byte that does not convert becomes U+FFFD; clean tells whether none did.
bool convert(const std::string &in, const char *from, std::string &out, bool *clean) {
    if (!plain_name(from)) return false;
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size(), used = 0;
    bool flushing = false;  // all input taken: what a stateful charset holds back goes out
    *clean = true;
    for (;;) {
        char *op = out.data() + used;
        size_t ol = out.size() - used;
        size_t r = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        int err = errno;
        used = static_cast<size_t>(op - out.data());
        if (r != static_cast<size_t>(-1)) {
            if (flushing) break;
            flushing = true;
            continue;
        }
        if (err == E2BIG) {
            out.resize(out.size() * 2 + 64);
            continue;
        }
        if (flushing) break;
        // EILSEQ, or EINVAL at the end of the text: this byte becomes U+FFFD.
        *clean = false;
        if (out.size() - used < sizeof kReplacement) out.resize(out.size() * 2 + 64);
        memcpy(out.data() + used, kReplacement, sizeof kReplacement - 1);
        used += sizeof kReplacement - 1;
        ip++;
        il--;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    out.resize(used);
    return true;
}

bool jis_escapes(const std::string &t) {
    return t.find("\x1b$B") != std::string::npos || t.find("\x1b$@") != std::string::npos;
}
}  // namespace

std::string charset_param(const char *content_type) {
    std::string low = lower(content_type ? content_type : "");
    size_t at = low.find("charset=");
    if (at == std::string::npos) return "";
    std::string v = low.substr(at + 8);
    if (!v.empty() && v[0] == '"') v = v.substr(1, v.find('"', 1) == std::string::npos ? std::string::npos : v.find('"', 1) - 1);
    v = v.substr(0, v.find_first_of("; \t\r\n\""));
    return v.size() > 60 ? "" : v;
}

std::string charset_to_page(const std::string &text, const std::string &charset) {
    std::string cs = lower(charset);
    // A declared us-ascii that holds 8-bit bytes says nothing of them.
    if (cs.empty() || ((cs == "us-ascii" || cs == "ascii") && has_8bit(text))) return page_text(text);
    std::string out;
    bool clean = true;
    if (!convert(text, cs.c_str(), out, &clean)) return page_text(text);
    return out;
}

std::string page_text(const std::string &text) {
    std::string out;
    bool clean = true;
    if (jis_escapes(text) && convert(text, "ISO-2022-JP", out, &clean) && clean) return out;
    if (as_utf8(text, out)) return out;
    convert(text, "WINDOWS-1252", out, &clean);
    return out;
}

const char *charset_of_bytes(const std::string &bytes) {
    std::string out;
    bool clean = true;
    if (jis_escapes(bytes) && convert(bytes, "ISO-2022-JP", out, &clean) && clean) return "iso-2022-jp";
    return as_utf8(bytes, out) ? "utf-8" : "windows-1252";
}

int charset_ascii_safe(const std::string &charset) {
    std::string cs = lower(charset);
    // Every printable ASCII character, and the line ends, must stand for
    // itself, one byte each.
    std::string ascii = "\t\r\n";
    for (int c = 32; c < 127; c++) ascii += static_cast<char>(c);
    std::string out;
    bool clean = true;
    return convert(ascii, cs.c_str(), out, &clean) && clean && out == ascii;
}
