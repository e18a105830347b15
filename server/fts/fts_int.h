// fts_int.h: what the three files of the full-text index share (ftslib.cpp:
// files, settings, word form and the writer; fts_search.cpp: look-ups and
// searches; fts_expire.cpp: expiry). Nothing outside them includes it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "server/fts/ftslib.h"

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
