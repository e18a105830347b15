// mpart_bkt.cpp: the part buckets of the multi-part assembler and the
// release of complete sets (see mpart.h and mpart_int.h).
//
// Before touching it:
// - Buckets are "<PART_DIR>/part<n>.dat", n = 0 .. ndbbkt-1, each made
//   100000001 bytes long at start so that writes never grow it; parts lie
//   back to back from offset 0, each "{", the article as received, "}".
//   Writing goes round the ring; moving onto a bucket drops every set that
//   still has a part in it (logged to partlost.log).
// - Every part is flushed to the kernel before part_check answers, so a
//   held part that the peer was told is accepted survives a kill; part.idx
//   (mpart.cpp) says where it lies.
// - Releasing reads each part back and runs it through the acceptance
//   pipeline with the assembler out of the way (inprogress, and the
//   history's multi-part look-up off). In fast mode the parts are already
//   in the store and release only writes their index records.
// - With PART_THREAD a writer thread does the bucket writes. The main
//   thread copies each part into outbf and hands it over (part_swap into
//   outbf2); the part is answered only once the writer has written and
//   flushed it, so nothing is ever left in the buffers between two calls
//   and a kill loses no answered part. out_m guards the buffers, their
//   lengths and positions, and outf, which only the writer touches while
//   outlen2 is above 0; waits are on out_cv, not by polling, since every
//   part waits for its write.
// - With PART_THREAD a sender thread releases complete sets from deep
//   copies queued under M_PART_SEND (at most 1000, newest first). It reads
//   the buckets without a mutex and takes M_MAIN around each part's pass
//   through the pipeline and every touch of shared state. Each copied part
//   carries its bucket's generation: a bucket reused since the set was
//   queued fails the copy rather than release other bytes. A copy stays
//   listed in part.idx rewrites until it is freed (parts_queued), so a
//   kill before the release leaves a complete set that the next start-up
//   releases.
// Main thread, M_MAIN held, except the sender thread as said.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/clock.h"
#include "lib/conf.h"
#include "lib/emsg.h"
#include "lib/file.h"
#include "lib/msglog.h"
#include "lib/path.h"
#include "lib/str.h"
#include "lib/thread.h"
#include "lib/vopal.h"
#include "server/proc/proc.h"
#include "server/store/db.h"
#include "server/hist/hist.h"
#include "server/mpart/mpart.h"
#include "server/mpart/mpart_int.h"
#include "server/intake/pipe.h"

