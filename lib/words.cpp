// words.cpp: word pickers, tokenizers, compares, bounded copies, escape
// decoders, hashes and check values, multi-part subjects.
//
// Every routine that gives text owns one static buffer, sized as the callers
// expect (they copy into fixed buffers of their own): words 600, long words
// 15000 and 16000, rests 600, truncated copies 399 / 100 / 600, message-ids
// 500. Inputs are read up to their NUL and every copy is bounded by the
// buffer, so no input length can overrun one.
// str_hash, lib_crc and lib_ncrc32 are fixed formulas: their values are kept
// in memory tables and compared across runs, never change them.
#include "lib/words.h"

#include <sys/random.h>

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/date.h"
#include "lib/emsg.h"

namespace {

constexpr int kWordBuf = 600;        // get_word, get_wordnolf, get_wordq
constexpr int kWordKeep = 499;
constexpr int kLongBuf = 15000;      // get_word_long
constexpr int kLongKeep = 14000;
constexpr int kWordvBuf = 16000;     // get_wordv
constexpr int kWordvKeep = 14990;
constexpr int kRestBuf = 600;        // get_rest and its variants
constexpr int kRestKeep = 399;
constexpr int kTruncBuf = 399;       // xtrunc, str_trunc
constexpr int kTruncMax = 300;
constexpr int kCopyBuf = 600;        // nocrlf, str_decodelf, lib_unescape
// With max at 10 a tokenizer stores at most five tokens. With max at 5 or less it stores none, and
// the closing null entry still lands at array[0].
constexpr int kTokenSpare = 5;       // tokenizers stop this many entries short of max
constexpr int kTrimMax = 599;        // str_trimtabs
constexpr int kMsgBuf = 500;         // lib_trim_msg
constexpr int kMsgMax = 250;       // longest message-id taken anywhere
constexpr int kSubjectBracketMax = 590;  // parts_subject: the base must fit a 600-byte buffer
constexpr int kPartsTotalMax = 1000;
constexpr int kFileNameMax = 100;

char word_buf[kWordBuf];
char wordnolf_buf[kWordBuf];
char wordq_buf[kWordBuf];
char long_buf[kLongBuf];
char wordv_buf[kWordvBuf];
char rest_buf[kRestBuf];
char rest_better_buf[kRestBuf];
char rest2_buf[kRestBuf];
char xtrunc_buf[kTruncBuf];
char trunc_buf[kTruncBuf];
char safe_buf[100];
char nocrlf_buf[kCopyBuf];
char decodelf_buf[kCopyBuf];
char unescape_buf[kCopyBuf];
char trim_msg_buf[kMsgBuf];
// Every "=" token points at this one array, so writing through such a token would change all the
// others, in later calls too.
char equals_token[] = "=";  // token_quote's "=" where the text has no room for one
char no_text[1];            // what the tokenizers split when given null
int negated;                // get_wordq's "!" flag

// Evaluated at compile time and independent of the locale: 'A' (65) maps to 97, while '[' (91) and
// bytes above 127 map to themselves.
constexpr std::array<unsigned char, 256> make_fold() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; i++)
        t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    return t;
}
constexpr std::array<unsigned char, 256> fold = make_fold();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative index.
unsigned char lower(char c) { return fold[static_cast<unsigned char>(c)]; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// NUL is not a separator here, so loops that skip separators stop by themselves at the end of the
// text.
bool is_sep(char c, bool nolf) { return is_blank(c) || (nolf && (c == '\r' || c == '\n')); }

// Start of word n: leading separators skipped, then n words and their
// separators. Points at the NUL when the line has fewer words.
const char *word_start(const char *line, int n, bool nolf) {
    const char *p = line;
    while (is_sep(*p, nolf)) p++;
    // For "  a  b c" and n = 1 the walk starts at "a", passes it and its blanks, and stops at "b".
    // A negative n acts like 0.
    for (int i = 0; i < n && *p; i++) {
        while (*p && !is_sep(*p, nolf)) p++;
        while (is_sep(*p, nolf)) p++;
    }
    return p;
}

// buf needs keep + 1 bytes. A longer word is cut and its tail dropped, not handed out as the next
// word. A null line gives an empty text.
char *pick_word(char *buf, int keep, const char *line, int n, bool nolf) {
    int len = 0;
    if (line) {
        const char *p = word_start(line, n, nolf);
        while (len < keep && p[len] && !is_sep(p[len], nolf)) len++;
        memcpy(buf, p, len);
    }
    buf[len] = 0;
    return buf;
}

// get_rest's walk: leading blanks skipped only when asked, so that without it
// they form an empty word 0.
char *pick_rest(char *buf, const char *line, int n, bool skip_lead) {
    buf[0] = 0;
    if (!line) return buf;
    const char *p = line;
    if (skip_lead)
        while (is_blank(*p)) p++;
    // For " a b" without skip_lead, n = 0 gives the whole line with its blank, and n = 1 gives "a
    // b", because the first round finds no word and passes only the blank.
    for (int i = 0; i < n && *p; i++) {
        while (*p && !is_blank(*p)) p++;
        while (is_blank(*p)) p++;
    }
    // The "%s" keeps percent signs in the line from being read as conversions. The size passed
    // counts the NUL, hence the + 1.
    lprintf(buf, kRestKeep + 1, "%s", p);
    return buf;
}

// Copy of at most keep characters of text (null reads as empty).
char *cut_copy(char *buf, const char *text, int keep) {
    int len = 0;
    if (text)
        while (len < keep && text[len]) len++;
    // A zero length skips memcpy, which must not be given a null text even for no bytes.
    if (len) memcpy(buf, text, len);
    buf[len] = 0;
    return buf;
}

// atoi's reading of a number: blanks, a sign, digits. -1 on overflow so that
// range checks reject it.
int lead_number(const char *p) {
    while (is_blank(*p)) p++;
    bool minus = *p == '-';
    // The sign is stepped over by hand because from_chars takes no "+". The digits are then read
    // as a positive number and negated at the end.
    if (*p == '-' || *p == '+') p++;
    const char *end = p;
    while (*end >= '0' && *end <= '9') end++;
    int v = 0;
    // No digits reads as 0, so "(x/5)" yields part 0, which parts_subject accepts.
    if (end == p) return 0;
    if (std::from_chars(p, end, v).ec != std::errc()) return -1;
    return minus ? -v : v;
}

void log_too_many() { imsg("Too many tokens in this header line\n"); }

}  // namespace

