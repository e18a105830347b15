// match.h: the shell-style glob matcher behind every pattern of the system:
// newsgroup and file-name patterns, control-message rules, XPAT and XHDR
// patterns, time patterns of settings and the full-text index patterns.
//
// Pattern elements: "?" one character; "*" any run, including none (several
// in a row count as one); "[set]" one character of the set, "[^set]" one not
// in it (a "]" or "-" first in the set is a member, "a-z" a range compared as
// signed bytes, a "-" just before the closing "]" a member; a set without its
// "]" runs to the end of the pattern); backslash x the character x itself;
// any other character itself. Matching is exact in case. No call keeps
// state, so all are safe from any thread.
#pragma once

// 1 when the whole text matches the whole pattern; the pattern "*" alone
// matches every text at once. A null pattern or text counts as empty.
int match_wild(const char *pattern, const char *text);

// The matcher itself: 1 match; 0 no match; -1 no match, and no later start
// of a "*" could match either (the text ran out, or a "*" was already tried
// at every position). Linear in the text for each pattern element: a pattern
// of many "*" never backtracks further than its last "*".
int domatch(const char *text, const char *pattern);

// A newsgroup pattern list against a name, both taken in lower case: items
// separated by commas, each a pattern, "!pattern" excluding, "@pattern"
// excluding as a poison; the last item that matches decides (none: 0).
// Items are cut at 100 characters, the name at 590. When poison is not
// null it is set to 1 when a poison item decided, else 0. Null patterns or
// name: 0.
int match_grouplist(const char *patterns, const char *name, int *poison);