namespace {
constexpr int kBucketsMax = 1999;  // fixed: generations are kept for 2000
constexpr int kBucketsDefault = 3;
constexpr int kFileBuffer = 32767;     // stdio buffer of the bucket handles
constexpr int kLostAboveTotal = 900;   // sets this large are not logged when lost
constexpr int kLostLogMark = 1000000;  // partlost.log starts anew past this mark
constexpr long kErrLogMax = 200000;    // parterr.log starts anew past this size
constexpr int kReadSpare = 102000;     // read buffer: the largest article plus this

PartState &st = part_state();
int bktid[kBucketsMax + 1];  // generation of each bucket
FILE *write_f = nullptr;     // bucket open for writing, and which one
int write_bkt = -1;
char *read_buf = nullptr;
int read_size = 0;
FILE *lost_log = nullptr;
int lost_mark = 0;

constexpr int kSendQueueMax = 1000;  // fixed: completed sets waiting for the sender
constexpr int kIdleSleepMs = 20;     // the sender looks at an empty queue this often
Parts *send_queue[kSendQueueMax];    // guarded by M_PART_SEND
int nqueued = 0;
Parts *in_flight = nullptr;  // the copy the sender is releasing; M_PART_SEND
bool sender_started = false;
std::atomic<bool> sender_stop{false};     // part_bkt_reset asks the sender to end
std::atomic<bool> sender_running{false};  // the sender has not ended yet
char *thread_buf = nullptr;  // the sender's own read buffer
int thread_size = 0;

constexpr int kOutMin = 5000000;      // tuning: the writer's buffers hold at least this
constexpr int kOutFileBuffer = 128000;  // stdio buffer of the writer's bucket handle
// Never destroyed: the writer waits on them until the process ends (or
// part_reset ends it), and a
// condition variable destroyed at exit under a waiting thread blocks the exit.
std::mutex &out_m = *new std::mutex;  // guards everything down to outf
std::condition_variable &out_cv = *new std::condition_variable;  // outlen2 went to 0, or above 0
char *outbf = nullptr, *outbf2 = nullptr;
int outsz = 0;
int outlen = 0, outlen2 = 0;  // bytes waiting in outbf; bytes the writer is writing
long outat = 0, outat2 = 0;   // where those bytes go in the bucket
int out_errno = 0;            // set by the writer when a write failed
FILE *outf = nullptr;         // the writer's bucket, and which one (-1: none)
int th_dbbkt = -1;
bool writer_started = false;
bool writer_failed = false;  // the writer could not start: parts are written directly
bool writer_stop = false;     // part_bkt_reset asks the writer to end (out_m)
bool writer_running = false;  // the writer has not ended yet (out_m)

void part_file_create(const char *path) {
    lib_createdir(path);
    wmsg("part: Creating part bucket, may take some time... %s\n", path);
    FILE *f = myfopen(path, "wb");
    if (!f) {
        emsg("part: Could not create %s\n", path);
        vopal_exit("part_create", __FILE__, __LINE__);
    }
    if (fseek(f, kPartBucketSize, SEEK_SET) != 0 || fwrite("1", 1, 1, f) != 1) {
        emsg("part: Could not extend bucket to 100mb %s\n", path);
        xfclose(f);
        unlink(path);
        vopal_exit("part_extend_failed", __FILE__, __LINE__);
    }
    if (xfclose(f) != 0) {
        emsg("part: 2 Could not extend bucket to 100mb %s\n", path);
        unlink(path);
        vopal_exit("part_extend_failed", __FILE__, __LINE__);
    }
    imsgf("part: Created bucket successfully \n");
}

// The write handle on the current bucket, opened once per bucket.
FILE *part_open() {
    if (write_f && write_bkt == st.dbbkt) return write_f;
    part_close_f();
    const char *path = part_file(st.dbbkt);
    write_f = myfopen(path, "r+b");
    if (!write_f) {
        filemsg("Could not open (%s) \n", path);
        return nullptr;
    }
    setvbuf(write_f, nullptr, _IOFBF, kFileBuffer);
    write_bkt = st.dbbkt;
    return write_f;
}

void part_lost(const Parts *set) {
    int total = parts_total(set);
    if (total > kLostAboveTotal) return;
    bool held[kLostAboveTotal + 1] = {};
    int present = 0;
    for (const Part *p = set->parts; p; p = p->next) {
        if (p->part < 0 || p->part > total) continue;
        present++;
        held[p->part] = true;
    }
    int missing = 0, last = 0;
    for (int n = 1; n <= total; n++)
        if (!held[n]) missing++, last = n;
    if (!missing) return;
    if (!lost_log) lost_log = myfopen(file_log("partlost.log"), "w");
    if (!lost_log) return;
    fprintf(lost_log, "%d/%d/%d m=%d %s %.300s %.100s\n", missing, present, total, last,
            held[0] ? "+Z" : "", set->subj, set->mid);
    fflush(lost_log);
    lost_mark += 100;
    if (lost_mark > kLostLogMark) {
        xfclose(lost_log);
        lost_log = nullptr;
        lost_mark = 0;
    }
}

bool has_part_in(const Parts *set, int bkt, bool *empty_part) {
    bool in = false;
    *empty_part = false;
    for (const Part *p = set->parts; p; p = p->next) {
        if (p->bkt == bkt) in = true;
        if (p->len == 0) *empty_part = true;
    }
    return in;
}

bool ensure_read_buf() {
    if (read_buf) return true;
    read_size = conf_item_max() + kReadSpare;
    read_buf = static_cast<char *>(malloc(read_size));
    return read_buf != nullptr;
}

// Reads the part's bytes into buf; the fault text, or null when they are
// whole (braces at both ends).
const char *read_part(const char *path, const Part *p, char *buf, int size) {
    FILE *f = myfopen(path, "rb");
    if (!f) return "part: Cannot send part as bucket file disappeared";
    setvbuf(f, nullptr, _IOFBF, kFileBuffer);
    const char *fault = nullptr;
    if (fseek(f, p->offset, SEEK_SET) != 0)
        fault = "part: Cannot send part as seek failed";
    else if (p->len < 0)
        fault = "FATAL ERROR, part length less than zero";
    else if (p->len >= size - 10)
        fault = "FATAL ERROR, part length is too large";
    else if (p->len < 2 || fread(buf, p->len, 1, f) != 1)
        fault = "part: Cannot send part as fread2 failed";
    else if (buf[0] != '{')
        fault = "Header gone";
    else if (buf[p->len - 1] != '}')
        fault = "tail gone";
    xfclose(f);
    return fault;
}

// Runs the bytes between the braces through the pipeline with the
// assembler out of the way; counts the outcome. At start-up a part that
// the history already has was released before the server stopped: it
// counts as in the store, without complaint. M_MAIN held.
int pass_part(const Part *p, const char *buf, bool at_start) {
    String text = str_new();
    str_copys(text, buf + 1, p->len - 2);
    st.inprogress = 1;
    hist_set_part(1);
    int ok = item_suck(text);
    hist_set_part(0);
    st.inprogress = 0;
    str_free(text);
    if (!ok && at_start && item_iscrosspost()) {
        dmsg("part: Part %d/%d was stored before the restart\n", p->part, p->maxparts);
        return 1;
    }
    if (ok) {
        dmsg("part: Sent part %d/%d ok\n", p->part, p->maxparts);
        st.okitems++;
        st.oksize += p->len;
        return 1;
    }
    emsg("part: One part of multi part message rejected %.200s\n", msg_reason());
    partmsg("part: One part of multi part message rejected %.200s", msg_reason());
    st.nrej++;
    st.readfail++;
    return 0;
}

// Reads one part back and runs it through the pipeline; 1 when accepted.
// Every part was flushed when it was stored, by either way of writing.
int part_send_one(const Part *p, bool at_start) {
    if (p->bkt < 0) return 0;
    if (!ensure_read_buf()) return 0;
    const char *fault = read_part(part_file(p->bkt), p, read_buf, read_size);
    if (fault) {
        emsg("%s %d\n", fault, p->len);
        if (strstr(fault, "disappeared") == nullptr) st.readfail++;
        return 0;
    }
    return pass_part(p, read_buf, at_start);
}

// Fast mode: the part lies in the store already; its index record is written now.
int part_send_one_idx(const Part *p) {
    db_setpart(0);
    if (db_get_age(p->bkt) == 0) {
        imsg("Part of multi part message already expired\n");
        return 0;
    }
    if (p->len > 0) {
        db_add_idx(p->bkt, p->grp, p->num, p->offset, p->len);
        st.okitems++;
        st.oksize += p->len;
    }
    return 1;
}

time_t mod_time(int bkt) {
    struct stat sb;
    return stat(part_file(bkt), &sb) == 0 ? sb.st_mtime : 0;
}

// ---- Sender thread -----------------------------------------------------------------------

// A deep copy of a set for the sender: texts, and every part in list order
// with its bucket's current generation. M_MAIN held.
Parts *pts_dup(const Parts *set) {
    Parts *c = static_cast<Parts *>(calloc(1, sizeof(Parts)));
    c->subj = strdup(set->subj);
    c->mid = strdup(set->mid);
    Part **tail = &c->parts;
    for (const Part *p = set->parts; p; p = p->next) {
        Part *q = static_cast<Part *>(malloc(sizeof(Part)));
        *q = *p;
        if (q->bkt < 0 || q->bkt >= st.ndbbkt) q->bkt = 0;
        q->bktid = bktid[q->bkt];
        q->next = nullptr;
        *tail = q;
        tail = &q->next;
    }
    return c;
}

void parts_free(Parts *c) {
    for (Part *p = c->parts; p;) {
        Part *next = p->next;
        free(p);
        p = next;
    }
    free(c->subj);
    free(c->mid);
    free(c);
}

// Releases one part of a copy from the sender thread; 1 when accepted.
int part_send_one_thread(const Part *p) {
    char path[500];
    mutex_wait(M_MAIN);
    bool rotated = bktid[p->bkt] != p->bktid;
    snprintf(path, sizeof path, "%s", part_file(p->bkt));
    mutex_release(M_MAIN);
    if (rotated) {
        tmsg("Bucket has been rotated bugger\n");
        return 0;
    }
    const char *fault = read_part(path, p, thread_buf, thread_size);
    mutex_wait(M_MAIN);
    // The bucket may have been reused while it was read.
    if (!fault && bktid[p->bkt] != p->bktid) fault = "Bucket has been rotated bugger";
    int ok = 0;
    if (fault) {
        if (strstr(fault, "disappeared") == nullptr) st.readfail++;
    } else {
        ok = pass_part(p, thread_buf, false);
    }
    mutex_release(M_MAIN);
    if (fault) tmsg("%s %d\n", fault, p->len);
    return ok;
}

// Releases a queued copy; 0 when a bucket of it was reused since it was queued.
int part_thread_send(const Parts *c) {
    int total = 0;
    mutex_wait(M_MAIN);
    for (const Part *p = c->parts; p; p = p->next) {
        if (p->bkt < 0 || p->bkt >= st.ndbbkt) {
            mutex_release(M_MAIN);
            tmsg("Range check failed\n");
            return 0;
        }
        if (p->bktid != bktid[p->bkt]) {
            int now_id = bktid[p->bkt];
            mutex_release(M_MAIN);
            tmsg("bktid has changed [%d] %d != %d\n", p->bkt, p->bktid, now_id);
            return 0;
        }
        if (p->maxparts > total) total = p->maxparts;
    }
    mutex_release(M_MAIN);
    int found = 0, ok = 0;
    for (int n = 0; n <= total; n++) {
        const Part *p = c->parts;
        while (p && p->part != n) p = p->next;
        if (!p) continue;
        found++;
        ok += part_send_one_thread(p);
    }
    mutex_wait(M_MAIN);
    dmsg("part: parts_complete, Stored %d parts of %d\n", found, total);
    if (ok > 0 && ok < found) {
        st.nfailed++;
        imsg("part: Post only partially successful %d/%d/%d\n", ok, found, total);
    }
    mutex_release(M_MAIN);
    return 1;
}

void *part_thread_complete(void *) {
    lib_boost_thisthread();
    while (!sender_stop) {
        mutex_wait(M_PART_SEND);
        Parts *c = nqueued > 0 ? send_queue[--nqueued] : nullptr;
        if (c) st.nsend--;
        in_flight = c;
        mutex_release(M_PART_SEND);
        if (!c) {
            usleep(kIdleSleepMs * 1000);
            continue;
        }
        if (!part_thread_send(c)) {
            tmsg("part: failed multi part post \n");
            mutex_wait(M_PART_SEND);
            st.ndrop++;
            mutex_release(M_PART_SEND);
        }
        mutex_wait(M_MAIN);
        mutex_wait(M_PART_SEND);
        in_flight = nullptr;
        mutex_release(M_PART_SEND);
        parts_free(c);
        mutex_release(M_MAIN);
    }
    sender_running = false;
    return nullptr;
}

bool start_sender() {
    if (sender_started) return true;
    thread_size = conf_item_max() + kReadSpare;
    thread_buf = static_cast<char *>(malloc(thread_size));
    if (!thread_buf) return false;
    sender_running = true;
    Thread t = th_new(part_thread_complete, nullptr);
    if (!t) {
        sender_running = false;
        emsg("Thread part creation failed %s\n", strerror(errno));
        return false;
    }
    th_free(&t);
    sender_started = true;
    imsg("part: Output2 thread created \n");
    return true;
}

// Queues a copy of the complete set for the sender thread. 0 when the
// thread cannot run: the caller then releases the set itself.
int parts_send_tothread(const Parts *set) {
    if (!start_sender()) return 0;
    mutex_wait(M_PART_SEND);
    if (nqueued >= kSendQueueMax) {
        wmsg("Dropping item as part send queue is full\n");
        st.ndrop++;
    } else {
        send_queue[nqueued++] = pts_dup(set);
        st.nsend++;
    }
    mutex_release(M_PART_SEND);
    return 1;
}

// ---- Writer thread -------------------------------------------------------------------------

// Writes outbf2 at its place and flushes it, then tells the waiting caller.
void *part_thread(void *) {
    lib_boost_thisthread();
    std::unique_lock<std::mutex> g(out_m);
    for (;;) {
        out_cv.wait(g, [] { return outlen2 > 0 || writer_stop; });
        if (writer_stop) break;
        size_t n = static_cast<size_t>(outlen2);
        bool ok = fseek(outf, outat2, SEEK_SET) == 0 && fwrite(outbf2, 1, n, outf) == n &&
                  fflush(outf) == 0;
        if (!ok) out_errno = errno ? errno : EIO;
        outlen2 = 0;
        out_cv.notify_all();
    }
    writer_running = false;
    out_cv.notify_all();
    return nullptr;
}

// outbf's bytes become the writer's; out_m held and the writer idle.
void part_swap() {
    std::swap(outbf, outbf2);
    outlen2 = outlen;
    outat2 = outat;
    outlen = 0;
    if (outlen2 > 0) out_cv.notify_all();
}

// Everything copied so far is written and flushed when this returns. 1, or
// 0 when a write failed since the last call (the system error in *err).
int part_sync(int *err) {
    std::unique_lock<std::mutex> g(out_m);
    out_cv.wait(g, [] { return outlen2 == 0; });
    if (outlen > 0) {
        part_swap();
        out_cv.wait(g, [] { return outlen2 == 0; });
        st.nsync++;  // every write has a caller waiting: none is counted asynchronous
    }
    *err = out_errno;
    out_errno = 0;
    return *err == 0;
}

// The buffers and both threads, once. False when the writer cannot run;
// the parts are then written on this thread, as without PART_THREAD.
bool start_writer() {
    if (writer_started) return true;
    if (writer_failed) return false;
    outsz = std::max(conf_item_max() + kReadSpare, kOutMin);
    outbf = static_cast<char *>(malloc(outsz + 100));
    outbf2 = static_cast<char *>(malloc(outsz + 100));
    writer_running = true;
    Thread t = outbf && outbf2 ? th_new(part_thread, nullptr) : nullptr;
    if (!t) {
        writer_running = false;
        emsg("Thread part creation failed %s\n", strerror(errno));
        free(outbf);
        free(outbf2);
        outbf = outbf2 = nullptr;
        writer_failed = true;
        return false;
    }
    th_free(&t);
    writer_started = true;
    imsg("part: Output thread created \n");
    start_sender();
    return true;
}

// Closes the writer's bucket; the writer is idle between calls.
void close_outf() {
    std::lock_guard<std::mutex> g(out_m);
    if (outf) xfclose(outf);
    outf = nullptr;
    th_dbbkt = -1;
}

// The writer's handle on the current bucket, opened when the bucket changes.
bool part_open_write() {
    if (outf && th_dbbkt == st.dbbkt) return true;
    close_outf();
    const char *path = part_file(st.dbbkt);
    FILE *f = myfopen(path, "r+b");
    if (!f) {
        filemsg("Could not open (%s)\n", path);
        return false;
    }
    setvbuf(f, nullptr, _IOFBF, kOutFileBuffer);
    std::lock_guard<std::mutex> g(out_m);
    outf = f;
    th_dbbkt = st.dbbkt;
    return true;
}

// PART_THREAD: the writer thread writes the part; 1 once it is on the
// file. A write that fails leaves dbupto where it was, as the direct write
// does, and closes the handle so that the next part starts on a fresh one.
int part_store_thread(Part *p, const char *text, int len) {
    if (!part_open_write()) return 0;
    if (len + 2 > outsz) return 0;  // beyond any article the server takes: not held
    {
        std::lock_guard<std::mutex> g(out_m);
        outat = st.dbupto;
        outbf[0] = '{';
        memcpy(outbf + 1, text, len);
        outbf[len + 1] = '}';
        outlen = len + 2;
    }
    p->offset = st.dbupto;
    p->len = len + 2;
    p->bkt = st.dbbkt;
    int err = 0;
    if (!part_sync(&err)) {
        emsg("part: cannot write part to %s (%s)\n", part_file(st.dbbkt), strerror(err));
        close_outf();
        return 0;
    }
    st.dbupto += p->len;
    return 1;
}

int part_store_direct(Part *p, const char *text, int len) {
    FILE *f = part_open();
    if (!f) return 0;
    p->offset = st.dbupto;
    p->len = len + 2;
    p->bkt = st.dbbkt;
    if (fseek(f, st.dbupto, SEEK_SET) != 0) return 0;
    bool ok = fwrite("{", 1, 1, f) == 1 && fwrite(text, 1, len, f) == static_cast<size_t>(len) &&
              fwrite("}", 1, 1, f) == 1 && fflush(f) == 0;
    if (!ok) {
        // The space is reused by the next part; this one fails its brace test on release.
        filemsg("part: cannot write part to %s\n", part_file(st.dbbkt));
        return 0;
    }
    st.dbupto += p->len;
    return 1;
}
}  // namespace