// ---- Word pickers ----------------------------------------------------------

char *get_word(const char *line, int n) { return pick_word(word_buf, kWordKeep, line, n, false); }
char *get_word_long(const char *line, int n) {
    return pick_word(long_buf, kLongKeep, line, n, false);
}
char *get_wordv(const char *line, int n) {
    return pick_word(wordv_buf, kWordvKeep, line, n, false);
}
char *get_wordnolf(const char *line, int n) {
    return pick_word(wordnolf_buf, kWordKeep, line, n, true);
}

// For the text !"a b" c and n = 0 this gives "a b" and sets the flag. The "!" is looked for before
// the quote, so one inside the quotes is ordinary text.
char *get_wordq(const char *line, int n) {
    // Cleared before the null check, so word_isnot cannot report the flag of an earlier line.
    negated = 0;
    wordq_buf[0] = 0;
    if (!line) return wordq_buf;
    const char *p = word_start(line, n, false);
    if (*p == '!') {
        negated = 1;
        p++;
    }
    int len = 0;
    if (*p == '"') {
        // Without a closing quote the copy runs to the end of the line or to 499 characters.
        p++;
        while (len < kWordKeep && p[len] && p[len] != '"') len++;
    } else {
        while (len < kWordKeep && p[len]) len++;
    }
    memcpy(wordq_buf, p, len);
    wordq_buf[len] = 0;
    return wordq_buf;
}

// The flag belongs to the latest get_wordq call, so read it before picking another word that way.
int word_isnot() { return negated; }

// ---- Rest of a line --------------------------------------------------------

