// ftslib.h: the full-text index. One library, two users that never share
// memory: pushout writes the index (fts_init(dir, 0)), the news server only
// reads it to answer xvsearch (fts_init(dir, 1)). They meet through the files
// of the index directory and the markers flush.do and switch.fts in it:
//   fts.conf      settings (administrator)
//   words.fts     dictionary, 24-byte word records
//   point.fts     postings, 7-byte records in chained chunks (pointx.fts,
//                 9-byte records with a day field, when index_time is on)
//   groups.fts    "name:idx:0" lines and "total_items:n:n" lines
//   hash1.fts     20000 bucket offsets into hash2.fts
//   hash2.fts     per bucket the words.fts offsets of its words, ended by -1
//   expire.del    articles the server's expiry removed ("group number" lines)
// The byte layouts are in ftslib.cpp; they are fixed: both sides and the
// files already on disk depend on them.
//
// Single-threaded: in the server every call runs on the main thread under
// M_MAIN; pushout has one thread. Texts returned are static buffers reused by
// the next call of the same function unless said otherwise.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int kFtsBuckets = 20000;  // fixed: dictionary and hash-file buckets
constexpr int kFtsWordLen = 12;     // fixed: characters of an indexed word
constexpr int kFtsMaxTerms = 20;    // fixed: words of one search

// Keys of fts.conf, in the order of its key table.
enum FtsKey {
    I_HEADERS,        // header names whose lines are indexed
    I_ITEM_WORDS,     // body tokens looked at: item_words + 1
    I_WORD_MAX,       // expiry forgets words in more than this % of articles
    I_WORD_TOTAL,     // most records read from one word's chain (30000)
    I_INDEX_TIME,     // true: pointx.fts with the day field
    I_MAX_GROUPS,     // size of the group-name table (60000)
    I_INDEX_NUMBERS,  // true: digits are word characters
    I_INDEX_ASIAN,    // true: every byte but a few separators is a word character
    I_INDEX_ALL,      // recognised, no effect
    I_LAST
};

// A dictionary entry, as the writer keeps it in memory and as a look-up
// returns it. The disk record (WWORD) is the first five fields, 24 bytes.
struct MWORD {
    int wstart;           // offset of the word's record in words.fts
    int start;            // offset of the first chunk in the point file, -1 none
    int upto;             // offset where the next posting goes, -1 no chunk
    int16_t nfree;        // free slots left in the last chunk (-1 new word)
    int16_t nused;        // postings ever written (-1 new word), at most 30000
    char word[kFtsWordLen];  // NUL-padded; not terminated when 12 long
    MWORD *next;          // dictionary chain
};

// ---- Opening, settings and the word form ------------------------------------
// Remembers the directory (at most 599 characters; an empty one means the
// index directory of the settings, FTS_DIR or the work area) and the mode
// (1 searching server, 0 writer), then opens the index (fts_doinit). 0, said
// in the log, when there is no directory at all: the index then stays
// closed, and nothing of it is read or written.
int fts_init(const char *dir, int isread);
// Reads fts.conf, sizes the group-name table (first call only), picks the
// point file, loads the dictionary (writer), sizes words.fts and reads
// groups.fts. Every file may be missing: the index is then empty.
void fts_doinit();
int fts_read_ini();              // 1 read, 0 no fts.conf (settings read earlier stay)
const char *fts_ini(int key);    // value text of an FtsKey, "" when unset
int fts_true(int key);           // the value holds the word true, any case
int fts_read_words();            // dictionary from words.fts; 0 on a short record
void fts_read_groups();          // group table and article total from groups.fts
int fts_group_find(const char *name);         // index group number, -1
void fts_group_add(const char *name, int idx);
const char *fts_group_name(int idx);          // "fts_dud_gid" outside the table
// Normalises a token in place (lower case, "." "_" "-" as "_", cut at the
// first non-word character and at 12 characters); 1 when it may be indexed.
int fts_fix_word(char *word);
int fts_hash(const char *text, int size);     // bucket of a word or group name
const char *fts_dir(const char *name);        // "dir/name"; static, 500 bytes
// Writes out cached postings and the article total (writer), closes the
// files, empties the dictionary and the group table.
void fts_close();
// As before the first fts_init (tests): files closed without writing, tables
// empty, the group-name table unsized, settings and clocks forgotten.
void fts_reset();

// ---- Writer (pushout) --------------------------------------------------------
// Indexes one article: header lines, an empty line, the body (LF or CR LF).
// The body is cut into tokens in place: the caller must not use it after.
// Returns 1 when indexed, 0 when the index has no directory or its files
// cannot be opened (nothing was indexed: the caller keeps the article queued).
int fts_add(const char *group, int num, char *article);
// Periodic work, at most once every 5 seconds: the writer answers flush.do,
// runs expiry, writes the cache and closes its files; the server reopens the
// index when switch.fts appeared.
void fts_background();
void fts_index_write();          // rewrites hash1.fts and hash2.fts from the dictionary
void fts_cache_write();          // cached postings to the point file, records updated
void fts_open();                 // point file opened (created) for update
void fts_word_open();            // words.fts opened (created) for update
void fts_flush_files();          // closes both
int fts_group_find_add(const char *group);  // index group number, the group added when new

// ---- Search and reopening (server) ------------------------------------------
// Finds articles holding the terms (at most 20; isand: all of them, else any),
// in groups matching gwild (patterns separated by commas or blanks; "" or "*"
// all), dated from xsince to xbefore (seconds, 0 no limit; only on an index
// with days), ranked by stype (2 date, 3 group, else score). Fills r_terms[i]
// with the postings of term i that passed the filters and r_terms[n] (n the
// terms used) with the number of matching articles, and for the ranked
// positions from..to (at most 200 of them) r_name[pos - from] (a copy of the
// group name, "" beyond the last match), r_num, r_score and r_xtime (day
// number). Returns the postings read for all terms before filtering.
int fts_search(char **terms, int nterms, int isand, const char *gwild, int xsince, int xbefore,
               int stype, int *r_terms, int from, int to, char (*r_name)[600], int *r_num,
               int *r_score, int *r_xtime);
void fts_trigger();              // asks the writer for new hash files (flush.do)
void fts_doswitch();             // reopens when switch.fts exists, then removes it
void fts_reload();               // reopens unconditionally

// ---- Expiry (writer) -----------------------------------------------------------
// Rebuilds words.fts, groups.fts and the point file without the articles
// listed in expire.del (or a leftover expire.do) and without words found in
// too many articles, swaps the generations and announces switch.fts.
void fts_expire();
void fts_mark_del(int gid, int num);
int fts_is_del(int gid, int num);   // 1 expired (or an invalid posting)
int fts_del_count();                 // marked articles whose postings were met
void fts_free_del();
int fts_expire_point();              // 1 when the generations were swapped
int fts_write_words(const char *path);   // 1 written
int fts_write_group(const char *path);   // 1 written
int fts_rename_both();                   // 1 swapped

// ---- Test seam -------------------------------------------------------------------
void fts_set_now(time_t t);  // fixed clock for the timers (0: the real clock)
int fts_total();             // the article total