// ---- Buckets -------------------------------------------------------------------------------

int part_file_init() {
    st.dbend = kPartBucketSize;
    if (!*config_get(C_PART_DIR)) {
        imsg("part: part processing disabled as part_dir not defined (this is ok)\n");
        return 0;
    }
    st.ndbbkt = atoi(config_get(C_PART_BUCKETS));
    if (st.ndbbkt <= 0) st.ndbbkt = kBucketsDefault;
    if (st.ndbbkt > kBucketsMax) st.ndbbkt = kBucketsMax;
    memset(bktid, 0, sizeof bktid);
    for (int b = 0; b < st.ndbbkt; b++) {
        char path[500];
        snprintf(path, sizeof path, "%s", part_file(b));
        if (!lib_exists(path)) part_file_create(path);
    }
    return 1;
}

const char *part_file(int bkt) {
    static char path[500];
    if (!*config_get(C_PART_DIR)) {
        emsg("part_dir must be defined, and the directory must exist!\n");
        vopal_exit("part_dir not defined", __FILE__, __LINE__);
    }
    snprintf(path, sizeof path, "%spart%d.dat", config_getu(C_PART_DIR), bkt);
    return path;
}

void part_findgap(int len) {
    if (static_cast<long long>(st.dbupto) + len <= st.dbend) return;
    st.dbupto = 0;
    if (++st.dbbkt >= st.ndbbkt) st.dbbkt = 0;
    bktid[st.dbbkt]++;
    imsg("part: Moving onto next bucket %d  %d+%d>%d\n", st.dbbkt, st.dbupto, len, st.dbend);
    part_clear_bkt(st.dbbkt);
    part_index_rewrite();
}

