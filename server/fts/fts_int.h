// fts_int.h: what the three files of the full-text index share (ftslib.cpp:
// files, settings, word form and the writer; fts_search.cpp: look-ups and
// searches; fts_expire.cpp: expiry): the fixed sizes, the setting keys, the
// dictionary entry, the entry points only the index itself (and its tests)
// calls, and the module state. Nothing outside server/fts (and its tests)
// includes it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "server/fts/ftslib.h"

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

// ---- Writer (pushout) --------------------------------------------------------
void fts_index_write();          // rewrites hash1.fts and hash2.fts from the dictionary
void fts_cache_write();          // cached postings to the point file, records updated
void fts_open();                 // point file opened (created) for update
void fts_word_open();            // words.fts opened (created) for update
void fts_flush_files();          // closes both
int fts_group_find_add(const char *group);  // index group number, the group added when new

// ---- Reopening (server) ------------------------------------------------------
void fts_doswitch();             // reopens when switch.fts exists, then removes it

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

namespace ftsint {

// Fixed formats of the point file (see ftslib.cpp).
constexpr int kGidFree = 65534;   // a free slot of a chunk
constexpr int kGidLink = 65535;   // a link (num = next chunk) or the end (num = -1)
constexpr int kGidLimit = 65500;  // index group numbers stay below the markers
constexpr int kWordRec = 24;      // bytes of a words.fts record
constexpr int kNusedMax = 30000;  // postings one word takes in its life

struct Posting {  // VLIST: one posting, as read or cached
    int gid, num, score, xtime;
};

struct Group {  // FTSGROUP: one entry of the group table
    std::string name;
    int idx;
    Group *next;
};

struct State {
    char dir[600] = "";
    int isread = 0;
    int recsize = 7;                     // 7 point.fts, 9 pointx.fts
    const char *pointname = "point.fts";
    int max_groups = 0;                  // size of names, fixed at the first open
    std::vector<const char *> names;     // index group number -> name
    Group *groups[kFtsBuckets] = {};
    MWORD *dict[kFtsBuckets] = {};       // writer's dictionary
    int total_items = 0;
    int next_gid = 0;                    // one above the highest number read or given
    long long point_upto = 0;            // end of the open point file
    long long word_upto = 0;             // length of words.fts
    int point_fd = -1, word_fd = -1;     // writer's files, open for update
    int ncached = 0;                     // postings in the cache
    time_t last_header_line = 0;         // this process indexed a header line
    time_t fixed_now = 0;                // test clock
};
extern State fs;

time_t now();
// The index has a folder: without one (no FTS_DIR, no work area) nothing is
// read or written, rather than files in "/" or the current folder.
inline bool has_dir() { return fs.dir[0] != '\0'; }
[[noreturn]] void die(const char *first, const char *second);

// Records of the point file; at is a byte offset, end the file's end
// (advanced by a write past it). A short write ends the writing program.
void point_write(int fd, long long *end, long long at, const Posting &p);
void put_word(unsigned char *rec, const MWORD &w);  // the 24-byte WWORD image
// Writes postings for a word into fd (the chunk allocator): into its free
// slots, then into a new chunk at the end. Updates w in memory only.
void chunk_write(int fd, long long *end, MWORD *w, const std::vector<Posting> &list);
void word_update(const MWORD *w);  // start, upto, nfree, nused into words.fts

// Walks the dictionary bucket by bucket, each chain in order.
template <class F>
void each_word(F f) {
    for (MWORD *&head : fs.dict)
        for (MWORD *w = head; w; w = w->next) f(w);
}
void dict_clear();
void groups_clear();
void append_total();  // "total_items" line when the total changed
int make_marker(const char *name, const char *text);  // 1 created

// Reading (fts_search.cpp). The found word of a look-up is a static record,
// valid until the next look-up; null when absent. words_fd: words.fts open.
const MWORD *fts_index_find(const char *word, int words_fd);
// The chain of postings from start, at most word_total records; false (and
// an empty list) when the file could not be positioned or a record was cut.
bool fts_read(int point_fd, int start, std::vector<Posting> &out);
int word_total();

}  // namespace ftsint
