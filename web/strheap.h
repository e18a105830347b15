// strheap.h: the string heap of the web reader: growable strings over a
// compacting piece heap, as the common layer's (lib/str.h, lib/mem.h), in a
// variant sized for a process that lives for one request: a first block of
// 10000 bytes, strings that always grow by half, pieces that never move
// between blocks, blocks that are never given back.
//
// Everything here lives in namespace web, types included: the common
// library the reader links keeps its own strings and pool for its own use
// (the connection layer's output queues), and a reader String can never
// reach a function of theirs, nor one of theirs a function here, without the
// compiler refusing it. The reader's own code reaches these through the
// String it holds (argument-dependent lookup) or as web::str_new.
#pragma once

namespace web {

struct BLOCK;

struct PIECE {
    char *data;          // first field: a String reaches its text through the piece
    int magic;           // 12345 while valid
    int size;            // bytes of the piece
    int isfree;          // 1 free, 0 handed out
    PIECE *next, *last;  // neighbours in address order within the block
    BLOCK *block;
};
typedef PIECE *Piece;

struct STRING {
    int len;    // bytes of text held
    int total;  // bytes of storage; 0 while there is none
    PIECE *s;   // the storage piece, null while there is none
};
typedef STRING *String;

// ---- Piece heap -----------------------------------------------------------------------
Piece p_malloc(int n);     // a piece of at least n bytes (rounded up to 4); n 0: null
void p_free(Piece piece);  // misuse is logged and ignored

// ---- Strings ----------------------------------------------------------------------------
// A String's text may move when a block is compacted: take str_s again after
// any call that may allocate.
String str_new();                     // empty, no storage; ends the process (die) on no memory
void str_init(String s);              // empties the fields of an embedded STRING
void str_free(String s);              // storage and record; null is ignored
void str_clear(String s);             // empty and storage released
void str_clearbig(String s);          // empty; storage released only when total > 10000
void str_expand(String s, int want);  // room for at least want bytes (0: nothing)
void str_setlen(String s, int n);     // len = n, NUL written after it
void str_setsize(String s, int n);    // len = n, no terminator (before filling directly)
void str_right(String s, int r);      // drops the first r bytes
void str_adds(String s, const char *bytes, int n);
void str_addsn(String s, const char *text);
void str_add(String s, String other);
void str_add_rest(String s, String other, int offset);  // other's bytes from offset on
void str_copys(String s, const char *bytes, int n);
void str_copysn(String s, const char *text);
void str_copy(String s, String other);
char *str_s(String s);  // the text; "" (a shared empty text) without storage
int str_len(String s);
int str_read(String s, const char *path);   // empties s, appends the file's lines with CR LF; 1/0
int str_write(String s, const char *path);  // writes the text (create/truncate); 1/0

// Logs the reason and ends the process through the library's fatal stop
// (vopal_exit: "Crashing" ends the page).
[[noreturn]] void die(const char *reason);

// Counters of the piece heap, for the tests and the debug log.
struct HeapCounts {
    long long total;    // bytes of all blocks
    long long used;     // bytes in pieces in use
    long long peak;     // the highest used
    long long strings;  // the sum of all string capacities
    int blocks;
};
HeapCounts heap_counts();
int heap_block_size(int n);  // bytes of block n (0 the first), -1 past the last

}  // namespace web