char *get_rest(const char *line, int n) { return pick_rest(rest_buf, line, n, false); }
char *get_rest_better(const char *line, int n) {
    return pick_rest(rest_better_buf, line, n, true);
}
// The last character goes whatever it is. It is removed after the cut to 399, so a longer rest
// comes back with 398 characters.
char *get_rest2(const char *line, int n) {
    pick_rest(rest2_buf, line, n, false);
    size_t len = strlen(rest2_buf);
    if (len) rest2_buf[len - 1] = 0;
    return rest2_buf;
}

// ---- Tokenizers --------------------------------------------------------------

int token_split(char *text, char **array, const char *separators, int max) {
    if (!array || max < 1) return 0;
    // One flag per byte value makes each test a single lookup, however many separators there are.
    // NUL is never flagged, so it still ends the text.
    bool sep[256] = {};
    for (const char *s = separators ? separators : ""; *s; s++)
        sep[static_cast<unsigned char>(*s)] = true;
    auto is_s = [&](char c) { return sep[static_cast<unsigned char>(c)]; };
    int count = 0;
    char *p = text ? text : no_text;
    while (count < max - kTokenSpare) {
        while (*p && is_s(*p)) p++;
        // Tested after the separators are skipped, so trailing ones do not produce an empty last
        // token.
        if (!*p) break;
        array[count++] = p;
        while (*p && !is_s(*p)) p++;
        // The step past the token happens only when a separator ended it. At the text's own NUL, p
        // stays put and the next round ends the loop.
        if (*p) *p++ = 0;
    }
    array[count] = nullptr;
    return count;
}

// "a::b" split at ":" gives "a", "" and "b". An empty text gives one empty token, a null text
// none.
int token_split2(char *text, char **array, const char *separator, int max) {
    if (!array || max < 1) return 0;
    int count = 0;
    char sep = separator ? separator[0] : 0;
    char *p = text;
    while (p) {
        // Checked before storing, so the message appears only when a further piece really exists.
        // The tokens already stored have their NULs, and the remaining text is left unsplit.
        if (count + kTokenSpare >= max) {
            log_too_many();
            break;
        }
        array[count++] = p;
        // Without a separator the whole text is one token. Calling strchr with 0 would instead
        // find the text's NUL, and the step after it would leave the text.
        char *q = sep ? strchr(p, sep) : nullptr;
        if (q) *q++ = 0;
        p = q;
    }
    array[count] = nullptr;
    return count;
}

// For a="b c" d the tokens are a, =, b c and d. The bare word ends at "=", which is overwritten by
// the NUL that closes "a". The flag then makes the next round emit "=" before reading on at the
// quote.
int token_quote(char *text, char **array, int max) {
    if (!array || max < 1) return 0;
    int count = 0;
    bool equals_due = false;  // a bare word ended at "=", whose byte became its NUL
    char *p = text ? text : no_text;
    for (;;) {
        // A pending "=" skips the end test as well, so "a=" still gives two tokens although p
        // already stands at the NUL.
        if (!equals_due) {
            while (is_blank(*p)) p++;
            if (!*p) break;
        }
        if (count + kTokenSpare >= max) {
            log_too_many();
            break;
        }
        if (equals_due || *p == '=') {
            array[count++] = equals_token;
            // A pending "=" was passed when its byte became the NUL. Only one met at the start of
            // a token still has to be stepped over.
            if (!equals_due) p++;
            equals_due = false;
        } else if (*p == '"') {
            // A quote counts only at the start of a token: ab"c d" gives ab"c and d". Two quotes
            // in a row give an empty token.
            array[count++] = ++p;
            char *q = strchr(p, '"');
            if (q) *q++ = 0;
            // An unclosed quote takes the whole remaining text as its token, and p moves to the
            // NUL so that the loop ends.
            p = q ? q : p + strlen(p);
        } else {
            array[count++] = p;
            while (*p && !is_blank(*p) && *p != '=') p++;
            if (*p == '=') equals_due = true;
            if (*p) *p++ = 0;
        }
    }
    array[count] = nullptr;
    return count;
}

// ---- Compares and searches -------------------------------------------------

int strcmpnc(const char *a, const char *b) {
    for (;; a++, b++) {
        int d = lower(*a) - lower(*b);
        // When the difference is 0 and a has ended, b has ended too, so neither string is read
        // past its NUL. Both must be non-null.
        if (d || !*a) return d;
    }
}