int part_store(Part *p, const char *text, int len) {
    if (config_true(C_PART_THREAD) && start_writer()) return part_store_thread(p, text, len);
    return part_store_direct(p, text, len);
}

void part_clear_bkt(int bkt) {
    for (int slot = 0; slot < kPartSlots; slot++) {
        for (Parts *s = part_chain(slot); s;) {
            Parts *next = s->next;
            bool empty_part = false;
            bool in = has_part_in(s, bkt, &empty_part);
            if (in || empty_part) {
                if (in) part_lost(s);
                double before = st.partsize;
                parts_del(slot, s);
                st.dropsize += before - st.partsize;
            }
            s = next;
        }
    }
}

void part_clear_oldest() {
    imsg("part: search for oldest bucket to remove from index\n");
    time_t limit = lib_time() + 100000;
    int oldest_fid = -1;
    time_t oldest = 0;
    for (int slot = 0; slot < kPartSlots; slot++) {
        for (Parts *s = part_chain(slot); s; s = s->next) {
            for (Part *p = s->parts; p; p = p->next) {
                time_t age = db_get_age(p->bkt);
                if (age >= limit) continue;
                if (oldest_fid < 0 || age < oldest) {
                    oldest_fid = p->bkt;
                    oldest = age;
                }
            }
        }
    }
    if (oldest_fid < 0) {
        emsg("part_clear_oldest unable to find oldest bucket in index \n");
        return;
    }
    imsg("part: Trimming items in bkt %d age %d\n", oldest_fid, static_cast<int>(oldest));
    st.age_lost = static_cast<int>(lib_time() - oldest);
    part_clear_bkt(oldest_fid);
    part_index_rewrite();
}

