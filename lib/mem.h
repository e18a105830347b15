// mem.h: the two allocators under the rest of the system.
// The piece pool gives every String its storage: big blocks carved into
// pieces reached through a handle (PIECE), so that the pool may slide pieces
// together or move them between blocks without their owners noticing.
// The block allocator serves the guarded allocator (memdebug.h) and the raw
// allocations of the full-text index from size classes of fixed-width cells,
// so that many small allocations do not fragment the system heap.
#pragma once

struct BLOCK;

struct PIECE {
    char *data;     // first field: a String reaches its text through the piece
    int magic;      // 12345 while valid
    int size;       // bytes of the piece
    int isfree;     // 1 free, 0 handed out
    PIECE *next, *last;  // neighbours in address order within the block
    BLOCK *block;
};
typedef PIECE *Piece;

// ---- Piece pool ------------------------------------------------------------
Piece p_malloc(int n);          // a piece of at least n bytes (rounded up to 4); n 0: null
void p_free(Piece piece);       // misuse is logged and ignored
void p_lock();                  // no piece moves until p_unlock (a flag, not a counter)
void p_unlock();
int p_locked();                 // 1 while the pool lock is set
int p_passthrough();            // 1 in a build whose pieces and cells come from the system
// Pieces the pool has looked at to find room since start (the searches of
// p_malloc and of the moves between blocks, and the merge passes p_malloc
// ran for them): a work figure for tests and benchmarks.
long long p_examined();
void p_flush();                 // compacts every block and releases empty ones
void p_compress_between();      // moves pieces into earlier blocks, at most once per 600 s
void mem_flush();               // periodic housekeeping of the allocators (p_flush compacts)
const char *p_status();         // "%dk/%dk/%dk" used, peak, all blocks; static buffer
const char *p_show_blockn(int n);  // report line of block n, "" past the last; static buffer
int lib_str_start();            // size of the first extra block
// As at start (tests): no block, the figures at 0, unlocked. The blocks in use
// are set aside, never freed nor moved again, so that the pieces other
// modules hold stay valid and may still be freed. The pass-through build
// has no blocks: only the lock and the move clock are reset.
void p_reset();

// ---- Block allocator -------------------------------------------------------
void *mem_malloc(int n);                              // a cell for n bytes; n 0: null
void mem_free(void *address, const char *file, int line);
void mem_blocks_show();                               // logs the class statistics
struct STRING;
void mem_blocks_show_str(STRING *s);                  // the same report appended to s
long long mem_block_total();                          // bytes taken by all cell blocks
