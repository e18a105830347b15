// str.h: String, the growable length-counted byte string that carries articles,
// channel output, reports and replies.
// Storage is a piece of the movable piece pool (mem.h): reach the text through
// str_s() and never keep that address across another String's growth unless
// the pool is locked (str_lock). The text may hold NUL bytes; whenever storage
// exists the byte after the text is NUL (except directly after str_setsize).
// Whoever creates a String frees it. Not thread-safe: in the server callers
// hold M_MAIN around String work on shared data.
#pragma once

struct PIECE;

struct STRING {
    int len;      // bytes of text held
    int total;    // bytes of storage; 0 while there is none
    PIECE *s;     // the storage piece, null while there is none
};
typedef STRING *String;

// ---- Life ------------------------------------------------------------------
String str_new();                  // empty, no storage; ends the process (die) on no memory
String str_newsz(int n);           // str_new, then room for n bytes
void str_init(String s);           // empties the fields of an embedded STRING
void str_free(String s);           // storage and structure; null is ignored
void str_clear(String s);          // empty and storage released
void str_clearbig(String s);       // empty; storage released only when total > 10000

// ---- Growth and length -----------------------------------------------------
void str_expand(String s, int want);     // room for at least want bytes (0: nothing)
void str_setlen(String s, int n);        // len = n, NUL written after it
void str_setsize(String s, int n);       // len = n, no terminator (before filling directly)
void str_right(String s, int r);         // drops the first r bytes

// ---- Appending and replacing -----------------------------------------------
void str_adds(String s, const char *bytes, int n);
void str_addsn(String s, const char *text);
void str_add(String s, String other);
void str_add_rest(String s, String other, int offset);  // other's bytes from offset on
void str_copys(String s, const char *bytes, int n);
void str_copysn(String s, const char *text);
void str_copy(String s, String other);
// Formats (at most 999 characters) and appends; a longer result shuts the
// server down through vopal_exit ("str_printf length exceeded").
void str_printf(String s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Access ----------------------------------------------------------------
char *str_s(String s);             // the text; "" (a shared empty text) without storage
int str_len(String s);
void str_lock(String s);           // no piece of the pool moves until str_unlock
void str_unlock(String s);

// ---- Files and lines -------------------------------------------------------
int str_read(String s, const char *path);     // empties s, appends the file's lines with CR LF; 1/0
int str_addfile(String s, const char *path);  // the same, appending; 1/0
int str_write(String s, const char *path);    // writes the text (create/truncate); 1/0
int str_append(String s, const char *path);   // appends the text to the file; 1/0
// Takes the line after *pos that ends in a line feed, without it and cut at
// its first CR, into buf (at most size - 1 bytes); advances *pos. 0 when none.
int str_getline(String s, int *pos, char *buf, int size);

int lib_test_str();                // self-test for the administrator; 1 when it passes

// The program's die (lib/hooks.h); by default logs "Dieing {%s} \n" and ends
// the process with status 1.
[[noreturn]] void die(const char *message);
