// mpart_int.h: what the set table (mpart.cpp) and the part buckets and
// release path (mpart_bkt.cpp) share; nothing outside server/mpart (and
// its tests) includes it.
#pragma once

#include <cstdint>
#include <vector>

struct Part {
    int bkt;       // part bucket number; fast mode: the store's file id
    int bktid;     // the bucket's generation when queued for the sender thread
    int offset;    // where the part lies in the bucket or store file
    int len;       // bytes stored: "{" + article + "}" in bucket mode
    int maxparts;  // total announced by the subject
    int part;      // this part's number
    int grp, num;  // fast mode: group id and article number
    Part *next;    // new parts go in front
};

struct Parts {
    char *subj;  // the key: the subject up to the marker (owned)
    char *mid;   // message-id of the first part seen (owned)
    Part *parts;
    Parts *next;  // hash chain
};

constexpr int kPartSlots = 2000;            // fixed: both tables' sizes
constexpr int kPartBucketSize = 100000000;  // fixed: usable bytes of a part bucket

// Shared state: write position, mode flags and statistics.
struct PartState {
    int dbbkt = 0, dbupto = 0, ndbbkt = 3, dbclear = 0;
    int dbend = kPartBucketSize;
    int isfast = 0;
    int disable = 1;
    int inprogress = 0;
    int64_t nparts = 0, initems = 0, okitems = 0, nrej = 0, nfailed = 0, readfail = 0;
    double partsize = 0, insize = 0, oksize = 0, dropsize = 0;
    int64_t nsend = 0, ndrop = 0, nsync = 0, nasync = 0;
    int age_lost = 0;
};
PartState &part_state();

// ---- Set table (mpart.cpp) ---------------------------------------------------------------
Parts *part_chain(int slot);           // first set of a table slot
void parts_del(int slot, Parts *set);  // unlinks and frees the set with its parts
int parts_complete(const Parts *set);
int parts_total(const Parts *set);  // highest announced total
int part_slot(const char *key);     // table slot of a key
int part_index_size();      // the most parts held: PART_INDEX or a default

// ---- Buckets and release (mpart_bkt.cpp) --------------------------------------------------
int part_file_init();            // 0 when PART_DIR is unset (assembly stays off)
const char *part_file(int bkt);  // bucket path; static buffer
void part_findgap(int len);      // rotates to the next bucket when len does not fit
int part_store(Part *p, const char *text, int len);  // 1 when written
void part_clear_bkt(int bkt);                        // drops every set with a part in the bucket
void part_clear_oldest();    // fast mode: drops the sets of the oldest store file
int parts_send(Parts *set);  // releases a complete set; 1
// Releases the set on this thread, whatever PART_THREAD says; at start-up
// a part the history already has counts as released. 1.
int parts_send_direct(const Parts *set, bool at_start);
// Copies of complete sets handed to the sender thread and not yet freed,
// whose buckets have not been reused since. Valid while M_MAIN is held.
void parts_queued(std::vector<const Parts *> *out);
int part_age();              // seconds, for the status text
void part_close_f();         // closes the bucket handles
void part_files_close();     // the same, and partlost.log: a fresh start
void part_bkt_reset();       // part_reset's share: buckets, logs and the send queue as at start
void partmsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // parterr.log