// With n at 0 or below nothing is compared and the result is 0, meaning equal.
int strncmpnc(const char *a, const char *b, int n) {
    for (int i = 0; i < n; i++) {
        int d = lower(a[i]) - lower(b[i]);
        if (d || !a[i]) return d;
    }
    return 0;
}

char *mystrchr(const char *text, int c) {
    // Unlike strchr, a search for 0 gives null, not the position of the terminator.
    if (!text || !c) return nullptr;
    for (const char *p = text; *p; p++)
        if (*p == static_cast<char>(c)) return const_cast<char *>(p);
    return nullptr;
}

char *mystrchrnc(const char *text, int c) {
    if (!text || !c) return nullptr;
    unsigned char want = lower(static_cast<char>(c));
    for (const char *p = text; *p; p++)
        if (lower(*p) == want) return const_cast<char *>(p);
    return nullptr;
}

char *mystrstr(const char *text, const char *pattern) {
    if (!pattern || !*pattern) return nullptr;
    size_t n = strlen(pattern);
    // Each hit on the first character is tried, and the search resumes one character later, so
    // overlapping candidates are not missed: "aab" is found in "aaab".
    for (char *p = mystrchr(text, pattern[0]); p; p = mystrchr(p + 1, pattern[0]))
        if (strncmp(p, pattern, n) == 0) return p;
    return nullptr;
}

char *mystrstrnc(const char *text, const char *pattern) {
    if (!pattern || !*pattern) return nullptr;
    // The length passed to strncmpnc excludes the pattern's NUL, so a prefix match counts as a
    // hit. A text that ends early shows up there as a mismatch.
    int n = static_cast<int>(strlen(pattern));
    for (char *p = mystrchrnc(text, pattern[0]); p; p = mystrchrnc(p + 1, pattern[0]))
        if (strncmpnc(p, pattern, n) == 0) return p;
    return nullptr;
}

char *strupr(char *text) {
    for (char *p = text; p && *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
    return text;
}

char *strlwr(char *text) {
    for (char *p = text; p && *p; p++) *p = static_cast<char>(lower(*p));
    return text;
}

void strlwr_warn(char *password) {
    // The scan must come before strlwr, which removes the capitals it looks for. It stops at the
    // first one, so a call logs one line at most.
    for (const char *p = password; p && *p; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            wmsg("WARNING: mixed case password detected, please set AUTH_CASE TRUE in vopal.conf "
                 "if authentication fails\n");
            break;
        }
    }
    strlwr(password);
}

// ---- Copies and trims ------------------------------------------------------

void lprintf(char *buffer, int size, const char *format, ...) {
    if (!buffer || !format || size <= 0) return;
    va_list ap;
    va_start(ap, format);
    int r = vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    va_end(ap);
    // After a formatting failure the contents cannot be relied on to be terminated, so the last
    // byte is made a NUL.
    if (r < 0) buffer[size - 1] = 0;
}

char *ncpy(char *dst, const char *src, int n) {
    if (n < 0) n = 0;
    int i = 0;
    if (src)
        for (; i < n && src[i]; i++) dst[i] = src[i];
    dst[i] = 0;
    // This byte is written even for a short source, so dst needs n + 1 bytes whatever src holds.
    // Bytes between the two NULs keep their old contents.
    dst[n] = 0;
    return dst;
}

// Unlike strncat, size is that of the whole buffer, not of the part to add.
char *ncat(char *dst, const char *src, int size) {
    if (!dst || !src) {
        emsg("ncat: warning tried to use ncat with NULL string\n");
        return dst;
    }
    if (size <= 0) return dst;
    size_t have = strnlen(dst, static_cast<size_t>(size));
    if (have >= static_cast<size_t>(size)) {  // already full and unterminated: make it legal
        dst[size - 1] = 0;
        have = size - 1;
    }
    // With size 10 and "hello" in dst there is room for 4 more characters, the tenth byte being
    // kept for the NUL.
    size_t room = size - 1 - have;
    size_t add = strlen(src);
    if (add > room) {
        imsg("ncat: warning truncating ncat output\n");
        add = room;
    }
    memcpy(dst + have, src, add);
    dst[have + add] = 0;
    return dst;
}

