// sary.h: Sary, a growable array of owned copies of NUL-terminated lines: files
// read line by line, directory listings, rule lists.
// Lines are copies made by mystrdup under SD_SARY and belong to the array; an
// entry is null only where s_set padded the array. Whoever creates a Sary frees it.
#pragma once

struct s_sary {
    int len;      // lines held
    int total;    // capacity of ary in entries
    char **ary;
};
typedef s_sary *Sary;

Sary s_alloc();                           // empty; ends the process (die) on no memory
void s_init(Sary a);                      // empties the fields of an embedded s_sary
void s_grow(Sary a, int n);               // entry array becomes n entries, keeping the lines
int s_add(Sary a, const char *text);      // appends a copy; returns its index
char *s_set(Sary a, int n, const char *text);  // copy at index n, padding with nulls; returns it
char *s_line(Sary a, int n);              // line n, 0 <= n < len
int s_len(Sary a);
void s_clear(Sary a);                     // frees the lines, keeps the entry array
void s_free(Sary a);                      // lines, entries and structure; null is ignored

// File readers: replace the contents by the file's lines (line feed removed; a
// line longer than the per-read limit continues as the next entry). An
// unreadable file logs "Unable to open {%s} " and leaves the array as it was.
void s_read(Sary a, const char *path);                 // 199 characters per read
void s_read_sz(Sary a, const char *path, int size);    // min(size, 10000) - 2 per read
void s_read_long(Sary a, const char *path);            // 9998 per read, cut at first CR
void s_read_max(Sary a, const char *path, int max);    // s_read, at most max reads
