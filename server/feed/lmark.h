// lmark.h: the live feeds' own names for their store marks (the start-up
// recovery is in feed.h): what the live links hold in memory only, told to
// the disk without a write per article.
// A new article a live link offers sits in the link's ring until the peer
// answers; a kill -9 loses the ring. Before the first such article of a
// bucket goes into a ring, the mark file names the bucket and the record
// offset from which the feed may hold its articles only in memory; once a
// second the marks move on to the oldest article the rings still hold (or
// past the last one offered). A start that finds marks reads those records
// back from the buckets and queues them for every live feed that wants
// them: each article the server answered as accepted reaches the peer at
// least once (the peer refuses what it already has). Articles offered from
// the backlog need no mark: their .send stays until they are answered.
//
// livemark.dat in the work area: "<site> <bucket> <offset>\n" per mark;
// rewritten whole through livemark.tmp and a rename.
//
// Main thread only.
#pragma once

// Before a new article of feed f at store position gnum ("group:number:
// bucket:offset:length:...") goes into a ring: 1 once the marks cover it
// (the file is rewritten at once when the feed had no mark at or below it
// in that bucket), 0 when gnum holds no store position or the file cannot
// be written (the caller queues the article instead).
int lmark_cover(int f, const char *gnum);
// The once-a-second move of the marks: between lmark_begin and lmark_end
// the live links name every new article their rings hold (lmark_hold, with
// the feed's site and the slot's gnum); lmark_end rewrites the file when a
// mark moved.
void lmark_begin();
void lmark_hold(const char *site, const char *gnum);
void lmark_end();
// Server exit, after the links gave their rings back to the queue files:
// the marks are removed.
void lmark_exit();
