// uucp.h: the UUCP batches' own names (their entry points for the rest of
// the server are in feed.h): rnews batch files for feeds of type uucp.
// Owns each UUCP feed's open batch in its uucp_dir (NEWS%04d.NEW while being
// written, renamed NEWS%04d.BAG when closed), the batch numbers kept in the
// directory's count.dat, and a write buffer per feed. Routing decides which
// articles a feed takes; the transport that picks up the .BAG files is not
// ours.
//
// Batch format: per article "#! rnews <length>\n" and the article's real
// bytes: the store keeps an article with CR LF line ends and a leading dot
// doubled, as peers send it; the batch has LF line ends and the single dot
// (a CR not followed by LF is part of its line). <length> is the exact
// number of bytes that follow. count.dat holds one line "%d\n": the number
// the next new batch gets.
//
// Main thread only.
#pragma once

#include "lib/str.h"
#include "server/feed/feed.h"

constexpr int kUucpBufFlush = 199000;  // the buffer goes out once it holds more (tuning choice)

// Appends one article to feed f's batch, rotating first when the batch is
// full or none is open; counts nok. msgid and groupnum are the article's
// queue line: when the write-out fails, the article is queued there for the
// next flush of the batches to write again. The record waits in the buffer
// when the store marks cover groupnum, else it is written out at once. 1,
// or 0 on a failed write-out or a feed that is not a UUCP feed (or has no
// uucp_dir: dropped, logged).
int feed_uucp_write(int f, String article, const char *msgid, const char *groupnum);
void uucp_init(int f);  // a freshly loaded feed has no batch open (feed_init)

void uucp_next(int f);  // writes the buffer out, closes the batch, names the next one
int uucp_nexti(int f);  // next number from count.dat (count.dat gets one more); -1 on a bad feed
int uucp_len(String article);  // bytes the article takes in a batch
// Buffers one whole record with its article's queue line; 1, or 0 when the
// write-out it caused failed.
int uucp_buff_add(int f, const char *data, int len, const char *msgid, const char *groupnum);
// Appends the buffer to the batch file, all or nothing; 1, or 0 when it
// failed (logged, the articles queued again).
int uucp_buff_flush(int f);
// Inside the marks' once-a-second pass (lmark_begin .. lmark_end): names
// every article whose record a buffer holds (lmark_hold).
void uucp_hold_marks();
