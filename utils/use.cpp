// use.cpp: the usage report vuse (see use.h).
//
// Input line, as the server writes it: date/time/user/address/group/number/
// bytes, seven fields split at every "/" (empty fields count). Only lines of
// exactly seven fields count, each as one read. Every distinct key gets a
// RECORD in a hash table of 5000 chains; under it every distinct detail name
// gets a LIST entry, newest at the front. Everything stays in memory until
// the report is printed.
#include "utils/use.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum ReportKind { T_NONE = 0, T_GROUP = 1, T_USER = 2, T_IP = 3 };
enum SortKind { S_NONE = 0, S_BYTES = 1, S_READS = 2, S_NOTHER = 3, S_BY = 4 };

constexpr int kChains = 5000;     // fixed by the hash formula
constexpr int kMaxFiles = 10000;  // files taken from the command line
constexpr int kLineMax = 989;     // longer lines are read in pieces
constexpr int kMaxFields = 100;   // a line of more is not a usage line
constexpr int kFields = 7;        // fields of a usage line

struct LIST {
    std::string name;
    long long reads = 0;
    double bytes = 0;
    LIST *next = nullptr;
};

struct RECORD {
    std::string by;
    double bytes = 0;
    long long reads = 0;
    LIST *others = nullptr;
    int nother = 0;
    RECORD *next = nullptr;
};

// The run's table; the deques own the nodes and keep their addresses.
RECORD *rec_hash[kChains];
std::deque<RECORD> records;
std::deque<LIST> details;

struct Options {
    ReportKind kind = T_NONE;
    SortKind sort = S_NONE;
    bool detail = false;
    std::vector<const char *> files;
};

// The chain of a key: the sum of each character code times 8 times its
// position, modulo 5000, made non-negative.
int str_hash(std::string_view key) {
    long long sum = 0;
    for (size_t i = 0; i < key.size(); i++)
        sum += static_cast<long long>(static_cast<signed char>(key[i])) * 8 *
               static_cast<long long>(i);
    int h = static_cast<int>(sum % kChains);
    return h < 0 ? h + kChains : h;
}

RECORD *find_record(std::string_view key) {
    int h = str_hash(key);
    for (RECORD *r = rec_hash[h]; r; r = r->next)
        if (r->by == key) return r;
    RECORD &r = records.emplace_back();
    r.by = key;
    r.next = rec_hash[h];
    rec_hash[h] = &r;
    return &r;
}

LIST *find_detail(RECORD *r, std::string_view name) {
    for (LIST *l = r->others; l; l = l->next)
        if (l->name == name) return l;
    LIST &l = details.emplace_back();
    l.name = name;
    l.next = r->others;
    r->others = &l;
    return &l;
}

double to_bytes(std::string_view field) {
    double v = 0;
    std::from_chars(field.data(), field.data() + field.size(), v);
    return v;
}

// Counts one usage line of seven fields under its key and detail name.
void add_line(ReportKind kind, const std::string_view *f) {
    std::string_view key = kind == T_GROUP ? f[4] : kind == T_USER ? f[2] : f[3];
    std::string_view name = kind == T_GROUP ? f[3] : f[4];
    double bytes = to_bytes(f[6]);
    RECORD *r = find_record(key);
    r->bytes += bytes;
    r->reads++;
    LIST *l = find_detail(r, name);
    l->bytes += bytes;
    l->reads++;
}

// Splits a line at every "/"; the count of fields, or -1 for too many.
int split_fields(std::string_view line, std::string_view *f) {
    int n = 0;
    for (;;) {
        if (n == kMaxFields) return -1;
        size_t cut = line.find('/');
        f[n++] = line.substr(0, cut);
        if (cut == std::string_view::npos) return n;
        line.remove_prefix(cut + 1);
    }
}

void read_file(const char *name, ReportKind kind, FILE *out) {
    fprintf(out, "Processing %s\n", name);
    FILE *f = fopen(name, "r");
    if (!f) {
        fprintf(out, "%s: %s\n", name, strerror(errno));
        return;
    }
    char line[kLineMax + 1];
    std::string_view fields[kMaxFields];
    while (fgets(line, sizeof line, f)) {
        int n = split_fields(std::string_view(line, strlen(line)), fields);
        if (n < 0)
            fprintf(out, "Too many tokens in this header line\n");
        else if (n == kFields)
            add_line(kind, fields);
    }
    fclose(f);
}

