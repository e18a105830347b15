// strheap.h: the string heap of the web reader. strheap.cpp defines every
// entry of lib/str.h and lib/mem.h for the reader, in a variant sized for a
// process that lives for one request: a first block of 10000 bytes, strings
// that always grow by half, pieces that never move between blocks, blocks
// that are never given back, and the C library's malloc for everything else.
// The common layer's str.cpp and mem.cpp are then never linked.
#pragma once

// Counters of the piece heap, for the tests and the debug log.
struct HeapCounts {
    long long total;   // bytes of all blocks
    long long used;    // bytes in pieces in use
    long long peak;    // the highest used
    long long strings; // the sum of all string capacities
    int blocks;
};
HeapCounts heap_counts();
int heap_block_size(int n);  // bytes of block n (0 the first), -1 past the last
