// lmark.h: the store marks of the feeds that hold new articles in memory
// (live links, sender threads; the start-up recovery is in feed.h): what
// they hold, told to the disk without a write per article.
// A new article a live link offers sits in the link's ring until the peer
// answers, one handed to a sender thread in its queue and then among its
// unanswered; a kill -9 loses them. Before the first such article of a
// bucket goes into a ring or queue, the mark file names the bucket and the
// record offset from which the feed may hold its articles only in memory;
// once a second the marks move on to the oldest article still held (or
// past the last one covered). A start that finds marks reads those records
// back from the buckets and queues them for every feed that wants them:
// each article the server answered as accepted reaches the peer at least
// once (the peer refuses what it already has). Articles offered from the
// backlog need no mark: their .send stays until they are answered.
//
// livemark.dat in the work area: "<site> <bucket> <offset>\n" per mark;
// rewritten whole through livemark.tmp and a rename.
//
// Main thread only.
#pragma once

// Before a new article of feed f at store position gnum ("group:number:
// bucket:offset:length:...") goes into a ring or a thread's queue: 1 once
// the marks cover it (the file is rewritten at once when the feed had no
// mark at or below it in that bucket), 0 when gnum holds no store position
// or the file cannot be written (the caller queues the article instead).
int lmark_cover(int f, const char *gnum);
// The once-a-second move of the marks: between lmark_begin and lmark_end
// the live links and the sender threads name every new article they hold
// (lmark_hold, with the feed's site and the article's gnum); lmark_end
// rewrites the file when a mark moved.
void lmark_begin();
void lmark_hold(const char *site, const char *gnum);
void lmark_end();
// Server exit, after the links and threads gave what they held back to the
// queue files: the marks are removed, by the process that wrote them only
// (the file of a store is its writing server's).
void lmark_exit();
