// decode.cpp: the reader's decoders. None of them fails on bad input beyond
// what its return value says; every loop is bounded by the input's length.
// Encoded words come out in the pages' UTF-8, each converted from the
// charset it names (charset.h).
#include "web/decode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "web/charset.h"
#include "web/msg.h"

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

int b64val(char c) {
    const char *p = c ? strchr(kB64, c) : nullptr;
    return p ? static_cast<int>(p - kB64) : -1;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Q encoding: "_" is a blank, "=XX" (digits and capitals) a byte.
std::string decode_q(const std::string &t) {
    std::string o;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '_') {
            o += ' ';
        } else if (t[i] == '=' && i + 2 < t.size() && hexval(t[i + 1]) >= 0 && hexval(t[i + 2]) >= 0 &&
                   !(t[i + 1] >= 'a' && t[i + 1] <= 'f') && !(t[i + 2] >= 'a' && t[i + 2] <= 'f')) {
            o += static_cast<char>(hexval(t[i + 1]) * 16 + hexval(t[i + 2]));
            i += 2;
        } else {
            o += t[i];
        }
    }
    return o;
}
}  // namespace

int decode_base64(const char *line, char *out) {
    int len = static_cast<int>(strlen(line));
    int n = 0;
    for (int i = 0; i < len - 1; i += 4) {
        int v[4] = {0, 0, 0, 0};
        int want = 4;
        if (i + 2 < len && line[i + 2] == '=') want = 2;
        else if (i + 3 < len && line[i + 3] == '=') want = 3;
        for (int k = 0; k < want; k++) {
            int x = i + k < len ? b64val(line[i + k]) : 0;
            if (x < 0 || x == 64) return -1;
            v[k] = x;
        }
        out[n++] = static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (want >= 3) out[n++] = static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
        if (want == 4) out[n++] = static_cast<char>(((v[2] & 3) << 6) | v[3]);
    }
    return n;
}

int decode_uu(const char *line, char *out) {
    if (!line[0]) return 0;
    int want = (line[0] - 32) & 63;
    int n = 0;
    const char *p = line + 1;
    auto val = [](char c) { return (c - 32) & 63; };  // a backquote is worth 0
    while (n < want && *p) {
        int c[4] = {0, 0, 0, 0};
        int have = 0;
        while (have < 4 && p[have]) {
            c[have] = val(p[have]);
            have++;
        }
        if (have >= 2 && n < want) out[n++] = static_cast<char>((c[0] << 2) | (c[1] >> 4));
        if (have >= 3 && n < want) out[n++] = static_cast<char>(((c[1] & 15) << 4) | (c[2] >> 2));
        if (have >= 4 && n < want) out[n++] = static_cast<char>(((c[2] & 3) << 6) | c[3]);
        p += have;
        if (have < 4) break;
    }
    return n;
}

int ydecode(const char *in, int insz, char *out) {
    int n = 0;
    for (int i = 0; i < insz; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\r' || c == '\n') continue;
        if (c == '=' && i + 1 < insz) {
            c = static_cast<unsigned char>(in[++i]);
            out[n++] = static_cast<char>((c - 106) & 255);
        } else {
            out[n++] = static_cast<char>((c - 42) & 255);
        }
    }
    return n;
}

int decode_rfc1522(const char *in, std::string &out) {
    out.clear();
    std::string raw;  // text outside the words, converted as text of no charset
    auto flush_raw = [&] {
        out += page_text(raw);
        raw.clear();
    };
    int words = 0;
    size_t len = strlen(in);
    for (size_t i = 0; i < len;) {
        if (in[i] == '=' && in[i + 1] == '?') {
            const char *cs = in + i + 2;
            const char *q = strchr(cs, '?');
            if (q && q - cs <= 70 && q[1] && q[2] == '?') {
                char enc = q[1];
                const char *text = q + 3;
                const char *end = strstr(text, "?=");
                if (end && (enc == 'B' || enc == 'b' || enc == 'Q' || enc == 'q')) {
                    std::string t(text, end), bytes;
                    if (enc == 'B' || enc == 'b') {
                        std::string buf(t.size() + 4, '\0');
                        int n = decode_base64(t.c_str(), buf.data());
                        if (n > 0) bytes.assign(buf.data(), static_cast<size_t>(n));
                    } else {
                        bytes = decode_q(t);
                    }
                    // RFC 2231 lets a language follow the charset: "utf-8*en".
                    std::string charset(cs, q);
                    flush_raw();
                    out += charset_to_page(bytes, charset.substr(0, charset.find('*')));
                    words++;
                    i = static_cast<size_t>(end + 2 - in);
                    continue;
                }
                if (end) imsg("Unknown encoding = %c\n", enc);
            }
        }
        raw += in[i++];
    }
    flush_raw();
    return words;
}

const char *rfc1522s(const char *in) {
    static std::string out;
    std::string src(in, strnlen(in, 1999));
    decode_rfc1522(src.c_str(), out);
    // At most 1999 bytes, never cut inside a character.
    if (out.size() > 1999) out = page_text(out.substr(0, 1999));
    return out.c_str();
}

const char *decode_url(const char *in) {
    static char buf[400];
    size_t n = 0;
    size_t len = strnlen(in, 400);
    for (size_t i = 0; i < len && n < 399; i++) {
        char c = in[i];
        if (c == '+') {
            buf[n++] = ' ';
        } else if (c == '%' && i + 2 < len && hexval(in[i + 1]) >= 0 &&
                   hexval(in[i + 2]) >= 0) {
            int v = hexval(in[i + 1]) * 16 + hexval(in[i + 2]);
            const char *keep = v == '&' ? "%26" : v == '=' ? "%3d" : nullptr;
            if (keep) {
                for (int k = 0; k < 3 && n < 399; k++) buf[n++] = keep[k];
            } else {
                buf[n++] = static_cast<char>(v);
            }
            i += 2;
        } else {
            buf[n++] = c;
        }
    }
    buf[n] = 0;
    return buf;
}
