// gstat.cpp: the graph statistics files (see gstat.h for their layout).
//
// The name table holds a statistic at the position of its id, so the names
// file lists ids 0, 1, 2 ... in order; a name is only added while fewer than
// 195 are known, and another process's names are picked up by reloading the
// file before a new id is given out. The rewrite keeps one list of samples
// per id (GSTAT nodes, oldest first) and compacts each list in place: a
// bucket's result never lands after the samples it was made from.
#include "lib/gstat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/memdebug.h"

namespace {

constexpr int kIds = 200;           // ids a record may hold (fixed format)
constexpr int kNamesTaken = 195;    // names are added while fewer are known
constexpr int kCounters = 51;       // rate counters
constexpr int kRecord = 16;         // bytes of a data record (fixed format)
constexpr int kLineMax = 999;       // characters of a line of gstat_send
constexpr int kNameLineMax = 989;   // characters read of a names-file line
constexpr long long kKeepAge = 200000;  // seconds of history per statistic

struct GSTAT {
    int t;  // time
    int v;  // value
    GSTAT *next;
};
typedef GSTAT *Gstat;

struct Name {
    char *name;  // owned copy; null while the id is free
    bool exported;
};
Name names[kIds];
int nnames;

struct Counter {
    char *name;
    long long amount;
    time_t start;  // 0 until the first add
};
Counter counters[kCounters];
int ncounters;

Gstat lists[kIds];
GstatMsg msgf;
std::string nam_file, dat_file, tmp_file;

struct Record {
    int time, id, value;
};

// Hands a message to the caller's function as an argument, never as its format.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    if (!msgf) return;
    char text[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    msgf("%s", text);
}

int clamp32(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// ---- Records ------------------------------------------------------------------
// {time, id, value, -1}, each a signed 32-bit little-endian int.

void put32(unsigned char *p, int v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

int get32(const unsigned char *p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int>(u);
}

bool write_record(FILE *f, const Record &r) {
    unsigned char b[kRecord];
    put32(b, r.time);
    put32(b + 4, r.id);
    put32(b + 8, r.value);
    put32(b + 12, -1);
    return fwrite(b, kRecord, 1, f) == 1;
}

bool read_record(FILE *f, Record *r) {
    unsigned char b[kRecord];
    if (fread(b, kRecord, 1, f) != 1) return false;
    *r = {get32(b), get32(b + 4), get32(b + 8)};
    return true;
}

// ---- Names --------------------------------------------------------------------

int find_name(const char *name) {
    for (int id = 0; id < kIds; id++)
        if (names[id].name && strcmp(names[id].name, name) == 0) return id;
    return -1;
}

void take_name(int id, const char *name) {
    names[id].name = mystrdup(name, SD_LIB);
    names[id].exported = false;
    nnames++;
}

// One "<id>:<name>" line of the names file into a free position.
void load_line(const char *line) {
    const char *colon = strchr(line, ':');
    if (!colon) return;
    int id = -1;
    auto [end, ec] = std::from_chars(line, colon, id);
    if (ec != std::errc() || end != colon || id < 0 || id >= kIds || names[id].name) return;
    std::string name(colon + 1, strcspn(colon + 1, ":\r\n"));
    if (find_name(name.c_str()) < 0) take_name(id, name.c_str());
}

// Adds the names other processes have written; writes nothing.
void load_names() {
    FILE *f = fopen(nam_file.c_str(), "re");
    if (!f) return;
    char line[kNameLineMax + 1];
    while (fgets(line, sizeof line, f)) {
        bool whole = strchr(line, '\n') != nullptr;
        load_line(line);
        // The rest of an over-long line is not a line of its own.
        for (int c; !whole && (c = fgetc(f)) != EOF && c != '\n';) {
        }
    }
    fclose(f);
}

int free_id() {
    for (int id = 0; id < kIds; id++)
        if (!names[id].name) return id;
    return kIds - 1;
}

std::string name_line(int id) {
    std::string name = names[id].name;
    for (char &c : name)
        if (c == ':') c = ' ';
    char line[kLineMax + 1];
    snprintf(line, sizeof line, ":gn:%d:%s:", id, name.c_str());
    return line;
}

// ---- Rewrite ------------------------------------------------------------------

void free_list(Gstat *head) {
    for (Gstat n = *head, next; n; n = next) {
        next = n->next;
        check_free2(n, M_LIB, __FILE__, __LINE__);
    }
    *head = nullptr;
}

void free_lists() {
    for (Gstat &head : lists) free_list(&head);
}

Gstat new_node(const Record &r) {
    Gstat n = static_cast<Gstat>(check_malloc2(sizeof(GSTAT), M_LIB, __FILE__, __LINE__));
    if (!n) {
        say("Ran out of memory in gstat\n");
        abort();
    }
    *n = {r.time, r.value, nullptr};
    return n;
}

bool load_samples() {
    FILE *f = fopen(dat_file.c_str(), "re");
    if (!f) {
        say("Can't append to %s %s\n", dat_file.c_str(), strerror(errno));
        return false;
    }
    Gstat tails[kIds] = {};
    Record r;
    while (read_record(f, &r)) {
        if (r.id < 0 || r.id >= kIds) continue;
        Gstat n = new_node(r);
        (tails[r.id] ? tails[r.id]->next : lists[r.id]) = n;
        tails[r.id] = n;
    }
    fclose(f);
    return true;
}

void merge_same_times(Gstat head) {
    for (Gstat n = head; n;) {
        Gstat next = n->next;
        if (next && next->t == n->t) {
            n->v = clamp32(static_cast<long long>(n->v) + next->v);
            n->next = next->next;
            check_free2(next, M_LIB, __FILE__, __LINE__);
        } else {
            n = next;
        }
    }
}

int bucket_width(long long age) { return age <= 999 ? 10 : age <= 9999 ? 100 : 1000; }

// Averages one statistic's samples into buckets, oldest first. The results
// overwrite the list from its head; the nodes left over are freed.
void compress(Gstat *head) {
    long long newest = LLONG_MIN;
    for (Gstat n = *head; n; n = n->next)
        if (n->t > newest) newest = n->t;
    Gstat out = nullptr;  // last node holding a result
    long long start = 0;
    int prev_width = 0;
    for (Gstat n = *head; n;) {
        const long long age = newest - n->t;
        if (age >= kKeepAge) {
            n = n->next;
            continue;
        }
        const int width = bucket_width(age);
        start = width == prev_width ? start + width : n->t;
        while (start + width < n->t) start += width;
        long long sum = n->v;
        long long count = 1;
        Gstat m = n->next;
        for (; m && m->t < start + width; m = m->next) {
            sum += m->v;
            count++;
        }
        out = out ? out->next : *head;
        out->t = clamp32(start);
        out->v = clamp32(sum / count);
        prev_width = width;
        n = m;
    }
    if (!out) {
        free_list(head);
        return;
    }
    free_list(&out->next);
}

bool write_samples() {
    FILE *f = fopen(tmp_file.c_str(), "we");
    if (!f) {
        say("Can't write to %s\n", tmp_file.c_str());
        return false;
    }
    bool ok = true;
    for (int id = 0; id < kIds && ok; id++)
        for (Gstat n = lists[id]; n && ok; n = n->next) ok = write_record(f, {n->t, id, n->v});
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        say("Can't write to %s\n", tmp_file.c_str());
        unlink(tmp_file.c_str());
    }
    return ok;
}

// ---- Send ---------------------------------------------------------------------

// The samples of one time: per id, whether it had a record and their sum.
struct Group {
    int time = 0;
    bool any = false;
    bool present[kIds] = {};
    long long sum[kIds] = {};
};

void send_group(Group &g, GstatLine line, bool *reloaded) {
    char text[kLineMax + 1];
    int len = snprintf(text, sizeof text, ":gs: %d ", g.time);
    bool pairs = false;
    for (int id = 0; id < kIds; id++) {
        if (!g.present[id]) continue;
        if (!names[id].name && !*reloaded) {  // a name another process has added since
            load_names();
            *reloaded = true;
        }
        if (names[id].name && !names[id].exported) {
            line(name_line(id).c_str());
            names[id].exported = true;
        }
        char pair[40];
        int n = snprintf(pair, sizeof pair, " %d:%d", id, clamp32(g.sum[id]));
        if (len + n <= kLineMax) {  // a pair that does not fit is left out whole
            memcpy(text + len, pair, static_cast<size_t>(n) + 1);
            len += n;
            pairs = true;
        }
    }
    if (pairs) line(text);
    g = Group();
}

// The names and counters of earlier files: new files start with their own.
void forget_tables() {
    for (Name &n : names) {
        mystrfree(n.name, SD_LIB);
        n = Name{};
    }
    nnames = 0;
    for (int i = 0; i < ncounters; i++) mystrfree(counters[i].name, SD_LIB);
    ncounters = 0;
    free_lists();
}

}  // namespace

void gstat_init(const char *prefix, GstatMsg msg) {
    forget_tables();
    msgf = msg;
    say("Gstat initialized\n");
    const std::string p = prefix ? prefix : "";
    nam_file = p + ".nam";
    dat_file = p + ".dat";
    tmp_file = p + ".tmp";
}

void gstat_xadd(const char *name, long long amount) {
    int i = 0;
    while (i < ncounters && strcmp(counters[i].name, name) != 0) i++;
    if (i == ncounters) {
        if (ncounters == kCounters) return;
        counters[ncounters++] = {mystrdup(name, SD_LIB), 0, 0};
    }
    counters[i].amount += amount;
    if (!counters[i].start) counters[i].start = time(nullptr);
}

void gstat_xsend() {
    FILE *f = fopen(dat_file.c_str(), "ae");
    if (!f) {
        say("Can't append to %s %s\n", dat_file.c_str(), strerror(errno));
        return;
    }
    const time_t now = time(nullptr);
    for (int i = 0; i < ncounters; i++) {
        Counter &c = counters[i];
        if (c.amount >= 0) {
            const long long elapsed = now - c.start > 1 ? now - c.start : 1;
            gstat_add_f(c.name, clamp32(c.amount / elapsed), f);
        }
        c.amount = 0;
        c.start = now;
    }
    fclose(f);
}

int gstat_add_f(const char *name, int value, FILE *stream) {
    const time_t began = time(nullptr);
    const int id = gstat_findadd(name);
    if (id < 0) return 0;
    const time_t now = time(nullptr);
    const bool ok = write_record(stream, {static_cast<int>(now), id, value});
    if (now - began >= 3)
        say("gstat_add: took %d seconds, disable with gstat false in vopal.conf\n",
            static_cast<int>(now - began));
    return ok ? 1 : 0;
}

int gstat_findadd(const char *name) {
    int id = find_name(name);
    if (id >= 0) return id;
    load_names();
    if ((id = find_name(name)) >= 0) return id;
    if (nnames >= kNamesTaken) {
        say("Too many names in gstat.nam\n");
        return -1;
    }
    id = free_id();
    take_name(id, name);
    FILE *f = fopen(nam_file.c_str(), "ae");
    if (!f || fprintf(f, "%d:%s\n", id, name) < 0 || fclose(f) != 0)
        say("Can't append to %s %s\n", nam_file.c_str(), strerror(errno));
    return id;
}

void gstat_rewrite() {
    free_lists();
    if (!load_samples()) return;
    for (Gstat &head : lists) {
        merge_same_times(head);
        compress(&head);
    }
    // The old file stays until the new one has taken its name.
    if (write_samples() && rename(tmp_file.c_str(), dat_file.c_str()) != 0)
        say("Can't write to %s\n", dat_file.c_str());
    free_lists();
}

void gstat_send(long long *offset, GstatLine line) {
    if (*offset == 0) {
        load_names();
        for (int id = 0; id < kIds; id++)
            if (names[id].name && names[id].exported) line(name_line(id).c_str());
    }
    FILE *f = fopen(dat_file.c_str(), "re");
    if (!f) return;
    struct stat st;
    const bool known = fstat(fileno(f), &st) == 0;
    if (known && st.st_size <= *offset) *offset = st.st_size;  // a rewrite shrank the file
    if (!known || st.st_size <= *offset || fseeko(f, static_cast<off_t>(*offset), SEEK_SET) != 0) {
        fclose(f);
        return;
    }
    Group g;
    bool reloaded = false;
    Record r;
    while (read_record(f, &r)) {
        *offset += kRecord;
        if (r.id < 0 || r.id >= kIds) continue;
        if (g.any && r.time != g.time) send_group(g, line, &reloaded);
        g.time = r.time;
        g.any = true;
        g.present[r.id] = true;
        g.sum[r.id] += r.value;
    }
    if (g.any) send_group(g, line, &reloaded);
    fclose(f);
}