bool sorts_before(SortKind sort, const RECORD *a, const RECORD *b) {
    switch (sort) {
        case S_BYTES: return a->bytes < b->bytes;
        case S_READS: return a->reads < b->reads;
        case S_NOTHER: return a->nother < b->nother;
        default: return a->by < b->by;
    }
}

void report(const Options &o, FILE *out) {
    std::vector<RECORD *> all;
    for (RECORD &r : records) {
        r.nother = 0;
        for (LIST *l = r.others; l; l = l->next) r.nother++;
        all.push_back(&r);
    }
    std::stable_sort(all.begin(), all.end(),
                     [&](const RECORD *a, const RECORD *b) { return sorts_before(o.sort, a, b); });
    fprintf(out, o.kind == T_GROUP  ? "   Users    Items       Bytes Group\n"
                 : o.kind == T_USER ? "  Groups    Items       Bytes User\n"
                                    : "  Groups    Items       Bytes IP\n");
    for (const RECORD *r : all) {
        fprintf(out, "%8d %8lld %10.0fk %s\n", r->nother, r->reads, r->bytes / 1024, r->by.c_str());
        if (!o.detail) continue;
        for (const LIST *l = r->others; l; l = l->next)
            fprintf(out, "         %8lld %10.0fk      %s\n", l->reads, l->bytes / 1024,
                    l->name.c_str());
    }
}

bool starts(const char *word, const char *prefix) {
    return strncmp(word, prefix, strlen(prefix)) == 0;
}

ReportKind kind_of(const char *word) {
    if (starts(word, "user")) return T_USER;
    if (starts(word, "group")) return T_GROUP;
    if (starts(word, "ip")) return T_IP;
    return T_NONE;
}

// The sort word names a column; sorting by the report's own key is S_BY,
// by the other name column the count of distinct detail names.
SortKind sort_of(const char *word, ReportKind kind) {
    if (starts(word, "byte")) return S_BYTES;
    if (starts(word, "read")) return S_READS;
    if (starts(word, "grou")) return kind == T_GROUP ? S_BY : S_NOTHER;
    if (starts(word, "user") || starts(word, "ip")) return kind == T_GROUP ? S_NOTHER : S_BY;
    return S_NONE;
}

// Reads the command line into o; false when the program is to end at once.
bool parse_args(int argc, char **argv, Options *o, FILE *out) {
    const char *by = "";
    const char *sort = "";
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-by") == 0 || strcmp(a, "-sort") == 0) {
            const char *word = i + 1 < argc ? argv[++i] : "";
            (a[1] == 'b' ? by : sort) = word;
        } else if (strcmp(a, "-detail") == 0) {
            o->detail = true;
        } else if (a[0] == '-') {
            fprintf(out, "Unrecognized qualifier %s\n", a);
            return false;
        } else if (o->files.size() < kMaxFiles) {
            o->files.push_back(a);
        }
    }
    o->kind = kind_of(by);
    if (o->kind == T_NONE) {
        fprintf(out, "You must specify -by user or group or ip\n");
        return false;
    }
    o->sort = sort_of(sort, o->kind);
    if (o->sort == S_NONE) {
        fprintf(out, "You must specify -sort byte or reads or group\n");
        return false;
    }
    return true;
}

}  // namespace

int vuse_main(int argc, char **argv, FILE *out) {
    if (argc < 2) {
        fprintf(out,
                "Usage: vuse -by\tuser|group|ip -sort bytes|reads|group|user -detail  u_9805*.log\n");
        return 0;
    }
    Options o;
    if (!parse_args(argc, argv, &o, out)) return 0;
    for (const char *name : o.files) read_file(name, o.kind, out);
    report(o, out);
    std::fill(std::begin(rec_hash), std::end(rec_hash), nullptr);
    records.clear();
    details.clear();
    return 0;
}
