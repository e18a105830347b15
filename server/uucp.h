// uucp.h: rnews batch files for feeds of type uucp.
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

constexpr int kUucpBufSize = 200010;   // write buffer per feed
constexpr int kUucpBufFlush = 199000;  // the buffer goes out once it holds more
constexpr int kUucpBufPiece = 199998;  // most bytes buffered at a time

// Appends one article to feed f's batch, rotating first when the batch is
// full or none is open; counts nok (nrejects when the write fails). 1, or 0
// on a failed write or a feed that is not a UUCP feed.
int feed_uucp_write(int f, String article);
void feed_flushuucp();   // closes every batch holding data; flushes the queue files (reload, flush)
void feed_flushuucp2();  // the same, but a batch younger than its feed's uucp_timer stays open
void uucp_init(int f);   // a freshly loaded feed has no batch open (feed_init)

void uucp_next(int f);  // writes the buffer out, closes the batch, names the next one
int uucp_nexti(int f);  // next number from count.dat (count.dat gets one more); -1 on a bad feed
int uucp_len(String article);  // bytes the article takes in a batch
// Appends the article's rnews record (the "#! rnews" line and the bytes) to
// out, as every batch the server writes holds it; returns the byte count.
int uucp_record(String article, String out);
int uucp_buff_add(int f, const char *data, int len);  // 1, or 0 when a write-out failed
int uucp_buff_flush(int f);  // appends the buffer to the batch file; 1, or 0 (data dropped)