char *xtrunc(const char *text) { return cut_copy(xtrunc_buf, text, 80); }

char *str_trunc(const char *text, int n) {
    if (n < 0) n = 0;
    // The clamp to 300 keeps the copy and its NUL inside the 399-byte buffer whatever n the caller
    // gives.
    return cut_copy(trunc_buf, text, n > kTruncMax ? kTruncMax : n);
}

char *lib_safe(const char *text) { return cut_copy(safe_buf, text, 90); }

char *nocrlf(const char *text) {
    cut_copy(nocrlf_buf, text, 200);
    for (char *p = nocrlf_buf; *p; p++)
        if (*p == '\r' || *p == '\n') *p = ' ';
    return nocrlf_buf;
}

char *lib_trim_msg(const char *text) {
    trim_msg_buf[0] = 0;
    const char *open = text ? strchr(text, '<') : nullptr;
    if (!open) return trim_msg_buf;
    // The search begins at the "<", so an earlier ">" is ignored: "x> <a@b> y" gives "<a@b>".
    const char *close = strchr(open, '>');
    size_t len = close ? static_cast<size_t>(close - open + 1) : strlen(open);
    // An overlong id gives an empty text and is not shortened, since a cut id would be a different
    // one.
    if (len > kMsgMax) return trim_msg_buf;
    memcpy(trim_msg_buf, open, len);
    trim_msg_buf[len] = 0;
    return trim_msg_buf;
}

void str_trimspace(char *text) {
    // Only a space cuts here, a tab does not. A text that begins with a space becomes empty.
    char *p = text ? strchr(text, ' ') : nullptr;
    if (p) *p = 0;
}

void str_trimtabs(char *text) {
    if (!text) return;
    const char *p = text;
    while (is_blank(*p)) p++;
    size_t len = strnlen(p, kTrimMax);
    // Source and target overlap when leading blanks were skipped, hence memmove. Trailing blanks
    // are removed after the 599 limit is applied, so a cut that falls on blanks is trimmed as
    // well.
    memmove(text, p, len);
    while (len && is_blank(text[len - 1])) len--;
    text[len] = 0;
}

void struntab(char *text) {
    for (char *p = text; p && *p; p++)
        if (*p == '\t') *p = ' ';
}

char *str_decodelf(const char *text) {
    int out = 0;
    for (const char *p = text; p && *p && out < kCopyBuf - 1; p++) {
        char c = *p;
        // Reading p[1] stays within the text because *p is not its NUL. A decoded pair takes one
        // place in the output, and the loop's own step then passes its second character.
        if (c == '\\' && (p[1] == 'n' || p[1] == 'r' || p[1] == '\\')) {
            p++;
            c = *p == 'n' ? '\n' : *p == 'r' ? '\r' : '\\';
        }
        decodelf_buf[out++] = c;
    }
    decodelf_buf[out] = 0;
    return decodelf_buf;
}

char *lib_unescape(const char *text) {
    int out = 0;
    for (const char *p = text; p && *p && out < kCopyBuf - 1; p++) {
        if (*p == '\\') {
            // Stopping here also keeps the loop's step from moving p beyond the NUL.
            if (!*++p) break;  // a backslash at the end has nothing to protect
            unescape_buf[out++] = *p;
        } else {
            // An escaped plus takes the branch above and stays a plus: a+b\+c becomes "a b+c".
            unescape_buf[out++] = *p == '+' ? ' ' : *p;
        }
    }
    unescape_buf[out] = 0;
    return unescape_buf;
}

// ---- Numbers, hashes and check values --------------------------------------

void cvt_numfile(int n, int *a, int *b) {
    *a = n / 100;
    *b = n % 100;
}

// 1234 gives 1200 and 34, where cvt_numfile gives 12 and 34.
void cvt_numfile2(int n, int *a, int *b) {
    *a = (n / 100) * 100;
    *b = n % 100;
}

