// big.h: spill buffers, one per channel, that gather an incoming article
// (offered, posted, fetched or queued for a live feed) until it is complete.
// A buffer lives in memory up to big_maxsz() bytes (a few incoming feed
// channels at a time up to 999999) and past that moves to a temporary file
// in the work area, "big/big_<channel>_<process>_<pid>.tmp", so that many
// large articles at once do not swell the process. The pid keeps the names
// of processes that share a work area apart.
//
// Main thread only; the input threads gather into buffers of their own.
// Whoever starts a buffer (big_init) frees it (big_free) once the article is
// stored or refused and when the channel closes.
#pragma once

#include "lib/str.h"

enum BigMode {
    B_NULL,    // no buffer
    B_STR,     // in memory
    B_FILE,    // spilled to the channel's temporary file
    B_FAILED,  // a failure happened: further data is discarded until big_init
};

// ---- One article on a channel (0 .. 2999) -----------------------------------
void big_init(int ch);                        // frees any buffer; an empty in-memory one
int big_add(int ch, const char *bytes, int n);  // 1; 0 when discarded or a spill failed
int big_len(int ch);                          // bytes added since big_init
// The whole text; null when there is none, it cannot be read back, or it is
// larger than conf_item_max() (the buffer then fails). The String stays the
// buffer's: valid until the next call on the channel, never freed by callers.
String big_get(int ch);
// A NUL-terminated copy of length bytes from offset (fewer at the end: *out
// gets the count); null past the end (*out 0), without text, or for a length
// above big_maxsz() + 10000. One buffer shared by all channels: valid until
// the next call.
const char *big_get_chunk(int ch, int offset, int length, int *out);
void big_close(int ch);                       // closes the channel's file if it is the open one
int big_free(int ch);                         // memory and file released, mode B_NULL; 1
void big_fail(int ch);                        // big_free, then B_FAILED
// Writes the text to "big<channel>.err" in the work area for diagnosis;
// 1 when written, 0 without text or when the file cannot be written.
int big_save(int ch);

// ---- Limits ------------------------------------------------------------------
// In-memory limit: BIG_SIZE (50000 when 0 or unset) or BODY_CHUNK, the
// larger. Read at the first call and again whenever a spill file is named.
int big_maxsz();
// How many feed channels may keep up to 999999 bytes in memory at once: n,
// or for 0 a default from DISKSPACE (2; 3 above 3000; 9 above 9000). 1.
int big_setgrow(int n);
// Forgets every buffer and both limits, as at start (tests); spill files are
// left where they are and no setting is read.
void big_reset();
