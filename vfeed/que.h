// que.h: vfeed's site files and the article text read from the spool.
// The server appends queue lines to <site>.feed and renames it to
// <site>.send; vfeed renames .send to the work file <site>.vfeed, reads it
// to its end (from the restart point in <site>.dup after a restart) and
// removes both; entries to be sent again are appended to .send.
// Article texts are read straight from the bucket files; one shared buffer
// holds the last text read (for all sites), so a returned text is valid
// only until the next read.
#pragma once

#include <cstdio>

namespace vfeed {

struct FSITE;
struct Flink;
struct QUE;

// ---- Site files --------------------------------------------------------------------
void feeds_scan(FSITE *s);             // finds and opens the work file when none is open
void feeds_scan_upto(FSITE *s);        // skips the work file to its restart point
const char *feed_read_upto(FSITE *s);  // the restart message-id, "" for none (static)
void feed_write_upto(FSITE *s, const char *mid);

// ---- Queue lines ---------------------------------------------------------------------
// A queue line: "<mid> <group>:<number>:<bucket>:<offset>:<length>:<spool>:<pile>",
// optionally followed by " f:<tries>" (or " tries=<tries>").
struct QueLine {
    char mid[256];
    int bkt, offset, len, spool, pile, ntries;
};
enum { SEND_EOF = -1, SEND_BAD = 0, SEND_OK = 1, SEND_SKIP = 2 };
int send_parse(const char *line, QueLine *out);  // SEND_OK, SEND_BAD or SEND_SKIP
int send_read(FILE *f, QueLine *out);            // the next usable line, SEND_BAD or SEND_EOF
QUE *link_next(Flink *l);                        // the site's next entry, or null at the end
void feed_reque(QUE *q, FSITE *s);  // appends q to the .send file, or drops it after 300 tries

// ---- Article text ----------------------------------------------------------------------
// The text of q's article from byte from on: got bytes of a total-byte
// text, NUL-terminated. Null when it cannot be read (logged as GETFAIL).
const char *que_get(QUE *q, int from, int *got, int *total);
int que_bufsize();         // size of the article buffers of vfeed
FILE *bfile_open(QUE *q);  // the cached bucket file, or null
const char *file_bucket(QUE *q);
const char *show_ten(const char *text);  // its first 20 characters (static)
void que_exit();                         // frees the buffer, closes the bucket files

}  // namespace vfeed
