// match.cpp: the glob matcher (see match.h for the pattern elements).
//
// The matcher walks pattern and text once, remembering only the last "*"
// seen: when an element fails, the last "*" takes one more text character
// and the rest of the pattern is tried again from there. An earlier "*" never
// needs another try, because whatever it could swallow the later one can
// swallow too; so a pattern of k elements costs at most k steps per text
// position, however many "*" it holds, and nothing recurses.
#include "lib/match.h"

#include <cstring>

namespace {

// One character against the set that starts just after its "[". Sets *end to
// the pattern position after the closing "]", or to the end of the pattern
// when the set is not closed. 1 when the character is taken by the element
// (in the set, or not in it for "[^").
int set_takes(const char *p, char c, const char **end) {
    bool negated = false;
    if (*p == '^') {
        negated = true;
        p++;
    }
    const signed char ch = static_cast<signed char>(c);
    bool found = false;
    if (*p == ']' || *p == '-') {  // a member when it comes first
        found = *p == c;
        p++;
    }
    while (*p && *p != ']') {
        if (p[1] == '-' && p[2] && p[2] != ']') {
            // Ranges compare signed bytes, so a range never spans 0x7f-0x80.
            const signed char lo = static_cast<signed char>(p[0]);
            const signed char hi = static_cast<signed char>(p[2]);
            if (ch >= lo && ch <= hi) found = true;
            p += 3;
        } else {
            if (*p == c) found = true;
            p++;
        }
    }
    *end = *p == ']' ? p + 1 : p;
    return found != negated;
}

// One element that is not "*" against a text character that is not the end.
// Advances *p past the element and answers 1 when the character is taken.
int element_takes(const char **p, char c) {
    const char *at = *p;
    switch (*at) {
        case '?':
            *p = at + 1;
            return 1;
        case '[':
            return set_takes(at + 1, c, p);
        case '\\':
            if (!at[1]) {  // a backslash closing the pattern stands for itself
                *p = at + 1;
                return c == '\\';
            }
            *p = at + 2;
            return at[1] == c;
        default:
            *p = at + 1;
            return *at == c;
    }
}

}  // namespace

int match_wild(const char *pattern, const char *text) {
    if (!pattern) pattern = "";
    if (!text) text = "";
    if (pattern[0] == '*' && pattern[1] == 0) return 1;
    return domatch(text, pattern) == 1;
}

int domatch(const char *text, const char *pattern) {
    const char *t = text;
    const char *p = pattern;
    const char *star_p = nullptr;  // pattern just after the last "*"
    const char *star_t = nullptr;  // text position where that "*" stopped swallowing
    for (;;) {
        if (*p == '*') {
            while (*p == '*') p++;
            if (!*p) return 1;
            star_p = p;
            star_t = t;
            continue;
        }
        if (!*p) {
            if (!*t) return 1;
        } else if (!*t) {
            return -1;  // no later start of a "*" leaves more text than this one
        } else {
            const char *next = p;
            if (element_takes(&next, *t)) {
                p = next;
                t++;
                continue;
            }
        }
        // The element failed, or the pattern ended before the text.
        if (!star_p) return 0;
        if (!*star_t) return -1;
        t = ++star_t;
        p = star_p;
    }
}

namespace {
constexpr size_t kItemMax = 100;   // a pattern item is cut to this many characters
constexpr size_t kMatchName = 590; // names matched are cut here

void lower_into(char *dst, const char *src, size_t len, size_t max) {
    size_t n = len < max ? len : max;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    dst[n] = 0;
}
}  // namespace

// Runs for every group of every feed and access rule: fixed buffers, no
// allocation.
int match_grouplist(const char *patterns, const char *name, int *poison) {
    if (poison) *poison = 0;
    if (!patterns || !name) return 0;
    char lname[kMatchName + 1];
    lower_into(lname, name, strlen(name), kMatchName);
    int result = 0;
    const char *p = patterns;
    while (*p) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        char item[kItemMax + 1];
        lower_into(item, p, len, kItemMax);
        const char *pat = item;
        bool neg = false, poisoned = false;
        if (*pat == '!') {
            neg = true;
            pat++;
        }
        if (*pat == '@') {
            neg = poisoned = true;
            pat++;
        }
        if (*pat && match_wild(pat, lname)) {
            result = neg ? 0 : 1;
            if (poison) *poison = poisoned ? 1 : 0;
        }
        if (!comma) break;
        p = comma + 1;
    }
    return result;
}
