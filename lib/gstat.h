// gstat.h: the graph statistics files, time series of a few rates (bytes
// per second in and out, per feed, busy share) for the web manager's graphs.
// The server adds to named rate counters, writes one sample per counter at
// each periodic send and now and then compacts the data file; the manager
// service links the same code to stream the files to its clients as text.
//
// Files, an interface between the two programs (prefix from gstat_init):
//   <prefix>.nam  one line per statistic, "<id>:<name>\n", ids 0, 1, 2 ... in
//                 order; only appended, so a name keeps its id for good.
//   <prefix>.dat  16-byte records of four signed 32-bit little-endian ints:
//                 time (seconds since 1970), id (0..199), value, -1; appended
//                 in time order, replaced whole by gstat_rewrite.
// Lines of gstat_send (no line end, at most 999 characters):
//   ":gn:<id>:<name>:"             a name, any ":" in it sent as a blank
//   ":gs: <time>  <id>:<sum> ..."  the samples of one time, ids ascending
//
// Main thread only; the server's input threads add under M_MAIN.
#pragma once

#include <cstdio>

// Receives the module's messages, printf style (the server passes imsg).
typedef void (*GstatMsg)(const char *fmt, ...);
// Receives one line of gstat_send.
typedef void (*GstatLine)(const char *line);

// Records the message function, says "Gstat initialized" through it and
// names the files: prefix + ".nam", ".dat" and ".tmp" (rewrite). Names and
// counters known from earlier files are forgotten.
void gstat_init(const char *prefix, GstatMsg msg);

// ---- The server's side --------------------------------------------------------
// Adds to the rate counter of that name, made on first use (at most 51;
// amounts for further names are dropped).
void gstat_xadd(const char *name, long long amount);
// Appends one sample per counter: the amount since the last send divided by
// the seconds since then (at least 1); then the counters start again.
void gstat_xsend();
// Appends the record {now, id of name, value, -1} to an open data file; 0
// when the name has no id (200 known) or the record cannot be written.
int gstat_add_f(const char *name, int value, FILE *stream);
// The id of a statistic, added to the names file when new; -1 when the
// table is full ("Too many names in gstat.nam").
int gstat_findadd(const char *name);
// Compacts the data file: samples of one time merged, those 200000 seconds
// or more older than a statistic's newest dropped, the rest averaged into
// buckets of 10 s (age up to 999 s), 100 s (up to 9999 s) or 1000 s.
void gstat_rewrite();

// ---- The manager's side -------------------------------------------------------
// Streams the samples from byte offset *offset of the data file as lines,
// preceded by the ":gn:" line of every name not yet sent by this process
// (from offset 0: of every name it has sent before, too); advances *offset
// past the whole records read. A data file shorter than *offset (a rewrite
// shrank it) sets *offset to its length and sends nothing.
void gstat_send(long long *offset, GstatLine line);
