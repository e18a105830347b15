// dbf.h: the article store's file layer, private to the store (its few entry
// points for the rest of the server are in db.h). Every store file (bucket
// files, the article index and its companions) is opened and moved through here.
// Owns three things: the store file handles 0..99 over buffered streams
// (dbf_), the access paths to the article index dbi.idx (dbi_: a direct-mapped
// cache of 8000-byte blocks, a memory image of the whole file, or the plain
// handle), and the write-behind threads of bucket files opened for appending
// (thout_). Knows nothing of records or buckets; callers pass byte offsets.
// All dbf_ and dbi_ calls come from the main thread; only the write-behind
// thread of a handle touches its stream besides, and only while the main
// thread waits for it.
#pragma once

#include "server/store/db.h"

constexpr int kDbfHandles = 100;  // fixed table of store handles

// ---- Store file handles -----------------------------------------------------
// A handle 0..99, or -1. Modes are stream modes ("r", "r+", "w+", "a+"); on a
// read-only server a mode holding "a" or "w" is refused. The two sizes are
// ignored; line is the opener's source line, for the log only.
int dbf_openx(const char *path, const char *mode, int size1, int size2, int line);
int dbf_read(int h, void *buf, int n);                    // bytes read
// Reads n bytes at offset off without moving the stream (pread): the thread
// is drained and the stream flushed first, so bytes written through the
// handle are seen. Bytes read (fewer at the end of the file), -1 on error.
int dbf_pread(int h, void *buf, int n, long long off);
// The descriptor under the handle, for positional writes past the stream:
// the thread is drained and the stream flushed first; -1 when closed or
// the flush failed.
int dbf_fd(int h);
int dbf_writex(int h, const void *buf, int n, const char *file, int line);  // bytes taken
int dbf_seekx(int h, long long off, int origin, const char *file, int line);  // 1 or 0
long long dbf_tell(int h);         // stream position
long long dbf_len(int h);          // file length on disk (stream buffer not counted)
int dbf_eof(int h);                // end-of-file flag of the stream
// Pushes everything written so far into the kernel (thread drained, stream
// flushed). 0 when that failed or when the handle's write-behind thread has
// failed a write since the previous dbf_flush: the caller must then treat
// what it wrote since as not stored. A handle that is not open answers 1.
int dbf_flush(int h);
void dbf_bfsz(int h, int size);    // a new stream buffer of that size
int dbf_usethread(int h);          // starts a write-behind thread for appends; 1
int dbf_changed(int h);            // 1 when the file behind h was replaced or cut
int mynexth();                     // lowest free handle; none left ends the process
const char *dbf_status();          // one-line status of the handles, static text
const char *dbf_name(int h);       // the path the handle was opened with, "" when free
int dbf_isopen(int h);             // 1 when h names an open handle
#define dbf_open(path, mode) dbf_openx((path), (mode), 0, 0, __LINE__)
#define dbf_write(h, buf, n) dbf_writex((h), (buf), (n), __FILE__, __LINE__)
#define dbf_seek(h, off, origin) dbf_seekx((h), (off), (origin), __FILE__, __LINE__)

// ---- Article index access --------------------------------------------------
// Transfers are whole 20-byte records or fields of one, at offsets that never
// straddle a block.
int dbi_open(const char *path, const char *mode, int size1, int size2);  // handle or -1
int dbi_close(int h);              // writes changed blocks back (or keeps them, dbi_kept) and closes; 1
int dbi_read(int h, void *buf, int n);         // bytes moved (fewer at the end)
int dbi_write(int h, const void *buf, int n);  // bytes moved
int dbi_seek(int h, long long off, int origin);  // origin 0 start, 2 end; 1
long long dbi_len(int h);
int dbi_eof(int h);
int dbi_flush(int h);              // cache: all changed blocks out, or kept (dbi_kept); image: one step
int dbi_kept();                    // after a close: index blocks the disk refused, kept in memory; 0 none
int dbi_doflush();                 // image: at most 10 changed blocks out; 1 when none were due
int dbi_changed(int h);            // dbf_changed of the index file
// Forgets what was read of the file (changed blocks stay): the next reads
// see what another process wrote in place, as after a close and reopen.
void dbi_reread(int h);

// ---- Write-behind threads ----------------------------------------------------
// One per bucket handle with THREAD_WRITE. The main thread's appends become
// copies into the fill buffer; every other operation on the handle drains.
int thout_init(int h);             // 1 when the thread runs
int thout_write(int h, const void *data, int n);  // 1 taken, 0: caller writes itself
void thout_switch(int h);
void thout_wait_idle(int h);
void thout_wait(int h);            // both buffers have reached the stream
void thout_close(int h);

// ---- Tests --------------------------------------------------------------------
// As at start: every write-behind thread ended, every handle closed without
// a flush, the index caches freed and their modes back to the defaults.
// Logs nothing.
void dbf_reset();