// ---- Release ---------------------------------------------------------------------------------

int parts_send(Parts *set) {
    if (!st.isfast && config_true(C_PART_THREAD) && parts_send_tothread(set)) return 1;
    return parts_send_direct(set, false);
}

int parts_send_direct(const Parts *set, bool at_start) {
    int total = parts_total(set);
    int found = 0, ok = 0;
    for (int n = 0; n <= total; n++) {
        const Part *p = set->parts;  // newest first: the copy that arrived last
        while (p && p->part != n) p = p->next;
        if (!p) continue;
        found++;
        if (st.isfast) {
            part_send_one_idx(p);
            ok++;
        } else {
            ok += part_send_one(p, at_start);
        }
    }
    dmsg("part: parts_complete, Stored %d parts of %d\n", found, total);
    if (ok > 0 && ok < found) {
        st.nfailed++;
        imsg("part: Post only partially successful %d/%d/%d\n", ok, found, total);
        partmsg("part: Post only partially successful %d/%d/%d %.80s", ok, found, total, set->subj);
    }
    return 1;
}

void parts_queued(std::vector<const Parts *> *out) {
    mutex_wait(M_PART_SEND);
    std::vector<const Parts *> all(send_queue, send_queue + nqueued);
    if (in_flight) all.push_back(in_flight);
    mutex_release(M_PART_SEND);
    for (const Parts *c : all) {
        bool current = true;
        for (const Part *p = c->parts; p; p = p->next)
            if (p->bkt < 0 || p->bkt >= st.ndbbkt || p->bktid != bktid[p->bkt]) current = false;
        if (current) out->push_back(c);
    }
}