int str_hash(const char *text, int max) {
    if (max < 1 || !text) return 0;
    uint32_t sum = 0;  // wraps like the 32-bit sum the stored values were made with
    for (uint32_t i = 0; text[i]; i++) {
        // Bytes are taken as signed on every platform, so 0xE9 counts as -23 even where plain char
        // is unsigned. Without this the values would differ between machines.
        uint32_t byte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
        // The weight is eight times the position, so the first character adds nothing. "ab" sums
        // to 98 * 8 = 784, which gives 84 for max 100.
        sum += byte * (i * 8u);
    }
    int r = static_cast<int32_t>(sum) % max;
    // The remainder carries the sign of the sum and is smaller than max in size, so negating it
    // cannot overflow.
    return r < 0 ? -r : r;
}

// "a" gives 0x9d77 (40311). A null or empty text gives the start value, 65535.
int lib_crc(const char *text) {
    uint32_t crc = 0xffff;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; p++) {
        // The input goes into the low byte while the high byte stays in the upper half. Longer
        // texts can therefore differ from the usual CRC-16, and a library routine is no
        // substitute.
        uint32_t x = (crc & 0xff) ^ *p;
        x = (x ^ (x >> 4)) & 0xff;
        uint32_t t = (((crc >> 8) ^ ((x << 4) & 0xff)) << 8) + x;
        crc = ((x << 5) & 0xffff) ^ t;
    }
    return static_cast<int>(crc & 0xffff);
}

int lib_ncrc32(const char *text, int length) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    if (!p || !p[0]) return 0;
    uint32_t crc = 0xffffffffu;
    // The count is tested at the end of a round, so the first word is taken even for a length of 0
    // or 1. For "abc", length 3 covers only "ab", while length 4 also takes "c" with a zero upper
    // byte.
    for (int left = length / 2;; left--, p += 2) {
        // Building the word from single bytes, low one first, makes the value independent of the
        // machine's byte order and alignment.
        uint32_t w = p[0] | (static_cast<uint32_t>(p[1]) << 8);
        if (w == 0) break;
        uint32_t x = ((crc & 0xffff) ^ w) & 0xffff;
        x = (x ^ (x >> 8)) & 0xffff;
        uint32_t t = (((crc >> 16) ^ ((x << 8) & 0xffff)) << 16) + x;
        crc = (x << 10) ^ t;
        // The reads stop at the text's NUL whatever length says.
        if (!p[1] || !p[2] || left <= 1) break;
    }
    int32_t v = static_cast<int32_t>(crc);
    // INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow.
    if (v == INT32_MIN) return INT32_MAX;
    return v < 0 ? -v : v;
}

// ---- Multi-part subjects -----------------------------------------------------

int parts_subject(const char *subject, char *base, char *file_name, int *part, int *total) {
    // Set before any return, so file_name is filled even on a result of 0. The other outputs may
    // be untouched then.
    strcpy(file_name, "file.dat");
    const char *slash = strrchr(subject, '/');
    if (!slash) return 0;
    // For "photo.jpg (3/12)" the walk goes left from the last "/" to the bracket at index 10. The
    // base becomes "photo.jpg " with its blank, part 3, total 12 and the file name "photo.jpg".
    int at = static_cast<int>(slash - subject);
    while (at >= 0 && subject[at] != '(' && subject[at] != '[') at--;
    if (at < 0 || at > kSubjectBracketMax) return 0;
    memcpy(base, subject, at);
    base[at] = 0;
    *part = lead_number(subject + at + 1);
    // The first "/" after the bracket is used, which need not be the one the walk began at: "a
    // (1/2) b/c" gives part 1 and total 2.
    const char *after = strchr(subject + at + 1, '/');
    *total = after ? lead_number(after + 1) : 0;
    // Overflowing numbers arrive as -1 and fail here. Part 0 passes, so "(0/5)" is accepted, while
    // a missing total reads as 0 and is refused.
    if (*part < 0 || *part > *total || *total > kPartsTotalMax || *total < 1) return 0;
    // The search skips the first character, so a dot there does not make a file name. An empty
    // base is excluded because base + 1 would lie past its NUL.
    const char *dot = at > 0 ? strrchr(base + 1, '.') : nullptr;
    if (dot) {
        const char *start = dot;
        while (start > base && start[-1] != ' ') start--;
        int len = 0;
        while (len < kFileNameMax && start[len] && start[len] != ' ') len++;
        memcpy(file_name, start, len);
        file_name[len] = 0;
    }
    return 1;
}

