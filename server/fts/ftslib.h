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
// One module each, in this header's order:
//   ftslib.cpp      the files, the settings, the word form, the writer
//   fts_search.cpp  look-ups, the search behind xvsearch, the server's reopening
//   fts_expire.cpp  expiry of the index
// What they share among themselves is in fts_int.h; nothing outside
// server/fts includes it.
//
// Single-threaded: in the server every call runs on the main thread under
// M_MAIN; pushout has one thread. Texts returned are static buffers reused by
// the next call of the same function unless said otherwise.
#pragma once

// ---- Opening and closing -------------------------------------------------------
// Remembers the directory (at most 599 characters; an empty one means the
// index directory of the settings, FTS_DIR or the work area) and the mode
// (1 searching server, 0 writer), then opens the index (fts_doinit). 0, said
// in the log, when there is no directory at all: the index then stays
// closed, and nothing of it is read or written.
int fts_init(const char *dir, int isread);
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
void fts_reload();               // reopens unconditionally