int part_age() {
    if (st.isfast) return st.age_lost;
    int prev = st.dbbkt > 0 ? st.dbbkt - 1 : 0;
    int next = st.dbbkt + 1 < st.ndbbkt ? st.dbbkt + 1 : 0;
    time_t last = mod_time(prev), after = mod_time(next);
    dmsg("part_age last,  %s %d\n", part_file(prev), static_cast<int>(last));
    dmsg("part_age next, %s %d\n", part_file(next), static_cast<int>(after));
    return static_cast<int>(last - after);
}

void part_close_f() {
    if (write_f) xfclose(write_f);
    write_f = nullptr;
    write_bkt = -1;
    close_outf();
}

void part_files_close() {
    part_close_f();
    if (lost_log) xfclose(lost_log);
    lost_log = nullptr;
    lost_mark = 0;
}

void part_bkt_reset() {
    for (int &id : bktid) id = 0;
    part_files_close();
    {
        std::unique_lock<std::mutex> g(out_m);
        out_cv.wait(g, [] { return outlen2 == 0; });
        writer_stop = true;
        out_cv.notify_all();
        out_cv.wait(g, [] { return !writer_running; });
        writer_stop = false;
        free(outbf);
        free(outbf2);
        outbf = outbf2 = nullptr;
        outsz = outlen = outlen2 = 0;
        outat = outat2 = 0;
        out_errno = 0;
        th_dbbkt = -1;
        writer_started = writer_failed = false;
    }
    // The sender ends (it may be releasing a set: at most 5 s); a later set
    // starts another.
    sender_stop = true;
    for (int i = 0; i < 500 && sender_running; i++) usleep(10000);
    sender_stop = false;
    if (!sender_running) {
        sender_started = false;
        free(thread_buf);
        thread_buf = nullptr;
        thread_size = 0;
    }
    nqueued = 0;  // a set still queued belongs to the test that left it
}

void partmsg(const char *fmt, ...) {
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char path[400];
    snprintf(path, sizeof path, "%s", file_log("parterr.log"));
    if (lib_filesize(path) > kErrLogMax) unlink(path);
    FILE *f = myfopen(path, "a");
    if (!f) return;
    time_t now = lib_time();
    char when[30];
    ctime_r(&now, when);
    fprintf(f, "%.19s: s%d %s\n", when, slave_n(), text);
    xfclose(f);
}