int parts_subject_yenc(const char *subject, char *base, int *part, int *total) {
    const char *open = strrchr(subject, '(');
    // Square brackets are tried only when there is no "(" at all: "[1/5] x.bin (2/12)" gives part
    // 2 of 12 and keeps "[1/5] x.bin " as the base.
    if (!open) open = strrchr(subject, '[');
    if (!open) return 0;
    const char *slash = strchr(open, '/');
    if (!slash) return 0;
    cut_copy(base, subject, static_cast<int>(open - subject) < kCopyBuf - 1
                                ? static_cast<int>(open - subject)
                                : kCopyBuf - 1);
    *part = lead_number(open + 1);
    *total = lead_number(slash + 1);
    return 1;
}

void strstr_test() {
    constexpr int kTextLen = 939;  // the size of a typical article head being searched
    constexpr int kRounds = 10000;
    static char text[kTextLen + 1];
    const char *fill = "Path: news.example!not-for-mail From: someone@example.com Subject: ";
    // The filler has no "z", so both searches for "zd" fail and have to cover the whole text.
    for (int i = 0; i < kTextLen; i++) text[i] = fill[i % strlen(fill)];
    text[kTextLen] = 0;
    volatile size_t sink = 0;  // keeps the searches from being optimised away
    long t0 = my_clock();
    for (int i = 0; i < kRounds; i++) sink = sink + (strstr(text, "zd") != nullptr);
    long t1 = my_clock();
    for (int i = 0; i < kRounds; i++) sink = sink + (mystrstr(text, "zd") != nullptr);
    long t2 = my_clock();
    int sys = static_cast<int>(t1 - t0), own = static_cast<int>(t2 - t1);
    if (sys < own) imsg("lib: String strstr(%d) mystrstr(%d), using system strstr\n", sys, own);
    else imsg("lib: String strstr(%d) mystrstr(%d), using vopal strstr\n", sys, own);
}

namespace {
// These four numbers are part of the stored format: changing any of them changes the hashes, and
// existing passwords stop matching.
constexpr int32_t kHashMul = 32;      // a power of two
constexpr int32_t kHashDiv = 7;
constexpr int32_t kHashOffset = 13;
constexpr int32_t kHashMod = 999983;  // results stay within six digits

// Two's-complement wrap of 32-bit arithmetic, without signed overflow.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
}  // namespace

// With salt 5 and "a" (97), h becomes 97 * 32 = 3104 and the modulus 97 + 5 + 13 = 115. Then 3104
// / 7 = 443 leaves 98, and 3104 + 5 + 98 gives 3207. An empty text hashes to 0, and text must not
// be null.
int pass_hash(int salt, const char *text) {
    int32_t h = 0, n = salt;
    for (const char *p = text; *p; p++) {
        int32_t b = static_cast<signed char>(*p);
        h = wrap32(static_cast<int64_t>(wrap32(static_cast<int64_t>(h) + b)) * kHashMul);
        int32_t m = wrap32(static_cast<int64_t>(b) + n + kHashOffset);
        // A zero modulus (rare salts and texts) counts as a remainder of 0.
        int32_t r = m == 0 ? 0 : (h / kHashDiv) % m;
        h = wrap32(static_cast<int64_t>(h) + n + r);
        // The order matters: h has just used the old n, and n now takes h before it is reduced.
        // Swapping these steps would give other hashes.
        n = wrap32(static_cast<int64_t>(n) + h) / 2;
        h %= kHashMod;
    }
    return h < 0 ? -h : h;
}

const char *pass_encrypt(const char *password) {
    constexpr unsigned kSaltMax = 100000;  // short stored forms
    static char out[64];
    uint32_t r = 0;
    // A short read counts as failure too, so a salt is never made from partly filled bytes.
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return nullptr;
    int salt = static_cast<int>(r % kSaltMax);
    // The salt follows "$1" directly: salt 5 with password "a" is stored as "$15.3207". The
    // longest form has 14 characters.
    snprintf(out, sizeof out, "$1%d.%d", salt, pass_hash(salt, password));
    return out;
}
